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
 *
 * ASYNC_SIGNO is an ordinary signal and does not queue: an event that comes
 * while the signal is pending (a tick, another descriptor's readiness) is
 * merged into the pending one and never delivered on its own, and O_ASYNC
 * signals again only on new data. So every delivery stands for any number
 * of events: besides what it names, it polls every signal-mode descriptor
 * and runs (or records as missed) the handler of each ready one. A merged
 * event is found by the delivery it was merged into.
 */
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <poll.h>
#include <unistd.h>

#include "qrv/core/async.h"
#include "qrv/core/async_int.h"
#include "qrv/util/debug/log.h"
#include "qrv/util/sys/sys.h"

/* Contexts whose timer one signal runs; more are recorded as missed. */
#define QRV_ASYNC_SIGNAL_MAX_TIMERS 64

/* Longest timer period, seconds (about 31 years): keeps the timespec sane. */
#define QRV_ASYNC_SIGNAL_MAX_INTERVAL 1e9

/* Descriptors one poll of the readiness sweep covers (on the stack). */
#define QRV_ASYNC_SIGNAL_SWEEP_FDS 64

/* Taken under the guard, dropped after the last access to what was picked:
 * a removal on another thread waits for zero (qrv_async_signal_wait_idle). */
static void qrv_async_signal_running_add(int delta)
{
    std::atomic_ref<int>(qrv_async_global_context.signal.running)
        .fetch_add(delta, std::memory_order_release);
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
    if (!pthread_equal(async->main_thread, pthread_self()) || qrv_async_signal_is_blocked(async)) {
        qrv_async_miss_fd(async, fd);
        qrv_async_signal_guard_release();
        return;
    }

    cb  = handler->cb;
    arg = handler->arg;
    qrv_async_signal_running_add(1);
    qrv_async_signal_guard_release();

    async->in_async = 1;
    qrv_async_call_fd(async, fd, cb, arg);
    async->in_async = 0;
    qrv_async_signal_running_add(-1);
}

static void qrv_async_signal_handle_timer(void)
{
    qrv_async_context_t *ready[QRV_ASYNC_SIGNAL_MAX_TIMERS];
    qrv_async_context_t *async;
    unsigned i, count = 0;

    qrv_async_signal_guard_acquire();
    list_for_each(async, &qrv_async_global_context.signal.async_list, list) {
        qrv_assert(pthread_equal(async->main_thread, pthread_self()));
        if (qrv_async_signal_is_blocked(async) || (count == QRV_ASYNC_SIGNAL_MAX_TIMERS) ||
            !pthread_equal(async->main_thread, pthread_self())) {
            qrv_async_miss_timer(async);
        } else {
            ready[count++] = async;
        }
    }
    if (count == 0) {
        qrv_async_signal_guard_release();
        return;
    }
    qrv_async_signal_running_add(1);
    qrv_async_signal_guard_release();

    /* Outside the guard: a timer may add or remove descriptor handlers.
     * A miss recorded before is answered by this run; one the timer records
     * itself (it deferred its work) stays for the progress pass. */
    for (i = 0; i < count; ++i) {
        async           = ready[i];
        async->in_async = 1;
        std::atomic_ref<int>(async->miss.timer).store(0, std::memory_order_relaxed);
        qrv_async_call_timer(async);
        async->in_async = 0;
    }
    qrv_async_signal_running_add(-1);
}

/*
 * Polls every signal-mode descriptor but `skip_fd` (which the delivery named
 * and has handled) and handles the ready ones. The table is read in slices
 * under the guard and polled outside it; a handler removed meanwhile is not
 * found again by qrv_async_signal_handle_fd, one added meanwhile is found by
 * the next delivery (its own signal or the next tick).
 */
static void qrv_async_signal_sweep(int skip_fd)
{
    qrv_async_global_context_t *global = &qrv_async_global_context;
    struct pollfd pfds[QRV_ASYNC_SIGNAL_SWEEP_FDS];
    qrv_async_fd_handler_t *handler;
    int fd = 0, max, i, n;

    /* Only the thread that the descriptors signal runs their handlers. */
    if ((std::atomic_ref<unsigned>(global->signal.num_fds).load(std::memory_order_relaxed) ==
         0) ||
        !pthread_equal(pthread_self(), std::atomic_ref<pthread_t>(global->signal.thread)
                                           .load(std::memory_order_relaxed))) {
        return;
    }

    do {
        n = 0;
        qrv_async_signal_guard_acquire();
        max = qrv_async_handlers_max();
        for (; (fd < max) && (n < QRV_ASYNC_SIGNAL_SWEEP_FDS); ++fd) {
            handler = qrv_async_handler_get(fd);
            if ((handler != nullptr) && (fd != skip_fd) &&
                (handler->async->mode == QRV_ASYNC_MODE_SIGNAL)) {
                pfds[n].fd      = fd;
                pfds[n].events  = (short)handler->events;
                pfds[n].revents = 0;
                ++n;
            }
        }
        qrv_async_signal_guard_release();

        if ((n > 0) && (poll(pfds, (nfds_t)n, 0) > 0)) {
            for (i = 0; i < n; ++i) {
                /* POLLNVAL: closed before its handler was removed */
                if (pfds[i].revents & ~POLLNVAL) {
                    qrv_trace_async("async fd %d found ready", pfds[i].fd);
                    qrv_async_signal_handle_fd(pfds[i].fd);
                }
            }
        }
    } while (fd < max);
}

static void qrv_async_signal_handler(int signo, siginfo_t *siginfo, void *context)
{
    int saved_errno = errno;
    int handled_fd  = -1;

    qrv_assertv(signo == (int)qrv_global_opts.async_signo, "signo=%d", signo);

    switch (siginfo->si_code) {
    case SI_QUEUE:
        /* Only this process may name a descriptor of its own. */
        if (siginfo->si_pid != getpid()) {
            qrv_debug("ignoring queued signal from process %d", (int)siginfo->si_pid);
            break;
        }
        qrv_trace_async("queued signal called for fd %d", siginfo->si_value.sival_int);
        handled_fd = siginfo->si_value.sival_int;
        qrv_async_signal_handle_fd(handled_fd);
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
        handled_fd = siginfo->si_fd;
        qrv_async_signal_handle_fd(handled_fd);
        break;
    default:
        qrv_warn("signal handler called with unexpected event code %d, ignoring",
                 siginfo->si_code);
        break;
    }

    /* Whatever it named, this delivery may carry events merged into it. */
    qrv_async_signal_sweep(handled_fd);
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

    async->signal.block_count   = 0;
    async->signal.foreign_count = 0;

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

    /* The caller frees the context (and what its handlers use) next. */
    qrv_async_signal_wait_idle();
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

void qrv_async_signal_forget(void) noexcept
{
    /* POSIX timers are not inherited: only the action is left to undo. */
    sigaction((int)qrv_global_opts.async_signo,
              &qrv_async_global_context.signal.prev_sighandler, nullptr);
}
