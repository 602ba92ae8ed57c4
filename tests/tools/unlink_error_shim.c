/* LD_PRELOAD library: removing files whose names end in a given suffix fails
 * with EACCES, as it does for a user who may not write their directory
 * (which root always may).
 *
 *   UNLINK_ERROR_SUFFIX=.upload_position LD_PRELOAD=libunlink_error_shim.so prog
 *
 * unlink() and unlinkat() of such a path fail; every other path is left
 * alone. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef int (*unlink_fn)(const char *);
typedef int (*unlinkat_fn)(int, const char *, int);

/* Stores the next definition of name, past this library, in fn_slot. (POSIX allows the
 * conversion that ISO C leaves undefined; the copy avoids a cast.) */
static void next_symbol(const char *name, void *fn_slot, size_t size) {
    void *sym = dlsym(RTLD_NEXT, name);
    memcpy(fn_slot, &sym, size);
}

static int to_fail(const char *path) {
    const char *suffix = getenv("UNLINK_ERROR_SUFFIX");
    if (suffix == NULL || *suffix == '\0' || path == NULL) return 0;
    const size_t n = strlen(path), k = strlen(suffix);
    return n >= k && strcmp(path + n - k, suffix) == 0;
}

int unlink(const char *path) {
    static unlink_fn real_unlink;
    if (real_unlink == NULL) next_symbol("unlink", &real_unlink, sizeof real_unlink);
    if (to_fail(path)) {
        errno = EACCES;
        return -1;
    }
    return real_unlink(path);
}

int unlinkat(int dirfd, const char *path, int flags) {
    static unlinkat_fn real_unlinkat;
    if (real_unlinkat == NULL) next_symbol("unlinkat", &real_unlinkat, sizeof real_unlinkat);
    if (to_fail(path)) {
        errno = EACCES;
        return -1;
    }
    return real_unlinkat(dirfd, path, flags);
}
