/* What a stream of single copies between two processes can reach on this
 * machine, one system call per message, as the knem stand-in makes them:
 *   - process_vm_readv of one message, call after call (the receiver
 *     reading every message itself),
 *   - one process reading and the other writing at once, both into one
 *     destination buffer (each side copying every other message, as
 *     benchmarks that receive every message into one buffer have it).
 * Beside limits.c, whose process_vm_readv figure is the best of single 1 MiB
 * calls. Build: cc -O2 -o copy_limits copy_limits.c
 * Run: ./copy_limits [cpu_a cpu_b]; prints "name value unit" lines. */
#define _GNU_SOURCE
#include <sched.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

static void pin(int cpu)
{
    cpu_set_t s;
    if (cpu < 0)
        return;
    CPU_ZERO(&s);
    CPU_SET(cpu, &s);
    sched_setaffinity(0, sizeof(s), &s);
}

/* Shared between the two processes: a start line and the writer's time. */
struct shared {
    atomic_int ready;
    atomic_int done;
    double writer_seconds;
};

/*
 * The parent reads the child's source into its destination n times; with
 * both, the child meanwhile writes its source into the same destination n
 * times. Returns the bytes per second of both together (the slower side's
 * time counts), or 0 on a failed call.
 */
static double stream_gbs(int a, int b, size_t size, int n, int both)
{
    struct shared *sh = mmap(0, sizeof(*sh), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                             -1, 0);
    char *src = aligned_alloc(4096, size), *dst = aligned_alloc(4096, size);
    pid_t parent = getpid(), child;
    int failed   = 0;

    if (sh == MAP_FAILED || src == NULL || dst == NULL)
        return 0;
    memset(src, 3, size);
    memset(dst, 0, size);
    child = fork();
    if (child == 0) {
        struct iovec l = {src, size}, r = {dst, size};
        pin(b);
        atomic_fetch_add(&sh->ready, 1);
        while (atomic_load(&sh->ready) < 2)
            ;
        double t0 = now();
        for (int i = 0; both && i < n; i++)
            if (process_vm_writev(parent, &l, 1, &r, 1, 0) != (ssize_t)size)
                _exit(1);
        sh->writer_seconds = now() - t0;
        atomic_store(&sh->done, 1);
        while (atomic_load(&sh->done) != 2) /* holds the pages until the parent is done */
            usleep(1000);
        _exit(0);
    }
    pin(a);
    struct iovec l = {dst, size}, r = {src, size};
    atomic_fetch_add(&sh->ready, 1);
    while (atomic_load(&sh->ready) < 2)
        ;
    double t0 = now();
    for (int i = 0; i < n && !failed; i++)
        failed = process_vm_readv(child, &l, 1, &r, 1, 0) != (ssize_t)size;
    double reader_seconds = now() - t0;
    while (atomic_load(&sh->done) != 1)
        ;
    double seconds = reader_seconds > sh->writer_seconds ? reader_seconds : sh->writer_seconds;
    atomic_store(&sh->done, 2);
    int status;
    waitpid(child, &status, 0);
    failed = failed || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    free(src);
    free(dst);
    munmap(sh, sizeof(*sh));
    return failed ? 0 : (double)size * n * (both ? 2 : 1) / seconds / 1e9;
}

int main(int argc, char **argv)
{
    int a = argc > 2 ? atoi(argv[1]) : -1, b = argc > 2 ? atoi(argv[2]) : -1;
    printf("process_vm_readv_64KiB_stream %.2f GB/s\n", stream_gbs(a, b, 64 << 10, 20000, 0));
    printf("process_vm_rw_64KiB_both_sides %.2f GB/s\n", stream_gbs(a, b, 64 << 10, 20000, 1));
    printf("process_vm_readv_1MiB_stream %.2f GB/s\n", stream_gbs(a, b, 1 << 20, 1500, 0));
    return 0;
}
