// Out-of-band endpoint: its queues, the progress that the completion channel
// and the resend timer drive, and the flush at destroy.
#include <errno.h>
#include <string.h>

#include "qrv/core/config.h"
#include "qrv/core/qrv.h"
#include "qrv/proto/proto_tl.h"
#include "qrv/tl/oob/oob.h"
#include "qrv/util/debug/memtrack.h"
#include "qrv/util/sys/math.h"
#include "qrv/util/sys/sys.h"

#define QRV_OOB_POLL_BATCH 16

static inline qrv_h qrv_oob_ep_context(qrv_oob_ep_t *ep)
{
    return qrv_proto_ep_context(ep->super.super.proto_ep);
}

/*
 * The completion queue must hold every posted request at once. Both queues
 * get min(device maximum, 4096) requests, and what is posted is later kept
 * within those numbers whatever the driver grants, so the completion queue
 * is sized from them (halved when the device's queue is shorter).
 */
static unsigned qrv_oob_ep_queue_len(qrv_oob_ep_t *ep)
{
    const struct ibv_exp_device_attr *attr = &ep->super.ibdev->dev_attr;
    unsigned wr = qrv_min((unsigned)attr->max_qp_wr, (unsigned)QRV_OOB_MAX_WR);

    return qrv_min(wr, (unsigned)attr->max_cqe / 2);
}

static qrv_error_t qrv_oob_ep_create_cq(qrv_oob_ep_t *ep, unsigned queue_len)
{
    ep->cq = ibv_create_cq(ep->super.ibdev->ibv_context, (int)(2 * queue_len), nullptr,
                           ep->super.comp_channel, 0);
    if (ep->cq == nullptr) {
        qrv_error("failed to create CQ: %m");
        return QRV_ERR_IO_ERROR;
    }
    if (ep->wakeup && (qrv_ib_arm_cq(ep->cq, 0) != QRV_OK)) {
        ibv_destroy_cq(ep->cq);
        return QRV_ERR_IO_ERROR;
    }
    return QRV_OK;
}

static qrv_error_t qrv_oob_ep_create_qp(qrv_oob_ep_t *ep, unsigned queue_len)
{
    struct ibv_qp_init_attr attr;

    memset(&attr, 0, sizeof(attr));
    attr.send_cq             = ep->cq;
    attr.recv_cq             = ep->cq;
    attr.qp_type             = IBV_QPT_UD;
    attr.sq_sig_all          = 0;
    attr.cap.max_send_wr     = queue_len;
    attr.cap.max_recv_wr     = queue_len;
    attr.cap.max_send_sge    = 1;
    attr.cap.max_recv_sge    = 1;
    attr.cap.max_inline_data = QRV_OOB_MAX_DATAGRAM;

    ep->qp = ibv_create_qp(ep->super.ibdev->pd, &attr);
    if (ep->qp == nullptr) {
        qrv_error("Failed to create QP: %s [inline: %u rsge: %u ssge: %u rwr: %u swr: %u]",
                  strerror(errno), attr.cap.max_inline_data, attr.cap.max_recv_sge,
                  attr.cap.max_send_sge, attr.cap.max_recv_wr, attr.cap.max_send_wr);
        return QRV_ERR_IO_ERROR;
    }

    ep->qp_cap.max_send_wr  = qrv_min(attr.cap.max_send_wr, queue_len);
    ep->qp_cap.max_recv_wr  = qrv_min(attr.cap.max_recv_wr, queue_len);
    ep->qp_cap.max_send_sge = attr.cap.max_send_sge;
    ep->qp_cap.max_recv_sge = attr.cap.max_recv_sge;
    ep->qp_cap.max_inline   = attr.cap.max_inline_data;

    if (qrv_ib_ud_qp_to_rts(ep->qp, ep->super.port_num) != 0) {
        ibv_destroy_qp(ep->qp);
        return QRV_ERR_IO_ERROR;
    }
    return QRV_OK;
}

static void qrv_oob_ep_init_address(qrv_oob_ep_t *ep)
{
    memset(&ep->address, 0, sizeof(ep->address));
    ep->address.machine_guid = qrv_machine_guid();
    ep->address.tlmap_qpnum  = ep->qp->qp_num & QRV_OOB_QPNUM_MASK;
    ep->address.port_addr    = ep->super.port_addr;
}

/* A datagram is given up only once a repeat had its full wait: a TIMEOUT
 * within the first ACK_TIMEOUT would fail every connection that meets a
 * single lost datagram, and one of 0 fails them all at once (the switch of
 * a connection waits for its peer's answer that long as well). */
static qrv_error_t qrv_oob_ep_check_opts(const qrv_oob_ep_opts_t *opts)
{
    if (!(opts->ack_timeout > 0)) {
        qrv_error("OOB ACK_TIMEOUT must be positive");
        return QRV_ERR_INVALID_PARAM;
    }
    if (!(opts->timeout > opts->ack_timeout)) {
        qrv_error("OOB TIMEOUT (%.3f s) must be longer than ACK_TIMEOUT (%.3f s), the wait "
                  "before a datagram is sent again", opts->timeout, opts->ack_timeout);
        return QRV_ERR_INVALID_PARAM;
    }
    return QRV_OK;
}

qrv_error_t qrv_oob_ep_create(qrv_proto_ep_t *proto_ep, qrv_stats_node_t *stats_parent,
                              qrv_tl_ep_t **tl_ep_p) noexcept
{
    const qrv_oob_ep_opts_t *opts = &qrv_proto_ep_opts(proto_ep)->oob;
    qrv_oob_ep_t *ep;
    unsigned queue_len;
    qrv_error_t status;

    qrv_trace_func("proto_ep=%p", (void *)proto_ep);

    status = qrv_oob_ep_check_opts(opts);
    if (status != QRV_OK) {
        goto err;
    }

    ep = (qrv_oob_ep_t *)qrv_calloc(1, sizeof(*ep), "oob endpoint");
    if (ep == nullptr) {
        status = QRV_ERR_NO_MEMORY;
        goto err;
    }

    status = qrv_ib_ep_init(&ep->super, &opts->ib, proto_ep, &qrv_oob_tl, qrv_oob_ep_async_cb,
                            0, 0);
    if (status != QRV_OK) {
        goto err_free_ep;
    }

    ep->next_tid       = 1;
    ep->tx_outstanding = 0;
    ep->rx_outstanding = 0;
    ep->num_inflight   = 0;
    list_head_init(&ep->txq);
    ep->ack_timeout = qrv_time_from_sec(opts->ack_timeout);
    ep->timeout     = qrv_time_from_sec(opts->timeout);
    ep->wakeup      = (qrv_oob_ep_context(ep)->async.mode != QRV_ASYNC_MODE_POLL);

    queue_len = qrv_oob_ep_queue_len(ep);
    status    = qrv_oob_ep_create_cq(ep, queue_len);
    if (status != QRV_OK) {
        goto err_cleanup_ib_ep;
    }

    status = qrv_oob_ep_create_qp(ep, queue_len);
    if (status != QRV_OK) {
        goto err_destroy_cq;
    }

    qrv_oob_ep_init_address(ep);

    status = qrv_oob_ep_create_rx_mpool(ep);
    if (status != QRV_OK) {
        goto err_destroy_qp;
    }

    status = qrv_oob_ep_post_receives(ep);
    if (status != QRV_OK) {
        goto err_destroy_pool;
    }

    ep->timer_cb.func = qrv_oob_ep_timer_cb;
    status = qrv_timer_add(&qrv_oob_ep_context(ep)->timerq, &ep->timer_cb, ep->ack_timeout / 2);
    if (status != QRV_OK) {
        goto err_destroy_pool;
    }

    qrv_debug("oob ep %p: qpn 0x%x, %u send and %u receive requests, ack timeout %.3f ms",
              (void *)ep, ep->qp->qp_num, ep->qp_cap.max_send_wr, ep->qp_cap.max_recv_wr,
              qrv_time_to_msec(ep->ack_timeout));
    *tl_ep_p = &ep->super.super;
    return QRV_OK;

err_destroy_pool:
    /* Its buffers are still posted; the queue pair goes next and never
     * completes them. */
    qrv_mpool_destroy_unchecked(ep->rx_mpool);
err_destroy_qp:
    ibv_destroy_qp(ep->qp);
err_destroy_cq:
    ibv_destroy_cq(ep->cq);
err_cleanup_ib_ep:
    qrv_ib_ep_cleanup(&ep->super);
err_free_ep:
    qrv_free(ep);
err:
    return status;
}

/*
 * Polls up to QRV_OOB_POLL_BATCH completions at a time until none is left and
 * gives each to its completion record. *count_p: completions seen.
 */
static qrv_error_t qrv_oob_ep_poll_cq(qrv_oob_ep_t *ep, unsigned *count_p)
{
    struct ibv_wc wcs[QRV_OOB_POLL_BATCH];
    qrv_error_t status = QRV_OK;
    qrv_oob_completion_t *completion;
    int ret;

    *count_p = 0;
    for (;;) {
        ret = ibv_poll_cq(ep->cq, QRV_OOB_POLL_BATCH, wcs);
        if (ret < 0) {
            qrv_error("poll_cq failed: %m");
            return QRV_ERR_IO_ERROR;
        }
        if (ret == 0) {
            return status;
        }
        *count_p += (unsigned)ret;
        for (int i = 0; i < ret; ++i) {
            if ((wcs[i].status != IBV_WC_SUCCESS) && (wcs[i].status != IBV_WC_WR_FLUSH_ERR)) {
                /* A datagram longer than the receive room ends here too. */
                qrv_log_ratelimited(&ep->drop_log.wc_error, QRV_LOG_LEVEL_ERROR,
                                    "completion with error: %s vendor_err: %d",
                                    ibv_wc_status_str(wcs[i].status), (int)wcs[i].vendor_err);
                status = QRV_ERR_IO_ERROR;
            }
            completion = reinterpret_cast<qrv_oob_completion_t *>(wcs[i].wr_id);
            completion->func(completion, ep, &wcs[i]);
        }
    }
}

/*
 * With wake-ups the completion queue is re-armed after each pass;
 * completions that arrive between the last poll and the arming raise no
 * event, so the queue is polled once more behind it.
 */
void qrv_oob_ep_progress(qrv_oob_ep_t *ep) noexcept
{
    unsigned count;

    if (ep->wakeup) {
        qrv_ib_ep_drain_comp_channel(&ep->super);
    }
    qrv_oob_ep_poll_cq(ep, &count);
    for (;;) {
        qrv_oob_ep_post_receives(ep);
        qrv_oob_ep_progress_sends(ep);
        if (!ep->wakeup) {
            break;
        }
        qrv_ib_arm_cq(ep->cq, 0);
        qrv_oob_ep_poll_cq(ep, &count);
        if (count == 0) {
            break;
        }
    }
}

void qrv_oob_ep_async_cb(qrv_ib_ep_t *ib_ep) noexcept
{
    qrv_oob_ep_progress(qrv_container_of(ib_ep, qrv_oob_ep_t, super));
}

void qrv_oob_ep_timer_cb(qrv_callback_t *self) noexcept
{
    qrv_oob_ep_t *ep = qrv_container_of(self, qrv_oob_ep_t, timer_cb);

    if (ep->num_inflight != 0) {
        qrv_oob_ep_resend_overdue(ep, qrv_get_time());
    }
    qrv_oob_ep_progress(ep);
}

/*
 * Every posted request completes as flushed once the queue pair is in error;
 * what arrived meanwhile is not handed up (the protocol is going away), and
 * every operation still waiting for its acknowledgement is handed back
 * canceled.
 */
static void qrv_oob_ep_flush(qrv_oob_ep_t *ep)
{
    struct ibv_qp_attr attr;
    unsigned count;

    ep->flushing = 1;

    memset(&attr, 0, sizeof(attr));
    attr.qp_state = IBV_QPS_ERR;
    if (ibv_modify_qp(ep->qp, &attr, IBV_QP_STATE) != 0) {
        qrv_error("Failed to modify QP to ERROR: %m");
        return;
    }

    ep->qp_cap.max_send_wr = 0;
    ep->qp_cap.max_recv_wr = 0;
    while ((ep->rx_outstanding != 0) || (ep->tx_outstanding != 0)) {
        if (qrv_oob_ep_poll_cq(ep, &count) != QRV_OK) {
            if (count == 0) {
                break; /* the queue cannot be read: nothing more will come */
            }
        }
    }

    qrv_oob_ep_cancel_sends(ep);
    qrv_ib_ep_drain_comp_channel(&ep->super);
}

void qrv_oob_ep_destroy(qrv_tl_ep_t *tl_ep) noexcept
{
    qrv_oob_ep_t *ep = qrv_oob_ep(tl_ep);

    qrv_trace_func("ep=%p", (void *)ep);

    qrv_oob_ep_flush(ep);
    qrv_timer_remove(&qrv_oob_ep_context(ep)->timerq, &ep->timer_cb);
    ibv_destroy_qp(ep->qp);
    qrv_mpool_destroy(ep->rx_mpool);
    ibv_destroy_cq(ep->cq);
    qrv_ib_ep_cleanup(&ep->super);
    qrv_free(ep);
}
