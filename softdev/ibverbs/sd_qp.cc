/*
 * softdev queue pairs and address handles. Posting writes direct-driver
 * entries (control, address vector, data or inline segments) into the send
 * ring and 16-byte scatter entries into the receive ring, then the doorbell
 * record; the engine decodes both, so verbs and direct posts meet one decoder.
 */
#include "sd.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

// Rounds len up to a multiple of align before aligned_alloc, which takes a size that is a whole
// number of alignments; the mask works only for a power-of-two align. For example, align 4096 and
// len 5000 give 8192 bytes, all zeroed. It returns null when the allocation fails.
static void *sd_aligned_zalloc(size_t align, size_t len)
{
    len     = (len + align - 1) & ~(align - 1);
    void *p = aligned_alloc(align, len);
    if (p) {
        memset(p, 0, len);
    }
    return p;
}

sd_qp *sd_qp_by_num(uint32_t qpn)
{
    // The table is indexed by the low bits of the number, so a slot may hold a different queue
    // pair that shares those bits; comparing the full qp_num returns null in that case. The
    // acquire load pairs with the release store in sd_create_qp, so a queue pair found here is
    // seen fully initialised.
    sd_qp *qp = __atomic_load_n(&sd_proc.qps[qpn & (SD_MAX_QPS - 1)], __ATOMIC_ACQUIRE);
    return (qp != nullptr && qp->super.qp_num == qpn) ? qp : nullptr;
}

/* Queue geometry at the requested caps; fills the granted caps. */
static int sd_qp_geometry(sd_qp *qp, const ibv_qp_init_attr *attr)
{
    const ibv_qp_cap *c = &attr->cap;
    // Every request is checked before any field of qp is written, so a refused request leaves qp
    // untouched and sd_create_qp only has to free it.
    if (c->max_send_wr > sd_cfg.max_qp_wr || c->max_recv_wr > sd_cfg.max_qp_wr ||
        c->max_send_sge > SD_MAX_SGE || c->max_recv_sge > SD_MAX_SGE ||
        c->max_inline_data > SD_MAX_INLINE) {
        return EINVAL;
    }
    /* Entries start with control and address segments; data follows. */
    uint32_t data = c->max_send_sge * 16;
    // Inline data takes a 4-byte header and is padded to 16 bytes. For example, max_inline_data 60
    // gives (4 + 60 + 15) & ~15 = 64 bytes, which beats two gather entries (32 bytes).
    if (c->max_inline_data) {
        uint32_t inl = (4 + c->max_inline_data + 15) & ~15u;
        data         = data > inl ? data : inl;
    }
    // With no gather entries and no inline data, one 16-byte segment is still reserved, so an
    // entry never ends at its header.
    if (data == 0) {
        data = 16;
    }
    // sq_bpe is the number of 64-byte blocks per entry, with the headers rounded up. For example,
    // an RC queue pair (data_off 64) with 4 gather entries needs (64 + 64 + 63) / 64 = 2 blocks.
    qp->sq_bpe  = (qp->data_off + data + 63) / 64;
    uint32_t wr = c->max_send_wr ? c->max_send_wr : 1;
    // The product is taken in 64 bits so that a huge max_send_wr cannot wrap past the limit.
    if ((uint64_t)wr * qp->sq_bpe > SD_MAX_SQ_BLOCKS) {
        sd_debug("a send queue of %u entries of %u blocks exceeds %u blocks", wr, qp->sq_bpe,
                 (unsigned)SD_MAX_SQ_BLOCKS);
        return EINVAL;
    }
    // The ring is rounded up to a power of two because every index is masked with sq_blocks - 1,
    // so the grant can exceed the request. For example, 3 entries of 2 blocks become 8 blocks and
    // 4 entries, unless the configured maximum caps the number.
    qp->sq_blocks       = sd_roundup_pow2(wr * qp->sq_bpe);
    qp->cap.max_send_wr = qp->sq_blocks / qp->sq_bpe;
    if (qp->cap.max_send_wr > sd_cfg.max_qp_wr) {
        qp->cap.max_send_wr = sd_cfg.max_qp_wr;
    }
    /* The granted inline size fills the entry's last block. */
    qp->cap.max_inline_data = qp->sq_bpe * 64 - qp->data_off - 4;
    qp->cap.max_send_sge    = (qp->sq_bpe * 64 - qp->data_off) / 16;
    if (qp->cap.max_send_sge > SD_MAX_SGE) {
        qp->cap.max_send_sge = SD_MAX_SGE;
    }

    // A queue pair on a shared receive queue keeps the zeroed receive fields, so rq_cnt stays 0
    // and no receive ring is laid out.
    if (attr->srq == nullptr) {
        if (c->max_recv_wr > SD_MAX_RQ_WQES) {
            return EINVAL;
        }
        // Both counts are powers of two so that sd_post_recv can mask its index. Each receive slot
        // holds one 16-byte data segment per scatter entry (rq_stride).
        qp->rq_cnt           = sd_roundup_pow2(c->max_recv_wr ? c->max_recv_wr : 1);
        qp->rq_max_sge       = sd_roundup_pow2(c->max_recv_sge ? c->max_recv_sge : 1);
        qp->rq_stride        = 16 * qp->rq_max_sge;
        qp->cap.max_recv_wr  = qp->rq_cnt;
        qp->cap.max_recv_sge = qp->rq_max_sge;
    }
    return 0;
}

static void sd_rgate_alloc(sd_qp *qp)
{
    // A size of 0 means no gate. If the allocation fails, the size is set back to 0 and the queue
    // pair works without a gate instead of failing creation.
    qp->rgate_size = sd_cfg.rgate_size;
    if (qp->rgate_size) {
        /* Two halves of size bytes; the address has no bit in common with size. */
        qp->rgate = (uint8_t *)sd_aligned_zalloc(2 * qp->rgate_size, 2 * qp->rgate_size);
        if (qp->rgate == nullptr) {
            qp->rgate_size = 0;
        }
    }
}

struct ibv_qp *sd_create_qp(struct ibv_pd *pd, struct ibv_qp_init_attr *attr, uint32_t create_flags)
{
    sd_context *ctx = sd_ctx(pd->context);
    if (sd_ctx_dead(ctx)) {
        errno = EIO;
        return nullptr;
    }
    // A DC initiator is told apart by a type value outside the ibv_qp_type enum, hence the casts
    // to int.
    bool dci   = (int)attr->qp_type == SD_QPT_DCI;
    bool known = attr->qp_type == IBV_QPT_UD || attr->qp_type == IBV_QPT_RC || dci;
    // A DC initiator has no receive side, so a shared receive queue or any receive entries are
    // refused. An unknown type gets EOPNOTSUPP, while a known type with bad queues gets EINVAL.
    if (!known || attr->send_cq == nullptr || (attr->recv_cq == nullptr && attr->srq == nullptr) ||
        (dci && (attr->srq != nullptr || attr->cap.max_recv_wr != 0))) {
        errno = known ? EINVAL : EOPNOTSUPP;
        return nullptr;
    }
    // A nonzero result is an errno value chosen by fault injection; the call then fails as if the
    // device had refused it.
    int refused = sd_inject_refuse(SD_INJ_CALL_CREATE_QP, (int)attr->qp_type, -1);
    if (refused != 0) {
        sd_debug("injected: %s qp creation refused (%d)", dci ? "DCI" : "a", refused);
        errno = refused;
        return nullptr;
    }
    // The structure is zeroed, so err_free can run before any buffer is set: free and sd_resp_free
    // are then passed null pointers.
    sd_qp *qp = (sd_qp *)calloc(1, sizeof(*qp));
    if (qp == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    /* Datagrams: control and address vector; RC: control, remote address and
     * atomic operands; DC: control, address vector, remote address, operands. */
    qp->data_off  = dci ? 112 : 64;
    qp->raddr_off = dci ? 64 : 16;
    int ret       = sd_qp_geometry(qp, attr);
    if (ret != 0) {
        free(qp);
        errno = ret;
        return nullptr;
    }
    // One page-aligned buffer holds the send ring, then the receive ring, then 64 bytes for the
    // doorbell record: dbrec[0] counts receives, dbrec[1] counts sends.
    size_t sq_bytes = (size_t)qp->sq_blocks * 64;
    size_t rq_bytes = (size_t)qp->rq_cnt * qp->rq_stride;
    qp->mem_len     = sq_bytes + rq_bytes + 64;
    qp->mem         = (uint8_t *)sd_aligned_zalloc(4096, qp->mem_len);
    // There is one completion slot per send block, found by the block where an entry starts. At
    // least one receive wr_id slot is allocated, so calloc is never asked for zero elements.
    qp->sq_wr       = (sd_sq_slot *)calloc(qp->sq_blocks, sizeof(sd_sq_slot));
    qp->rq_wrid     = (uint64_t *)calloc(qp->rq_cnt ? qp->rq_cnt : 1, sizeof(uint64_t));
    if (attr->qp_type == IBV_QPT_RC) {
        qp->resp = sd_resp_new(qp);
    }
    if (qp->mem == nullptr || qp->sq_wr == nullptr || qp->rq_wrid == nullptr ||
        (attr->qp_type == IBV_QPT_RC && qp->resp == nullptr)) {
        goto err_free;
    }
    qp->sq_buf       = qp->mem;
    qp->rq_buf       = qp->mem + sq_bytes;
    qp->dbrec        = (uint32_t *)(qp->mem + sq_bytes + rq_bytes);
    qp->ctx          = ctx;
    qp->sq_sig_all   = attr->sq_sig_all != 0;
    qp->create_flags = create_flags;
    // A relaxed store is enough: the release store of the queue pair into sd_proc.qps below
    // publishes this state along with everything else.
    qp->state.store(IBV_QPS_RESET, std::memory_order_relaxed); /* published with the QP below */
    qp->path_mtu = IBV_MTU_1024;
    // The epoch starts from the clock, made odd and so nonzero; sd_qp_reset increments it, so
    // answers meant for an earlier life can be told apart.
    qp->epoch    = (uint32_t)sd_now_ns() | 1;
    sd_rc_reset(qp);
    sd_rgate_alloc(qp);

    qp->super.context    = pd->context;
    qp->super.qp_context = attr->qp_context;
    qp->super.pd         = pd;
    qp->super.send_cq    = attr->send_cq;
    qp->super.recv_cq    = attr->recv_cq;
    qp->super.srq        = attr->srq;
    qp->super.state      = IBV_QPS_RESET;
    qp->super.qp_type    = attr->qp_type;
    pthread_mutex_init(&qp->super.mutex, nullptr);
    pthread_cond_init(&qp->super.cond, nullptr);

    // The queue pair number is allocated, and the queue pair published, under the process lock. A
    // result of 0 means no number was free.
    pthread_mutex_lock(&sd_proc.lock);
    qp->super.qp_num = sd_fabric_alloc_qpn(ctx->dev->index, 0, (uint8_t)attr->qp_type);
    if (qp->super.qp_num == 0) {
        pthread_mutex_unlock(&sd_proc.lock);
        errno = ENOMEM;
        goto err_free;
    }
    // The slot is the low bits of the number, the same index that sd_qp_by_num and
    // sd_place_publish_qp use.
    qp->slot         = qp->super.qp_num & (SD_MAX_QPS - 1);
    qp->super.handle = qp->slot;
    // These user counts are taken under the lock; ibv_destroy_qp gives each of them back.
    sd_pd_of(pd)->users.fetch_add(1, std::memory_order_relaxed);
    sd_cq_of(attr->send_cq)->users.fetch_add(1, std::memory_order_relaxed);
    if (attr->recv_cq) {
        sd_cq_of(attr->recv_cq)->users.fetch_add(1, std::memory_order_relaxed);
    }
    // This release store makes the fully built queue pair visible to sd_qp_by_num; every field
    // must be set before it.
    __atomic_store_n(&sd_proc.qps[qp->slot], qp, __ATOMIC_RELEASE);
    sd_cq_link_qp(qp);
    sd_proc.n_qps.fetch_add(1, std::memory_order_relaxed);
    if (sd_qp_counts_connected(qp)) {
        sd_proc.n_connected.fetch_add(1, std::memory_order_relaxed);
    }
    pthread_mutex_unlock(&sd_proc.lock);

    // The caller's cap is overwritten with what was granted, which may exceed what was asked for
    // (see sd_qp_geometry).
    attr->cap = qp->cap;
    sd_debug("created %s qp 0x%x sq %u blocks (%u per entry) rq %u x %u",
             attr->qp_type == IBV_QPT_UD ? "UD"
             : dci                       ? "DCI"
                                         : "RC",
             qp->super.qp_num, qp->sq_blocks, qp->sq_bpe, qp->rq_cnt, qp->rq_stride);
    return &qp->super;

err_free:
    // Reached before the number was allocated, so no count or table entry needs undoing. errno
    // keeps a value set by a failed call; ENOMEM is used only when errno is still zero.
    sd_resp_free(qp->resp);
    free(qp->rgate);
    free(qp->mem);
    free(qp->sq_wr);
    free(qp->rq_wrid);
    free(qp);
    if (errno == 0) {
        errno = ENOMEM;
    }
    return nullptr;
}

SD_API struct ibv_qp *ibv_create_qp(struct ibv_pd *pd, struct ibv_qp_init_attr *attr)
{
    return sd_create_qp(pd, attr, 0);
}

SD_API int ibv_destroy_qp(struct ibv_qp *ibqp)
{
    sd_qp *qp = sd_qp_of(ibqp);
    pthread_mutex_lock(&sd_proc.lock);
    // Draining first means packets already in the rings are handled while the queue pair still
    // exists, rather than being matched against a freed one.
    sd_ring_drain(UINT32_MAX); /* what arrived before the call meets the queue pair */
    sd_proc.direct_qps.remove(qp);
    sd_proc.kicked_qps.remove(qp);
    sd_rc_forget(qp);
    if (qp->direct) {
        sd_fabric_want_rx(-1);
    }
    sd_cq_unlink_qp(qp);
    sd_cq *scq = sd_cq_of(ibqp->send_cq);
    sd_cq *rcq = ibqp->recv_cq ? sd_cq_of(ibqp->recv_cq) : nullptr;
    // If the receive CQ holds a pending batch for this queue pair, it is written out first, so
    // that the purge below can remove its entries.
    if (rcq && rcq->cmp_count && rcq->cmp_qp == qp) {
        sd_cq_flush_pending(rcq);
    }
    /* Unpolled completions go with the queue pair: their slots are gone. */
    sd_cq_purge(scq, ibqp->qp_num);
    // A queue pair whose send and receive CQ are the same is purged once.
    if (rcq && rcq != scq) {
        sd_cq_purge(rcq, ibqp->qp_num);
    }
    // The table entry and the number are released only if the slot still points at this queue
    // pair.
    if (sd_proc.qps[qp->slot] == qp) {
        __atomic_store_n(&sd_proc.qps[qp->slot], (sd_qp *)nullptr, __ATOMIC_RELEASE);
        sd_fabric_free_qpn(ibqp->qp_num);
        sd_proc.n_qps.fetch_sub(1, std::memory_order_relaxed);
        if (sd_qp_counts_connected(qp)) {
            sd_proc.n_connected.fetch_sub(1, std::memory_order_relaxed);
        }
    }
    scq->users.fetch_sub(1, std::memory_order_release);
    if (rcq) {
        rcq->users.fetch_sub(1, std::memory_order_release);
    }
    sd_pd_of(ibqp->pd)->users.fetch_sub(1, std::memory_order_release);
    pthread_mutex_unlock(&sd_proc.lock);
    // The buffers are freed after the unlock: the queue pair is out of the table by then, so a
    // lookup no longer finds it.
    free(qp->rgate);
    free(qp->mem);
    free(qp->sq_wr);
    free(qp->rq_wrid);
    free(qp);
    return 0;
}

/* The kernel's transition table: required and optional attribute masks. */
struct sd_trans {
    // valid says whether the transition is allowed at all. req and opt are attribute masks without
    // IBV_QP_STATE, one per transport, in the order UD, RC, DC initiator.
    bool valid;
    uint32_t req[3]; /* [UD, RC, DC initiator] */
    uint32_t opt[3];
};

// Any state up to ERR may move to RESET or ERR with no attributes. Every other pair comes from the
// table below; a pair the table lacks stays zeroed and is therefore invalid.
static sd_trans sd_transition(ibv_qp_state cur, ibv_qp_state next)
{
    const uint32_t P = IBV_QP_PKEY_INDEX, PORT = IBV_QP_PORT, Q = IBV_QP_QKEY,
                   ACC = IBV_QP_ACCESS_FLAGS, CUR = IBV_QP_CUR_STATE, RNR = IBV_QP_MIN_RNR_TIMER,
                   MIG     = IBV_QP_PATH_MIG_STATE;
    const uint32_t RTS_REQ = IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT | IBV_QP_RNR_RETRY |
                             IBV_QP_MAX_QP_RD_ATOMIC;
    sd_trans t = {};
    if (next == IBV_QPS_RESET || next == IBV_QPS_ERR) {
        t.valid = cur <= IBV_QPS_ERR;
        return t;
    }
    switch (cur) {
    case IBV_QPS_RESET:
        if (next == IBV_QPS_INIT) {
            // For RESET to INIT, UD must give PKEY_INDEX, PORT and QKEY, and RC must give
            // PKEY_INDEX, PORT and ACCESS_FLAGS. A DC initiator needs only PKEY_INDEX and PORT,
            // with access flags optional.
            t = {true, {P | PORT | Q, P | PORT | ACC, P | PORT}, {0, 0, ACC}};
        }
        break;
    case IBV_QPS_INIT:
        if (next == IBV_QPS_INIT) {
            t = {true, {0, 0, 0}, {P | PORT | Q, P | PORT | ACC, P | PORT | ACC}};
        } else if (next == IBV_QPS_RTR) {
            // For INIT to RTR, RC must supply the path (AV, PATH_MTU, DEST_QPN, RQ_PSN,
            // MAX_DEST_RD_ATOMIC, MIN_RNR_TIMER). UD needs nothing, and a DC initiator needs only
            // PATH_MTU because its destination comes with each post.
            t = {true,
                 {0,
                  IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_DEST_QPN | IBV_QP_RQ_PSN |
                      IBV_QP_MAX_DEST_RD_ATOMIC | RNR,
                  IBV_QP_PATH_MTU},
                 {P | Q, IBV_QP_ALT_PATH | ACC | P, IBV_QP_AV | P | ACC | RNR}};
        }
        break;
    case IBV_QPS_RTR:
        if (next == IBV_QPS_RTS) {
            // For RTR to RTS, RC and DC need the timeout, the retry counts and MAX_QP_RD_ATOMIC;
            // UD and RC also need SQ_PSN, while for DC it is optional.
            t = {true,
                 {IBV_QP_SQ_PSN, RTS_REQ | IBV_QP_SQ_PSN, RTS_REQ},
                 {CUR | Q, CUR | IBV_QP_ALT_PATH | ACC | RNR | MIG, CUR | IBV_QP_SQ_PSN | RNR}};
        }
        break;
    case IBV_QPS_RTS:
        if (next == IBV_QPS_RTS) {
            t = {true, {0, 0, 0}, {CUR | Q, CUR | ACC | IBV_QP_ALT_PATH | MIG | RNR, CUR | RNR}};
        } else if (next == IBV_QPS_SQD) {
            t = {true, {0, 0, 0}, {IBV_QP_EN_SQD_ASYNC_NOTIFY, IBV_QP_EN_SQD_ASYNC_NOTIFY, 0}};
        }
        break;
    case IBV_QPS_SQD:
        if (next == IBV_QPS_RTS) {
            t = {true, {0, 0, 0}, {CUR | Q, CUR | ACC | RNR | MIG, CUR | RNR}};
        } else if (next == IBV_QPS_SQD) {
            t = {true, {0, 0, 0}, {P | Q, P | ACC | RNR, P | RNR}};
        }
        break;
    case IBV_QPS_SQE:
        if (next == IBV_QPS_RTS) {
            t = {true, {0, 0, 0}, {CUR | Q, CUR | ACC, CUR}};
        }
        break;
    default:
        break;
    }
    return t;
}

/* Resets the queues as the adapter does at RESET; completions not polled yet
 * (the flush of an error, say) go too, as they name entries of the old rings. */
static void sd_qp_reset(sd_qp *qp)
{
    // Order matters here: a pending batch is written out before the purge, the purge runs before
    // the indices go to zero, and the epoch changes last, with the requester and responder state.
    sd_cq *scq = sd_cq_of(qp->super.send_cq);
    sd_cq *rcq = qp->super.recv_cq ? sd_cq_of(qp->super.recv_cq) : nullptr;
    if (rcq && rcq->cmp_count && rcq->cmp_qp == qp) {
        sd_cq_flush_pending(rcq);
    }
    sd_cq_purge(scq, qp->super.qp_num);
    if (rcq && rcq != scq) {
        sd_cq_purge(rcq, qp->super.qp_num);
    }
    qp->sq_pi = 0;
    qp->sq_ci.store(0, std::memory_order_relaxed);
    // Tails are stored with release, as a poll that frees slots stores them, so a poster that
    // reads them with acquire sees the reset.
    qp->sq_tail.store(0, std::memory_order_release); /* as a poll frees slots */
    qp->rq_pi = 0;
    qp->rq_ci.store(0, std::memory_order_relaxed);
    qp->rq_tail.store(0, std::memory_order_release);
    __atomic_store_n(&qp->dbrec[0], 0u, __ATOMIC_RELEASE);
    __atomic_store_n(&qp->dbrec[1], 0u, __ATOMIC_RELEASE);
    // The send ring is cleared so that no header of an earlier entry stays in it.
    memset(qp->sq_buf, 0, (size_t)qp->sq_blocks * 64);
    /* A new life: answers to the old one are told apart by the epoch. */
    ++qp->epoch;
    sd_rc_reset(qp);
    if (qp->resp != nullptr) {
        sd_resp_reset(qp->resp);
    }
}

/* Attributes of the connected transports; EINVAL for a value out of range. */
static int sd_qp_connected_attrs(sd_qp *qp, const ibv_qp_attr *attr, int mask)
{
    // All range checks come before any field is written, so a refused call leaves the connection
    // attributes as they were.
    if ((mask & IBV_QP_MAX_QP_RD_ATOMIC) && attr->max_rd_atomic > 16) {
        return EINVAL;
    }
    if ((mask & IBV_QP_MAX_DEST_RD_ATOMIC) && attr->max_dest_rd_atomic > 16) {
        return EINVAL;
    }
    if (((mask & IBV_QP_RETRY_CNT) && attr->retry_cnt > 7) ||
        ((mask & IBV_QP_RNR_RETRY) && attr->rnr_retry > 7) ||
        ((mask & IBV_QP_TIMEOUT) && attr->timeout > 31) ||
        ((mask & IBV_QP_MIN_RNR_TIMER) && attr->min_rnr_timer > 31)) {
        return EINVAL;
    }
    // Only GID index 0 holds an address, so a global path through another index is refused.
    if ((mask & IBV_QP_AV) && attr->ah_attr.is_global && attr->ah_attr.grh.sgid_index != 0) {
        return EINVAL;
    }
    if (mask & IBV_QP_ACCESS_FLAGS) {
        qp->access = (uint32_t)attr->qp_access_flags;
    }
    if (mask & IBV_QP_PATH_MTU) {
        qp->path_mtu = attr->path_mtu;
    }
    if (mask & IBV_QP_DEST_QPN) {
        // Queue pair numbers and PSNs are 24-bit, so the upper bits the caller passes are dropped.
        qp->dest_qpn = attr->dest_qp_num & 0xffffff;
    }
    if (mask & IBV_QP_RQ_PSN) {
        qp->rq_psn = attr->rq_psn & 0xffffff;
    }
    if (mask & IBV_QP_AV) {
        qp->dlid          = attr->ah_attr.dlid;
        qp->sl            = attr->ah_attr.sl;
        qp->src_path_bits = attr->ah_attr.src_path_bits;
        qp->is_global     = attr->ah_attr.is_global;
        memcpy(qp->dgid, attr->ah_attr.grh.dgid.raw, 16);
    }
    if (mask & IBV_QP_TIMEOUT) {
        qp->timeout = attr->timeout;
    }
    if (mask & IBV_QP_RETRY_CNT) {
        qp->retry_cnt = attr->retry_cnt;
    }
    if (mask & IBV_QP_RNR_RETRY) {
        qp->rnr_retry = attr->rnr_retry;
    }
    if (mask & IBV_QP_MIN_RNR_TIMER) {
        qp->min_rnr_timer = attr->min_rnr_timer;
    }
    if (mask & IBV_QP_MAX_QP_RD_ATOMIC) {
        qp->max_rd_atomic = attr->max_rd_atomic;
    }
    if (mask & IBV_QP_MAX_DEST_RD_ATOMIC) {
        qp->max_dest_rd_atomic = attr->max_dest_rd_atomic;
    }
    return 0;
}

int sd_modify_qp(sd_qp *qp, struct ibv_qp_attr *attr, int mask)
{
    if (sd_ctx_dead(qp->ctx)) {
        return EIO;
    }
    int refused = sd_inject_refuse(SD_INJ_CALL_MODIFY_QP, (int)qp->super.qp_type,
                                   (mask & IBV_QP_STATE) ? (int)attr->qp_state : -1);
    if (refused != 0) {
        sd_debug("qp 0x%x: injected: modify refused (%d)", qp->super.qp_num, refused);
        return refused;
    }
    pthread_mutex_lock(&sd_proc.lock);
    // Packets that arrived before this call are handled under the old state before the state
    // changes.
    sd_ring_drain(UINT32_MAX); /* what arrived before the call meets the old state */
    ibv_qp_state cur = (ibv_qp_state)qp->state.load(std::memory_order_relaxed);
    int ret          = EINVAL;
    // An IBV_QP_CUR_STATE that differs from the real state fails the call with EINVAL.
    if ((mask & IBV_QP_CUR_STATE) && attr->cur_qp_state != cur) {
        /* The caller's view must match the adapter's. */
        goto out;
    }
    {
        // Without IBV_QP_STATE the state stays the same, so the attributes are checked as a
        // transition from cur to cur (INIT to INIT, RTS to RTS, and so on).
        ibv_qp_state next = (mask & IBV_QP_STATE) ? attr->qp_state : cur;
        sd_trans t        = sd_transition(cur, next);
        // ti selects the column of sd_trans: 0 for UD, 1 for RC, and 2 for anything else (the DC
        // initiator).
        int ti     = qp->super.qp_type == IBV_QPT_UD ? 0 : qp->super.qp_type == IBV_QPT_RC ? 1 : 2;
        uint32_t m = (uint32_t)mask & ~(uint32_t)IBV_QP_STATE;
        // Every required bit must be present and no bit outside required and optional may be. For
        // example, RC moving from INIT to RTR without IBV_QP_RQ_PSN, or UD passing
        // IBV_QP_ACCESS_FLAGS, is refused.
        if (!t.valid || (m & t.req[ti]) != t.req[ti] || (m & ~(t.req[ti] | t.opt[ti])) != 0) {
            sd_debug("qp 0x%x: refused %d -> %d with mask 0x%x", qp->super.qp_num, cur, next, mask);
            goto out;
        }
        if (mask & IBV_QP_PORT) {
            if (!sd_port_valid(qp->ctx, attr->port_num)) {
                goto out;
            }
            qp->port = attr->port_num;
            sd_fabric_set_qp_port(qp->super.qp_num, qp->ctx->dev->index, qp->port);
        }
        // Only partition key index 0 is accepted.
        if ((mask & IBV_QP_PKEY_INDEX) && attr->pkey_index != 0) {
            goto out;
        }
        if ((mask & IBV_QP_PATH_MTU) &&
            (attr->path_mtu < IBV_MTU_256 || attr->path_mtu > IBV_MTU_4096)) {
            goto out;
        }
        // An address vector whose port_num is 0 falls back to the port of the queue pair.
        if ((mask & IBV_QP_AV) &&
            !sd_port_valid(qp->ctx, attr->ah_attr.port_num ? attr->ah_attr.port_num : qp->port)) {
            goto out;
        }
        if (ti != 0 && sd_qp_connected_attrs(qp, attr, mask) != 0) {
            goto out;
        }
        if (mask & IBV_QP_QKEY) {
            qp->qkey = attr->qkey;
        }
        if (mask & IBV_QP_SQ_PSN) {
            qp->sq_psn = attr->sq_psn & 0xffffff;
        }
        // dest_qpn was already updated by sd_qp_connected_attrs in this same call, so the
        // responder starts its new life taking packets from the destination just given.
        if (next == IBV_QPS_RTR && cur == IBV_QPS_INIT && qp->resp != nullptr) {
            sd_resp_reset(qp->resp);
            qp->resp->src_qpn = qp->dest_qpn;
        }

        if (next != cur) {
            sd_debug("qp 0x%x: %d -> %d", qp->super.qp_num, cur, next);
        }
        // The queues are reset before the new state is stored, so nothing sees RESET with the old
        // rings.
        if (next == IBV_QPS_RESET) {
            sd_qp_reset(qp);
        }
        // The state is stored before sd_place_publish_qp, which reads it to decide whether the
        // queue pair takes remote writes from its peer.
        qp->state.store(next, std::memory_order_release);
        qp->super.state = next;
        sd_place_publish_qp(qp);
        // The flush runs only when the queue pair enters ERR, not when an erroring queue pair is
        // modified to ERR again.
        if (next == IBV_QPS_ERR && cur != IBV_QPS_ERR) {
            sd_qp_flush(qp);
        }
        ret = 0;
    }
out:
    pthread_mutex_unlock(&sd_proc.lock);
    return ret;
}

SD_API int ibv_modify_qp(struct ibv_qp *qp, struct ibv_qp_attr *attr, int attr_mask)
{
    return sd_modify_qp(sd_qp_of(qp), attr, attr_mask);
}

SD_API int ibv_query_qp(struct ibv_qp *ibqp, struct ibv_qp_attr *attr, int attr_mask,
                        struct ibv_qp_init_attr *init_attr)
{
    sd_qp *qp = sd_qp_of(ibqp);
    // The state returned includes the effects of what was sent before the call.
    sd_rx_sync(); /* the state after what was sent before the call */
    memset(attr, 0, sizeof(*attr));
    attr->qp_state     = (ibv_qp_state)qp->state.load(std::memory_order_acquire);
    attr->cur_qp_state = attr->qp_state;
    // UD reports the configured MTU, while connected queue pairs report the path MTU they were
    // given.
    attr->path_mtu     = ibqp->qp_type == IBV_QPT_UD ? sd_cfg.mtu : qp->path_mtu;
    attr->qkey         = qp->qkey;
    attr->sq_psn       = qp->sq_psn;
    attr->port_num     = qp->port;
    attr->pkey_index   = qp->pkey_index;
    attr->cap          = qp->cap;
    // The connection attributes are reported only for connected transports; for UD they stay zero
    // from the memset.
    if (ibqp->qp_type != IBV_QPT_UD) {
        attr->qp_access_flags       = (int)qp->access;
        attr->dest_qp_num           = qp->dest_qpn;
        attr->rq_psn                = qp->rq_psn;
        attr->ah_attr.dlid          = qp->dlid;
        attr->ah_attr.sl            = qp->sl;
        attr->ah_attr.src_path_bits = qp->src_path_bits;
        attr->ah_attr.port_num      = qp->port;
        attr->ah_attr.is_global     = qp->is_global;
        memcpy(attr->ah_attr.grh.dgid.raw, qp->dgid, 16);
        attr->timeout            = qp->timeout;
        attr->retry_cnt          = qp->retry_cnt;
        attr->rnr_retry          = qp->rnr_retry;
        attr->min_rnr_timer      = qp->min_rnr_timer;
        attr->max_rd_atomic      = qp->max_rd_atomic;
        attr->max_dest_rd_atomic = qp->max_dest_rd_atomic;
    }
    if (init_attr) {
        memset(init_attr, 0, sizeof(*init_attr));
        init_attr->qp_context = ibqp->qp_context;
        init_attr->send_cq    = ibqp->send_cq;
        init_attr->recv_cq    = ibqp->recv_cq;
        init_attr->srq        = ibqp->srq;
        init_attr->cap        = qp->cap;
        init_attr->qp_type    = ibqp->qp_type;
        init_attr->sq_sig_all = qp->sq_sig_all;
    }
    return 0;
}

/* Copies into the send ring at a byte offset from an entry start, wrapping at the end. */
void sd_sq_copy(sd_qp *qp, uint32_t entry_block, uint32_t off, const void *src, uint32_t len)
{
    size_t ring      = (size_t)qp->sq_blocks * 64;
    // The position is masked to the ring and then taken modulo its size; the loop wraps to the
    // ring's start. For example, with 8 blocks (512 bytes), entry block 7, offset 32 and 64 bytes,
    // 32 bytes go to positions 480 to 511 and 32 to positions 0 to 31.
    size_t pos       = ((size_t)(entry_block & (qp->sq_blocks - 1)) * 64 + off) % ring;
    const uint8_t *s = (const uint8_t *)src;
    while (len) {
        size_t n = ring - pos < len ? ring - pos : len;
        memcpy(qp->sq_buf + pos, s, n);
        s += n;
        len -= n;
        pos = 0;
    }
}

/* A post on a transport not emulated yet: refused with one log line per QP. */
int sd_post_unsupported(sd_qp *qp, const char *what)
{
    // The warning is logged once per queue pair, but every such post still fails.
    if (!qp->warned_unsupported) {
        qp->warned_unsupported = true;
        sd_warn("qp 0x%x: %s is not emulated; posts fail with EOPNOTSUPP", qp->super.qp_num, what);
    }
    return EOPNOTSUPP;
}

/* Room for blocks more at the producer? Slots come back when the verbs poll
 * takes their completions, as with a hardware driver. */
bool sd_sq_has_room(sd_qp *qp, uint32_t blocks)
{
    // Indices are free-running 32-bit values, so the unsigned difference is correct across
    // wraparound. For example, sq_pi 10, tail 4 and 8 blocks leave room for 2 more blocks (10 + 2
    // - 4 = 8).
    return qp->sq_pi + blocks - qp->sq_tail.load(std::memory_order_acquire) <= qp->sq_blocks;
}

/*
 * Writes one request of a connected QP at the producer index (under the device
 * lock): control, [DC address vector], remote address, atomic operands, then
 * inline data or gather entries. EINVAL for what the adapter would refuse.
 */
int sd_rc_post(sd_qp *qp, const sd_rc_wr *w)
{
    bool dci    = (int)qp->super.qp_type == SD_QPT_DCI;
    bool atomic = w->opcode == TRV5_OPCODE_ATOMIC_CS || w->opcode == TRV5_OPCODE_ATOMIC_FA ||
                  w->opcode == TRV5_OPCODE_ATOMIC_MASKED_CS ||
                  w->opcode == TRV5_OPCODE_ATOMIC_MASKED_FA;
    bool read = w->opcode == TRV5_OPCODE_RDMA_READ;
    // Reads and atomics cannot carry inline data, and a DC initiator needs an address handle for
    // each post.
    if (w->num_sge < 0 || (dci && w->ah == nullptr) || ((read || atomic) && w->inl)) {
        return EINVAL;
    }
    if (atomic) {
        bool masked = w->opcode == TRV5_OPCODE_ATOMIC_MASKED_CS ||
                      w->opcode == TRV5_OPCODE_ATOMIC_MASKED_FA;
        // log_size 2 or 3 means a 4- or 8-byte operand. Plain atomics must be 8 bytes, masked ones
        // may be 4, and both are bounded by max_atomic_arg (8 when unset). The single gather entry
        // must be exactly the operand size.
        uint32_t size = 1u << w->log_size;
        uint32_t max  = qp->max_atomic_arg ? qp->max_atomic_arg : 8;
        if (!(sd_cfg.caps & SD_CAP_ATOMICS) || (masked && !(sd_cfg.caps & SD_CAP_EXT_ATOMICS)) ||
            (w->log_size != 2 && w->log_size != 3) || (!masked && size != 8) || size > max ||
            w->num_sge != 1 || w->sg_list[0].length != size) {
            return EINVAL;
        }
    }
    // The total is kept in 64 bits, so many large entries cannot wrap it below the inline limit.
    uint64_t len  = 0;
    uint32_t nseg = 0;
    for (int i = 0; i < w->num_sge; ++i) {
        len += w->sg_list[i].length;
        nseg += w->sg_list[i].length != 0; /* empty entries are skipped, as adapters do */
    }
    uint32_t data;
    if (w->inl) {
        if (len > qp->cap.max_inline_data) {
            return EINVAL;
        }
        // Inline data is rounded up with its 4-byte header. For example, 20 bytes need (4 + 20 +
        // 15) & ~15 = 32 bytes.
        data = (4 + (uint32_t)len + 15) & ~15u;
    } else {
        // num_sge is checked against the cap with empty entries counted, but only non-empty ones
        // take a segment.
        if ((uint32_t)w->num_sge > qp->cap.max_send_sge) {
            return EINVAL;
        }
        data = nseg * 16;
    }
    // ds counts 16-byte units. For example, an RC write with two gather entries has (64 + 32) / 16
    // = 6 units.
    uint32_t ds     = (qp->data_off + data) / 16;
    uint32_t blocks = sd_wqe_blocks(ds);
    if (!sd_sq_has_room(qp, blocks)) {
        return ENOMEM;
    }

    uint32_t idx = qp->sq_pi;
    // The headers (at most 112 bytes for DC) are built on the stack first and then copied with
    // sd_sq_copy, so they wrap across the ring's end like the data does.
    uint8_t e[192];
    memset(e, 0, qp->data_off);
    trv5_wqe_ctrl_seg *ctrl = (trv5_wqe_ctrl_seg *)e;
    // The control word packs log_size into the top byte, the low 16 bits of the producer index,
    // and the opcode into the low byte.
    ctrl->opmod_idx_opcode  = sd_be32((uint32_t)w->log_size << 24 | ((idx & 0xffff) << 8) |
                                      w->opcode);
    // ds goes in the low bits under the queue pair number; sd_qp_flush reads it back with & 0x3f
    // to size the entry.
    ctrl->qpn_ds            = sd_be32((qp->super.qp_num << 8) | ds);
    ctrl->fm_ce_se          = (w->signaled ? TRV5_WQE_CTRL_CQ_UPDATE : 0) |
                     (w->solicited ? TRV5_WQE_CTRL_SOLICITED : 0) |
                     (w->fence ? TRV5_WQE_CTRL_FENCE : 0);
    ctrl->imm = w->imm;
    // The address vector is copied from the address handle, and the DC key and target are written
    // over the copy, so the handle itself stays unchanged.
    if (dci) {
        trv5_wqe_av *av     = (trv5_wqe_av *)(e + 16);
        *av                 = sd_container_of(w->ah, sd_ah, super)->av;
        av->base.key.dc_key = sd_be64(w->dc_key);
        av->base.dqp_dct    = sd_be32((w->dct & 0xffffff) | TRV5_EXTENDED_UD_AV);
    }
    // The remote address and all four atomic operands are written for every opcode, whatever it
    // uses.
    trv5_wqe_raddr_seg *ra = (trv5_wqe_raddr_seg *)(e + qp->raddr_off);
    ra->raddr              = sd_be64(w->raddr);
    ra->rkey               = sd_be32(w->rkey);
    uint64_t *at           = (uint64_t *)(e + qp->raddr_off + 16);
    at[0]                  = sd_be64(w->atomic.swap_add);
    at[1]                  = sd_be64(w->atomic.compare);
    at[2]                  = sd_be64(w->atomic.swap_mask);
    at[3]                  = sd_be64(w->atomic.compare_mask);
    sd_sq_copy(qp, idx, 0, e, qp->data_off);
    uint32_t off = qp->data_off;
    if (w->inl) {
        // The inline header carries the byte count with the inline flag; the bytes are then read
        // straight from the caller's addresses, and an empty entry copies nothing.
        uint32_t hdr = sd_be32((uint32_t)len | TRV5_INLINE_SEG);
        sd_sq_copy(qp, idx, off, &hdr, 4);
        off += 4;
        for (int i = 0; i < w->num_sge; ++i) {
            sd_sq_copy(qp, idx, off, (void *)(uintptr_t)w->sg_list[i].addr, w->sg_list[i].length);
            off += w->sg_list[i].length;
        }
    } else {
        for (int i = 0; i < w->num_sge; ++i) {
            if (w->sg_list[i].length == 0) {
                continue;
            }
            trv5_wqe_data_seg d = {sd_be32(w->sg_list[i].length), sd_be32(w->sg_list[i].lkey),
                                   sd_be64(w->sg_list[i].addr)};
            sd_sq_copy(qp, idx, off, &d, 16);
            off += 16;
        }
    }
    // The completion slot sits at the entry's first block, which is where sd_qp_flush and the
    // completion path look it up.
    sd_sq_slot *slot = &qp->sq_wr[idx & (qp->sq_blocks - 1)];
    slot->wr_id      = w->wr_id;
    slot->opcode     = w->wc_opcode;
    slot->signaled   = w->signaled;
    slot->wire       = 0;
    slot->blocks     = (uint16_t)blocks;
    // The producer index moves only once the entry is complete. The engine learns of it only from
    // the doorbell record written in sd_sq_post_done.
    qp->sq_pi        = idx + blocks;
    return 0;
}

/* A verbs request of an RC QP. */
static int sd_post_rc_verbs(sd_qp *qp, const ibv_send_wr *wr)
{
    sd_rc_wr w = {};
    if (!sd_rc_wr_fill_common(&w, qp, wr, wr->send_flags, wr->opcode)) {
        return EINVAL;
    }
    w.imm = wr->imm_data;
    return sd_rc_post(qp, &w);
}

int sd_post_one(sd_qp *qp, ibv_send_wr *wr)
{
    // Every transport other than UD needs RTS or a later state. DC initiators are refused here
    // because they post through their own path, so verbs posts reach sd_rc_post only for RC.
    int state = qp->state.load(std::memory_order_relaxed);
    if (qp->super.qp_type != IBV_QPT_UD) {
        if (state == IBV_QPS_RESET || state == IBV_QPS_INIT || state == IBV_QPS_RTR) {
            return EINVAL;
        }
        if (qp->super.qp_type != IBV_QPT_RC) {
            return EINVAL; /* DC initiators post through the extension */
        }
        return sd_post_rc_verbs(qp, wr);
    }
    if (state == IBV_QPS_RESET || state == IBV_QPS_INIT || state == IBV_QPS_RTR) {
        return EINVAL;
    }
    uint8_t opcode;
    switch (wr->opcode) {
    case IBV_WR_SEND:
        opcode = TRV5_OPCODE_SEND;
        break;
    case IBV_WR_SEND_WITH_IMM:
        opcode = TRV5_OPCODE_SEND_IMM;
        break;
    default:
        return EINVAL;
    }
    if (wr->wr.ud.ah == nullptr || wr->num_sge < 0) {
        return EINVAL;
    }
    bool inl     = (wr->send_flags & IBV_SEND_INLINE) != 0;
    uint32_t len = 0, nseg = 0;
    for (int i = 0; i < wr->num_sge; ++i) {
        len += wr->sg_list[i].length;
        nseg += wr->sg_list[i].length != 0; /* empty entries are skipped, as adapters do */
    }
    uint32_t ds;
    if (inl) {
        if (len > qp->cap.max_inline_data) {
            return EINVAL;
        }
        // UD entries take 4 units (control plus address vector, 64 bytes) ahead of the data. For
        // example, 20 inline bytes give 4 + (24 + 15) / 16 = 6 units.
        ds = 4 + (4 + len + 15) / 16;
    } else {
        if ((uint32_t)wr->num_sge > qp->cap.max_send_sge) {
            return EINVAL;
        }
        ds = 4 + nseg;
    }
    uint32_t blocks = sd_wqe_blocks(ds);
    if (!sd_sq_has_room(qp, blocks)) {
        return ENOMEM;
    }

    uint32_t idx            = qp->sq_pi;
    // The first 64 bytes of an entry fill the block it starts in and never wrap, so the control
    // segment and address vector are written in place. Only the data uses sd_sq_copy.
    uint8_t *e              = qp->sq_buf + (size_t)(idx & (qp->sq_blocks - 1)) * 64;
    trv5_wqe_ctrl_seg *ctrl = (trv5_wqe_ctrl_seg *)e;
    bool signaled           = qp->sq_sig_all || (wr->send_flags & IBV_SEND_SIGNALED);
    ctrl->opmod_idx_opcode  = sd_be32(((idx & 0xffff) << 8) | opcode);
    ctrl->qpn_ds            = sd_be32((qp->super.qp_num << 8) | ds);
    ctrl->signature         = 0;
    ctrl->fm_ce_se          = (signaled ? TRV5_WQE_CTRL_CQ_UPDATE : 0) |
                     ((wr->send_flags & IBV_SEND_SOLICITED) ? TRV5_WQE_CTRL_SOLICITED : 0) |
                     ((wr->send_flags & IBV_SEND_FENCE) ? TRV5_WQE_CTRL_FENCE : 0);
    ctrl->imm              = opcode == TRV5_OPCODE_SEND_IMM ? wr->imm_data : 0;
    trv5_wqe_av *av        = (trv5_wqe_av *)(e + 16);
    *av                    = sd_container_of(wr->wr.ud.ah, sd_ah, super)->av;
    // The Q_Key and remote queue pair number of this post overwrite the copy of the address vector
    // in the ring, so the address handle can serve any destination.
    av->base.key.qkey.qkey = sd_be32(wr->wr.ud.remote_qkey);
    av->base.dqp_dct       = sd_be32((wr->wr.ud.remote_qpn & 0xffffff) | TRV5_EXTENDED_UD_AV);
    if (inl) {
        uint32_t hdr = sd_be32(len | TRV5_INLINE_SEG);
        uint32_t off = 64;
        sd_sq_copy(qp, idx, off, &hdr, 4);
        off += 4;
        for (int i = 0; i < wr->num_sge; ++i) {
            if (wr->sg_list[i].length == 0) {
                continue;
            }
            sd_sq_copy(qp, idx, off, (void *)(uintptr_t)wr->sg_list[i].addr, wr->sg_list[i].length);
            off += wr->sg_list[i].length;
        }
    } else {
        uint32_t k = 0;
        for (int i = 0; i < wr->num_sge; ++i) {
            if (wr->sg_list[i].length == 0) {
                continue;
            }
            trv5_wqe_data_seg d = {sd_be32(wr->sg_list[i].length), sd_be32(wr->sg_list[i].lkey),
                                   sd_be64(wr->sg_list[i].addr)};
            sd_sq_copy(qp, idx, 64 + 16 * k++, &d, 16);
        }
    }
    // Every UD post completes as IBV_WC_SEND, including a send with immediate data.
    sd_sq_slot *s = &qp->sq_wr[idx & (qp->sq_blocks - 1)];
    s->wr_id      = wr->wr_id;
    s->opcode     = IBV_WC_SEND;
    s->signaled   = signaled;
    s->blocks     = (uint16_t)blocks;
    qp->sq_pi     = idx + blocks;
    return 0;
}

/* Posts are written under the device lock, which their execution needs next. */
uint32_t sd_sq_post_begin(sd_qp *qp)
{
    // The lock taken here is released only by sd_sq_post_done, so each begin must be paired with a
    // done on the same thread.
    pthread_mutex_lock(&sd_proc.lock);
    return qp->sq_pi;
}

enum {
    SD_SQ_ANSWERS_BUDGET = 64 /* packets a post drains to take its answers */
};

/* The opcode of the entry posted at idx. */
static uint8_t sd_sq_first_opcode(sd_qp *qp, uint32_t idx)
{
    trv5_wqe_ctrl_seg ctrl;
    // Only the opcode of the first entry of a batch decides whether answers are drained before a
    // write.
    sd_sq_read(qp, idx, 0, &ctrl, sizeof(ctrl));
    return (uint8_t)(sd_be32(ctrl.opmod_idx_opcode) & 0xff);
}

/* Ends a post begun at producer index start: rings the doorbell record and
 * executes what was posted on the caller's thread; what must wait for room
 * in a full ring is left to the engine. */
void sd_sq_post_done(sd_qp *qp, uint32_t start)
{
    // If nothing was posted, no doorbell is rung and only the lock is released.
    if (qp->sq_pi != start) {
        /* Writes are placed by us only behind answered entries: the answers
         * waiting in our rings come first, when nobody else takes them (a
         * program that polls memory on both sides calls no poll). */
        if (qp->super.qp_type == IBV_QPT_RC && qp->wire_out != 0 && qp->rd_out == 0 &&
            !qp->peer_prompt && sd_sq_first_opcode(qp, start) == TRV5_OPCODE_RDMA_WRITE &&
            sd_place_target_idle(qp)) {
            sd_ring_drain(SD_SQ_ANSWERS_BUDGET);
        }
        // The doorbell record holds the low 16 bits of the producer index, big-endian, and the
        // release store makes the entries written before it visible.
        __atomic_store_n(&qp->dbrec[1], sd_be32(qp->sq_pi & 0xffff), __ATOMIC_RELEASE);
        sd_sq_status st;
        // Processing repeats while it reports more to do. A stalled queue pair is queued once on
        // kicked_qps and the engine is woken to finish it.
        do {
            st = sd_sq_process(qp);
        } while (st == SD_SQ_MORE);
        if (st == SD_SQ_STALLED && !sd_proc.kicked_qps.has(qp)) {
            sd_proc.kicked_qps.add(qp);
            sd_engine_kick();
        }
    }
    pthread_mutex_unlock(&sd_proc.lock);
}

int sd_post_send(ibv_qp *ibqp, ibv_send_wr *wr, ibv_send_wr **bad)
{
    sd_qp *qp = sd_qp_of(ibqp);
    int ret   = 0;
    if (sd_ctx_dead(qp->ctx)) {
        *bad = wr;
        return EIO;
    }
    uint32_t start = sd_sq_post_begin(qp);
    // The first failing request stops the list and is reported through bad. The requests before it
    // stay posted, and sd_sq_post_done still rings their doorbell.
    for (; wr; wr = wr->next) {
        if ((ret = sd_post_one(qp, wr)) != 0) {
            *bad = wr;
            break;
        }
    }
    sd_sq_post_done(qp, start);
    return ret;
}

/* Writes a receive's scatter list into its data segments, skipping empty
 * entries as adapters do; when fewer than max_sge remain, an invalid-lkey
 * segment ends the list. */
void sd_write_recv_sges(trv5_wqe_data_seg *d, const ibv_recv_wr *wr, uint32_t max_sge)
{
    uint32_t i = 0;
    for (int k = 0; k < wr->num_sge; ++k) {
        if (wr->sg_list[k].length == 0) {
            continue;
        }
        d[i].byte_count = sd_be32(wr->sg_list[k].length);
        d[i].lkey       = sd_be32(wr->sg_list[k].lkey);
        d[i].addr       = sd_be64(wr->sg_list[k].addr);
        ++i;
    }
    // The terminator is written only when slots remain. For example, with max_sge 4 and two
    // non-empty entries, d[2] ends the list; with four entries none is needed. The caller must
    // keep num_sge within max_sge.
    if (i < max_sge) {
        d[i].byte_count = 0;
        d[i].lkey       = sd_be32(TRV5_INVALID_LKEY);
        d[i].addr       = 0;
    }
}

int sd_post_recv(ibv_qp *ibqp, ibv_recv_wr *wr, ibv_recv_wr **bad)
{
    sd_qp *qp = sd_qp_of(ibqp);
    int ret   = 0;
    if (sd_ctx_dead(qp->ctx)) {
        *bad = wr;
        return EIO;
    }
    /* Only this application's calls reset it; the lock below orders the rest. */
    if (ibqp->srq != nullptr || qp->state.load(std::memory_order_relaxed) == IBV_QPS_RESET) {
        *bad = wr;
        return EINVAL;
    }
    pthread_mutex_lock(&sd_proc.lock);
    /* Datagrams sent before this call arrive first: one sent to an empty
     * queue finds it empty, and one that fills a full queue frees a slot. */
    uint32_t posted = qp->rq_pi - qp->rq_ci.load(std::memory_order_relaxed);
    if (posted == 0 || qp->rq_pi - qp->rq_tail.load(std::memory_order_relaxed) >= qp->rq_cnt) {
        sd_ring_drain(UINT32_MAX);
    }
    uint32_t start = qp->rq_pi;
    for (; wr; wr = wr->next) {
        // A bad request stops the list at that request, and the receives posted before it keep
        // their slots.
        if (wr->num_sge < 0 || (uint32_t)wr->num_sge > qp->rq_max_sge) {
            ret = EINVAL;
        } else if (qp->rq_pi - qp->rq_tail.load(std::memory_order_acquire) >= qp->rq_cnt) {
            ret = ENOMEM; /* slots come back when the verbs poll takes their completions */
        }
        if (ret) {
            *bad = wr;
            break;
        }
        // Each slot sits at rq_pi masked to the ring, times the stride. rq_wrid at the same index
        // is what the completion reports.
        trv5_wqe_data_seg *d = (trv5_wqe_data_seg *)(qp->rq_buf +
                                                     (size_t)(qp->rq_pi & (qp->rq_cnt - 1)) *
                                                         qp->rq_stride);
        sd_write_recv_sges(d, wr, qp->rq_max_sge);
        qp->rq_wrid[qp->rq_pi & (qp->rq_cnt - 1)] = wr->wr_id;
        ++qp->rq_pi;
    }
    if (qp->rq_pi != start) {
        // The doorbell is written once for the whole list, with the low 16 bits big-endian. Parked
        // responders are told only when some exist.
        __atomic_store_n(&qp->dbrec[0], sd_be32(qp->rq_pi & 0xffff), __ATOMIC_RELEASE);
        if (sd_proc.parked.count != 0) {
            sd_resp_recv_posted(qp, nullptr);
        }
    }
    pthread_mutex_unlock(&sd_proc.lock);
    return ret;
}

/*
 * Flush at error: every posted receive completes with WR_FLUSH_ERR; of the
 * sends, those that asked for a completion and the last one do.
 */
void sd_qp_flush(sd_qp *qp)
{
    sd_cq *scq     = sd_cq_of(qp->super.send_cq);
    sd_cq *rcq     = qp->super.recv_cq ? sd_cq_of(qp->super.recv_cq) : nullptr;
    sd_cqe_info in = {};
    in.qpn         = qp->super.qp_num;
    in.syndrome    = TRV5_CQE_SYNDROME_WR_FLUSH_ERR;

    // Receives run from the consumer index up to the doorbell, compared in 16 bits as the doorbell
    // holds them. Each one gets a flush error, and the consumer index moves past them all.
    if (qp->super.srq == nullptr && rcq != nullptr) {
        uint16_t db = (uint16_t)sd_be32(__atomic_load_n(&qp->dbrec[0], __ATOMIC_ACQUIRE));
        uint32_t ci = qp->rq_ci.load(std::memory_order_relaxed);
        in.opcode   = TRV5_CQE_RESP_ERR;
        for (; (uint16_t)ci != db; ++ci) {
            in.wqe_counter = (uint16_t)ci;
            in.wr_id       = qp->rq_wrid[ci & (qp->rq_cnt - 1)];
            sd_cq_write(rcq, &in);
        }
        qp->rq_ci.store(ci, std::memory_order_release);
    }
    /* Connected QPs flush what is in flight as well. */
    bool connected = sd_qp_connected(qp);
    uint16_t db    = (uint16_t)sd_be32(__atomic_load_n(&qp->dbrec[1], __ATOMIC_ACQUIRE));
    // Connected queue pairs start at sq_cmpl, so entries already sent but not yet completed are
    // flushed too. UD starts at its consumer index.
    uint32_t ci    = connected ? qp->sq_cmpl : qp->sq_ci.load(std::memory_order_relaxed);
    in.opcode      = TRV5_CQE_REQ_ERR;
    while ((uint16_t)ci != db) {
        const trv5_wqe_ctrl_seg *c =
            (const trv5_wqe_ctrl_seg *)(qp->sq_buf + (size_t)(ci & (qp->sq_blocks - 1)) * 64);
        // Each entry's length comes from its own ds field. Clamping it to the distance left to the
        // doorbell keeps the walk from stepping past the doorbell.
        uint32_t blocks = sd_wqe_blocks(sd_be32(c->qpn_ds) & 0x3f);
        if ((uint16_t)(db - (uint16_t)ci) < blocks) {
            blocks = (uint16_t)(db - (uint16_t)ci);
        }
        // An entry produces a completion if it asked for one, or if it is the last before the
        // doorbell, so that the flush always ends with a completion.
        bool last = (uint16_t)(ci + blocks) == db;
        if ((c->fm_ce_se & TRV5_WQE_CTRL_CQ_UPDATE) || last) {
            const sd_sq_slot *slot = &qp->sq_wr[ci & (qp->sq_blocks - 1)];
            in.wqe_counter         = (uint16_t)ci;
            in.wr_id               = slot->wr_id;
            in.wc_opcode           = slot->opcode;
            sd_cq_write(scq, &in);
        }
        ci += blocks;
    }
    // Afterwards the send consumer stands at the doorbell, and the requester and responder state
    // is cleared.
    qp->sq_ci.store(ci, std::memory_order_release);
    if (connected) {
        sd_rc_reset(qp);
    }
    if (qp->resp != nullptr) {
        sd_resp_quiesce(qp->resp);
    }
}

bool sd_qp_enter_error(sd_qp *qp)
{
    // exchange reports the previous state, so when several paths race into the error state, only
    // the first gets true and flushes.
    int old         = qp->state.exchange(IBV_QPS_ERR, std::memory_order_acq_rel); /* see state */
    qp->super.state = IBV_QPS_ERR;
    sd_place_publish_qp(qp);
    return old != IBV_QPS_ERR;
}

void sd_qp_set_error(sd_qp *qp)
{
    if (sd_qp_enter_error(qp)) {
        sd_qp_flush(qp);
    }
}

SD_API struct ibv_ah *ibv_create_ah(struct ibv_pd *pd, struct ibv_ah_attr *attr)
{
    sd_context *ctx = sd_ctx(pd->context);
    if (sd_ctx_dead(ctx)) {
        errno = EIO;
        return nullptr;
    }
    // On an Ethernet link layer, every address handle must carry a GRH. The service level must fit
    // the 4 bits it gets below.
    if (!sd_port_valid(ctx, attr->port_num) || attr->sl > 15 ||
        (sd_cfg.link_layer == IBV_LINK_LAYER_ETHERNET && !attr->is_global)) {
        errno = EINVAL;
        return nullptr;
    }
    if (attr->is_global && attr->grh.sgid_index != 0) {
        /* Only index 0 of the GID table holds an address. */
        errno = EINVAL;
        return nullptr;
    }
    sd_ah *ah = (sd_ah *)calloc(1, sizeof(*ah));
    if (ah == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    ah->super.context = pd->context;
    ah->super.pd      = pd;
    ah->port          = attr->port_num;
    sd_pd_of(pd)->users.fetch_add(1, std::memory_order_relaxed);
    trv5_wqe_av *av       = &ah->av;
    // The static rate goes into the high nibble and the service level into the low nibble of one
    // byte.
    av->base.stat_rate_sl = (uint8_t)((attr->static_rate & 0xf) << 4 | (attr->sl & 0xf));
    av->base.fl_mlid      = attr->src_path_bits & TRV5_AV_FL_MLID_MASK;
    av->base.rlid         = sd_be16(attr->dlid);
    if (attr->is_global) {
        const uint8_t *g   = attr->grh.dgid.raw;
        av->grh.tclass     = attr->grh.traffic_class;
        av->grh.hop_limit  = attr->grh.hop_limit;
        // The GRH flag is set, the source GID index goes from bit 20 (always 0 after the check
        // above), and the low 20 bits hold the flow label.
        av->grh.grh_gid_fl = sd_be32(TRV5_AV_GRH | (uint32_t)attr->grh.sgid_index << 20 |
                                     (attr->grh.flow_label & 0xfffff));
        memcpy(av->grh.rgid, g, 16);
        if (sd_cfg.link_layer == IBV_LINK_LAYER_ETHERNET) {
            // The MAC is taken back out of the GID's modified EUI-64 interface identifier: bytes 8
            // to 10 and 13 to 15, with bit 1 of byte 8 flipped back and the two inserted bytes (11
            // and 12) skipped.
            uint8_t mac[6] = {(uint8_t)(g[8] ^ 2), g[9], g[10], g[13], g[14], g[15]};
            memcpy(av->grh.rmac, mac, 6);
        }
    }
    return &ah->super;
}

SD_API int ibv_destroy_ah(struct ibv_ah *ah)
{
    // The handle's reference on the PD is given back before the handle is freed; no lock is taken.
    sd_pd_of(ah->pd)->users.fetch_sub(1, std::memory_order_release);
    free(sd_container_of(ah, sd_ah, super));
    return 0;
}
