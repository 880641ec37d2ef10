// Congestion and flow control of a UD channel: the window the receiver
// advertises, the binary-increase congestion window, and the send limit
// (max_psn) that both of them set.
#include "qrv/proto/proto_tl.h"
#include "qrv/tl/ud/ud.h"

/* Most the increase adds per acknowledgement. */
#define QRV_UD_CA_MAX_INCREMENT 16
/* The advertised window is a 16-bit field. */
#define QRV_UD_WINDOW_FIELD_MAX 65535
/* Room left under the count of kept segments before the next credit call. */
#define QRV_UD_CREDITS_SLACK    8

void qrv_ud_channel_ca_init(qrv_ud_channel_t *channel) noexcept
{
    qrv_ud_ep_t *ep = qrv_ud_channel_ep(channel);

    channel->ca_bic.cwnd = 2;
    channel->ca_bic.wmax = 2;
    if (ep->ca == QRV_USE_CA_NONE) {
        qrv_debug("BIC disabled");
        channel->ca_bic.wmax = 0;
        channel->ca_bic.cwnd = ep->window_size;
    }
    channel->ca_bic.wlow = ep->ca_low_window;
    channel->tx.max_psn  = channel->tx.psn +
                          (qrv_ud_psn_t)qrv_min(channel->ca_bic.cwnd, (int32_t)ep->window_size);
}

void qrv_ud_channel_ca_ack(qrv_ud_channel_t *channel) noexcept
{
    int32_t cwnd = channel->ca_bic.cwnd;
    int32_t wmax = channel->ca_bic.wmax;
    int32_t inc;

    if (cwnd < channel->ca_bic.wlow) {
        inc = 1;
    } else {
        inc = (cwnd < wmax) ? (wmax - cwnd) / 2 : cwnd - wmax;
        inc = qrv_min(inc, QRV_UD_CA_MAX_INCREMENT);
        if (inc <= 0) {
            inc = 1;
        }
    }
    channel->ca_bic.cwnd = cwnd + inc;
}

void qrv_ud_channel_ca_tx_timeout(qrv_ud_channel_t *channel) noexcept
{
    if (channel->ca_bic.wmax == 0) {
        return; /* no congestion control */
    }
    channel->ca_bic.wmax = channel->ca_bic.cwnd;
    channel->ca_bic.cwnd = channel->ca_bic.cwnd / 2;
    if (channel->ca_bic.cwnd <= 1) {
        channel->ca_bic.cwnd = 2;
    }
    qrv_trace("ca rto cwnd %d wmax %d", channel->ca_bic.cwnd, channel->ca_bic.wmax);
}

void qrv_ud_channel_ca_drop(qrv_ud_channel_t *channel) noexcept
{
    if (channel->ca_bic.wmax == 0) {
        return;
    }
    if (channel->ca_bic.cwnd <= channel->ca_bic.wlow) {
        qrv_ud_channel_ca_tx_timeout(channel);
        return;
    }

    if (channel->ca_bic.cwnd < channel->ca_bic.wmax) {
        channel->ca_bic.wmax = channel->ca_bic.cwnd * 15 / 16;
        if (channel->ca_bic.wmax <= 1) {
            channel->ca_bic.wmax = 2;
        }
    } else {
        channel->ca_bic.wmax = channel->ca_bic.cwnd;
    }
    channel->ca_bic.cwnd = channel->ca_bic.cwnd * 7 / 8;
    if (channel->ca_bic.cwnd <= 1) {
        channel->ca_bic.cwnd = 2;
    }
    qrv_trace("ca drop cwnd %d wmax %d", channel->ca_bic.cwnd, channel->ca_bic.wmax);
}

void qrv_ud_channel_congested(qrv_ud_channel_t *channel) noexcept
{
    qrv_tl_channel_log(QRV_LOG_LEVEL_TRACE_DATA, &channel->super, "congested psn %u max_psn %u",
                       channel->tx.psn, channel->tx.max_psn);
    if (channel->send_mask & QRV_UD_CONN_FLAG_SEND_OP) {
        qrv_ud_stat_add(channel->tx_stats, QRV_UD_CONN_STAT_TX_CONGESTION, 1);
        qrv_ud_stat_set(channel->tx_stats, QRV_UD_CONN_STAT_TX_IS_CONGESTED, 1);
        ++qrv_ud_channel_ep(channel)->congested_channels;
    }
    channel->send_mask &= ~QRV_UD_CONN_FLAG_SEND_OP;
}

void qrv_ud_channel_update_window(qrv_ud_channel_t *channel, unsigned window) noexcept
{
    /* The peer takes `window` packets behind the last one it acknowledged,
     * and max_psn is the first that may not go: one past acked + window, as
     * at the channel's start (tx.psn + window). Without the one, a window
     * of 1 would never admit a packet once everything is acknowledged. */
    qrv_ud_psn_t limit = channel->tx.acked_psn +
                         qrv_min(window, (unsigned)channel->ca_bic.cwnd) + 1;

    if (!qrv_ud_psn_after(limit, channel->tx.psn)) {
        /* No new packet fits; packets sent may still be resent up to it. */
        if (queue_is_empty(&channel->tx.window)) {
            return;
        }
        channel->tx.max_psn = limit;
        if (!(channel->send_mask & QRV_UD_CONN_FLAG_RESEND)) {
            qrv_trace("channel %p congested but can resend, max psn %u", (void *)channel, limit);
        }
        qrv_ud_channel_expand_send_mask(channel, QRV_UD_CONN_FLAG_RESEND);
        return;
    }

    channel->tx.max_psn = limit;
    if (qrv_ud_channel_rndv_waits(channel)) {
        /* SEND_OP is the rendezvous window's to give back. */
        qrv_ud_channel_expand_send_mask(channel, QRV_UD_CONN_FLAG_RESEND);
        return;
    }
    if (!(channel->send_mask & QRV_UD_CONN_FLAG_SEND_OP)) {
        qrv_trace("channel %p is not congested, max psn %u", (void *)channel, limit);
        --qrv_ud_channel_ep(channel)->congested_channels;
    }
    qrv_ud_channel_expand_send_mask(channel, QRV_UD_CONN_FLAG_SEND_OP | QRV_UD_CONN_FLAG_RESEND);
    qrv_ud_stat_set(channel->tx_stats, QRV_UD_CONN_STAT_TX_IS_CONGESTED, 0);
}

void qrv_ud_channel_update_sending(qrv_ud_channel_t *channel, int sending) noexcept
{
    qrv_ud_ep_t *ep = qrv_ud_channel_ep(channel);

    if (!sending == !channel->rx.sending) {
        return;
    }
    channel->rx.sending = (sending != 0);
    if (sending) {
        ++ep->rx.senders;
    } else {
        qrv_assert(ep->rx.senders > 0);
        --ep->rx.senders;
    }
}

uint16_t qrv_ud_channel_advertise_window(qrv_ud_channel_t *channel) noexcept
{
    qrv_proto_conn_t *conn = channel->super.conn;
    qrv_ud_ep_t *ep        = qrv_ud_channel_ep(channel);
    int unexp_nsegs        = qrv_proto_conn_unexp_nsegs(conn);
    int window             = ep->window_size - unexp_nsegs;
    unsigned senders;

    /* A peer whose data arrived since the last slow tick sends to us: it
     * counts at once, before the windows it is told of. */
    if (!channel->rx.sending &&
        (qrv_frag_list_sn(&channel->rx.ooo_pkts) != channel->rx.tick_psn)) {
        qrv_ud_channel_update_sending(channel, 1);
    }

    /* Never more than half the receives posted now: a datagram that finds
     * the receive queue empty is dropped by the adapter, and a sender whose
     * window outgrows the queue loses a burst each time it fills it. Every
     * packet past the acknowledged one that has arrived but is not polled
     * yet still holds one of these receives; the other half is for the
     * duplicates of one go-back-N walk, which take receives as well. */
    window = qrv_min(window, (int)(ep->rx.outstanding / 2));
    /* The receive queue is the endpoint's, not the channel's: the peers
     * that send to us now share that half, or together they overflow it
     * as one peer with too large a window would. */
    senders = ep->rx.senders;
    if (senders > 1) {
        /* A division is the dearest step of a header: one peer needs none. */
        window = qrv_max(window / (int)senders, qrv_min(window, 1));
    }

    /* A receiver holding more than its window advertises none, not a
     * truncated huge one; WINDOW_SIZE itself fits the field. */
    window = qrv_max(window, 0);
    window = qrv_min(window, QRV_UD_WINDOW_FIELD_MAX);

    /* Below this many kept segments the protocol asks for credits. */
    qrv_proto_conn_set_unexp_low_wmark(conn, unexp_nsegs - window);
    return (uint16_t)window;
}

void qrv_ud_channel_update_credits(qrv_tl_channel_t *tl_channel) noexcept
{
    qrv_ud_channel_t *channel = qrv_ud_channel(tl_channel);
    qrv_proto_conn_t *conn    = tl_channel->conn;

    qrv_proto_conn_set_unexp_low_wmark(conn, 2 * qrv_proto_conn_unexp_nsegs(conn) -
                                                 qrv_ud_channel_ep(channel)->window_size -
                                                 QRV_UD_CREDITS_SLACK);
    qrv_ud_channel_add_send_flags(channel, QRV_UD_CONN_FLAG_SEND_ACK);
}
