/*
 * softdev shared receive queues: a ring of scatter entries in the receive
 * format, consumed in order by the engine, with the one-shot limit event.
 */
#include "sd.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

// The ring size and the scatter width are rounded up to powers of two and written back into attr,
// so the caller learns the real capacity. For example, max_wr 100 and max_sge 3 give 128 slots of
// 4 entries each, with a 64-byte stride.
SD_API struct ibv_srq *ibv_create_srq(struct ibv_pd *pd, struct ibv_srq_init_attr *attr)
{
    sd_context *ctx = sd_ctx(pd->context);
    if (sd_ctx_dead(ctx)) {
        errno = EIO;
        return nullptr;
    }
    ibv_srq_attr *a = &attr->attr;
    // Rejects an empty queue, one deeper than configured, too many scatter entries, or a limit
    // above the requested depth; the limit is checked before rounding up.
    if (a->max_wr == 0 || a->max_wr > sd_cfg.max_srq_wr || a->max_sge > SD_MAX_SGE ||
        a->srq_limit > a->max_wr) {
        errno = EINVAL;
        return nullptr;
    }
    sd_srq *srq = (sd_srq *)calloc(1, sizeof(*srq));
    if (srq == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    // Indices are masked with cnt - 1 wherever a slot is found, which works only because cnt is a
    // power of two.
    srq->cnt     = sd_roundup_pow2(a->max_wr);
    srq->max_wr  = srq->cnt;
    // A request for zero scatter entries still gets one, so each slot holds at least one 16-byte
    // entry.
    srq->max_sge = sd_roundup_pow2(a->max_sge ? a->max_sge : 1);
    srq->stride  = 16 * srq->max_sge;
    srq->buf     = (uint8_t *)calloc(srq->cnt, srq->stride);
    srq->wrid    = (uint64_t *)calloc(srq->cnt, sizeof(uint64_t));
    srq->ctx     = ctx;
    // srq came from calloc, so a pointer whose allocation failed is null, and the shared cleanup
    // path can free both.
    if (srq->buf == nullptr || srq->wrid == nullptr) {
        goto err_free;
    }
    srq->super.context     = pd->context;
    srq->super.srq_context = attr->srq_context;
    srq->super.pd          = pd;
    pthread_mutex_init(&srq->super.mutex, nullptr);
    pthread_cond_init(&srq->super.cond, nullptr);

    pthread_mutex_lock(&sd_proc.lock);
    uint32_t h;
    // Takes the lowest free handle, under the process lock.
    for (h = 0; h < SD_MAX_SRQS && sd_proc.srqs[h] != nullptr; ++h) {
        ;
    }
    if (h == SD_MAX_SRQS) {
        pthread_mutex_unlock(&sd_proc.lock);
        goto err_free;
    }
    srq->handle       = h;
    srq->super.handle = h;
    // Each handle slot keeps its own generation count, raised on every reuse; the limit event
    // carries it together with the handle.
    srq->gen          = ++sd_proc.srq_gen[h];
    srq->limit        = a->srq_limit;
    sd_proc.srqs[h]   = srq;
    // Counts this SRQ as a user of its protection domain; ibv_destroy_srq takes the count back.
    sd_pd_of(pd)->users.fetch_add(1, std::memory_order_relaxed);
    pthread_mutex_unlock(&sd_proc.lock);
    a->max_wr  = srq->max_wr;
    a->max_sge = srq->max_sge;
    return &srq->super;

// Reached on allocation failure and also when every handle is in use; both report ENOMEM.
err_free:
    free(srq->buf);
    free(srq->wrid);
    free(srq);
    errno = ENOMEM;
    return nullptr;
}

// Only the limit can change. A nonzero limit re-arms the one-shot event that sd_srq_check_limit
// disarms by clearing it; zero leaves the event disarmed.
SD_API int ibv_modify_srq(struct ibv_srq *ibsrq, struct ibv_srq_attr *attr, int mask)
{
    sd_srq *srq = sd_srq_of(ibsrq);
    if (mask & IBV_SRQ_MAX_WR) {
        return EINVAL; /* resizing is not offered */
    }
    if (mask & IBV_SRQ_LIMIT) {
        // Compared against the rounded depth, so any limit up to the max_wr reported at creation
        // is accepted.
        if (attr->srq_limit > srq->max_wr) {
            return EINVAL;
        }
        pthread_mutex_lock(&sd_proc.lock);
        srq->limit = attr->srq_limit;
        pthread_mutex_unlock(&sd_proc.lock);
    }
    return 0;
}

SD_API int ibv_query_srq(struct ibv_srq *ibsrq, struct ibv_srq_attr *attr)
{
    sd_srq *srq     = sd_srq_of(ibsrq);
    attr->max_wr    = srq->max_wr;
    attr->max_sge   = srq->max_sge;
    attr->srq_limit = srq->limit;
    return 0;
}

// Returns EBUSY while any QP still names this SRQ, scanning every QP slot under the process lock
// before anything is freed.
SD_API int ibv_destroy_srq(struct ibv_srq *ibsrq)
{
    sd_srq *srq = sd_srq_of(ibsrq);
    pthread_mutex_lock(&sd_proc.lock);
    for (uint32_t i = 0; i < SD_MAX_QPS; ++i) {
        if (sd_proc.qps[i] && sd_proc.qps[i]->super.srq == ibsrq) {
            pthread_mutex_unlock(&sd_proc.lock);
            return EBUSY;
        }
    }
    // The table slot is cleared only if it still points at this SRQ.
    if (sd_proc.srqs[srq->handle] == srq) {
        sd_proc.srqs[srq->handle] = nullptr;
    }
    sd_pd_of(ibsrq->pd)->users.fetch_sub(1, std::memory_order_release);
    pthread_mutex_unlock(&sd_proc.lock);
    free(srq->buf);
    free(srq->wrid);
    free(srq);
    return 0;
}

// Posts receive entries in order at pi. On a bad scatter count or a full ring it stops at that
// entry, points *bad at it and returns the error; the entries before it stay posted.
int sd_post_srq_recv(ibv_srq *ibsrq, ibv_recv_wr *wr, ibv_recv_wr **bad)
{
    sd_srq *srq = sd_srq_of(ibsrq);
    int ret     = 0;
    if (sd_ctx_dead(srq->ctx)) {
        *bad = wr;
        return EIO;
    }
    pthread_mutex_lock(&sd_proc.lock);
    /* Datagrams sent before this call arrive first: one sent to an empty
     * queue finds it empty, and one that fills a full queue frees a slot. */
    uint32_t pi = srq->pi, ci = srq->ci.load(std::memory_order_relaxed);
    // pi - ci in unsigned arithmetic is the posted count even after the counters wrap, and it
    // reaches cnt when the ring is full.
    if (pi == ci || pi - ci >= srq->cnt) {
        sd_ring_drain(UINT32_MAX);
    }
    for (; wr; wr = wr->next) {
        if (wr->num_sge < 0 || (uint32_t)wr->num_sge > srq->max_sge) {
            ret = EINVAL;
        } else if (pi - srq->ci.load(std::memory_order_acquire) >= srq->cnt) {
            ret = ENOMEM;
        }
        if (ret) {
            *bad = wr;
            break;
        }
        trv5_wqe_data_seg *d = (trv5_wqe_data_seg *)(srq->buf +
                                                     (size_t)(pi & (srq->cnt - 1)) * srq->stride);
        sd_write_recv_sges(d, wr, srq->max_sge);
        srq->wrid[pi & (srq->cnt - 1)] = wr->wr_id;
        ++pi;
    }
    // pi is stored with release only after every entry and wr_id is written, so a reader that
    // loads pi with acquire, as sd_recv_take does, sees complete entries.
    __atomic_store_n(&srq->pi, pi, __ATOMIC_RELEASE);
    // When anything is parked, sd_resp_recv_posted is told about this SRQ's new entries.
    if (sd_proc.parked.count != 0) {
        sd_resp_recv_posted(nullptr, srq);
    }
    pthread_mutex_unlock(&sd_proc.lock);
    return ret;
}

/* The limit event fires once when the posted count drops below the limit; it
 * stays disarmed until ibv_modify_srq sets a limit again. */
void sd_srq_check_limit(sd_srq *srq)
{
    // Posted but unconsumed entries. With limit 8, dropping to 7 fires the event once and clears
    // the limit.
    uint32_t avail = __atomic_load_n(&srq->pi, __ATOMIC_ACQUIRE) -
                     srq->ci.load(std::memory_order_relaxed);
    if (srq->limit != 0 && avail < srq->limit) {
        srq->limit = 0;
        sd_async_post(srq->ctx, IBV_EVENT_SRQ_LIMIT_REACHED, SD_OBJ_SRQ, srq->handle, srq->gen);
    }
}
