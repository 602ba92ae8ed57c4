/* Runs a command and writes to RESULT one line: wall seconds, user and
 * system CPU seconds, peak RSS in KiB (the kernel's rusage of the child)
 * and the exit status. Part of the benchmark only (bench/run).
 *
 *   runstat RESULT COMMAND [ARG...]
 *
 * A small C launcher rather than the benchmark's Python: a child's peak RSS
 * counts the memory of the process it was forked from until it execs, so
 * forking from a 16 MiB interpreter would hide anything smaller. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static double seconds(struct timeval tv) { return (double)tv.tv_sec + (double)tv.tv_usec / 1e6; }

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: runstat RESULT COMMAND [ARG...]\n");
        return 2;
    }
    const double t0 = now();
    const pid_t pid = fork();
    if (pid < 0) {
        perror("runstat: fork");
        return 2;
    }
    if (pid == 0) {
        execvp(argv[2], argv + 2);
        perror("runstat: exec");
        _exit(127);
    }
    int status = 0;
    struct rusage ru;
    if (wait4(pid, &status, 0, &ru) != pid) {
        perror("runstat: wait4");
        return 2;
    }
    const double t1 = now();
    FILE *out = fopen(argv[1], "w");
    if (!out) {
        perror(argv[1]);
        return 2;
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    fprintf(out, "%.6f %.6f %.6f %ld %d\n", t1 - t0, seconds(ru.ru_utime), seconds(ru.ru_stime),
            ru.ru_maxrss, code);
    fclose(out);
    return 0;
}
