/* The least work any probe of this machine can do: the same three kernel calls, no parsing,
 * no allocation. Built as a library for in-process comparison and as a program for a
 * standalone figure. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#include "floor.h"

int floor_probe(void) {
    /* On the stack: one buffer large enough for a big machine's text in few read calls. */
    char buffer[64 * 1024];
    struct sysinfo info;
    struct stat st;
    long total = 0;
    int fd;

    if (sysinfo(&info) != 0) return -1;
    fd = open("/proc/cpuinfo", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        for (;;) {
            const ssize_t got = read(fd, buffer, sizeof buffer);
            if (got > 0) {
                total += got;
            } else if (got < 0 && errno == EINTR) {
                continue;
            } else {
                break;
            }
        }
        close(fd);
    }
    /* Missing is the common case on servers; either answer is a result. */
    (void)stat("/sys/class/drm", &st);
    return (int)(total + (long)(info.mem_unit & 1));
}

/* An empty call, so the foreign-call cost can be told apart from the probe's. */
int floor_noop(void) {
    return 0;
}

#ifdef DORED_FLOOR_PROGRAM
static double now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1e9 + (double)ts.tv_nsec;
}

int main(int argc, char** argv) {
    const long iterations = argc > 1 ? atol(argv[1]) : 20000;
    long i;
    double start;
    double elapsed;
    for (i = 0; i < iterations / 10; ++i)
        (void)floor_probe();
    start = now_ns();
    for (i = 0; i < iterations; ++i)
        (void)floor_probe();
    elapsed = now_ns() - start;
    printf("C floor (standalone program): %.2f us per probe over %ld probes\n",
           elapsed / (double)iterations / 1000.0, iterations);
    return 0;
}
#endif
