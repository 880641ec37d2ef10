// Which initiator a DC channel sends on: the policies random, lru,
// hash_conn and hash_dlid share the initiators freely and fence a channel
// that joins a busy initiator with a NOP; "dcs" lends each initiator to one
// channel at a time until it is idle again, under an allowance that a
// connection NAK cuts to one initiator and that grows back by DCI_INCREMENT
// per return.
#include <stdlib.h>

#include "qrv/core/qrv.h"
#include "qrv/tl/dc/dc.h"
#include "qrv/util/sys/math.h"

/* ---- "dcs" ---- */

static void qrv_dc_dcs_put_idle(qrv_dc_ep_t *ep, qrv_dc_channel_tx_t *tx)
{
    qrv_assert_always(ep->dcs.num_qps_inuse > 0);
    tx->in_use     = 0;
    tx->dc_channel = nullptr;
    queue_push(&ep->dcs.idle_qps, &tx->queue);
    --ep->dcs.num_qps_inuse;
}

/* Connection NAKs mean the peers' targets are overloaded: go back to one
 * initiator in use. */
static int qrv_dc_dcs_congested(qrv_dc_ep_t *ep)
{
    unsigned cnaks;

    if (!ep->cc_enable) {
        return 0;
    }
    cnaks = qrv_ib_ep_poll_dc_cnaks(&ep->super.super);
    if (cnaks == 0) {
        return 0;
    }
    ep->dcs.cnaks += cnaks;
    qrv_debug("dc ep %p: %u connection NAKs, initiator allowance cut to 1 (was %u)",
              (void *)ep, cnaks, ep->dcs.max_qps_inuse);
    return 1;
}

static qrv_dc_channel_tx_t *qrv_dc_dcs_take(qrv_dc_ep_t *ep, qrv_dc_channel_t *channel)
{
    qrv_dc_channel_tx_t *tx;

    if (qrv_dc_dcs_congested(ep)) {
        ep->dcs.max_qps_inuse = 1;
        ep->dcs.dci_variable  = 1.0;
    }
    if (ep->dcs.num_qps_inuse >= ep->dcs.max_qps_inuse) {
        return &ep->dcs.null_tx;
    }
    qrv_assert_always(!queue_is_empty(&ep->dcs.idle_qps));
    tx             = queue_pull_elem_non_empty(&ep->dcs.idle_qps, qrv_dc_channel_tx_t, queue);
    tx->dc_channel = channel;
    tx->in_use     = 1;
    ++ep->dcs.num_qps_inuse;
    return tx;
}

void qrv_dc_dcs_leave(qrv_dc_channel_t *channel) noexcept
{
    qrv_dc_ep_t *ep         = qrv_dc_channel_ep(channel);
    qrv_dc_channel_tx_t *tx = qrv_dc_tx(channel->super.tx);

    channel->super.tx = &ep->dcs.null_tx.super;
    if ((tx == &ep->dcs.null_tx) || (tx->dc_channel != channel)) {
        return;
    }
    if (qrv_dc_tx_is_idle(ep, tx)) {
        qrv_dc_dcs_put_idle(ep, tx);
    } else {
        /* Still busy: it goes back to the pool when it becomes idle, with
         * no holder to tell. */
        tx->dc_channel = nullptr;
    }
}

void qrv_dc_dcs_release_tx(qrv_wyn_channel_tx_t *wyn_tx) noexcept
{
    qrv_dc_channel_tx_t *tx  = qrv_dc_tx(wyn_tx);
    qrv_dc_channel_t *holder = tx->dc_channel;
    qrv_dc_ep_t *ep          = tx->ep;
    unsigned total           = ep->txs_num + ep->rdma_txs_num;
    unsigned before;

    /* Lent to one channel at a time: it kept nobody's flushed requests. */
    if (tx->super.qp_failed) {
        qrv_dc_tx_recover(ep, tx);
    }
    if (!tx->in_use) {
        return; /* in the pool already: nobody held it while it drained */
    }
    qrv_dc_dcs_put_idle(ep, tx);
    if (holder != nullptr) {
        holder->super.tx = &ep->dcs.null_tx.super;
    }

    if (ep->dcs.max_qps_inuse >= total) {
        return;
    }
    before = ep->dcs.max_qps_inuse;
    if (qrv_dc_dcs_congested(ep)) {
        ep->dcs.dci_variable = 1.0;
    } else {
        ep->dcs.dci_variable = qrv_min(ep->dcs.dci_variable + ep->dci_increment, (double)total);
    }
    ep->dcs.max_qps_inuse = (unsigned)ep->dcs.dci_variable;
    if (ep->dcs.max_qps_inuse > before) {
        qrv_debug("dc ep %p: initiator allowance grows to %u", (void *)ep,
                  ep->dcs.max_qps_inuse);
    }
}

/* ---- the shared policies ---- */

void qrv_dc_shared_release_tx(qrv_wyn_channel_tx_t *wyn_tx) noexcept
{
    qrv_dc_channel_tx_t *tx = qrv_dc_tx(wyn_tx);

    if (tx->super.qp_failed) {
        qrv_dc_tx_recover(tx->ep, tx);
        qrv_dc_tx_repost_kept(tx->ep, tx);
    }
}

static qrv_dc_channel_tx_t *qrv_dc_pick(qrv_dc_ep_t *ep, qrv_dc_channel_t *channel,
                                        list_link_t *tx_lru, qrv_dc_channel_tx_t *txs,
                                        unsigned txs_num)
{
    qrv_dc_channel_tx_t *tx;

    switch (ep->tx_policy) {
    case QRV_DC_TX_POLICY_RANDOM:
        return &txs[(unsigned)rand_r(&ep->rand_seed) % txs_num];
    case QRV_DC_TX_POLICY_LRU:
        qrv_assert_always(!list_is_empty(tx_lru));
        tx = list_head_elem(tx_lru, qrv_dc_channel_tx_t, list);
        list_del(&tx->list);
        list_insert_before(tx_lru, &tx->list);
        return tx;
    case QRV_DC_TX_POLICY_HASH_CONN:
        return &txs[qrv_proto_conn_peer_uuid(channel->super.super.conn) % txs_num];
    case QRV_DC_TX_POLICY_HASH_DLID:
        return &txs[channel->dlid_hashv % txs_num];
    default:
        qrv_fatal("Unknown DCI policy: %d", (int)ep->tx_policy);
    }
}

qrv_dc_channel_tx_t *qrv_dc_first_tx(qrv_dc_channel_t *channel, uint16_t dlid) noexcept
{
    qrv_dc_ep_t *ep = qrv_dc_channel_ep(channel);

    channel->dlid_hashv = qrv_get_prime(1) * (uint64_t)dlid;
    if (ep->tx_policy == QRV_DC_TX_POLICY_DCS) {
        /* An initiator is lent at the first send, not held idle. */
        return &ep->dcs.null_tx;
    }
    return qrv_dc_pick(ep, channel, &ep->tx_lru, ep->txs, ep->txs_num);
}

/* "dcs" (a constant in each caller) takes an initiator of its own; the
 * shared policies pick one that others may be using. */
static inline void qrv_dc_get_tx_ability(qrv_dc_channel_t *channel, list_link_t *tx_lru,
                                         qrv_dc_channel_tx_t *txs, unsigned txs_num, int dcs)
{
    qrv_dc_ep_t *ep = qrv_dc_channel_ep(channel);
    qrv_dc_channel_tx_t *tx;

    tx = dcs ? qrv_dc_dcs_take(ep, channel) : qrv_dc_pick(ep, channel, tx_lru, txs, txs_num);
    channel->super.tx = &tx->super;
    if (dcs || !ep->use_nop || qrv_dc_tx_is_idle(ep, tx)) {
        return;
    }
    /* Joining a busy initiator: the NOP completes only after everything
     * posted on it before, which is when the channel may move on. */
    if (qrv_wyn_channel_post_nop(&channel->super) == QRV_OK) {
        ++tx->nops_outstanded;
    }
}

static inline void qrv_dc_dispense(qrv_wyn_channel_t *wyn_channel, int opcode, int dcs)
{
    qrv_dc_channel_t *channel;
    qrv_dc_channel_tx_t *tx;
    qrv_dc_ep_t *ep;
    int anew;

    qrv_assert_always(wyn_channel != nullptr);
    qrv_assert_always(wyn_channel->tx != nullptr);
    /* A waiting channel keeps what it has until it is resumed: choosing at
     * every further send would take initiators it never uses. */
    if (wyn_channel->flags & QRV_WYN_CHANNEL_PENDING_FLAG) {
        return;
    }
    channel = qrv_dc_channel(&wyn_channel->super);
    /* Its flushed requests go again first, on the initiator they were
     * flushed from: it stays there, and waits while that is in error. */
    if (channel->kept > 0) {
        return;
    }
    ep      = qrv_dc_channel_ep(channel);
    tx      = qrv_dc_tx(wyn_channel->tx);
    anew    = (tx == &ep->dcs.null_tx) || qrv_dc_tx_is_idle(ep, tx) ||
              ((int64_t)(tx->nops_completed - channel->nops_count) > 0);

    if (anew) {
        if (dcs) {
            /* What it holds goes back before it takes again. */
            qrv_dc_dcs_leave(channel);
        }
        if (((opcode == QRV_TL_SEND_OP_RDMA_READ) || (opcode == QRV_TL_SEND_OP_RDMA_WRITE)) &&
            (ep->rdma_txs_num > 0)) {
            qrv_dc_get_tx_ability(channel, &ep->tx_rdma_lru, ep->rdma_txs, ep->rdma_txs_num,
                                  dcs);
        } else {
            qrv_dc_get_tx_ability(channel, &ep->tx_lru, ep->txs, ep->txs_num, dcs);
        }
    } else {
        if (ep->tx_policy == QRV_DC_TX_POLICY_LRU) {
            list_del(&tx->list);
            list_insert_before(tx->is_rdma ? &ep->tx_rdma_lru : &ep->tx_lru, &tx->list);
        }
        QRV_STATS_UPDATE_COUNTER(ep->stats,
                                 tx->is_rdma ? QRV_DC_STATS_DCI_RDMA_REUSE
                                             : QRV_DC_STATS_DCI_REUSE, 1);
    }
    tx                  = qrv_dc_tx(wyn_channel->tx);
    channel->nops_count = tx->nops_completed + tx->nops_outstanded;

    /* Its reset failed when it drained, and nothing is posted on an
     * initiator in error that would drain it again: try now, and a channel
     * left without an initiator fails rather than wait for ever. */
    if (tx->super.qp_failed && qrv_dc_tx_is_idle(ep, tx)) {
        qrv_dc_tx_recover(ep, tx);
        if (tx->super.qp_failed) {
            qrv_wyn_channel_fail(wyn_channel, QRV_ERR_IO_ERROR);
        }
    }
}

void qrv_dc_dcs_dispense(qrv_wyn_channel_t *channel, int opcode) noexcept
{
    qrv_dc_dispense(channel, opcode, 1);
}

void qrv_dc_shared_dispense(qrv_wyn_channel_t *channel, int opcode) noexcept
{
    qrv_dc_dispense(channel, opcode, 0);
}

void qrv_dc_release_nop(qrv_wyn_send_skb_t *skb, qrv_error_t status) noexcept
{
    qrv_dc_channel_tx_t *tx = qrv_dc_tx(skb->tx);

    qrv_assert_always(tx->nops_outstanded > 0);
    ++tx->nops_completed;
    --tx->nops_outstanded;
    qrv_mpool_put(skb);
}
