// The UD driver table and the queue set-up both drivers share: completion
// queues, the UD queue pair and its move to ready-to-send.
#include <errno.h>
#include <string.h>

#include <iterator>

#include "qrv/comp/ib/ib_exp_bind.h"
#include "qrv/tl/ud/ud.h"
#include "qrv/util/sys/sys.h"

/* A send queue earns a signalled completion once per 64 sends (verbs) or
 * per 64 blocks crossed (direct): a shorter one would never be told that
 * its entries are free. */
#define QRV_UD_MIN_TX_QUEUE_LEN 64

constinit const qrv_ud_driver_t qrv_ud_driver[] = {
    {   /* QRV_IB_DRIVER_TRV5 */
        .ep_init         = qrv_ud_trv5_ep_init,
        .ep_cleanup      = qrv_ud_trv5_ep_cleanup,
        .ep_progress     = qrv_ud_trv5_ep_progress,
        .ep_arm_cq       = qrv_ud_trv5_ep_arm_cq,
        .channel_send    = qrv_ud_trv5_channel_send,
        .channel_connect = qrv_ud_trv5_channel_connect,
        .channel_clean   = qrv_ud_trv5_channel_clean,
    },
    {   /* QRV_IB_DRIVER_VERBS */
        .ep_init         = qrv_ud_verbs_ep_init,
        .ep_cleanup      = qrv_ud_verbs_ep_cleanup,
        .ep_progress     = qrv_ud_verbs_ep_progress,
        .ep_arm_cq       = qrv_ud_verbs_ep_arm_cq,
        .channel_send    = qrv_ud_verbs_channel_send,
        .channel_connect = qrv_ud_verbs_channel_connect,
        .channel_clean   = qrv_ud_verbs_channel_clean,
    },
};

static_assert(std::size(qrv_ud_driver) == QRV_IB_DRIVER_LAST, "one row per driver");

unsigned qrv_ud_ep_rx_batch(const qrv_ud_ep_t *ep) noexcept
{
    /* A batch of none would never post a receive. */
    return qrv_max(qrv_ud_ep_opts((qrv_ud_ep_t *)ep)->ib.rx.max_batch, 1u);
}

unsigned qrv_ud_ep_rx_thresh(const qrv_ud_ep_t *ep, unsigned queue_len) noexcept
{
    unsigned batch = qrv_ud_ep_rx_batch(ep);

    if (queue_len > batch) {
        return queue_len - batch;
    }
    /* A queue no longer than the batch never has a whole batch free below
     * the usual threshold: it is refilled once half of it (at least one
     * entry) has completed. */
    return queue_len - qrv_max(queue_len / 2, 1u) + 1;
}

unsigned qrv_ud_ep_rx_urgent(const qrv_ud_ep_t *ep, unsigned thresh) noexcept
{
    unsigned batch = qrv_ud_ep_rx_batch(ep);

    /* A short queue has no batch to spare: it is refilled as before. */
    return (thresh > 2 * batch) ? thresh - batch : thresh;
}

unsigned qrv_ud_ep_tx_queue_len(const qrv_ud_ep_t *ep) noexcept
{
    unsigned queue_len = qrv_ud_ep_opts(ep)->ib.tx.queue_len;

    if (queue_len < QRV_UD_MIN_TX_QUEUE_LEN) {
        qrv_warn("UD TX_QUEUE_LEN %u can never earn a signalled send completion, using %d",
                 queue_len, QRV_UD_MIN_TX_QUEUE_LEN);
        return QRV_UD_MIN_TX_QUEUE_LEN;
    }
    return queue_len;
}

static struct ibv_qp *qrv_ud_ep_qp_create(qrv_ud_ep_t *ep, struct ibv_qp_cap *qp_cap)
{
    unsigned rx_max_inline = (unsigned)qrv_ud_ep_opts(ep)->ib.rx.max_inline;
    struct ibv_exp_qp_init_attr exp_attr;
    struct ibv_qp_init_attr attr;
    struct ibv_qp *qp;

    if (rx_max_inline == 0) {
        memset(&attr, 0, sizeof(attr));
        attr.send_cq    = ep->tx.cq;
        attr.recv_cq    = ep->rx.cq;
        attr.qp_type    = IBV_QPT_UD;
        attr.sq_sig_all = 0;
        attr.cap        = *qp_cap;
        qp              = ibv_create_qp(ep->super.ibdev->pd, &attr);
        if (qp != nullptr) {
            *qp_cap = attr.cap;
        }
        return qp;
    }

    memset(&exp_attr, 0, sizeof(exp_attr));
    exp_attr.send_cq      = ep->tx.cq;
    exp_attr.recv_cq      = ep->rx.cq;
    exp_attr.qp_type      = IBV_QPT_UD;
    exp_attr.sq_sig_all   = 0;
    exp_attr.cap          = *qp_cap;
    exp_attr.pd           = ep->super.ibdev->pd;
    exp_attr.comp_mask    = IBV_EXP_QP_INIT_ATTR_PD | IBV_EXP_QP_INIT_ATTR_INL_RECV;
    exp_attr.max_inl_recv = rx_max_inline;
    qp = QRV_IB_EXP_CALL_PTR(ibv_exp_create_qp, ep->super.ibdev->ibv_context, &exp_attr);
    if (qp != nullptr) {
        *qp_cap = exp_attr.cap;
    }
    return qp;
}

qrv_error_t qrv_ud_ep_driver_init_common(qrv_ud_ep_t *ep, int tx_cq_len, int rx_cq_len,
                                         struct ibv_qp_cap *qp_cap) noexcept
{
    qrv_ib_dev_t *ibdev         = ep->super.ibdev;
    int comp_vector             = qrv_ib_ep_comp_vector(&ep->super);
    struct ibv_qp_cap requested = *qp_cap;

    /* 64-byte entries, as the direct driver reads them, even when a
     * connected transport asked the device for 128. */
    ep->tx.cq = qrv_ib_create_recv_cq(ibdev, tx_cq_len, ep->super.comp_channel, comp_vector,
                                      "64");
    if (ep->tx.cq == nullptr) {
        qrv_error("failed to create send cq: %m");
        goto err;
    }

    ep->rx.cq = qrv_ib_create_recv_cq(ibdev, rx_cq_len, ep->super.comp_channel, comp_vector,
                                      "64");
    if (ep->rx.cq == nullptr) {
        qrv_error("failed to create recv cq: %m");
        goto err_destroy_tx_cq;
    }

    ep->qp = qrv_ud_ep_qp_create(ep, qp_cap);
    if (ep->qp == nullptr) {
        qrv_error("Failed to create QP: %s [inline: %u rsge: %u ssge: %u rwr: %u swr: %u]",
                  strerror(errno), requested.max_inline_data, requested.max_recv_sge,
                  requested.max_send_sge, requested.max_recv_wr, requested.max_send_wr);
        goto err_destroy_rx_cq;
    }

    if (qrv_ib_ud_qp_to_rts(ep->qp, ep->super.port_num) != 0) {
        goto err_destroy_qp;
    }

    qrv_debug("ep %p: created qp 0x%x max_send_wr %u max_recv_wr %u max_inline %u", (void *)ep,
              ep->qp->qp_num, qp_cap->max_send_wr, qp_cap->max_recv_wr,
              qp_cap->max_inline_data);
    return QRV_OK;

err_destroy_qp:
    ibv_destroy_qp(ep->qp);
    ep->qp = nullptr;
err_destroy_rx_cq:
    ibv_destroy_cq(ep->rx.cq);
    ep->rx.cq = nullptr;
err_destroy_tx_cq:
    ibv_destroy_cq(ep->tx.cq);
    ep->tx.cq = nullptr;
err:
    return QRV_ERR_IO_ERROR;
}

void qrv_ud_ep_driver_cleanup_common(qrv_ud_ep_t *ep) noexcept
{
    if (ibv_destroy_qp(ep->qp) != 0) {
        qrv_warn("failed to destroy qp: %m");
    }
    if (ibv_destroy_cq(ep->rx.cq) != 0) {
        qrv_warn("failed to destroy recv cq: %m");
    }
    if (ibv_destroy_cq(ep->tx.cq) != 0) {
        qrv_warn("failed to destroy send cq: %m");
    }
    ep->qp    = nullptr;
    ep->rx.cq = nullptr;
    ep->tx.cq = nullptr;
}
