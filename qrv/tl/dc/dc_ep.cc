// The DC endpoint: the connected engine with DC's operation tables, the DC
// target on the shared receive queue, and the pool of initiators, each
// created connected (RTS, no destination) for the endpoint's whole life.
#include <string.h>

#include "qrv/core/qrv.h"
#include "qrv/tl/dc/dc.h"
#include "qrv/util/debug/memtrack.h"
#include "qrv/util/time/time.h"

/* DC lives entirely in the vendor extension: without these calls there is
 * no initiator and no target to create, and DC is not offered. */
static int qrv_dc_extension_present(void)
{
    // DC is offered only when the verbs library provides all five extension calls; a single
    // missing one makes this return 0.
    return (qrv_ib_exp.ibv_exp_create_qp != nullptr) &&
           (qrv_ib_exp.ibv_exp_modify_qp != nullptr) &&
           (qrv_ib_exp.ibv_exp_create_dct != nullptr) &&
           (qrv_ib_exp.ibv_exp_destroy_dct != nullptr) &&
           (qrv_ib_exp.ibv_exp_post_send != nullptr);
}

// Turns the configured initiator limit into a count. With a limit of 64 and an adapter of 32 queue
// pairs, it warns and stores 32. An adapter_max_qp of 0 or less skips the cap, so only the lower
// bound of 1 applies.
qrv_error_t qrv_dc_ep_qp_count(int qp_limit, int adapter_max_qp, unsigned *count_p) noexcept
{
    /* 0 would leave no initiator to send on (and a modulo by zero in the
     * hashing policies); a negative value is no limit, which DC cannot
     * have: it creates every initiator up front. */
    if (qp_limit < 1) {
        qrv_error("DC_QP_LIMIT is %d: DC needs at least 1 initiator, DC is not offered",
                  qp_limit);
        return QRV_ERR_UNSUPPORTED;
    }
    if ((adapter_max_qp > 0) && (qp_limit > adapter_max_qp)) {
        qrv_warn("DC_QP_LIMIT %d exceeds the adapter's %d queue pairs, using %d", qp_limit,
                 adapter_max_qp, adapter_max_qp);
        qp_limit = adapter_max_qp;
    }
    *count_p = (unsigned)qp_limit;
    return QRV_OK;
}

// Every state change of an initiator goes through the extension's modify call; nonzero means it
// failed, and the callers then report the reason with %m.
static int qrv_dc_modify_qp(struct ibv_qp *qp, struct ibv_exp_qp_attr *attr, uint64_t mask)
{
    return qrv_ib_set_errno(QRV_IB_EXP_CALL(ibv_exp_modify_qp, qp, attr, mask));
}

// Takes an initiator from INIT through RTR to RTS, the order the queue pair states require. The
// address vector names only service level and port, with no destination: a DC initiator is aimed
// at a target per request, in the work request itself.
qrv_error_t qrv_dc_qp_connect(qrv_dc_ep_t *ep, struct ibv_qp *qp) noexcept
{
    qrv_ib_dev_t *ibdev = ep->super.super.ibdev;
    uint64_t mask       = IBV_EXP_QP_STATE | IBV_EXP_QP_AV | IBV_EXP_QP_PATH_MTU;
    struct ibv_exp_qp_attr attr;

    memset(&attr, 0, sizeof(attr));
    attr.qp_state        = IBV_QPS_RTR;
    attr.path_mtu        = ep->super.path_mtu;
    attr.ah_attr.sl      = ep->super.super.sl;
    attr.ah_attr.port_num = ep->super.super.port_num;
    // Out-of-order data placement is asked for only when the option is set and the device both
    // reports its out-of-order caps and supports them for DC.
    if (qrv_dc_ep_opts(ep)->wyn.ooo_rw &&
        (ibdev->dev_attr.comp_mask & IBV_EXP_DEVICE_ATTR_OOO_CAPS) &&
        (ibdev->dev_attr.ooo_caps.dc_caps & IBV_EXP_OOO_SUPPORT_RW_DATA_PLACEMENT)) {
        qrv_debug("enabling out-of-order on DCI QP 0x%x dev %s", qp->qp_num,
                  qrv_ib_device_name(ibdev));
        mask |= IBV_EXP_QP_OOO_RW_DATA_PLACEMENT;
    }
    if (qrv_dc_modify_qp(qp, &attr, mask) != 0) {
        qrv_error("error modifying QP to RTR: %m");
        return QRV_ERR_IO_ERROR;
    }

    memset(&attr, 0, sizeof(attr));
    // The RTS attributes come from the endpoint's configuration and are narrowed to the 8-bit
    // fields the verbs attribute holds.
    attr.qp_state      = IBV_QPS_RTS;
    attr.timeout       = (uint8_t)ep->super.config.timeout;
    attr.retry_cnt     = (uint8_t)ep->super.config.retry_count;
    attr.rnr_retry     = (uint8_t)ep->super.config.rnr_retry;
    attr.max_rd_atomic = (uint8_t)ep->super.config.max_rdma_dst_ops;
    mask = IBV_EXP_QP_STATE | IBV_EXP_QP_TIMEOUT | IBV_EXP_QP_RETRY_CNT | IBV_EXP_QP_RNR_RETRY |
           IBV_EXP_QP_MAX_QP_RD_ATOMIC;
    if (qrv_dc_modify_qp(qp, &attr, mask) != 0) {
        qrv_error("error modifying QP to RTS: %m");
        return QRV_ERR_IO_ERROR;
    }
    return QRV_OK;
}

// Moves a queue pair from RESET to INIT with the DC access key. The same key is given to the
// target at creation and to every work request in qrv_dc_channel_prepare_send_wr, so a peer's
// initiator and this endpoint's target agree on it.
static qrv_error_t qrv_dc_qp_init(qrv_dc_ep_t *ep, struct ibv_qp *qp)
{
    struct ibv_exp_qp_attr attr;

    memset(&attr, 0, sizeof(attr));
    attr.qp_state   = IBV_QPS_INIT;
    attr.pkey_index = 0;
    attr.port_num   = ep->super.super.port_num;
    attr.dct_key    = qrv_dc_access_key();
    if (qrv_dc_modify_qp(qp, &attr,
                         IBV_EXP_QP_STATE | IBV_EXP_QP_PKEY_INDEX | IBV_EXP_QP_PORT |
                                 IBV_EXP_QP_DC_KEY) != 0) {
        qrv_error("error modifying QP to INIT : %m");
        return QRV_ERR_IO_ERROR;
    }
    return QRV_OK;
}

/*
 * An initiator whose request failed (its target died, say) is in error and
 * would flush everything later posted on it, whichever channel posts it. It
 * outlives that one target, so once it has drained it is taken back to
 * reset and connected again, as at its creation.
 */
void qrv_dc_tx_recover(qrv_dc_ep_t *ep, qrv_dc_channel_tx_t *tx) noexcept
{
    struct ibv_exp_qp_attr attr;

    // The flag is cleared first and set again on any failure, so afterwards it reports only the
    // outcome of this attempt.
    tx->super.qp_failed = 0;
    memset(&attr, 0, sizeof(attr));
    attr.qp_state = IBV_QPS_RESET;
    // The steps run in order and stop at the first that fails: RESET, then INIT, then RTR and RTS,
    // the same sequence a new initiator goes through.
    if ((qrv_dc_modify_qp(tx->super.qp, &attr, IBV_EXP_QP_STATE) != 0) ||
        (qrv_dc_qp_init(ep, tx->super.qp) != QRV_OK) ||
        (qrv_dc_qp_connect(ep, tx->super.qp) != QRV_OK)) {
        /* Left in error: it is tried again when it next drains. */
        qrv_error("cannot reset DC initiator QP 0x%x after an error: %m", tx->super.qp->qp_num);
        tx->super.qp_failed = 1;
        return;
    }
    qrv_debug("DCI QPN #%i reset after an error", (int)tx->super.qp->qp_num);
}

qrv_error_t qrv_dc_ep_ini_qp_create(qrv_dc_ep_t *ep, struct ibv_qp **qp_p,
                                    struct ibv_qp_cap *qp_cap) noexcept
{
    qrv_ib_dev_t *ibdev = ep->super.super.ibdev;
    struct ibv_exp_qp_init_attr init_attr;
    struct ibv_qp *qp;

    // Send and receive completions go to the endpoint's shared queues. There is no receive queue
    // of its own, because DC requests arrive at the target, which reads from the shared receive
    // queue.
    qrv_wyn_ep_qp_init_attr(&ep->super, &init_attr);
    init_attr.send_cq = ep->super.send_cq;
    init_attr.recv_cq = ep->super.recv_cq;
    init_attr.srq     = nullptr;

    qp = qrv_ib_create_atomic_qp(ibdev, &init_attr);
    if (qp == nullptr) {
        qrv_error("failed to create DC initiator QP");
        return QRV_ERR_IO_ERROR;
    }

    if (qrv_dc_qp_init(ep, qp) != QRV_OK) {
        goto err_destroy;
    }
    if (qrv_dc_qp_connect(ep, qp) != QRV_OK) {
        qrv_error("error connecting QP : %m");
        goto err_destroy;
    }

    qrv_debug("Created DCI QPN #%i", (int)qp->qp_num);
    *qp_p   = qp;
    *qp_cap = init_attr.cap;
    return QRV_OK;

err_destroy:
    ibv_destroy_qp(qp);
    return QRV_ERR_IO_ERROR;
}

// Creates the single DC target that every peer sends to. Its completions and buffers are the
// endpoint's shared receive queue and receive CQ, so one target serves all channels.
qrv_error_t qrv_dc_ep_tgt_qp_create(qrv_dc_ep_t *ep, struct ibv_exp_dct **dct_p) noexcept
{
    qrv_ib_dev_t *ibdev = ep->super.super.ibdev;
    struct ibv_exp_dct_init_attr init_attr;
    struct ibv_exp_dct *dct;

    memset(&init_attr, 0, sizeof(init_attr));
    init_attr.pd           = ibdev->pd;
    init_attr.cq           = ep->super.recv_cq;
    init_attr.srq          = ep->super.srq;
    init_attr.dc_key       = qrv_dc_access_key();
    init_attr.port         = ep->super.super.port_num;
    // Remote read and write are always allowed; atomics only when the device supports them.
    init_attr.access_flags = IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ;
    if (qrv_ib_device_atomic_support(ibdev)) {
        init_attr.access_flags |= IBV_ACCESS_REMOTE_ATOMIC;
    }
    init_attr.min_rnr_timer = (uint8_t)ep->super.config.min_rnr_timer;
    init_attr.tclass        = 0;
    init_attr.flow_label    = 0;
    init_attr.mtu           = ep->super.path_mtu;
    init_attr.pkey_index    = 0;
    init_attr.gid_index     = 0;
    init_attr.hop_limit     = 1;
    init_attr.inline_size   = (uint32_t)qrv_dc_ep_opts(ep)->wyn.ib.rx.max_inline;
    // The inline size is honoured only because its bit is set in comp_mask; the create-flags bit
    // is added alongside when out-of-order placement is enabled.
    init_attr.comp_mask     = IBV_EXP_DCT_INIT_ATTR_INLINE_SIZE;
    if (qrv_dc_ep_opts(ep)->wyn.ooo_rw &&
        (ibdev->dev_attr.comp_mask & IBV_EXP_DEVICE_ATTR_OOO_CAPS) &&
        (ibdev->dev_attr.ooo_caps.dc_caps & IBV_EXP_OOO_SUPPORT_RW_DATA_PLACEMENT)) {
        qrv_debug("creating DC target with out-of-order support dev %s",
                  qrv_ib_device_name(ibdev));
        init_attr.create_flags |= IBV_EXP_DCT_OOO_RW_DATA_PLACEMENT;
        init_attr.comp_mask    |= IBV_EXP_DCT_INIT_ATTR_CREATE_FLAGS;
    }

    dct = QRV_IB_EXP_CALL_PTR(ibv_exp_create_dct, ibdev->ibv_context, &init_attr);
    if (dct == nullptr) {
        qrv_error("failed to create DC target QP: %m");
        return QRV_ERR_IO_ERROR;
    }
    *dct_p = dct;
    return QRV_OK;
}

/* Whatever is still posted on an initiator completes (or is flushed) before
 * its queue pair goes, so that no buffer is left to a queue that is gone. */
static void qrv_dc_tx_drain(qrv_dc_ep_t *ep, qrv_dc_channel_tx_t *tx)
{
    // An initiator with nothing posted needs no wait.
    if (tx->super.posted_head == nullptr) {
        return;
    }
    if (qrv_wyn_ep_wait_posted(&ep->super, &tx->super, nullptr, QRV_WYN_DRAIN_TIMEOUT_SEC)) {
        return;
    }
    // When the wait does not succeed within the drain timeout, everything still posted is
    // abandoned with QRV_ERR_CANCELED, so no buffer is left behind when the queue pair is
    // destroyed.
    qrv_wyn_channel_tx_abandon(&ep->super, &tx->super, QRV_ERR_CANCELED);
}

// Tears down one pool of initiators. A null array, as for an RDMA pool that was never allocated,
// does nothing. Entries whose queue pair is still null were zeroed by the allocation and never got
// one, so they are skipped; this is what lets the same call unwind a pool that was only partly
// built.
static void qrv_dc_ep_destroy_pool(qrv_dc_ep_t *ep, qrv_dc_channel_tx_t *txs, unsigned count,
                                   qrv_dc_tx_policy_t policy)
{
    if (txs == nullptr) {
        return;
    }
    for (unsigned i = 0; i < count; ++i) {
        if (txs[i].super.qp == nullptr) {
            continue;
        }
        // Under LRU each entry is linked into the endpoint's list; it is unlinked before the array
        // is freed, so the list head keeps no link into freed memory.
        if (policy == QRV_DC_TX_POLICY_LRU) {
            list_del(&txs[i].list);
        }
        qrv_dc_tx_drain(ep, &txs[i]);
        qrv_dc_tx_copies_cleanup(ep, &txs[i]);
        if (ibv_destroy_qp(txs[i].super.qp) != 0) {
            qrv_warn("Failed to destroy DC QP: %m");
        }
        txs[i].super.qp = nullptr;
    }
    qrv_free(txs);
}

// Zeroes the counters that qrv_dc_dispense and qrv_dc_release_nop compare. Under LRU each new
// initiator joins the tail of its list (inserting before the head), and the head is the next one
// picked.
static void qrv_dc_ep_init_tx(qrv_dc_ep_t *ep, qrv_dc_channel_tx_t *tx, int is_rdma)
{
    tx->ep              = ep;
    tx->is_rdma         = is_rdma;
    tx->nops_completed  = 0;
    tx->nops_outstanded = 0;
    tx->dc_channel      = nullptr;
    tx->in_use          = 0;
    list_head_init(&tx->list);
    if (ep->tx_policy == QRV_DC_TX_POLICY_LRU) {
        list_insert_before(is_rdma ? &ep->tx_rdma_lru : &ep->tx_lru, &tx->list);
    }
}

static qrv_error_t qrv_dc_ep_create_initiators(qrv_dc_ep_t *ep, unsigned qp_count)
{
    unsigned rdma_limit = qrv_dc_ep_opts(ep)->rdma_qp_limit;
    qrv_dc_channel_tx_t *tx;
    struct ibv_qp *qp;
    qrv_error_t status;

    // Splits the count between an RDMA-only pool and the general pool. With 8 initiators and an
    // RDMA limit of 2, rdma_txs_num is 2 and txs_num is 6, so the general pool always keeps at
    // least one. With a limit of 8 or more, all 8 are general and no RDMA pool exists.
    if (rdma_limit < qp_count) {
        ep->rdma_txs_num = rdma_limit;
        ep->txs_num      = qp_count - rdma_limit;
        if (rdma_limit > 0) {
            ep->rdma_txs = (qrv_dc_channel_tx_t *)qrv_calloc(rdma_limit, sizeof(*ep->rdma_txs),
                                                             "dc rdma txs array");
            if (ep->rdma_txs == nullptr) {
                return QRV_ERR_NO_MEMORY;
            }
        }
    } else {
        ep->rdma_txs_num = 0;
        ep->txs_num      = qp_count;
    }
    ep->txs = (qrv_dc_channel_tx_t *)qrv_calloc(ep->txs_num, sizeof(*ep->txs), "dc txs array");
    if (ep->txs == nullptr) {
        return QRV_ERR_NO_MEMORY;
    }

    for (unsigned i = 0; i < qp_count; ++i) {
        // The first rdma_txs_num indices fill the RDMA pool, and the rest fill txs from index 0.
        // With 2 RDMA initiators, i = 2 becomes txs[0].
        tx = (i < ep->rdma_txs_num) ? &ep->rdma_txs[i] : &ep->txs[i - ep->rdma_txs_num];
        qrv_dc_ep_init_tx(ep, tx, i < ep->rdma_txs_num);
        status = qrv_dc_ep_ini_qp_create(ep, &qp, &ep->qp_cap);
        // A failure on the first initiator returns its own status. A later one means the adapter
        // ran out and returns QRV_ERR_EXCEEDS_LIMIT; the initiators already made are freed by the
        // caller's unwind.
        if ((status != QRV_OK) && (i > 0)) {
            /* The sizes were tried at the endpoint's creation: what ran out
             * is the adapter's queue pairs, shared by every endpoint and
             * process. Taking what is left would leave none to the others. */
            qrv_error("DC_QP_LIMIT %u: the adapter created %u DC initiators and refused the "
                      "next; set a lower DC_QP_LIMIT", qp_count, i);
            return QRV_ERR_EXCEEDS_LIMIT;
        }
        if (status != QRV_OK) {
            return status;
        }
        qrv_wyn_channel_tx_init(&ep->super, qp, ep->qp_cap.max_send_wr, &tx->super);
        if (ep->tx_policy == QRV_DC_TX_POLICY_DCS) {
            continue; /* lent to one channel at a time: nobody else's to keep */
        }
        /* The copying post finds its initiator through the queue pair. */
        qp->qp_context = tx;
        status         = qrv_dc_tx_copies_init(tx, ep->qp_cap.max_send_wr);
        if (status != QRV_OK) {
            return status;
        }
    }
    return QRV_OK;
}

// Under "dcs" every initiator of both pools starts idle, and the allowance starts at the full
// total.
static void qrv_dc_ep_init_dcs(qrv_dc_ep_t *ep)
{
    queue_head_init(&ep->dcs.idle_qps);
    for (unsigned i = 0; i < ep->txs_num; ++i) {
        queue_push(&ep->dcs.idle_qps, &ep->txs[i].queue);
    }
    for (unsigned i = 0; i < ep->rdma_txs_num; ++i) {
        queue_push(&ep->dcs.idle_qps, &ep->rdma_txs[i].queue);
    }
    ep->dcs.num_qps_inuse = 0;
    ep->dcs.max_qps_inuse = ep->txs_num + ep->rdma_txs_num;
    // The allowance is kept as a double so that fractional increments accumulate. With an
    // increment of 0.5, each return after a cut moves it from 1.0 to 1.5 (allowance 1), then to
    // 2.0 (allowance 2).
    ep->dcs.dci_variable  = (double)ep->dcs.max_qps_inuse;
}

/*
 * Both rows: every request reports itself, so that an initiator is seen
 * idle at once ("dcs"), and so that when it is flushed each request is
 * reported and those of healthy channels can be told apart and posted
 * again (the shared policies). The NOP pool and control exist under every
 * policy.
 */
constinit const qrv_wyn_ops_t qrv_dc_dcs_ep_ops = {
    .get_hash       = qrv_dc_channel_get_hash_val_cb,
    .prepare_wr     = qrv_dc_channel_prepare_send_wr,
    .dispense       = qrv_dc_dcs_dispense,
    .release_nop    = qrv_dc_release_nop,
    .release_tx     = qrv_dc_dcs_release_tx,
    .keep_flushed   = qrv_wyn_no_keep_flushed,
    .post_send      = qrv_wyn_post_send_verbs,
    .signal_all     = 1,
    .qp_per_channel = 0,
};

// Differs from the "dcs" row in dispense and release, and in keeping flushed requests. It posts
// through the copying path, which finds its initiator through the qp_context set when the
// initiator was created.
constinit const qrv_wyn_ops_t qrv_dc_shared_ep_ops = {
    .get_hash       = qrv_dc_channel_get_hash_val_cb,
    .prepare_wr     = qrv_dc_channel_prepare_send_wr,
    .dispense       = qrv_dc_shared_dispense,
    .release_nop    = qrv_dc_release_nop,
    .release_tx     = qrv_dc_shared_release_tx,
    .keep_flushed   = qrv_dc_keep_flushed,
    .post_send      = qrv_dc_post_send_copied,
    .signal_all     = 1,
    .qp_per_channel = 0,
};

qrv_error_t qrv_dc_ep_create(qrv_proto_ep_t *proto_ep, qrv_stats_node_t *stats_parent,
                             qrv_tl_ep_t **tl_ep_p) noexcept
{
    const qrv_dc_ep_opts_t *opts = &qrv_proto_ep_opts(proto_ep)->dc;
    qrv_dc_ep_t *ep;
    unsigned qp_count;
    qrv_error_t status;

    // Checked before anything is allocated, so an absent extension costs nothing.
    if (!qrv_dc_extension_present()) {
        qrv_debug("the verbs library has no DC extension: DC is not offered");
        return QRV_ERR_UNSUPPORTED;
    }
    // A limit below 1 is rejected here, with no adapter cap, before the endpoint is allocated.
    if ((int)opts->wyn.qp_limit < 1) {
        return qrv_dc_ep_qp_count((int)opts->wyn.qp_limit, 0, &qp_count);
    }

    ep = (qrv_dc_ep_t *)qrv_memalign(QRV_CACHELINE_SIZE, sizeof(*ep), "dc endpoint");
    if (ep == nullptr) {
        return QRV_ERR_NO_MEMORY;
    }
    memset((void *)ep, 0, sizeof(*ep));
    ep->tx_policy     = opts->tx_policy;
    ep->use_nop       = opts->use_nop;
    ep->cc_enable     = opts->dcs.cc_enable;
    ep->dci_increment = opts->dcs.dci_increment;
    list_head_init(&ep->tx_lru);
    list_head_init(&ep->tx_rdma_lru);
    queue_head_init(&ep->dcs.idle_qps);
    // The null initiator is set up as an empty one: its posted list's tail points at its own head.
    // Channels point at it before they connect and between loans, and code that checks posted_head
    // sees nothing posted.
    qrv_wyn_ep_pending_init(&ep->dcs.null_tx.super.pending);
    ep->dcs.null_tx.super.posted_ptail = &ep->dcs.null_tx.super.posted_head;
    list_head_init(&ep->dcs.null_tx.list);

    // The operation table is fixed here for the endpoint's life and matches the send hook that
    // qrv_dc_channel_create installs for the same policy.
    status = qrv_wyn_ep_init(&ep->super, &opts->wyn, proto_ep, &qrv_dc_tl,
                             QRV_IB_PORT_FLAG_LINK_IB | QRV_IB_PORT_FLAG_SUPPORTS_DC,
                             QRV_TL_EP_FLAG_ON_DEMAND_PAGING,
                             (ep->tx_policy == QRV_DC_TX_POLICY_DCS) ? &qrv_dc_dcs_ep_ops
                                                                     : &qrv_dc_shared_ep_ops,
                             stats_parent);
    if (status != QRV_OK) {
        goto err_free;
    }

    // The adapter's queue-pair maximum is known only once the engine holds the device, so the
    // count is taken again here with the cap.
    status = qrv_dc_ep_qp_count((int)opts->wyn.qp_limit,
                                ep->super.super.ibdev->dev_attr.max_qp, &qp_count);
    if (status != QRV_OK) {
        goto err_wyn;
    }

    status = qrv_dc_ep_tgt_qp_create(ep, &ep->dct_qp);
    if (status != QRV_OK) {
        qrv_error("failed to create target QP");
        goto err_wyn;
    }

    status = qrv_dc_ep_create_initiators(ep, qp_count);
    if (status != QRV_OK) {
        goto err_destroy_txs;
    }
    if (ep->tx_policy == QRV_DC_TX_POLICY_DCS) {
        qrv_dc_ep_init_dcs(ep);
    }

    // Seeds rand_r for the random policy.
    ep->rand_seed = (unsigned)qrv_get_time();
    status = qrv_stats_node_alloc(&ep->stats, &qrv_dc_stats_class, stats_parent, "%s",
                                  "");
    if (status != QRV_OK) {
        goto err_destroy_txs;
    }
    ep->next_sender = 0;
    *tl_ep_p        = &ep->super.super.super;
    return QRV_OK;

// The labels run in reverse order of creation and fall through into one another. A target failure
// enters at err_wyn, because no initiator exists yet.
err_destroy_txs:
    qrv_dc_ep_destroy_pool(ep, ep->txs, ep->txs_num, ep->tx_policy);
    qrv_dc_ep_destroy_pool(ep, ep->rdma_txs, ep->rdma_txs_num, ep->tx_policy);
    if (QRV_IB_EXP_CALL(ibv_exp_destroy_dct, ep->dct_qp) != 0) {
        qrv_warn("failed to destroy target QP: %m");
    }
err_wyn:
    qrv_wyn_ep_destroy(&ep->super.super.super);
err_free:
    qrv_free(ep);
    return status;
}

// Releases resources in the same order as the creation unwind: initiators drain and go before the
// target, and the engine is destroyed before the endpoint's memory is freed.
void qrv_dc_ep_destroy(qrv_tl_ep_t *tl_ep) noexcept
{
    qrv_dc_ep_t *ep = qrv_dc_ep(tl_ep);

    qrv_trace_func("ep=%p", (void *)ep);
    qrv_dc_ep_destroy_pool(ep, ep->txs, ep->txs_num, ep->tx_policy);
    qrv_dc_ep_destroy_pool(ep, ep->rdma_txs, ep->rdma_txs_num, ep->tx_policy);
    if (QRV_IB_EXP_CALL(ibv_exp_destroy_dct, ep->dct_qp) != 0) {
        qrv_warn("failed to destroy target QP: %m");
    }
    qrv_stats_node_free(ep->stats);
    if (ep->dcs.cnaks != 0) {
        qrv_debug("dc ep %p: %u connection NAKs seen", (void *)ep, ep->dcs.cnaks);
    }
    qrv_wyn_ep_destroy(tl_ep);
    qrv_free(ep);
}
