/*
 * softdev fabric layout: the shared-memory object every process of one
 * fabric maps. Only fixed-size, lock-free atomics and process-shared robust
 * mutexes live here.
 */
#ifndef SOFTDEV_IBVERBS_SD_FABRIC_H_
#define SOFTDEV_IBVERBS_SD_FABRIC_H_

#include "sd.h"

#include <linux/futex.h>
#include <type_traits>

enum {
    SD_PROC_FREE      = 0,
    SD_PROC_ATTACHING = 1,
    SD_PROC_LIVE      = 2
};

#define SD_FABRIC_MAGIC   0x7164766473667271ull
#define SD_FABRIC_VERSION 5u

/* A line of its own per process: what a sender reads at every push is not
 * written by the neighbours. */
struct alignas(64) sd_fab_proc {
    /* SD_PROC_*; stored with release: who reads it with acquire sees the
     * pid, start time, generation and liveness mutex that go with it. */
    std::atomic<uint32_t> state;
    uint32_t gen; /* bumped at every claim of the slot */
    int32_t pid;
    std::atomic<uint32_t> link_down; /* bit dev * SD_MAX_PORTS + port - 1: that link is down */
    uint64_t start_time;             /* guards against pid reuse */
    std::atomic<uint32_t> futex;     /* the engine sleeps here */
    std::atomic<uint32_t> sleeping;
    std::atomic<uint32_t> want_rx;  /* > 0: a push wakes the sleeping engine to deliver */
    std::atomic<uint32_t> rc_wakes; /* wakes of the engine by connected packets (for tests) */
    std::atomic<uint64_t> inbound;  /* bit s: slot s has a ring to us */
    pthread_mutex_t live;           /* robust; held by the engine thread */
    /* Written by the application's polls, read only before a wake: a line
     * that datagram senders do not read. */
    alignas(32) std::atomic<uint32_t> drained; /* sd_drain_stamp() of its last drain */
    /* sd_drain_stamp() until which a thread of the process looks for its
     * completion events itself (in ibv_get_cq_event, draining the rings, or
     * on its way back there): it delivers what an armed CQ waits for, so
     * senders need not wake the engine for it. 0: nobody looks. */
    std::atomic<uint32_t> looked;
    /* The RDMA write this process places into another's memory right now
     * (sd_place_word), 0 when none: a deregistration there waits for it. */
    std::atomic<uint64_t> placing;
    /* sd_drain_stamp() at which the application's current run of drains
     * began: drains a tick or less apart continue a run. */
    std::atomic<uint32_t> drain_run;
};

struct sd_fab_qp {
    std::atomic<uint32_t> qpn;  /* 0 when free */
    std::atomic<int32_t> owner; /* process slot + 1, 0 when free */
    uint8_t type;
    uint8_t dev;
    uint8_t port;
    /* SD_POLLED_* bits: which completions of this queue pair go to CQs
     * polled through verbs (neither armed nor direct). A packet that ends in
     * one of them waits for the owner's poll: its engine needs no wake. */
    std::atomic<uint8_t> polled;
    /* An RC queue pair that takes remote writes (RTR or later, with the
     * right): the one requester allowed to place them itself, 0 for none. */
    std::atomic<uint32_t> write_peer;
    uint32_t pd; /* handle of its protection domain, for the keys it takes */
};
enum : uint8_t {
    SD_POLLED_RX             = 1, /* receive completions */
    SD_POLLED_RX_UNSOLICITED = 2, /* unsolicited ones (the CQ may be armed for solicited only) */
    SD_POLLED_TX             = 4, /* send completions: the answers of the connected transports */
};

/*
 * A registration that allows remote writes, published by its owner so that a
 * requester can check a write as the responder would and place it itself.
 * key is its rkey while published, 0 otherwise; the other fields are
 * written while key is 0 and stay until every placer that saw the key is
 * done (sd_fab_proc::placing).
 */
struct sd_fab_mr {
    std::atomic<uint32_t> key;
    uint32_t pd; /* protection domain handle */
    uint64_t addr;
    uint64_t len;
};
enum {
    SD_PUB_MRS = 256 /* published registrations per process, by key index */
};

/* The placing word: which published registration of which process, and a
 * count that makes each placement's word differ from the one before. */
static inline uint64_t sd_place_word(uint64_t count, int slot, uint32_t pub)
{
    return count << 24 | (uint64_t)(slot + 1) << 16 | pub;
}
static inline bool sd_place_word_names(uint64_t word, int slot, uint32_t pub)
{
    return word != 0 && (word & 0xffffff) == ((uint64_t)(slot + 1) << 16 | pub);
}

struct sd_fabric {
    uint64_t magic;
    uint32_t version;
    uint32_t attached;
    uint64_t size;
    pthread_mutex_t lock; /* robust */
    uint32_t qpn_next;
    uint32_t pad;
    uint16_t qpn_gen[SD_MAX_QPS];
    sd_fab_proc procs[SD_MAX_PROCS];
    sd_fab_qp qps[SD_MAX_QPS];
    std::atomic<uint32_t> counters[SD_MAX_DEVICES][SD_MAX_PORTS][SD_CNT_LAST];
    sd_fab_mr mrs[SD_MAX_PROCS][SD_PUB_MRS];
};

static_assert(std::atomic<uint32_t>::is_always_lock_free, "shared atomics");
static_assert(std::atomic<uint64_t>::is_always_lock_free, "shared atomics");
static_assert(std::is_standard_layout<sd_fab_qp>::value, "shared layout");
static_assert(sizeof(sd_fab_qp) == 20, "directory entry");
static_assert(std::is_standard_layout<sd_fab_mr>::value, "shared layout");
static_assert(sizeof(sd_fab_mr) == 24, "published registration");
static_assert(SD_PUB_MRS <= 1 << 16 && SD_MAX_PROCS < 255, "fields of the placing word");
static_assert(std::atomic<uint8_t>::is_always_lock_free, "shared atomics");
static_assert(sizeof(sd_fab_proc) == 128, "process entry");
static_assert(offsetof(sd_fab_proc, drained) >= 64, "the drain stamp has a line of its own");

/* A coarse clock for the drain stamp (about 5 us a tick), read on the polling
 * path: the time stamp counter, which every CPU of a host shares. */
static inline uint32_t sd_drain_stamp()
{
    return (uint32_t)(__builtin_ia32_rdtsc() >> 14);
}
enum {
    SD_DRAIN_POLLING = 2,     /* ticks (about 10 us): the application polls through verbs now, */
    SD_DRAIN_RUN     = 2,     /* when it has for as long (about 10 us) */
    SD_DRAIN_RECENT  = 8,     /* ticks (tens of us): senders spare the engine a wake */
    SD_DRAIN_ACTIVE  = 16384, /* ticks (about 0.1 s): the engine looks every millisecond */
};

enum {
    SD_LOOK_GRACE  = SD_DRAIN_RECENT, /* ticks a looker stays counted after its last look */
    SD_LOOK_LATELY = 2048,            /* ticks (about 15 ms): the engine covers for a looker */
};

/*
 * Is a look that counts until `until` still on at stamp now? A looker sets
 * it SD_LOOK_GRACE ticks ahead of its clock (plus a tick for a reader whose
 * clock read ran ahead of it): a stamp further ahead than that is no look
 * but one left long ago, which the 32-bit stamp has wrapped past (after
 * some three hours); read as ahead, it would leave a process's engine
 * asleep for hours.
 */
static inline bool sd_look_on(uint32_t until, uint32_t now)
{
    return until != 0 && until - now - 1 <= SD_LOOK_GRACE;
}

/* Is it on, or did it end less than SD_LOOK_LATELY ticks before now? */
static inline bool sd_look_lately(uint32_t until, uint32_t now)
{
    return sd_look_on(until, now) || (until != 0 && now - until < SD_LOOK_LATELY);
}

/* Does the application of p poll through verbs right now, again and again
 * (an occasional poll does not count)? Its drains then take what arrives. */
static inline bool sd_fab_polling(const sd_fab_proc *p)
{
    uint32_t now = sd_drain_stamp();
    return now - p->drained.load(std::memory_order_relaxed) < SD_DRAIN_POLLING &&
           now - p->drain_run.load(std::memory_order_relaxed) >= SD_DRAIN_RUN;
}

/* Does a thread of p look for its completion events (sd_fab_proc::looked)? */
static inline bool sd_fab_looking(const sd_fab_proc *p)
{
    return sd_look_on(p->looked.load(std::memory_order_relaxed), sd_drain_stamp());
}

/*
 * The word of p's liveness mutex: the engine's thread id while the engine
 * runs, with FUTEX_OWNER_DIED once the kernel found it gone. The kernel marks
 * it as the thread exits (at a kill or an exec too), before its process can be
 * reaped: while the word still names a live owner, the process is there and
 * its pid is its own.
 */
static inline int sd_fab_live_word(const sd_fab_proc *p)
{
    return __atomic_load_n(&p->live.__data.__lock, __ATOMIC_ACQUIRE);
}
static inline bool sd_fab_live_word_alive(int w)
{
    return (w & FUTEX_TID_MASK) != 0 && !(w & FUTEX_OWNER_DIED);
}

void sd_fab_lock(sd_fabric *fab);
bool sd_fab_proc_alive(sd_fab_proc *p, uint32_t state);
uint64_t sd_proc_start_time(pid_t pid); /* from /proc; 0 when unknown */
void sd_fab_unlock(sd_fabric *fab);
void sd_fabric_engine_live(bool live);
void sd_ring_name(char *buf, size_t len, int src, uint32_t src_gen, int dst, uint32_t dst_gen);

#endif
