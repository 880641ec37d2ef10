// The connected engine's progress and receive side: polling the receive
// completion queue, keeping the shared receive queue filled (and growing it
// after limit events), finding a packet's channel, and delivering data
// packets to the protocol strictly in sequence order.
#include <string.h>

#include "qrv/core/qrv.h"
#include "qrv/proto/proto_tl.h"
#include "qrv/tl/wyn/wyn.h"

/* ---- posting receives ---- */

static unsigned qrv_wyn_ep_post_portion(qrv_wyn_ep_t *ep, unsigned want)
{
    struct ibv_recv_wr *bad_wr, *next;
    qrv_wyn_recv_skb_t *skb;
    unsigned count = 0;
    int ret;

    while (count < want) {
        skb = (qrv_wyn_recv_skb_t *)qrv_mpool_get(ep->rx.skb_mpool);
        if (skb == nullptr) {
            break;
        }
        ep->rx.recv_wr[count].wr_id = (uintptr_t)skb;
        ep->rx.sge[count].lkey      = skb->lkey;
        ep->rx.sge[count].addr      = (uintptr_t)qrv_wyn_recv_skb_data(skb);
        ep->rx.dataq[ep->rx.dataq_head] = qrv_wyn_recv_skb_data(skb);
        if (++ep->rx.dataq_head == ep->rx.queue_len) {
            ep->rx.dataq_head = 0;
        }
        ++count;
    }
    if (count == 0) {
        /* Retried on every progress pass: say it once per dry spell. */
        if (!ep->rx.pool_dry) {
            qrv_warn("Recv memory pool is empty - nothing to post");
            ep->rx.pool_dry = 1;
        }
        return 0;
    }
    ep->rx.pool_dry = 0;

    qrv_trace_data("%p: posting %u receives (outstanding: %u thresh: %u)", (void *)ep, want,
                   ep->rx.outstanding, ep->rx.thresh);
    next                              = ep->rx.recv_wr[count - 1].next;
    ep->rx.recv_wr[count - 1].next    = nullptr;
    ret                               = ibv_post_srq_recv(ep->srq, ep->rx.recv_wr, &bad_wr);
    if (ret != 0) {
        qrv_fatal("ibv_post_recv() returned %d: %m", ret);
    }
    ep->rx.recv_wr[count - 1].next = next;
    ep->rx.outstanding            += count;
    return count;
}

void qrv_wyn_ep_post_receives(qrv_wyn_ep_t *ep) noexcept
{
    unsigned posted, want;

    if (ep->rx.srq_fill_size <= ep->rx.outstanding) {
        return;
    }
    want = ep->rx.srq_fill_size - ep->rx.outstanding;
    qrv_trace_func("ep=%p, num_wr=%d", (void *)ep, (int)want);
    while (want > 0) {
        posted = qrv_wyn_ep_post_portion(ep, qrv_min(want, (unsigned)QRV_WYN_RECV_PORTION));
        if (posted == 0) {
            break;
        }
        want -= posted;
        if (posted < QRV_WYN_RECV_PORTION && want > 0) {
            break; /* the pool ran dry */
        }
    }
}

/* The growth after a limit event. The fill size never shrinks: the factor
 * was clamped to at least 1. */
void qrv_wyn_ep_srq_resize(qrv_wyn_ep_t *ep) noexcept
{
    double grown = ep->rx.queue_len * ep->rx.srq_resize_factor + 0.5;
    unsigned fill;

    ep->rx.srq_need_resize.store(0, std::memory_order_relaxed);
    fill = (grown >= (double)ep->rx.queue_len) ? ep->rx.queue_len : (unsigned)grown;
    if (fill > ep->rx.srq_fill_size) {
        ep->rx.srq_fill_size = fill;
    }
    ep->rx.thresh    = qrv_wyn_refill_thresh(ep->rx.srq_fill_size);
    ep->rx.srq_limit = qrv_wyn_srq_limit(ep->rx.srq_fill_size);
    qrv_debug("%p: shared receive queue grows to %u (threshold %u)", (void *)ep,
              ep->rx.srq_fill_size, ep->rx.thresh);
    qrv_wyn_ep_post_receives(ep);
    if (ep->rx.srq_fill_size < ep->rx.queue_len) {
        qrv_wyn_ep_set_srq_limit(ep);
    }
}

/* ---- delivery ---- */

static qrv_wyn_psn_t qrv_wyn_seg_psn(const qrv_proto_recv_seg_t *seg)
{
    qrv_wyn_net_header_t neth;

    memcpy(&neth, (const uint8_t *)seg->data - sizeof(neth), sizeof(neth));
    return neth.psn;
}

static void qrv_wyn_process_pending_recv(qrv_wyn_channel_t *channel)
{
    qrv_proto_recv_seg_t *seg;

    while (!queue_is_empty(&channel->rx.pending)) {
        seg = queue_head_elem_non_empty(&channel->rx.pending, qrv_proto_recv_seg_t, queue);
        if (qrv_wyn_seg_psn(seg) != channel->rx.psn) {
            break;
        }
        ++channel->rx.psn;
        queue_pull_non_empty(&channel->rx.pending);
        qrv_proto_conn_process_receive(channel->super.conn, seg, seg->data);
    }
}

static void qrv_wyn_create_eager_rdma_remote(qrv_wyn_channel_t *channel,
                                             const qrv_wyn_net_header_t *header, uint32_t len)
{
    qrv_wyn_ep_t *ep = qrv_wyn_channel_ep(channel);
    qrv_wyn_rdma_req_t req;

    if (len < sizeof(req)) {
        qrv_tl_channel_log(QRV_LOG_LEVEL_ERROR, &channel->super,
                           "dropped a ring announcement of %u bytes (%zu expected)", len,
                           sizeof(req));
        return;
    }
    /* Both sides size rings alike. Without rings of our own (eager RDMA
     * off, or out-of-order placement on our queue pairs) a peer's ring is
     * not used. */
    if ((channel->eager_rdma_remote.base != 0) || (ep->eager_rdma.buffs_num == 0)) {
        return;
    }
    memcpy(&req, header, sizeof(req));
    channel->eager_rdma_remote.base   = req.base;
    channel->eager_rdma_remote.rkey   = req.rkey;
    channel->eager_rdma_remote.head   = 0;
    channel->eager_rdma_remote.tokens = ep->eager_rdma.buffs_num;
}

/* A peer never returns more slots than its ring has: more would let this
 * side overwrite slots the peer still holds. */
static void qrv_wyn_add_tokens(qrv_wyn_channel_t *channel, unsigned credits)
{
    unsigned buffs_num = qrv_wyn_channel_ep(channel)->eager_rdma.buffs_num;
    unsigned tokens    = channel->eager_rdma_remote.tokens + credits;

    channel->eager_rdma_remote.tokens = (uint16_t)qrv_min(tokens, buffs_num);
}

/* Sequence numbers have 16 bits. What a channel has in flight and not yet
 * delivered is bounded by the receive buffers, ring slots and send queue
 * entries, far below half of that space; so a number up to half the space
 * behind the expected one was delivered already. */
static inline int qrv_wyn_psn_is_behind(qrv_wyn_psn_t psn, qrv_wyn_psn_t expected)
{
    return (int16_t)(uint16_t)(psn - expected) < 0;
}

/* A data packet whose sequence number was delivered already can never be
 * due again: held, it would stay for the channel's whole life and stop the
 * held packets queued behind it, which are only looked at in order. */
static void qrv_wyn_drop_stale(qrv_wyn_channel_t *channel, qrv_wyn_psn_t psn,
                               qrv_proto_recv_seg_t *seg)
{
    ++qrv_wyn_channel_ep(channel)->rx.stale_psn;
    qrv_tl_channel_log(QRV_LOG_LEVEL_DEBUG, &channel->super,
                       "dropped a data packet of sequence %u, already delivered (next is %u)",
                       (unsigned)psn, (unsigned)channel->rx.psn);
    seg->release(seg);
}

void qrv_wyn_process_recv_packet(qrv_wyn_channel_t *channel, qrv_wyn_net_header_t *header,
                                 qrv_proto_recv_seg_t *seg) noexcept
{
    const qrv_tl_t *tl = channel->super.ep->tl;
    qrv_wyn_net_header_t neth;
    unsigned type;

    memcpy(&neth, header, sizeof(neth));
    if (channel->eager_rdma_remote.base != 0) {
        qrv_wyn_add_tokens(channel, neth.type_credits >> QRV_WYN_PACKET_CREDITS_SHIFT);
    }

    type = neth.type_credits & QRV_WYN_PACKET_TYPE_MASK;
    switch (type) {
    case QRV_WYN_PACKET_REG:
        seg->data = header + 1;
        seg->len -= sizeof(neth);
        if (neth.psn == channel->rx.psn) {
            qrv_tl_trace_rx(tl, &channel->super, header, seg->len + sizeof(neth), nullptr);
            ++channel->rx.psn;
            qrv_proto_conn_process_receive(channel->super.conn, seg, seg->data);
            if (!queue_is_empty(&channel->rx.pending)) {
                qrv_wyn_process_pending_recv(channel);
            }
        } else if (qrv_wyn_psn_is_behind(neth.psn, channel->rx.psn)) {
            qrv_wyn_drop_stale(channel, neth.psn, seg);
        } else {
            qrv_tl_trace_rx(tl, &channel->super, header, seg->len + sizeof(neth), "ooo");
            queue_push(&channel->rx.pending, &seg->queue);
        }
        break;
    case QRV_WYN_PACKET_RDMA_RQ:
        qrv_wyn_create_eager_rdma_remote(channel, header, seg->len);
        [[fallthrough]];
    case QRV_WYN_PACKET_CREDITS:
        qrv_tl_trace_rx(tl, &channel->super, header, seg->len, nullptr);
        seg->release(seg);
        break;
    default:
        /* A peer never sends this type: drop it rather than trust it. */
        qrv_tl_channel_log(QRV_LOG_LEVEL_DEBUG, &channel->super, "Unknown packet type %d",
                           (int)type);
        seg->release(seg);
        break;
    }
}

static void qrv_wyn_ep_handle_rx(qrv_wyn_ep_t *ep, qrv_wyn_recv_skb_t *skb,
                                 const struct ibv_wc *wc)
{
    qrv_wyn_net_header_t *header = (qrv_wyn_net_header_t *)qrv_wyn_recv_skb_data(skb);
    qrv_wyn_channel_t *channel;

    qrv_trace_poll("%s(ep=%p skb=%p)", __func__, (void *)ep, (void *)skb);
    channel = qrv_wyn_ep_find_channel(ep, ep->ops->get_hash(header, wc));
    if (channel == nullptr) {
        /* A peer still sending to a channel we destroyed. */
        ++ep->rx.unknown_key;
        qrv_debug("%p: receive of %u bytes names no channel", (void *)ep, wc->byte_len);
        qrv_mpool_put(skb);
        return;
    }
    if (wc->byte_len < sizeof(qrv_wyn_net_header_t)) {
        qrv_tl_channel_log(QRV_LOG_LEVEL_DEBUG, &channel->super,
                           "dropped a packet of %u bytes", wc->byte_len);
        qrv_mpool_put(skb);
        return;
    }
    skb->seg.len = wc->byte_len;

    if ((channel->eager_rdma_channel == nullptr) &&
        (ep->eager_rdma.connected < ep->eager_rdma.max_channels) &&
        (skb->seg.len < ep->eager_rdma.buff_length)) {
        if ((++channel->eager_recv_count == ep->eager_rdma.threshold) &&
            !(channel->flags & QRV_WYN_CHANNEL_FLUSH)) {
            qrv_wyn_rdma_channel_connect(channel);
        }
    }
    qrv_wyn_process_recv_packet(channel, header, &skb->seg);
}

unsigned qrv_wyn_ep_poll_rx(qrv_wyn_ep_t *ep) noexcept
{
    struct ibv_wc wc[QRV_WYN_POLL_MAX];
    qrv_wyn_recv_skb_t *skb;
    int n;

    __builtin_prefetch(ep->rx.dataq[ep->rx.dataq_tail]);
    n = ibv_poll_cq(ep->recv_cq, (int)ep->rx.poll_batch, wc);
    if (n < 0) {
        qrv_fatal("error polling CQ: %m");
    }
    if (n == 0) {
        return 0;
    }

    ep->rx.outstanding -= (unsigned)n;
    ep->rx.dataq_tail  += (unsigned)n;
    if (ep->rx.dataq_tail >= ep->rx.queue_len) {
        ep->rx.dataq_tail -= ep->rx.queue_len;
    }

    /* Refill before the protocol works on the batch. */
    if (ep->rx.outstanding < ep->rx.thresh) {
        if (ep->rx.srq_need_resize.load(std::memory_order_relaxed)) {
            qrv_wyn_ep_srq_resize(ep);
        } else {
            qrv_wyn_ep_post_receives(ep);
        }
    }

    for (int i = 0; i < n; ++i) {
        skb = (qrv_wyn_recv_skb_t *)(uintptr_t)wc[i].wr_id;
        if (i + 1 < n) {
            __builtin_prefetch(qrv_wyn_recv_skb_data((qrv_wyn_recv_skb_t *)(uintptr_t)wc[i + 1].wr_id));
        }
        if (wc[i].status == IBV_WC_SUCCESS) {
            qrv_wyn_ep_handle_rx(ep, skb, &wc[i]);
        } else if (wc[i].status == IBV_WC_WR_FLUSH_ERR) {
            qrv_mpool_put(skb);
        } else {
            qrv_fatal("receive completion with error: %s", ibv_wc_status_str(wc[i].status));
        }
    }
    return (unsigned)n;
}

void qrv_wyn_ep_progress(void *arg) noexcept
{
    qrv_wyn_ep_t *ep = static_cast<qrv_wyn_ep_t *>(arg);

    qrv_trace_poll("%s(ep=%p)", __func__, (void *)ep);
    qrv_wyn_ep_poll_rx(ep);
    if (ep->tx.total_sig_outstand > 0) {
        qrv_wyn_ep_poll_tx(ep);
    }
    qrv_wyn_ep_tm_update(ep);
    if (ep->qp_errors.head.load(std::memory_order_acquire) != ep->qp_errors.tail) {
        qrv_wyn_ep_fail_qp_errors(ep);
    }
    /* A refill that found the pool dry tries again here: the protocol gave
     * buffers back meanwhile. */
    if (ep->rx.outstanding < ep->rx.thresh) {
        qrv_wyn_ep_post_receives(ep);
    }
}
