// RC channels: a queue pair each, created in INIT, moved to RTR and RTS by
// connect, and drained before it is destroyed.
#include <string.h>

#include "qrv/core/qrv.h"
#include "qrv/tl/rc/rc.h"
#include "qrv/util/debug/memtrack.h"

// Unwinds in reverse order on failure: the engine channel's failure destroys the queue pair, and
// any failure frees the record.
qrv_error_t qrv_rc_channel_create(qrv_tl_ep_t *tl_ep, qrv_proto_conn_t *conn, int is_replacement,
                                  qrv_stats_node_t *stats_parent,
                                  qrv_tl_channel_t **channel_p) noexcept
{
    qrv_rc_ep_t *ep = qrv_wyn_ep(tl_ep);
    struct ibv_qp_cap qp_cap;
    qrv_rc_channel_t *channel;
    struct ibv_qp *qp;
    qrv_error_t status;

    // The limit is checked before anything is allocated, so a refusal costs nothing.
    if (!qrv_rc_ep_below_qp_limit(ep, is_replacement)) {
        return QRV_ERR_EXCEEDS_LIMIT;
    }

    channel = (qrv_rc_channel_t *)qrv_memalign(QRV_CACHELINE_SIZE, sizeof(*channel),
                                               "rc channel");
    if (channel == nullptr) {
        return QRV_ERR_NO_MEMORY;
    }
    // Zeroed so that every field the engine does not set starts empty.
    memset((void *)channel, 0, sizeof(*channel));

    status = qrv_rc_ep_qp_create(ep, &qp, &qp_cap);
    if (status != QRV_OK) {
        qrv_error("failed to create QP");
        goto err_free;
    }

    qrv_wyn_channel_tx_init(ep, qp, qp_cap.max_send_wr, &channel->tx);
    // The queue pair number is the hash key because RC's get_hash returns the completion's qp_num,
    // which is how incoming completions find this channel.
    channel->super.hash_index = qp->qp_num;
    status = qrv_wyn_channel_create(tl_ep, conn, &channel->tx, &qp_cap, stats_parent,
                                    &channel->super);
    if (status != QRV_OK) {
        goto err_destroy_qp;
    }
    // send is set only after the engine channel exists, so a failed create never leaves a send
    // hook on a freed record.
    channel->super.super.send = qrv_wyn_channel_send;
    *channel_p                = &channel->super.super;
    return QRV_OK;

err_destroy_qp:
    ibv_destroy_qp(qp);
err_free:
    qrv_free(channel);
    return status;
}

void qrv_rc_channel_get_address(qrv_tl_channel_t *tl_channel, void *address) noexcept
{
    qrv_rc_channel_t *channel = qrv_rc_channel(tl_channel);
    qrv_rc_channel_addr_t addr;

    // The address carries this channel's queue pair number for the peer to connect to; memcpy
    // places it in the caller's buffer without any alignment requirement.
    qrv_wyn_channel_get_address(&channel->super, channel->tx.qp->qp_num, &addr);
    memcpy(address, &addr, sizeof(addr));
}

static qrv_error_t qrv_rc_channel_to_rtr(qrv_rc_channel_t *channel,
                                         const qrv_rc_channel_addr_t *addr)
{
    qrv_rc_ep_t *ep     = qrv_wyn_channel_ep(&channel->super);
    qrv_ib_dev_t *ibdev = ep->super.ibdev;
    // The first source path bit, or 0 when there is none, is used both as the source path bits and
    // as low bits of the destination lid.
    uint8_t path_bits   = (ep->super.src_path.count > 0) ? ep->super.src_path.bits[0] : 0;
    uint64_t mask       = IBV_EXP_QP_STATE | IBV_EXP_QP_AV | IBV_EXP_QP_PATH_MTU |
                          IBV_EXP_QP_RQ_PSN | IBV_EXP_QP_MAX_DEST_RD_ATOMIC |
                          IBV_EXP_QP_MIN_RNR_TIMER | IBV_EXP_QP_DEST_QPN;
    struct ibv_exp_qp_attr attr;
    int ret;

    memset(&attr, 0, sizeof(attr));
    attr.qp_state              = IBV_QPS_RTR;
    attr.dest_qp_num           = addr->qp_num;
    attr.ah_attr.dlid          = (uint16_t)(addr->port_addr.lid | path_bits);
    attr.ah_attr.sl            = ep->super.sl;
    attr.ah_attr.src_path_bits = path_bits;
    attr.ah_attr.static_rate   = 0;
    attr.ah_attr.port_num      = ep->super.port_num;
    // A global route copies the peer's GID and uses the endpoint's GID index, with a hop limit of
    // 1.
    if (addr->port_addr.is_global) {
        attr.ah_attr.is_global      = 1;
        memcpy(attr.ah_attr.grh.dgid.raw, addr->port_addr.gid, sizeof(attr.ah_attr.grh.dgid.raw));
        attr.ah_attr.grh.hop_limit  = 1;
        attr.ah_attr.grh.sgid_index = (uint8_t)ep->super.gid_index;
    }
    // The receive PSN starts at 0, matching the send PSN of 0 that the peer sets when it moves to
    // RTS.
    attr.rq_psn             = 0;
    attr.path_mtu           = ep->path_mtu;
    attr.min_rnr_timer      = (uint8_t)ep->config.min_rnr_timer;
    attr.max_dest_rd_atomic = (uint8_t)ep->config.max_rdma_dst_ops;

    // Out-of-order data placement is turned on only when the engine reports it for this endpoint
    // and its options.
    if (qrv_wyn_ep_ooo_placement(ep, &qrv_rc_ep_opts(ep)->wyn)) {
        qrv_debug("enabling out-of-order on RC QP %x dev %s", channel->tx.qp->qp_num,
                  qrv_ib_device_name(ibdev));
        mask |= IBV_EXP_QP_OOO_RW_DATA_PLACEMENT;
    }

    ret = qrv_ib_set_errno(QRV_IB_EXP_CALL(ibv_exp_modify_qp, channel->tx.qp, &attr, mask));
    if (ret != 0) {
        qrv_error("error modifying QP to RTR: %m");
        return QRV_ERR_IO_ERROR;
    }
    return QRV_OK;
}

static qrv_error_t qrv_rc_channel_to_rts(qrv_rc_channel_t *channel)
{
    qrv_rc_ep_t *ep = qrv_wyn_channel_ep(&channel->super);
    struct ibv_qp_attr attr;
    int ret;

    memset(&attr, 0, sizeof(attr));
    attr.qp_state      = IBV_QPS_RTS;
    // Starts at 0 to match the peer's receive PSN set on its move to RTR.
    attr.sq_psn        = 0;
    attr.timeout       = (uint8_t)ep->config.timeout;
    attr.retry_cnt     = (uint8_t)ep->config.retry_count;
    attr.rnr_retry     = (uint8_t)ep->config.rnr_retry;
    attr.max_rd_atomic = (uint8_t)ep->config.max_rdma_dst_ops;
    ret = qrv_ib_set_errno(ibv_modify_qp(channel->tx.qp, &attr,
                                         IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT |
                                                 IBV_QP_RNR_RETRY | IBV_QP_MAX_QP_RD_ATOMIC |
                                                 IBV_QP_SQ_PSN));
    if (ret != 0) {
        qrv_error("error modifying QP to RTS: %m");
        return QRV_ERR_IO_ERROR;
    }
    return QRV_OK;
}

qrv_error_t qrv_rc_channel_connect(qrv_tl_channel_t *tl_channel, const void *address) noexcept
{
    qrv_rc_channel_t *channel = qrv_rc_channel(tl_channel);
    qrv_rc_channel_addr_t addr;
    qrv_error_t status;

    // The engine connect comes first, then RTR, which needs the peer's queue pair number, then
    // RTS; on an error the queue pair stays in whatever state it had reached.
    memcpy(&addr, address, sizeof(addr));
    status = qrv_wyn_channel_connect(&channel->super, &addr);
    if (status != QRV_OK) {
        return status;
    }
    status = qrv_rc_channel_to_rtr(channel, &addr);
    if (status != QRV_OK) {
        return status;
    }
    return qrv_rc_channel_to_rts(channel);
}

/*
 * The posted work completes before the queue pair is destroyed, which would
 * lose its completions (and the completion-queue credits): the engine's NOP
 * makes the last request report itself, and a queue pair that does not
 * finish in time is moved to error, which flushes it. What is left after
 * that is released as canceled.
 */
static void qrv_rc_channel_drain(qrv_rc_channel_t *channel)
{
    qrv_rc_ep_t *ep          = qrv_wyn_channel_ep(&channel->super);
    qrv_wyn_channel_tx_t *tx = &channel->tx;
    struct ibv_qp_attr attr;
    int ret;

    // Nothing posted means nothing to drain.
    if (tx->posted_head == nullptr) {
        return;
    }
    (void)qrv_wyn_channel_post_drain_nop(&channel->super);
    if (qrv_wyn_ep_wait_posted(ep, tx, nullptr, QRV_WYN_DRAIN_TIMEOUT_SEC)) {
        return;
    }
    memset(&attr, 0, sizeof(attr));
    attr.qp_state = IBV_QPS_ERR;
    // The error state flushes every posted request, so their completions still come in and the
    // wait can finish.
    ret           = qrv_ib_set_errno(ibv_modify_qp(tx->qp, &attr, IBV_QP_STATE));
    if (ret != 0) {
        qrv_warn("failed to move QP 0x%x to the error state: %m", tx->qp->qp_num);
    } else if (qrv_wyn_ep_wait_posted(ep, tx, nullptr, QRV_WYN_DRAIN_TIMEOUT_SEC)) {
        return;
    }
    // Whatever is still posted when the wait ends, or when the move to error fails, is released as
    // canceled.
    qrv_wyn_channel_tx_abandon(ep, tx, QRV_ERR_CANCELED);
}

void qrv_rc_channel_destroy(qrv_tl_channel_t *tl_channel) noexcept
{
    qrv_rc_channel_t *channel = qrv_rc_channel(tl_channel);

    qrv_tl_channel_log(QRV_LOG_LEVEL_DEBUG, tl_channel, "disconnecting");
    // Every queued operation must already be gone, because destroy hands none back.
    qrv_assert_always(queue_is_empty(&tl_channel->txq));
    /* Off its pending queue first: the drain's completions resume the
     * channels that wait for room, and this one has nothing left to send. */
    qrv_wyn_ep_pending_remove(&channel->super);
    // The channel is marked closing before the drain, while its last completions can still arrive.
    channel->super.flags |= QRV_WYN_CHANNEL_CLOSING;
    qrv_rc_channel_drain(channel);
    qrv_wyn_channel_destroy(tl_channel);
    // The queue pair is destroyed only after the drain and the engine's teardown, so its
    // completions are no longer waited on.
    if (ibv_destroy_qp(channel->tx.qp) != 0) {
        qrv_warn("Failed to destroy QP");
    }
    qrv_free(channel);
}

// With receive buffers shared across the endpoint, this channel has no credits of its own to
// return.
void qrv_rc_channel_update_credits(qrv_tl_channel_t *tl_channel) noexcept
{
    /* The receive buffers are shared by all channels: nothing to do. */
}
