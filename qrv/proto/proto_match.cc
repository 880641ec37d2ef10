// Message queues and the clean-up of a connection's matching state.
#include "qrv/proto/proto_match.h"

#include "qrv/core/qrv.h"
#include "qrv/proto/proto_recv.h"
#include "qrv/util/debug/log.h"
#include "qrv/util/debug/memtrack.h"

static qrv_recv_req_t *qrv_rreq_from_queue(queue_elem_t *elem)
{
    return qrv_container_of((char *)qrv_container_of(elem, qrv_rreq_priv_t, queue),
                            qrv_recv_req_t, reserved);
}

qrv_error_t qrv_mq_create(qrv_h context, qrv_ctxid_t ctxid, qrv_mq_h *mqp) noexcept
{
    qrv_proto_mq_t *mq;

    qrv_trace_func("id=%d", (int)ctxid);

    mq = static_cast<qrv_proto_mq_t *>(qrv_malloc(sizeof(*mq), "matching queue"));
    if (mq == nullptr) {
        return QRV_ERR_NO_MEMORY;
    }

    qrv_async_block(&context->async);
    mq->context = context;
    mq->ctxid   = ctxid;
    *mqp        = mq;
    qrv_async_unblock(&context->async);

    qrv_debug("created mq %p ctxid %u", (void *)mq, (unsigned)ctxid);
    return QRV_OK;
}

/* Completes with QRV_ERR_CANCELED every receive of queue (or of every
 * message queue, for a null mq) waiting on exp_q. */
static void qrv_proto_cancel_exp_q(queue_head_t *exp_q, qrv_proto_mq_t *mq)
{
    qrv_recv_req_t *rreq;
    queue_iter_t iter;

    for (iter = queue_iter_begin(exp_q); !queue_iter_end(exp_q, iter);) {
        rreq = qrv_rreq_from_queue(*iter);
        if ((mq != nullptr) && (rreq->base.mq != mq)) {
            iter = queue_iter_next(iter);
            continue;
        }
        queue_del_iter(exp_q, iter);
        qrv_req_recv_done(rreq, QRV_ERR_CANCELED);
    }
}

void qrv_mq_destroy(qrv_mq_h mq) noexcept
{
    qrv_h context = mq->context;
    qrv_proto_conn_t *conn;
    qrv_proto_ep_t *ep;

    qrv_debug("destroying mq %p ctxid %u", (void *)mq, (unsigned)mq->ctxid);

    qrv_async_block(&context->async);
    list_for_each(ep, &context->ep_list, list) {
        list_for_each(conn, &ep->conn_list, list) {
            qrv_proto_cancel_exp_q(&conn->exp_q, mq);
        }
    }
    qrv_proto_cancel_exp_q(&context->wild_exp_q, mq);
    qrv_async_unblock(&context->async);

    qrv_free(mq);
}

void qrv_proto_conn_cleanup_match(qrv_proto_conn_t *conn) noexcept
{
    qrv_h context = qrv_proto_conn_context(conn);
    qrv_proto_recv_seg_t *seg;
    qrv_proto_conn_t *other;
    queue_iter_t iter;

    while (!queue_is_empty(&conn->unexp_q)) {
        seg = reinterpret_cast<qrv_proto_recv_seg_t *>(queue_pull_non_empty(&conn->unexp_q));
        qrv_proto_release_recv_seg(conn, seg);
    }

    qrv_proto_cancel_exp_q(&conn->exp_q, nullptr);

    /* Connections whose unexpected queue is empty leave the context's queue. */
    for (iter = queue_iter_begin(&context->unexp_conns_q);
         !queue_iter_end(&context->unexp_conns_q, iter);) {
        other = qrv_container_of(*iter, qrv_proto_conn_t, queue);
        if (queue_is_empty(&other->unexp_q)) {
            queue_del_iter(&context->unexp_conns_q, iter);
            other->on_queue = 0;
        } else {
            iter = queue_iter_next(iter);
        }
    }
    qrv_assert(!conn->on_queue);
}
