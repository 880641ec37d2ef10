// Set-up of the UD direct (trv5) driver: the adapter's queues handed to the
// program, their geometry checks, Rapidgate and CQ stall, arming, and the
// address vector of a peer.
#include <endian.h>
#include <string.h>

#include <atomic>

#include "qrv/comp/ib/ib_exp_bind.h"
#include "qrv/comp/ib/trv5/trv5_av.h"
#include "qrv/core/qrv.h"
#include "qrv/tl/ud/ud.h"
#include "qrv/util/sys/sys.h"

/* Blocks of slack between the software and hardware producer limits. */
#define QRV_UD_TRV5_TX_SLACK_WQEBB  8
/* A batch requests a completion when it crosses a multiple of this. */
#define QRV_UD_TRV5_SIGNAL_WQEBB    64
/* The largest entry: it may end that far past the producer limit. */
#define QRV_UD_TRV5_MAX_WQE_BB      (QRV_UD_TRV5_TX_SLACK_WQEBB + 1)
/* Inline capacity of a queue-pair entry asked at creation. */
#define QRV_UD_TRV5_QP_INLINE       55

// Set by the first endpoint whose queue pair has no Rapidgate register, so the warning below
// prints once per process however many endpoints open. Only the flag itself is read, so relaxed
// ordering suffices.
static std::atomic_flag qrv_ud_trv5_rgate_warned = ATOMIC_FLAG_INIT;

static int qrv_ud_trv5_is_pow2(unsigned n)
{
    // Zero is excluded. n & (n - 1) clears the lowest set bit, so 64 & 63 = 0 passes while 96 & 95
    // = 64 fails. The rings rely on this because their indices wrap with the mask wqe_cnt - 1.
    return (n != 0) && ((n & (n - 1)) == 0);
}

/* Whether the queues are laid out as this driver writes and reads them. */
static int qrv_ud_trv5_geometry_ok(const struct ibv_trv5_qp_info *qp_info,
                                   const struct ibv_trv5_cq_info *tx_cq_info,
                                   const struct ibv_trv5_cq_info *rx_cq_info,
                                   const struct ibv_qp_cap *cap)
{
    // The send ring is counted in blocks. With max_send_wr 256 it must be a power of two between
    // 512 and 2048, and never below 128.
    unsigned sq = qp_info->sq.wqe_cnt;

    // The strides must equal the fixed sizes that init_tx and init_rx multiply by to find each
    // ring's end. The receive ring must match max_recv_wr exactly, since init_rx fills one entry
    // per receive.
    return (qp_info->sq.stride == TRV5_SEND_WQE_BB) && (qp_info->rq.stride == TRV5_RECV_WQE_SEG) &&
           (tx_cq_info->cqe_size == TRV5_CQE_SIZE_DEFAULT) &&
           (rx_cq_info->cqe_size == TRV5_CQE_SIZE_DEFAULT) && qrv_ud_trv5_is_pow2(sq) &&
           (sq >= 2 * cap->max_send_wr) && (sq <= 8 * cap->max_send_wr) &&
           /* A smaller ring never crosses a multiple of 64 blocks, so it
            * would never be told that its entries are free. */
           (sq >= 2 * QRV_UD_TRV5_SIGNAL_WQEBB) &&
           qrv_ud_trv5_is_pow2(qp_info->rq.wqe_cnt) && (qp_info->rq.wqe_cnt == cap->max_recv_wr) &&
           qrv_ud_trv5_is_pow2(tx_cq_info->cqe_cnt) && qrv_ud_trv5_is_pow2(rx_cq_info->cqe_cnt);
}

// Sets the ignore-overrun capability on one CQ through the experimental verbs call. On failure it
// logs errno's text with the queue's role and returns QRV_ERR_IO_ERROR.
static qrv_error_t qrv_ud_trv5_ignore_overrun(struct ibv_cq *cq, const char *which)
{
    struct ibv_exp_cq_attr attr;

    // Zeroed so that any field not named in comp_mask carries no stray value.
    memset(&attr, 0, sizeof(attr));
    attr.comp_mask    = IBV_EXP_CQ_ATTR_CQ_CAP_FLAGS;
    attr.cq_cap_flags = IBV_EXP_CQ_IGNORE_OVERRUN;
    if (QRV_IB_EXP_CALL(ibv_exp_modify_cq, cq, &attr, IBV_EXP_CQ_CAP_FLAGS) != 0) {
        qrv_error("Failed to modify %s CQ to ignore overrun: %s", which, strerror(errno));
        return QRV_ERR_IO_ERROR;
    }
    return QRV_OK;
}

static void qrv_ud_trv5_init_tx(qrv_ud_ep_t *ep, const struct ibv_trv5_qp_info *qp_info,
                                const struct ibv_trv5_cq_info *cq_info)
{
    const qrv_ib_ep_opts_t *opts = &qrv_ud_ep_opts(ep)->ib;
    qrv_trv5_wq_t *wq            = &ep->tx.trv5.wq;
    size_t max_inline;

    /* The inline capacity fills the entry's last block. An inline entry
     * stays within the ring's slack past the producer limit, and a packet
     * within the MTU. */
    max_inline = qrv_align_up(opts->tx.max_inline + 4, (size_t)TRV5_SEND_WQE_BB) - 4;
    max_inline = qrv_min(max_inline,
                         (size_t)(QRV_UD_TRV5_MAX_WQE_BB - 1) * TRV5_SEND_WQE_BB - 4);
    ep->tx.max_inline = qrv_min(max_inline, (size_t)ep->port_mtu);
    // One leading block plus the inline data and its 4-byte header, rounded up to whole blocks.
    // The cap of 8B - 4 gives (B + 4 + 8B - 4) / B = 9 blocks, which is QRV_UD_TRV5_MAX_WQE_BB.
    ep->tx.trv5.max_wqe_bb = (unsigned)((TRV5_SEND_WQE_BB + 4 + ep->tx.max_inline +
                                         TRV5_SEND_WQE_BB - 1) / TRV5_SEND_WQE_BB);

    /* A batch ends once it reaches its limit, possibly with a large entry
     * behind it: it must never cross two multiples of 64 blocks, since it
     * earns only one completion. */
    ep->tx.trv5.max_batch_wqebb = qrv_min(2 * ep->tx.max_batch,
                                          QRV_UD_TRV5_SIGNAL_WQEBB -
                                                  (ep->tx.trv5.max_wqe_bb - 1));

    wq->qp_buf_start = (char *)qp_info->sq.buf;
    wq->qp_buf_end   = wq->qp_buf_start + (size_t)qp_info->sq.wqe_cnt * TRV5_SEND_WQE_BB;
    // The send ring uses doorbell record 1 and the receive ring uses record 0.
    wq->qp_dbrec     = &qp_info->dbrec[1];
    wq->cq_buf       = (char *)cq_info->buf;
    wq->cq_ci        = 0;
    wq->cq_length    = cq_info->cqe_cnt;
    wq->qp_pi        = 0;
    wq->qp_mask      = qp_info->sq.wqe_cnt - 1;

    // A ring of 512 blocks gets a hardware limit of 504, keeping the slack that an entry may run
    // past the limit. Posting starts from the first batch limit with software index 0 and no
    // previous entry.
    ep->tx.trv5.hw_max_pi       = qp_info->sq.wqe_cnt - QRV_UD_TRV5_TX_SLACK_WQEBB;
    ep->tx.trv5.max_pi          = ep->tx.trv5.max_batch_wqebb;
    ep->tx.trv5.sw_pi           = 0;
    ep->tx.trv5.last_wqe        = nullptr;
    ep->tx.trv5.rgate_reg       = (char *)qp_info->bf.reg;
    ep->tx.trv5.rgate_size      = qp_info->bf.size;
    // Rapidgate writes are allowed only when the write-combining mode covers WQEs. The allowance
    // is the register size in blocks, and it is 0 either when that mode is off or when the
    // register size is 0.
    ep->tx.trv5.max_rgate_wqebb = (opts->wc_mode & QRV_IB_DEV_WC_FOR_WQE) ?
                                          qp_info->bf.size / TRV5_SEND_WQE_BB : 0;
}

static void qrv_ud_trv5_init_rx(qrv_ud_ep_t *ep, const struct ibv_trv5_qp_info *qp_info,
                                const struct ibv_trv5_cq_info *cq_info)
{
    qrv_trv5_wq_t *wq = &ep->rx.trv5.wq;
    auto *entries     = (struct trv5_wqe_data_seg *)qp_info->rq.buf;

    ep->rx.trv5.next_skb   = nullptr;
    // The tail pointer starts at the head's own slot, so the first append writes straight into
    // next_skb.
    ep->rx.trv5.p_tail_skb = &ep->rx.trv5.next_skb;
    wq->qp_buf_start       = (char *)qp_info->rq.buf;
    wq->qp_buf_end         = wq->qp_buf_start + (size_t)qp_info->rq.wqe_cnt * TRV5_RECV_WQE_SEG;
    wq->qp_dbrec           = &qp_info->dbrec[0];
    wq->cq_buf             = (char *)cq_info->buf;
    wq->cq_ci              = 0;
    wq->cq_length          = cq_info->cqe_cnt;
    wq->qp_pi              = 0;
    wq->qp_mask            = qp_info->rq.wqe_cnt - 1;
    // Both the refill threshold and the urgent level are derived by shared helpers from the
    // receive ring's length.
    ep->rx.thresh          = qrv_ud_ep_rx_thresh(ep, qp_info->rq.wqe_cnt);
    ep->rx.urgent          = qrv_ud_ep_rx_urgent(ep, ep->rx.thresh);

    /* Every receive takes the whole buffer: the count is set once. */
    for (unsigned i = 0; i < qp_info->rq.wqe_cnt; ++i) {
        // Stored big-endian for the adapter. Each receive takes one MTU of payload plus the GRH
        // that precedes it.
        entries[i].byte_count = htobe32(ep->port_mtu + QRV_UD_GRH_LEN);
    }
}

static void qrv_ud_trv5_init_cq_stall(qrv_ud_ep_t *ep)
{
    const qrv_ib_ep_opts_t *opts = &qrv_ud_ep_opts(ep)->ib;
    // Under "yes" the stall is always wanted. Under "try" it is wanted only on Sandy Bridge CPUs.
    int stall = (opts->cq_stall == QRV_YES) ||
                ((opts->cq_stall == QRV_TRY) &&
                 (qrv_get_cpu_model() == QRV_CPU_MODEL_INTEL_SANDYBRIDGE));

    // Even a wanted stall is left off when qrv_ib_is_device_local reports the device as local.
    // Otherwise the configured number of loops is used.
    if (stall && !qrv_ib_is_device_local(ep->super.ibdev)) {
        ep->rx.trv5.cq_stall_loops = opts->cq_stall_loops;
        qrv_debug("enabling cq stall with %u loops", ep->rx.trv5.cq_stall_loops);
    } else {
        ep->rx.trv5.cq_stall_loops = 0;
        qrv_debug("not using cq stall");
    }
}

/* The refusal of a condition the driver cannot serve: the verbs driver is
 * tried under "try". */
static qrv_error_t qrv_ud_trv5_refuse(qrv_ternary_value_t mode, const char *message)
{
    // Under "try" the refusal is quiet and returns QRV_ERR_NO_PROGRESS, so the caller can move on.
    // Under "yes" it is logged as an error and returns QRV_ERR_UNSUPPORTED.
    if (mode == QRV_TRY) {
        qrv_debug("%s", message);
        return QRV_ERR_NO_PROGRESS;
    }
    qrv_error("%s", message);
    return QRV_ERR_UNSUPPORTED;
}

qrv_error_t qrv_ud_trv5_ep_init(qrv_ud_ep_t *ep, qrv_ud_ep_init_param_t *init_param) noexcept
{
    const qrv_ib_ep_opts_t *opts = &qrv_ud_ep_opts(ep)->ib;
    qrv_ternary_value_t mode     = opts->exp_zentrixib;
    qrv_ib_dev_t *ibdev          = ep->super.ibdev;
    struct ibv_trv5_cq_info tx_cq_info, rx_cq_info;
    struct ibv_trv5_qp_info qp_info;
    unsigned tx_queue_len, rx_queue_len;
    struct ibv_qp_cap cap;
    qrv_error_t status;

    // A device of another type, or a mode of "no", steps aside with only a debug message, even
    // when the mode is "yes".
    if (((ibdev->dev_type != QRV_IB_DEV_TYPE_ZENTRIXIB) &&
         (ibdev->dev_type != QRV_IB_DEV_TYPE_ZENTRIX4) &&
         (ibdev->dev_type != QRV_IB_DEV_TYPE_ZENTRIX5)) ||
        (mode == QRV_NO)) {
        qrv_debug("device is not ZentrixIB or Zentrix-4/5");
        return QRV_ERR_NO_PROGRESS;
    }
    if (ibdev->global_mr != nullptr) {
        return qrv_ud_trv5_refuse(mode, "Cannot use experimental API with ODP");
    }
    if (!qrv_ib_trv5_exp_is_supported(qrv_ib_ep_context(&ep->super))) {
        return qrv_ud_trv5_refuse(mode, "Zentrix-IB driver does not support experimental API");
    }

    tx_queue_len = qrv_ud_ep_tx_queue_len(ep);
    // The receive queue never has fewer than 2 entries, and the send side below never asks for
    // fewer than 2 scatter entries.
    rx_queue_len = qrv_max(opts->rx.queue_len, 2u);
    memset(&cap, 0, sizeof(cap));
    cap.max_inline_data = QRV_UD_TRV5_QP_INLINE;
    cap.max_send_sge    = qrv_max(opts->tx.num_sge, 2u);
    cap.max_recv_sge    = 1;
    cap.max_send_wr     = tx_queue_len;
    cap.max_recv_wr     = rx_queue_len;

    // The second argument is ceil((tx_queue_len + 8) / 8) - 1. For example, tx_queue_len 256 gives
    // 271 / 8 - 1 = 32.
    status = qrv_ud_ep_driver_init_common(ep, (int)((tx_queue_len + 8 + 7) / 8 - 1),
                                          (int)rx_queue_len - 1, &cap);
    if (status != QRV_OK) {
        return status;
    }

    status = qrv_stats_node_alloc(&ep->drv_stats, &qrv_ud_trv5_ep_stats_class, ep->stats,
                                  "%s", "");
    if (status != QRV_OK) {
        goto err_cleanup_common;
    }

    // The send CQ is modified only if the receive CQ succeeded. Either failure unwinds both the
    // statistics node and the common set-up.
    status = qrv_ud_trv5_ignore_overrun(ep->rx.cq, "receive");
    if (status == QRV_OK) {
        status = qrv_ud_trv5_ignore_overrun(ep->tx.cq, "send");
    }
    if (status != QRV_OK) {
        goto err_free_stats;
    }

    // The checks short-circuit, so CQ information is queried only once the queue pair's
    // information has been read.
    if ((qrv_ib_trv5_get_qp_info(ibdev, ep->qp, &qp_info) != QRV_OK) ||
        (QRV_IB_EXP_CALL(ibv_trv5_exp_get_cq_info, ep->tx.cq, &tx_cq_info) != 0) ||
        (QRV_IB_EXP_CALL(ibv_trv5_exp_get_cq_info, ep->rx.cq, &rx_cq_info) != 0)) {
        qrv_debug("Failed to get QP/CQ information");
        // Uses the same "try" and "yes" mapping as qrv_ud_trv5_refuse, but logs only at debug
        // level.
        status = (mode == QRV_TRY) ? QRV_ERR_NO_PROGRESS : QRV_ERR_UNSUPPORTED;
        goto err_free_stats;
    }
    if (!qrv_ud_trv5_geometry_ok(&qp_info, &tx_cq_info, &rx_cq_info, &cap)) {
        qrv_debug("Invalid QP/CQ parameters");
        status = (mode == QRV_TRY) ? QRV_ERR_NO_PROGRESS : QRV_ERR_UNSUPPORTED;
        goto err_free_stats;
    }

    // A register size of 0 means the endpoint runs without Rapidgate. init_tx then gives it a
    // Rapidgate allowance of 0.
    if ((qp_info.bf.size == 0) &&
        !qrv_ud_trv5_rgate_warned.test_and_set(std::memory_order_relaxed)) {
        qrv_warn("Rapidgate is not supported by %s, performance may be lower",
                 qrv_ib_device_name(ibdev));
    }

    qrv_ud_trv5_init_tx(ep, &qp_info, &tx_cq_info);
    qrv_ud_trv5_init_rx(ep, &qp_info, &rx_cq_info);
    qrv_ud_trv5_init_cq_stall(ep);

    // Half the send ring rounded up: 512 blocks give 256 control buffers and 513 give 257. Send
    // buffers cover the queue length plus the transmit elements of one batch.
    init_param->ctrl_skb_count = (qp_info.sq.wqe_cnt + 1) / 2;
    init_param->min_rx_skbs    = cap.max_recv_wr;
    init_param->min_tx_skbs    = cap.max_send_wr + ep->tx.max_batch;

    qrv_debug("ep %p: trv5 tx [wq_len %u cq_len %u max_batch %u max_inline %zu] "
              "rx [wq_len %u cq_len %u]", (void *)ep, qp_info.sq.wqe_cnt, tx_cq_info.cqe_cnt,
              ep->tx.max_batch, ep->tx.max_inline, qp_info.rq.wqe_cnt, rx_cq_info.cqe_cnt);
    return QRV_OK;

// Unwinds in reverse order of set-up. drv_stats is cleared so the endpoint keeps no pointer to the
// freed node.
err_free_stats:
    qrv_stats_node_free(ep->drv_stats);
    ep->drv_stats = nullptr;
err_cleanup_common:
    qrv_ud_ep_driver_cleanup_common(ep);
    return status;
}

void qrv_ud_trv5_ep_cleanup(qrv_ud_ep_t *ep) noexcept
{
    // Tears down the common part first and then the statistics node, the reverse of the order used
    // on the error path.
    qrv_ud_ep_driver_cleanup_common(ep);
    qrv_stats_node_free(ep->drv_stats);
    ep->drv_stats = nullptr;
}

qrv_error_t qrv_ud_trv5_ep_arm_cq(qrv_ud_ep_t *ep, int is_rx) noexcept
{
    struct ibv_cq *cq = is_rx ? ep->rx.cq : ep->tx.cq;
    // The software consumer index of the chosen ring is the one this driver advances while
    // polling.
    unsigned ci       = is_rx ? ep->rx.trv5.wq.cq_ci : ep->tx.trv5.wq.cq_ci;

    /* The consumer index lives in software: the driver learns it now. */
    if (QRV_IB_EXP_CALL(ibv_trv5_exp_update_cq_ci, cq, ci) != 0) {
        qrv_error("failed to update the consumer index of a CQ: %m");
        return QRV_ERR_IO_ERROR;
    }
    // Arms for every completion, not only solicited ones, once the driver knows the index.
    return qrv_ib_arm_cq(cq, 0);
}

qrv_error_t qrv_ud_trv5_channel_connect(qrv_ud_channel_t *channel,
                                        const qrv_ud_channel_addr_t *addr) noexcept
{
    // The address handle is only a vehicle: its address vector is copied into the channel and the
    // handle is destroyed before returning, on success and on failure alike.
    qrv_ud_ep_t *ep = qrv_ud_channel_ep(channel);
    struct ibv_ah *ah;
    qrv_error_t status;

    status = qrv_ib_ep_create_ah(&ep->super, &addr->port_addr, &ah, 0);
    if (status != QRV_OK) {
        return status;
    }

    status = qrv_trv5_exp_get_av(ep->super.ibdev, ah, &channel->trv5.av);
    if (status != QRV_OK) {
        qrv_error("no address vector behind the address handle of %s",
                  qrv_ib_device_name(ep->super.ibdev));
        status = QRV_ERR_INVALID_ADDR;
    } else {
        // The queue key is stored big-endian. The reserved word carries this endpoint's own QP
        // number, and the destination QP is marked as an extended UD address vector.
        channel->trv5.av.base.key.qkey.qkey     = htobe32(qrv_ib_ud_qkey());
        channel->trv5.av.base.key.qkey.reserved = ep->qp->qp_num;
        channel->trv5.av.base.dqp_dct           = htobe32(addr->qp_num | TRV5_EXTENDED_UD_AV);
        channel->trv5.is_global                 = addr->port_addr.is_global;
    }

    // A failed destroy only warns and leaves the returned status unchanged.
    if (ibv_destroy_ah(ah) != 0) {
        qrv_warn("failed to destroy address handle: %m");
    }
    return status;
}

// Nothing to release, since connecting leaves no resource outside the channel's copied address
// vector.
void qrv_ud_trv5_channel_clean(qrv_ud_channel_t *channel) noexcept
{
}
