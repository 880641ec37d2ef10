// The UD zero-copy rendezvous at the endpoint: its lendable queue pairs,
// their completion queue and hash, lending and giving back (descriptor slots
// 9 and 10), and the queue pairs of a channel that goes.
#include <string.h>

#include "qrv/core/qrv.h"
#include "qrv/tl/ud/ud_zcopy.h"
#include "qrv/util/debug/memtrack.h"

// Growth step of the send handle pool: each chunk holds 64 handles, and the pool is created with
// no cap on the number of chunks (UINT_MAX).
#define QRV_UD_RNDV_SEND_HANDLES_PER_CHUNK 64

/* ---- hash ---- */

static inline unsigned qrv_ud_rndv_bucket(uint32_t qp_num)
{
    // The mask works as a modulo only while QRV_UD_RNDV_HASH_SIZE is a power of two. With a size
    // of 64, queue pair 0x1a5 lands in bucket 0x25 (37).
    return qp_num & (QRV_UD_RNDV_HASH_SIZE - 1);
}

// Walks one bucket chain and returns the first handle that matches both keys. Receive handles
// carry the all-ones channel id, so a send handle aimed at the same queue pair number is never
// returned for a receive lookup.
qrv_ud_rndv_handle_t *qrv_ud_rndv_hash_find(qrv_ud_ep_t *ep, uint32_t qp_num,
                                            uint32_t channel_id) noexcept
{
    qrv_ud_rndv_handle_t *handle;

    for (handle = ep->rndv.handles[qrv_ud_rndv_bucket(qp_num)]; handle != nullptr;
         handle = handle->next) {
        if ((handle->qp_num == qp_num) && (handle->channel_id == channel_id)) {
            return handle;
        }
    }
    return nullptr;
}

void qrv_ud_rndv_hash_insert(qrv_ud_ep_t *ep, qrv_ud_rndv_handle_t *handle) noexcept
{
    // The new handle goes at the chain head. Nothing checks for duplicates, so the caller must not
    // insert a handle that is already in the hash.
    qrv_ud_rndv_handle_t **head = &ep->rndv.handles[qrv_ud_rndv_bucket(handle->qp_num)];

    handle->next = *head;
    *head        = handle;
}

// Walks a pointer to each link so that removing the head and removing a later node take the same
// path. A handle that is not in the chain is left alone, so callers may remove without checking
// first.
void qrv_ud_rndv_hash_remove(qrv_ud_ep_t *ep, qrv_ud_rndv_handle_t *handle) noexcept
{
    qrv_ud_rndv_handle_t **link = &ep->rndv.handles[qrv_ud_rndv_bucket(handle->qp_num)];

    while (*link != nullptr) {
        if (*link == handle) {
            *link        = handle->next;
            // next is cleared so that a removed handle keeps no pointer into a live chain.
            handle->next = nullptr;
            return;
        }
        link = &(*link)->next;
    }
}

/* ---- progress references ---- */

void qrv_ud_ep_rndv_progress_ref(qrv_ud_ep_t *ep, qrv_ud_rndv_recv_t *handle) noexcept
{
    // The flag makes the reference idempotent per handle. progress_refs therefore counts handles,
    // and each handle adds at most one progress chain entry, which unref removes again.
    if (handle->flags & QRV_RNDV_FLAG_PROGRESS_REF) {
        return;
    }
    handle->flags |= QRV_RNDV_FLAG_PROGRESS_REF;
    ++ep->rndv.progress_refs;
    qrv_notifier_chain_add(&qrv_ib_ep_context(&ep->super)->progress_chain,
                           qrv_ud_ep_rndv_zcopy_progress, ep);
}

void qrv_ud_ep_rndv_progress_unref(qrv_ud_ep_t *ep, qrv_ud_rndv_recv_t *handle) noexcept
{
    if (!(handle->flags & QRV_RNDV_FLAG_PROGRESS_REF)) {
        return;
    }
    handle->flags &= ~QRV_RNDV_FLAG_PROGRESS_REF;
    --ep->rndv.progress_refs;
    qrv_notifier_chain_remove(&qrv_ib_ep_context(&ep->super)->progress_chain,
                              qrv_ud_ep_rndv_zcopy_progress, ep);
}

void qrv_ud_ep_rndv_ignored(qrv_ud_ep_t *ep, const char *why, uint32_t value) noexcept
{
    // Peer input that names nothing of ours only bumps a counter and logs a rate-limited warning.
    // The caller then drops that input.
    qrv_ud_stat_add(ep->stats, QRV_UD_EP_STAT_RNDV_IGNORED, 1);
    qrv_log_ratelimited(&ep->rndv.ignored_log, QRV_LOG_LEVEL_WARN,
                        "ud ep %p: ignored rendezvous input: %s (%u)", (void *)ep, why, value);
}

/* ---- set-up ---- */

/* The limits of the options and of the adapter, each cut with a warning. */
static qrv_error_t qrv_ud_ep_rndv_limits(qrv_ud_ep_t *ep)
{
    const qrv_ib_dev_t *ibdev = ep->super.ibdev;
    // Clamping to at least 1 keeps a device that reports zero from producing a zero limit. It also
    // keeps the division at the end nonzero, because win_size is already at least 1.
    unsigned max_qp_wr        = (unsigned)qrv_max(ibdev->dev_attr.max_qp_wr, 1);
    unsigned max_cqe          = (unsigned)qrv_max(ibdev->dev_attr.max_cqe, 1);

    // Checked first, before any limit arithmetic uses the window size.
    if (ep->rndv.win_size == 0) {
        qrv_error("UD RNDV_ZCOPY_WIN_SIZE must be at least 1");
        return QRV_ERR_INVALID_PARAM;
    }
    if (ep->rndv.num_qps > QRV_UD_RNDV_MAX_QPS) {
        qrv_warn("The value specified for number RNDV QPs (%u) is too big, set to %u",
                 ep->rndv.num_qps, QRV_UD_RNDV_MAX_QPS);
        ep->rndv.num_qps = QRV_UD_RNDV_MAX_QPS;
    }
    if (ep->rndv.win_size > max_qp_wr) {
        qrv_warn("The value specified for RNDV window size (%u) is too big, set to %u",
                 ep->rndv.win_size, max_qp_wr);
        ep->rndv.win_size = max_qp_wr;
    }
    // The product is taken in 64 bits so that a large window times up to 1024 queue pairs cannot
    // wrap. Example: window 256, 200 queue pairs, max_cqe 32768. Then 51200 > 32768, so the window
    // stays 256 and num_qps becomes 32768/256 = 128.
    if ((uint64_t)ep->rndv.win_size * ep->rndv.num_qps > max_cqe) {
        qrv_warn("The value of (rndv window size * number RNDV QPs)=%u cannot be greater than "
                 "%d, set to (1024 * 32)",
                 ep->rndv.win_size * ep->rndv.num_qps, ibdev->dev_attr.max_cqe);
        /* A fixed 1024 x 32 could exceed the very limits just checked: the
         * count is what the completion queue holds at this window. */
        ep->rndv.win_size = qrv_min(ep->rndv.win_size, max_cqe);
        ep->rndv.num_qps  = qrv_max(max_cqe / ep->rndv.win_size, 1u);
        qrv_warn("using %u RNDV QPs with a window of %u", ep->rndv.num_qps, ep->rndv.win_size);
    }
    return QRV_OK;
}

static void qrv_ud_rndv_recv_destroy(qrv_ud_rndv_recv_t *handle)
{
    // The memory region is deregistered before the buffer it covers is freed. Each resource is
    // released only if it exists, so a handle that was never built, because calloc zeroed it,
    // passes through harmlessly.
    if ((handle->recv_win.tmp.mr != nullptr) && (ibv_dereg_mr(handle->recv_win.tmp.mr) != 0)) {
        qrv_warn("failed to deregister rndv recv window tmp buff: %m");
    }
    qrv_free(handle->recv_win.tmp.buff);
    qrv_free(handle->recv_win.buffs);
    qrv_free(handle->recv_win.indexes);
    if ((handle->qp != nullptr) && (ibv_destroy_qp(handle->qp) != 0)) {
        qrv_warn("failed to destroy rndv QP: %m");
    }
    // Zeroing makes a second release of the same handle find nothing to free.
    memset(handle, 0, sizeof(*handle));
}

static struct ibv_qp *qrv_ud_ep_rndv_qp_create(qrv_ud_ep_t *ep)
{
    struct ibv_qp_init_attr attr;
    struct ibv_qp *qp;

    memset(&attr, 0, sizeof(attr));
    // Sends use the endpoint's send completion queue and allow one work request. Receives go to
    // the shared rendezvous queue. One window at most is posted per queue pair (max_recv_wr =
    // win_size), and each receive has two scatter entries: the GRH, then one MTU of data.
    attr.send_cq          = ep->tx.cq;
    attr.recv_cq          = ep->rndv.cq;
    attr.qp_type          = IBV_QPT_UD;
    attr.sq_sig_all       = 0;
    attr.cap.max_send_wr  = 1;
    attr.cap.max_send_sge = 1;
    attr.cap.max_recv_wr  = ep->rndv.win_size;
    attr.cap.max_recv_sge = 2;
    qp = ibv_create_qp(ep->super.ibdev->pd, &attr);
    if (qp == nullptr) {
        return nullptr;
    }
    // A queue pair that cannot reach RTS is destroyed here, so the caller sees only NULL.
    if (qrv_ib_ud_qp_to_rts(qp, ep->super.port_num) != 0) {
        ibv_destroy_qp(qp);
        return nullptr;
    }
    return qp;
}

static qrv_error_t qrv_ud_rndv_recv_create(qrv_ud_ep_t *ep, qrv_ud_rndv_recv_t *handle)
{
    unsigned win_size = ep->rndv.win_size;

    // A fresh queue pair starts its serial numbers at 0. Later lends keep counting from wherever
    // the previous transfer left base_sn.
    handle->recv_win.base_sn = 0;
    handle->qp               = qrv_ud_ep_rndv_qp_create(ep);
    if (handle->qp == nullptr) {
        qrv_error("failed to create rndv QP: %m");
        return QRV_ERR_IO_ERROR;
    }
    handle->super.qp_num = handle->qp->qp_num;

    handle->recv_win.indexes = (int *)qrv_malloc(win_size * sizeof(int),
                                                 "rndv recv window indexes array");
    // The buffs array has win_size + 1 entries; the extra last entry is the spare slot that
    // validation cycles fragments through.
    handle->recv_win.buffs   = (qrv_ud_rndv_window_buff_t *)qrv_calloc(
            win_size + 1, sizeof(qrv_ud_rndv_window_buff_t), "rndv recv window buffers array");
    handle->recv_win.tmp.buff = (char *)qrv_malloc(2 * (size_t)ep->port_mtu,
                                                   "rndv recv window tmp buff");
    if ((handle->recv_win.indexes == nullptr) || (handle->recv_win.buffs == nullptr) ||
        (handle->recv_win.tmp.buff == nullptr)) {
        qrv_error("failed to allocate memory");
        return QRV_ERR_NO_MEMORY;
    }

    // Only the first MTU of the scratch is registered, because that is where the adapter writes a
    // short last fragment. The second MTU is the spare slot's memory, and it is written only by
    // memcpy.
    handle->recv_win.tmp.mr = ibv_reg_mr(ep->super.ibdev->pd, handle->recv_win.tmp.buff,
                                         ep->port_mtu, IBV_ACCESS_LOCAL_WRITE);
    if (handle->recv_win.tmp.mr == nullptr) {
        qrv_error("failed to register rndv recv window tmp buff: %m");
        return QRV_ERR_IO_ERROR;
    }
    handle->recv_win.buffs[win_size].addr = handle->recv_win.tmp.buff + ep->port_mtu;
    // The handle joins the free list only once fully built. On an earlier failure, the caller's
    // release frees the partial state.
    list_insert_before(&ep->rndv.free_qps, &handle->list);
    return QRV_OK;
}

/* Releases what exists of the set-up: it serves both a failed set-up and
 * the endpoint's destruction. */
static void qrv_ud_ep_rndv_release(qrv_ud_ep_t *ep)
{
    if (ep->rndv.qps != nullptr) {
        // All num_qps entries are destroyed, including ones a failed set-up never reached; calloc
        // left those zeroed.
        for (unsigned i = 0; i < ep->rndv.num_qps; ++i) {
            qrv_ud_rndv_recv_destroy(&ep->rndv.qps[i]);
        }
        qrv_free(ep->rndv.qps);
        ep->rndv.qps = nullptr;
    }
    if ((ep->rndv.grh_mr != nullptr) && (ibv_dereg_mr(ep->rndv.grh_mr) != 0)) {
        qrv_warn("failed to deregister rndv GRH buffer: %m");
    }
    ep->rndv.grh_mr = nullptr;
    qrv_free(ep->rndv.grh_buff);
    ep->rndv.grh_buff = nullptr;
    if ((ep->rndv.cq != nullptr) && (ibv_destroy_cq(ep->rndv.cq) != 0)) {
        qrv_warn("failed to destroy rndv cq: %m");
    }
    ep->rndv.cq = nullptr;
    if (ep->rndv.send_handles != nullptr) {
        qrv_mpool_destroy(ep->rndv.send_handles);
        ep->rndv.send_handles = nullptr;
    }
    // Zero queue pairs turns qrv_ud_rndv_enabled off, so later cleanup calls return early.
    ep->rndv.num_qps = 0;
}

qrv_error_t qrv_ud_ep_prepare_rndv_struct(qrv_ud_ep_t *ep) noexcept
{
    const qrv_ud_ep_opts_t *opts = qrv_ud_ep_opts(ep);
    qrv_error_t status;

    // The free list is initialised before the enable check. A disabled endpoint thus still has a
    // valid, empty list, and qrv_ud_prepare_for_rdma reports NO_PROGRESS instead of touching
    // garbage.
    memset(&ep->rndv, 0, sizeof(ep->rndv));
    list_head_init(&ep->rndv.free_qps);
    if (!opts->zcopy_rndv.enable) {
        return QRV_OK;
    }

    ep->rndv.num_qps              = opts->zcopy_rndv.num_qps;
    ep->rndv.win_size             = opts->zcopy_rndv.win_size;
    ep->rndv.timeout              = qrv_time_from_sec(opts->zcopy_rndv.win_timeout);
    ep->rndv.frag_drop_rate       = opts->zcopy_rndv.frag_drop_rate;
    ep->rndv.frag_unexpected_rate = opts->zcopy_rndv.frag_unexpected_rate;
    status = qrv_ud_ep_rndv_limits(ep);
    if (status != QRV_OK) {
        // Cleared so that an endpoint whose limits were rejected counts as disabled.
        ep->rndv.num_qps = 0;
        return status;
    }
    if (ep->rndv.num_qps == 0) {
        /* No queue pair to lend: nothing is offered. */
        return QRV_OK;
    }

    status = qrv_mpool_create("ud_rndv_send_handles", sizeof(qrv_ud_rndv_send_t), 0,
                              QRV_CACHELINE_SIZE, QRV_UD_RNDV_SEND_HANDLES_PER_CHUNK, UINT_MAX,
                              nullptr, qrv_mpool_chunk_malloc, qrv_mpool_chunk_free, nullptr,
                              nullptr, &ep->rndv.send_handles);
    if (status != QRV_OK) {
        goto err;
    }

    // Each queue pair holds at most win_size posted receives, so win_size × num_qps completion
    // entries cover every receive that can be outstanding at once.
    ep->rndv.cq = qrv_ib_create_recv_cq(ep->super.ibdev,
                                        (int)(ep->rndv.win_size * ep->rndv.num_qps), nullptr, 0,
                                        nullptr);
    if (ep->rndv.cq == nullptr) {
        qrv_error("failed to create recv cq: %m");
        status = QRV_ERR_IO_ERROR;
        goto err;
    }

    ep->rndv.qps = (qrv_ud_rndv_recv_t *)qrv_calloc(ep->rndv.num_qps, sizeof(qrv_ud_rndv_recv_t),
                                                    "UD RNDV QPs array");
    if (ep->rndv.qps == nullptr) {
        qrv_error("failed to allocate memory for UD RNDV QPs array");
        status = QRV_ERR_NO_MEMORY;
        goto err;
    }
    for (unsigned i = 0; i < ep->rndv.num_qps; ++i) {
        status = qrv_ud_rndv_recv_create(ep, &ep->rndv.qps[i]);
        if (status != QRV_OK) {
            goto err;
        }
    }

    ep->rndv.grh_buff = qrv_malloc(QRV_UD_GRH_LEN, "rndv grh buff");
    if (ep->rndv.grh_buff == nullptr) {
        status = QRV_ERR_NO_MEMORY;
        goto err;
    }
    ep->rndv.grh_mr = ibv_reg_mr(ep->super.ibdev->pd, ep->rndv.grh_buff, QRV_UD_GRH_LEN,
                                 IBV_ACCESS_LOCAL_WRITE);
    if (ep->rndv.grh_mr == nullptr) {
        qrv_error("failed to register rndv GRH buffer: %m");
        status = QRV_ERR_IO_ERROR;
        goto err;
    }

    // One zero-copy RDMA is capped at a full window, for example 64 × 4096 = 256 KiB.
    ep->super.super.max_zcopy_rdma    = (size_t)ep->rndv.win_size * ep->port_mtu;
    ep->super.super.rndv_sw_rdma_mask = 1;
    qrv_debug("ep %p: %u rndv QPs, window %u", (void *)ep, ep->rndv.num_qps, ep->rndv.win_size);
    return QRV_OK;

err:
    /* A release tolerant of partial state undoes whatever was made. */
    qrv_ud_ep_rndv_release(ep);
    return status;
}

void qrv_ud_ep_cleanup_rndv_struct(qrv_ud_ep_t *ep) noexcept
{
    if (!qrv_ud_rndv_enabled(ep)) {
        return;
    }
    /* Transfers whose channels went with receives still draining: their
     * queue pairs go now, and with them anything they could still write. */
    while (ep->rndv.progress_refs > 0) {
        --ep->rndv.progress_refs;
        qrv_notifier_chain_remove(&qrv_ib_ep_context(&ep->super)->progress_chain,
                                  qrv_ud_ep_rndv_zcopy_progress, ep);
    }
    qrv_ud_ep_rndv_release(ep);
}

/* ---- channels ---- */

void qrv_ud_channel_rndv_init(qrv_ud_channel_t *channel) noexcept
{
    list_head_init(&channel->rndv.resp_list);
    channel->rndv.send.desc     = nullptr;
    channel->rndv.send.win_time = 0;
    // A new channel's sender starts expecting a new window, with no send handle and no window
    // time.
    channel->rndv.send.flags    = QRV_UD_RNDV_SEND_FLAG_WIN_NEW;
}

void qrv_ud_rndv_recv_put(qrv_ud_ep_t *ep, qrv_ud_rndv_recv_t *handle) noexcept
{
    qrv_ud_rndv_recv_drop_response(handle);
    // With the handle out of the hash, any later completion on this queue pair finds nothing and
    // is counted as ignored.
    qrv_ud_rndv_hash_remove(ep, &handle->super);
    qrv_ud_ep_rndv_progress_unref(ep, handle);
    handle->channel = nullptr;
    handle->flags   = 0;
    list_insert_before(&ep->rndv.free_qps, &handle->list);
}

/* The queue pair comes back at once when nothing is posted on it, else
 * after the receives still posted into the buffer have drained. */
static void qrv_ud_rndv_recv_reclaim(qrv_ud_ep_t *ep, qrv_ud_rndv_recv_t *handle)
{
    qrv_ud_rndv_recv_drop_response(handle);
    handle->channel  = nullptr;
    // RECLAIM is set before the flush test so that a flush already draining ends in
    // qrv_ud_rndv_recv_put when it finishes. The same flag stops any further window from being
    // posted or answered.
    handle->flags   |= QRV_RNDV_FLAG_RECLAIM;
    if (handle->flags & QRV_RNDV_FLAG_WIN_UNDER_FLUSH) {
        return;
    }
    if (handle->num_posted == 0) {
        qrv_ud_rndv_recv_put(ep, handle);
        return;
    }
    // The progress reference keeps the rendezvous completion queue polled while the error state
    // drains the receives still posted.
    qrv_ud_ep_rndv_progress_ref(ep, handle);
    qrv_ud_rndv_recv_flush(ep, handle);
}

void qrv_ud_channel_rndv_cleanup(qrv_ud_channel_t *channel) noexcept
{
    qrv_ud_ep_t *ep = qrv_ud_channel_ep(channel);
    qrv_ud_rndv_send_t *desc = channel->rndv.send.desc;

    if (!qrv_ud_rndv_enabled(ep)) {
        return;
    }
    if (desc != nullptr) {
        qrv_ud_rndv_hash_remove(ep, &desc->super);
        qrv_mpool_put(desc);
        channel->rndv.send.desc = nullptr;
    }
    // Every lent queue pair is scanned, because only the handle records which channel borrowed it.
    for (unsigned i = 0; i < ep->rndv.num_qps; ++i) {
        if (ep->rndv.qps[i].channel == channel) {
            qrv_ud_rndv_recv_reclaim(ep, &ep->rndv.qps[i]);
        }
    }
}

/* ---- descriptor slots ---- */

qrv_error_t qrv_ud_prepare_for_rdma(qrv_tl_channel_t *tl_channel, qrv_mem_region_t *region,
                                    qrv_proto_rndv_sge_t *recv_sg) noexcept
{
    qrv_ud_channel_t *channel = qrv_ud_channel(tl_channel);
    qrv_ud_ep_t *ep           = qrv_ud_channel_ep(channel);
    qrv_ud_rndv_recv_t *handle;

    // Both refusals happen before a handle is taken, so there is nothing to undo on either path.
    if (list_is_empty(&ep->rndv.free_qps)) {
        qrv_ud_stat_add(ep->stats, QRV_UD_EP_STAT_RNDV_POOL_EMPTY, 1);
        return QRV_ERR_NO_PROGRESS;
    }
    if (recv_sg->length == 0) {
        return QRV_ERR_NO_PROGRESS;   /* a window needs one receive at least */
    }

    // Handles are taken from the head, and qrv_ud_rndv_recv_put appends at the tail, so queue
    // pairs are reused in FIFO order.
    handle = list_head_elem(&ep->rndv.free_qps, qrv_ud_rndv_recv_t, list);
    list_del(&handle->list);
    list_head_init(&handle->list);

    handle->super.channel_id  = QRV_UD_RNDV_RECV_CHANNEL_ID;
    handle->super.next_index  = 0;
    handle->super.transaction = 0;
    handle->super.qp_num      = handle->qp->qp_num;
    handle->buff.offset       = 0;
    handle->buff.length       = recv_sg->length;
    handle->buff.address      = (char *)(uintptr_t)recv_sg->address;
    handle->buff.lkey         = qrv_tl_ep_get_lkey(&ep->super.super, region);
    handle->flags             = 0;
    // UINT32_MAX marks "no window confirmed yet" for the ACK and NACK serial number.
    handle->ack_sn            = UINT32_MAX;
    handle->num_to_flush      = 0;
    handle->channel           = channel;
    // The key packs the queue pair with its current base_sn. For example, queue pair 0x1234 at
    // base_sn 40 gives 0x0000123400000028. A key left over from an earlier lend of the same queue
    // pair therefore differs from this one.
    handle->rkey = qrv_ud_rndv_key_pack(handle->super.qp_num, handle->recv_win.base_sn);
    /* All ones is "no key"; a queue pair number is 24 bits, so never. */
    recv_sg->remote.key = handle->rkey;

    // The first window is posted and the handle made findable before the progress reference starts
    // polling. Completions are reaped only in progress, so none can arrive before the hash holds
    // the handle.
    qrv_ud_post_rndv_zcopy_window(ep, handle);
    qrv_ud_rndv_hash_insert(ep, &handle->super);
    qrv_ud_ep_rndv_progress_ref(ep, handle);
    return QRV_OK;
}

void qrv_ud_release_rdma(qrv_tl_channel_t *tl_channel, uint64_t rkey) noexcept
{
    qrv_ud_channel_t *channel = qrv_ud_channel(tl_channel);
    qrv_ud_ep_t *ep           = qrv_ud_channel_ep(channel);
    // The upper 32 bits name the queue pair and the lower 32 bits the base serial number,
    // mirroring qrv_ud_rndv_key_pack.
    qrv_ud_rndv_key_t key     = qrv_ud_rndv_key_unpack(rkey);
    qrv_ud_rndv_recv_t *handle;

    /* The key comes from the peer: one that names no queue pair lent to
     * this channel for this key frees nothing. */
    handle = (qrv_ud_rndv_recv_t *)qrv_ud_rndv_hash_find(ep, key.qp_num,
                                                         QRV_UD_RNDV_RECV_CHANNEL_ID);
    if (handle == nullptr) {
        qrv_ud_ep_rndv_ignored(ep, "Unknown rndv transaction with id", key.qp_num);
        return;
    }
    // The full key is compared, not just the queue pair. A release of an older key fails this test
    // because base_sn has moved on since, and so does a release from a different channel.
    if ((handle->channel != channel) || (handle->rkey != rkey)) {
        qrv_ud_ep_rndv_ignored(ep, "release of a queue pair lent elsewhere", key.qp_num);
        return;
    }

    qrv_ud_rndv_recv_drop_response(handle);
    // Once this window's pending answer is dropped, the channel's RNDV_CTRL flag may no longer be
    // owed.
    qrv_ud_channel_rndv_ctrl_done(channel);
    /* A sender never reports done before the last window's ACK, which
     * follows the last completion; a peer that does anyway must not leave
     * receives posted into a buffer that is given back. */
    if (handle->num_posted != 0) {
        qrv_ud_rndv_recv_reclaim(ep, handle);
        return;
    }
    qrv_ud_rndv_recv_put(ep, handle);
}
