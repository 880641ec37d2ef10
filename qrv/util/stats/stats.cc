/*
 * The process-wide statistics tree, its destination and its dump triggers.
 *
 * The timer and signal triggers dump from a thread of their own: a signal
 * handler must not take the tree's lock, write to a stream or allocate, so
 * the handler only counts the request and wakes that thread.
 */
#include "qrv/util/stats/stats.h"

#include <errno.h>
#include <linux/futex.h>
#include <math.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "qrv/core/global_opts.h"
#include "qrv/util/debug/log.h"
#include "qrv/util/debug/memtrack.h"
#include "qrv/util/stats/stats_client.h"
#include "qrv/util/sys/config_parser.h"
#include "qrv/util/sys/sys.h"
#include "qrv/util/time/time.h"

namespace {

QRV_STATS_CLASS_DEFINE(qrv_stats_root_node_class, "", QRV_ROOT_STATS_LAST, "runtime");

// All module state, one instance shared by the dump thread, the signal handler and callers of
// dump; flags, wakeups and signal_requests are accessed through atomic_ref, and the tree's lists
// through lock.
struct qrv_stats_context_t {
    uint32_t           flags;        /* QRV_STATS_FLAG_*; changed only at init and cleanup */
    qrv_time_t         start_time;
    FILE               *stream;
    qrv_stats_client_h client;
    double             interval;     /* timer trigger, seconds */
    int                signo;        /* signal trigger */
    struct sigaction   saved_action; /* of the trigger signal */
    pthread_mutex_t    lock;         /* the tree's lists, and every dump */
    pthread_t          thread;
    bool               thread_started;
    /* Futex word of the dump thread: raised to wake it (signal, stop) */
    uint32_t           wakeups;
    // Raised by the signal handler once per signal; the dump thread compares it with its own
    // handled copy, so several signals arriving during one dump lead to a single further dump.
    uint32_t           signal_requests;
    /* Requests made before the dump thread started: read when it is
     * created, so that one made before it first runs is not lost */
    uint32_t           signal_requests_seen;
};

qrv_stats_context_t qrv_stats_context = {
    .flags                = 0,
    .start_time           = 0,
    .stream               = nullptr,
    .client               = nullptr,
    .interval             = 0,
    .signo                = 0,
    .saved_action         = {},
    .lock                 = PTHREAD_MUTEX_INITIALIZER,
    .thread               = {},
    .thread_started       = false,
    .wakeups              = 0,
    .signal_requests      = 0,
    .signal_requests_seen = 0,
};

/* The root with its one counter. */
alignas(qrv_stats_node_t) char qrv_stats_root_storage[sizeof(qrv_stats_node_t) +
                                                      sizeof(qrv_stats_counter_t) *
                                                              QRV_ROOT_STATS_LAST];

// The root lives in static storage sized for the node header plus its counters, so it needs no
// allocation and is never freed.
qrv_stats_node_t *qrv_stats_root()
{
    return reinterpret_cast<qrv_stats_node_t *>(qrv_stats_root_storage);
}

uint32_t qrv_stats_flags()
{
    // Acquire pairs with the release store in qrv_stats_flags_set, so a thread that sees a new bit
    // also sees what was written before it, such as the stream or client pointer.
    return std::atomic_ref<uint32_t>(qrv_stats_context.flags).load(std::memory_order_acquire);
}

void qrv_stats_flags_set(uint32_t set, uint32_t clear)
{
    std::atomic_ref<uint32_t> flags(qrv_stats_context.flags);

    // Set bits are applied before clear bits, so a bit passed in both ends cleared; e.g. flags
    // 0x201 with set 0x100 and clear 0x1 becomes 0x300. This is a separate load and store, not one
    // atomic update.
    flags.store((flags.load(std::memory_order_relaxed) | set) & ~clear,
                std::memory_order_release);
}

/* Destination */

void qrv_stats_open_udp(const char *spec)
{
    // Parses "host[:port]"; e.g. "localhost:8125" gives host "localhost" and port 8125, while
    // "localhost" alone keeps QRV_STATS_DEFAULT_UDP_PORT.
    const char *colon = strchr(spec, ':');
    char host[256];
    char *end;
    unsigned long port = QRV_STATS_DEFAULT_UDP_PORT;
    size_t host_length;

    host_length = (colon == nullptr) ? strlen(spec) : (size_t)(colon - spec);
    // An empty host, or one that would not fit in host with its terminator, is rejected.
    if ((host_length == 0) || (host_length >= sizeof(host))) {
        goto err_format;
    }
    memcpy(host, spec, host_length);
    host[host_length] = '\0';

    if (colon != nullptr) {
        errno = 0;
        port  = strtoul(colon + 1, &end, 10);
        // Rejects "host:" with nothing after the colon, trailing characters such as "8125x",
        // strtoul overflow and ports above 65535.
        if ((colon[1] == '\0') || (*end != '\0') || (errno != 0) || (port > 65535)) {
            goto err_format;
        }
    }

    // Only a client that initialised sets the socket flag; otherwise no flag is set and statistics
    // stay inactive.
    if (qrv_stats_client_init(host, (int)port, &qrv_stats_context.client) == QRV_OK) {
        qrv_stats_flags_set(QRV_STATS_FLAG_SOCKET, 0);
    }
    return;

err_format:
    qrv_error("Invalid statistics destination format (%s)", qrv_global_opts.stats_dest);
}

void qrv_stats_open_destination()
{
    const char *dest = qrv_global_opts.stats_dest;
    const char *next_token;
    int need_close;

    // No destination leaves every flag clear, which is what keeps statistics off.
    if ((dest == nullptr) || (dest[0] == '\0')) {
        return;
    }
    if (!strncmp(dest, "udp:", 4)) {
        qrv_stats_open_udp(dest + 4);
        return;
    }
    // Any other value goes to qrv_open_output_stream; need_close says whether the stream must be
    // closed at cleanup, and next_token is compared with ":bin" to choose the binary format.
    if (qrv_open_output_stream(dest, &qrv_stats_context.stream, &need_close, &next_token) !=
        QRV_OK) {
        return;
    }
    // All stream bits are published in one release store, after the stream pointer has been
    // written.
    qrv_stats_flags_set(QRV_STATS_FLAG_STREAM | (need_close ? QRV_STATS_FLAG_STREAM_CLOSE : 0) |
                                (!strcmp(next_token, ":bin") ? QRV_STATS_FLAG_STREAM_BINARY : 0),
                        0);
}

void qrv_stats_close_destination()
{
    // Works from one snapshot of the flags and clears all four destination bits at the end, so a
    // second call does nothing.
    uint32_t flags = qrv_stats_flags();

    if (flags & QRV_STATS_FLAG_SOCKET) {
        qrv_stats_client_cleanup(qrv_stats_context.client);
        qrv_stats_context.client = nullptr;
    }
    if (flags & QRV_STATS_FLAG_STREAM) {
        // A stream opened for this module is closed; otherwise it is only flushed and left open.
        if (flags & QRV_STATS_FLAG_STREAM_CLOSE) {
            fclose(qrv_stats_context.stream);
        } else {
            fflush(qrv_stats_context.stream);
        }
        qrv_stats_context.stream = nullptr;
    }
    qrv_stats_flags_set(0, QRV_STATS_FLAG_SOCKET | QRV_STATS_FLAG_STREAM |
                                   QRV_STATS_FLAG_STREAM_CLOSE | QRV_STATS_FLAG_STREAM_BINARY);
}

/* Dumps */

void __qrv_stats_dump(int inactive)
{
    // The caller holds the lock. The runtime counter is refreshed first, so each dump carries the
    // nanoseconds elapsed since qrv_stats_init recorded start_time.
    uint32_t flags = qrv_stats_flags();
    qrv_error_t status = QRV_OK;
    int options;

    qrv_stats_counter_set(&qrv_stats_root()->counters[QRV_ROOT_STATS_RUNTIME],
                          (uint64_t)qrv_time_to_nsec(qrv_get_time() -
                                                     qrv_stats_context.start_time));

    if (flags & QRV_STATS_FLAG_SOCKET) {
        status = qrv_stats_client_send(qrv_stats_context.client, qrv_stats_root(),
                                       qrv_get_time());
    }
    if (flags & QRV_STATS_FLAG_STREAM) {
        // inactive is nonzero only for the exit dump from qrv_stats_unset_trigger, which also asks
        // for released nodes kept on the inactive child lists.
        options = ((flags & QRV_STATS_FLAG_STREAM_BINARY) ? QRV_STATS_SERIALIZE_BINARY : 0) |
                  (inactive ? QRV_STATS_SERIALIZE_INACTVIVE : 0);
        status  = qrv_stats_serialize(qrv_stats_context.stream, qrv_stats_root(), options);
        fflush(qrv_stats_context.stream);
    }
    if (status != QRV_OK) {
        qrv_warn("Failed to dump statistics: %s", qrv_error_string(status));
    }
}

/* Triggers */

bool qrv_stats_thread_should_run()
{
    // The dump thread runs while the timer or the signal trigger is set; clearing both is how it
    // is told to stop.
    return qrv_stats_flags() & (QRV_STATS_FLAG_ON_TIMER | QRV_STATS_FLAG_ON_SIGNAL);
}

/* Waits until the wake-up word moves past `seen` or, when deadline is set,
 * until that CLOCK_MONOTONIC time. */
void qrv_stats_thread_wait(uint32_t seen, const struct timespec *deadline)
{
    // FUTEX_WAIT_BITSET takes an absolute deadline on CLOCK_MONOTONIC, so the same deadline can be
    // passed again after an early wake-up. The call returns at once if wakeups no longer equals
    // seen, which is how a wake-up posted just before the wait is not lost.
    qrv_sys_futex(&qrv_stats_context.wakeups, FUTEX_WAIT_BITSET_PRIVATE, (int)seen,
                  const_cast<struct timespec *>(deadline), nullptr, FUTEX_BITSET_MATCH_ANY);
}

void qrv_stats_thread_wake()
{
    // The word is raised before FUTEX_WAKE, so a waiter that has not slept yet finds it changed
    // and does not block. Only an atomic add and a system call are used, which lets the signal
    // handler call this.
    std::atomic_ref<uint32_t>(qrv_stats_context.wakeups).fetch_add(1, std::memory_order_release);
    qrv_sys_futex(&qrv_stats_context.wakeups, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void qrv_stats_timespec_add(struct timespec *ts, double seconds)
{
    // Rounds to whole nanoseconds and carries once; e.g. 1.5 s added to {10, 700000000} gives {11,
    // 1200000000}, then {12, 200000000}. One carry suffices because both nanosecond parts are
    // below one second.
    uint64_t nsec = (uint64_t)llround(seconds * 1e9);

    ts->tv_sec  += nsec / 1000000000ull;
    ts->tv_nsec += nsec % 1000000000ull;
    if (ts->tv_nsec >= 1000000000l) {
        ts->tv_nsec -= 1000000000l;
        ++ts->tv_sec;
    }
}

bool qrv_stats_timespec_reached(const struct timespec *deadline)
{
    struct timespec now;

    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec > deadline->tv_sec) ||
           ((now.tv_sec == deadline->tv_sec) && (now.tv_nsec >= deadline->tv_nsec));
}

/*
 * Timer: a dump at every interval (deadlines do not drift with the time a
 * dump takes), and one more when stopped. Signal: a dump per request.
 */
void *qrv_stats_thread_func(void *arg)
{
    // The trigger setup is read once; an interval of zero or less means no periodic dumps, only
    // the final one on stop when the timer trigger was chosen. handled starts from the requests
    // counted before the thread was created.
    std::atomic_ref<uint32_t> wakeups(qrv_stats_context.wakeups);
    std::atomic_ref<uint32_t> requests(qrv_stats_context.signal_requests);
    bool timer = qrv_stats_flags() & QRV_STATS_FLAG_ON_TIMER;
    bool periodic = timer && (qrv_stats_context.interval > 0);
    uint32_t seen, handled = qrv_stats_context.signal_requests_seen;
    struct timespec deadline;

    clock_gettime(CLOCK_MONOTONIC, &deadline);
    qrv_stats_timespec_add(&deadline, qrv_stats_context.interval);

    for (;;) {
        // seen is taken before the checks below, so a wake-up posted after them changes wakeups
        // and makes the wait return immediately.
        seen = wakeups.load(std::memory_order_acquire);
        if (!qrv_stats_thread_should_run()) {
            break;
        }
        // Signal requests are served first; handled takes the latest count, so any number of
        // pending requests produce one dump.
        if (requests.load(std::memory_order_acquire) != handled) {
            handled = requests.load(std::memory_order_acquire);
            qrv_stats_dump();
            continue;
        }
        if (periodic && qrv_stats_timespec_reached(&deadline)) {
            qrv_stats_dump();
            qrv_stats_timespec_add(&deadline, qrv_stats_context.interval);
            // Deadlines advance by whole intervals from the first one, so dump time does not shift
            // them; only when the next deadline has already passed are they restarted from now,
            // which avoids back-to-back dumps.
            if (qrv_stats_timespec_reached(&deadline)) {
                /* dumps take longer than the interval: start again from now */
                clock_gettime(CLOCK_MONOTONIC, &deadline);
                qrv_stats_timespec_add(&deadline, qrv_stats_context.interval);
            }
            continue;
        }
        // Without a periodic timer the thread sleeps until a signal request or a stop wakes it.
        qrv_stats_thread_wait(seen, periodic ? &deadline : nullptr);
    }

    if (timer) {
        // One last dump when the timer trigger stops; qrv_stats_dump takes the lock itself.
        qrv_stats_dump();
    }
    return nullptr;
}

bool qrv_stats_thread_start()
{
    int ret;

    qrv_stats_context.signal_requests_seen =
            std::atomic_ref<uint32_t>(qrv_stats_context.signal_requests)
                    .load(std::memory_order_acquire);
    // The caller must set its trigger flag before this, or the new thread finds nothing to run and
    // exits at once.
    ret = pthread_create(&qrv_stats_context.thread, nullptr, qrv_stats_thread_func, nullptr);

    if (ret != 0) {
        qrv_error("failed to start the statistics thread: %s", strerror(ret));
        return false;
    }
    // qrv_stats_unset_trigger tests this before joining.
    qrv_stats_context.thread_started = true;
    return true;
}

void qrv_stats_signal_handler(int signo)
{
    // errno is restored because the futex call may change it, and the interrupted code must not
    // see that.
    int saved_errno = errno;

    std::atomic_ref<uint32_t>(qrv_stats_context.signal_requests)
            .fetch_add(1, std::memory_order_release);
    qrv_stats_thread_wake();
    errno = saved_errno;
}

void qrv_stats_set_timer(const char *spec)
{
    // On a bad spec neither the flag nor the thread is set.
    if (!qrv_config_sscanf_time(spec, &qrv_stats_context.interval, nullptr)) {
        qrv_error("Invalid statistics interval time format: %s", spec);
        return;
    }
    // The flag is raised before the thread starts, since the thread reads it immediately; it is
    // dropped again if the thread fails to start.
    qrv_stats_flags_set(QRV_STATS_FLAG_ON_TIMER, 0);
    if (!qrv_stats_thread_start()) {
        qrv_stats_flags_set(0, QRV_STATS_FLAG_ON_TIMER);
    }
}

void qrv_stats_set_signal(const char *spec)
{
    struct sigaction action = {};

    if (!qrv_config_sscanf_signo(spec, &qrv_stats_context.signo, nullptr) ||
        (qrv_stats_context.signo <= 0)) {
        qrv_error("Invalid statistics signal specification: %s", spec);
        return;
    }

    // The thread starts before the handler is installed, so every signal finds a thread to wake.
    qrv_stats_flags_set(QRV_STATS_FLAG_ON_SIGNAL, 0);
    if (!qrv_stats_thread_start()) {
        qrv_stats_flags_set(0, QRV_STATS_FLAG_ON_SIGNAL);
        return;
    }
    action.sa_handler = qrv_stats_signal_handler;
    // SA_RESTART keeps system calls interrupted by the trigger signal from failing with EINTR; the
    // previous action is saved for qrv_stats_unset_trigger.
    action.sa_flags   = SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(qrv_stats_context.signo, &action, &qrv_stats_context.saved_action) != 0) {
        qrv_error("failed to install the statistics signal handler: %m");
        // Clearing the flag and waking the thread makes it leave its loop; joining it leaves the
        // state as if no trigger had been set.
        qrv_stats_flags_set(0, QRV_STATS_FLAG_ON_SIGNAL);
        qrv_stats_thread_wake();
        pthread_join(qrv_stats_context.thread, nullptr);
        qrv_stats_context.thread_started = false;
    }
}

void qrv_stats_set_trigger()
{
    const char *trigger = qrv_global_opts.stats_trigger;

    // "exit" only sets a flag; "timer:" and "signal:" pass the rest of the string to their
    // parsers; anything else is reported and leaves no trigger.
    if ((trigger == nullptr) || (trigger[0] == '\0')) {
        return;
    } else if (!strcmp(trigger, "exit")) {
        qrv_stats_flags_set(QRV_STATS_FLAG_ON_EXIT, 0);
    } else if (!strncmp(trigger, "timer:", 6)) {
        qrv_stats_set_timer(trigger + 6);
    } else if (!strncmp(trigger, "signal:", 7)) {
        qrv_stats_set_signal(trigger + 7);
    } else {
        qrv_error("Invalid statistics trigger: %s", trigger);
    }
}

void qrv_stats_unset_trigger()
{
    struct sigaction current;

    // The handler is removed first, so no new request arrives for a thread about to be joined.
    if (qrv_stats_flags() & QRV_STATS_FLAG_ON_SIGNAL) {
        /* The previous action, unless the application replaced ours since */
        if ((sigaction(qrv_stats_context.signo, nullptr, &current) == 0) &&
            (current.sa_handler == qrv_stats_signal_handler)) {
            sigaction(qrv_stats_context.signo, &qrv_stats_context.saved_action, nullptr);
        }
    }
    if (qrv_stats_context.thread_started) {
        // Clearing both trigger bits and waking the thread makes it exit; with the timer trigger
        // it dumps once more before pthread_join returns.
        qrv_stats_flags_set(0, QRV_STATS_FLAG_ON_TIMER | QRV_STATS_FLAG_ON_SIGNAL);
        qrv_stats_thread_wake();
        pthread_join(qrv_stats_context.thread, nullptr);
        qrv_stats_context.thread_started = false;
    }
    // The exit dump runs after the thread is gone, under the lock, with inactive set so released
    // nodes are included.
    if (qrv_stats_flags() & QRV_STATS_FLAG_ON_EXIT) {
        qrv_debug("dumping stats");
        pthread_mutex_lock(&qrv_stats_context.lock);
        __qrv_stats_dump(1);
        pthread_mutex_unlock(&qrv_stats_context.lock);
    }
    // Trigger bits end cleared, leaving only destination bits for qrv_stats_close_destination.
    qrv_stats_flags_set(0, QRV_STATS_FLAG_ON_EXIT | QRV_STATS_FLAG_ON_TIMER |
                                   QRV_STATS_FLAG_ON_SIGNAL);
}

/* Tree */

/* Children whose parent goes away leave the tree: their owners still hold
 * them and free them later, which must not touch the freed parent. */
void qrv_stats_node_orphan_children(qrv_stats_node_t *node, qrv_stats_children_sel_t sel)
{
    qrv_stats_node_t *child, *tmp;

    // Each child's entry is reinitialised to point at itself and its parent is cleared, so it no
    // longer links into this node's lists.
    list_for_each_safe(child, tmp, &node->children[sel], list) {
        list_del(&child->list);
        list_head_init(&child->list);
        child->parent = nullptr;
    }
}

/* A released subtree, freed at cleanup; children still active are orphaned. */
void qrv_stats_free_inactive_subtree(qrv_stats_node_t *node)
{
    qrv_stats_node_t *child, *tmp;

    // Released descendants are freed depth first; active ones have owners and are only detached.
    list_for_each_safe(child, tmp, &node->children[QRV_STATS_INACTIVE_CHILDREN], list) {
        list_del(&child->list);
        qrv_stats_free_inactive_subtree(child);
    }
    qrv_stats_node_orphan_children(node, QRV_STATS_ACTIVE_CHILDREN);
    qrv_free(node);
}

void qrv_stats_root_init()
{
    qrv_stats_node_t *root = qrv_stats_root();

    root->cls    = &qrv_stats_root_node_class;
    root->parent = nullptr;
    // Named after the host and process id, e.g. host "node1" and pid 4242 give "node1:4242", cut
    // to QRV_STATS_NODE_NAME_MAX characters.
    snprintf(root->name, QRV_STATS_NODE_NAME_MAX + 1, "%s:%d", qrv_get_host_name(),
             (int)getpid());
    list_head_init(&root->list);
    list_head_init(&root->children[QRV_STATS_INACTIVE_CHILDREN]);
    list_head_init(&root->children[QRV_STATS_ACTIVE_CHILDREN]);
    root->counters[QRV_ROOT_STATS_RUNTIME] = 0;
}

char qrv_stats_flag_char(uint32_t flags, uint32_t flag, char c)
{
    // The letter when the bit is set, '-' otherwise; e.g. timer and file alone print "t---f--" in
    // qrv_stats_init.
    return (flags & flag) ? c : '-';
}

} // namespace

void qrv_stats_init(void) noexcept
{
    uint32_t flags;

    // Called once, or again only after qrv_stats_cleanup has cleared every flag.
    qrv_assert(qrv_stats_context.flags == 0);
    if (QRV_ENABLE_STATS) {
        // In a build without statistics no destination is opened, so the check below returns.
        qrv_stats_open_destination();
    }
    if (!qrv_stats_is_active()) {
        qrv_trace("statistics disabled");
        return;
    }

    // start_time and the root are set before the trigger, because the dump thread it starts may
    // dump at once.
    qrv_stats_context.start_time = qrv_get_time();
    qrv_stats_root_init();
    qrv_stats_set_trigger();

    flags = qrv_stats_flags();
    qrv_debug("statistics enabled, flags: %c%c%c%c%c%c%c",
              qrv_stats_flag_char(flags, QRV_STATS_FLAG_ON_TIMER, 't'),
              qrv_stats_flag_char(flags, QRV_STATS_FLAG_ON_EXIT, 'e'),
              qrv_stats_flag_char(flags, QRV_STATS_FLAG_ON_SIGNAL, 's'),
              qrv_stats_flag_char(flags, QRV_STATS_FLAG_SOCKET, 'u'),
              qrv_stats_flag_char(flags, QRV_STATS_FLAG_STREAM, 'f'),
              qrv_stats_flag_char(flags, QRV_STATS_FLAG_STREAM_BINARY, 'b'),
              qrv_stats_flag_char(flags, QRV_STATS_FLAG_STREAM_CLOSE, 'c'));
}

void qrv_stats_cleanup(void) noexcept
{
    qrv_stats_node_t *root = qrv_stats_root();
    qrv_stats_node_t *child, *tmp;

    // With no destination there is no tree, thread or trigger to undo.
    if (!qrv_stats_is_active()) {
        return;
    }

    // Stops the thread and does the exit dump before nodes are freed, so neither reads freed
    // memory.
    qrv_stats_unset_trigger();

    pthread_mutex_lock(&qrv_stats_context.lock);
    list_for_each_safe(child, tmp, &root->children[QRV_STATS_INACTIVE_CHILDREN], list) {
        list_del(&child->list);
        qrv_stats_free_inactive_subtree(child);
    }
    /* Nodes still active stay with their owners, out of the tree */
    if (!list_is_empty(&root->children[QRV_STATS_ACTIVE_CHILDREN])) {
        qrv_warn("stats node %s%s still has active children", root->cls->name, root->name);
        qrv_stats_node_orphan_children(root, QRV_STATS_ACTIVE_CHILDREN);
    }
    pthread_mutex_unlock(&qrv_stats_context.lock);

    // The destination is closed last, after the final dump; every flag is then clear.
    qrv_stats_close_destination();
    qrv_assert(qrv_stats_context.flags == 0);
}

int qrv_stats_is_active(void) noexcept
{
    // Active means a destination is open; triggers alone do not count.
    return !!(qrv_stats_flags() & (QRV_STATS_FLAG_SOCKET | QRV_STATS_FLAG_STREAM));
}

unsigned qrv_stats_get_flags(void) noexcept
{
    return qrv_stats_flags();
}

qrv_stats_node_t *qrv_stats_get_root(void) noexcept
{
    return qrv_stats_root();
}

void qrv_stats_dump(void) noexcept
{
    // The lock keeps dumps from overlapping one another and changes to the tree's lists.
    if (!qrv_stats_is_active()) {
        return;
    }
    pthread_mutex_lock(&qrv_stats_context.lock);
    __qrv_stats_dump(0);
    pthread_mutex_unlock(&qrv_stats_context.lock);
}

qrv_error_t qrv_stats_node_alloc(qrv_stats_node_t **p_node, qrv_stats_class_t *cls,
                                 qrv_stats_node_t *parent, const char *name, ...) noexcept
{
    qrv_stats_node_t *node;
    qrv_error_t status;
    va_list ap;

    *p_node = nullptr;
    // Off means no allocation: callers get a null node, which the counter macros skip.
    if (!QRV_ENABLE_STATS || !qrv_stats_is_active()) {
        return QRV_OK;
    }

    // Counters follow the node header in the same allocation, one per class counter.
    node = static_cast<qrv_stats_node_t *>(
            qrv_malloc(sizeof(*node) + cls->num_counters * sizeof(node->counters[0]),
                       "stats node"));
    if (node == nullptr) {
        qrv_error("Failed to allocate stats node for %s", cls->name);
        return QRV_ERR_NO_MEMORY;
    }

    va_start(ap, name);
    status = qrv_stats_node_initv(node, cls, name, ap);
    va_end(ap);
    // A node that failed to initialise is freed here and never linked.
    if (status != QRV_OK) {
        qrv_free(node);
        return status;
    }

    qrv_trace("allocated stats node '%s%s'", cls->name, node->name);
    // A null parent means the root; only the list insertion needs the lock.
    node->parent = (parent != nullptr) ? parent : qrv_stats_root();
    pthread_mutex_lock(&qrv_stats_context.lock);
    // Linked under the lock because a dump may be walking the same list.
    list_insert_before(&node->parent->children[QRV_STATS_ACTIVE_CHILDREN], &node->list);
    pthread_mutex_unlock(&qrv_stats_context.lock);
    *p_node = node;
    return QRV_OK;
}

void qrv_stats_node_free(qrv_stats_node_t *node) noexcept
{
    if (node == nullptr) {
        return;
    }

    qrv_trace("releasing stats node '%s%s'", node->cls->name, node->name);
    pthread_mutex_lock(&qrv_stats_context.lock);
    // Active children only draw a warning: they are orphaned below or, with the exit trigger, stay
    // linked under this released node.
    if (!list_is_empty(&node->children[QRV_STATS_ACTIVE_CHILDREN])) {
        qrv_warn("stats node %s%s still has active children", node->cls->name, node->name);
    }
    list_del(&node->list);
    // With the exit trigger a node that still has a parent moves to the parent's inactive list
    // instead of being freed, so the exit dump still shows it and qrv_stats_cleanup frees it; an
    // orphan is freed now.
    if ((qrv_stats_flags() & QRV_STATS_FLAG_ON_EXIT) && (node->parent != nullptr)) {
        list_insert_before(&node->parent->children[QRV_STATS_INACTIVE_CHILDREN], &node->list);
        pthread_mutex_unlock(&qrv_stats_context.lock);
        return;
    }
    qrv_stats_node_orphan_children(node, QRV_STATS_ACTIVE_CHILDREN);
    qrv_stats_node_orphan_children(node, QRV_STATS_INACTIVE_CHILDREN);
    pthread_mutex_unlock(&qrv_stats_context.lock);
    // Freed after the lock is released, once no list in the tree holds it.
    qrv_free(node);
}
