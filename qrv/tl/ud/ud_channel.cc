// UD channels: creation and the channel id, the address a peer connects
// to, connecting, and destruction.
#include <string.h>

#include "qrv/core/qrv.h"
#include "qrv/tl/ud/ud.h"
#include "qrv/tl/ud/ud_zcopy.h"

/* The last index is left out: with generation 255 its id would read as
 * "not connected". */
#define QRV_UD_CHANNEL_INDEX_MAX (QRV_UD_CHANNEL_INDEX_MASK - 1)

// Runs in a fixed order: the transport channel, then the send function from the endpoint's driver
// row, then the reliability, congestion and rendezvous state, then a slot in the endpoint's
// channel array, the stats nodes and the out-of-order list. A failure unwinds only what was
// already set up and returns the status; the channel memory stays with the caller, which puts it
// back into the pool.
qrv_error_t qrv_ud_channel_init_state(qrv_ud_channel_t *channel, qrv_ud_ep_t *ep,
                                      qrv_proto_conn_t *conn,
                                      qrv_stats_node_t *stats_parent) noexcept
{
    qrv_error_t status;
    uint32_t placeholder;
    unsigned index;

    qrv_tl_channel_init(&channel->super, &ep->super.super, conn);
    channel->super.send     = qrv_ud_ep_driver(ep)->channel_send;
    channel->send_flags     = 0;
    channel->send_mask      = QRV_UD_CONN_SEND_MASK;
    channel->dest_channel_id = QRV_UD_CHANNEL_ID_NULL;
    channel->stats = channel->tx_stats = channel->rx_stats = nullptr;
    qrv_ud_channel_reliable_init(channel);
    qrv_ud_channel_ca_init(channel);
    qrv_ud_channel_rndv_init(channel);

    /* The slot keeps the generation its last occupant left there. */
    index = qrv_ptr_array_insert(&ep->channels, channel, &placeholder, "ud channels", __LINE__);
    // The largest index a channel may take is one below QRV_UD_CHANNEL_INDEX_MASK; an index past
    // it is handed back through err_remove, which restores the slot's old placeholder.
    if (index > QRV_UD_CHANNEL_INDEX_MAX) {
        qrv_error("ud ep %p: no channel index left", (void *)ep);
        status = QRV_ERR_EXCEEDS_LIMIT;
        goto err_remove;
    }
    // The generation is the slot's placeholder plus one, kept to 8 bits: a placeholder of 7 gives
    // generation 8, and 255 wraps to 0. An id kept from an earlier occupant of the same index
    // therefore differs from this one in its generation bits.
    channel->id = index | (((placeholder + 1) & 0xff) << QRV_UD_CHANNEL_GEN_SHIFT);

    status = qrv_stats_node_alloc(&channel->stats, &qrv_ud_channel_stats_class, stats_parent,
                                  "[%d]", (int)index);
    if (status != QRV_OK) {
        goto err_remove;
    }
    status = qrv_stats_node_alloc(&channel->tx_stats, &qrv_ud_channel_tx_stats_class,
                                  channel->stats, "tx");
    if (status != QRV_OK) {
        goto err_free_stats;
    }
    status = qrv_stats_node_alloc(&channel->rx_stats, &qrv_ud_channel_rx_stats_class,
                                  channel->stats, "rx");
    if (status != QRV_OK) {
        goto err_free_tx_stats;
    }

    // The third argument is -1 when the endpoint keeps out-of-order packets (rx_ooo) and 0 when it
    // does not; rx_stats must already exist because the list is given it.
    status = qrv_frag_list_init(0, &channel->rx.ooo_pkts, ep->rx_ooo ? -1 : 0,
                                channel->rx_stats);
    if (status != QRV_OK) {
        goto err_free_rx_stats;
    }
    // tick_psn starts at the list's sequence number, so advertise_window treats the peer as
    // sending only once the list has moved past it.
    channel->rx.tick_psn = qrv_frag_list_sn(&channel->rx.ooo_pkts);
    channel->rx.sending  = 0;
    return QRV_OK;

// The labels free in the reverse order of allocation; each goto enters at the first thing that was
// actually allocated.
err_free_rx_stats:
    qrv_stats_node_free(channel->rx_stats);
err_free_tx_stats:
    qrv_stats_node_free(channel->tx_stats);
err_free_stats:
    qrv_stats_node_free(channel->stats);
err_remove:
    // The slot gets back the placeholder it held, so a failed attempt does not advance the
    // generation the next occupant sees.
    qrv_ptr_array_remove(&ep->channels, index, placeholder);
    return status;
}

/* Returns every packet the fragment list still holds out of order. */
static void qrv_ud_channel_purge_ooo(qrv_ud_channel_t *channel)
{
    // Both queues are emptied: ready_list holds single elements, and list holds heads that each
    // carry their own chain in head.list. Every element and head gives its receive skb back to its
    // pool, and the counters are zeroed to match the emptied queues.
    qrv_frag_list_t *list = &channel->rx.ooo_pkts;
    qrv_frag_list_elem_t *head, *elem;

    while (!queue_is_empty(&list->ready_list)) {
        elem = queue_pull_elem_non_empty(&list->ready_list, qrv_frag_list_elem_t, list);
        qrv_mpool_put(qrv_ud_recv_skb_of_ooo(elem));
    }
    while (!queue_is_empty(&list->list)) {
        head = queue_pull_elem_non_empty(&list->list, qrv_frag_list_elem_t, list);
        while (!queue_is_empty(&head->head.list)) {
            elem = queue_pull_elem_non_empty(&head->head.list, qrv_frag_list_elem_t, list);
            qrv_mpool_put(qrv_ud_recv_skb_of_ooo(elem));
        }
        qrv_mpool_put(qrv_ud_recv_skb_of_ooo(head));
    }
    list->elem_count = 0;
    list->list_count = 0;
}

/* Packets the peer never acknowledged: their operations are handed back
 * canceled. */
static void qrv_ud_channel_purge_window(qrv_ud_channel_t *channel)
{
    // Each unacknowledged skb is released with QRV_ERR_CANCELED; the count serves only the debug
    // message.
    qrv_ud_send_skb_t *skb;
    unsigned count = 0;

    while (!queue_is_empty(&channel->tx.window)) {
        skb = queue_pull_elem_non_empty(&channel->tx.window, qrv_ud_send_skb_t, queue);
        qrv_ud_channel_release_skb(channel, skb, QRV_ERR_CANCELED);
        ++count;
    }
    if (count != 0) {
        qrv_tl_channel_log(QRV_LOG_LEVEL_DEBUG, &channel->super,
                           "destroyed with %u unacknowledged packets", count);
    }
}

// The run queue and the retransmit timer are cleared before anything is freed, so neither can
// reach the channel afterwards. The slot is freed with the channel's generation (id shifted down
// by QRV_UD_CHANNEL_GEN_SHIFT) as its placeholder, and the next init_state in that slot derives
// its generation from it.
void qrv_ud_channel_cleanup_state(qrv_ud_channel_t *channel) noexcept
{
    qrv_ud_ep_t *ep = qrv_ud_channel_ep(channel);
    unsigned index  = qrv_ud_channel_index(channel->id);

    if (channel->send_flags & QRV_UD_CONN_FLAG_ON_RUNQ_SANITY) {
        qrv_ud_channel_deschedule(channel);
    }
    qrv_wtimer_remove(&channel->tx.rt_timer);
    qrv_ud_channel_rndv_cleanup(channel);

    qrv_ptr_array_remove(&ep->channels, index, channel->id >> QRV_UD_CHANNEL_GEN_SHIFT);
    // The channel stops counting in ep->rx.senders, if it counted, so the windows that
    // advertise_window gives the remaining channels are no longer divided by it.
    qrv_ud_channel_update_sending(channel, 0);
    /* The traffic-score feed reads the first element of the last batch. */
    if (ep->tx_elems[0].channel == channel) {
        // The reliable flag and the channel pointer are cleared together, so no later read of the
        // last batch reaches a freed channel.
        ep->tx_elems[0].wr.send_flags &= ~QRV_UD_SEND_FLAG_RELIABLE;
        ep->tx_elems[0].channel = nullptr;
    }

    qrv_ud_channel_purge_window(channel);
    qrv_ud_channel_purge_ooo(channel);
    // The fragment list was given rx_stats in init_state, so it is cleaned up before that node and
    // its parents are freed.
    qrv_frag_list_cleanup(&channel->rx.ooo_pkts);
    qrv_stats_node_free(channel->rx_stats);
    qrv_stats_node_free(channel->tx_stats);
    qrv_stats_node_free(channel->stats);
}

// The channel comes from the endpoint's pool and goes back to it if init_state fails. The
// progress-chain entry is added only after success, so a failed create leaves nothing to remove;
// destroy removes one entry per channel.
qrv_error_t qrv_ud_channel_create(qrv_tl_ep_t *tl_ep, qrv_proto_conn_t *conn, int is_replacement,
                                  qrv_stats_node_t *stats_parent,
                                  qrv_tl_channel_t **channel_p) noexcept
{
    qrv_ud_ep_t *ep = qrv_ud_ep(tl_ep);
    qrv_ud_channel_t *channel;
    qrv_error_t status;

    qrv_trace_func("ep=%p conn=%p", (void *)ep, (void *)conn);

    channel = (qrv_ud_channel_t *)qrv_mpool_get(ep->channels_mp);
    if (channel == nullptr) {
        return QRV_ERR_NO_MEMORY;
    }

    status = qrv_ud_channel_init_state(channel, ep, conn, stats_parent);
    if (status != QRV_OK) {
        qrv_mpool_put(channel);
        return status;
    }

    /* The chain counts references: one entry serves every channel. */
    qrv_notifier_chain_add(&qrv_ib_ep_context(&ep->super)->progress_chain,
                           qrv_ud_ep_driver(ep)->ep_progress, ep);
    *channel_p = &channel->super;
    return QRV_OK;
}

void qrv_ud_channel_get_address(qrv_tl_channel_t *tl_channel, void *address) noexcept
{
    qrv_ud_channel_t *channel = qrv_ud_channel(tl_channel);
    qrv_ud_ep_t *ep           = qrv_ud_channel_ep(channel);
    qrv_ud_channel_addr_t addr;

    // The zeroing makes every byte that memcpy copies out defined, padding included.
    memset(&addr, 0, sizeof(addr));
    addr.port_addr  = ep->super.port_addr;
    addr.qp_num     = ep->qp->qp_num;
    addr.channel_id = channel->id;
    addr.mtu        = ep->port_mtu;
    // memcpy writes the struct into address whatever that pointer's alignment is.
    memcpy(address, &addr, sizeof(addr));
}

// The usable MTU is the smaller of the two sides: with 4096 here and 2048 from the peer, max_send
// becomes 2048 - QRV_UD_NETH_LEN. max_inline is additionally capped by max_send.
qrv_error_t qrv_ud_channel_set_peer(qrv_ud_channel_t *channel,
                                    const qrv_ud_channel_addr_t *addr) noexcept
{
    qrv_ud_ep_t *ep = qrv_ud_channel_ep(channel);
    unsigned mtu    = qrv_min(ep->port_mtu, addr->mtu);

    /* The peer's MTU comes from the wire: one too small for a header and
     * the protocol's largest packet is refused, not wrapped around. */
    if (mtu < QRV_TL_MIN_MAX_SEND + QRV_UD_NETH_LEN) {
        qrv_error("ud: a peer MTU of %u bytes leaves packets below the protocol's %d bytes",
                  addr->mtu, QRV_TL_MIN_MAX_SEND);
        return QRV_ERR_INVALID_ADDR;
    }

    channel->dest_channel_id    = addr->channel_id;
    // The check above keeps this unsigned subtraction at or above QRV_TL_MIN_MAX_SEND.
    channel->super.max_send     = mtu - (unsigned)QRV_UD_NETH_LEN;
    channel->super.max_inline   = (unsigned)qrv_min(ep->tx.max_inline - QRV_UD_NETH_LEN,
                                                    (size_t)channel->super.max_send);
    channel->super.max_send_sge = QRV_UD_TX_ELEM_MAX_SGE;
    return QRV_OK;
}

// The address is copied into a local struct before it is read. set_peer has to succeed before the
// driver connects.
qrv_error_t qrv_ud_channel_connect(qrv_tl_channel_t *tl_channel, const void *address) noexcept
{
    qrv_ud_channel_t *channel = qrv_ud_channel(tl_channel);
    qrv_ud_channel_addr_t addr;
    qrv_error_t status;
    char text[64];

    memcpy(&addr, address, sizeof(addr));
    status = qrv_ud_channel_set_peer(channel, &addr);
    if (status != QRV_OK) {
        return status;
    }

    status = qrv_ud_ep_driver(qrv_ud_channel_ep(channel))->channel_connect(channel, &addr);
    if (status != QRV_OK) {
        // When the driver refuses, the channel goes back to the not-connected id that init_state
        // gave it.
        channel->dest_channel_id = QRV_UD_CHANNEL_ID_NULL;
        return status;
    }

    qrv_debug("ud connected to %s qpn %u sender_index %d",
              qrv_ib_addr_to_str(&addr.port_addr, text, sizeof(text)), addr.qp_num,
              (int)addr.channel_id);
    return QRV_OK;
}

// Teardown runs in the reverse order of create: the progress-chain entry first, then the channel's
// state. The driver's per-channel cleanup runs only for a connected channel, and the memory
// returns to the pool last.
void qrv_ud_channel_destroy(qrv_tl_channel_t *tl_channel) noexcept
{
    qrv_ud_channel_t *channel = qrv_ud_channel(tl_channel);
    qrv_ud_ep_t *ep           = qrv_ud_channel_ep(channel);

    qrv_trace("destroy ud channel %p", (void *)channel);
    qrv_assertv(queue_is_empty(&tl_channel->txq), "send queue has %zu operations",
                queue_length(&tl_channel->txq));

    qrv_notifier_chain_remove(&qrv_ib_ep_context(&ep->super)->progress_chain,
                              qrv_ud_ep_driver(ep)->ep_progress, ep);
    qrv_ud_channel_cleanup_state(channel);
    if (qrv_ud_channel_is_connected(channel)) {
        qrv_ud_ep_driver(ep)->channel_clean(channel);
    }
    qrv_mpool_put(channel);
}
