/*
 * Asynchronous engine: runs a context's timer and descriptor handlers while
 * the application is not calling the library (a progress thread shared by the
 * process, or a signal aimed at the context's thread, or nothing at all in
 * poll mode), and the async block that keeps that work and the application's
 * calls apart. Work that finds its context blocked is recorded as missed and
 * replayed by the next progress pass.
 */
#ifndef QRV_CORE_ASYNC_H_
#define QRV_CORE_ASYNC_H_

#include <pthread.h>
#include <signal.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>

#include <qrv/api/qrv_config.h>
#include <qrv/api/qrv_def.h>
#include "qrv/util/datatype/callback.h"
#include "qrv/util/datatype/list.h"
#include "qrv/util/sys/spinlock.h"

QRV_BEGIN_C_DECLS

/* A context's asynchronous state; the first member of every context. */
typedef struct qrv_async_context {
    list_link_t      list;            /* in the global list of its mode */
    pthread_t        main_thread;     /* thread that created the context */
    pid_t            main_thread_pid; /* its kernel thread id */
    pid_t            pid;             /* process that created the context */
    qrv_async_mode_t mode;
    int              in_async;        /* 1 while background work of this context runs */
    qrv_callback_t   *timer_cb;
    union {
        struct {
            qrv_spinlock_t spinlock;  /* recursive: the holder may call in again */
        } thread;
        struct {
            int            block_count;   /* nesting by main_thread; plain counter */
            int            foreign_count; /* nesting by other threads (atomic) */
        } signal;
    };
    struct {
        unsigned          count;         /* one per missed event (atomic) */
        unsigned          checked_count; /* count at the last replay; progress pass only */
        int               timer;         /* the timer was missed (atomic) */
        int               overflow;      /* fds ran full: replay runs every handler (atomic) */
        int               *fds;          /* missed descriptors as fd + 1; 0 = slot being written */
        unsigned          fds_size;      /* sys_max_fds */
        unsigned          fds_count;     /* appended and drained atomically */
    } miss;
    unsigned         num_handlers;    /* fd handlers registered; under the global lock */
} qrv_async_context_t;

/* One registered descriptor. */
typedef struct qrv_async_fd_handler {
    qrv_notifier_chain_func_t cb;
    void                      *arg;
    qrv_async_context_t       *async;
    int                       events;  /* as registered: what readiness means */
} qrv_async_fd_handler_t;

typedef struct qrv_async_global_context {
    /* Indexed by descriptor; entries are read with atomic loads and changed
     * only under thread.async_lock (and, for the signal handler, the signal
     * list guard). */
    qrv_async_fd_handler_t **fd_handlers;
    int                    fd_handlers_max;  /* one past the highest fd ever used */
    unsigned               sys_max_fds;
    struct {
        int             wakeup_pipefds[2];   /* read end, write end */
        int             epfd;
        list_link_t     async_list;          /* thread-mode contexts */
        pthread_mutex_t async_lock;          /* list, handler table, epoll set */
        pthread_t       thread_id;
        pthread_mutex_t setup_lock;          /* serialises thread start and join */
    } thread;
    struct {
        struct sigaction prev_sighandler;
        timer_t          timer_id;
        list_link_t      async_list;         /* signal-mode contexts */
        pthread_t        thread;             /* target of the timer and fd signals */
        int              guard;              /* spin flag over the list (atomic) */
        int              running;            /* handler runs past their pick (atomic) */
        unsigned         num_fds;            /* signal-mode descriptors (atomic) */
    } signal;
} qrv_async_global_context_t;

extern qrv_async_global_context_t qrv_async_global_context;

void qrv_async_global_init(void) QRV_NOEXCEPT;
void qrv_async_global_cleanup(void) QRV_NOEXCEPT;

qrv_error_t qrv_async_init(qrv_async_context_t *async, qrv_callback_t *timer_cb,
                           qrv_async_mode_t mode) QRV_NOEXCEPT;
void qrv_async_cleanup(qrv_async_context_t *async) QRV_NOEXCEPT;

qrv_error_t qrv_async_set_fd_handler(qrv_async_context_t *async, int fd, int events,
                                     qrv_notifier_chain_func_t cb, void *arg) QRV_NOEXCEPT;
void qrv_async_remove_fd_handler(qrv_async_context_t *async, int fd) QRV_NOEXCEPT;

void qrv_async_wakeup(qrv_async_context_t *async) QRV_NOEXCEPT;

/* Whether this process created the context: a forked child holds a copy of
 * its parent's contexts, whose background work, descriptors and devices
 * are still the parent's. */
int qrv_async_is_creator(const qrv_async_context_t *async) QRV_NOEXCEPT;

void qrv_async_missed(qrv_async_context_t *async) QRV_NOEXCEPT;
void qrv_async_poll(qrv_async_context_t *async) QRV_NOEXCEPT;

/*
 * From the context's timer or a descriptor handler of it that the signal
 * handler runs: leaves the work to the next progress pass, which runs the
 * timer (or the descriptor's handler) again outside the signal handler.
 */
void qrv_async_defer_timer(qrv_async_context_t *async) QRV_NOEXCEPT;
void qrv_async_defer_fd(qrv_async_context_t *async, int fd) QRV_NOEXCEPT;

QRV_END_C_DECLS

/*
 * Whether the context's background work runs inside the signal handler now.
 * The interrupted code may be anywhere outside the library, inside the
 * allocator or holding any lock of its own: what runs here may allocate
 * nothing and take no lock, and what would has to be deferred.
 */
static inline int qrv_async_in_signal_handler(const qrv_async_context_t *async)
{
    return (async->mode == QRV_ASYNC_MODE_SIGNAL) && async->in_async;
}

static inline void __qrv_async_thread_lock(qrv_async_context_t *async, const char *file,
                                           int line)
{
    __qrv_spin_lock(&async->thread.spinlock, file, line);
}

static inline int __qrv_async_thread_trylock(qrv_async_context_t *async, const char *file,
                                             int line)
{
    return __qrv_spin_trylock(&async->thread.spinlock, file, line);
}

static inline void __qrv_async_thread_unlock(qrv_async_context_t *async)
{
    qrv_spin_unlock(&async->thread.spinlock);
}

/*
 * The signal handler runs on the context's own thread, between any two of its
 * instructions, so that thread's nesting needs no locked instruction: a
 * relaxed load and store, with a signal fence that keeps the compiler from
 * moving the blocked section's accesses across the update (after it when
 * blocking, before it when unblocking). Any other thread that calls in
 * counts apart, atomically, so that the owner's plain store cannot overwrite
 * its count; the handler reads both.
 */
static inline void qrv_async_signal_block(qrv_async_context_t *async)
{
    if (__builtin_expect(pthread_equal(pthread_self(), async->main_thread), 1)) {
        std::atomic_ref<int> count(async->signal.block_count);
        count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    } else {
        std::atomic_ref<int>(async->signal.foreign_count).fetch_add(1, std::memory_order_relaxed);
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

static inline void qrv_async_signal_unblock(qrv_async_context_t *async)
{
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (__builtin_expect(pthread_equal(pthread_self(), async->main_thread), 1)) {
        std::atomic_ref<int> count(async->signal.block_count);
        count.store(count.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    } else {
        std::atomic_ref<int>(async->signal.foreign_count).fetch_sub(1, std::memory_order_release);
    }
}

/* Whether any thread is inside the context; for the signal handler. */
static inline int qrv_async_signal_is_blocked(qrv_async_context_t *async)
{
    return (std::atomic_ref<int>(async->signal.block_count).load(std::memory_order_relaxed) !=
            0) ||
           (std::atomic_ref<int>(async->signal.foreign_count).load(std::memory_order_acquire) !=
            0);
}

static inline void __qrv_async_block(qrv_async_context_t *async, const char *file, int line)
{
    if (async->mode == QRV_ASYNC_MODE_THREAD) {
        __qrv_async_thread_lock(async, file, line);
    } else if (async->mode == QRV_ASYNC_MODE_SIGNAL) {
        qrv_async_signal_block(async);
    }
}

static inline int __qrv_async_try_block(qrv_async_context_t *async, const char *file, int line)
{
    if (async->mode == QRV_ASYNC_MODE_THREAD) {
        return __qrv_async_thread_trylock(async, file, line);
    } else if (async->mode == QRV_ASYNC_MODE_SIGNAL) {
        qrv_async_signal_block(async);
    }
    return 1;
}

static inline void qrv_async_unblock(qrv_async_context_t *async)
{
    if (async->mode == QRV_ASYNC_MODE_THREAD) {
        __qrv_async_thread_unlock(async);
    } else if (async->mode == QRV_ASYNC_MODE_SIGNAL) {
        qrv_async_signal_unblock(async);
    }
}

#define qrv_async_block(_async)     __qrv_async_block((_async), __FILE__, __LINE__)
#define qrv_async_try_block(_async) __qrv_async_try_block((_async), __FILE__, __LINE__)

static inline int qrv_async_is_missed(qrv_async_context_t *async)
{
    return std::atomic_ref<unsigned>(async->miss.count).load(std::memory_order_acquire) !=
           async->miss.checked_count;
}

/* From every progress pass, with the context blocked. */
static inline int qrv_async_check_miss(qrv_async_context_t *async)
{
    if (qrv_async_is_missed(async)) {
        async->miss.checked_count =
            std::atomic_ref<unsigned>(async->miss.count).load(std::memory_order_acquire);
        qrv_async_missed(async);
        return 1;
    } else if (async->mode == QRV_ASYNC_MODE_POLL) {
        qrv_async_poll(async);
        return 1;
    }
    return 0;
}

#endif
