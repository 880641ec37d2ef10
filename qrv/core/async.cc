/*
 * Asynchronous engine: process-wide state, per-context state, the descriptor
 * handler table, and the record and replay of missed events. The thread and
 * signal modes live in async_thread.cc and async_signal.cc.
 */
#include "qrv/core/async.h"

#include <errno.h>
#include <sched.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "qrv/core/async_int.h"
#include "qrv/util/debug/debug.h"
#include "qrv/util/debug/log.h"
#include "qrv/util/debug/memtrack.h"
#include "qrv/util/sys/sys.h"

qrv_async_global_context_t qrv_async_global_context;

/* Name of a callback for trace lines; only evaluated when they are on. */
#define QRV_ASYNC_SYMBOL(_func, _buf) \
    qrv_debug_get_symbol_name((void*)(_func), (_buf), sizeof(_buf))

static inline std::atomic_ref<qrv_async_fd_handler_t*> qrv_async_handler_slot(int fd)
{
    return std::atomic_ref<qrv_async_fd_handler_t*>(qrv_async_global_context.fd_handlers[fd]);
}

unsigned qrv_async_fd_table_size(rlim_t soft_limit) noexcept
{
    /* "unlimited" (or a limit above what the kernel can hand out) would ask
     * for a table of billions of entries: no descriptor can be that high. */
    if ((soft_limit == RLIM_INFINITY) || (soft_limit > QRV_ASYNC_MAX_FDS_LIMIT)) {
        return QRV_ASYNC_MAX_FDS_LIMIT;
    }
    return (unsigned)qrv_max(soft_limit, (rlim_t)1);
}

static void qrv_async_locks_init(void)
{
    qrv_async_global_context_t *global = &qrv_async_global_context;
    pthread_mutexattr_t attr;

    /* Recursive: a handler run by the progress thread, which holds the lock,
     * may add or remove a handler. */
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&global->thread.async_lock, &attr);
    pthread_mutexattr_destroy(&attr);
    pthread_mutex_init(&global->thread.setup_lock, nullptr);
}

/*
 * A forked child has one thread and no timer; the epoll set and the wake-up
 * pipe are shared with the parent, and its descriptors signal the parent's
 * thread. The child's engine starts empty: the contexts it inherited stay
 * the parent's (their clean-up here touches nothing of them), and a context
 * the child creates gets a progress thread, an epoll set or a timer of its
 * own. Nothing here allocates or waits: another thread of the parent may
 * have held a lock at the fork.
 */
static void qrv_async_atfork_child(void)
{
    qrv_async_global_context_t *global = &qrv_async_global_context;

    if (global->fd_handlers == nullptr) {
        return;
    }
    if (!list_is_empty(&global->thread.async_list)) {
        qrv_async_thread_forget();
    }
    if (!list_is_empty(&global->signal.async_list)) {
        qrv_async_signal_forget();
    }
    list_head_init(&global->thread.async_list);
    list_head_init(&global->signal.async_list);
    global->signal.thread  = pthread_t();
    global->signal.guard   = 0;
    global->signal.running = 0;
    global->signal.num_fds = 0;

    /* The inherited handlers belong to the inherited contexts: this
     * process's copies of their records are left as they are. */
    memset(global->fd_handlers, 0, global->fd_handlers_max * sizeof(*global->fd_handlers));
    global->fd_handlers_max = 0;
    qrv_async_locks_init();
}

void qrv_async_global_init(void) noexcept
{
    qrv_async_global_context_t *global = &qrv_async_global_context;
    static bool atfork_registered      = false;
    struct rlimit rlim;

    if (global->fd_handlers != nullptr) {
        return;                           /* already set up */
    }

    if (getrlimit(RLIMIT_NOFILE, &rlim) < 0) {
        qrv_warn("getrlimit(RLIMIT_NOFILE) failed: %m, assuming fd limit is 1024");
        global->sys_max_fds = 1024;
    } else {
        global->sys_max_fds = qrv_async_fd_table_size(rlim.rlim_cur);
    }

    global->fd_handlers = (qrv_async_fd_handler_t**)qrv_calloc(global->sys_max_fds,
                                                               sizeof(*global->fd_handlers),
                                                               "fd_handlers");
    if (global->fd_handlers == nullptr) {
        qrv_fatal("failed to allocate fd handlers [%u]", global->sys_max_fds);
    }
    global->fd_handlers_max          = 0;
    global->thread.wakeup_pipefds[0] = -1;
    global->thread.wakeup_pipefds[1] = -1;
    global->thread.epfd              = -1;
    list_head_init(&global->thread.async_list);
    list_head_init(&global->signal.async_list);
    global->signal.guard   = 0;
    global->signal.running = 0;
    global->signal.num_fds = 0;
    qrv_async_locks_init();

    if (!atfork_registered) {
        pthread_atfork(nullptr, nullptr, qrv_async_atfork_child);
        atfork_registered = true;
    }
}

void qrv_async_global_cleanup(void) noexcept
{
    qrv_async_global_context_t *global = &qrv_async_global_context;

    if (global->fd_handlers == nullptr) {
        return;
    }
    if (!list_is_empty(&global->thread.async_list) || !list_is_empty(&global->signal.async_list)) {
        /* The progress thread or the signal handler may still read them. */
        qrv_warn("async contexts still exist at unload, keeping the async state");
        return;
    }
    pthread_mutex_destroy(&global->thread.setup_lock);
    pthread_mutex_destroy(&global->thread.async_lock);
    qrv_free(global->fd_handlers);
    global->fd_handlers = nullptr;
}

void qrv_async_block_signal(sigset_t *oldset) noexcept
{
    sigset_t set;

    sigemptyset(&set);
    sigaddset(&set, (int)qrv_global_opts.async_signo);
    pthread_sigmask(SIG_BLOCK, &set, oldset);
}

void qrv_async_signal_guard_acquire(void) noexcept
{
    std::atomic_ref<int> guard(qrv_async_global_context.signal.guard);
    int expected;

    /* Every holder has the signal blocked, so a handler spinning here never
     * waits for the code it interrupted. */
    for (;;) {
        expected = 0;
        if (guard.compare_exchange_weak(expected, 1, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
            return;
        }
        sched_yield();
    }
}

void qrv_async_signal_guard_release(void) noexcept
{
    std::atomic_ref<int>(qrv_async_global_context.signal.guard)
        .store(0, std::memory_order_release);
}

void qrv_async_signal_wait_idle(void) noexcept
{
    qrv_async_global_context_t *global = &qrv_async_global_context;

    if (pthread_equal(pthread_self(),
                      std::atomic_ref<pthread_t>(global->signal.thread)
                          .load(std::memory_order_relaxed))) {
        return;
    }
    /* A run that starts after the unlink cannot pick what was unlinked, and
     * runs do not overlap (the signal is blocked during its handler): once
     * the count is back at zero, none that could have picked it remains. */
    while (std::atomic_ref<int>(global->signal.running).load(std::memory_order_acquire) != 0) {
        sched_yield();
    }
}

void qrv_async_table_lock(sigset_t *oldset) noexcept
{
    qrv_async_block_signal(oldset);
    pthread_mutex_lock(&qrv_async_global_context.thread.async_lock);
    qrv_async_signal_guard_acquire();
}

void qrv_async_table_unlock(const sigset_t *oldset) noexcept
{
    qrv_async_signal_guard_release();
    pthread_mutex_unlock(&qrv_async_global_context.thread.async_lock);
    pthread_sigmask(SIG_SETMASK, oldset, nullptr);
}

qrv_async_fd_handler_t *qrv_async_handler_get(int fd) noexcept
{
    if ((fd < 0) || (fd >= qrv_async_handlers_max())) {
        return nullptr;
    }
    return qrv_async_handler_slot(fd).load(std::memory_order_acquire);
}

void qrv_async_call_timer(qrv_async_context_t *async) noexcept
{
    char buf[200];

    qrv_trace_async("[%p] calling async timer handler %s()", async,
                    QRV_ASYNC_SYMBOL(async->timer_cb->func, buf));
    async->timer_cb->func(async->timer_cb);
}

void qrv_async_call_fd(qrv_async_context_t *async, int fd, qrv_notifier_chain_func_t cb,
                       void *arg) noexcept
{
    char buf[200];

    qrv_trace_async("[%p] calling async fd %d handler %s()", async, fd,
                    QRV_ASYNC_SYMBOL(cb, buf));
    cb(arg);
}

void qrv_async_miss_timer(qrv_async_context_t *async) noexcept
{
    unsigned count;

    std::atomic_ref<int>(async->miss.timer).store(1, std::memory_order_relaxed);
    count = std::atomic_ref<unsigned>(async->miss.count).fetch_add(1, std::memory_order_release);
    qrv_trace_async("[%p] missed timer, missed count %u", async, count + 1);
}

void qrv_async_miss_fd(qrv_async_context_t *async, int fd) noexcept
{
    std::atomic_ref<unsigned> fds_count(async->miss.fds_count);
    unsigned slot, count;

    /* Reserve a slot, then fill it: the replay waits for a reserved slot
     * to be filled, so no event is lost between the two steps. */
    slot = fds_count.load(std::memory_order_relaxed);
    do {
        if (slot >= async->miss.fds_size) {
            /* Every handler of the context runs at the replay instead. */
            std::atomic_ref<int>(async->miss.overflow).store(1, std::memory_order_relaxed);
            qrv_debug("[%p] missed event queue is full (length: %u)", async, slot);
            goto out;
        }
    } while (!fds_count.compare_exchange_weak(slot, slot + 1, std::memory_order_acquire,
                                              std::memory_order_relaxed));
    std::atomic_ref<int>(async->miss.fds[slot]).store(fd + 1, std::memory_order_release);

out:
    count = std::atomic_ref<unsigned>(async->miss.count).fetch_add(1, std::memory_order_release);
    qrv_trace_async("[%p] missed fd %d, missed count %u", async, fd, count + 1);
}

/*
 * The mutex alone keeps handlers from being freed under a look-up, except on
 * the thread that signal mode serves: there the signal handler may interrupt
 * the look-up and run a handler that removes one. Only that thread pays for
 * blocking the signal.
 */
static int qrv_async_lookup_lock(sigset_t *oldset)
{
    int block = pthread_equal(pthread_self(),
                              std::atomic_ref<pthread_t>(qrv_async_global_context.signal.thread)
                                  .load(std::memory_order_relaxed));

    if (block) {
        qrv_async_block_signal(oldset);
    }
    pthread_mutex_lock(&qrv_async_global_context.thread.async_lock);
    return block;
}

static void qrv_async_lookup_unlock(int block, const sigset_t *oldset)
{
    pthread_mutex_unlock(&qrv_async_global_context.thread.async_lock);
    if (block) {
        pthread_sigmask(SIG_SETMASK, oldset, nullptr);
    }
}

/*
 * Runs the handler of fd if it belongs to async. The look-up is made under
 * the global lock, since another context may remove (and free) a handler for
 * the same descriptor meanwhile; the call is made outside it. A handler of
 * this context cannot go away: its owner holds the context's block.
 */
static void qrv_async_run_own_handler(qrv_async_context_t *async, int fd, int expected)
{
    qrv_async_fd_handler_t *handler;
    qrv_notifier_chain_func_t cb = nullptr;
    void *arg                    = nullptr;
    sigset_t oldset;
    int block;

    block   = qrv_async_lookup_lock(&oldset);
    handler = qrv_async_handler_get(fd);
    if ((handler != nullptr) && (handler->async == async)) {
        cb  = handler->cb;
        arg = handler->arg;
    }
    qrv_async_lookup_unlock(block, &oldset);

    if (cb != nullptr) {
        qrv_async_call_fd(async, fd, cb, arg);
    } else if (expected) {
        qrv_debug("could not find handler for fd %d", fd);
    }
}

static void qrv_async_run_own_handlers(qrv_async_context_t *async)
{
    int fd;

    if (std::atomic_ref<unsigned>(async->num_handlers).load(std::memory_order_relaxed) == 0) {
        return;
    }
    for (fd = 0; fd < qrv_async_handlers_max(); ++fd) {
        if (qrv_async_handler_slot(fd).load(std::memory_order_relaxed) != nullptr) {
            qrv_async_run_own_handler(async, fd, 0);
        }
    }
}

qrv_error_t qrv_async_init(qrv_async_context_t *async, qrv_callback_t *timer_cb,
                           qrv_async_mode_t mode) noexcept
{
    qrv_error_t status;

    qrv_trace_func("async=%p", async);

    async->main_thread        = pthread_self();
    async->main_thread_pid    = qrv_get_tid();
    async->pid                = getpid();
    async->mode               = mode;
    async->in_async           = 0;
    async->timer_cb           = timer_cb;
    async->miss.count         = 0;
    async->miss.checked_count = 0;
    async->miss.timer         = 0;
    async->miss.overflow      = 0;
    async->miss.fds_count     = 0;
    async->miss.fds_size      = qrv_async_global_context.sys_max_fds;
    async->num_handlers       = 0;
    list_head_init(&async->list);

    async->miss.fds = (int*)qrv_calloc(async->miss.fds_size, sizeof(*async->miss.fds),
                                       "async_fds");
    if (async->miss.fds == nullptr) {
        qrv_error("failed to allocate missed events queue [%u]", async->miss.fds_size);
        return QRV_ERR_NO_MEMORY;
    }

    switch (mode) {
    case QRV_ASYNC_MODE_SIGNAL:
        status = qrv_async_signal_add(async);
        break;
    case QRV_ASYNC_MODE_THREAD:
        status = qrv_async_thread_add(async);
        break;
    case QRV_ASYNC_MODE_POLL:
        status = QRV_OK;
        break;
    default:
        qrv_error("invalid async mode %d", (int)mode);
        status = QRV_ERR_INVALID_PARAM;
        break;
    }

    if (status != QRV_OK) {
        qrv_free(async->miss.fds);
        async->miss.fds = nullptr;
    }
    return status;
}

int qrv_async_is_creator(const qrv_async_context_t *async) noexcept
{
    return async->pid == getpid();
}

static int qrv_async_unlink_fd_handler(qrv_async_context_t *async, int fd);

void qrv_async_cleanup(qrv_async_context_t *async) noexcept
{
    qrv_async_fd_handler_t *handler;
    sigset_t oldset;
    int fd, block;

    qrv_trace_func("async=%p", async);

    if (!qrv_async_is_creator(async)) {
        /* Inherited through fork: this process's engine never had it (see
         * qrv_async_atfork_child), and the epoll set, the descriptors' flags
         * and owners, and the wake-up pipe are the creator's. */
        qrv_debug("[%p] async context of process %d left to it", async, (int)async->pid);
        goto out_free;
    }

    qrv_async_wakeup(async);

    /* A handler left behind would be run on a freed context. */
    if (std::atomic_ref<unsigned>(async->num_handlers).load(std::memory_order_relaxed) > 0) {
        block = qrv_async_lookup_lock(&oldset);
        for (fd = 0; fd < qrv_async_handlers_max(); ++fd) {
            handler = qrv_async_handler_get(fd);
            if ((handler != nullptr) && (handler->async == async)) {
                qrv_warn("removing async handler for fd %d", fd);
                /* no wait here, under the mutex: signal mode waits once
                 * the context is off the list */
                qrv_async_unlink_fd_handler(async, fd);
            }
        }
        qrv_async_lookup_unlock(block, &oldset);
    }

    switch (async->mode) {
    case QRV_ASYNC_MODE_SIGNAL:
        qrv_async_signal_remove(async);
        break;
    case QRV_ASYNC_MODE_THREAD:
        qrv_async_thread_remove(async);
        break;
    default:
        break;
    }

out_free:
    qrv_free(async->miss.fds);
    async->miss.fds = nullptr;
}

qrv_error_t qrv_async_set_fd_handler(qrv_async_context_t *async, int fd, int events,
                                     qrv_notifier_chain_func_t cb, void *arg) noexcept
{
    qrv_async_global_context_t *global = &qrv_async_global_context;
    qrv_async_fd_handler_t *handler;
    qrv_error_t status;
    sigset_t oldset;
    char buf[200];

    if ((fd < 0) || ((unsigned)fd >= global->sys_max_fds)) {
        qrv_error("fd %d is out of range of the async handler table (max_fds=%u)", fd,
                  global->sys_max_fds);
        return QRV_ERR_OUT_OF_RANGE;
    }
    if (!qrv_async_is_creator(async)) {
        qrv_error("[%p] context belongs to process %d, cannot add fd %d", async,
                  (int)async->pid, fd);
        return QRV_ERR_INVALID_PARAM;
    }

    handler = (qrv_async_fd_handler_t*)qrv_malloc(sizeof(*handler), "async_fd_handler");
    if (handler == nullptr) {
        qrv_error("failed to allocate async fd handler");
        return QRV_ERR_NO_MEMORY;
    }
    handler->cb     = cb;
    handler->arg    = arg;
    handler->async  = async;
    handler->events = events;

    qrv_async_table_lock(&oldset);
    if (qrv_async_handler_get(fd) != nullptr) {
        qrv_async_table_unlock(&oldset);
        qrv_error("handler for fd %d already exists", fd);
        status = QRV_ERR_ALREADY_EXISTS;
        goto err_free;
    }
    /* Entries at or above fd_handlers_max are null: the table starts zeroed
     * and removal clears its entry. */
    qrv_async_handler_slot(fd).store(handler, std::memory_order_release);
    if (fd >= global->fd_handlers_max) {
        std::atomic_ref<int>(global->fd_handlers_max).store(fd + 1, std::memory_order_release);
    }
    std::atomic_ref<unsigned>(async->num_handlers).fetch_add(1, std::memory_order_relaxed);
    if (async->mode == QRV_ASYNC_MODE_SIGNAL) {
        std::atomic_ref<unsigned>(global->signal.num_fds).fetch_add(1, std::memory_order_relaxed);
    }
    qrv_async_table_unlock(&oldset);

    switch (async->mode) {
    case QRV_ASYNC_MODE_THREAD:
        status = qrv_async_thread_fd_add(fd, events);
        break;
    case QRV_ASYNC_MODE_SIGNAL:
        status = qrv_async_signal_fd_add(async, fd);
        break;
    default:
        status = QRV_OK;
        break;
    }
    if (status != QRV_OK) {
        goto err_clear;
    }

    qrv_trace_async("[%p] added fd %d events 0x%x cb %s()", async, fd, events,
                    QRV_ASYNC_SYMBOL(cb, buf));
    qrv_async_wakeup(async);
    return QRV_OK;

err_clear:
    qrv_async_table_lock(&oldset);
    qrv_async_handler_slot(fd).store(nullptr, std::memory_order_release);
    std::atomic_ref<unsigned>(async->num_handlers).fetch_sub(1, std::memory_order_relaxed);
    if (async->mode == QRV_ASYNC_MODE_SIGNAL) {
        std::atomic_ref<unsigned>(global->signal.num_fds).fetch_sub(1, std::memory_order_relaxed);
    }
    qrv_async_table_unlock(&oldset);
err_free:
    qrv_free(handler);
    return status;
}

/* Returns whether a handler was removed. */
static int qrv_async_unlink_fd_handler(qrv_async_context_t *async, int fd)
{
    qrv_async_fd_handler_t *handler;
    sigset_t oldset;

    qrv_async_table_lock(&oldset);
    handler = qrv_async_handler_get(fd);
    if (handler == nullptr) {
        qrv_async_table_unlock(&oldset);
        qrv_warn("could not find handler for fd %d", fd);
        return 0;
    }
    if (handler->async != async) {
        qrv_async_table_unlock(&oldset);
        qrv_error("[%p] handler for fd %d belongs to context %p, not removed", async, fd,
                  handler->async);
        return 0;
    }

    switch (async->mode) {
    case QRV_ASYNC_MODE_THREAD:
        qrv_async_thread_fd_remove(fd);
        break;
    case QRV_ASYNC_MODE_SIGNAL:
        qrv_async_signal_fd_remove(fd);
        std::atomic_ref<unsigned>(qrv_async_global_context.signal.num_fds)
            .fetch_sub(1, std::memory_order_relaxed);
        break;
    default:
        break;
    }
    qrv_async_handler_slot(fd).store(nullptr, std::memory_order_release);
    std::atomic_ref<unsigned>(async->num_handlers).fetch_sub(1, std::memory_order_relaxed);
    /* Nobody can hold the handler now: the progress thread and the replay
     * look it up under the mutex, the signal handler under the guard. */
    qrv_async_table_unlock(&oldset);

    qrv_free(handler);
    qrv_trace_async("[%p] removed fd %d", async, fd);
    qrv_async_wakeup(async);
    return 1;
}

void qrv_async_remove_fd_handler(qrv_async_context_t *async, int fd) noexcept
{
    if (!qrv_async_is_creator(async)) {
        return; /* the creator's registration: see qrv_async_cleanup */
    }

    /* The signal handler may still be calling the callback it picked: the
     * caller frees what the callback uses once this returns. */
    if (qrv_async_unlink_fd_handler(async, fd) && (async->mode == QRV_ASYNC_MODE_SIGNAL)) {
        qrv_async_signal_wait_idle();
    }
}

void qrv_async_wakeup(qrv_async_context_t *async) noexcept
{
    static const uint32_t dummy = 0;
    ssize_t ret;

    qrv_trace_async("[%p] wakeup", async);
    if (async->mode != QRV_ASYNC_MODE_THREAD) {
        return;
    }
    ret = write(qrv_async_global_context.thread.wakeup_pipefds[1], &dummy, sizeof(dummy));
    if ((ret < 0) && (errno != EAGAIN)) {
        qrv_error("writing to wakeup pipe failed: %m");
    }
}

void qrv_async_defer_timer(qrv_async_context_t *async) noexcept
{
    qrv_async_miss_timer(async);
}

void qrv_async_defer_fd(qrv_async_context_t *async, int fd) noexcept
{
    qrv_async_miss_fd(async, fd);
}

void qrv_async_missed(qrv_async_context_t *async) noexcept
{
    std::atomic_ref<unsigned> fds_count(async->miss.fds_count);
    unsigned i = 0, n;
    int value;

    qrv_trace_async("[%p] miss handler", async);

    if (std::atomic_ref<int>(async->miss.timer).exchange(0, std::memory_order_acquire)) {
        qrv_async_call_timer(async);
    }

    /* Drain in order, resetting the queue only once it is seen empty; an
     * event recorded meanwhile (the progress thread or a signal) lands in a
     * later slot and is run in this same loop. */
    for (;;) {
        n = fds_count.load(std::memory_order_acquire);
        if (i == n) {
            if (fds_count.compare_exchange_strong(n, 0, std::memory_order_acq_rel)) {
                break;
            }
            continue;
        }

        std::atomic_ref<int> slot(async->miss.fds[i]);
        while ((value = slot.load(std::memory_order_acquire)) == 0) {
            sched_yield();               /* reserved, not yet filled */
        }
        slot.store(0, std::memory_order_relaxed);
        ++i;
        qrv_async_run_own_handler(async, value - 1, 1);
    }

    if (std::atomic_ref<int>(async->miss.overflow).exchange(0, std::memory_order_acquire)) {
        qrv_async_run_own_handlers(async);
    }
}

void qrv_async_poll(qrv_async_context_t *async) noexcept
{
    qrv_trace_poll("%s(async=%p)", __func__, async);
    qrv_async_call_timer(async);
    qrv_async_run_own_handlers(async);
}
