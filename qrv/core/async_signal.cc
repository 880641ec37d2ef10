/*
 * Signal mode: a POSIX timer and descriptor readiness (O_ASYNC) deliver
 * ASYNC_SIGNO to the thread that created the signal-mode contexts; the
 * handler runs their timers and descriptor handlers unless the application
 * is inside the library (block counter), in which case the event is missed.
 *
 * All signal-mode contexts of the process belong to one thread: the timer
 * and the descriptors are aimed at it, so that handler and application code
 * are only ever nested, never parallel. A signal-mode context created on
 * another thread while that one has some is refused.
 */
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <unistd.h>

#include "qrv/core/async.h"
#include "qrv/core/async_int.h"
#include "qrv/util/debug/log.h"
#include "qrv/util/sys/sys.h"

/* Contexts whose timer one signal runs; more are recorded as missed. */
#define QRV_ASYNC_SIGNAL_MAX_TIMERS 64

/* Longest timer period, seconds (about 31 years): keeps the timespec sane. */
#define QRV_ASYNC_SIGNAL_MAX_INTERVAL 1e9

static int qrv_async_signal_blocked(qrv_async_context_t *async)
{
    return std::atomic_ref<int>(async->signal.block_count).load(std::memory_order_relaxed) != 0;
}

static void qrv_async_signal_handle_fd(int fd)
{
    qrv_async_fd_handler_t *handler;
    qrv_async_context_t *async;
    qrv_notifier_chain_func_t cb;
    void *arg;

    qrv_async_signal_guard_acquire();

    /* The descriptor comes from the signal's information: out of the
     * table's range it finds no handler. */
    handler = qrv_async_handler_get(fd);
    if (handler == nullptr) {
        qrv_async_signal_guard_release();
        qrv_warn("could not find handler for fd %d", fd);
        return;
    }

    async = handler->async;
    if (async->mode != QRV_ASYNC_MODE_SIGNAL) {
        qrv_async_signal_guard_release();
        qrv_debug("ignoring signal for fd %d of a mode %d context", fd, (int)async->mode);
        return;
    }

    /* A queued signal may be delivered to any thread: only the context's
     * own thread may run its handler, others leave it to the replay. */
    if (!pthread_equal(async->main_thread, pthread_self()) || qrv_async_signal_blocked(async)) {
        qrv_async_miss_fd(async, fd);
        qrv_async_signal_guard_release();
        return;
    }

    cb  = handler->cb;
    arg = handler->arg;
    qrv_async_signal_guard_release();

    async->in_async = 1;
    qrv_async_call_fd(async, fd, cb, arg);
    async->in_async = 0;
}

static void qrv_async_signal_handle_timer(void)
{
    qrv_async_context_t *ready[QRV_ASYNC_SIGNAL_MAX_TIMERS];
    qrv_async_context_t *async;
    unsigned i, count = 0;

    qrv_async_signal_guard_acquire();
    list_for_each(async, &qrv_async_global_context.signal.async_list, list) {
        qrv_assert(pthread_equal(async->main_thread, pthread_self()));
        if (qrv_async_signal_blocked(async) || (count == QRV_ASYNC_SIGNAL_MAX_TIMERS) ||
            !pthread_equal(async->main_thread, pthread_self())) {
            qrv_async_miss_timer(async);
        } else {
            ready[count++] = async;
        }
    }
    qrv_async_signal_guard_release();

    /* Outside the guard: a timer may add or remove descriptor handlers. */
    for (i = 0; i < count; ++i) {
        async           = ready[i];
        async->in_async = 1;
        qrv_async_call_timer(async);
        std::atomic_ref<int>(async->miss.timer).store(0, std::memory_order_relaxed);
        async->in_async = 0;
    }
}

static void qrv_async_signal_handler(int signo, siginfo_t *siginfo, void *context)
{
    int saved_errno = errno;

    qrv_assertv(signo == (int)qrv_global_opts.async_signo, "signo=%d", signo);

    switch (siginfo->si_code) {
    case SI_QUEUE:
        /* Only this process may name a descriptor of its own. */
        if (siginfo->si_pid != getpid()) {
            qrv_debug("ignoring queued signal from process %d", (int)siginfo->si_pid);
            break;
        }
        qrv_trace_async("queued signal called for fd %d", siginfo->si_value.sival_int);
        qrv_async_signal_handle_fd(siginfo->si_value.sival_int);
        break;
    case SI_TIMER:
        qrv_trace_async("async signal handler called on timer");
        qrv_async_signal_handle_timer();
        break;
    case POLL_IN:
    case POLL_OUT:
    case POLL_MSG:
    case POLL_ERR:
    case POLL_PRI:
    case POLL_HUP:
        qrv_trace_async("async signal handler called for fd %d", siginfo->si_fd);
        qrv_async_signal_handle_fd(siginfo->si_fd);
        break;
    default:
        qrv_warn("signal handler called with unexpected event code %d, ignoring",
                 siginfo->si_code);
        break;
    }

    errno = saved_errno;
}

static struct timespec qrv_async_signal_interval(double seconds)
{
    struct timespec ts;
    double whole;

    /* Every tick interrupts the application thread: a tick shorter than the
     * handler's own run leaves the application no time at all. A huge one
     * must still fit the timespec. */
    if (!(seconds >= QRV_ASYNC_MIN_INTERVAL)) {
        qrv_warn("async interval is too small (%.4f seconds, min: %.4f seconds) for signal "
                 "mode, using the minimum", seconds, QRV_ASYNC_MIN_INTERVAL);
        seconds = QRV_ASYNC_MIN_INTERVAL;
    } else if (seconds > QRV_ASYNC_SIGNAL_MAX_INTERVAL) {
        seconds = QRV_ASYNC_SIGNAL_MAX_INTERVAL;
    }

    whole      = floor(seconds);
    ts.tv_sec  = (time_t)whole;
    ts.tv_nsec = (long)lround((seconds - whole) * 1e9);
    if (ts.tv_nsec >= 1000000000l) {
        ++ts.tv_sec;
        ts.tv_nsec -= 1000000000l;
    }
    return ts;
}

/* First signal-mode context: handler, timer aimed at the calling thread. */
static qrv_error_t qrv_async_signal_setup(qrv_async_context_t *async)
{
    qrv_async_global_context_t *global = &qrv_async_global_context;
    int signo                          = (int)qrv_global_opts.async_signo;
    struct sigaction action            = {};
    struct sigevent event              = {};
    struct itimerspec its              = {};

    action.sa_sigaction = qrv_async_signal_handler;
    action.sa_flags     = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(signo, &action, &global->signal.prev_sighandler) < 0) {
        qrv_error("failed to set a handler for signal %d: %m", signo);
        return QRV_ERR_INVALID_PARAM;
    }

    event.sigev_notify    = SIGEV_THREAD_ID;
    event.sigev_signo     = signo;
    event._sigev_un._tid  = async->main_thread_pid;
    if (timer_create(CLOCK_REALTIME, &event, &global->signal.timer_id) < 0) {
        qrv_error("failed to create an interval timer: %m");
        goto err_restore;
    }

    its.it_value    = qrv_async_signal_interval(qrv_global_opts.async_interval);
    its.it_interval = its.it_value;
    if (timer_settime(global->signal.timer_id, 0, &its, nullptr) < 0) {
        qrv_error("failed to set the interval for the interval timer: %m");
        goto err_delete;
    }

    std::atomic_ref<pthread_t>(global->signal.thread)
        .store(async->main_thread, std::memory_order_relaxed);
    return QRV_OK;

err_delete:
    timer_delete(global->signal.timer_id);
err_restore:
    sigaction(signo, &global->signal.prev_sighandler, nullptr);
    return QRV_ERR_INVALID_PARAM;
}

qrv_error_t qrv_async_signal_add(qrv_async_context_t *async) noexcept
{
    qrv_async_global_context_t *global = &qrv_async_global_context;
    qrv_error_t status                 = QRV_OK;
    sigset_t oldset;

    async->signal.block_count = 0;

    qrv_async_table_lock(&oldset);
    if (list_is_empty(&global->signal.async_list)) {
        status = qrv_async_signal_setup(async);
    } else if (!pthread_equal(global->signal.thread, async->main_thread)) {
        qrv_error("async signal mode serves the thread of the first signal-mode context "
                  "only; use another async mode on this thread");
        status = QRV_ERR_INVALID_PARAM;
    }
    if (status == QRV_OK) {
        list_insert_before(&global->signal.async_list, &async->list);
    }
    qrv_async_table_unlock(&oldset);
    return status;
}

void qrv_async_signal_remove(qrv_async_context_t *async) noexcept
{
    qrv_async_global_context_t *global = &qrv_async_global_context;
    sigset_t oldset;
    int is_last;

    qrv_async_table_lock(&oldset);
    list_del(&async->list);
    is_last = list_is_empty(&global->signal.async_list);
    if (is_last && (timer_delete(global->signal.timer_id) < 0)) {
        qrv_warn("failed to remove the timer: %m");
    }

    /* Unblock before restoring the previous handler, so that a tick still
     * pending reaches ours (and finds nothing to do); the mutex stays held
     * so that no new first context installs itself in between. */
    qrv_async_signal_guard_release();
    pthread_sigmask(SIG_SETMASK, &oldset, nullptr);
    if (is_last && (sigaction((int)qrv_global_opts.async_signo, &global->signal.prev_sighandler,
                              nullptr) < 0)) {
        qrv_warn("failed to restore the async signal handler: %m");
    }
    pthread_mutex_unlock(&global->thread.async_lock);
}

qrv_error_t qrv_async_signal_fd_add(qrv_async_context_t *async, int fd) noexcept
{
    struct f_owner_ex owner;
    qrv_error_t status;

    if (fcntl(fd, F_SETSIG, (int)qrv_global_opts.async_signo) < 0) {
        qrv_error("fcntl F_SETSIG failed: %m");
        return QRV_ERR_IO_ERROR;
    }

    owner.type = F_OWNER_TID;
    owner.pid  = async->main_thread_pid;
    if (fcntl(fd, F_SETOWN_EX, &owner) < 0) {
        qrv_error("fcntl F_SETOWN_EX failed: %m");
        return QRV_ERR_IO_ERROR;
    }

    status = qrv_sys_fcntl_modfl(fd, O_ASYNC, 0);
    if (status != QRV_OK) {
        qrv_error("fcntl F_SETFL failed: %m");
        return status;
    }
    return QRV_OK;
}

void qrv_async_signal_fd_remove(int fd) noexcept
{
    qrv_sys_fcntl_modfl(fd, 0, O_ASYNC);
}
