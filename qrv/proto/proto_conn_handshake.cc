// Connections: the establishment handshake's sends (CREQ, CREP, CREJ,
// CSTART, CSTART_ACK), the packets received (and CNR), and the releases of
// CREQ and CREP that move the handshake on.
#include "qrv/proto/proto_conn_int.h"
#include "qrv/proto/proto_send.h"
#include "qrv/proto/proto_tm.h"
#include "qrv/util/debug/log.h"

// Counts the CREQ as in flight until qrv_proto_release_creq decrements creqs_inprogress;
// qrv_proto_conn_handle_crep holds CSTART back while the count is above 0. The transaction id is
// not advanced here: the peer advances its own when it answers with CREP or CREJ, and this end
// advances when that answer arrives.
void qrv_proto_conn_send_creq(qrv_proto_conn_t *conn) noexcept
{
    qrv_tl_id_t tl_id = qrv_proto_channel_tl_id(conn->next_channel);

    ++conn->creqs_inprogress;
    conn->switch_status |= QRV_PROTO_CONN_CREQ_SENT;
    qrv_proto_conn_trace(conn, "CREQ(%d, %s)", (int)conn->switch_txn_id, qrv_tl_names[tl_id]);
    qrv_proto_send_establishment(conn, QRV_PROTO_PACKET_CREQ, conn->switch_txn_id, tl_id, QRV_OK,
                                 conn->next_channel, conn->channel);
}

/* CREP carries the address of channel (the new one, or the current one when
 * the peer asks for the transport in use); a new handshake's CREP has not
 * been released yet. */
static void qrv_proto_conn_send_crep(qrv_proto_conn_t *conn, qrv_tid_t txn_id, qrv_tl_id_t tl_id,
                                     qrv_tl_channel_t *channel)
{
    // A CREP_COMPLETED left from an earlier handshake would let qrv_proto_conn_handle_cstart
    // answer before this CREP is released, so it is cleared first.
    conn->switch_status &= ~QRV_PROTO_CONN_CREP_COMPLETED;
    conn->switch_status |= QRV_PROTO_CONN_CREP_SENT;
    qrv_proto_conn_trace(conn, "CREP(%d, %s)", (int)txn_id, qrv_tl_names[tl_id]);
    /* Advanced first: a transport may release the CREP inside its send. */
    ++conn->switch_txn_id;
    // The header keeps txn_id, the value before the increment: qrv_proto_release_crep accepts the
    // release only when txn_id + 1 equals switch_txn_id. For example, a CREP for tid 4 leaves
    // switch_txn_id at 5, and its release checks 4 + 1 == 5.
    qrv_proto_send_establishment(conn, QRV_PROTO_PACKET_CREP, txn_id, tl_id, QRV_OK, channel,
                                 conn->channel);
}

// Answers a CREQ that cannot be served, or a CREP whose channel failed to connect. The id advances
// as after a CREP, so the next handshake starts from the id the peer moves to on accepting the
// reject.
static void qrv_proto_conn_send_crej(qrv_proto_conn_t *conn, qrv_tid_t txn_id, qrv_tl_id_t tl_id,
                                     qrv_error_t status)
{
    conn->switch_status |= QRV_PROTO_CONN_CREJ_SENT;
    qrv_proto_conn_trace(conn, "CREJ(%d, %s)", (int)txn_id, qrv_tl_names[tl_id]);
    qrv_proto_conn_stat_add(conn, QRV_PROTO_CONN_STAT_TL_SWITCH_REJECT, 1);
    ++conn->switch_txn_id;
    qrv_proto_send_establishment(conn, QRV_PROTO_PACKET_CREJ, txn_id, tl_id, status, nullptr,
                                 conn->channel);
}

// Sent by the CREQ side once the peer's CREP connected the new channel and every CREQ is released.
// No address travels with it and the id is not advanced, because both ends already moved past the
// CREQ's id. Example: for CREQ 4, the peer's CREP 4 moves the peer to 5 and its arrival moves this
// end to 5, so CSTART carries 5, the value the peer expects.
static void qrv_proto_conn_send_cstart(qrv_proto_conn_t *conn)
{
    qrv_tl_id_t tl_id = qrv_proto_channel_tl_id(conn->next_channel);

    conn->switch_status |= QRV_PROTO_CONN_CSTART_SENT;
    qrv_proto_conn_trace(conn, "CSTART(%d, %s)", (int)conn->switch_txn_id, qrv_tl_names[tl_id]);
    qrv_proto_send_establishment(conn, QRV_PROTO_PACKET_CSTART, conn->switch_txn_id, tl_id,
                                 QRV_OK, nullptr, conn->next_channel);
}

// Answers CSTART with the same id; at both call sites it is followed at once by
// qrv_proto_conn_switch_to_next_channel.
static void qrv_proto_conn_send_cstart_ack(qrv_proto_conn_t *conn, qrv_tl_id_t tl_id)
{
    conn->switch_status |= QRV_PROTO_CONN_CSTART_ACK_SENT;
    qrv_proto_conn_trace(conn, "CSTART_ACK(%d, %s)", (int)conn->switch_txn_id,
                         qrv_tl_names[tl_id]);
    qrv_proto_send_establishment(conn, QRV_PROTO_PACKET_CSTART_ACK, conn->switch_txn_id, tl_id,
                                 QRV_OK, nullptr, conn->next_channel);
}

// Creates next_channel on the transport the peer asked for, or returns why not. For example, tl_id
// 3 needs bit 8 of valid_tl_bitmap, else QRV_ERR_UNREACHABLE; a transport with no endpoint here
// gives QRV_ERR_UNSUPPORTED.
static qrv_error_t qrv_proto_conn_create_peer_channel(qrv_proto_conn_t *conn, qrv_tl_id_t tl_id)
{
    qrv_tl_ep_t *tl_ep = conn->ep->tl_eps[tl_id];
    qrv_error_t status;

    /* A transport this end did not enable (or that does not reach the peer)
     * is refused before the peer's address is looked at. */
    if (!(conn->valid_tl_bitmap & (1u << tl_id))) {
        return QRV_ERR_UNREACHABLE;
    }
    if (tl_ep == nullptr) {
        return QRV_ERR_UNSUPPORTED;
    }
    status = tl_ep->tl->channel_create(tl_ep, conn, 0, conn->stats, &conn->next_channel);
    if (status != QRV_OK) {
        // Reset on failure so that a failed create leaves no channel for the handlers that test
        // next_channel.
        conn->next_channel = nullptr;
    }
    return status;
}

// The peer asks to switch to tl_id. Cases are taken in order: a failed connection, a stale tid,
// loopback, CREQs crossing from both ends, a request for the transport already in use. Otherwise a
// new channel is created, connected and announced with CREP. A failure on the way is answered with
// CREJ.
void qrv_proto_conn_handle_creq(qrv_proto_conn_t *conn, qrv_tid_t txn_id, qrv_tl_id_t tl_id,
                                uint64_t tm_score, const void *address) noexcept
{
    qrv_proto_ep_uuid_t own = conn->ep->uuids[conn->slot_index];
    qrv_error_t status;

    /* A lost peer takes part in no handshake. The peer may not know that
     * this end failed the connection and ask for a switch: answered, it
     * would give the failed connection a channel again; ignored, the
     * peer's switch ends at its own bound. */
    if (conn->failed != QRV_OK) {
        qrv_proto_conn_trace(conn, "ignoring CREQ tl %s on a failed connection",
                             qrv_tl_names[tl_id]);
        conn->switch_status |= QRV_PROTO_CONN_CREQ_IGNORED;
        return;
    }
    // Only a live connection refreshes the time the switch bound counts from.
    qrv_proto_conn_switch_heard(conn);

    // Another id belongs to an earlier handshake. For example, a repeat of CREQ 4 arrives after
    // this end's CREP 4 moved it to 5.
    if (txn_id != conn->switch_txn_id) {
        qrv_proto_conn_trace(conn, "ignoring CREQ tl %s with old tid (got: %u)",
                             qrv_tl_names[tl_id], txn_id);
        conn->switch_status |= QRV_PROTO_CONN_CREQ_IGNORED;
        return;
    }

    conn->switch_status |= QRV_PROTO_CONN_CREQ_RCVD;

    // Both slots share one endpoint uuid, so the connection talks to itself. No CREP is sent; a
    // CREQ for the transport of its own next_channel connects the loopback directly.
    if (conn->peer_uuid == own) {
        if ((conn->next_channel == nullptr) ||
            (qrv_proto_channel_tl_id(conn->next_channel) != tl_id)) {
            qrv_proto_conn_trace(conn, "ignoring loopback CREQ with tl %s", qrv_tl_names[tl_id]);
        } else {
            qrv_proto_conn_connect_loopback(conn);
        }
        conn->switch_status |= QRV_PROTO_CONN_CREQ_IGNORED;
        return;
    }

    // The peer's score is taken even when the request is refused below.
    qrv_proto_tm_update_peer(conn, tm_score, tl_id);

    // Both ends started a switch at the same time. The end with the smaller uuid wins and keeps
    // its own next_channel; the other gives way below.
    if (conn->next_channel != nullptr) {
        if (own < conn->peer_uuid) {
            qrv_proto_conn_trace(conn, "master: ignoring CREQ, connection establishment already "
                                       "in progress");
            conn->switch_status |= QRV_PROTO_CONN_CREQ_IGNORED;
            /* The peer has a connection and runs the same handshake: our own
             * CREQ may have reached it before it had one, or arrived out of
             * order, and been dropped. Repeated, it is answered; a copy it
             * already answered is ignored by its transaction id. */
            if (!(conn->switch_status & QRV_PROTO_CONN_LOCAL_CONNECTED)) {
                qrv_proto_conn_send_creq(conn);
            }
            return;
        }
        // The losing end keeps its new channel only when it is on the transport the winner asked
        // for; otherwise it aborts its own transition before answering.
        if (qrv_proto_channel_tl_id(conn->next_channel) != tl_id) {
            qrv_proto_conn_trace(conn, "slave: aborting transition because CREQ had a different "
                                       "transport (got: %s)", qrv_tl_names[tl_id]);
            qrv_proto_conn_abort_transition(conn, "CREQ had a different transport");
        }
    }

    // A request for the transport already in use needs no new channel. The CREP carries the
    // current channel's address, and no switch is started, so no timeout watch begins.
    if (tl_id == qrv_proto_channel_tl_id(conn->channel)) {
        qrv_proto_conn_send_crep(conn, txn_id, tl_id, conn->channel);
        return;
    }

    // Once this end connected a next channel, a CREQ that gets here is dropped without an answer,
    // and the connected channel stays as it is.
    if (conn->switch_status & QRV_PROTO_CONN_LOCAL_CONNECTED) {
        return;
    }

    // The failure is recorded for this transport in tl_channel_errors and sent back to the peer in
    // the CREJ.
    if (conn->next_channel == nullptr) {
        status = qrv_proto_conn_create_peer_channel(conn, tl_id);
        if (status != QRV_OK) {
            conn->tl_channel_errors[tl_id] = (uint8_t)status;
            qrv_proto_conn_trace(conn, "failed to create %s channel (%s), sending reject",
                                 qrv_tl_names[tl_id], qrv_error_string(status));
            qrv_proto_conn_send_crej(conn, txn_id, tl_id, status);
            qrv_proto_conn_after_reject_sent(conn, tl_id);
            return;
        }
    }

    // From here the switch is under way. qrv_proto_conn_switch_begins stamps the heard time and
    // puts the endpoint's timeout check on the progress chain if it is not there yet, so a peer
    // that stops answering fails the connection after the out-of-band timeout.
    conn->switch_status |= QRV_PROTO_CONN_SWITCH_STARTED;
    conn->start_time     = qrv_get_time();
    qrv_proto_conn_switch_begins(conn);
    qrv_proto_conn_stat_add(conn, QRV_PROTO_CONN_STAT_TL_SWITCH_PEER_REQ, 1);

    status = qrv_proto_conn_connect_next_channel(conn->next_channel, address);
    if (status != QRV_OK) {
        qrv_error("failed to connect to %s via %s", conn->peer_name, qrv_tl_names[tl_id]);
        /* Nothing is left half done: the peer learns why and tries on. */
        conn->tl_channel_errors[tl_id] = (uint8_t)status;
        qrv_proto_conn_abort_transition(conn, "connect failure");
        qrv_proto_conn_send_crej(conn, txn_id, tl_id, status);
        qrv_proto_conn_after_reject_sent(conn, tl_id);
        return;
    }

    conn->switch_status |= QRV_PROTO_CONN_LOCAL_CONNECTED;
    // Sends are postponed before the CREP goes out; they wait for the switch to end or to fail.
    qrv_proto_conn_postpone_sends(conn);
    qrv_proto_conn_send_crep(conn, txn_id, tl_id, conn->next_channel);
}

// The peer answers our CREQ. Only a CREP that has the current id and next_channel's transport, and
// that arrives before either end is connected, connects; any other CREP only sets CREP_IGNORED.
void qrv_proto_conn_handle_crep(qrv_proto_conn_t *conn, qrv_tid_t txn_id, qrv_tl_id_t tl_id,
                                const void *address) noexcept
{
    qrv_error_t status;

    conn->switch_status |= QRV_PROTO_CONN_CREP_RCVD;
    // Any CREP, even one ignored below, counts as a sign of the peer for the switch bound.
    qrv_proto_conn_switch_heard(conn);

    if (conn->next_channel == nullptr) {
        qrv_proto_conn_trace(conn, "ignoring CREP with tl %s", qrv_tl_names[tl_id]);
        goto ignore;
    }
    qrv_assert_always(conn->switch_status & QRV_PROTO_CONN_SWITCH_STARTED);

    if (txn_id != conn->switch_txn_id) {
        qrv_proto_conn_trace(conn, "ignoring CREP with old tid (got: %u)", txn_id);
        goto ignore;
    }
    /* Only an answer to our CREQ, for its transport, connects. */
    if ((conn->switch_status &
         (QRV_PROTO_CONN_LOCAL_CONNECTED | QRV_PROTO_CONN_REMOTE_CONNECTED)) ||
        (qrv_proto_channel_tl_id(conn->next_channel) != tl_id)) {
        qrv_proto_conn_trace(conn, "ignoring CREP, current: %s next: %s crep: %s",
                             qrv_tl_name(conn->channel->ep->tl),
                             qrv_tl_name(conn->next_channel->ep->tl), qrv_tl_names[tl_id]);
        goto ignore;
    }

    conn->switch_status |= QRV_PROTO_CONN_REMOTE_CONNECTED;
    // This matches the peer, which advanced when it sent this CREP: CREQ 4 answered by CREP 4
    // leaves both ends at 5, the id that CSTART carries.
    ++conn->switch_txn_id;

    status = qrv_proto_conn_connect_next_channel(conn->next_channel, address);
    if (status != QRV_OK) {
        qrv_error("failed to connect to %s via %s", conn->peer_name, qrv_tl_names[tl_id]);
        /* The peer, connected already, is told with a reject; both ends then
         * go on with the following transports. */
        conn->switch_status            &= ~QRV_PROTO_CONN_REMOTE_CONNECTED;
        conn->tl_channel_errors[tl_id]  = (uint8_t)status;
        qrv_proto_conn_abort_transition(conn, "connect failure");
        // The reject carries the advanced id, which the peer, now at that id too, accepts in
        // qrv_proto_conn_handle_crej; that handler tests only REMOTE_CONNECTED, so the peer's
        // LOCAL_CONNECTED does not block it. Example: after CREP 4 both ends are at 5, the CREJ
        // carries 5, this end moves to 6 inside send_crej, and the peer moves to 6 on accepting
        // it.
        qrv_proto_conn_send_crej(conn, conn->switch_txn_id, tl_id, status);
        qrv_proto_conn_search_after_failure(conn, tl_id);
        return;
    }

    conn->switch_status |= QRV_PROTO_CONN_LOCAL_CONNECTED;
    // Repeated CREQs from qrv_proto_conn_handle_cnr or from the winning side of crossing CREQs can
    // leave more than one CREQ counted here.
    if (conn->creqs_inprogress > 0) {
        return; /* the last CREQ's release sends CSTART */
    }
    qrv_proto_conn_send_cstart(conn);
    return;

ignore:
    conn->switch_status |= QRV_PROTO_CONN_CREP_IGNORED;
}

// The transport's completion of a CREQ. QRV_OK means the peer's endpoint took it and refreshes the
// switch bound; QRV_ERR_UNREACHABLE fails the connection. Any other status neither refreshes nor
// fails, but the loopback and CSTART steps below still run.
void qrv_proto_release_creq(qrv_tl_send_op_t *op, qrv_error_t status) noexcept
{
    qrv_proto_internal_op_t *iop = qrv_proto_internal_op(op);
    qrv_proto_conn_t *conn       = iop->establishment.conn;

    conn->switch_status |= QRV_PROTO_CONN_CREQ_COMPLETED;
    qrv_assert_always(conn->creqs_inprogress > 0);
    --conn->creqs_inprogress;
    qrv_proto_conn_put(conn);

    if (status == QRV_OK) {
        qrv_proto_conn_switch_heard(conn); /* the peer's endpoint took it */
    }
    if (status == QRV_ERR_UNREACHABLE) {
        /* The peer's endpoint never acknowledged it: it is gone. */
        qrv_proto_conn_fail(conn, status, "CREQ unanswered");
    } else if (qrv_proto_conn_is_loopback(conn)) {
        qrv_proto_conn_connect_loopback(conn);
    } else if ((conn->switch_status & QRV_PROTO_CONN_REMOTE_CONNECTED) &&
               (conn->creqs_inprogress == 0)) {
        qrv_proto_conn_send_cstart(conn);
    }

    qrv_proto_release_establishment(op, status);
}

// The completion of a CREP. QRV_OK refreshes the switch bound and QRV_ERR_UNREACHABLE fails the
// connection; the checks below run either way.
void qrv_proto_release_crep(qrv_tl_send_op_t *op, qrv_error_t status) noexcept
{
    qrv_proto_internal_op_t *iop           = qrv_proto_internal_op(op);
    qrv_proto_conn_t *conn                 = iop->establishment.conn;
    const qrv_proto_conn_estb_header_t *h = &iop->establishment.estbh;

    qrv_assert_always(!qrv_proto_conn_is_loopback(conn));
    qrv_proto_conn_put(conn);

    if (status == QRV_OK) {
        qrv_proto_conn_switch_heard(conn);
    }
    if (status == QRV_ERR_UNREACHABLE) {
        qrv_proto_conn_fail(conn, status, "CREP unanswered");
    }

    /* Only the CREP of the handshake under way counts: an older one's
     * release (a late acknowledgement) must not let a new CSTART through. */
    if ((conn->next_channel != nullptr) && (h->txn_id + 1 == conn->switch_txn_id) &&
        (qrv_proto_channel_tl_id(conn->next_channel) == h->tl_id)) {
        // CREP_COMPLETED lets a later CSTART be answered directly in qrv_proto_conn_handle_cstart.
        // A CSTART that arrived earlier set REMOTE_CONNECTED and waited for this release. A stale
        // release changes nothing: a CREP for tid 4 released after a newer CREP 6 moved
        // switch_txn_id to 7 fails 4 + 1 == 7.
        conn->switch_status |= QRV_PROTO_CONN_CREP_COMPLETED;
        if (conn->switch_status & QRV_PROTO_CONN_REMOTE_CONNECTED) {
            /* The CSTART came first. */
            qrv_proto_conn_send_cstart_ack(conn, (qrv_tl_id_t)h->tl_id);
            qrv_proto_conn_switch_to_next_channel(conn, 1);
        }
    }

    qrv_proto_release_establishment(op, status);
}

// The CREQ side's start, received by the end that sent the CREP. It is accepted only after this
// end connected on the same transport. It is answered at once if the CREP was released, otherwise
// by qrv_proto_release_crep.
void qrv_proto_conn_handle_cstart(qrv_proto_conn_t *conn, qrv_tid_t txn_id,
                                  qrv_tl_id_t tl_id) noexcept
{
    conn->switch_status |= QRV_PROTO_CONN_CSTART_RCVD;
    qrv_proto_conn_switch_heard(conn);

    if (conn->next_channel == nullptr) {
        qrv_proto_conn_trace(conn, "ignoring CSTART on already established channel");
        goto ignore;
    }
    qrv_assert_always(conn->switch_status & QRV_PROTO_CONN_SWITCH_STARTED);

    if (txn_id != conn->switch_txn_id) {
        qrv_proto_conn_trace(conn, "ignoring CSTART with old tid (got: %u)", txn_id);
        goto ignore;
    }
    if (!(conn->switch_status & QRV_PROTO_CONN_LOCAL_CONNECTED) ||
        (qrv_proto_channel_tl_id(conn->next_channel) != tl_id)) {
        qrv_proto_conn_trace(conn, "ignoring CSTART with tl %s before its CREP",
                             qrv_tl_names[tl_id]);
        goto ignore;
    }
    if (conn->switch_status & QRV_PROTO_CONN_REMOTE_CONNECTED) {
        qrv_proto_conn_trace(conn, "ignoring CSTART on already connected channel");
        conn->switch_status |= QRV_PROTO_CONN_CSTART_IGNORED;
    }

    conn->switch_status |= QRV_PROTO_CONN_REMOTE_CONNECTED;
    if (!(conn->switch_status & QRV_PROTO_CONN_CREP_COMPLETED)) {
        return; /* the CREP's release answers */
    }
    qrv_proto_conn_send_cstart_ack(conn, tl_id);
    qrv_proto_conn_switch_to_next_channel(conn, 0);
    return;

ignore:
    conn->switch_status |= QRV_PROTO_CONN_CSTART_IGNORED;
}

// The last step for the CREQ side. When both ends are connected on the same transport and the id
// is the one CSTART carried, the connection moves to next_channel; no reply is sent.
void qrv_proto_conn_handle_cstart_ack(qrv_proto_conn_t *conn, qrv_tid_t txn_id,
                                      qrv_tl_id_t tl_id) noexcept
{
    conn->switch_status |= QRV_PROTO_CONN_CSTART_ACK_RCVD;
    qrv_proto_conn_switch_heard(conn);

    if (conn->next_channel == nullptr) {
        qrv_proto_conn_trace(conn, "ignoring CSTART_ACK on already established channel");
    } else if (txn_id != conn->switch_txn_id) {
        qrv_proto_conn_trace(conn, "ignoring CSTART_ACK with old tid (got: %u)", txn_id);
    } else if (((conn->switch_status &
                 (QRV_PROTO_CONN_LOCAL_CONNECTED | QRV_PROTO_CONN_REMOTE_CONNECTED)) !=
                (QRV_PROTO_CONN_LOCAL_CONNECTED | QRV_PROTO_CONN_REMOTE_CONNECTED)) ||
               (qrv_proto_channel_tl_id(conn->next_channel) != tl_id)) {
        qrv_proto_conn_trace(conn, "ignoring CSTART_ACK with tl %s before CSTART",
                             qrv_tl_names[tl_id]);
    } else {
        qrv_proto_conn_switch_to_next_channel(conn, 0);
        return;
    }
    conn->switch_status |= QRV_PROTO_CONN_CSTART_ACK_IGNORED;
}

// The peer refuses our CREQ, or our CREP when its connect failed. A CREJ on the out-of-band
// transport with the closed status is the peer's close notice, and it fails the connection
// instead.
void qrv_proto_conn_handle_crej(qrv_proto_conn_t *conn, qrv_tid_t txn_id, qrv_tl_id_t tl_id,
                                qrv_error_t status) noexcept
{
    conn->switch_status |= QRV_PROTO_CONN_CREJ_RCVD;
    qrv_proto_conn_switch_heard(conn);

    if (qrv_proto_conn_handle_close_notice(conn, txn_id, tl_id, status)) {
        return;
    }

    if ((conn->next_channel == nullptr) ||
        (qrv_proto_channel_tl_id(conn->next_channel) != tl_id)) {
        qrv_proto_conn_trace(conn, "ignoring CREJ with different tl (got: '%s')",
                             qrv_tl_names[tl_id]);
    } else if (txn_id != conn->switch_txn_id) {
        qrv_proto_conn_trace(conn, "ignoring CREJ with old tid (got: %u)", txn_id);
    } else if (conn->switch_status & QRV_PROTO_CONN_REMOTE_CONNECTED) {
        qrv_proto_conn_trace(conn, "ignoring CREJ on a channel the peer connected");
    } else {
        qrv_assert_always(conn->switch_status & QRV_PROTO_CONN_SWITCH_STARTED);
        conn->tl_channel_errors[tl_id] = (uint8_t)status;
        qrv_proto_conn_abort_transition(conn, "got reject");
        // Both ends leave the rejected id, because the peer advanced when it sent the CREJ. For
        // example, our CREQ 4 rejected with CREJ 4 leaves both ends at 5 before the next transport
        // is tried.
        ++conn->switch_txn_id;
        qrv_proto_conn_search_after_failure(conn, tl_id);
        return;
    }
    conn->switch_status |= QRV_PROTO_CONN_CREJ_IGNORED;
}

void qrv_proto_conn_handle_cnr(qrv_proto_conn_t *conn, qrv_tid_t txn_id,
                               qrv_tl_id_t tl_id) noexcept
{
    // Each CNR refreshes the time the switch bound counts from, so a peer that keeps answering
    // with CNR keeps the switch from timing out.
    qrv_proto_conn_switch_heard(conn);
    if ((conn->next_channel == nullptr) ||
        (qrv_proto_channel_tl_id(conn->next_channel) != tl_id)) {
        qrv_proto_conn_trace(conn, "ignoring CNR with different tl (got: '%s')",
                             qrv_tl_names[tl_id]);
    } else if (txn_id != conn->switch_txn_id) {
        qrv_proto_conn_trace(conn, "ignoring CNR with old tid (got: %u)", txn_id);
    } else if (!(conn->switch_status & QRV_PROTO_CONN_CREQ_SENT) ||
               (conn->switch_status & QRV_PROTO_CONN_LOCAL_CONNECTED)) {
        qrv_proto_conn_trace(conn, "ignoring CNR, no CREQ of ours is waiting");
    } else {
        /* The peer had no connection yet: ask again, for as long as it says so. */
        qrv_proto_conn_send_creq(conn);
        return;
    }
    conn->switch_status |= QRV_PROTO_CONN_CNR_IGNORED;
}
