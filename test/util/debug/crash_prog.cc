/*
 * A program that fails on request, linked with the library's objects (its
 * constructor installs the error handling from the QRV_* variables):
 *   crash_prog segv|abort|assert|overflow|sigint|freeze|app-handler
 * Before failing it prints "crash line <n>" with the source line of the
 * failing statement.
 */
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "qrv/util/debug/debug.h"
#include "qrv/util/debug/log.h"

#define CRASH_LINE() \
    do { \
        printf("crash line %d\n", __LINE__ + 1); \
        fflush(stdout); \
    } while (0)

/* A page that faults on any access (a null pointer would be caught by the
 * undefined-behaviour checks before it faults). */
static volatile int *fault_address()
{
    void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return static_cast<volatile int *>(page);
}

extern "C" __attribute__((noinline)) void qrv_test_crash_segv(void)
{
    volatile int *address = fault_address();

    CRASH_LINE();
    *address = 1 + *address;
}

extern "C" __attribute__((noinline)) void qrv_test_crash_abort(void)
{
    CRASH_LINE();
    abort();
}

extern "C" __attribute__((noinline)) void qrv_test_crash_assert(int value)
{
    CRASH_LINE();
    qrv_assert_always(value == 0);
}

/* Runs off the stack; the frame defeats tail calls. The limit only keeps
 * the compiler from calling the recursion infinite. */
extern "C" __attribute__((noinline)) int qrv_test_crash_overflow(int depth)
{
    volatile char frame[4096];

    frame[depth % sizeof(frame)] = (char)depth;
    if (depth == INT32_MAX) {
        return 0;
    }
    return qrv_test_crash_overflow(depth + 1) + frame[0];
}

/* A busy thread that the freeze must stop. */
static void *spin(void *arg)
{
    for (;;) {
        __atomic_fetch_add(static_cast<volatile long *>(arg), 1, __ATOMIC_RELAXED);
    }
    return nullptr;
}

static void app_segv_handler(int signo)
{
    static const char text[] = "application handler\n";
    ssize_t ret              = write(STDERR_FILENO, text, sizeof(text) - 1);
    (void)ret;
    _exit(42);
}

int main(int argc, char **argv)
{
    static volatile long spins;
    const char *mode = (argc > 1) ? argv[1] : "";
    pthread_t thread;

    if (!strcmp(mode, "segv")) {
        qrv_test_crash_segv();
    } else if (!strcmp(mode, "abort")) {
        qrv_test_crash_abort();
    } else if (!strcmp(mode, "assert")) {
        qrv_test_crash_assert(argc);
    } else if (!strcmp(mode, "overflow")) {
        return qrv_test_crash_overflow(0);
    } else if (!strcmp(mode, "sigint")) {
        raise(SIGINT);
    } else if (!strcmp(mode, "freeze")) {
        pthread_create(&thread, nullptr, spin, (void *)&spins);
        while (spins == 0) {
        }
        qrv_test_crash_segv();
    } else if (!strcmp(mode, "app-handler")) {
        /* The application's handler was there before the library's */
        qrv_debug_cleanup();
        signal(SIGSEGV, app_segv_handler);
        qrv_debug_init();
        qrv_test_crash_segv();
    }
    fprintf(stderr, "unknown mode '%s'\n", mode);
    return 2;
}
