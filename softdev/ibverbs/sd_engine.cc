/*
 * softdev engine: one thread per process that has a device open. It executes
 * posted send entries (verbs and direct doorbells alike, found by polling the
 * doorbell records), drains the inbound rings round robin in bounded batches,
 * releases delayed packets and reaps dead peers. It spins briefly after work,
 * then sleeps on its futex with a short timeout; it never blocks on a peer.
 */
#include "sd.h"
#include "sd_fabric.h"

#include <errno.h>
#include <linux/futex.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

enum {
    SD_ENGINE_SPIN_NS   = 200000,     /* spin this long after the last work */
    SD_ENGINE_SLEEP_NS  = 1000000,    /* then sleep at most this long */
    SD_ENGINE_BUDGET    = 64,         /* packets per ring per pass */
    SD_ENGINE_REAP_NS   = 100000000,  /* dead-peer sweep period */
};

void sd_engine_kick()
{
    if (sd_proc.fab != nullptr && sd_proc.slot >= 0)
        sd_fabric_kick(sd_proc.slot);
}

/* One pass over all work; true when something was done. */
static bool sd_engine_pass()
{
    bool work = false;
    pthread_mutex_lock(&sd_proc.lock);
    for (uint32_t i = 0; i < SD_MAX_QPS; ++i) {
        sd_qp *qp = sd_proc.qps[i];
        if (qp != nullptr)
            work |= sd_sq_process(qp);
    }
    work |= sd_ring_drain(SD_ENGINE_BUDGET) != 0;
    sd_inject_poll_delayed();
    /* Compressed groups close at the end of a pass. */
    for (uint32_t i = 0; i < SD_MAX_CQS; ++i) {
        sd_cq *cq = sd_proc.cqs[i];
        if (cq != nullptr && cq->cmp_count != 0)
            sd_cq_flush_pending(cq);
    }
    pthread_mutex_unlock(&sd_proc.lock);
    return work;
}

static void *sd_engine_main(void *)
{
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    sd_fabric_engine_live(true);

    sd_fab_proc *me = &sd_proc.fab->procs[sd_proc.slot];
    std::atomic<uint32_t> *futex = &me->futex;
    std::atomic<uint32_t> *sleeping = &me->sleeping;
    uint64_t last_work = sd_now_ns(), last_reap = last_work;
    while (!sd_proc.engine_stop.load(std::memory_order_acquire)) {
        if (sd_engine_pass()) {
            last_work = sd_now_ns();
            continue;
        }
        uint64_t now = sd_now_ns();
        if (now - last_reap > SD_ENGINE_REAP_NS) {
            last_reap = now;
            sd_fabric_reap_dead();
        }
        if (now - last_work < SD_ENGINE_SPIN_NS) {
            sched_yield();
            continue;
        }
        sleeping->store(1, std::memory_order_seq_cst);
        uint32_t v = futex->load(std::memory_order_seq_cst);
        /* Work posted before the flag was seen would otherwise wait a timeout. */
        if (!sd_engine_pass() && !sd_proc.engine_stop.load()) {
            struct timespec ts = {0, SD_ENGINE_SLEEP_NS};
            syscall(SYS_futex, (uint32_t *)futex, FUTEX_WAIT, v, &ts, nullptr, 0);
        } else {
            last_work = sd_now_ns();
        }
        sleeping->store(0, std::memory_order_relaxed);
    }
    sd_fabric_engine_live(false);
    return nullptr;
}

int sd_engine_start()
{
    sd_proc.engine_stop.store(false);
    int r = pthread_create(&sd_proc.engine, nullptr, sd_engine_main, nullptr);
    if (r != 0) {
        sd_error("cannot start the engine thread: %s", strerror(r));
        return r;
    }
    sd_proc.engine_running = true;
    return 0;
}

void sd_engine_stop()
{
    if (!sd_proc.engine_running)
        return;
    sd_proc.engine_stop.store(true, std::memory_order_release);
    sd_engine_kick();
    pthread_join(sd_proc.engine, nullptr);
    sd_proc.engine_running = false;
}
