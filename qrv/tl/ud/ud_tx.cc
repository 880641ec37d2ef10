// The UD send path shared by both drivers: the run queue, cutting operations
// into packets, control packets, post-processing of a posted batch, send
// buffers of the transmit elements and the traffic-score feed.
#include <string.h>

#include "qrv/proto/proto_tl.h"
#include "qrv/tl/ud/ud.h"
#include "qrv/tl/ud/ud_tx.h"
#include "qrv/tl/ud/ud_zcopy.h"

/* ---- run queue ---- */

void __qrv_ud_channel_schedule(qrv_ud_channel_t *channel) noexcept
{
    // The run queue is a circular list. ep->runqueue points at the next channel to serve, and the
    // ON_RUNQ flag makes repeated scheduling a no-op.
    qrv_ud_ep_t *ep = qrv_ud_channel_ep(channel);

    if (channel->send_flags & QRV_UD_CONN_FLAG_ON_RUNQ_SANITY) {
        return;
    }
    if (ep->runqueue == nullptr) {
        // The first channel forms a circle of one and lifts the run-queue-empty stop.
        ep->tx.stop_flags &= ~QRV_UD_EP_FLAG_RUNQ_EMPTY;
        list_head_init(&channel->list);
        ep->runqueue = channel;
    } else {
        /* last in the circle: served after every channel scheduled before */
        list_insert_before(&ep->runqueue->list, &channel->list);
    }
    channel->send_flags |= QRV_UD_CONN_FLAG_ON_RUNQ_SANITY;
}

// Returns 1 when the channel was the last one, which empties the run queue and sets the stop flag.
// Otherwise the head moves past the channel if it was the head, the channel is unlinked, and 0 is
// returned. The channel must be queued.
int qrv_ud_channel_deschedule(qrv_ud_channel_t *channel) noexcept
{
    qrv_ud_ep_t *ep = qrv_ud_channel_ep(channel);

    qrv_assert(channel->send_flags & QRV_UD_CONN_FLAG_ON_RUNQ_SANITY);
    channel->send_flags &= ~QRV_UD_CONN_FLAG_ON_RUNQ_SANITY;
    if (channel->list.next == &channel->list) {
        ep->runqueue = nullptr;
        ep->tx.stop_flags |= QRV_UD_EP_FLAG_RUNQ_EMPTY;
        return 1;
    }
    if (ep->runqueue == channel) {
        ep->runqueue = list_entry(channel->list.next, qrv_ud_channel_t, list);
    }
    list_del(&channel->list);
    return 0;
}

void qrv_ud_channel_add_send_flags(qrv_ud_channel_t *channel, uint32_t flags) noexcept
{
    // Scheduling a channel that is already queued does nothing, so adding flags to an active
    // channel is cheap.
    channel->send_flags |= flags;
    if (qrv_ud_channel_has_work(channel)) {
        __qrv_ud_channel_schedule(channel);
    }
}

void qrv_ud_channel_remove_send_flags(qrv_ud_channel_t *channel, uint32_t flags) noexcept
{
    channel->send_flags &= ~flags;
    // A channel is dequeued only if it is queued and the removed flags left it without work.
    if ((channel->send_flags & QRV_UD_CONN_FLAG_ON_RUNQ_SANITY) &&
        !qrv_ud_channel_has_work(channel)) {
        qrv_ud_channel_deschedule(channel);
    }
}

void qrv_ud_channel_expand_send_mask(qrv_ud_channel_t *channel, uint32_t mask) noexcept
{
    // Widening the mask can admit pending flags as work, so the channel is scheduled then.
    channel->send_mask |= mask;
    if (qrv_ud_channel_has_work(channel)) {
        __qrv_ud_channel_schedule(channel);
    }
}

/* ---- send buffers of the transmit elements ---- */

void qrv_ud_ep_alloc_tx_skbs(qrv_ud_ep_t *ep) noexcept
{
    // Refills the spare buffers of the first max_batch elements. Allocation is tried for every
    // element even after one fails, but the pool-empty stop is lifted only when every element
    // holds both buffers.
    qrv_ud_tx_elem_t *elem;
    int complete = 1;

    for (unsigned i = 0; i < ep->tx.max_batch; ++i) {
        elem = &ep->tx_elems[i];
        if (elem->inline_skb == nullptr) {
            elem->inline_skb = (qrv_ud_send_skb_t *)qrv_mpool_get(ep->tx.inline_skb_mpool);
        }
        if (elem->sg_skb == nullptr) {
            elem->sg_skb = (qrv_ud_send_skb_t *)qrv_mpool_get(ep->tx.sg_skb_mpool);
        }
        complete = complete && (elem->inline_skb != nullptr) && (elem->sg_skb != nullptr);
    }
    if (complete) {
        qrv_debug("ep %p: restored all tx skbs", (void *)ep);
        ep->tx.stop_flags &= ~QRV_UD_EP_FLAG_SKB_POOL_EMPTY;
    }
}

void qrv_ud_ep_free_tx_skbs(qrv_ud_ep_t *ep) noexcept
{
    qrv_ud_tx_elem_t *elem;

    for (unsigned i = 0; i < ep->tx.max_batch; ++i) {
        elem = &ep->tx_elems[i];
        if (elem->inline_skb != nullptr) {
            qrv_mpool_put(elem->inline_skb);
            elem->inline_skb = nullptr;
        }
        if (elem->sg_skb != nullptr) {
            qrv_mpool_put(elem->sg_skb);
            elem->sg_skb = nullptr;
        }
    }
    // Sending stays stopped until qrv_ud_ep_alloc_tx_skbs restores every buffer.
    ep->tx.stop_flags |= QRV_UD_EP_FLAG_SKB_POOL_EMPTY;
}

/* ---- one packet ---- */

static void qrv_ud_tx_elem_reset(qrv_ud_tx_elem_t *elem, qrv_ud_channel_t *channel)
{
    // Resets the fields that the data, rendezvous and control paths otherwise leave from the
    // element's previous use.
    elem->channel     = channel;
    elem->rndv_qp     = 0;
    elem->wr.opcode   = IBV_WR_SEND;
    elem->wr.imm_data = 0;
    /* A rendezvous fragment dropped on purpose carries another key. */
    elem->wr.wr.ud.remote_qkey = qrv_ib_ud_qkey();
}

static void qrv_ud_channel_tx_done(qrv_ud_channel_t *channel, qrv_tl_send_op_t *op)
{
    queue_head_t *txq = &channel->super.txq;

    // The op must be the head of the send queue. Once the queue drains, the channel stops
    // reporting a pending send operation.
    qrv_assert(txq->head == &op->queue);
    queue_pull_non_empty(txq);
    if (queue_is_empty(txq)) {
        channel->send_flags &= ~QRV_UD_CONN_FLAG_SEND_OP;
    }
}

static void qrv_ud_channel_tx_inline(qrv_ud_channel_t *channel, qrv_ud_tx_elem_t *elem,
                                     qrv_tl_send_op_t *op)
{
    qrv_ud_ep_t *ep            = qrv_ud_channel_ep(channel);
    qrv_ud_send_skb_t *skb     = elem->inline_skb;
    qrv_ud_net_header_t *neth  = qrv_ud_send_skb_neth(skb);
    unsigned opcode            = op->send.opcode;
    // Each packet takes the next sequence number. Acknowledgement is requested by the channel's
    // own policy or by a synchronous signalled op.
    qrv_ud_psn_t psn           = channel->tx.psn++;
    int sync                   = !!(opcode & QRV_TL_SEND_FLAG_SYNC);
    int req_ack;
    size_t length;

    req_ack = qrv_ud_channel_data_req_ack(channel, psn) ||
              (sync && (opcode & QRV_TL_SEND_FLAG_SIGNAL));
    qrv_ud_channel_fill_neth(channel, neth, QRV_UD_PACKET_SEND, psn, req_ack);
    // The payload is written right after the network header, and its length is checked against the
    // channel's inline limit before the header length is added.
    length = op->send.xmit_inline(op, neth + 1,
                                  reinterpret_cast<qrv_tl_send_spec_t *>(ep->send_spec));
    qrv_assertv_always(length <= channel->super.max_inline, "inline packet of %zu bytes", length);
    length += QRV_UD_NETH_LEN;

    elem->sge[0].addr    = (uintptr_t)neth;
    elem->sge[0].length  = (uint32_t)length;
    elem->sge[0].lkey    = skb->lkey;
    elem->wr.num_sge     = 1;
    // Marked inline so that post-processing takes the inline buffer. A synchronous op stays
    // attached to the buffer until acknowledged, and any other op is released once posted.
    elem->wr.send_flags  = QRV_UD_SEND_FLAG_RELIABLE | (unsigned)IBV_SEND_INLINE |
                          (sync ? QRV_UD_SEND_FLAG_RELEASE_OP_AFTER_ACK :
                                  QRV_UD_SEND_FLAG_RELEASE_OP_AFTER_SEND);
    skb->op  = op;
    skb->len = (uint32_t)length;
    // An inline op always fits one packet, so it leaves the send queue at once.
    qrv_ud_channel_tx_done(channel, op);
    qrv_ud_stat_add(channel->tx_stats, QRV_UD_CONN_STAT_TX_BYTES_INLINE, length);
}

/* Completes an element whose spec xmit_sg filled. */
static void qrv_ud_ep_set_tx_elem_sg(qrv_ud_channel_t *channel, qrv_ud_tx_elem_t *elem,
                                     qrv_tl_send_op_t *op, const qrv_tl_send_spec_t *spec,
                                     int last)
{
    qrv_ud_ep_t *ep           = qrv_ud_channel_ep(channel);
    qrv_ud_send_skb_t *skb    = elem->sg_skb;
    qrv_ud_net_header_t *neth = qrv_ud_send_skb_neth(skb);
    unsigned opcode           = op->send.opcode;
    int sync                  = !!(opcode & QRV_TL_SEND_FLAG_SYNC);
    qrv_ud_psn_t psn          = channel->tx.psn++;
    uint32_t flags            = QRV_UD_SEND_FLAG_RELIABLE;
    const qrv_tl_sge_t *sge;
    size_t total;

    qrv_ud_channel_fill_neth(channel, neth, QRV_UD_PACKET_SEND, psn,
                             qrv_ud_channel_data_req_ack(channel, psn) ||
                                     (last && sync && (opcode & QRV_TL_SEND_FLAG_SIGNAL)));

    // The first entry is the header plus copied data in the send buffer. For example, 100 bytes of
    // data gives total = 100 + QRV_UD_NETH_LEN.
    total = spec->sg_list[0].length + QRV_UD_NETH_LEN;
    qrv_assertv_always(total <= ep->port_mtu, "packet of %zu bytes, mtu %u", total,
                       ep->port_mtu);
    elem->sge[0].addr   = (uintptr_t)neth;
    elem->sge[0].length = (uint32_t)total;
    elem->sge[0].lkey   = skb->lkey;
    qrv_ud_stat_add(channel->tx_stats, QRV_UD_CONN_STAT_TX_BYTES_BCOPY, spec->sg_list[0].length);

    // On the last fragment the op leaves the queue and the position resets for the next op.
    if (last) {
        flags |= sync ? QRV_UD_SEND_FLAG_RELEASE_OP_AFTER_ACK :
                        QRV_UD_SEND_FLAG_RELEASE_OP_AFTER_SEND;
        qrv_ud_channel_tx_done(channel, op);
        qrv_frag_pos_init(&channel->tx.curr_op_pos);
    }

    // Each further entry is either zero-copy user memory, which is allowed only for synchronous
    // zero-copy ops, or copied data that must start exactly at neth + total in the same buffer.
    for (int i = 1; i < spec->num_sge; ++i) {
        sge = &spec->sg_list[i];
        qrv_assertv_always((sge->length >= 1) && (sge->length <= ep->port_mtu),
                           "sge[%d] of %zu bytes", i, sge->length);
        elem->sge[i].addr   = (uintptr_t)sge->data;
        elem->sge[i].length = (uint32_t)sge->length;
        if (sge->mem_region != nullptr) {
            /* user memory: asked again by a resend, released after the ack */
            qrv_assertv_always((opcode & QRV_TL_SEND_FLAG_ZCOPY) && sync,
                               "zero-copy element of opcode 0x%x", opcode);
            elem->sge[i].lkey = qrv_tl_ep_get_lkey(&ep->super.super, sge->mem_region);
            flags            |= QRV_UD_SEND_FLAG_RESEND_OP;
            qrv_ud_stat_add(channel->tx_stats, QRV_UD_CONN_STAT_TX_BYTES_ZCOPY, sge->length);
        } else {
            qrv_assertv_always((char *)sge->data == (char *)neth + total,
                               "sge[%d] does not continue the send buffer", i);
            elem->sge[i].lkey = skb->lkey;
            qrv_ud_stat_add(channel->tx_stats, QRV_UD_CONN_STAT_TX_BYTES_BCOPY, sge->length);
        }
        total += sge->length;
        qrv_trace_data("sge[%d]: addr 0x%lx length %u lkey 0x%x", i,
                       (unsigned long)elem->sge[i].addr, elem->sge[i].length, elem->sge[i].lkey);
    }
    qrv_assertv_always(total <= ep->port_mtu, "packet of %zu bytes, mtu %u", total,
                       ep->port_mtu);

    // Zero-copy data does not live in the buffer, so its length is recorded only when every byte
    // was copied.
    if (!(flags & QRV_UD_SEND_FLAG_RESEND_OP)) {
        skb->len = (uint32_t)total;
    }
    elem->wr.num_sge    = spec->num_sge;
    elem->wr.send_flags = flags & QRV_UD_SEND_FLAG_MASK;
}

static void qrv_ud_channel_tx_sg(qrv_ud_channel_t *channel, qrv_ud_tx_elem_t *elem,
                                 qrv_tl_send_op_t *op)
{
    qrv_ud_ep_t *ep        = qrv_ud_channel_ep(channel);
    qrv_ud_send_skb_t *skb = elem->sg_skb;
    auto *spec             = reinterpret_cast<qrv_tl_send_spec_t *>(ep->send_spec);
    int last;

    // The fragment's start position is saved before xmit_sg advances curr_op_pos, so the send
    // buffer records where its data begins.
    skb->op  = op;
    skb->pos = channel->tx.curr_op_pos;

    // xmit_sg starts from a single empty entry placed after the header in the send buffer, and
    // returns nonzero on the op's last fragment.
    spec->num_sge               = 1;
    spec->sg_list[0].data       = qrv_ud_send_skb_neth(skb) + 1;
    spec->sg_list[0].length     = 0;
    spec->sg_list[0].mem_region = nullptr;
    last = op->send.xmit_sg(op, &channel->tx.curr_op_pos, spec);
    qrv_assertv_always((spec->num_sge >= 1) && (spec->num_sge <= QRV_UD_TX_ELEM_MAX_SGE),
                       "num_sge=%d", spec->num_sge);
    qrv_ud_ep_set_tx_elem_sg(channel, elem, op, spec, last);
}

static void qrv_ud_channel_tx_data(qrv_ud_channel_t *channel, qrv_ud_tx_elem_t *elem,
                                   qrv_time_t now)
{
    qrv_tl_send_op_t *op = queue_head_elem_non_empty(&channel->super.txq, qrv_tl_send_op_t,
                                                     queue);
    unsigned kind        = op->send.opcode & QRV_TL_SEND_OP_MASK;

    qrv_ud_tx_elem_reset(elem, channel);
    // Rendezvous writes take their own path and skip the sequence-number, RTT and statistics steps
    // below.
    if (kind == QRV_TL_SEND_OP_RDMA_WRITE) {
        /* A zero-copy rendezvous fragment: outside the sequence numbers. */
        qrv_ud_channel_tx_rndv(channel, elem, op, now);
        return;
    }
    qrv_assertv_always(kind == QRV_TL_SEND_OP_SEND, "opcode 0x%x", op->send.opcode);

    if (op->send.opcode & QRV_TL_SEND_FLAG_INLINE) {
        qrv_ud_channel_tx_inline(channel, elem, op);
    } else {
        qrv_ud_channel_tx_sg(channel, elem, op);
    }

    qrv_tl_trace_tx(channel->super.ep->tl, &channel->super, (void *)elem->sge[0].addr,
                    elem->sge[0].length, nullptr);
    qrv_ud_stat_add(channel->tx_stats, QRV_UD_CONN_STAT_TX_SEND, 1);
    channel->tx.send_time = now;
    // psn - 1 is the sequence number just taken by the packet.
    qrv_ud_channel_rtt_start(channel, channel->tx.psn - 1, now);
    qrv_ud_channel_arm_fast_timer(channel);
}

int qrv_ud_channel_tx_fill(qrv_ud_channel_t *channel, qrv_ud_tx_elem_t *elem,
                           qrv_time_t now) noexcept
{
    uint32_t admitted = channel->send_flags & channel->send_mask;
    qrv_ud_send_skb_t *skb;

    // Data goes out only when, of the three flags, SEND_OP alone is admitted. With RESEND or
    // RNDV_CTRL also set, the control message is sent first. A congested channel also falls
    // through to control.
    if ((admitted & (QRV_UD_CONN_FLAG_RNDV_CTRL | QRV_UD_CONN_FLAG_SEND_OP |
                     QRV_UD_CONN_FLAG_RESEND)) == QRV_UD_CONN_FLAG_SEND_OP) {
        if (!qrv_ud_channel_is_congested(channel)) {
            qrv_ud_channel_tx_data(channel, elem, now);
            return 1;
        }
        qrv_ud_channel_congested(channel);
    }

    skb = qrv_ud_channel_get_ctrl_message(channel, now);
    if (skb == nullptr) {
        // Returns 1 when the element was filled and 0 when the channel had nothing to send.
        return 0;
    }

    qrv_ud_tx_elem_reset(elem, channel);
    elem->sge[0].addr   = (uintptr_t)qrv_ud_send_skb_neth(skb);
    elem->sge[0].length = skb->len;
    elem->sge[0].lkey   = skb->lkey;
    elem->wr.num_sge    = 1;
    // Send flags of 0 mean no RELIABLE bit, so post-processing leaves this control buffer where it
    // is.
    elem->wr.send_flags = 0;
    qrv_tl_trace_tx(channel->super.ep->tl, &channel->super, qrv_ud_send_skb_neth(skb), skb->len,
                    nullptr);
    return 1;
}

/* ---- after posting ---- */

/* Takes the posted buffer out of the element and gives it a fresh one. */
static qrv_ud_send_skb_t *qrv_ud_tx_elem_take_skb(qrv_ud_ep_t *ep, qrv_ud_tx_elem_t *elem,
                                                  uint32_t flags)
{
    // The buffer is chosen by the inline flag that qrv_ud_channel_tx_inline sets, so it is the one
    // that was posted.
    qrv_ud_send_skb_t **slot = (flags & IBV_SEND_INLINE) ? &elem->inline_skb : &elem->sg_skb;
    qrv_mpool_h mpool        = (flags & IBV_SEND_INLINE) ? ep->tx.inline_skb_mpool :
                                                           ep->tx.sg_skb_mpool;
    qrv_ud_send_skb_t *skb   = *slot;

    *slot = (qrv_ud_send_skb_t *)qrv_mpool_get(mpool);
    // The slot stays empty and sending stops. The debug line prints only when the stop is first
    // set.
    if (*slot == nullptr) {
        /* cleared again by a refill after an acknowledgement */
        if (!(ep->tx.stop_flags & QRV_UD_EP_FLAG_SKB_POOL_EMPTY)) {
            qrv_debug("ep %p: no more tx skbs, preventing additional sends", (void *)ep);
        }
        ep->tx.stop_flags |= QRV_UD_EP_FLAG_SKB_POOL_EMPTY;
    }
    return skb;
}

void qrv_ud_ep_post_process_tx(qrv_ud_ep_t *ep, unsigned count) noexcept
{
    qrv_ud_tx_elem_t *elem;
    qrv_ud_send_skb_t *skb;
    qrv_tl_send_op_t *op;
    uint32_t flags;

    // The counter catches any nested call made while this loop runs.
    qrv_assertv_always(ep->in_progress_sends == 0, "%s called recursively", __func__);
    ++ep->in_progress_sends;

    for (unsigned i = 0; i < count; ++i) {
        elem  = &ep->tx_elems[i];
        flags = (uint32_t)elem->wr.send_flags;
        if (!(flags & QRV_UD_SEND_FLAG_RELIABLE)) {
            continue; /* control buffers stay in the ring */
        }

        skb        = qrv_ud_tx_elem_take_skb(ep, elem, flags);
        skb->flags = flags;
        // The posted buffer joins the channel's window with its flags, where it waits for
        // acknowledgement or resend.
        queue_push(&elem->channel->tx.window, &skb->queue);
        qrv_ud_stat_add(elem->channel->tx_stats, QRV_UD_CONN_STAT_TX_WIN_SIZE, 1);

        if (flags & QRV_UD_SEND_FLAG_RELEASE_OP_AFTER_SEND) {
            qrv_assert(!(flags & (QRV_UD_SEND_FLAG_RESEND_OP |
                                  QRV_UD_SEND_FLAG_RELEASE_OP_AFTER_ACK)));
            op      = skb->op;
            skb->op = nullptr;
            // Ops of synchronous sends keep their buffer pointer until acknowledged. The others
            // complete here with QRV_OK.
            op->send.release(op, QRV_OK);
        }
    }

    --ep->in_progress_sends;
}

void qrv_ud_ep_tm_update(qrv_ud_ep_t *ep) noexcept
{
    /* The first element holds the first packet of the latest batch. */
    qrv_ud_tx_elem_t *elem = &ep->tx_elems[0];
    uint64_t bytes         = 0;

    // A control packet in the first element is left out of the traffic score.
    if (!(elem->wr.send_flags & QRV_UD_SEND_FLAG_RELIABLE)) {
        return;
    }
    for (int i = 0; i < elem->wr.num_sge; ++i) {
        // Counts header and payload across every entry, including zero-copy data.
        bytes += elem->sge[i].length;
    }
    qrv_proto_tm_update(elem->channel->super.conn, bytes);
}
