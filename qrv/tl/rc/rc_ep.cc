// The RC endpoint: the connected engine with RC's hash key, and the queue
// pairs of its channels, each created in INIT on the endpoint's queues.
#include <string.h>

#include "qrv/core/config.h"
#include "qrv/core/qrv.h"
#include "qrv/proto/proto_tl.h"
#include "qrv/tl/rc/rc.h"
#include "qrv/util/debug/memtrack.h"

uint32_t qrv_rc_channel_get_hash_val_cb(const qrv_wyn_net_header_t *header,
                                        const struct ibv_wc *wc) noexcept
{
    return wc->qp_num;
}

/* A channel owns its queue pair: nothing to choose, patch, count or keep. */
constinit const qrv_wyn_ops_t qrv_rc_ep_ops = {
    .get_hash       = qrv_rc_channel_get_hash_val_cb,
    .prepare_wr     = nullptr,
    .dispense       = qrv_wyn_no_dispense,
    .release_nop    = nullptr,
    .release_tx     = qrv_wyn_no_release_tx,
    .keep_flushed   = qrv_wyn_no_keep_flushed,
    .post_send      = qrv_wyn_post_send_verbs,
    .signal_all     = 0,
    .qp_per_channel = 1,
};

qrv_error_t qrv_rc_ep_create(qrv_proto_ep_t *proto_ep, qrv_stats_node_t *stats_parent,
                             qrv_tl_ep_t **tl_ep_p) noexcept
{
    qrv_rc_ep_t *ep;
    qrv_error_t status;

    ep = (qrv_rc_ep_t *)qrv_memalign(QRV_CACHELINE_SIZE, sizeof(*ep), "rc endpoint");
    if (ep == nullptr) {
        return QRV_ERR_NO_MEMORY;
    }
    memset((void *)ep, 0, sizeof(*ep));

    status = qrv_wyn_ep_init(ep, &qrv_proto_ep_opts(proto_ep)->rc.wyn, proto_ep, &qrv_rc_tl, 0,
                             QRV_TL_EP_FLAG_ON_DEMAND_PAGING, &qrv_rc_ep_ops, stats_parent);
    if (status != QRV_OK) {
        qrv_free(ep);
        return status;
    }
    *tl_ep_p = &ep->super.super;
    return QRV_OK;
}

void qrv_rc_ep_destroy(qrv_tl_ep_t *tl_ep) noexcept
{
    qrv_rc_ep_t *ep = qrv_wyn_ep(tl_ep);

    qrv_wyn_ep_destroy(tl_ep);
    qrv_free(ep);
}

qrv_error_t qrv_rc_ep_qp_create(qrv_rc_ep_t *ep, struct ibv_qp **qp_p,
                                struct ibv_qp_cap *qp_cap) noexcept
{
    qrv_ib_dev_t *ibdev = ep->super.ibdev;
    struct ibv_exp_qp_init_attr init_attr;
    struct ibv_qp_attr attr;
    struct ibv_qp *qp;
    int ret;

    qrv_wyn_ep_qp_init_attr(ep, &init_attr);
    init_attr.send_cq = ep->send_cq;
    init_attr.recv_cq = ep->recv_cq;
    init_attr.srq     = ep->srq;

    qp = qrv_ib_create_atomic_qp(ibdev, &init_attr);
    if (qp == nullptr) {
        qrv_error("failed to create RC QP: %m");
        return QRV_ERR_IO_ERROR;
    }

    memset(&attr, 0, sizeof(attr));
    attr.qp_state        = IBV_QPS_INIT;
    attr.pkey_index      = 0;
    attr.port_num        = ep->super.port_num;
    attr.qp_access_flags = IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ;
    if (qrv_ib_device_atomic_support(ibdev)) {
        attr.qp_access_flags |= IBV_ACCESS_REMOTE_ATOMIC;
    }
    ret = qrv_ib_set_errno(ibv_modify_qp(
            qp, &attr, IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS));
    if (ret != 0) {
        qrv_error("error modifying QP to INIT : %m");
        ibv_destroy_qp(qp);
        return QRV_ERR_IO_ERROR;
    }

    *qp_p   = qp;
    *qp_cap = init_attr.cap;
    return QRV_OK;
}

/* Every RC channel costs a queue pair: the limit holds while another
 * fabric transport could take the connection instead, and always with a
 * limited send pool, which was sized for that many queue pairs. */
int qrv_rc_ep_below_qp_limit(const qrv_rc_ep_t *ep, int is_replacement) noexcept
{
    const qrv_proto_ep_t *proto_ep = ep->super.super.proto_ep;
    unsigned others = qrv_proto_ep_opts(proto_ep)->tl_bitmap & ~((1u << QRV_TL_SELF) | (1u << QRV_TL_SHM) |
                                                   (1u << QRV_TL_RC) | (1u << QRV_TL_OOB));
    unsigned limit  = qrv_proto_ep_opts(proto_ep)->rc.wyn.qp_limit;
    unsigned count  = ep->num_channels;
    int bounded     = (others != 0) ||
                      (qrv_proto_ep_opts(proto_ep)->rc.wyn.ib.tx.max_bufs != UINT_MAX);

    /* The replaced channel is not counted; nothing to replace counts 0. */
    if (is_replacement && (count > 0)) {
        --count;
    }
    return !bounded || (count < limit);
}
