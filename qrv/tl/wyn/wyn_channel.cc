// The connected engine's channels: the common part of creation,
// connection and destruction, the endpoint's channel table, and the text of
// the wire header for packet traces.
#include <stdio.h>
#include <string.h>

#include "qrv/core/qrv.h"
#include "qrv/tl/wyn/wyn.h"

// Sets up an empty posted list: posted_ptail points at posted_head, so the first request appended
// through *posted_ptail becomes the head. Each send queue starts with max_send_wr free slots.
void qrv_wyn_channel_tx_init(qrv_wyn_ep_t *ep, struct ibv_qp *qp, uint32_t max_send_wr,
                             qrv_wyn_channel_tx_t *tx) noexcept
{
    tx->qp           = qp;
    tx->posted_head  = nullptr;
    tx->posted_ptail = &tx->posted_head;
    tx->signal       = 0;
    tx->max_send_wr  = max_send_wr;
    tx->qp_failed    = 0;
    // Each init overwrites the endpoint's copy, so the last one wins. Completion code compares a
    // send queue's count against this value to tell when every posted slot has come back.
    ep->tx.max_send_wr = max_send_wr;
    qrv_wyn_ep_pending_init(&tx->pending);
}

// The bucket comes from the low bits of the key, and the chain is walked comparing full keys. Two
// keys that differ only above the mask share a bucket and are told apart by that comparison.
// Returns null when no channel has the key.
qrv_wyn_channel_t *qrv_wyn_ep_find_channel(qrv_wyn_ep_t *ep, uint32_t hash_index) noexcept
{
    qrv_wyn_channel_t *channel = ep->channels[hash_index & QRV_WYN_HASH_MASK];

    while ((channel != nullptr) && (channel->hash_index != hash_index)) {
        channel = channel->next;
    }
    return channel;
}

static void qrv_wyn_ep_unhash_channel(qrv_wyn_ep_t *ep, qrv_wyn_channel_t *channel)
{
    // Walking a pointer to the link removes a bucket head and an inner entry in the same way. A
    // channel that is not in its bucket leaves the table as it was.
    qrv_wyn_channel_t **link = &ep->channels[qrv_wyn_channel_hash(channel)];

    while (*link != nullptr) {
        if (*link == channel) {
            *link = channel->next;
            return;
        }
        link = &(*link)->next;
    }
}

qrv_error_t qrv_wyn_channel_create(qrv_tl_ep_t *tl_ep, qrv_proto_conn_t *conn,
                                   qrv_wyn_channel_tx_t *channel_tx,
                                   const struct ibv_qp_cap *qp_cap,
                                   qrv_stats_node_t *stats_parent,
                                   qrv_wyn_channel_t *channel) noexcept
{
    qrv_wyn_ep_t *ep = qrv_wyn_ep(tl_ep);
    unsigned granted;

    qrv_trace_func("ep=%p conn=%p", (void *)ep, (void *)conn);
    qrv_tl_channel_init(&channel->super, tl_ep, conn);
    channel->eager_recv_count = 0;

    /* The adapter may grant more inline room than asked for; packets stay
     * within what both the grant and the inline buffers hold. */
    granted                     = qrv_min(qp_cap->max_inline_data, ep->tx.inline_room -
                                                                           (unsigned)sizeof(qrv_wyn_rdma_footer_t));
    // This keeps the adapter's raw grant, not the clamped value. Posting a control asserts its
    // length against it.
    channel->inline_granted     = qp_cap->max_inline_data;
    channel->super.max_send     = (unsigned)(ep->seg_size - sizeof(qrv_wyn_net_header_t));
    channel->super.max_send_sge = qrv_min(qp_cap->max_send_sge, (uint32_t)QRV_WYN_MAX_SGE);
    // When the header alone fills the granted room, this yields 0 rather than wrapping the
    // unsigned subtraction.
    channel->super.max_inline   = (granted > sizeof(qrv_wyn_net_header_t))
                                          ? granted - (unsigned)sizeof(qrv_wyn_net_header_t)
                                          : 0;

    // hash_index must be set before this call. On a duplicate key the channel is not linked, and
    // neither the channel count nor the progress chain is touched.
    if (qrv_wyn_ep_find_channel(ep, channel->hash_index) != nullptr) {
        qrv_error("Failed to hash connection");
        return QRV_ERR_IO_ERROR;
    }
    // New channels go to the front of their bucket's chain.
    channel->next = ep->channels[qrv_wyn_channel_hash(channel)];
    ep->channels[qrv_wyn_channel_hash(channel)] = channel;

    channel->flags              = 0;
    channel->eager_rdma_channel = nullptr;
    memset(&channel->eager_rdma_remote, 0, sizeof(channel->eager_rdma_remote));
    queue_head_init(&channel->rx.pending);
    queue_head_init(&channel->ctrls_pending);
    channel->rx.psn                = 0;
    channel->tx_psn                = 0;
    channel->tx                    = channel_tx;
    channel->pending_queue         = nullptr;
    channel->peer_atomic_va_offset = 0;
    channel->tm_bytes              = 0;
    channel->tm_completions        = 0;
    qrv_frag_pos_init(&channel->curr_op_pos);

    // Each created channel adds one progress registration, and destroy removes one.
    ++ep->num_channels;
    qrv_notifier_chain_add(&qrv_wyn_ep_context(ep)->progress_chain, qrv_wyn_ep_progress, ep);
    return QRV_OK;
}

qrv_error_t qrv_wyn_channel_connect(qrv_wyn_channel_t *channel,
                                    const qrv_wyn_channel_addr_t *dest_addr) noexcept
{
    qrv_wyn_ep_t *ep         = qrv_wyn_channel_ep(channel);
    qrv_registered_mm_t *mm  = ep->super.super.reg_mm;
    unsigned key_offset;

    /* The index selects a slot of the peer's memory keys: one past the
     * slots would read other bytes of the key as a remote key. */
    if (dest_addr->dev_index >= QRV_IB_MAX_DEVICES) {
        qrv_error("%s: peer adapter index %u is out of range (at most %d adapters)",
                  qrv_tl_name(ep->super.super.tl), (unsigned)dest_addr->dev_index,
                  QRV_IB_MAX_DEVICES);
        return QRV_ERR_INVALID_ADDR;
    }
    // Each adapter's key is a 4-byte slot after the registration's key offset. For example, with
    // an offset of 40 and dev_index 2, key_offset is 48. Without a registration the offset is 0.
    key_offset = (unsigned)(((mm != nullptr) ? mm->mem_key_offset : 0) +
                            sizeof(uint32_t) * dest_addr->dev_index);
    channel->super.peer_rkey_offset        = key_offset;
    // A peer that reports no atomic address offset uses the same key slot for atomics as for plain
    // RDMA.
    channel->super.peer_atomic_rkey_offset = (dest_addr->atomic_va_offset != 0)
                                                     ? key_offset + 16
                                                     : key_offset;
    channel->peer_atomic_va_offset         = dest_addr->atomic_va_offset;
    return QRV_OK;
}

void qrv_wyn_channel_get_address(qrv_wyn_channel_t *channel, uint32_t qp_num,
                                 qrv_wyn_channel_addr_t *addr) noexcept
{
    qrv_wyn_ep_t *ep = qrv_wyn_channel_ep(channel);

    // Zeroing first leaves every byte not assigned below, padding included, at zero.
    memset(addr, 0, sizeof(*addr));
    addr->port_addr        = ep->super.port_addr;
    addr->atomic_va_offset = ep->super.ibdev->atomic_va_offset;
    addr->qp_num           = qp_num;
    addr->dev_index        = (uint16_t)ep->super.ibdev->dev_index;
}

void qrv_wyn_channel_destroy(qrv_tl_channel_t *tl_channel) noexcept
{
    qrv_wyn_channel_t *channel = qrv_wyn_channel(tl_channel);
    qrv_wyn_ep_t *ep           = qrv_wyn_channel_ep(channel);
    qrv_wyn_send_ctrl_t *ctrl;
    qrv_proto_recv_seg_t *seg;

    // Teardown order matters. The channel leaves the progress chain, the count, the table and any
    // pending queue before its queued controls and held segments are freed.
    qrv_notifier_chain_remove(&qrv_wyn_ep_context(ep)->progress_chain, qrv_wyn_ep_progress, ep);
    /* Saturated: a replacement may give up a channel the count never had. */
    if (ep->num_channels > 0) {
        --ep->num_channels;
    }
    // Once it is unhashed, lookups by its key find nothing. Completions of its requests still in
    // flight then skip it when crediting traffic or failing channels.
    qrv_wyn_ep_unhash_channel(ep, channel);
    qrv_wyn_ep_pending_remove(channel);
    // The channel sits on the traffic list exactly while tm_completions is nonzero, so only then
    // is there a link to delete.
    if (channel->tm_completions != 0) {
        list_del(&channel->tm_link); /* its completions go uncredited */
    }
    if (channel->eager_rdma_channel != nullptr) {
        qrv_wyn_rdma_channel_destroy(channel->eager_rdma_channel);
    }
    while (!queue_is_empty(&channel->ctrls_pending)) {
        ctrl = queue_pull_elem_non_empty(&channel->ctrls_pending, qrv_wyn_send_ctrl_t, pending);
        qrv_mpool_put(ctrl);
    }
    /* Packets held for an earlier one that never came. */
    while (!queue_is_empty(&channel->rx.pending)) {
        seg = queue_pull_elem_non_empty(&channel->rx.pending, qrv_proto_recv_seg_t, queue);
        seg->release(seg);
    }
}

// buf must hold max + 1 bytes. Only a regular SEND moves data past the header and shrinks the
// size, so the caller can go on to dump its payload. Every other case sets data to null, meaning
// nothing follows.
void qrv_wyn_dump_header(const void **data_p, size_t *size_p, char *buf, size_t max) noexcept
{
    qrv_wyn_net_header_t neth;
    unsigned credits;

    if (*size_p < sizeof(neth)) {
        snprintf(buf, max + 1, "short packet of %zu bytes", *size_p);
        *data_p = nullptr;
        return;
    }
    memcpy(&neth, *data_p, sizeof(neth));
    // The packet type sits in the low bits of type_credits and the credit count in the bits above
    // the shift.
    credits = neth.type_credits >> QRV_WYN_PACKET_CREDITS_SHIFT;
    switch (neth.type_credits & QRV_WYN_PACKET_TYPE_MASK) {
    case QRV_WYN_PACKET_REG:
        snprintf(buf, max + 1, "SEND [psn %u cred %u]", neth.psn, credits);
        *data_p  = (const char *)*data_p + sizeof(neth);
        *size_p -= sizeof(neth);
        return;
    case QRV_WYN_PACKET_RDMA_RQ:
        snprintf(buf, max + 1, "RDMA_RQ [psn %u cred %u]", neth.psn, credits);
        break;
    case QRV_WYN_PACKET_CREDITS:
        snprintf(buf, max + 1, "CREDITS [psn %u cred %u]", neth.psn, credits);
        break;
    default:
        snprintf(buf, max + 1, "NOP []");
        break;
    }
    *data_p = nullptr;
}
