/* LD_PRELOAD library: reads of one file fail with EIO from a given offset
 * on, as a failing disk would make them.
 *
 *   READ_ERROR_FILE=PATH READ_ERROR_AFTER=BYTES LD_PRELOAD=libread_error_shim.so prog
 *
 * read() and sendfile() on a descriptor open on PATH (same device and
 * inode) deliver the bytes before offset BYTES, then fail with EIO. Every
 * other descriptor is left alone. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

typedef ssize_t (*read_fn)(int, void *, size_t);
typedef ssize_t (*sendfile_fn)(int, int, off_t *, size_t);

/* Stores the next definition of name, past this library, in fn_slot. (POSIX allows the
 * conversion that ISO C leaves undefined; the copy avoids a cast.) */
static void next_symbol(const char *name, void *fn_slot, size_t size) {
    void *sym = dlsym(RTLD_NEXT, name);
    memcpy(fn_slot, &sym, size);
}

/* Bytes at most that may still be read from fd at offset at, or -1 when
 * fd is not the file to fail. */
static long long room_before_error(int fd, off_t at) {
    const char *path = getenv("READ_ERROR_FILE");
    const char *after = getenv("READ_ERROR_AFTER");
    struct stat target, st;
    if (path == NULL || after == NULL || stat(path, &target) != 0 || fstat(fd, &st) != 0) return -1;
    if (st.st_dev != target.st_dev || st.st_ino != target.st_ino) return -1;
    const long long limit = atoll(after);
    return at >= limit ? 0 : limit - at;
}

static size_t cap(size_t count, long long room) {
    return room >= 0 && (unsigned long long)room < count ? (size_t)room : count;
}

ssize_t read(int fd, void *buf, size_t count) {
    static read_fn real_read;
    if (real_read == NULL) next_symbol("read", &real_read, sizeof real_read);
    const off_t at = lseek(fd, 0, SEEK_CUR);
    const long long room = at < 0 ? -1 : room_before_error(fd, at);
    if (room == 0 && count > 0) {
        errno = EIO;
        return -1;
    }
    return real_read(fd, buf, cap(count, room));
}

ssize_t sendfile(int out_fd, int in_fd, off_t *offset, size_t count) {
    static sendfile_fn real_sendfile;
    if (real_sendfile == NULL) next_symbol("sendfile", &real_sendfile, sizeof real_sendfile);
    const off_t at = offset != NULL ? *offset : lseek(in_fd, 0, SEEK_CUR);
    const long long room = at < 0 ? -1 : room_before_error(in_fd, at);
    if (room == 0 && count > 0) {
        errno = EIO;
        return -1;
    }
    return real_sendfile(out_fd, in_fd, offset, cap(count, room));
}

ssize_t sendfile64(int out_fd, int in_fd, off_t *offset, size_t count) {
    return sendfile(out_fd, in_fd, offset, count);
}
