/*
 * What the parts of the asynchronous engine share: the handler table lock,
 * running and missing events, and the per-mode set-up.
 */
#ifndef QRV_CORE_ASYNC_INT_H_
#define QRV_CORE_ASYNC_INT_H_

#include <signal.h>
#include <sys/resource.h>

#include <atomic>

#include "qrv/core/async.h"

/* Most descriptors the handler table covers: the kernel's default ceiling
 * of open files per process (fs.nr_open). */
#define QRV_ASYNC_MAX_FDS_LIMIT (1u << 20)

/* Seconds: below this the progress thread busy-polls, and the signal timer
 * is not armed any shorter. */
#define QRV_ASYNC_MIN_INTERVAL  0.002

/* Handler-table size for a soft open-file limit, "unlimited" included. */
unsigned qrv_async_fd_table_size(rlim_t soft_limit) QRV_NOEXCEPT;

/*
 * Every change of the handler table or of the signal list is made holding
 * the global mutex, with ASYNC_SIGNO blocked in the calling thread and the
 * signal guard taken; the signal handler, which cannot take a mutex, takes
 * only the guard to read them. A holder of the guard never runs a handler.
 */
void qrv_async_table_lock(sigset_t *oldset) QRV_NOEXCEPT;
void qrv_async_table_unlock(const sigset_t *oldset) QRV_NOEXCEPT;
void qrv_async_signal_guard_acquire(void) QRV_NOEXCEPT;
void qrv_async_signal_guard_release(void) QRV_NOEXCEPT;

/*
 * The signal handler picks a context or a handler under the guard and calls
 * it after releasing the guard, counted in signal.running. Whoever unlinks
 * one on another thread calls this (holding no lock the handler could want)
 * before its owner may be freed; on the signal thread itself nothing of the
 * handler can be in progress outside a nesting.
 */
void qrv_async_signal_wait_idle(void) QRV_NOEXCEPT;
void qrv_async_block_signal(sigset_t *oldset) QRV_NOEXCEPT;

/* One past the highest descriptor that ever had a handler. */
static inline int qrv_async_handlers_max(void)
{
    return std::atomic_ref<int>(qrv_async_global_context.fd_handlers_max)
        .load(std::memory_order_acquire);
}

/* The handler of fd, or null (also for a negative or out-of-range fd). */
qrv_async_fd_handler_t *qrv_async_handler_get(int fd) QRV_NOEXCEPT;

void qrv_async_call_timer(qrv_async_context_t *async) QRV_NOEXCEPT;
void qrv_async_call_fd(qrv_async_context_t *async, int fd, qrv_notifier_chain_func_t cb,
                       void *arg) QRV_NOEXCEPT;
void qrv_async_miss_timer(qrv_async_context_t *async) QRV_NOEXCEPT;
void qrv_async_miss_fd(qrv_async_context_t *async, int fd) QRV_NOEXCEPT;

/* Thread mode. */
qrv_error_t qrv_async_thread_add(qrv_async_context_t *async) QRV_NOEXCEPT;
void qrv_async_thread_remove(qrv_async_context_t *async) QRV_NOEXCEPT;
qrv_error_t qrv_async_thread_fd_add(int fd, int events) QRV_NOEXCEPT;
void qrv_async_thread_fd_remove(int fd) QRV_NOEXCEPT;
/* In a forked child: closes this process's copies of the epoll set and the
 * wake-up pipe, which stay the parent's. */
void qrv_async_thread_forget(void) QRV_NOEXCEPT;

/* Signal mode. */
qrv_error_t qrv_async_signal_add(qrv_async_context_t *async) QRV_NOEXCEPT;
void qrv_async_signal_remove(qrv_async_context_t *async) QRV_NOEXCEPT;
qrv_error_t qrv_async_signal_fd_add(qrv_async_context_t *async, int fd) QRV_NOEXCEPT;
void qrv_async_signal_fd_remove(int fd) QRV_NOEXCEPT;
/* In a forked child: puts back the signal action the parent's first
 * signal-mode context replaced (the child has no timer). */
void qrv_async_signal_forget(void) QRV_NOEXCEPT;

#endif
