// DC channels: no queue pair of their own, an address handle to the peer,
// the peer's target number and the key of the peer's channel, which every
// SEND carries as immediate data so that the peer finds its channel.
#include <string.h>

#include "qrv/core/qrv.h"
#include "qrv/tl/dc/dc.h"
#include "qrv/util/debug/memtrack.h"

/*
 * A peer names the receiving channel by its key in every SEND, and may still
 * do so after the channel is gone (a switch or a disconnect that did not
 * wait for it). Keys come from a counter and are never handed out again
 * until it wraps, so such a late send finds no channel rather than the
 * channel that took the key next. After a wrap, a key still held by a
 * long-lived channel is passed over, as is the key that names no channel.
 */
static uint32_t qrv_dc_ep_next_key(qrv_dc_ep_t *ep)
{
    uint32_t key;

    do {
        key = ep->next_sender++;
    } while ((key == QRV_DC_NO_CHANNEL_KEY) ||
             (qrv_wyn_ep_find_channel(&ep->super, key) != nullptr));
    return key;
}

qrv_error_t qrv_dc_channel_create(qrv_tl_ep_t *tl_ep, qrv_proto_conn_t *conn, int is_replacement,
                                  qrv_stats_node_t *stats_parent,
                                  qrv_tl_channel_t **channel_p) noexcept
{
    qrv_dc_ep_t *ep = qrv_dc_ep(tl_ep);
    qrv_dc_channel_t *channel;
    qrv_error_t status;

    /* A fixed pool serves any number of channels: no limit to apply. */
    (void)is_replacement;
    channel = (qrv_dc_channel_t *)qrv_memalign(QRV_CACHELINE_SIZE, sizeof(*channel),
                                               "dc channel");
    if (channel == nullptr) {
        return QRV_ERR_NO_MEMORY;
    }
    memset((void *)channel, 0, sizeof(*channel));
    channel->dest_ah          = nullptr;
    channel->super.hash_index = qrv_dc_ep_next_key(ep);
    status = qrv_wyn_channel_create(tl_ep, conn, nullptr, &ep->qp_cap, stats_parent,
                                    &channel->super);
    if (status != QRV_OK) {
        qrv_free(channel);
        return status;
    }
    /* Until it is connected it holds no initiator and sends nothing. */
    channel->super.tx         = &ep->dcs.null_tx.super;
    channel->super.super.send = (ep->tx_policy == QRV_DC_TX_POLICY_DCS)
                                        ? qrv_dc_dcs_channel_send
                                        : qrv_dc_shared_channel_send;
    *channel_p                = &channel->super.super;
    return QRV_OK;
}

void qrv_dc_channel_get_address(qrv_tl_channel_t *tl_channel, void *address) noexcept
{
    qrv_dc_channel_t *channel = qrv_dc_channel(tl_channel);
    qrv_dc_ep_t *ep           = qrv_dc_channel_ep(channel);
    qrv_dc_channel_addr_t addr;

    memset(&addr, 0, sizeof(addr));
    qrv_wyn_channel_get_address(&channel->super, ep->dct_qp->dct_num, &addr.super);
    qrv_assert_always(0 != addr.super.qp_num);
    addr.send_index = channel->super.hash_index;
    memcpy(address, &addr, sizeof(addr));
}

qrv_error_t qrv_dc_channel_connect(qrv_tl_channel_t *tl_channel, const void *address) noexcept
{
    qrv_dc_channel_t *channel = qrv_dc_channel(tl_channel);
    qrv_dc_ep_t *ep           = qrv_dc_channel_ep(channel);
    uint8_t path_bits = (ep->super.super.src_path.count > 0) ? ep->super.super.src_path.bits[0]
                                                             : 0;
    qrv_dc_channel_addr_t addr;
    qrv_wyn_channel_addr_t wyn_addr;
    qrv_ib_addr_t port_addr;
    qrv_dc_channel_tx_t *tx;
    qrv_error_t status;

    memcpy(&addr, address, sizeof(addr));
    memcpy(&wyn_addr, address, sizeof(wyn_addr));
    memcpy(&port_addr, address, sizeof(port_addr));
    /* A target is never number 0: such an address did not come from a DC
     * endpoint. */
    if (addr.super.qp_num == 0) {
        qrv_error("dc: peer address names no DC target");
        return QRV_ERR_INVALID_ADDR;
    }

    tx                  = qrv_dc_first_tx(channel, addr.super.port_addr.lid);
    channel->nops_count = tx->nops_completed + tx->nops_outstanded;
    channel->super.tx   = &tx->super;

    status = qrv_wyn_channel_connect(&channel->super, &wyn_addr);
    if (status != QRV_OK) {
        return status;
    }
    status = qrv_ib_ep_create_ah(&ep->super.super, &port_addr, &channel->dest_ah,
                                 path_bits);
    if (status != QRV_OK) {
        return status;
    }
    channel->dest_qp_num    = addr.super.qp_num;
    channel->super.peer_hash = addr.send_index;
    return QRV_OK;
}

/*
 * The initiator outlives the channel, but the operations the channel posted
 * on it are the protocol's, which expects them all released once the
 * channel is gone. So the channel's last request completes first: an
 * unsignalled tail gets a signalled NOP behind it (reporting it, in order),
 * and the wait is bounded. Requests other channels post meanwhile do not
 * prolong it.
 */
static void qrv_dc_channel_drain(qrv_dc_channel_t *channel)
{
    qrv_dc_ep_t *ep         = qrv_dc_channel_ep(channel);
    qrv_dc_channel_tx_t *tx = qrv_dc_tx(channel->super.tx);
    qrv_wyn_send_skb_t *tail;

    if ((tx == &ep->dcs.null_tx) || (tx->super.posted_head == nullptr)) {
        return;
    }
    if (qrv_wyn_channel_post_drain_nop(&channel->super) == QRV_OK) {
        ++tx->nops_outstanded;
    }
    tail = qrv_container_of(tx->super.posted_ptail, qrv_wyn_send_skb_t, next);
    if (!qrv_wyn_ep_wait_posted(&ep->super, &tx->super, tail, QRV_WYN_DRAIN_TIMEOUT_SEC)) {
        qrv_tl_channel_log(QRV_LOG_LEVEL_DEBUG, &channel->super.super,
                           "last request did not complete in time");
    }
}

void qrv_dc_channel_destroy(qrv_tl_channel_t *tl_channel) noexcept
{
    qrv_dc_channel_t *channel = qrv_dc_channel(tl_channel);
    qrv_dc_ep_t *ep           = qrv_dc_channel_ep(channel);

    qrv_tl_channel_log(QRV_LOG_LEVEL_DEBUG, tl_channel, "disconnecting");
    qrv_assert_always(queue_is_empty(&tl_channel->txq));
    /* Off its pending queue first: the drain resumes pending channels. */
    qrv_wyn_ep_pending_remove(&channel->super);
    qrv_dc_channel_drain(channel);
    qrv_dc_channel_drop_kept(channel);
    if (ep->tx_policy == QRV_DC_TX_POLICY_DCS) {
        qrv_dc_dcs_leave(channel);
    }
    channel->super.tx = &ep->dcs.null_tx.super;
    if ((channel->dest_ah != nullptr) && (ibv_destroy_ah(channel->dest_ah) != 0)) {
        qrv_warn("Failed to destroy address handle");
    }
    qrv_wyn_channel_destroy(tl_channel);
    qrv_free(channel);
}

/* The next operation's kind, or -1 when the channel sends nothing now. */
static inline int qrv_dc_channel_next_opcode(qrv_wyn_channel_t *channel)
{
    qrv_tl_send_op_t *op;

    if (queue_is_empty(&channel->super.txq) || (channel->flags & QRV_WYN_CHANNEL_FAILED)) {
        return -1;
    }
    op = queue_head_elem_non_empty(&channel->super.txq, qrv_tl_send_op_t, queue);
    return (int)(op->send.opcode & QRV_TL_SEND_OP_MASK);
}

/* The policy was chosen with the hook: a send calls its dispense directly. */
void qrv_dc_dcs_channel_send(qrv_tl_channel_t *tl_channel) noexcept
{
    qrv_wyn_channel_t *channel = qrv_wyn_channel(tl_channel);
    int opcode                 = qrv_dc_channel_next_opcode(channel);

    if (opcode >= 0) {
        qrv_dc_dcs_dispense(channel, opcode);
        qrv_wyn_channel_send(tl_channel);
    }
}

void qrv_dc_shared_channel_send(qrv_tl_channel_t *tl_channel) noexcept
{
    qrv_wyn_channel_t *channel = qrv_wyn_channel(tl_channel);
    int opcode                 = qrv_dc_channel_next_opcode(channel);

    if (opcode >= 0) {
        qrv_dc_shared_dispense(channel, opcode);
        qrv_wyn_channel_send(tl_channel);
    }
}

void qrv_dc_channel_update_credits(qrv_tl_channel_t *tl_channel) noexcept
{
    /* The receive buffers are shared by all channels: nothing to do. */
}

uint32_t qrv_dc_channel_get_hash_val_cb(const qrv_wyn_net_header_t *header,
                                        const struct ibv_wc *wc) noexcept
{
    return (wc->wc_flags & IBV_WC_WITH_IMM) ? wc->imm_data : QRV_DC_NO_CHANNEL_KEY;
}

void qrv_dc_channel_prepare_send_wr(qrv_wyn_channel_t *channel,
                                    struct ibv_exp_send_wr *wr) noexcept
{
    qrv_dc_channel_t *dc_channel = qrv_dc_channel(&channel->super);

    wr->dc.ah             = dc_channel->dest_ah;
    wr->dc.dct_number     = dc_channel->dest_qp_num;
    wr->dc.dct_access_key = qrv_dc_access_key();
    if (wr->exp_opcode == IBV_EXP_WR_SEND) {
        wr->exp_opcode  = IBV_EXP_WR_SEND_WITH_IMM;
        wr->ex.imm_data = channel->peer_hash;
    }
}
