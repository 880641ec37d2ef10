/*
 * softdev fabric: one shared-memory object per fabric name holding the process
 * table (with a liveness robust mutex per process, held by its engine), the
 * QPN directory and the port counters. Initialised under flock by the first
 * process; the last process to detach unlinks it.
 */
#include "sd_fabric.h"
#include "sd.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static void sd_fab_name(char *buf, size_t len)
{
    snprintf(buf, len, "/%s", sd_cfg.fabric);
}

uint64_t sd_proc_start_time(pid_t pid)
{
    char path[64], buf[1024];
    snprintf(path, sizeof(path), "/proc/%d/stat", (int)pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0) {
        return 0;
    }
    buf[n]  = '\0';
    /* Field 22, counted after the command name's closing parenthesis. */
    char *p = strrchr(buf, ')');
    if (p == nullptr) {
        return 0;
    }
    int field = 2;
    for (; *p && field < 22; ++p) {
        if (*p == ' ') {
            ++field;
        }
    }
    return strtoull(p, nullptr, 10);
}

void sd_fab_lock(sd_fabric *fab)
{
    int r = pthread_mutex_lock(&fab->lock);
    if (r == EOWNERDEAD) {
        sd_warn("fabric lock holder died; recovering");
        pthread_mutex_consistent(&fab->lock);
    }
}

void sd_fab_unlock(sd_fabric *fab)
{
    pthread_mutex_unlock(&fab->lock);
}

static void sd_robust_init(pthread_mutex_t *m)
{
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(m, &a);
    pthread_mutexattr_destroy(&a);
}

/*
 * Releases everything a dead (or departing) process left; under the fabric
 * lock. Rings into it are unlinked (nobody will read them); rings out of it
 * stay until their readers have drained them.
 */
static void sd_fab_release_slot(sd_fabric *fab, int slot)
{
    sd_fab_proc *p = &fab->procs[slot];
    /* Owners change under the fabric lock only. A sender that still finds a
     * cleared entry sends to a queue pair its owner no longer knows, which
     * drops the packet; the write peer goes as sd_place_publish_qp sets it. */
    for (uint32_t i = 0; i < SD_MAX_QPS; ++i) {
        if (fab->qps[i].owner.load(std::memory_order_relaxed) == slot + 1) {
            fab->qps[i].owner.store(0, std::memory_order_relaxed);
            fab->qps[i].qpn.store(0, std::memory_order_relaxed);
            fab->qps[i].write_peer.store(0, std::memory_order_seq_cst);
        }
    }
    p->inbound.store(0, std::memory_order_relaxed);
    sd_place_forget_slot(fab, slot);
    sd_shm_remove_rings(sd_cfg.fabric, slot, p->gen, true);
    p->state.store(SD_PROC_FREE, std::memory_order_release);
    if (fab->attached > 0) {
        --fab->attached;
    }
}

/*
 * Is the process of a (non-free) slot alive? Its engine holds the robust
 * liveness mutex, which the kernel marks when the process dies. Before its
 * engine runs and after it stops (inside one open or close call), the pid
 * and its start time tell.
 */
bool sd_fab_proc_alive(sd_fab_proc *p, uint32_t st)
{
    if (st == SD_PROC_LIVE) {
        /* A lock word naming an owner the kernel has not marked dead is a
         * live engine: no write needed. */
        if (sd_fab_live_word_alive(sd_fab_live_word(p))) {
            return true;
        }
        int r = pthread_mutex_trylock(&p->live);
        if (r == EBUSY) {
            return true;
        }
        if (r == EOWNERDEAD) {
            pthread_mutex_consistent(&p->live);
        }
        if (r == 0 || r == EOWNERDEAD) {
            pthread_mutex_unlock(&p->live);
        }
        return r != 0 && r != EOWNERDEAD;
    }
    if (kill(p->pid, 0) == 0 || errno == EPERM) {
        return sd_proc_start_time(p->pid) == p->start_time;
    }
    return false;
}

/* Is the process in slot alive? Dead ones are reaped on the spot. */
bool sd_fabric_peer_alive(int slot)
{
    sd_fabric *fab = sd_proc.fab;
    if (slot < 0 || slot >= SD_MAX_PROCS || fab == nullptr) {
        return false;
    }
    sd_fab_proc *p = &fab->procs[slot];
    uint32_t st    = p->state.load(std::memory_order_acquire);
    if (st == SD_PROC_FREE) {
        return false;
    }
    if (slot == sd_proc.slot || sd_fab_proc_alive(p, st)) {
        return true;
    }
    uint32_t gen = p->gen;
    sd_fab_lock(fab);
    /* Claims and releases of a slot happen under the fabric lock. */
    if (p->state.load(std::memory_order_relaxed) == st && p->gen == gen) {
        sd_warn("process %d (slot %d) is dead; releasing its queue pairs and rings", p->pid, slot);
        sd_fab_release_slot(fab, slot);
    }
    sd_fab_unlock(fab);
    sd_ring_forget_peer(slot);
    return false;
}

void sd_fabric_reap_dead()
{
    sd_fabric *fab = sd_proc.fab;
    for (int s = 0; s < SD_MAX_PROCS; ++s) {
        /* A hint: sd_fabric_peer_alive looks again. */
        if (s != sd_proc.slot &&
            fab->procs[s].state.load(std::memory_order_relaxed) != SD_PROC_FREE) {
            sd_fabric_peer_alive(s);
        }
    }
}

static int sd_fab_map(int fd, bool init)
{
    void *p = mmap(nullptr, sizeof(sd_fabric), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        return errno;
    }
    sd_fabric *fab = (sd_fabric *)p;
    if (init) {
        sd_robust_init(&fab->lock);
        fab->size    = sizeof(sd_fabric);
        fab->version = SD_FABRIC_VERSION;
        __atomic_store_n(&fab->magic, SD_FABRIC_MAGIC, __ATOMIC_RELEASE);
    } else if (fab->magic != SD_FABRIC_MAGIC || fab->version != SD_FABRIC_VERSION ||
               fab->size != sizeof(sd_fabric)) {
        sd_error("fabric '%s' has an unknown layout (magic 0x%lx version %u size %lu)",
                 sd_cfg.fabric, (unsigned long)fab->magic, fab->version, (unsigned long)fab->size);
        munmap(p, sizeof(sd_fabric));
        return EPROTO;
    }
    sd_proc.fab = fab;
    return 0;
}

int sd_fabric_attach()
{
    char name[128];
    int fd, ret;
    struct stat st;
    sd_shm_sweep();
    sd_fab_name(name, sizeof(name));
    for (;;) {
        fd = shm_open(name, O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0) {
            sd_error("shm_open(%s) failed: %m", name);
            return errno;
        }
        flock(fd, LOCK_EX);
        if (fstat(fd, &st) != 0 || st.st_nlink > 0) {
            break;
        }
        close(fd); /* unlinked by a departing last process: retry */
    }
    bool init = st.st_size == 0;
    if (init && ftruncate(fd, sizeof(sd_fabric)) != 0) {
        ret = errno;
        goto err;
    }
    if (!init && (size_t)st.st_size != sizeof(sd_fabric)) {
        sd_error("fabric '%s' has size %ld, expected %zu", sd_cfg.fabric, (long)st.st_size,
                 sizeof(sd_fabric));
        ret = EPROTO;
        goto err;
    }
    if ((ret = sd_fab_map(fd, init)) != 0) {
        goto err;
    }
    {
        sd_fabric *fab = sd_proc.fab;
        sd_fab_lock(fab);
        int slot = -1;
        for (int pass = 0; pass < 2 && slot < 0; ++pass) {
            for (int s = 0; s < SD_MAX_PROCS; ++s) {
                if (fab->procs[s].state.load(std::memory_order_relaxed) == SD_PROC_FREE) {
                    slot = s;
                    break;
                }
            }
            if (slot < 0 && pass == 0) {
                sd_fab_unlock(fab);
                sd_fabric_reap_dead();
                sd_fab_lock(fab);
            }
        }
        if (slot < 0) {
            sd_fab_unlock(fab);
            sd_error("fabric '%s' has no free process slot", sd_cfg.fabric);
            munmap(fab, sizeof(sd_fabric));
            sd_proc.fab = nullptr;
            ret         = EUSERS;
            goto err;
        }
        sd_fab_proc *p = &fab->procs[slot];
        ++p->gen;
        p->pid        = getpid();
        p->start_time = sd_proc_start_time(getpid());
        /* Published with the pid and start time by the state's release. */
        p->futex.store(0, std::memory_order_relaxed);
        p->sleeping.store(0, std::memory_order_relaxed);
        p->want_rx.store(0, std::memory_order_relaxed);
        p->looked.store(0, std::memory_order_relaxed);
        p->drain_run.store(0, std::memory_order_relaxed);
        p->placing.store(0, std::memory_order_relaxed);
        p->inbound.store(0, std::memory_order_relaxed);
        p->link_down.store(0, std::memory_order_relaxed);
        sd_robust_init(&p->live);
        p->state.store(SD_PROC_ATTACHING, std::memory_order_release);
        ++fab->attached;
        sd_fab_unlock(fab);
        sd_proc.slot     = slot;
        sd_proc.slot_gen = p->gen;
    }
    flock(fd, LOCK_UN);
    sd_proc.fab_fd = fd;
    /* What dead processes left goes now, not when a slot runs short. */
    sd_fabric_reap_dead();
    sd_debug("attached to fabric '%s' as slot %d", sd_cfg.fabric, sd_proc.slot);
    return 0;

err:
    flock(fd, LOCK_UN);
    close(fd);
    return ret;
}

/*
 * Leaves the fabric: the slot goes, with the rings into it; the last process
 * to leave (dead ones are reaped first) removes the whole fabric. With unmap
 * false (at exit, when other threads may still look) the mapping stays.
 */
void sd_fabric_leave(bool unmap)
{
    sd_fabric *fab = sd_proc.fab;
    if (fab == nullptr) {
        return;
    }
    int fd = sd_proc.fab_fd;
    sd_fabric_reap_dead();
    flock(fd, LOCK_EX);
    if (unmap) {
        sd_ring_close_all();
    }
    sd_fab_lock(fab);
    sd_fab_release_slot(fab, sd_proc.slot);
    bool last = fab->attached == 0;
    sd_fab_unlock(fab);
    sd_debug("left fabric '%s'%s", sd_cfg.fabric, last ? " as its last process" : "");
    if (last) {
        sd_shm_remove_fabric(sd_cfg.fabric);
    }
    if (unmap) {
        munmap(fab, sizeof(sd_fabric));
        sd_proc.fab  = nullptr;
        sd_proc.slot = -1;
    }
    flock(fd, LOCK_UN);
    if (unmap) {
        close(fd);
    }
}

void sd_fabric_detach()
{
    sd_fabric_leave(true);
}

/* The engine holds the liveness mutex while it runs. */
void sd_fabric_engine_live(bool live)
{
    sd_fabric *fab = sd_proc.fab;
    sd_fab_proc *p = &fab->procs[sd_proc.slot];
    if (live) {
        int r = pthread_mutex_lock(&p->live);
        if (r == EOWNERDEAD) {
            pthread_mutex_consistent(&p->live);
        }
        p->state.store(SD_PROC_LIVE, std::memory_order_release);
    } else {
        p->state.store(SD_PROC_ATTACHING, std::memory_order_release);
        pthread_mutex_unlock(&p->live);
    }
}

uint32_t sd_fabric_alloc_qpn(unsigned dev, unsigned port, uint8_t type)
{
    sd_fabric *fab = sd_proc.fab;
    uint32_t qpn   = 0;
    sd_fab_lock(fab);
    for (uint32_t n = 0; n < SD_MAX_QPS; ++n) {
        uint32_t i = (fab->qpn_next + n) % SD_MAX_QPS;
        if (i < 2 || fab->qps[i].owner.load(std::memory_order_relaxed) != 0) {
            continue; /* QPNs 0 and 1 are the special ones */
        }
        uint32_t gen = ++fab->qpn_gen[i] & 0xfff;
        if (gen == 0) {
            gen = ++fab->qpn_gen[i] & 0xfff;
        }
        qpn              = gen << SD_QPN_SLOT_BITS | i;
        fab->qps[i].dev  = (uint8_t)dev;
        fab->qps[i].port = (uint8_t)port;
        fab->qps[i].type = type;
        fab->qps[i].polled.store(0, std::memory_order_relaxed);
        fab->qps[i].write_peer.store(0, std::memory_order_relaxed);
        fab->qps[i].pd = 0;
        fab->qps[i].owner.store(sd_proc.slot + 1, std::memory_order_relaxed); /* with qpn */
        fab->qps[i].qpn.store(qpn, std::memory_order_release);
        fab->qpn_next = i + 1;
        break;
    }
    sd_fab_unlock(fab);
    return qpn;
}

void sd_fabric_free_qpn(uint32_t qpn)
{
    sd_fabric *fab = sd_proc.fab;
    uint32_t i     = qpn & (SD_MAX_QPS - 1);
    sd_fab_lock(fab);
    if (fab->qps[i].qpn.load(std::memory_order_relaxed) == qpn &&
        fab->qps[i].owner.load(std::memory_order_relaxed) == sd_proc.slot + 1) {
        fab->qps[i].write_peer.store(0, std::memory_order_seq_cst);
        fab->qps[i].qpn.store(0, std::memory_order_relaxed);
        fab->qps[i].owner.store(0, std::memory_order_relaxed);
    }
    sd_fab_unlock(fab);
}

void sd_fabric_set_qp_port(uint32_t qpn, unsigned dev, unsigned port)
{
    sd_fabric *fab  = sd_proc.fab;
    uint32_t i      = qpn & (SD_MAX_QPS - 1);
    fab->qps[i].dev = (uint8_t)dev;
    __atomic_store_n(&fab->qps[i].port, (uint8_t)port, __ATOMIC_RELEASE);
}

/* Owner slot of a QPN, or -1. */
int sd_fabric_qpn_owner(uint32_t qpn, unsigned *dev, unsigned *port)
{
    sd_fabric *fab = sd_proc.fab;
    uint32_t i     = qpn & (SD_MAX_QPS - 1);
    if (qpn == 0 || fab->qps[i].qpn.load(std::memory_order_acquire) != qpn) {
        return -1;
    }
    int owner = fab->qps[i].owner.load(std::memory_order_relaxed) - 1; /* after qpn's acquire */
    *dev      = fab->qps[i].dev;
    *port     = __atomic_load_n(&fab->qps[i].port, __ATOMIC_ACQUIRE);
    return owner;
}

/*
 * Wake-ups: a sender publishes its record, fences, then reads the reader's
 * want_rx and sleeping words; a reader's engine that is about to sleep, and a
 * thread that raises want_rx, store their word (sequentially consistent, a
 * full barrier here) before they look at the rings: either the record is
 * visible to them, or the sender sees their word. One fence per push costs a
 * few nanoseconds; a barrier on the reader's side would have to reach every
 * CPU that runs a sender (a global membarrier: interrupts on every CPU of
 * every process of the fabric, each time an engine goes to sleep).
 * A thread that looks for its completion events itself (looked) counts as
 * a reader that is awake: it clears the word, then drains once more before
 * it blocks, so a sender that saw it set pushed before that drain; should it
 * go elsewhere instead, its engine looks in short naps meanwhile.
 */
void sd_fabric_barrier()
{
    sd_full_fence();
}

/*
 * After a push to slot: wakes its engine if it sleeps and must deliver what
 * arrives (direct or armed CQs). An engine that naps on the CPU of its
 * application comes back by itself within microseconds, and a wake before
 * that would leave it waiting for the CPU much longer (sd_engine_nap_ns).
 * With force (a full ring to drain, work for our own engine), it wakes a
 * sleeping engine whatever it waits for.
 */
void sd_fabric_wake(int slot, bool force)
{
    sd_fabric *fab = sd_proc.fab;
    if (fab == nullptr || slot < 0) {
        return;
    }
    sd_fab_proc *p = &fab->procs[slot];
    sd_full_fence();
    uint32_t s = p->sleeping.load(std::memory_order_relaxed);
    if (s == 0 ||
        (!force && (s == SD_SLEEP_NAP || p->want_rx.load(std::memory_order_relaxed) == 0 ||
                    sd_fab_looking(p)))) {
        return;
    }
    p->futex.fetch_add(1, std::memory_order_seq_cst);
    syscall(SYS_futex, (uint32_t *)&p->futex, FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

/*
 * After a packet of a connected queue pair to slot. As an adapter, its engine
 * is needed at once only for a completion that an armed CQ there waits for
 * (armed for solicited completions only: a solicited packet), and for a
 * one-sided request (RDMA write or read, atomic), which no poll there asks
 * for, unless the application drained its rings lately (it drains again; a
 * wake would preempt it). Everything else ends in a CQ polled through verbs,
 * whose poll drains the rings itself: waking the engine for it would cost
 * both processes a context switch per packet. An engine that naps comes back
 * by itself. The fence orders the push before the look at the words, whose
 * stores are full barriers on the owner's side.
 */
void sd_fabric_wake_rc(int slot, const sd_rc_hdr *h)
{
    sd_fabric *fab = sd_proc.fab;
    if (fab == nullptr || slot < 0) {
        return;
    }
    sd_fab_proc *p = &fab->procs[slot];
    sd_full_fence();
    uint32_t s = p->sleeping.load(std::memory_order_relaxed);
    if (s == 0 || s == SD_SLEEP_NAP) {
        return;
    }
    bool request = h->type == SD_PKT_RC_REQ;
    bool receive = request && (h->opcode == TRV5_OPCODE_SEND || h->opcode == TRV5_OPCODE_SEND_IMM ||
                               h->opcode == TRV5_OPCODE_RDMA_WRITE_IMM);
    bool one_sided = request && h->opcode != TRV5_OPCODE_SEND && h->opcode != TRV5_OPCODE_SEND_IMM;
    bool waited    = false;
    if (p->want_rx.load(std::memory_order_relaxed) != 0 && !sd_fab_looking(p) &&
        (receive || !request)) {
        /* A request ends in a receive completion, an answer in a send one. */
        uint8_t polled_by = !request                          ? SD_POLLED_TX
                            : (h->flags & SD_PKT_F_SOLICITED) ? SD_POLLED_RX
                                                              : SD_POLLED_RX_UNSOLICITED;
        sd_fab_qp *q      = &fab->qps[h->dqpn & (SD_MAX_QPS - 1)];
        waited            = (q->polled.load(std::memory_order_relaxed) & polled_by) == 0 ||
                 q->qpn.load(std::memory_order_relaxed) != h->dqpn;
    }
    if (!waited && (!one_sided || sd_drain_stamp() - p->drained.load(std::memory_order_relaxed) <
                                      SD_DRAIN_RECENT)) {
        return;
    }
    p->rc_wakes.fetch_add(1, std::memory_order_relaxed);
    p->futex.fetch_add(1, std::memory_order_seq_cst);
    syscall(SYS_futex, (uint32_t *)&p->futex, FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

/*
 * After a datagram to dqpn in slot: as sd_fabric_wake, but a datagram whose
 * receive CQ is polled waits for that poll; waking the engine for it would
 * take the CPU from the poller, or a syscall from the sender, for nothing.
 * The owner publishes the polled flag before it drains the rings when it
 * arms a CQ (sd_req_notify_cq), so that a sender that read the old flag
 * pushed before that drain.
 */
void sd_fabric_wake_ud(int slot, uint32_t dqpn)
{
    sd_fabric *fab = sd_proc.fab;
    if (fab == nullptr || slot < 0) {
        return;
    }
    sd_fab_proc *p = &fab->procs[slot];
    sd_full_fence();
    uint32_t s = p->sleeping.load(std::memory_order_relaxed);
    if (s == 0 || s == SD_SLEEP_NAP || p->want_rx.load(std::memory_order_relaxed) == 0 ||
        sd_fab_looking(p)) {
        return;
    }
    sd_fab_qp *q = &fab->qps[dqpn & (SD_MAX_QPS - 1)];
    if ((q->polled.load(std::memory_order_relaxed) & SD_POLLED_RX) != 0 &&
        q->qpn.load(std::memory_order_relaxed) == dqpn) {
        return;
    }
    p->futex.fetch_add(1, std::memory_order_seq_cst);
    syscall(SYS_futex, (uint32_t *)&p->futex, FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

/* Our own queue pair's SD_POLLED_* bits (under sd_proc.lock). */
void sd_fabric_set_polled(uint32_t qpn, uint8_t polled)
{
    sd_fabric *fab = sd_proc.fab;
    if (fab == nullptr) {
        return;
    }
    sd_fab_qp *q = &fab->qps[qpn & (SD_MAX_QPS - 1)];
    if (q->qpn.load(std::memory_order_relaxed) == qpn &&
        q->owner.load(std::memory_order_relaxed) == sd_proc.slot + 1) {
        q->polled.store(polled, std::memory_order_seq_cst);
    }
}

/* Our deliveries need our engine while a direct or armed CQ waits for them.
 * After a rise the caller drains the rings: the barrier orders that after
 * every push that did not see the rise. */
void sd_fabric_want_rx(int delta)
{
    sd_fabric *fab = sd_proc.fab;
    if (fab == nullptr || sd_proc.slot < 0) {
        return;
    }
    fab->procs[sd_proc.slot].want_rx.fetch_add((uint32_t)delta, std::memory_order_seq_cst);
    if (delta > 0) {
        sd_fabric_barrier();
    }
}

void sd_fabric_count(unsigned dev, unsigned port, int what)
{
    if (sd_proc.fab && dev < SD_MAX_DEVICES && port >= 1 && port <= SD_MAX_PORTS &&
        what < SD_CNT_LAST) {
        sd_proc.fab->counters[dev][port - 1][what].fetch_add(1, std::memory_order_relaxed);
    }
}

uint32_t sd_fabric_counter(unsigned dev, unsigned port, int what)
{
    if (sd_proc.fab && dev < SD_MAX_DEVICES && port >= 1 && port <= SD_MAX_PORTS &&
        what < SD_CNT_LAST) {
        return sd_proc.fab->counters[dev][port - 1][what].load(std::memory_order_relaxed);
    }
    return 0;
}

/* Links of a process's ports (injected): a link that is down carries nothing
 * of the connected transports, in either direction. */
bool sd_link_is_down(int slot, unsigned dev, unsigned port)
{
    sd_fabric *fab = sd_proc.fab;
    if (fab == nullptr || slot < 0 || slot >= SD_MAX_PROCS || port < 1 || port > SD_MAX_PORTS) {
        return false;
    }
    uint32_t bit = 1u << (dev * SD_MAX_PORTS + port - 1);
    return (fab->procs[slot].link_down.load(std::memory_order_relaxed) & bit) != 0;
}

void sd_link_set(unsigned dev, unsigned port, bool down)
{
    sd_fabric *fab = sd_proc.fab;
    if (fab == nullptr || sd_proc.slot < 0) {
        return;
    }
    uint32_t bit = 1u << (dev * SD_MAX_PORTS + port - 1);
    /* A flag on its own: it publishes nothing else. */
    if (down) {
        fab->procs[sd_proc.slot].link_down.fetch_or(bit, std::memory_order_relaxed);
    } else {
        fab->procs[sd_proc.slot].link_down.fetch_and(~bit, std::memory_order_relaxed);
    }
}
