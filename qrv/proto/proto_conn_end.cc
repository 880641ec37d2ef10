// How a connection ends when its peer cannot help: a peer that closed its
// end (its close notice, or a refusal of our CREQ), a peer that never
// answers (an out-of-band datagram given up, a teardown past its deadline),
// and the bounded teardown that tries the peer first and then ends alone.
#include "qrv/core/qrv.h"
#include "qrv/proto/proto_conn_int.h"
#include "qrv/proto/proto_ep.h"
#include "qrv/proto/proto_match.h"
#include "qrv/proto/proto_rndv.h"
#include "qrv/proto/proto_send.h"
#include "qrv/util/debug/log.h"
#include "qrv/util/time/time.h"

/* Operations that a channel holds and has not begun to send end with
 * status; nothing is queued on it afterwards, so the transport's position
 * in the first of them is never used again. */
static void qrv_proto_conn_drain_channel(qrv_proto_conn_t *conn, qrv_tl_channel_t *channel,
                                         qrv_error_t status)
{
    qrv_tl_send_op_t *op;

    while (!queue_is_empty(&channel->txq)) {
        op = queue_pull_elem_non_empty(&channel->txq, qrv_tl_send_op_t, queue);
        qrv_proto_op_resend(conn, op, status);
    }
}

/* A failed connection's send hook: whatever is queued ends at once. */
static void qrv_proto_conn_send_failed(qrv_tl_channel_t *channel)
{
    qrv_proto_conn_t *conn = channel->conn;

    qrv_proto_conn_resend_pending(conn, conn->failed);
}

void qrv_proto_conn_end_requests(qrv_proto_conn_t *conn, qrv_error_t status) noexcept
{
    qrv_proto_ep_t *ep = conn->ep;
    qrv_proto_txn_t **link, *txn;
    qrv_send_req_t *sreq;
    qrv_recv_req_t *rreq;

    switch (conn->ongoing_recv) {
    case QRV_PROTO_CONN_RECV_SEND:
        if (conn->eager.rreq != nullptr) {
            qrv_req_recv_done(conn->eager.rreq, status);
        }
        break;
    case QRV_PROTO_CONN_RECV_RNDV_DATA:
        qrv_proto_rreq_release_mem_region(conn, conn->rndv.rreq);
        qrv_req_recv_done(conn->rndv.rreq, status);
        break;
    case QRV_PROTO_CONN_RECV_GET_RESP:
        /* Its reply had begun: the transaction is gone already. */
        sreq = conn->getresp.sreq;
        if (qrv_sreq_priv(sreq)->flags & QRV_PROTO_SREQ_FLAG_SENT) {
            qrv_req_send_done(sreq, status);
        } else {
            sreq->base.error = status;
        }
        break;
    default:
        break;
    }
    /* The rest of a message that was arriving is dropped as it comes. */
    if (conn->ongoing_recv != QRV_PROTO_CONN_RECV_NONE) {
        conn->ongoing_recv = QRV_PROTO_CONN_RECV_CANCELED;
    }

    for (unsigned i = 0; i < QRV_PROTO_TXN_HASH_SIZE; ++i) {
        for (link = &ep->transactions[i]; (txn = *link) != nullptr;) {
            if (txn->kind == QRV_PROTO_TXN_RNDV_RECV) {
                rreq = qrv_rreq_from_txn(txn);
                if (rreq->completion.source != conn) {
                    link = &txn->next;
                    continue;
                }
                *link = txn->next;
                --conn->txns_waiting;
                qrv_proto_rreq_release_mem_region(conn, rreq);
                qrv_req_recv_done(rreq, status);
                continue;
            }

            sreq = qrv_sreq_from_txn(txn);
            if (sreq->base.conn != conn) {
                link = &txn->next;
                continue;
            }
            *link = txn->next;
            --conn->txns_waiting;
            /* A request whose send the transport has not released yet is
             * completed by that release, with this status. */
            qrv_proto_sreq_release_txn(sreq, status);
        }
    }
}

void qrv_proto_conn_fail(qrv_proto_conn_t *conn, qrv_error_t status, const char *reason) noexcept
{
    qrv_tl_channel_t *next = conn->next_channel;

    if (conn->failed != QRV_OK) {
        return;
    }
    conn->failed = status;
    qrv_proto_conn_log(QRV_LOG_LEVEL_DEBUG, conn, "peer lost (%s): its requests end with %s",
                       reason, qrv_error_string(status));

    /* New sends end at once; so does everything that waited. */
    conn->current_txq  = &conn->pending_txq;
    conn->channel_send = qrv_proto_conn_send_failed;
    if (next != nullptr) {
        conn->next_channel = nullptr;
        qrv_proto_conn_switch_ends(conn);
        qrv_proto_conn_drain_channel(conn, next, status);
        qrv_proto_conn_destroy_channel(next);
    }
    conn->switch_status &= ~(QRV_PROTO_CONN_SWITCH_STARTED | QRV_PROTO_CONN_LOCAL_CONNECTED |
                             QRV_PROTO_CONN_REMOTE_CONNECTED);
    qrv_proto_conn_drain_channel(conn, conn->channel, status);
    qrv_proto_conn_resend_pending(conn, status);
    qrv_proto_conn_end_requests(conn, status);
    qrv_proto_conn_end_receives(conn, status);
}

/* Fails the connections that transports found lost, one chain reference
 * each; a connection torn down meanwhile has nothing left to fail. */
static void qrv_proto_ep_fail_lost(void *arg)
{
    qrv_proto_ep_fail_lost_conns(static_cast<qrv_proto_ep_t *>(arg));
}

void qrv_proto_ep_fail_lost_conns(qrv_proto_ep_t *ep) noexcept
{
    qrv_proto_conn_t *conn;

    while ((conn = ep->lost_conns) != nullptr) {
        ep->lost_conns  = conn->lost_next;
        conn->lost_next = nullptr;
        if ((conn->channel != nullptr) && (conn->failed == QRV_OK)) {
            qrv_proto_conn_fail(conn, conn->lost, "its transport lost the peer");
            /* The peer may not see why (a request of ours that its adapter
             * refused leaves its end running): told, it ends its requests
             * instead of waiting for ever. A peer that is gone never hears
             * it, which costs only the datagram's retries. */
            if (!qrv_proto_conn_is_loopback(conn)) {
                qrv_proto_conn_send_loss_notice(conn);
            }
        }
        qrv_proto_conn_put(conn);
        qrv_notifier_chain_remove(&ep->context->progress_chain, qrv_proto_ep_fail_lost, ep);
    }
}

void qrv_proto_conn_peer_lost(qrv_proto_conn_t *conn, qrv_error_t status) noexcept
{
    qrv_proto_ep_t *ep = conn->ep;

    /* From the transport's own loops (its timer, maybe in a signal
     * handler), where the channel must stay as it is: the connection waits
     * on a list of its endpoint, with no allocation, for the progress
     * chain. */
    if ((conn->lost != QRV_OK) || (conn->failed != QRV_OK)) {
        return;
    }
    conn->lost      = status;
    conn->lost_next = ep->lost_conns;
    ep->lost_conns  = conn;
    qrv_proto_conn_hold(conn);
    qrv_notifier_chain_add(&ep->context->progress_chain, qrv_proto_ep_fail_lost, ep);
}

int qrv_proto_conn_uses_channel(const qrv_proto_conn_t *conn,
                                const qrv_tl_channel_t *channel) noexcept
{
    return (channel != nullptr) && ((conn->channel == channel) || (conn->next_channel == channel));
}

int qrv_proto_conn_sends_on(const qrv_proto_conn_t *conn,
                            const qrv_tl_channel_t *channel) noexcept
{
    return (conn != nullptr) && (channel != nullptr) && (conn->channel == channel);
}

int qrv_proto_conn_awaits_reply(const qrv_proto_conn_t *conn) noexcept
{
    /* A receive posted for this peer alone waits for it as much as a
     * transaction does. */
    return (conn->txns_waiting > 0) || !queue_is_empty(&conn->exp_q) ||
           ((conn->ongoing_recv != QRV_PROTO_CONN_RECV_NONE) &&
            (conn->ongoing_recv != QRV_PROTO_CONN_RECV_CANCELED));
}

/* ---- a switch whose peer stops answering ---- */

/*
 * A switch waits on its peer at every step: for CREP after our CREQ, for
 * CSTART after our CREP, for CSTART_ACK after our CSTART. The out-of-band
 * transport gives up on a CREQ or CREP that goes unacknowledged, but once
 * the peer has acknowledged it, nothing else would notice a peer that dies,
 * destroys its connection or fails it (its new channel in error) before its
 * next step, and the sends postponed by the switch would wait for ever. The
 * wait is bounded by the out-of-band TIMEOUT, counted from the peer's last
 * sign in the switch: the time after which an unacknowledged handshake
 * datagram already means an unreachable peer.
 */
static qrv_time_t qrv_proto_ep_switch_bound(const qrv_proto_ep_t *ep)
{
    return qrv_time_from_sec(ep->opts.oob.timeout);
}

static int qrv_proto_conn_switch_waits(const qrv_proto_conn_t *conn)
{
    return (conn->next_channel != nullptr) && (conn->failed == QRV_OK);
}

/* Fails the connections whose switch has not heard from the peer within
 * the bound; leaves the chain once no switch is under way. Looks a few
 * times per bound, not at every progress pass. */
static void qrv_proto_ep_check_switches(void *arg)
{
    qrv_proto_ep_t *ep     = static_cast<qrv_proto_ep_t *>(arg);
    qrv_time_t now         = qrv_get_time();
    qrv_time_t bound       = qrv_proto_ep_switch_bound(ep);
    qrv_proto_conn_t *conn, *tmp;
    int waiting = 0;

    if ((int64_t)(now - ep->switch_check_time) < 0) {
        return;
    }
    ep->switch_check_time = now + bound / 8;

    list_for_each_safe(conn, tmp, &ep->conn_list, list) {
        if (!qrv_proto_conn_switch_waits(conn) ||
            ((int64_t)(now - conn->switch_heard_time) <= (int64_t)bound)) {
            continue;
        }
        qrv_proto_conn_log(QRV_LOG_LEVEL_WARN, conn,
                           "no answer in the switch to %s for %.1f seconds: "
                           "its requests end",
                           qrv_tl_name(conn->next_channel->ep->tl),
                           qrv_time_to_sec(now - conn->switch_heard_time));
        qrv_proto_conn_fail(conn, QRV_ERR_TIMED_OUT, "transport switch unanswered");
    }
    /* Counted after the failures: their requests' callbacks may have
     * started switches of their own. */
    list_for_each(conn, &ep->conn_list, list) {
        waiting = waiting || qrv_proto_conn_switch_waits(conn);
    }
    if (!waiting) {
        qrv_proto_ep_stop_watching_switches(ep);
    }
}

void qrv_proto_ep_stop_watching_switches(qrv_proto_ep_t *ep) noexcept
{
    if (ep->watching_switches) {
        ep->watching_switches = 0;
        qrv_notifier_chain_remove(&ep->context->progress_chain, qrv_proto_ep_check_switches, ep);
    }
}

void qrv_proto_conn_switch_begins(qrv_proto_conn_t *conn) noexcept
{
    qrv_proto_ep_t *ep = conn->ep;

    qrv_proto_conn_switch_heard(conn);
    if (!ep->watching_switches) {
        ep->watching_switches = 1;
        ep->switch_check_time = conn->switch_heard_time + qrv_proto_ep_switch_bound(ep) / 8;
        qrv_notifier_chain_add(&ep->context->progress_chain, qrv_proto_ep_check_switches, ep);
    }
}

/* A switch that ended leaves the check with nothing to do: it looks at the
 * next pass rather than at its next period, and leaves the chain if no other
 * switch waits, so the passes after a switch do not keep paying for it. */
void qrv_proto_conn_switch_ends(qrv_proto_conn_t *conn) noexcept
{
    conn->ep->switch_check_time = 0;
}

/* ---- closing at both ends ---- */

/* A repeat that outlived its connection must not end the next one of the
 * same two slots, whose transactions start again from 0. While a switch
 * waits for the peer, the peer may be one transaction ahead: it answered our
 * CREQ or CSTART, which advanced it, and then its end failed (the new
 * channel it answered on, say). */
static int qrv_proto_conn_notice_is_current(const qrv_proto_conn_t *conn, qrv_tid_t txn_id)
{
    return (txn_id == conn->switch_txn_id) ||
           ((conn->next_channel != nullptr) && (txn_id == (qrv_tid_t)(conn->switch_txn_id + 1)));
}

int qrv_proto_conn_handle_close_notice(qrv_proto_conn_t *conn, qrv_tid_t txn_id,
                                       qrv_tl_id_t tl_id, qrv_error_t status) noexcept
{
    if ((tl_id != QRV_TL_OOB) || (status != QRV_PROTO_CONN_CLOSED_STATUS)) {
        return 0;
    }
    if (!qrv_proto_conn_notice_is_current(conn, txn_id)) {
        qrv_proto_conn_trace(conn, "ignoring close notice with old tid (got: %u)", txn_id);
        return 1;
    }
    qrv_proto_conn_fail(conn, QRV_ERR_UNREACHABLE, "the peer closed its end");
    return 1;
}

void qrv_proto_ep_remember_closed(qrv_proto_ep_t *ep, qrv_proto_ep_uuid_t peer_uuid) noexcept
{
    ep->closed_peers[ep->closed_next++ % QRV_PROTO_EP_CLOSED_PEERS] = peer_uuid;
}

void qrv_proto_ep_forget_closed(qrv_proto_ep_t *ep, qrv_proto_ep_uuid_t peer_uuid) noexcept
{
    for (auto &uuid : ep->closed_peers) {
        if (uuid == peer_uuid) {
            uuid = 0;
        }
    }
}

int qrv_proto_ep_is_closed(const qrv_proto_ep_t *ep, qrv_proto_ep_uuid_t peer_uuid) noexcept
{
    for (auto uuid : ep->closed_peers) {
        if ((uuid != 0) && (uuid == peer_uuid)) {
            return 1;
        }
    }
    return 0;
}

/* ---- teardown ---- */

static int qrv_proto_conn_past(qrv_time_t deadline)
{
    return (int64_t)(qrv_get_time() - deadline) > 0;
}

/*
 * Back on the out-of-band channel with the peer's help before the deadline,
 * then the close notice (not waited for: a peer that is tearing down too
 * may be gone before it acknowledges); 0 when the connection failed or the
 * peer did not answer in time (the connection is failed then).
 */
int qrv_proto_conn_end_gracefully(qrv_proto_conn_t *conn) noexcept
{
    qrv_h context       = qrv_proto_conn_context(conn);
    qrv_time_t deadline = conn->ep->teardown_deadline;

    if (deadline == 0) {
        deadline = qrv_get_time() + qrv_time_from_sec(conn->ep->opts.disconnect_timeout);
    }
    while (conn->failed == QRV_OK) {
        /* The flush is repeated: a switch to the out-of-band channel that
         * could not start is started again. */
        if ((qrv_proto_conn_flush(conn) == QRV_OK) && qrv_proto_conn_on_oob(conn) &&
            (conn->creqs_inprogress == 0)) {
            if (qrv_proto_conn_is_loopback(conn)) {
                return 1;
            }
            /* The peer's later sends, and what it still waits for from us,
             * end with an error instead of waiting for an answer. */
            qrv_proto_conn_send_close_notice(conn);
            return 1;
        }
        if (qrv_proto_conn_past(deadline)) {
            qrv_proto_conn_fail(conn, QRV_ERR_TIMED_OUT, "no answer before the teardown deadline");
            break;
        }
        qrv_progress(context);
    }
    return 0;
}
