// Reliability of a UD channel: headers, acknowledgements, NAK and CHK, the
// order of control work, go-back-N resends, the fast and slow timers and
// in-order delivery through the fragment list.
#include <string.h>

#include "qrv/core/global_opts.h"
#include "qrv/proto/proto_tl.h"
#include "qrv/tl/ud/ud.h"
#include "qrv/tl/ud/ud_zcopy.h"
#include "qrv/util/sys/sys.h"

/* Caps of the slow-timer backoff; under valgrind everything is slower. */
#define QRV_UD_RT_BACKOFF_MAX          100
#define QRV_UD_RT_BACKOFF_MAX_VALGRIND 100000
#define QRV_UD_RT_FAST_BACKOFF_MAX     32
/* A channel's first loss is noticed after one fast timeout, not 32: on a
 * fabric that drops only when a receive queue runs dry, waiting long does
 * not make the next burst any less likely to be lost. */
#define QRV_UD_RT_FAST_BACKOFF_INIT    1

static inline qrv_ud_psn_t qrv_ud_send_skb_psn(qrv_ud_send_skb_t *skb)
{
    return qrv_ud_send_skb_neth(skb)->psn;
}

static inline qrv_ud_psn_t qrv_ud_channel_rx_expected(const qrv_ud_channel_t *channel)
{
    return qrv_frag_list_sn(&channel->rx.ooo_pkts) + 1;
}

/* Times are compared by signed difference: a stamp taken a little earlier,
 * or on another core, is not nearly 2^64 ticks away. */
static inline int qrv_ud_time_reached(qrv_time_t now, qrv_time_t start, qrv_time_t interval)
{
    return (int64_t)(now - start) >= (int64_t)interval;
}

static inline qrv_time_t qrv_ud_time_max(qrv_time_t a, qrv_time_t b)
{
    return ((int64_t)(a - b) > 0) ? a : b;
}

void qrv_ud_channel_reliable_init(qrv_ud_channel_t *channel) noexcept
{
    qrv_ud_ep_t *ep = qrv_ud_channel_ep(channel);

    channel->tx.psn         = 1;
    channel->tx.acked_psn   = 0;
    channel->tx.rt_psn      = 0;
    channel->tx.send_time   = 0;
    channel->tx.resend_time = 0;
    channel->tx.rt_backoff  = 1;
    queue_head_init(&channel->tx.window);
    channel->tx.rt_pos = queue_iter_begin(&channel->tx.window);
    qrv_frag_pos_init(&channel->tx.curr_op_pos);
    qrv_wtimer_init(&channel->tx.rt_timer, qrv_ud_chk_timer);
    channel->tx.rt_fast_backoff = QRV_UD_RT_FAST_BACKOFF_INIT;
    channel->tx.rt_fast_to      = QRV_UD_RT_FAST_BACKOFF_INIT * ep->rt_fast_to;
    channel->tx.rtt_psn         = 0;
    channel->tx.rtt_start       = 0;
    channel->tx.srtt            = 0;
    channel->tx.rttvar          = 0;
    channel->rx.acked_psn       = 0;
    channel->rx.heard_time      = 0;
    channel->rx.ask_peer        = 0;
}

/* ---- fast timer ---- */

int qrv_ud_channel_arm_fast_timer(qrv_ud_channel_t *channel) noexcept
{
    return qrv_wtimer_add(&qrv_ud_channel_ep(channel)->hres_time, &channel->tx.rt_timer,
                          channel->tx.rt_fast_to) == QRV_OK;
}

/* One fast timeout before backoff: FAST_ACK_TIMEOUT, or the round trip plus
 * four times its deviation when that is longer (a loaded host answers in
 * milliseconds, and a CHK sent before the answer counts as congestion). */
static qrv_time_t qrv_ud_channel_fast_to_base(const qrv_ud_channel_t *channel)
{
    qrv_time_t rto = channel->tx.srtt + 4 * channel->tx.rttvar;

    return qrv_max(rto, qrv_ud_channel_ep((qrv_ud_channel_t *)channel)->rt_fast_to);
}

static void qrv_ud_channel_set_fast_backoff(qrv_ud_channel_t *channel, int backoff)
{
    channel->tx.rt_fast_backoff = backoff;
    channel->tx.rt_fast_to      = (qrv_time_t)backoff * qrv_ud_channel_fast_to_base(channel);
}

void qrv_ud_channel_rtt_start(qrv_ud_channel_t *channel, qrv_ud_psn_t psn,
                              qrv_time_t now) noexcept
{
    if (channel->tx.rtt_start == 0) {
        channel->tx.rtt_psn   = psn;
        channel->tx.rtt_start = now;
    }
}

/* The timed packet is acknowledged: one sample, smoothed as usual (gains
 * 1/8 and 1/4). A packet resent meanwhile gives none: its answer may be to
 * either copy. */
static void qrv_ud_channel_rtt_sample(qrv_ud_channel_t *channel, qrv_time_t now)
{
    qrv_time_t sample, dev;

    if ((channel->tx.rtt_start == 0) ||
        qrv_ud_psn_before(channel->tx.acked_psn, channel->tx.rtt_psn)) {
        return;
    }
    if ((int64_t)(channel->tx.resend_time - channel->tx.rtt_start) < 0) {
        sample = now - channel->tx.rtt_start;
        if (channel->tx.srtt == 0) {
            channel->tx.srtt   = sample;
            channel->tx.rttvar = sample / 2;
        } else {
            dev = (sample > channel->tx.srtt) ? sample - channel->tx.srtt :
                                                channel->tx.srtt - sample;
            channel->tx.rttvar = (3 * channel->tx.rttvar + dev) / 4;
            channel->tx.srtt   = (7 * channel->tx.srtt + sample) / 8;
        }
    }
    channel->tx.rtt_start = 0;
}

static void qrv_ud_channel_raise_fast_backoff(qrv_ud_channel_t *channel)
{
    qrv_ud_channel_set_fast_backoff(channel, qrv_min(2 * channel->tx.rt_fast_backoff,
                                                     QRV_UD_RT_FAST_BACKOFF_MAX));
}

static void qrv_ud_channel_lower_fast_backoff(qrv_ud_channel_t *channel)
{
    if (channel->tx.rt_fast_backoff > 1) {
        qrv_ud_channel_set_fast_backoff(channel, channel->tx.rt_fast_backoff - 1);
    }
}

void qrv_ud_chk_timer(qrv_callback_t *self) noexcept
{
    qrv_ud_channel_t *channel = qrv_container_of(self, qrv_ud_channel_t, tx.rt_timer.cb);

    qrv_ud_channel_add_send_flags(channel, QRV_UD_CONN_FLAG_SEND_CHK);
}

/* ---- headers ---- */

void qrv_ud_channel_fill_neth(qrv_ud_channel_t *channel, qrv_ud_net_header_t *neth,
                              unsigned type, qrv_ud_psn_t psn, int req_ack) noexcept
{
    qrv_ud_ep_t *ep = qrv_ud_channel_ep(channel);
    qrv_ud_psn_t ack_psn;

    qrv_assertv_always(qrv_ud_channel_is_connected(channel), "channel %p is not connected",
                       (void *)channel);

    neth->type_flags = (uint8_t)(type | ep->rx.congested |
                                 (req_ack ? QRV_UD_PACKET_FLAG_REQ_ACK : 0));
    neth->channel_id = channel->dest_channel_id;
    /* The header itself acknowledges. */
    channel->send_flags &= ~QRV_UD_CONN_FLAG_SEND_ACK;
    neth->psn = psn;
    ack_psn   = qrv_frag_list_sn(&channel->rx.ooo_pkts);
    neth->ack_psn         = ack_psn;
    channel->rx.acked_psn = ack_psn;
    neth->window          = qrv_ud_channel_advertise_window(channel);
    if (ep->rx.congested) {
        qrv_ud_stat_add(channel->tx_stats, QRV_UD_CONN_STAT_TX_ECN, 1);
    }
}

/* ---- acknowledgements ---- */

void qrv_ud_channel_release_skb(qrv_ud_channel_t *channel, qrv_ud_send_skb_t *skb,
                                qrv_error_t status) noexcept
{
    qrv_tl_send_op_t *op;

    if (skb->flags & QRV_UD_SEND_FLAG_RELEASE_OP_AFTER_ACK) {
        op      = skb->op;
        skb->op = nullptr;
        op->send.release(op, status);
    }
    qrv_mpool_put(skb);
}

void qrv_ud_channel_process_ack(qrv_ud_channel_t *channel, qrv_ud_psn_t ack_psn,
                                unsigned window, int ecn, qrv_time_t now) noexcept
{
    qrv_ud_ep_t *ep = qrv_ud_channel_ep(channel);
    qrv_ud_send_skb_t *skb;

    if (qrv_ud_psn_after(ack_psn, channel->tx.acked_psn)) {
        channel->tx.acked_psn = ack_psn;
        if (ecn) {
            qrv_ud_stat_add(channel->rx_stats, QRV_UD_CONN_STAT_RX_ECN, 1);
            qrv_ud_channel_ca_drop(channel);
        } else if ((unsigned)channel->ca_bic.cwnd < window) {
            qrv_ud_channel_ca_ack(channel);
        }

        while (!queue_is_empty(&channel->tx.window)) {
            skb = queue_head_elem_non_empty(&channel->tx.window, qrv_ud_send_skb_t, queue);
            if (qrv_ud_psn_after(qrv_ud_send_skb_psn(skb), ack_psn)) {
                channel->tx.send_time = now;
                break;
            }
            queue_pull_non_empty(&channel->tx.window);
            qrv_ud_channel_release_skb(channel, skb, QRV_OK);
        }
        /* The peer answers again: the next loss is looked for after one
         * fast timeout, whatever the backoff earlier losses built up. */
        qrv_ud_channel_rtt_sample(channel, now);
        qrv_ud_channel_set_fast_backoff(channel, QRV_UD_RT_FAST_BACKOFF_INIT);
    }

    /* Even an old acknowledgement carries a current window. */
    qrv_ud_channel_update_window(channel, window);

    if (ep->tx.stop_flags & QRV_UD_EP_FLAG_SKB_POOL_EMPTY) {
        qrv_ud_ep_alloc_tx_skbs(ep);
    }
}

/* ---- receiving ---- */

static void qrv_ud_channel_deliver(qrv_ud_channel_t *channel, qrv_ud_recv_skb_t *skb)
{
    qrv_ud_net_header_t *neth = qrv_ud_recv_skb_neth(skb);

    if (neth->type_flags & QRV_UD_PACKET_FLAG_REQ_ACK) {
        qrv_ud_channel_add_send_flags(channel, QRV_UD_CONN_FLAG_SEND_ACK);
    }
    qrv_ud_stat_add(channel->rx_stats, QRV_UD_CONN_STAT_RX_SEND, 1);
    qrv_ud_stat_add(channel->rx_stats, QRV_UD_CONN_STAT_RX_BYTES, skb->seg.len);
    qrv_proto_conn_process_receive(channel->super.conn, &skb->seg, skb->seg.data);
}

void qrv_ud_channel_rx_mismatch(qrv_ud_channel_t *channel, qrv_ud_recv_skb_t *skb) noexcept
{
    qrv_ud_ep_t *ep       = qrv_ud_channel_ep(channel);
    qrv_ud_psn_t expected = qrv_ud_channel_rx_expected(channel);

    if (qrv_ud_psn_after(qrv_ud_recv_skb_neth(skb)->psn, expected) && !ep->rx_ooo) {
        qrv_tl_channel_log(QRV_LOG_LEVEL_TRACE_DATA, &channel->super, "ooo, expected: %u",
                           expected);
        qrv_ud_stat_add(channel->rx_stats, QRV_UD_CONN_STAT_RX_OOO_DROP, 1);
        qrv_ud_channel_add_send_flags(channel, QRV_UD_CONN_FLAG_SEND_NAK);
    } else {
        /* Old, repeated, or early while early packets are kept: the peer
         * learns from an acknowledgement what has arrived. */
        qrv_tl_channel_log(QRV_LOG_LEVEL_TRACE_DATA, &channel->super, "dup, expected: %u",
                           expected);
        qrv_ud_stat_add(channel->rx_stats, QRV_UD_CONN_STAT_RX_DUP, 1);
        qrv_ud_channel_add_send_flags(channel, QRV_UD_CONN_FLAG_SEND_ACK);
    }
    qrv_mpool_put(skb);
}

void qrv_ud_channel_handle_rx_ooo(qrv_ud_channel_t *channel, qrv_ud_recv_skb_t *skb,
                                  qrv_frag_list_ooo_type_t result) noexcept
{
    qrv_frag_list_elem_t *elem;

    switch (result) {
    case QRV_FRAG_LIST_INSERT_FAST:
        qrv_ud_channel_deliver(channel, skb);
        break;
    case QRV_FRAG_LIST_INSERT_FIRST:
        qrv_ud_channel_deliver(channel, skb);
        while ((elem = qrv_frag_list_pull(&channel->rx.ooo_pkts)) != nullptr) {
            qrv_ud_stat_add(channel->rx_stats, QRV_UD_CONN_STAT_RX_OOO_KEEP, 1);
            qrv_ud_channel_deliver(channel, qrv_ud_recv_skb_of_ooo(elem));
        }
        break;
    case QRV_FRAG_LIST_INSERT_SLOW:
        /* The first packet past a gap: the gap is a loss far more often
         * than a reordering, so the sender hears of it now rather than at
         * its next timeout. Later packets behind the same gap stay quiet. */
        if (channel->rx.ooo_pkts.elem_count == 1) {
            qrv_ud_channel_add_send_flags(channel, QRV_UD_CONN_FLAG_SEND_NAK);
        }
        break;
    case QRV_FRAG_LIST_INSERT_DUP:
    case QRV_FRAG_LIST_INSERT_FAIL:
        qrv_ud_channel_rx_mismatch(channel, skb);
        break;
    default:
        qrv_fatal("ooo packet insert case %d", (int)result);
    }
}

static void qrv_ud_channel_rx_data(qrv_ud_channel_t *channel, qrv_ud_recv_skb_t *skb,
                                   unsigned length)
{
    qrv_ud_ep_t *ep    = qrv_ud_channel_ep(channel);
    qrv_ud_psn_t psn   = qrv_ud_recv_skb_neth(skb)->psn;
    qrv_frag_list_ooo_type_t result;

    /* A sender never goes past the window we advertised: a packet that far
     * ahead would be held for a gap that never closes. */
    if (ep->rx_ooo &&
        qrv_ud_psn_after(psn, qrv_frag_list_sn(&channel->rx.ooo_pkts) + (unsigned)ep->window_size)) {
        qrv_tl_channel_log(QRV_LOG_LEVEL_TRACE_DATA, &channel->super,
                           "psn %u is beyond the receive window, expected: %u", psn,
                           qrv_ud_channel_rx_expected(channel));
        qrv_ud_stat_add(channel->rx_stats, QRV_UD_CONN_STAT_RX_OOO_DROP, 1);
        qrv_mpool_put(skb);
        return;
    }

    skb->seg.len  = length - (unsigned)QRV_UD_NETH_LEN;
    skb->seg.data = (char *)skb + QRV_UD_RECV_SKB_PAYLOAD_OFFSET;
    result        = qrv_frag_list_insert(&channel->rx.ooo_pkts, &skb->ooo, psn);

    for (size_t i = 0; i < qrv_global_opts.perf_stall_loops; ++i) {
        __asm__ __volatile__("" ::: "memory");
    }
    qrv_ud_channel_handle_rx_ooo(channel, skb, result);
}

void qrv_ud_channel_handle_control_rx(qrv_ud_channel_t *channel, qrv_ud_recv_skb_t *skb,
                                      unsigned length) noexcept
{
    qrv_ud_net_header_t *neth = qrv_ud_recv_skb_neth(skb);
    qrv_ud_psn_t expected     = qrv_ud_channel_rx_expected(channel);
    unsigned type             = neth->type_flags & QRV_UD_PACKET_TYPE_MASK;

    switch (type) {
    case QRV_UD_PACKET_ACK:
        if (neth->type_flags & QRV_UD_PACKET_FLAG_REQ_ACK) {
            /* A CHK: the peer's next new packet is the one we expect
             * exactly when nothing is missing. */
            qrv_ud_stat_add(channel->rx_stats, QRV_UD_CONN_STAT_RX_CHK, 1);
            qrv_ud_channel_add_send_flags(channel, (neth->psn == expected) ?
                                                           QRV_UD_CONN_FLAG_SEND_ACK :
                                                           QRV_UD_CONN_FLAG_SEND_NAK);
            break;
        }
        qrv_ud_stat_add(channel->rx_stats, QRV_UD_CONN_STAT_RX_ACK, 1);
        if ((neth->psn != expected) && !qrv_ud_channel_ep(channel)->rx_ooo) {
            qrv_tl_channel_log(QRV_LOG_LEVEL_TRACE, &channel->super,
                               "ooo-control, expected: %u got %u", expected, neth->psn);
            qrv_ud_stat_add(channel->rx_stats, QRV_UD_CONN_STAT_RX_OOO_DROP, 1);
            qrv_ud_channel_add_send_flags(channel, QRV_UD_CONN_FLAG_SEND_NAK);
        }
        break;
    case QRV_UD_PACKET_NAK:
        qrv_ud_stat_add(channel->rx_stats, QRV_UD_CONN_STAT_RX_NAK, 1);
        qrv_ud_channel_ca_drop(channel);
        qrv_ud_channel_add_send_flags(channel, QRV_UD_CONN_FLAG_RESEND);
        channel->tx.rt_pos = queue_iter_begin(&channel->tx.window);
        break;
    case QRV_UD_PACKET_RNDV_WIN_ACK:
    case QRV_UD_PACKET_RNDV_WIN_NACK:
    case QRV_UD_PACKET_RNDV_WIN_CHK:
        qrv_ud_channel_handle_rndv_ctrl(channel, skb, length);
        return;
    default:
        qrv_tl_channel_log(QRV_LOG_LEVEL_WARN, &channel->super, "Unknown packet type: %d",
                           (int)type);
        break;
    }
    qrv_mpool_put(skb);
}

void qrv_ud_channel_rx_packet(qrv_ud_channel_t *channel, qrv_ud_recv_skb_t *skb,
                              unsigned length, qrv_time_t now) noexcept
{
    qrv_ud_net_header_t *neth = qrv_ud_recv_skb_neth(skb);

    /* Acknowledging what was never sent: not our peer's current stream. */
    if (qrv_ud_psn_after(neth->ack_psn, channel->tx.psn - 1)) {
        qrv_ud_ep_drop_rx(qrv_ud_channel_ep(channel), skb,
                          "packet acknowledges a psn that was never sent");
        return;
    }

    qrv_ud_channel_process_ack(channel, neth->ack_psn, neth->window,
                               neth->type_flags & QRV_UD_PACKET_FLAG_ECN, now);
    if ((neth->type_flags & QRV_UD_PACKET_TYPE_MASK) == QRV_UD_PACKET_SEND) {
        qrv_ud_channel_rx_data(channel, skb, length);
    } else {
        qrv_ud_channel_handle_control_rx(channel, skb, length);
    }
}

/* ---- control packets ---- */

/* Copies the packet of src into the control buffer dst, as a resend. */
static void qrv_ud_channel_resend_skb(qrv_ud_channel_t *channel, qrv_ud_send_skb_t *src,
                                      qrv_ud_send_skb_t *dst)
{
    qrv_ud_ep_t *ep              = qrv_ud_channel_ep(channel);
    qrv_ud_net_header_t *src_h   = qrv_ud_send_skb_neth(src);
    char *payload                = (char *)(qrv_ud_send_skb_neth(dst) + 1);
    auto *spec                   = reinterpret_cast<qrv_tl_send_spec_t *>(ep->send_spec);
    qrv_tl_send_op_t *op         = src->op;
    qrv_frag_pos_t pos;
    size_t length;

    if (!(src->flags & QRV_UD_SEND_FLAG_RESEND_OP)) {
        memcpy(payload, src_h + 1, src->len - QRV_UD_NETH_LEN);
        dst->len = src->len;
    } else {
        /* The data is in user memory: the operation packs it again, from a
         * copy of its position before this packet. */
        qrv_assertv_always((op != nullptr) && !(op->send.opcode & QRV_TL_SEND_FLAG_INLINE),
                           "resend of psn %u without its operation", src_h->psn);
        pos                         = src->pos;
        spec->num_sge               = 1;
        spec->sg_list[0].data       = payload;
        spec->sg_list[0].length     = 0;
        spec->sg_list[0].mem_region = nullptr;
        op->send.xmit_sg(op, &pos, spec);
        length = spec->sg_list[0].length;
        for (int i = 1; i < spec->num_sge; ++i) {
            if (spec->sg_list[i].data != payload + length) {
                memcpy(payload + length, spec->sg_list[i].data, spec->sg_list[i].length);
            }
            length += spec->sg_list[i].length;
        }
        qrv_assertv_always(length + QRV_UD_NETH_LEN <= ep->port_mtu, "resend of %zu bytes",
                           length);
        dst->len = (uint32_t)(length + QRV_UD_NETH_LEN);
    }
    qrv_ud_channel_fill_neth(channel, qrv_ud_send_skb_neth(dst), QRV_UD_PACKET_SEND,
                             src_h->psn, 1);
}

static qrv_ud_send_skb_t *qrv_ud_ep_take_ctrl_skb(qrv_ud_ep_t *ep)
{
    qrv_ud_send_skb_t *skb = ep->ctrl_skbs;

    ep->ctrl_skbs = qrv_container_of(skb->queue.next, qrv_ud_send_skb_t, queue);
    return skb;
}

/* A control packet of 15 bytes: the header alone. */
static qrv_ud_send_skb_t *qrv_ud_channel_ctrl_neth(qrv_ud_channel_t *channel,
                                                   qrv_ud_send_skb_t *skb, unsigned type,
                                                   int req_ack)
{
    qrv_ud_channel_fill_neth(channel, qrv_ud_send_skb_neth(skb), type, channel->tx.psn, req_ack);
    skb->len = QRV_UD_NETH_LEN;
    return skb;
}

/* Rule 1: go-back-N, one packet per turn. NULL when nothing is resent now. */
static qrv_ud_send_skb_t *qrv_ud_channel_resend(qrv_ud_channel_t *channel, qrv_time_t now)
{
    qrv_ud_ep_t *ep = qrv_ud_channel_ep(channel);
    qrv_ud_send_skb_t *skb, *ctrl;
    qrv_ud_psn_t psn;

    /* The packet resent last is acknowledged: the position it held goes
     * with it, restart at the oldest. */
    if (!qrv_ud_psn_before(channel->tx.acked_psn, channel->tx.rt_psn)) {
        channel->tx.rt_pos = queue_iter_begin(&channel->tx.window);
    }

    if (queue_iter_end(&channel->tx.window, channel->tx.rt_pos)) {
        channel->send_flags &= ~QRV_UD_CONN_FLAG_RESEND;
        return nullptr;
    }

    skb = qrv_container_of(*channel->tx.rt_pos, qrv_ud_send_skb_t, queue);
    psn = qrv_ud_send_skb_psn(skb);
    if (qrv_ud_psn_after(psn, channel->tx.max_psn)) {
        qrv_ud_channel_congested(channel);
        qrv_ud_stat_add(channel->tx_stats, QRV_UD_CONN_STAT_TX_RESEND_CONGESTION, 1);
        channel->send_mask &= ~QRV_UD_CONN_FLAG_RESEND;
        return nullptr;
    }

    channel->tx.rt_pos      = queue_iter_next(channel->tx.rt_pos);
    channel->tx.rt_psn      = psn;
    channel->tx.resend_time = now;
    ctrl = qrv_ud_ep_take_ctrl_skb(ep);
    qrv_ud_channel_resend_skb(channel, skb, ctrl);
    qrv_tl_channel_log(QRV_LOG_LEVEL_TRACE_DATA, &channel->super, "resend psn %u", psn);
    qrv_ud_stat_add(channel->tx_stats, QRV_UD_CONN_STAT_TX_RESEND, 1);
    /* One walk of go-back-N is one retransmission: only its first packet
     * backs the fast timer off, not every packet of the window. */
    if (!channel->tx.rt_timer.is_active) {
        qrv_ud_channel_raise_fast_backoff(channel);
    }
    qrv_ud_channel_arm_fast_timer(channel);
    return ctrl;
}

/* Rule 6: a CHK, or the oldest packet again when it is small enough. */
static qrv_ud_send_skb_t *qrv_ud_channel_chk(qrv_ud_channel_t *channel, qrv_time_t now)
{
    qrv_ud_ep_t *ep = qrv_ud_channel_ep(channel);
    qrv_ud_send_skb_t *skb, *oldest;
    int was_armed;

    channel->send_flags &= ~QRV_UD_CONN_FLAG_SEND_CHK;

    if (queue_is_empty(&channel->tx.window)) {
        if (!qrv_ud_channel_is_congested(channel) && !channel->rx.ask_peer) {
            return nullptr; /* nothing to confirm and the window is open */
        }
        channel->rx.ask_peer = 0;
    } else if (!qrv_ud_time_reached(now, qrv_ud_time_max(channel->tx.send_time,
                                                         channel->tx.resend_time),
                                    channel->tx.rt_fast_to)) {
        qrv_ud_channel_arm_fast_timer(channel);
        qrv_ud_channel_lower_fast_backoff(channel);
        return nullptr;
    }

    skb = qrv_ud_ep_take_ctrl_skb(ep);
    if (!queue_is_empty(&channel->tx.window)) {
        /* A whole fast timeout without progress: as much a sign of
         * congestion as a NAK, or the next burst meets the same full
         * receive queue. */
        qrv_ud_channel_ca_drop(channel);
        oldest = queue_head_elem_non_empty(&channel->tx.window, qrv_ud_send_skb_t, queue);
        qrv_ud_channel_resend_skb(channel, oldest, skb);
        if (skb->len <= ep->chk_max_size) {
            qrv_tl_channel_log(QRV_LOG_LEVEL_TRACE_DATA, &channel->super,
                               "resend psn %u as CHK", qrv_ud_send_skb_psn(oldest));
            qrv_ud_stat_add(channel->tx_stats, QRV_UD_CONN_STAT_TX_CHK_RSND, 1);
            goto out;
        }
    }
    qrv_ud_channel_ctrl_neth(channel, skb, QRV_UD_PACKET_ACK, 1);
    qrv_ud_stat_add(channel->tx_stats, QRV_UD_CONN_STAT_TX_CHK, 1);

out:
    channel->tx.resend_time = now;
    qrv_ud_stat_add(channel->tx_stats, QRV_UD_CONN_STAT_TX_CHK_RTO,
                    (uint64_t)qrv_time_to_nsec(channel->tx.rt_fast_to));
    was_armed = channel->tx.rt_timer.is_active;
    qrv_ud_channel_arm_fast_timer(channel);
    if (!was_armed) {
        qrv_ud_channel_raise_fast_backoff(channel);
    }
    return skb;
}

qrv_ud_send_skb_t *qrv_ud_channel_get_ctrl_message(qrv_ud_channel_t *channel,
                                                   qrv_time_t now) noexcept
{
    qrv_ud_ep_t *ep = qrv_ud_channel_ep(channel);
    qrv_ud_send_skb_t *skb;

    if (!(channel->send_flags & QRV_UD_CONN_CTRL_SEND_MASK)) {
        return nullptr;
    }

    /* A resend the window blocks waits outside the mask until an
     * acknowledgement or a timeout admits it again. */
    if (channel->send_flags & channel->send_mask & QRV_UD_CONN_FLAG_RESEND) {
        skb = qrv_ud_channel_resend(channel, now);
        if (skb != nullptr) {
            return skb;
        }
    }

    /* Rules 2 and 3: a rendezvous window's answer, or the sender's check. */
    if ((channel->send_flags & QRV_UD_CONN_FLAG_RNDV_CTRL) &&
        qrv_ud_channel_rndv_ctrl_message(channel, ep->ctrl_skbs, now)) {
        return qrv_ud_ep_take_ctrl_skb(ep);
    }

    if (channel->send_flags & QRV_UD_CONN_FLAG_SEND_ACK) {
        qrv_ud_stat_add(channel->tx_stats, QRV_UD_CONN_STAT_TX_ACK, 1);
        return qrv_ud_channel_ctrl_neth(channel, qrv_ud_ep_take_ctrl_skb(ep), QRV_UD_PACKET_ACK,
                                        0);
    }

    if (channel->send_flags & QRV_UD_CONN_FLAG_SEND_NAK) {
        qrv_ud_stat_add(channel->tx_stats, QRV_UD_CONN_STAT_TX_NAK, 1);
        channel->send_flags &= ~QRV_UD_CONN_FLAG_SEND_NAK;
        return qrv_ud_channel_ctrl_neth(channel, qrv_ud_ep_take_ctrl_skb(ep), QRV_UD_PACKET_NAK,
                                        0);
    }

    if (channel->send_flags & QRV_UD_CONN_FLAG_SEND_CHK) {
        return qrv_ud_channel_chk(channel, now);
    }
    return nullptr;
}

/* ---- slow timer ---- */

/* The peer never answers: what the channel holds for it ends, and the
 * connection fails, rather than the process. */
static void qrv_ud_channel_lose_peer(qrv_ud_channel_t *channel, qrv_time_t now,
                                     qrv_time_t since)
{
    qrv_ud_send_skb_t *skb;

    qrv_tl_channel_log(QRV_LOG_LEVEL_ERROR, &channel->super,
                       "UD timeout sending to %s (after %.2f seconds): its requests fail",
                       qrv_proto_conn_peer_name(channel->super.conn),
                       qrv_time_to_sec(now - since));
    while (!queue_is_empty(&channel->tx.window)) {
        skb = queue_pull_elem_non_empty(&channel->tx.window, qrv_ud_send_skb_t, queue);
        qrv_ud_channel_release_skb(channel, skb, QRV_ERR_TIMED_OUT);
    }
    channel->tx.rt_pos     = queue_iter_begin(&channel->tx.window);
    channel->tx.rt_backoff = 1;
    channel->rx.heard_time = now;
    qrv_proto_conn_peer_lost(channel->super.conn, QRV_ERR_TIMED_OUT);
}

/*
 * Nothing unacknowledged, yet the protocol waits for a packet of the peer (a
 * reply, rendezvous data): without a question the peer's end would go
 * unnoticed. It is asked with a CHK every slow timeout, and lost once it
 * has been silent for the whole TIMEOUT.
 */
static void qrv_ud_channel_check_silent_peer(qrv_ud_channel_t *channel, qrv_time_t now,
                                             uint32_t *flags)
{
    qrv_ud_ep_t *ep = qrv_ud_channel_ep(channel);

    if (!qrv_proto_conn_awaits_reply(channel->super.conn)) {
        return;
    }
    if (channel->rx.heard_time == 0) {
        channel->rx.heard_time = now;
    }
    if (qrv_ud_time_reached(now, channel->rx.heard_time, ep->timeout)) {
        qrv_ud_channel_lose_peer(channel, now, channel->rx.heard_time);
        return;
    }
    if (qrv_ud_time_reached(now, qrv_ud_time_max(channel->rx.heard_time,
                                                 channel->tx.resend_time),
                            ep->rt_slow_to)) {
        channel->rx.ask_peer = 1;
        *flags              |= QRV_UD_CONN_FLAG_SEND_CHK;
    }
}

void qrv_ud_channel_timer(qrv_ud_channel_t *channel, qrv_time_t now) noexcept
{
    qrv_ud_ep_t *ep    = qrv_ud_channel_ep(channel);
    uint32_t flags     = 0;
    qrv_time_t elapsed;
    int backoff_max;

    if (!qrv_ud_channel_is_connected(channel)) {
        return;
    }
    qrv_ud_channel_rndv_timer(channel, now);

    /* A peer that sent nothing for a whole tick leaves the receive queue
     * to the others. */
    qrv_ud_psn_t rx_psn = qrv_frag_list_sn(&channel->rx.ooo_pkts);
    qrv_ud_channel_update_sending(channel, rx_psn != channel->rx.tick_psn);
    channel->rx.tick_psn = rx_psn;

    if (queue_is_empty(&channel->tx.window)) {
        channel->tx.rt_backoff = 1;
        qrv_ud_channel_check_silent_peer(channel, now, &flags);
    } else {
        qrv_assert(channel->tx.send_time != 0);
        if (ep->assert_send_time) {
            qrv_assertv_always((int64_t)(now - channel->tx.send_time) >= 0,
                               "send time %lu is after now %lu",
                               (unsigned long)channel->tx.send_time, (unsigned long)now);
        }

        elapsed = now - channel->tx.send_time;
        if (qrv_ud_time_reached(now, channel->tx.send_time, ep->timeout)) {
            qrv_ud_channel_lose_peer(channel, now, channel->tx.send_time);
            return;
        }

        if (qrv_ud_time_reached(now, qrv_ud_time_max(channel->tx.send_time,
                                                     channel->tx.resend_time),
                                ep->rt_slow_to * (qrv_time_t)channel->tx.rt_backoff)) {
            qrv_tl_channel_log(QRV_LOG_LEVEL_TRACE, &channel->super,
                               "channel %p timeout of on psn %d (elapsed: %.2f ms)",
                               (void *)channel,
                               (int)qrv_ud_send_skb_psn(queue_head_elem_non_empty(
                                       &channel->tx.window, qrv_ud_send_skb_t, queue)),
                               qrv_time_to_msec(elapsed));
            qrv_ud_channel_ca_tx_timeout(channel);
            if (qrv_ud_psn_before(channel->tx.acked_psn + (qrv_ud_psn_t)channel->ca_bic.cwnd,
                                  channel->tx.max_psn)) {
                channel->tx.max_psn = channel->tx.acked_psn + (qrv_ud_psn_t)channel->ca_bic.cwnd;
                qrv_tl_channel_log(QRV_LOG_LEVEL_TRACE, &channel->super, "rto max_psn=%u psn=%u",
                                   channel->tx.max_psn, channel->tx.psn);
            }
            qrv_ud_stat_add(channel->tx_stats, QRV_UD_CONN_STAT_TX_TIMEOUT, 1);
            qrv_ud_channel_expand_send_mask(channel, QRV_UD_CONN_FLAG_RESEND);

            backoff_max = qrv_is_running_on_valgrind() ? QRV_UD_RT_BACKOFF_MAX_VALGRIND :
                                                         QRV_UD_RT_BACKOFF_MAX;
            channel->tx.rt_backoff = qrv_min(2 * channel->tx.rt_backoff, backoff_max);
            qrv_tl_channel_log(QRV_LOG_LEVEL_TRACE, &channel->super, "backoff is %u",
                               (unsigned)channel->tx.rt_backoff);
            channel->tx.rt_pos = queue_iter_begin(&channel->tx.window);
            flags |= QRV_UD_CONN_FLAG_RESEND;
        }
    }

    /* A closed window is asked about again at every tick: the limit may
     * stand below the next number (the peer's last answer cut it while a
     * packet was in flight), and a peer with nothing to send tells of new
     * room only when asked. */
    if (qrv_ud_channel_is_congested(channel)) {
        flags |= QRV_UD_CONN_FLAG_SEND_CHK;
    }
    if (qrv_ud_psn_before(channel->rx.acked_psn, qrv_frag_list_sn(&channel->rx.ooo_pkts))) {
        flags |= QRV_UD_CONN_FLAG_SEND_ACK;
    }
    if (flags != 0) {
        qrv_ud_channel_add_send_flags(channel, flags);
    }
}
