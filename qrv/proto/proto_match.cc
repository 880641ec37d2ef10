// Message queues, tag matching, probes and receive cancellation, and the
// clean-up of a connection's matching state.
#include "qrv/proto/proto_match.h"

#include <stdint.h>

#include "qrv/core/qrv.h"
#include "qrv/proto/proto_recv.h"
#include "qrv/util/debug/log.h"
#include "qrv/util/debug/memtrack.h"

// Takes a signed delta so callers can pass -1 when a queue shrinks; it reaches the counter as its
// uint64_t bit pattern, the same form the connection counters are given as (uint64_t)-1.
static inline void qrv_proto_ctx_stat_add(qrv_h context, unsigned counter, int64_t value)
{
    QRV_STATS_UPDATE_COUNTER(context->stats, counter, (uint64_t)value);
}

// The queue is allocated before the async block is taken, so a failed allocation returns
// QRV_ERR_NO_MEMORY without blocking and leaves *mqp unchanged. Its fields and *mqp are written
// under the block. Any ctxid is accepted.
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

    qrv_debug("created mq %p ctxid %u", (void *)mq, (unsigned)mq->ctxid);
    return QRV_OK;
}

/* Completes with status every receive of queue (or of every message queue,
 * for a null mq) waiting on exp_q: conn's, or the wildcard queue of context
 * for a null conn, whose length counters fall with it. */
static void qrv_proto_cancel_exp_q(qrv_h context, qrv_proto_conn_t *conn, qrv_proto_mq_t *mq,
                                   qrv_error_t status)
{
    // A null conn selects the context's wildcard queue, so the two kinds of waiting receive are
    // cancelled separately.
    queue_head_t *exp_q = (conn != nullptr) ? &conn->exp_q : &context->wild_exp_q;
    qrv_recv_req_t *rreq;
    queue_iter_t iter;

    // The iterator moves on only past requests of other queues. After queue_del_iter, the same
    // iterator already names the following element, so the loop must not advance it.
    for (iter = queue_iter_begin(exp_q); !queue_iter_end(exp_q, iter);) {
        rreq = qrv_rreq_from_queue(*iter);
        if ((mq != nullptr) && (rreq->base.mq != mq)) {
            iter = queue_iter_next(iter);
            continue;
        }
        // The request leaves its queue and its length counter drops before qrv_req_recv_done runs,
        // so it is no longer queued when it completes.
        queue_del_iter(exp_q, iter);
        if (conn != nullptr) {
            qrv_proto_conn_stat_add(conn, QRV_PROTO_CONN_STAT_EXP_Q_LEN, (uint64_t)-1);
        } else {
            qrv_proto_ctx_stat_add(context, QRV_CTX_STAT_WILD_EXP_Q_LEN, -1);
        }
        qrv_req_recv_done(rreq, status);
    }
}

// Only receives waiting on this connection's own queue are ended, whatever their message queue;
// wildcard receives stay queued because another connection may still satisfy them.
void qrv_proto_conn_end_receives(qrv_proto_conn_t *conn, qrv_error_t status) noexcept
{
    qrv_proto_cancel_exp_q(qrv_proto_conn_context(conn), conn, nullptr, status);
}

// Every connection of every endpoint is searched, and then the wildcard queue, so that no waiting
// receive keeps a pointer to the queue freed below. Unexpected messages are not touched.
void qrv_mq_destroy(qrv_mq_h mq) noexcept
{
    qrv_h context = mq->context;
    qrv_proto_conn_t *conn;
    qrv_proto_ep_t *ep;

    qrv_debug("destroying mq %p ctxid %u", (void *)mq, (unsigned)mq->ctxid);

    qrv_async_block(&context->async);
    list_for_each(ep, &context->ep_list, list) {
        list_for_each(conn, &ep->conn_list, list) {
            qrv_proto_cancel_exp_q(context, conn, mq, QRV_ERR_CANCELED);
        }
    }
    qrv_proto_cancel_exp_q(context, nullptr, mq, QRV_ERR_CANCELED);
    qrv_async_unblock(&context->async);

    qrv_free(mq);
}

/* ---- a message finds its receive ---- */

static inline uint64_t qrv_proto_exp_seq(queue_head_t *queue, queue_iter_t iter)
{
    // An exhausted queue reports UINT64_MAX, so it never wins the comparison in the merge below.
    return queue_iter_end(queue, iter) ? UINT64_MAX
                                       : qrv_rreq_priv(qrv_rreq_from_queue(*iter))->seq;
}

// A wildcard match lowers the context's wildcard queue counter, and a specific match lowers the
// connection's counter; each mirrors the queue the receive came off.
static void qrv_proto_count_exp_match(qrv_proto_conn_t *conn, int wildcard)
{
    if (wildcard) {
        qrv_proto_conn_stat_add(conn, QRV_PROTO_CONN_STAT_EXP_WILD_MATCHES, 1);
        qrv_proto_ctx_stat_add(qrv_proto_conn_context(conn), QRV_CTX_STAT_WILD_EXP_Q_LEN, -1);
    } else {
        qrv_proto_conn_stat_add(conn, QRV_PROTO_CONN_STAT_EXP_SPECIFIC_MATCHES, 1);
        qrv_proto_conn_stat_add(conn, QRV_PROTO_CONN_STAT_EXP_Q_LEN, (uint64_t)-1);
    }
}

// Finds the earliest posted receive that matches, across the connection's queue and the wildcard
// queue. When no wildcard receive waits, only the connection's queue is scanned. Otherwise the two
// queues are merged by sequence number. Example: connection seqs 3 and 7, wildcard seq 5: test 3,
// then 5, then 7, then stop when both read UINT64_MAX.
qrv_recv_req_t *__qrv_proto_match_exp(qrv_proto_conn_t *conn, qrv_ctxid_t ctxid,
                                      qrv_tag_t tag) noexcept
{
    queue_head_t *wild_q = &qrv_proto_conn_context(conn)->wild_exp_q;
    queue_head_t *conn_q = &conn->exp_q;
    queue_iter_t conn_it, wild_it;
    uint64_t conn_seq, wild_seq;
    qrv_recv_req_t *rreq;

    conn_it = queue_iter_begin(conn_q);
    if (qrv_likely(queue_is_empty(wild_q))) {
        for (; !queue_iter_end(conn_q, conn_it); conn_it = queue_iter_next(conn_it)) {
            rreq = qrv_rreq_from_queue(*conn_it);
            if (qrv_req_test_match(rreq, ctxid, tag)) {
                queue_del_iter(conn_q, conn_it);
                qrv_proto_count_exp_match(conn, 0);
                return rreq;
            }
        }
        return nullptr;
    }

    /* Both queues in posting order: try the receive with the smaller
     * sequence number; exhausted queues stand at the largest number. */
    wild_it  = queue_iter_begin(wild_q);
    conn_seq = qrv_proto_exp_seq(conn_q, conn_it);
    wild_seq = qrv_proto_exp_seq(wild_q, wild_it);
    // Each queued receive took a distinct ++exp_seq, so the two numbers are equal only when both
    // queues are exhausted.
    while (conn_seq != wild_seq) {
        if (conn_seq < wild_seq) {
            rreq = qrv_rreq_from_queue(*conn_it);
            if (qrv_req_test_match(rreq, ctxid, tag)) {
                queue_del_iter(conn_q, conn_it);
                qrv_proto_count_exp_match(conn, 0);
                return rreq;
            }
            conn_it  = queue_iter_next(conn_it);
            conn_seq = qrv_proto_exp_seq(conn_q, conn_it);
        } else {
            rreq = qrv_rreq_from_queue(*wild_it);
            if (qrv_req_test_match(rreq, ctxid, tag)) {
                queue_del_iter(wild_q, wild_it);
                qrv_proto_count_exp_match(conn, 1);
                return rreq;
            }
            wild_it  = queue_iter_next(wild_it);
            wild_seq = qrv_proto_exp_seq(wild_q, wild_it);
        }
    }
    return nullptr;
}

// A segment goes to the earliest matching posted receive, or otherwise waits on the connection's
// unexpected queue.
void qrv_proto_match_recv_seg(qrv_proto_conn_t *conn, qrv_proto_recv_seg_t *seg) noexcept
{
    qrv_recv_req_t *rreq;

    rreq = __qrv_proto_match_exp(conn, seg->match.ctxid, seg->match.tag);
    if (rreq != nullptr) {
        qrv_proto_recv_matched(conn, seg, rreq);
    } else {
        qrv_proto_queue_unexp(conn, seg);
    }
}

// The on_queue flag keeps a connection on the context's unexp_conns_q at most once. A connection
// leaves that queue lazily, when a search or a cleanup finds its queue empty, so the queue order
// is the order in which connections first got an unexpected message.
void qrv_proto_queue_unexp(qrv_proto_conn_t *conn, qrv_proto_recv_seg_t *seg) noexcept
{
    qrv_h context = qrv_proto_conn_context(conn);

    qrv_trace_req("unexpected seg %p ctx %u tag %08x conn %s", (void *)seg,
                  (unsigned)seg->match.ctxid, seg->match.tag, conn->peer_name);
    queue_push(&conn->unexp_q, &seg->queue);
    qrv_proto_conn_stat_add(conn, QRV_PROTO_CONN_STAT_UNEXP_RECVS, 1);
    qrv_proto_conn_stat_add(conn, QRV_PROTO_CONN_STAT_UNEXP_Q_LEN, 1);
    if (!conn->on_queue) {
        queue_push(&context->unexp_conns_q, &conn->queue);
        conn->on_queue = 1;
        qrv_proto_ctx_stat_add(context, QRV_CTX_STAT_UNEXP_CONN_Q_LEN, 1);
    }
}

/* ---- a receive finds its message ---- */

/* The first message of conn's unexpected queue that rreq matches, taken off
 * the queue when remove is set. */
static qrv_proto_recv_seg_t *qrv_proto_conn_find_unexp(qrv_proto_conn_t *conn,
                                                       const qrv_recv_req_t *rreq, int remove)
{
    qrv_proto_recv_seg_t *seg;
    queue_iter_t iter;

    for (iter = queue_iter_begin(&conn->unexp_q); !queue_iter_end(&conn->unexp_q, iter);
         iter = queue_iter_next(iter)) {
        seg = reinterpret_cast<qrv_proto_recv_seg_t *>(*iter);
        // The receive's own tag and mask are tested against the message's ctxid and tag, and the
        // first match in arrival order wins.
        if (qrv_req_test_match(rreq, seg->match.ctxid, seg->match.tag)) {
            if (remove) {
                queue_del_iter(&conn->unexp_q, iter);
                qrv_proto_conn_stat_add(conn, QRV_PROTO_CONN_STAT_UNEXP_Q_LEN, (uint64_t)-1);
            }
            return seg;
        }
    }
    return nullptr;
}

/*
 * The message a receive takes: of its connection, or for a wildcard receive
 * the first match of the first connection (in the order connections got
 * their first unexpected message) that has one. Connections found without
 * unexpected messages leave the context's queue on the way.
 */
static qrv_proto_recv_seg_t *qrv_proto_find_unexp(qrv_recv_req_t *rreq, int remove,
                                                  qrv_proto_conn_t **conn_p)
{
    qrv_h context = rreq->base.mq->context;
    qrv_proto_recv_seg_t *seg;
    qrv_proto_conn_t *conn;
    queue_iter_t iter;

    // A specific receive searches only its own connection. *conn_p is written even when nothing
    // matches.
    if (rreq->base.conn != nullptr) {
        conn = rreq->base.conn;
        seg  = qrv_proto_conn_find_unexp(conn, rreq, remove);
        if ((seg != nullptr) && remove) {
            qrv_proto_conn_stat_add(conn, QRV_PROTO_CONN_STAT_UNEXP_SPECIFIC_MATCHES, 1);
        }
        *conn_p = conn;
        return seg;
    }

    for (iter = queue_iter_begin(&context->unexp_conns_q);
         !queue_iter_end(&context->unexp_conns_q, iter);) {
        conn = qrv_container_of(*iter, qrv_proto_conn_t, queue);
        // Empty connections are pruned here, without advancing the iterator, because deletion
        // already moved it to the next connection.
        if (queue_is_empty(&conn->unexp_q)) {
            queue_del_iter(&context->unexp_conns_q, iter);
            conn->on_queue = 0;
            qrv_proto_ctx_stat_add(context, QRV_CTX_STAT_UNEXP_CONN_Q_LEN, -1);
            continue;
        }
        // A connection with messages but no match for this receive stays queued for later wildcard
        // searches.
        seg = qrv_proto_conn_find_unexp(conn, rreq, remove);
        if (seg != nullptr) {
            if (remove) {
                qrv_proto_conn_stat_add(conn, QRV_PROTO_CONN_STAT_UNEXP_WILD_MATCHES, 1);
            }
            *conn_p = conn;
            return seg;
        }
        iter = queue_iter_next(iter);
    }
    return nullptr;
}

// Clears the lengths and the fragment position before matching, because recv_matched may start
// filling the request at once.
static void qrv_proto_rreq_reset(qrv_recv_req_t *rreq)
{
    rreq->completion.actual_len = 0;
    rreq->completion.sender_len = 0;
    qrv_frag_pos_init(&qrv_rreq_priv(rreq)->pos);
}

// Always returns QRV_OK; a failed connection reports its error through the request's completion
// instead. The order of steps matters: unexpected messages first, then channel setup, then the
// failure check, then queueing.
qrv_error_t qrv_req_recv(qrv_recv_req_t *rreq) noexcept
{
    qrv_h context = rreq->base.mq->context;
    qrv_proto_conn_t *conn = rreq->base.conn;
    qrv_proto_recv_seg_t *seg;
    queue_head_t *exp_q;

    qrv_trace_func("req=%p", (void *)rreq);
    qrv_assertv_always(rreq->base.state == QRV_REQ_NEW, "req %p state %d", (void *)rreq,
                       (int)rreq->base.state);

    qrv_async_block(&context->async);
    qrv_proto_rreq_reset(rreq);

    // For a wildcard receive, conn is set to the connection the message came from.
    seg = qrv_proto_find_unexp(rreq, 1, &conn);
    if (seg != nullptr) {
        qrv_proto_recv_matched(conn, seg, rreq);
        goto out;
    }

    // Reread from the request because the search above may have overwritten conn.
    conn = rreq->base.conn;
    // A connection with neither a switch started nor a valid transport is asked to create a
    // channel. That step may set conn->failed, which the following check reads.
    if ((conn != nullptr) && (conn->failed == QRV_OK) &&
        !(conn->switch_status & (QRV_PROTO_CONN_SWITCH_STARTED | QRV_PROTO_CONN_TRANSPORT_VALID))) {
        qrv_proto_conn_create_channel(conn);
    }
    if ((conn != nullptr) && (conn->failed != QRV_OK)) {
        /* Nothing more comes from a lost peer, nor from one that no
         * transport reaches (which the search just made may have found). */
        qrv_req_recv_done(rreq, conn->failed);
        goto out;
    }
    qrv_trace_req("queue receive request %p ctx %u tag %08x/%08x conn %s", (void *)rreq,
                  (unsigned)rreq->base.mq->ctxid, rreq->tag, rreq->tag_mask,
                  (conn != nullptr) ? conn->peer_name : "any");
    // The sequence number orders this receive against the other queue for the merge in
    // __qrv_proto_match_exp.
    rreq->base.state            = QRV_REQ_EXPECTED;
    qrv_rreq_priv(rreq)->seq    = ++context->exp_seq;
    if (conn != nullptr) {
        exp_q = &conn->exp_q;
        qrv_proto_conn_stat_add(conn, QRV_PROTO_CONN_STAT_EXP_Q_LEN, 1);
    } else {
        exp_q = &context->wild_exp_q;
        qrv_proto_ctx_stat_add(context, QRV_CTX_STAT_WILD_EXP_Q_LEN, 1);
    }
    queue_push(exp_q, &qrv_rreq_priv(rreq)->queue);

out:
    qrv_async_unblock(&context->async);
    return QRV_OK;
}

/* A probed message is the application's until it receives or releases it;
 * the connection keeps a note of it so that its teardown can give the
 * segments back to their transport (which goes with it). */
static void qrv_proto_conn_note_probed(qrv_proto_conn_t *conn, qrv_proto_recv_seg_t *seg)
{
    qrv_proto_recv_seg_t **probed;
    unsigned max;

    if (conn->num_probed == conn->max_probed) {
        // The capacity doubles with a floor of 8: 0 becomes 8, 8 becomes 16, then 32.
        max    = qrv_max(2 * conn->max_probed, 8u);
        probed = static_cast<qrv_proto_recv_seg_t **>(
                qrv_realloc(conn->probed, max * sizeof(*probed)));
        if (probed == nullptr) {
            qrv_error("no memory to note a probed message of %s: it is lost if its "
                      "connection ends first", conn->peer_name);
            return;
        }
        conn->probed     = probed;
        conn->max_probed = max;
    }
    // If the realloc above failed, the function has already returned and the segment goes unnoted.
    conn->probed[conn->num_probed++] = seg;
}

static void qrv_proto_conn_forget_probed(qrv_proto_conn_t *conn, qrv_proto_recv_seg_t *seg)
{
    // Removal swaps in the last entry, so the order is not kept. A segment that is not found is
    // ignored, as when its note failed.
    for (unsigned i = 0; i < conn->num_probed; ++i) {
        if (conn->probed[i] == seg) {
            conn->probed[i] = conn->probed[--conn->num_probed];
            return;
        }
    }
}

// With a null msgp this is a plain probe: the message stays queued, and only the request's
// completion is filled. With msgp, the message is taken off its queue, handed to the caller and
// noted on its connection.
qrv_error_t qrv_req_mprobe(qrv_recv_req_t *rreq, qrv_message_h *msgp) noexcept
{
    qrv_h context = rreq->base.mq->context;
    qrv_proto_recv_seg_t *seg;
    qrv_proto_conn_t *conn = nullptr;
    qrv_error_t status = QRV_ERR_NO_MESSAGE;

    qrv_trace_func("req=%p", (void *)rreq);

    qrv_async_block(&context->async);
    /* Messages that wait in a transport are seen too. */
    qrv_progress(context);

    // Removal happens only when the caller takes the message handle.
    seg = qrv_proto_find_unexp(rreq, msgp != nullptr, &conn);
    if (seg != nullptr) {
        qrv_proto_recv_probed(conn, seg, rreq);
        if (msgp != nullptr) {
            seg->probed_conn = conn;
            *msgp            = seg;
            qrv_proto_conn_note_probed(conn, seg);
        }
        qrv_trace_data("probe req %p successful : conn %p sender_tag %08x sender_len %zu",
                       (void *)rreq, (void *)conn, rreq->completion.sender_tag,
                       rreq->completion.sender_len);
        status = QRV_OK;
    }
    qrv_async_unblock(&context->async);
    return status;
}

qrv_error_t qrv_req_probe(qrv_recv_req_t *rreq) noexcept
{
    return qrv_req_mprobe(rreq, nullptr);
}

// msg must be a handle from qrv_req_mprobe; its noted connection gives the connection. The note is
// dropped before matching so that a later connection cleanup cannot release the segment a second
// time.
qrv_error_t qrv_message_recv(qrv_recv_req_t *rreq, qrv_message_h msg) noexcept
{
    qrv_h context = rreq->base.mq->context;

    qrv_trace_func("req=%p", (void *)rreq);
    qrv_assertv_always(rreq->base.state == QRV_REQ_NEW, "req %p state %d", (void *)rreq,
                       (int)rreq->base.state);

    qrv_async_block(&context->async);
    qrv_proto_rreq_reset(rreq);
    qrv_proto_conn_forget_probed(msg->probed_conn, msg);
    qrv_proto_recv_matched(msg->probed_conn, msg, rreq);
    qrv_async_unblock(&context->async);
    return QRV_OK;
}

// The note is dropped before the segment goes back, for the same reason as in qrv_message_recv.
qrv_error_t qrv_message_release(qrv_message_h msg) noexcept
{
    qrv_proto_conn_t *conn = msg->probed_conn;
    qrv_h context          = qrv_proto_conn_context(conn);

    qrv_async_block(&context->async);
    qrv_proto_conn_forget_probed(conn, msg);
    qrv_proto_release_recv_seg(conn, msg);
    qrv_async_unblock(&context->async);
    return QRV_OK;
}

/* Takes a waiting receive off its expected queue. */
static void qrv_proto_exp_remove(qrv_recv_req_t *rreq)
{
    // The queue is chosen exactly as it was when the receive was queued. The linear search asserts
    // that the request is present, since deleting a missing element would corrupt the queue.
    qrv_h context          = rreq->base.mq->context;
    qrv_proto_conn_t *conn = rreq->base.conn;
    queue_head_t *exp_q    = (conn != nullptr) ? &conn->exp_q : &context->wild_exp_q;
    queue_elem_t *elem     = &qrv_rreq_priv(rreq)->queue;
    queue_iter_t iter;

    for (iter = queue_iter_begin(exp_q);; iter = queue_iter_next(iter)) {
        qrv_assertv_always(!queue_iter_end(exp_q, iter), "req %p is not on its expected queue",
                           (void *)rreq);
        if (*iter == elem) {
            break;
        }
    }
    queue_del_iter(exp_q, iter);
    if (conn != nullptr) {
        qrv_proto_conn_stat_add(conn, QRV_PROTO_CONN_STAT_EXP_Q_LEN, (uint64_t)-1);
    } else {
        qrv_proto_ctx_stat_add(context, QRV_CTX_STAT_WILD_EXP_Q_LEN, -1);
    }
}

// Only an EXPECTED receive can be withdrawn: its completion is zeroed and it finishes with
// QRV_ERR_CANCELED. An INPROGRESS receive is already bound to a message, and a finished one needs
// nothing, so both leave the request untouched.
qrv_error_t qrv_req_cancel_recv(qrv_recv_req_t *rreq) noexcept
{
    qrv_h context = rreq->base.mq->context;
    qrv_error_t status;

    qrv_trace_func("req=%p", (void *)rreq);

    qrv_async_block(&context->async);
    switch (rreq->base.state) {
    case QRV_REQ_EXPECTED:
        qrv_trace_req("canceling EXPECTED receive request %p", (void *)rreq);
        qrv_proto_exp_remove(rreq);
        rreq->completion.actual_len = 0;
        rreq->completion.sender_len = 0;
        rreq->completion.sender_imm = 0;
        rreq->completion.sender_tag = 0;
        rreq->completion.source     = nullptr;
        qrv_req_recv_done(rreq, QRV_ERR_CANCELED);
        status = QRV_OK;
        break;
    case QRV_REQ_INPROGRESS:
        qrv_trace_req("cannot cancel INPROGRESS receive request %p", (void *)rreq);
        status = QRV_ERR_NO_PROGRESS;
        break;
    case QRV_REQ_READY:
    case QRV_REQ_COMPLETED:
        qrv_trace_req("canceling already completed receive request %p", (void *)rreq);
        status = QRV_OK;
        break;
    default:
        qrv_error("cannot cancel receive request %p - invalid request state %d", (void *)rreq,
                  (int)rreq->base.state);
        status = QRV_ERR_INVALID_PARAM;
        break;
    }
    qrv_async_unblock(&context->async);
    return status;
}

// Frees every message the connection holds, including probed ones whose handles the application
// still has, then cancels the receives bound to it. Emptying unexp_q first lets the pruning loop
// drop this connection from the context's queue, which the closing assert checks.
void qrv_proto_conn_cleanup_match(qrv_proto_conn_t *conn) noexcept
{
    qrv_h context = qrv_proto_conn_context(conn);
    qrv_proto_recv_seg_t *seg;
    qrv_proto_conn_t *other;
    queue_iter_t iter;

    // Each queued segment goes back through qrv_proto_release_recv_seg while the connection still
    // exists.
    while (!queue_is_empty(&conn->unexp_q)) {
        seg = reinterpret_cast<qrv_proto_recv_seg_t *>(queue_pull_non_empty(&conn->unexp_q));
        qrv_proto_release_recv_seg(conn, seg);
    }
    while (conn->num_probed > 0) {
        qrv_proto_release_recv_seg(conn, conn->probed[--conn->num_probed]);
    }
    qrv_free(conn->probed);
    conn->probed     = nullptr;
    conn->max_probed = 0;

    // Only this connection's queue is cancelled; wildcard receives keep waiting for other
    // connections.
    qrv_proto_cancel_exp_q(context, conn, nullptr, QRV_ERR_CANCELED);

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
