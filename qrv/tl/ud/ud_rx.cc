// The UD receive path shared by both drivers: receive buffers, the checks
// every datagram passes before its channel sees it, and the congestion
// signal of a receive poll.
#include <stdlib.h>

#include "qrv/tl/ud/ud.h"

void qrv_ud_ep_init_recv_skb(qrv_tl_ep_t *tl_ep, void *obj, qrv_mem_region_t *region) noexcept
{
    auto *skb = static_cast<qrv_ud_recv_skb_t *>(obj);

    skb->lkey        = qrv_tl_ep_get_lkey(tl_ep, region);
    skb->seg.data    = (char *)skb + QRV_UD_RECV_SKB_PAYLOAD_OFFSET;
    skb->seg.release = qrv_mpool_put;
}

void qrv_ud_ep_drop_rx(qrv_ud_ep_t *ep, qrv_ud_recv_skb_t *skb, const char *why) noexcept
{
    qrv_ud_stat_add(ep->stats, QRV_UD_EP_STAT_RX_DROPS, 1);
    qrv_log_ratelimited(&ep->rx_drop_log, QRV_LOG_LEVEL_WARN,
                        "ud ep %p: dropped a datagram of %u bytes: %s", (void *)ep, skb->seg.len,
                        why);
    qrv_mpool_put(skb);
}

/* A packet for a channel index out of range, a free slot or an older
 * occupant of the slot. */
static void qrv_ud_ep_handle_no_channel_rx(qrv_ud_ep_t *ep, qrv_ud_recv_skb_t *skb)
{
    qrv_trace_data("ep %p: drop packet for channel id 0x%x", (void *)ep,
                   qrv_ud_recv_skb_neth(skb)->channel_id);
    qrv_ud_stat_add(ep->stats, QRV_UD_EP_STAT_RX_DROPS, 1);
    qrv_mpool_put(skb);
}

static qrv_ud_channel_t *qrv_ud_ep_find_channel(qrv_ud_ep_t *ep, uint32_t channel_id)
{
    unsigned index = qrv_ud_channel_index(channel_id);
    qrv_ud_channel_t *channel;

    if ((index >= ep->channels.size) || qrv_ptr_array_is_free(&ep->channels, index)) {
        return nullptr;
    }
    channel = (qrv_ud_channel_t *)(uintptr_t)ep->channels.start[index];
    return (channel->id == channel_id) ? channel : nullptr;
}

void qrv_ud_ep_handle_rx(qrv_ud_ep_t *ep, qrv_ud_recv_skb_t *skb, qrv_time_t now) noexcept
{
    unsigned byte_count = skb->seg.len;
    qrv_ud_net_header_t *neth;
    qrv_ud_channel_t *channel;

    qrv_trace_func("ep=%p skb=%p", (void *)ep, (void *)skb);

    /* Nothing of a datagram shorter than its header is read: the bytes
     * there are a previous packet's. */
    if (byte_count < QRV_UD_GRH_LEN + QRV_UD_NETH_LEN) {
        qrv_ud_ep_drop_rx(ep, skb, "shorter than the UD header");
        return;
    }

    neth = qrv_ud_recv_skb_neth(skb);
    if ((ep->rx_drop_rate != 0) && ((unsigned)rand_r(&ep->rand_seed) % ep->rx_drop_rate == 0)) {
        qrv_trace_data("dropping a packet to simulate network drop psn=%u", neth->psn);
        qrv_mpool_put(skb);
        return;
    }

    channel = qrv_ud_ep_find_channel(ep, neth->channel_id);
    if (channel == nullptr) {
        qrv_ud_ep_handle_no_channel_rx(ep, skb);
        return;
    }

    /* The peer may use our address before this side has connected. */
    if (!qrv_ud_channel_is_connected(channel)) {
        qrv_ud_ep_handle_no_channel_rx(ep, skb);
        return;
    }

    channel->rx.heard_time = now;
    qrv_tl_trace_rx(channel->super.ep->tl, &channel->super, neth,
                    byte_count - QRV_UD_GRH_LEN, nullptr);
    qrv_ud_channel_rx_packet(channel, skb, byte_count - QRV_UD_GRH_LEN, now);
}

void qrv_ud_ep_rx_update_congestion(qrv_ud_ep_t *ep, unsigned count) noexcept
{
    if ((int)count > ep->rx.low_wmark) {
        ep->rx.congested = QRV_UD_PACKET_FLAG_ECN;
        qrv_ud_stat_add(ep->stats, QRV_UD_EP_STAT_RX_OVR_WMARK, 1);
    } else {
        ep->rx.congested = 0;
    }
}
