/*
 * Thread mode: one progress thread serves every thread-mode context of the
 * process. It waits in epoll for descriptor events (and a wake-up pipe) at
 * most until the next timer tick, and reaches a context only by try-lock, so
 * that it never waits for the application; a context it finds busy gets the
 * event recorded as missed.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "qrv/core/async.h"
#include "qrv/core/async_int.h"
#include "qrv/util/debug/log.h"
#include "qrv/util/sys/sys.h"
#include "qrv/util/time/time.h"

#define QRV_ASYNC_MAX_EVENTS     16
/* Shortest period of the context timers, seconds: below QRV_ASYNC_MIN_INTERVAL
 * the thread busy-polls its descriptors, but a zero interval would also run
 * every context's timer (and take its lock) on every pass. */
#define QRV_ASYNC_THREAD_MIN_TIMER 1e-4

/* Runs with async_lock held. */
static void qrv_async_thread_handle_fd(int fd, int *is_missed)
{
    qrv_async_fd_handler_t *handler;
    qrv_async_context_t *async;

    handler = qrv_async_handler_get(fd);
    if (handler == nullptr) {
        qrv_warn("could not find handler for fd %d", fd);
        return;
    }

    async = handler->async;
    if (async->mode != QRV_ASYNC_MODE_THREAD) {
        /* A stale event of a descriptor now registered in another mode. */
        qrv_debug("ignoring event of fd %d of a mode %d context", fd, (int)async->mode);
        return;
    }

    if (__qrv_async_thread_trylock(async, __FILE__, __LINE__)) {
        async->in_async = 1;
        qrv_async_call_fd(async, fd, handler->cb, handler->arg);
        async->in_async = 0;
        __qrv_async_thread_unlock(async);
    } else {
        *is_missed = 1;
        qrv_async_miss_fd(async, fd);
    }
}

/* Runs with async_lock held. */
static void qrv_async_thread_run_timers(int *is_missed)
{
    qrv_async_context_t *async;

    list_for_each(async, &qrv_async_global_context.thread.async_list, list) {
        if (__qrv_async_thread_trylock(async, __FILE__, __LINE__)) {
            async->in_async = 1;
            qrv_async_call_timer(async);
            std::atomic_ref<int>(async->miss.timer).store(0, std::memory_order_relaxed);
            async->in_async = 0;
            __qrv_async_thread_unlock(async);
        } else {
            *is_missed = 1;
            qrv_async_miss_timer(async);
        }
    }
}

static void qrv_async_thread_drain_wakeup(int fd)
{
    uint32_t dummy[16];

    qrv_trace_async("progress thread woken up");
    while (read(fd, dummy, sizeof(dummy)) > 0) {
    }
}

static void *qrv_async_thread_func(void *arg)
{
    qrv_async_global_context_t *global = &qrv_async_global_context;
    struct epoll_event events[QRV_ASYNC_MAX_EVENTS];
    qrv_time_t interval, last_time, now;
    double timeout_ms;
    int i, nready, timeout, is_missed;

    interval = qrv_time_from_sec(qrv_global_opts.async_interval);
    if (interval < qrv_time_from_sec(QRV_ASYNC_MIN_INTERVAL)) {
        qrv_warn("async interval is too small (%.4f seconds, min: %.4f seconds) so progress "
                 "thread will busy-poll", qrv_time_to_sec(interval), QRV_ASYNC_MIN_INTERVAL);
        if (interval < qrv_time_from_sec(QRV_ASYNC_THREAD_MIN_TIMER)) {
            interval = qrv_time_from_sec(QRV_ASYNC_THREAD_MIN_TIMER);
        }
    }
    last_time = qrv_get_time();
    is_missed = 0;

    pthread_mutex_lock(&global->thread.async_lock);
    while (!list_is_empty(&global->thread.async_list)) {
        pthread_mutex_unlock(&global->thread.async_lock);

        if (is_missed) {
            /* Let the thread that holds a context finish and replay. */
            sched_yield();
            is_missed = 0;
        }

        now = qrv_get_time();
        if (now - last_time < interval) {
            timeout_ms = qrv_time_to_msec(last_time + interval - now);
            timeout    = (timeout_ms < INT_MAX) ? (int)timeout_ms : INT_MAX;
        } else {
            timeout = 0;
        }

        nready = epoll_wait(global->thread.epfd, events, QRV_ASYNC_MAX_EVENTS, timeout);
        if (nready < 0) {
            if (errno != EINTR) {
                qrv_fatal("epoll_wait() failed: %m");
            }
            nready = 0;
        }
        qrv_trace_async("epoll_wait(epfd=%d, timeout=%d) returned %d", global->thread.epfd,
                        timeout, nready);

        pthread_mutex_lock(&global->thread.async_lock);
        for (i = 0; i < nready; ++i) {
            if (events[i].data.fd == global->thread.wakeup_pipefds[0]) {
                qrv_async_thread_drain_wakeup(events[i].data.fd);
            } else {
                qrv_async_thread_handle_fd(events[i].data.fd, &is_missed);
            }
        }

        now = qrv_get_time();
        if (now - last_time > interval) {
            qrv_async_thread_run_timers(&is_missed);
            last_time = now;
        }
    }
    pthread_mutex_unlock(&global->thread.async_lock);
    return nullptr;
}

static void qrv_async_thread_close_fds(void)
{
    qrv_async_global_context_t *global = &qrv_async_global_context;

    if (global->thread.epfd >= 0) {
        close(global->thread.epfd);
    }
    if (global->thread.wakeup_pipefds[0] >= 0) {
        close(global->thread.wakeup_pipefds[0]);
        close(global->thread.wakeup_pipefds[1]);
    }
    global->thread.epfd              = -1;
    global->thread.wakeup_pipefds[0] = -1;
    global->thread.wakeup_pipefds[1] = -1;
}

void qrv_async_thread_forget(void) noexcept
{
    /* Closing this process's descriptors leaves the parent's open. */
    qrv_async_thread_close_fds();
}

/* First thread-mode context: pipe, epoll set and the thread. */
static qrv_error_t qrv_async_thread_setup(void)
{
    qrv_async_global_context_t *global = &qrv_async_global_context;
    struct epoll_event event = {};
    sigset_t oldset;
    int ret;

    ret = pipe(global->thread.wakeup_pipefds);
    if (ret < 0) {
        qrv_error("pipe() returned %d: %m", ret);
        global->thread.wakeup_pipefds[0] = -1;
        global->thread.wakeup_pipefds[1] = -1;
        return QRV_ERR_IO_ERROR;
    }

    if ((qrv_sys_fcntl_modfl(global->thread.wakeup_pipefds[0], O_NONBLOCK, 0) != QRV_OK) ||
        (qrv_sys_fcntl_modfl(global->thread.wakeup_pipefds[1], O_NONBLOCK, 0) != QRV_OK)) {
        goto err_close;
    }

    global->thread.epfd = epoll_create(1);
    if (global->thread.epfd < 0) {
        qrv_error("epoll_create() failed: %m");
        goto err_close;
    }

    event.events  = EPOLLIN;
    event.data.fd = global->thread.wakeup_pipefds[0];
    if (epoll_ctl(global->thread.epfd, EPOLL_CTL_ADD, global->thread.wakeup_pipefds[0],
                  &event) < 0) {
        qrv_error("epoll_ctl(ADD) failed: %m");
        goto err_close;
    }

    /* The thread inherits the mask: signal-mode signals are for the
     * application's threads, never for this one. */
    qrv_async_block_signal(&oldset);
    ret = pthread_create(&global->thread.thread_id, nullptr, qrv_async_thread_func, nullptr);
    pthread_sigmask(SIG_SETMASK, &oldset, nullptr);
    if (ret != 0) {
        errno = ret;
        qrv_error("pthread_create() returned %d: %m", ret);
        goto err_close;
    }
    return QRV_OK;

err_close:
    qrv_async_thread_close_fds();
    return QRV_ERR_IO_ERROR;
}

/*
 * Start and stop of the thread are serialised by setup_lock, held from the
 * last context's removal through the join and the closing of the pipe and
 * the epoll set: a context created meanwhile waits, then starts a new thread
 * with new descriptors, instead of sharing ones about to be closed.
 */
qrv_error_t qrv_async_thread_add(qrv_async_context_t *async) noexcept
{
    qrv_async_global_context_t *global = &qrv_async_global_context;
    qrv_error_t status;

    status = qrv_spinlock_init(&async->thread.spinlock);
    if (status != QRV_OK) {
        return status;
    }

    pthread_mutex_lock(&global->thread.setup_lock);
    pthread_mutex_lock(&global->thread.async_lock);
    if (list_is_empty(&global->thread.async_list)) {
        /* The new thread tests the list under async_lock: it finds this
         * context there. */
        status = qrv_async_thread_setup();
    }
    if (status == QRV_OK) {
        list_insert_before(&global->thread.async_list, &async->list);
    }
    pthread_mutex_unlock(&global->thread.async_lock);
    pthread_mutex_unlock(&global->thread.setup_lock);
    return status;
}

void qrv_async_thread_remove(qrv_async_context_t *async) noexcept
{
    qrv_async_global_context_t *global = &qrv_async_global_context;
    int is_last;

    pthread_mutex_lock(&global->thread.setup_lock);
    pthread_mutex_lock(&global->thread.async_lock);
    list_del(&async->list);
    is_last = list_is_empty(&global->thread.async_list);
    pthread_mutex_unlock(&global->thread.async_lock);

    if (is_last) {
        qrv_async_wakeup(async);
        pthread_join(global->thread.thread_id, nullptr);
        qrv_async_thread_close_fds();
    }
    pthread_mutex_unlock(&global->thread.setup_lock);
}

qrv_error_t qrv_async_thread_fd_add(int fd, int events) noexcept
{
    struct epoll_event event = {};

    event.events  = (uint32_t)events | EPOLLET;
    event.data.fd = fd;
    if (epoll_ctl(qrv_async_global_context.thread.epfd, EPOLL_CTL_ADD, fd, &event) < 0) {
        qrv_error("epoll_ctl(ADD) failed: %m");
        return QRV_ERR_IO_ERROR;
    }
    return QRV_OK;
}

void qrv_async_thread_fd_remove(int fd) noexcept
{
    if (epoll_ctl(qrv_async_global_context.thread.epfd, EPOLL_CTL_DEL, fd, nullptr) < 0) {
        qrv_error("epoll_ctl(DEL) failed: %m");
    }
}
