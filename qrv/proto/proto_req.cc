// Completion of requests: at once, or through the context's ready queue.
#include "qrv/proto/proto_req.h"

#include <atomic>

#include "qrv/core/qrv.h"
#include "qrv/proto/proto_conn.h"
#include "qrv/proto/proto_match.h"
#include "qrv/proto/proto_send.h"
#include "qrv/util/debug/log.h"

static inline void qrv_req_set_state(qrv_req_base_t *req, qrv_req_state_t state)
{
    /* qrv_wait reads the state without the async block. */
    std::atomic_ref<qrv_req_state_t>(req->state).store(state, std::memory_order_release);
}

void qrv_req_complete(qrv_h context, qrv_req_base_t *req, int defer) noexcept
{
    qrv_assert_always(!(req->state & (QRV_REQ_COMPLETED | QRV_REQ_READY)));

    if ((req->completed_cb != nullptr) && defer) {
        qrv_req_set_state(req, QRV_REQ_READY);
        queue_push(&context->ready_q, &qrv_req_priv(req)->queue);
        return;
    }

    /* Once COMPLETED is seen the owner may reuse or free the request (from
     * another thread in thread mode): read what the call needs first. */
    void (*completed_cb)(void *context) = req->completed_cb;
    void *cb_context                    = req->context;

    qrv_req_set_state(req, QRV_REQ_COMPLETED);
    if (completed_cb != nullptr) {
        completed_cb(cb_context);
    }
}

void qrv_req_send_done(qrv_send_req_t *sreq, qrv_error_t status) noexcept
{
    qrv_h context = qrv_proto_conn_context(sreq->base.conn);
    int defer;

    sreq->base.error = status;
    qrv_trace_req("req %p send done: %s", (void *)sreq, qrv_error_string(status));

    /* Background work of the context (a timer, a descriptor handler) must not
     * run the application's code. */
    defer = (sreq->flags & QRV_REQ_SEND_FLAG_DEFER_CB) || context->async.in_async;
    qrv_req_complete(context, &sreq->base, defer);
}

void qrv_req_recv_done(qrv_recv_req_t *rreq, qrv_error_t status) noexcept
{
    rreq->base.error = status;
    qrv_trace_req("req %p recv done, actual_len %lu slen %lu stag %08x imm %u: %s", (void *)rreq,
                  (unsigned long)rreq->completion.actual_len,
                  (unsigned long)rreq->completion.sender_len, rreq->completion.sender_tag,
                  rreq->completion.sender_imm, qrv_error_string(status));
    qrv_req_complete(rreq->base.mq->context, &rreq->base, 1);
}

void qrv_proto_sreq_txn_sent(qrv_send_req_t *sreq, qrv_error_t status) noexcept
{
    qrv_sreq_priv_t *priv = qrv_sreq_priv(sreq);

    priv->flags |= QRV_PROTO_SREQ_FLAG_SENT;
    if (!(priv->flags & QRV_PROTO_SREQ_FLAG_ON_TXN)) {
        qrv_req_send_done(sreq, (status != QRV_OK) ? status : sreq->base.error);
    }
}

void qrv_proto_sreq_release_txn(qrv_send_req_t *sreq, qrv_error_t status) noexcept
{
    qrv_sreq_priv_t *priv = qrv_sreq_priv(sreq);

    priv->flags &= ~QRV_PROTO_SREQ_FLAG_ON_TXN;
    if (priv->flags & QRV_PROTO_SREQ_FLAG_SENT) {
        /* The transport is done with the buffer: a region still held for
         * the peer (a rendezvous buffer it was offered) goes now. */
        qrv_proto_sreq_clear_mem_region(sreq);
        qrv_req_send_done(sreq, status);
    } else {
        /* The transport may still be sending from the buffer: its release
         * drops the zero-copy region and completes with this status. */
        sreq->base.error = status;
    }
}
