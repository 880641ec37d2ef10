// Connections: choosing a data transport, and searching on after one failed.
#include <stdio.h>

#include "qrv/proto/proto_conn_int.h"
#include "qrv/proto/proto_send.h"
#include "qrv/util/debug/log.h"

#define QRV_PROTO_CONN_ERROR_STR_MAX  1024

static void qrv_proto_conn_print_connect_error(qrv_proto_conn_t *conn)
{
    qrv_proto_ep_t *ep = conn->ep;
    char text[QRV_PROTO_CONN_ERROR_STR_MAX];
    const char *reason;
    size_t length = 0;
    int n;

    text[0] = '\0';
    for (int id = QRV_TL_FIRST; id < QRV_TL_LAST; ++id) {
        if ((id == QRV_TL_OOB) || !(ep->opts.tl_bitmap & (1u << id))) {
            continue;
        }
        qrv_proto_conn_trace(conn, "tl: %d  conn->valid_tl_bitmap: %d ep: %p", id,
                             (int)conn->valid_tl_bitmap, (void *)ep->tl_eps[id]);
        if (conn->valid_tl_bitmap & (1u << id)) {
            reason = qrv_error_string((qrv_error_t)conn->tl_channel_errors[id]);
        } else if (ep->tl_eps[id] != nullptr) {
            reason = "unreachable";
        } else {
            reason = qrv_error_string((qrv_error_t)ep->tl_ep_errors[id]);
        }
        n = snprintf(text + length, sizeof(text) - length, "%s%s: %s",
                     (length > 0) ? ", " : "", qrv_tl_names[id], reason);
        if (n > 0) {
            length = qrv_min(length + (size_t)n, sizeof(text) - 1);
        }
    }
    qrv_error("no valid transport to %s (%s)", conn->peer_name, text);
}

/* Tries the transports of [first, last) that reach the peer, in id order;
 * nonzero when a switch started. */
static int qrv_proto_conn_find_transport(qrv_proto_conn_t *conn, int first, int last)
{
    for (int id = first; id < last; ++id) {
        if ((id == QRV_TL_OOB) || !(conn->valid_tl_bitmap & (1u << id))) {
            continue;
        }
        if (qrv_proto_conn_switch_transport(conn, (qrv_tl_id_t)id, 0, "traffic") == QRV_OK) {
            qrv_proto_conn_stat_add(conn, QRV_PROTO_CONN_STAT_TL_SWITCH_TRAFFIC, 1);
            return 1;
        }
    }
    return 0;
}

/*
 * No transport reaches the peer: the connection ends here, and the peer is
 * told, as when a transport loses it. A failure of this end alone (a queue
 * pair it could not create) is otherwise never seen by the peer, whose
 * receives then wait for messages that will not come, and whose next
 * request waits for an answer that this end, once it no longer progresses,
 * never gives. The peer's requests end at once instead. Searching again at
 * the next send would not help: the peer, told, answers no handshake of
 * this connection.
 */
static void qrv_proto_conn_no_transport(qrv_proto_conn_t *conn)
{
    qrv_proto_conn_print_connect_error(conn);
    qrv_proto_conn_fail(conn, QRV_ERR_UNREACHABLE, "no transport reaches it");
    if (qrv_proto_conn_is_loopback(conn)) {
        return;
    }
    /* Posted at once on the out-of-band channel, it is on its way before a
     * teardown of this connection could take it back. */
    qrv_proto_conn_send_close_notice(conn);
    /* A reject of ours may still be on its way, and the peer a transaction
     * behind until it takes it (or for good, when a teardown takes the
     * reject back): told in that one as well. The other is ignored. */
    if (conn->switch_status & QRV_PROTO_CONN_CREJ_SENT) {
        qrv_proto_conn_send_close_notice_txn(conn, conn->switch_txn_id - 1);
    }
}

void qrv_proto_conn_create_channel(qrv_proto_conn_t *conn) noexcept
{
    if (conn->failed != QRV_OK) {
        qrv_proto_conn_resend_pending(conn, conn->failed);
        return;
    }
    if (!qrv_proto_conn_find_transport(conn, QRV_TL_FIRST, QRV_TL_LAST)) {
        qrv_proto_conn_no_transport(conn);
    }
}

/*
 * After transport failed (rejected by the peer, or not connectable here):
 * the following transports, up to the current one. On the out-of-band
 * channel every transport has then been tried, so the waiting sends fail at
 * once instead of waiting for a send that may never come.
 */
void qrv_proto_conn_search_after_failure(qrv_proto_conn_t *conn,
                                         qrv_tl_id_t failed) noexcept
{
    int current = qrv_proto_channel_tl_id(conn->channel);

    if (!qrv_proto_conn_find_transport(conn, failed + 1, current) && (current == QRV_TL_OOB)) {
        qrv_proto_conn_no_transport(conn);
    }
}

/*
 * This end rejected transport tl_id of a peer's request. When its own sends
 * wait for a transport on the out-of-band channel, it searches on as the
 * peer does, so that both agree on a following transport or both fail their
 * sends: otherwise a peer that finds nothing leaves them waiting for good.
 */
void qrv_proto_conn_after_reject_sent(qrv_proto_conn_t *conn,
                                      qrv_tl_id_t tl_id) noexcept
{
    if (!queue_is_empty(&conn->pending_txq) && qrv_proto_conn_on_oob(conn) &&
        (conn->next_channel == nullptr)) {
        qrv_proto_conn_search_after_failure(conn, tl_id);
    }
}
