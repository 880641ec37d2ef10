/*
 * softdev engine: one thread per process that has a device open. Verbs posts
 * and polls do their own work on the caller's thread; the engine serves what
 * nobody calls for: the direct driver's doorbells (found only by polling
 * their records), entries waiting for room in a full ring, timers, and
 * deliveries that a direct CQ or an armed CQ waits for (their senders wake
 * it). It spins with pause while such work is live (on a CPU of its own; on
 * the one CPU of a pinned process, or where every CPU it may use already has
 * a thread to run, it naps between looks instead, see sd_engine_nap_ns and
 * sd_engine_cpus_busy), then sleeps on its futex: with a short timeout while
 * doorbells must be polled (longer once the process has been idle a while),
 * else until the next timer or a wake, and at most SD_ENGINE_IDLE_NS while
 * queue pairs exist, so that what arrives for a process that neither polls
 * nor waits is still delivered (its async events, a CQ overrun, an SRQ limit).
 * Both sleeps grow with the time the engine has had nothing to do, so that
 * an idle process costs next to no CPU (sd_engine_quiet_sleep_ns).
 */
#include "sd.h"
#include "sd_fabric.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

enum : uint64_t {
    SD_ENGINE_SPIN_NS     = 200000,   /* spin at least this long after the last work ... */
    SD_ENGINE_SPIN_MAX_NS = 20000000, /* ... and at most this: twice the gaps the traffic shows */
    SD_ENGINE_APART_SPIN_NS =
        10000000, /* at least this on CPUs of its own, with doorbells to look at */
    SD_ENGINE_POLL_MIN_NS      = 200000,    /* doorbell polling while asleep: from this period */
    SD_ENGINE_POLL_MAX_NS      = 1000000,   /* ... doubling up to this one */
    SD_ENGINE_QUIET_SHARE      = 10,        /* then a tenth of the quiet spell so far ... */
    SD_ENGINE_QUIET_MAX_NS     = 100000000, /* ... up to this (the doorbell of an idle process) */
    SD_ENGINE_SHARED_NS        = 10000, /* polling period instead of spinning on a shared CPU ... */
    SD_ENGINE_SWITCH_NS        = 6000,  /* ... at least the last run plus this (two switches) ... */
    SD_ENGINE_NAP_MAX_NS       = 200000,    /* ... and at most this */
    SD_ENGINE_AFFINITY_NS      = 10000000,  /* how often the CPU placement is looked at */
    SD_ENGINE_IDLE_NS          = 10000000,  /* lazy deliveries at least this often (while busy) */
    SD_ENGINE_REMOTE_RECENT_NS = 100000000, /* after one-sided requests, for this long ... */
    SD_ENGINE_REMOTE_TICK_NS   = 1000000,   /* ... the engine looks at least this often */
    SD_ENGINE_BUDGET           = 64,        /* packets per ring per pass */
    SD_ENGINE_SLICE_NS         = 100000,  /* the scheduler slice asked for (the shortest granted) */
    SD_ENGINE_LOOKER_NS        = 1000000, /* sleeps while a thread looks for its events itself */
};

/*
 * A thread of the process looks for its completion events itself, or did
 * so lately and has not said that it blocks (sd_fab_proc::looked). Senders
 * leave the engine asleep while the looker is counted; should the thread
 * have gone elsewhere after its last look, what they sent meanwhile waits
 * for the engine's next look: it looks at least every SD_ENGINE_LOOKER_NS
 * for a while after (an event loop costs it a wake-up per millisecond).
 */
static bool sd_engine_covers_looker(const sd_fab_proc *me)
{
    return me->want_rx.load(std::memory_order_relaxed) != 0 &&
           sd_look_lately(me->looked.load(std::memory_order_relaxed), sd_drain_stamp());
}

/* When the engine last placed one-sided requests itself: for a while after,
 * it keeps looking, in short naps that senders do not interrupt. */
static uint64_t sd_engine_remote_ns;

void sd_engine_kick()
{
    if (sd_proc.fab != nullptr && sd_proc.slot >= 0) {
        sd_fabric_wake(sd_proc.slot, true);
    }
}

/* Send queues that wait for room in a full ring (under sd_proc.lock); true
 * when one of them moved. Newest first: a queue pair that drained leaves. */
bool sd_engine_serve_kicked()
{
    bool work = false;
    for (uint32_t i = sd_proc.kicked_qps.count; i-- > 0;) {
        if (i >= sd_proc.kicked_qps.count) {
            continue;
        }
        sd_qp *qp       = sd_proc.kicked_qps.item[i];
        sd_sq_status st = sd_sq_process(qp);
        work |= st == SD_SQ_WORKED || st == SD_SQ_MORE;
        if (st == SD_SQ_IDLE || st == SD_SQ_WORKED || st == SD_SQ_WAITING) {
            sd_proc.kicked_qps.remove(qp);
        }
    }
    return work;
}

/* One pass over the engine's work; true when something was done. With
 * block false, a busy device lock means somebody else is working: skip. */
static bool sd_engine_pass(bool block)
{
    if (block) {
        pthread_mutex_lock(&sd_proc.lock);
    } else if (pthread_mutex_trylock(&sd_proc.lock) != 0) {
        return false;
    }
    bool work = false;
    for (uint32_t i = 0; i < sd_proc.direct_qps.count; ++i) {
        work |= sd_sq_process(sd_proc.direct_qps.item[i]) != SD_SQ_IDLE;
    }
    work |= sd_engine_serve_kicked();
    uint64_t remote = sd_proc.remote_count;
    work |= sd_ring_drain(SD_ENGINE_BUDGET) != 0;
    /* The lock keeps the application out: one-sided requests seen now were
     * placed by this pass. Unless the application polls anyway, the engine
     * stays at hand for a while rather than be woken for each. */
    if (sd_proc.remote_count != remote &&
        sd_drain_stamp() -
                sd_proc.fab->procs[sd_proc.slot].drained.load(std::memory_order_relaxed) >=
            SD_DRAIN_RECENT) {
        sd_engine_remote_ns = sd_now_ns();
    }
    /* Answers of the connected transports that met a full ring. */
    if (sd_proc.resp_q.count != 0) {
        uint32_t before = sd_proc.resp_q.count;
        sd_resp_flush_all();
        work |= sd_proc.resp_q.count != before;
    }
    if (sd_timer_next() != UINT64_MAX) {
        work |= sd_timer_run(sd_now_ns());
    }
    pthread_mutex_unlock(&sd_proc.lock);
    return work;
}

/*
 * Does the engine share its only CPU with the process's main thread (a
 * process pinned to one CPU, as parallel programs often are)? Spinning there
 * only takes turns with the application's own polling; short sleeps leave it
 * the CPU, and a wake-up then preempts it at once.
 */
static bool sd_engine_shares_cpu()
{
    cpu_set_t mine, main_thread;
    if (sched_getaffinity(0, sizeof(mine), &mine) != 0 ||
        sched_getaffinity(getpid(), sizeof(main_thread), &main_thread) != 0) {
        return false;
    }
    return CPU_COUNT(&mine) == 1 && CPU_EQUAL(&mine, &main_thread);
}

/*
 * Are the CPUs this engine may use all taken by other runnable threads? The
 * kernel counts the threads that run or wait for a CPU (the fourth field of
 * /proc/loadavg, this one included). Spinning then only takes a CPU from a
 * thread that has work, often the very application or peer whose traffic
 * the engine waits for: two processes that poll and their two engines on a
 * machine of two CPUs take turns at scheduler ticks, milliseconds apart. The
 * engine naps between looks instead, as on the CPU of a pinned process. An
 * engine on CPUs of its own (QRV_SOFTDEV_ENGINE_CPUS) keeps spinning: they
 * were given to it for that.
 */
static bool sd_engine_cpus_busy()
{
    if (sd_cfg.engine_cpus_set) {
        return false;
    }
    cpu_set_t mine;
    if (sched_getaffinity(0, sizeof(mine), &mine) != 0) {
        return false;
    }
    int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char buf[128];
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0) {
        return false;
    }
    buf[n]           = '\0';
    unsigned running = 0;
    if (sscanf(buf, "%*s %*s %*s %u/", &running) != 1 || running == 0) {
        return false;
    }
    return (int)running - 1 >= CPU_COUNT(&mine);
}

/* Has the application drained the rings lately? Its polls then also move
 * the send queues and answers that wait for ring room. */
static bool sd_engine_app_drains(const sd_fab_proc *me)
{
    return sd_drain_stamp() - me->drained.load(std::memory_order_relaxed) < SD_DRAIN_RECENT;
}

/* Work that needs polling rather than a wake: doorbells, and full rings
 * unless the application's polls retry them. */
static bool sd_engine_polls(bool app_drains)
{
    return __atomic_load_n(&sd_proc.direct_qps.count, __ATOMIC_RELAXED) != 0 ||
           (!app_drains && (__atomic_load_n(&sd_proc.kicked_qps.count, __ATOMIC_RELAXED) != 0 ||
                            __atomic_load_n(&sd_proc.resp_q.count, __ATOMIC_RELAXED) != 0));
}

/*
 * The nap between two looks on the CPU of the application. A wake-up takes
 * the CPU from the application only while the scheduler counts the engine as
 * owed time: a run leaves it in debt by what it took (plus the two context
 * switches), and only the application's running in the meantime pays it off.
 * Woken sooner, by its timer or a sender, the engine is not run before the
 * next scheduler tick, milliseconds later, while the application polls for
 * what only the engine delivers. So a nap outlasts the run before it; and
 * senders leave a napping engine to its timer.
 */
static uint64_t sd_engine_nap_ns(uint64_t ran_ns)
{
    uint64_t ns = ran_ns + SD_ENGINE_SWITCH_NS;
    ns          = ns > SD_ENGINE_SHARED_NS ? ns : SD_ENGINE_SHARED_NS;
    return ns < SD_ENGINE_NAP_MAX_NS ? ns : SD_ENGINE_NAP_MAX_NS;
}

/*
 * How long an engine that has had nothing to do for quiet ns may sleep
 * before it looks again at what only looking finds (doorbells, deliveries
 * nobody woke it for): at least floor, then a tenth of the quiet spell, so
 * that an idle process wakes ten times a second (each wake of a sleeping
 * thread costs around a hundred microseconds on a paravirtualised machine)
 * while one that paused briefly is served at once when it goes on; what it
 * writes after a pause waits at most a tenth of that pause, and at most
 * SD_ENGINE_QUIET_MAX_NS.
 */
static uint64_t sd_engine_quiet_sleep_ns(uint64_t quiet, uint64_t floor)
{
    uint64_t ns = quiet / SD_ENGINE_QUIET_SHARE;
    ns          = ns < SD_ENGINE_QUIET_MAX_NS ? ns : SD_ENGINE_QUIET_MAX_NS;
    return ns > floor ? ns : floor;
}

/*
 * How long the engine keeps looking after its last work. On CPUs of its own
 * (QRV_SOFTDEV_ENGINE_CPUS) it is the adapter's processor and looks at the
 * direct doorbells for a few scheduler slices at least: an application (or
 * the engine itself) descheduled for a slice on a busy machine would else
 * find it asleep, each doorbell then waiting for its next look, hundreds of
 * microseconds later, and every round trip after that as long (the gaps it
 * sees then keep it napping). Spinning there takes nothing from the
 * application, and an idle process still sleeps once the window has passed.
 */
static uint64_t sd_engine_spin_window(uint64_t spin_ns, bool shared)
{
    if (!sd_cfg.engine_cpus_set || shared ||
        __atomic_load_n(&sd_proc.direct_qps.count, __ATOMIC_RELAXED) == 0) {
        return spin_ns;
    }
    return spin_ns > SD_ENGINE_APART_SPIN_NS ? spin_ns : SD_ENGINE_APART_SPIN_NS;
}

/*
 * Asks the scheduler for a short slice (the kernel's earliest-deadline fair
 * class reads a fair task's runtime as its slice). Sharing a CPU with an
 * application that polls, the engine's wake-ups must preempt it: with the
 * default slice a waking engine waits until the poller's slice ends,
 * milliseconds later, while the poller waits for what only the engine
 * delivers. Kernels without the setting ignore it.
 */
/* The kernel's sched_setattr argument, first version (glibc has no wrapper). */
struct sd_sched_attr {
    uint32_t size;
    uint32_t sched_policy;
    uint64_t sched_flags;
    int32_t sched_nice;
    uint32_t sched_priority;
    uint64_t sched_runtime;
    uint64_t sched_deadline;
    uint64_t sched_period;
};
static_assert(sizeof(sd_sched_attr) == 48, "sched_attr, first version");

static void sd_engine_short_slice()
{
    sd_sched_attr attr;
    memset(&attr, 0, sizeof(attr));
    attr.size          = sizeof(attr);
    attr.sched_policy  = SCHED_OTHER;
    attr.sched_runtime = SD_ENGINE_SLICE_NS;
    /* The call sets the nice value too: the engine keeps the one it was
     * started with (a process run under nice stays nice in its adapter). */
    errno              = 0;
    int nice           = getpriority(PRIO_PROCESS, 0);
    attr.sched_nice    = (nice == -1 && errno != 0) ? 0 : nice;
    if (syscall(SYS_sched_setattr, 0, &attr, 0) != 0) {
        sd_debug("no short scheduler slice for the engine: %m");
    }
}

/*
 * The one CPU of QRV_SOFTDEV_ENGINE_CPUS this process's engine takes, by its
 * fabric slot: the engines of the processes of one host spread over the
 * list, each on a CPU of its own. Left to float over the whole list, two
 * engines that spin were found stacked on one of its CPUs, taking turns
 * with each other while doorbells waited.
 */
static cpu_set_t sd_engine_cpu_of_slot()
{
    int count = CPU_COUNT(&sd_cfg.engine_cpus);
    if (count <= 1 || sd_proc.slot < 0) {
        return sd_cfg.engine_cpus;
    }
    int nth = sd_proc.slot % count;
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &sd_cfg.engine_cpus) && nth-- == 0) {
            CPU_SET(c, &one);
            break;
        }
    }
    return one;
}

static void *sd_engine_main(void *)
{
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    /* A real adapter is a processor of its own: the engine may be given
     * CPUs apart from the application's (before the opener goes on). */
    if (sd_cfg.engine_cpus_set) {
        cpu_set_t cpus = sd_engine_cpu_of_slot();
        int r          = pthread_setaffinity_np(pthread_self(), sizeof(cpus), &cpus);
        if (r != 0) {
            sd_warn("cannot place the engine on QRV_SOFTDEV_ENGINE_CPUS: %s", strerror(r));
        }
    }
    sd_engine_short_slice();
    sd_fabric_engine_live(true);
    /* The opener waits for this: a process whose device is open is live. */
    sd_proc.engine_ready.store(true, std::memory_order_release);
    syscall(SYS_futex, (uint32_t *)&sd_proc.engine_ready, FUTEX_WAKE, 1, nullptr, nullptr, 0);

    /* Short sleeps must be short: no timer slack. */
    prctl(PR_SET_TIMERSLACK, 1000ul, 0, 0, 0);

    sd_fab_proc *me    = &sd_proc.fab->procs[sd_proc.slot];
    uint64_t last_work = sd_now_ns(), now = last_work, placed = 0, woke = now;
    uint64_t poll_ns     = SD_ENGINE_POLL_MIN_NS;
    /* How long to keep spinning after the last work: twice the longest quiet
     * spell that work has lately ended (traffic with gaps of a few ms finds
     * the engine awake), halved by every spell that outlasts it. */
    uint64_t spin_ns     = SD_ENGINE_SPIN_NS;
    unsigned idle_passes = 0;
    bool shared          = false;
    while (!sd_proc.engine_stop.load(std::memory_order_acquire)) {
        if (sd_engine_pass(false)) {
            if (idle_passes != 0) {
                uint64_t gap = sd_now_ns() - last_work;
                if (gap < SD_ENGINE_SPIN_MAX_NS / 2 && 2 * gap > spin_ns) {
                    spin_ns = 2 * gap;
                }
            }
            idle_passes = 0;
            poll_ns     = SD_ENGINE_POLL_MIN_NS;
            continue;
        }
        /* The clock is read every few idle passes only: a pass is short. */
        if (idle_passes++ % 16 == 0) {
            now = sd_now_ns();
            if (idle_passes == 1) {
                last_work = now;
            }
        }
        /* One-sided requests keep it looking for a while: nobody here may
         * poll for them. Unless the application drains the rings again: its
         * polls place them (and retry what waits for ring room), and the
         * engine would only take turns with it for its CPU (a nap on that
         * CPU is two context switches). */
        bool drains    = sd_engine_app_drains(me);
        bool polls     = sd_engine_polls(drains);
        bool active    = now - last_work < sd_engine_spin_window(spin_ns, shared);
        bool connected = now - sd_engine_remote_ns < spin_ns && !drains;
        /* The placement decides only how an active engine waits: an idle one
         * spares the three system calls of the look. */
        if (active && now - placed > SD_ENGINE_AFFINITY_NS) {
            placed = now;
            shared = sd_engine_shares_cpu() || sd_engine_cpus_busy();
        }
        /* A thread waits for a completion event (an armed CQ): delivering
         * while still spinning saves it a wake-up of this thread before its
         * own, the difference between an event and a polled completion;
         * unless the waiter drains the rings itself meanwhile. */
        bool covers = sd_engine_covers_looker(me);
        bool waited = me->want_rx.load(std::memory_order_relaxed) != 0 && !covers;
        if ((polls || connected || waited) && active && !shared) {
            /* One pause between passes: a longer run of them only adds to
             * the detection time (and makes a virtual CPU yield). */
            sd_cpu_relax();
            continue;
        }
        /* Announce the sleep, then look once more: a sender that did not see
         * the flag (it fences between its push and its look) pushed before
         * this pass reads the rings. Senders wake only an engine whose
         * deliveries are waited for (one-sided requests: an engine that
         * sleeps longer than a short nap). */
        bool drains_now = sd_engine_app_drains(me);
        bool polling    = sd_engine_polls(drains_now);
        bool nap        = (polling || connected) && active && shared;
        if (!active && spin_ns > SD_ENGINE_SPIN_NS) {
            spin_ns = spin_ns / 2 > SD_ENGINE_SPIN_NS ? spin_ns / 2 : (uint64_t)SD_ENGINE_SPIN_NS;
        }
        me->sleeping.store(nap ? SD_SLEEP_NAP : SD_SLEEP_LONG, std::memory_order_seq_cst);
        uint32_t v = me->futex.load(std::memory_order_seq_cst);
        /* Before a short nap, or while the application drains, a busy lock
         * is not waited for: its holder works, and what it misses waits one
         * nap, or one tick of the sleep below, at most (waiting for the lock
         * would cost both threads a context switch at every tick). A stop
         * stored before the kick's futex bump is seen here, or the futex
         * value read above is stale and the wait below returns at once. */
        if (sd_engine_pass(!nap && !drains_now) ||
            sd_proc.engine_stop.load(std::memory_order_acquire)) {
            me->sleeping.store(0, std::memory_order_relaxed);
            idle_passes = 0;
            continue;
        }
        now              = sd_now_ns();
        uint64_t quiet   = now - last_work;
        uint64_t wait_ns = sd_proc.n_qps.load(std::memory_order_relaxed)
                               ? sd_engine_quiet_sleep_ns(quiet, SD_ENGINE_IDLE_NS)
                               : UINT64_MAX;
        uint64_t next    = sd_timer_next();
        if (next != UINT64_MAX) {
            uint64_t due = next > now ? next - now : 0;
            wait_ns      = due < wait_ns ? due : wait_ns;
        }
        if (!polling && sd_proc.n_connected.load(std::memory_order_relaxed) != 0 &&
            (now - sd_engine_remote_ns < SD_ENGINE_REMOTE_RECENT_NS ||
             sd_drain_stamp() - me->drained.load(std::memory_order_relaxed) < SD_DRAIN_ACTIVE)) {
            /* Senders of one-sided requests spare a wake when the application
             * drained lately; should it have stopped since, what they sent
             * waits one tick at most. */
            wait_ns = wait_ns < SD_ENGINE_REMOTE_TICK_NS ? wait_ns : SD_ENGINE_REMOTE_TICK_NS;
        }
        if (sd_engine_covers_looker(me)) {
            wait_ns = wait_ns < SD_ENGINE_LOOKER_NS ? wait_ns : SD_ENGINE_LOOKER_NS;
        }
        if (nap) {
            uint64_t period = sd_engine_nap_ns(now - woke);
            wait_ns         = wait_ns < period ? wait_ns : period;
        } else if (polling) {
            /* A process idle for long polls its doorbells more lazily. */
            uint64_t period = sd_engine_quiet_sleep_ns(quiet, poll_ns);
            wait_ns         = wait_ns < period ? wait_ns : period;
            poll_ns = poll_ns * 2 < SD_ENGINE_POLL_MAX_NS ? poll_ns * 2 : SD_ENGINE_POLL_MAX_NS;
        }
        if (wait_ns != 0) {
            struct timespec ts = {(time_t)(wait_ns / 1000000000ull),
                                  (long)(wait_ns % 1000000000ull)};
            syscall(SYS_futex, (uint32_t *)&me->futex, FUTEX_WAIT, v,
                    wait_ns == UINT64_MAX ? nullptr : &ts, nullptr, 0);
        }
        me->sleeping.store(0, std::memory_order_relaxed);
        now = woke = sd_now_ns();
    }
    sd_fabric_engine_live(false);
    return nullptr;
}

int sd_engine_start()
{
    sd_proc.engine_stop.store(false, std::memory_order_relaxed); /* pthread_create orders both */
    sd_proc.engine_ready.store(false, std::memory_order_relaxed);
    int r = pthread_create(&sd_proc.engine, nullptr, sd_engine_main, nullptr);
    if (r != 0) {
        sd_error("cannot start the engine thread: %s", strerror(r));
        return r;
    }
    sd_proc.engine_running = true;
    while (!sd_proc.engine_ready.load(std::memory_order_acquire)) {
        syscall(SYS_futex, (uint32_t *)&sd_proc.engine_ready, FUTEX_WAIT, 0, nullptr, nullptr, 0);
    }
    return 0;
}

void sd_engine_stop()
{
    if (!sd_proc.engine_running) {
        return;
    }
    sd_proc.engine_stop.store(true, std::memory_order_seq_cst);
    sd_engine_kick();
    pthread_join(sd_proc.engine, nullptr);
    sd_proc.engine_running = false;
}

/* At exit: the engine may wait for a lock another thread keeps; give up then. */
bool sd_engine_stop_within(uint64_t ns)
{
    if (!sd_proc.engine_running) {
        return true;
    }
    sd_proc.engine_stop.store(true, std::memory_order_seq_cst);
    sd_engine_kick();
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    uint64_t t = (uint64_t)ts.tv_nsec + ns;
    ts.tv_sec += (time_t)(t / 1000000000ull);
    ts.tv_nsec = (long)(t % 1000000000ull);
    if (pthread_timedjoin_np(sd_proc.engine, nullptr, &ts) != 0) {
        return false;
    }
    sd_proc.engine_running = false;
    return true;
}
