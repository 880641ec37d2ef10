/*
 * softdev RDMA writes placed by the requester. An adapter places a write in
 * the target's memory without the target's CPU; through the ring, the bytes
 * land only when the target process calls verbs or its engine thread comes
 * round, which a program that polls memory leaves to an engine that naps on
 * a shared CPU. So a small RC write that the responder would take anyway is
 * checked here as the responder checks it and written straight into the
 * target's memory (process_vm_writev) when the target does not drain its
 * rings through verbs polls itself; anything not plainly accepted takes the
 * ring, where the responder finds and reports the fault as before.
 *
 * What the check needs is published in the fabric by the target: its
 * registrations that allow remote writes (key, domain, range) and, for each
 * RC queue pair that takes them, the peer it takes them from. A
 * deregistration unpublishes its key, then waits until no placer that may
 * have seen the key is still writing (each process announces the one
 * placement it runs, in its sd_fab_proc::placing word), so that nothing lands
 * after ibv_dereg_mr returns. A placer that died mid-way is not waited for.
 *
 * The copy goes by pid, and what a process published outlives it until
 * somebody finds it dead; its pid may go to another process of the same
 * user meanwhile. So a write is placed only while the target's liveness word
 * names the engine thread that this process found to be a thread of the
 * published pid, with the published start time (sd_place_identity).
 */
#include "sd.h"
#include "sd_fabric.h"

#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>

/* Slots whose memory this process may not write (a ptrace policy said no),
 * by the generation of the slot's process (+1; 0: not refused). Under
 * sd_proc.lock, as every placement. */
static uint32_t sd_place_refused[SD_MAX_PROCS];
static uint64_t sd_place_count;
static uint64_t sd_place_placed; /* writes placed in other processes (for tests) */

/* The identity of each slot's process as this process checked it: for the
 * slot's life gen (+1; 0: never checked), the liveness word and the pid and
 * start time published then. Under sd_proc.lock. */
struct sd_place_ident {
    uint32_t gen;
    int word;
    int32_t pid;
    uint64_t start_time;
    bool ok; /* the published pid and start time are that engine's process */
};
static sd_place_ident sd_place_idents[SD_MAX_PROCS];

/* Our published indices in use, from publication until the placers that
 * may still read the fields are done. */
static pthread_mutex_t sd_place_pub_lock = PTHREAD_MUTEX_INITIALIZER;
static bool sd_place_pub_taken[SD_PUB_MRS];

static uint32_t sd_place_pub_index(uint32_t key)
{
    return (key >> 8) % SD_PUB_MRS;
}

/*
 * Publishes a registration that allows remote writes; returns its published
 * index (and the life of our slot it belongs to in *slot_gen), or -1 when
 * the index is taken: writes to it then go by the ring.
 */
int sd_place_publish_mr(uint32_t key, uint32_t pd, const void *addr, uint64_t len,
                        uint32_t *slot_gen)
{
    sd_fabric *fab = sd_proc.fab;
    if (fab == nullptr || sd_proc.slot < 0) {
        return -1;
    }
    uint32_t pub = sd_place_pub_index(key);
    pthread_mutex_lock(&sd_place_pub_lock);
    if (sd_place_pub_taken[pub]) {
        pthread_mutex_unlock(&sd_place_pub_lock);
        return -1;
    }
    sd_place_pub_taken[pub] = true;
    sd_fab_mr *m            = &fab->mrs[sd_proc.slot][pub];
    m->pd                   = pd;
    m->addr                 = (uintptr_t)addr;
    m->len                  = len;
    m->key.store(key, std::memory_order_release);
    *slot_gen = sd_proc.slot_gen;
    pthread_mutex_unlock(&sd_place_pub_lock);
    return (int)pub;
}

/* Waits until no placer runs that was announced into published index pub
 * of our slot (any index when pub is negative), or dies. */
static void sd_place_wait_placers(sd_fabric *fab, int pub)
{
    for (int s = 0; s < SD_MAX_PROCS; ++s) {
        sd_fab_proc *p = &fab->procs[s];
        uint64_t seen  = p->placing.load(std::memory_order_seq_cst);
        if (seen == 0 || ((seen >> 16 & 0xff) != (uint64_t)sd_proc.slot + 1) ||
            (pub >= 0 && !sd_place_word_names(seen, sd_proc.slot, (uint32_t)pub))) {
            continue;
        }
        /* One copy of at most a few KiB: yield the CPU to the placer while it
         * waits for one, and stop waiting for a placer that died. */
        for (unsigned spins = 0; p->placing.load(std::memory_order_seq_cst) == seen; ++spins) {
            if (spins % 64 == 63) {
                uint32_t st = p->state.load(std::memory_order_acquire);
                if (st == SD_PROC_FREE || (s != sd_proc.slot && !sd_fab_proc_alive(p, st))) {
                    break;
                }
                sched_yield();
            } else {
                sd_cpu_relax();
            }
        }
    }
}

/*
 * Takes a published registration back: once this returns, no placement into
 * it runs or starts. The key goes first; a placer announces itself before it
 * reads the key (both sequentially consistent), so a placer that is not seen
 * announced here finds the key gone. The caller keeps the index from being
 * published again until this returns (a placer may still read its fields).
 */
void sd_place_unpublish_mr(int pub, uint32_t slot_gen)
{
    sd_fabric *fab = sd_proc.fab;
    if (fab == nullptr || pub < 0 || sd_proc.slot < 0 || slot_gen != sd_proc.slot_gen) {
        return; /* published in a fabric slot that we left since: gone with it */
    }
    if (sd_proc.forked_child) {
        return; /* the slot, and what it published, is the parent's */
    }
    fab->mrs[sd_proc.slot][pub].key.store(0, std::memory_order_seq_cst);
    sd_place_wait_placers(fab, pub);
    pthread_mutex_lock(&sd_place_pub_lock);
    sd_place_pub_taken[pub] = false;
    pthread_mutex_unlock(&sd_place_pub_lock);
}

/* Our RC queue pair's readiness for remote writes (under sd_proc.lock, after
 * a change of its state, right or peer). */
void sd_place_publish_qp(sd_qp *qp)
{
    sd_fabric *fab = sd_proc.fab;
    if (fab == nullptr || qp->super.qp_type != IBV_QPT_RC) {
        return;
    }
    sd_fab_qp *q = &fab->qps[qp->super.qp_num & (SD_MAX_QPS - 1)];
    int state    = qp->state.load(std::memory_order_relaxed);
    bool takes   = (state == IBV_QPS_RTR || state == IBV_QPS_RTS || state == IBV_QPS_SQD) &&
                 (qp->access & IBV_ACCESS_REMOTE_WRITE) && qp->resp != nullptr;
    if (q->qpn.load(std::memory_order_relaxed) != qp->super.qp_num ||
        q->owner.load(std::memory_order_relaxed) != sd_proc.slot + 1) {
        return;
    }
    q->pd = qp->super.pd->handle;
    q->write_peer.store(takes ? qp->dest_qpn : 0, std::memory_order_seq_cst);
}

/* Does the peer process of an RC queue pair leave its rings to its engine
 * (it polls no CQ through verbs now)? Writes to it are worth placing. */
bool sd_place_target_idle(const sd_qp *qp)
{
    unsigned dev, port;
    int owner = sd_fabric_qpn_owner(qp->dest_qpn, &dev, &port);
    if (owner < 0 || owner == sd_proc.slot) {
        return false;
    }
    return !sd_fab_polling(&sd_proc.fab->procs[owner]);
}

/*
 * Is the process that holds p's liveness word `word` the published one? Its
 * engine thread must be a thread of the published pid (the kernel's task
 * directory of a process lists its own threads only), which must have the
 * published start time, and the word must still be the same after these
 * looks: the engine lived throughout, so the pid was its process's.
 */
static bool sd_place_ident_check(const sd_fab_proc *p, const sd_place_ident *id)
{
    char path[64];
    struct stat st;
    snprintf(path, sizeof(path), "/proc/%d/task/%d", (int)id->pid, id->word & FUTEX_TID_MASK);
    return id->pid > 0 && id->start_time != 0 && stat(path, &st) == 0 &&
           sd_proc_start_time(id->pid) == id->start_time && sd_fab_live_word(p) == id->word;
}

/*
 * The identity under which writes may be placed into the process of slot
 * owner (its pid, and the liveness word that must still be there), or null:
 * none while its engine does not run, nor into a process that is not the
 * one published (looked at again whenever the slot's life, its engine
 * thread or what it publishes changes). Under sd_proc.lock.
 */
static const sd_place_ident *sd_place_identity(int owner)
{
    sd_fab_proc *p = &sd_proc.fab->procs[owner];
    int word       = sd_fab_live_word(p);
    if (p->state.load(std::memory_order_acquire) != SD_PROC_LIVE || !sd_fab_live_word_alive(word)) {
        return nullptr;
    }
    sd_place_ident *id = &sd_place_idents[owner];
    uint32_t gen       = p->gen + 1;
    if (id->gen != gen || id->word != word || id->pid != p->pid ||
        id->start_time != p->start_time) {
        id->gen        = gen;
        id->word       = word;
        id->pid        = p->pid;
        id->start_time = p->start_time;
        id->ok         = sd_place_ident_check(p, id);
        if (!id->ok) {
            sd_debug("process %d of slot %d is not the one whose engine runs there; "
                     "writes to it take the ring",
                     (int)id->pid, owner);
        }
    }
    return id->ok ? id : nullptr;
}

/* Stores n bytes of ours in our own memory, the last one last. */
static void sd_place_local(uint8_t *dst, const uint8_t *src, uint32_t n)
{
    sd_dma_scope dma;
    memcpy(dst, src, n - 1);
    __builtin_ia32_sfence();
    __atomic_store_n(dst + n - 1, src[n - 1], __ATOMIC_RELEASE);
}

/*
 * May a write of qp to dqpn in process owner be placed by us? The queue pair
 * there takes writes from qp, and the process, the one published, does not
 * poll through verbs right now. The registration is checked when it is
 * placed. Under sd_proc.lock.
 */
bool sd_place_may(const sd_qp *qp, int owner, uint32_t dqpn)
{
    sd_fabric *fab = sd_proc.fab;
    if (fab == nullptr || owner < 0 || owner >= SD_MAX_PROCS) {
        return false;
    }
    sd_fab_proc *target = &fab->procs[owner];
    if (sd_place_refused[owner] == target->gen + 1) {
        return false;
    }
    sd_fab_qp *q = &fab->qps[dqpn & (SD_MAX_QPS - 1)];
    if (q->qpn.load(std::memory_order_acquire) != dqpn ||
        q->owner.load(std::memory_order_relaxed) != owner + 1 ||
        q->write_peer.load(std::memory_order_acquire) != qp->super.qp_num) {
        return false;
    }
    if (owner == sd_proc.slot) {
        return true;
    }
    /* A target that polls through verbs right now drains the ring within
     * a microsecond or two, sooner than a system call here may take
     * (several microseconds on some hosts): the ring serves it best. */
    return !sd_fab_polling(target) && sd_place_identity(owner) != nullptr;
}

/*
 * Places the n bytes at src (n > 0) at raddr of process owner, as a write of
 * qp to dqpn with rkey, once sd_place_may said yes; false when the responder
 * must see it (the key is not published there, or does not cover the range,
 * or the copy failed), and nothing of it was stored then but possibly a
 * prefix without its last byte; or the target's engine ended during the
 * copy, which then went to a process on its way out. Under sd_proc.lock.
 */
bool sd_place_write(sd_qp *qp, int owner, uint32_t dqpn, uint32_t rkey, uint64_t raddr,
                    const uint8_t *src, uint32_t n)
{
    sd_fabric *fab = sd_proc.fab;
    if (!sd_place_may(qp, owner, dqpn) || n == 0) {
        return false;
    }
    sd_fab_proc *target = &fab->procs[owner];
    uint32_t gen        = target->gen;
    sd_fab_qp *q        = &fab->qps[dqpn & (SD_MAX_QPS - 1)];
    uint32_t pd         = q->pd;
    uint32_t pub        = sd_place_pub_index(rkey);
    sd_fab_mr *m        = &fab->mrs[owner][pub];
    sd_fab_proc *me     = &fab->procs[sd_proc.slot];
    me->placing.store(sd_place_word(++sd_place_count, owner, pub), std::memory_order_seq_cst);
    bool placed = false;
    if (m->key.load(std::memory_order_seq_cst) == rkey && m->pd == pd && raddr >= m->addr &&
        raddr - m->addr <= m->len && n <= m->len - (raddr - m->addr)) {
        if (owner == sd_proc.slot) {
            sd_place_local((uint8_t *)(uintptr_t)raddr, src, n);
            placed = true;
        } else if (const sd_place_ident *id = sd_place_identity(owner); id != nullptr) {
            /* The iovecs are copied in order, each by its own copy: the
             * last byte, which a reader may poll, lands after the rest. */
            struct iovec local[2]  = {{(void *)src, n - 1}, {(void *)(src + n - 1), 1}};
            struct iovec remote[2] = {{(void *)(uintptr_t)raddr, n - 1},
                                      {(void *)(uintptr_t)(raddr + n - 1), 1}};
            int first              = n == 1 ? 1 : 0;
            ssize_t r = process_vm_writev(id->pid, local + first, 2 - first, remote + first,
                                          2 - first, 0);
            /* An engine that died meanwhile may have taken its process
             * with it: the responder, not us, says what became of it. */
            placed    = r == (ssize_t)n && sd_fab_live_word(target) == id->word;
            if (r < 0 && errno == EPERM) {
                sd_debug("may not write the memory of process %d; its writes take the ring",
                         id->pid);
                sd_place_refused[owner] = gen + 1;
            }
        }
    }
    me->placing.store(0, std::memory_order_release);
    if (placed && owner != sd_proc.slot) {
        ++sd_place_placed;
    }
    return placed;
}

/* How many writes this process placed in the memory of others. */
uint64_t sd_place_placed_count()
{
    pthread_mutex_lock(&sd_proc.lock);
    uint64_t n = sd_place_placed;
    pthread_mutex_unlock(&sd_proc.lock);
    return n;
}

/*
 * A process in slot left or died: what it published goes (under the fabric
 * lock). A process that leaves itself waits for the placements into it that
 * run: its memory is its program's again once it has left.
 */
void sd_place_forget_slot(sd_fabric *fab, int slot)
{
    for (uint32_t i = 0; i < SD_PUB_MRS; ++i) {
        fab->mrs[slot][i].key.store(0, std::memory_order_seq_cst);
    }
    if (slot == sd_proc.slot) {
        sd_place_wait_placers(fab, -1);
        pthread_mutex_lock(&sd_place_pub_lock);
        memset(sd_place_pub_taken, 0, sizeof(sd_place_pub_taken));
        pthread_mutex_unlock(&sd_place_pub_lock);
    }
    fab->procs[slot].placing.store(0, std::memory_order_relaxed);
}
