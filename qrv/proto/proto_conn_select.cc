// Connections: choosing a data transport, and searching on after one failed.
#include <stdio.h>

#include "qrv/proto/proto_conn_int.h"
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

/* No transport reaches the peer: the waiting sends fail, and the next send
 * searches again. */
static void qrv_proto_conn_no_transport(qrv_proto_conn_t *conn)
{
    qrv_proto_conn_print_connect_error(conn);
    qrv_proto_conn_resend_pending(conn, QRV_ERR_UNREACHABLE);
}

void qrv_proto_conn_create_channel(qrv_proto_conn_t *conn) noexcept
{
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
