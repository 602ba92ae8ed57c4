/* LD_PRELOAD shim for the benchmark (bench/sendfile-off): sendfile(2)
 * fails with EINVAL, as it does for a file it cannot read from, so that a
 * client that falls back to read and send on EINVAL takes that path. */
#define _GNU_SOURCE
#include <errno.h>
#include <sys/sendfile.h>
#include <sys/types.h>

ssize_t sendfile(int out_fd, int in_fd, off_t *offset, size_t count) {
    (void)out_fd;
    (void)in_fd;
    (void)offset;
    (void)count;
    errno = EINVAL;
    return -1;
}

ssize_t sendfile64(int out_fd, int in_fd, off64_t *offset, size_t count) {
    return sendfile(out_fd, in_fd, (off_t *)offset, count);
}
