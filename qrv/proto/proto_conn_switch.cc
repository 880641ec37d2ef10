// Connections: where sends go during a switch, the switch to a new channel
// and back, and the loopback connection of an address slot to itself.
#include "qrv/core/qrv.h"
#include "qrv/proto/proto_conn_int.h"
#include "qrv/proto/proto_recv.h"
#include "qrv/proto/proto_send.h"
#include "qrv/util/debug/log.h"

void qrv_proto_conn_oob_transport_send_func(qrv_tl_channel_t *channel) noexcept
{
    qrv_proto_conn_create_channel(channel->conn);
}

/* While a switch is under way: operations wait on the pending queue. */
static void qrv_proto_conn_send_postponed(qrv_tl_channel_t *channel)
{
}

/* Connects the channel of a switch to the peer's address. A data channel
 * whose inline room cannot take the protocol's prepared packets is refused
 * like one that fails to connect, and the next transport is tried (the
 * out-of-band channel sends every packet as a datagram of its own). */
qrv_error_t qrv_proto_conn_connect_next_channel(qrv_tl_channel_t *channel,
                                                const void *address) noexcept
{
    const qrv_tl_t *tl = channel->ep->tl;
    qrv_error_t status = tl->channel_connect(channel, address);

    if ((status == QRV_OK) && (tl->tl_id != QRV_TL_OOB) &&
        (channel->max_inline < QRV_PROTO_MIN_MAX_INLINE)) {
        qrv_error("%s: the channel's inline room of %u bytes is below the protocol's "
                  "minimum of %u bytes", qrv_tl_name(tl), channel->max_inline,
                  (unsigned)QRV_PROTO_MIN_MAX_INLINE);
        return QRV_ERR_UNSUPPORTED;
    }
    return status;
}

void qrv_proto_conn_postpone_sends(qrv_proto_conn_t *conn) noexcept
{
    conn->current_txq  = &conn->pending_txq;
    conn->channel_send = qrv_proto_conn_send_postponed;
}

/* Sends go to the current channel again. */
static void qrv_proto_conn_restore_sends(qrv_proto_conn_t *conn)
{
    if (qrv_proto_conn_on_oob(conn)) {
        conn->current_txq  = &conn->pending_txq;
        conn->channel_send = qrv_proto_conn_oob_transport_send_func;
    } else {
        conn->current_txq  = &conn->channel->txq;
        conn->channel_send = conn->channel->send;
    }
}

/* Every operation that was pending when called is queued again (QRV_OK) or
 * ended with status; those queued meanwhile wait for the next time. */
void qrv_proto_conn_resend_pending(qrv_proto_conn_t *conn, qrv_error_t status) noexcept
{
    queue_head_t pending;
    unsigned count = 0;

    queue_head_init(&pending);
    queue_splice(&pending, &conn->pending_txq);
    while (!queue_is_empty(&pending)) {
        qrv_proto_op_resend(conn, qrv_container_of(queue_pull_non_empty(&pending),
                                                   qrv_tl_send_op_t, queue),
                            status);
        ++count;
    }
    if (count > 0) {
        qrv_proto_conn_trace(conn, "%s %u pending requests",
                             (status == QRV_OK) ? "resent" : "failed", count);
    }
}

void qrv_proto_conn_destroy_channel(qrv_tl_channel_t *channel) noexcept
{
    qrv_assert(queue_is_empty(&channel->txq));
    channel->ep->tl->channel_destroy(channel);
}

static void qrv_proto_conn_start_transition(qrv_proto_conn_t *conn, qrv_tl_id_t tl_id)
{
    qrv_assertv_always(tl_id != qrv_proto_channel_tl_id(conn->channel),
                       "switching to the transport in use (%s)", qrv_tl_names[tl_id]);
    qrv_proto_conn_switch_begins(conn);
    qrv_proto_conn_postpone_sends(conn);
    qrv_proto_conn_send_creq(conn);
}

qrv_error_t qrv_proto_conn_switch_transport(qrv_proto_conn_t *conn, qrv_tl_id_t tl_id,
                                            int is_replacement, const char *reason) noexcept
{
    qrv_tl_ep_t *tl_ep = conn->ep->tl_eps[tl_id];
    qrv_error_t status;

    /* A lost peer takes part in no handshake. */
    if (conn->failed != QRV_OK) {
        return conn->failed;
    }
    qrv_assert_always(conn->next_channel == nullptr);

    conn->switch_status |= QRV_PROTO_CONN_SWITCH_STARTED;
    qrv_proto_conn_trace(conn, "switching due to %s", reason);
    conn->start_time = qrv_get_time();

    status = QRV_ERR_UNSUPPORTED;
    if (tl_ep != nullptr) {
        status = tl_ep->tl->channel_create(tl_ep, conn, is_replacement, conn->stats,
                                           &conn->next_channel);
    }
    if (status != QRV_OK) {
        /* No switch is under way: the next send or search starts afresh. */
        conn->next_channel               = nullptr;
        conn->tl_channel_errors[tl_id]   = (uint8_t)status;
        conn->switch_status             &= ~QRV_PROTO_CONN_SWITCH_STARTED;
        qrv_proto_conn_trace(conn, "failed to create %s channel: %s", qrv_tl_names[tl_id],
                             qrv_error_string(status));
        return status;
    }

    qrv_proto_conn_trace(conn, "created '%s' channel %p", qrv_tl_names[tl_id],
                         (void *)conn->next_channel);
    qrv_proto_conn_start_transition(conn, tl_id);
    return QRV_OK;
}

static void qrv_proto_conn_switch_to_next_channel_finalize(qrv_proto_conn_t *conn,
                                                           qrv_tl_channel_t *old_channel)
{
    qrv_proto_conn_destroy_channel(old_channel);
    /* A connection torn down meanwhile has no channel left. */
    if ((conn->channel != nullptr) && !queue_is_empty(&conn->channel->txq)) {
        conn->channel->send(conn->channel);
    }
    qrv_proto_conn_put(conn);
}

static void qrv_proto_conn_switch_to_next_channel_finalize_invoked(
    unsigned long conn, unsigned long old_channel, unsigned long, unsigned long, unsigned long,
    unsigned long, unsigned long, unsigned long)
{
    qrv_proto_conn_switch_to_next_channel_finalize(
        reinterpret_cast<qrv_proto_conn_t *>(conn),
        reinterpret_cast<qrv_tl_channel_t *>(old_channel));
}

/*
 * Both ends are connected: the new channel becomes the current one and the
 * pending operations are replayed on it (or fail, when it is the out-of-band
 * channel). The old channel is destroyed last, later when the switch is
 * driven from one of its own send releases.
 */
void qrv_proto_conn_switch_to_next_channel(qrv_proto_conn_t *conn,
                                           int defer_finalize) noexcept
{
    qrv_tl_channel_t *old_channel = conn->channel;
    qrv_tl_ep_t *tl_ep;
    qrv_error_t status;
    int on_oob;

    qrv_assert_always(conn->next_channel != nullptr);
    qrv_assert_always((conn->switch_status &
                       (QRV_PROTO_CONN_LOCAL_CONNECTED | QRV_PROTO_CONN_REMOTE_CONNECTED)) ==
                      (QRV_PROTO_CONN_LOCAL_CONNECTED | QRV_PROTO_CONN_REMOTE_CONNECTED));

    conn->channel      = conn->next_channel;
    conn->next_channel = nullptr;
    qrv_proto_conn_switch_ends(conn);
    tl_ep              = conn->channel->ep;
    on_oob             = qrv_proto_conn_on_oob(conn);

    conn->switch_status = on_oob ? 0 : QRV_PROTO_CONN_TRANSPORT_VALID;
    status              = on_oob ? QRV_ERR_CANCELED : QRV_OK;

    conn->current_txq  = on_oob ? &conn->pending_txq : &conn->channel->txq;
    conn->channel_send = qrv_proto_conn_send_postponed;
    /* A transport with less inline room than the largest header sends
     * nothing inline. */
    conn->max_inline_data = (on_oob || (conn->channel->max_inline <= QRV_PROTO_MAX_INLINE_HEADER))
                                ? 0
                                : conn->channel->max_inline - QRV_PROTO_MAX_INLINE_HEADER;
    conn->rdma_flag       = (tl_ep->flags & QRV_TL_EP_FLAG_BCOPY_RDMA) ? 16 : 0;
    conn->atomic_flags    = (uint16_t)(tl_ep->flags >> QRV_TL_EP_ATOMIC_MAP_SHIFT);
    qrv_assertv_always(!!(tl_ep->flags & QRV_TL_EP_FLAG_ATOMIC) == (conn->atomic_flags != 0),
                       "atomic flag is not consistent with atomic map");

    ++conn->switch_txn_id;
    qrv_proto_conn_trace(conn, "connected after %.2f usec",
                         qrv_time_to_usec(qrv_get_time() - conn->start_time));

    qrv_proto_conn_resend_pending(conn, status);
    conn->channel_send = on_oob ? qrv_proto_conn_oob_transport_send_func : conn->channel->send;

    qrv_proto_conn_hold(conn);
    if (defer_finalize) {
        __qrv_invoke(qrv_proto_conn_context(conn),
                     qrv_proto_conn_switch_to_next_channel_finalize_invoked, 2,
                     (unsigned long)conn, (unsigned long)old_channel);
    } else {
        qrv_proto_conn_switch_to_next_channel_finalize(conn, old_channel);
    }
}

/* Back to the state before the switch; the new channel is destroyed. */
void qrv_proto_conn_abort_transition(qrv_proto_conn_t *conn, const char *reason) noexcept
{
    qrv_assert_always(conn->next_channel != nullptr);
    qrv_assert_always(!(conn->switch_status & QRV_PROTO_CONN_REMOTE_CONNECTED));

    qrv_proto_conn_trace(conn, "abort transition due to %s", reason);
    qrv_proto_conn_restore_sends(conn);
    qrv_proto_conn_destroy_channel(conn->next_channel);
    conn->next_channel   = nullptr;
    qrv_proto_conn_switch_ends(conn);
    conn->switch_status &= ~(QRV_PROTO_CONN_SWITCH_STARTED | QRV_PROTO_CONN_LOCAL_CONNECTED |
                             QRV_PROTO_CONN_REMOTE_CONNECTED);
    qrv_proto_conn_stat_add(conn, QRV_PROTO_CONN_STAT_TL_SWITCH_ABORT, 1);
    if (conn->switch_status & QRV_PROTO_CONN_TRANSPORT_VALID) {
        qrv_proto_conn_resend_pending(conn, QRV_OK);
    }
}

/* ---- loopback ---- */

static void qrv_proto_conn_connect_loopback_invoked(unsigned long arg_conn, unsigned long txn_id,
                                                    unsigned long, unsigned long, unsigned long,
                                                    unsigned long, unsigned long, unsigned long)
{
    qrv_proto_conn_t *conn = reinterpret_cast<qrv_proto_conn_t *>(arg_conn);
    uint8_t address[QRV_PROTO_CHANNEL_ADDRESS_MAX];
    qrv_tl_channel_t *channel;
    const qrv_tl_t *tl;
    qrv_error_t status;

    qrv_proto_conn_put(conn);
    if (!(conn->switch_status & QRV_PROTO_CONN_SWITCH_STARTED) || (conn->creqs_inprogress > 0) ||
        ((qrv_tid_t)txn_id != conn->switch_txn_id)) {
        return;
    }

    channel = conn->next_channel;
    qrv_assertv_always(channel != nullptr, "switch_status=0x%x", conn->switch_status);
    tl = channel->ep->tl;
    qrv_assert_always(tl->address_len <= sizeof(address));

    tl->channel_get_address(channel, address);
    qrv_proto_conn_trace(conn, "connect loopback via %s", qrv_tl_name(tl));
    status = qrv_proto_conn_connect_next_channel(channel, address);
    if (status != QRV_OK) {
        qrv_error("failed to connect loopback to %s via %s", conn->peer_name, qrv_tl_name(tl));
        /* As a reject from a peer: the next transport is tried. */
        conn->tl_channel_errors[tl->tl_id] = (uint8_t)status;
        qrv_proto_conn_abort_transition(conn, "loopback connect failure");
        ++conn->switch_txn_id;
        qrv_proto_conn_search_after_failure(conn, tl->tl_id);
        return;
    }

    conn->switch_status |= QRV_PROTO_CONN_LOCAL_CONNECTED | QRV_PROTO_CONN_REMOTE_CONNECTED;
    qrv_proto_conn_switch_to_next_channel(conn, 0);
}

/* An address slot connected to itself: its CREQ came back. The channel is
 * connected to its own address from the progress pass, never from inside
 * the receive path or a release. */
void qrv_proto_conn_connect_loopback(qrv_proto_conn_t *conn) noexcept
{
    if (!(conn->switch_status & QRV_PROTO_CONN_CREQ_RCVD) || (conn->creqs_inprogress > 0)) {
        return;
    }
    qrv_proto_conn_hold(conn);
    __qrv_invoke(qrv_proto_conn_context(conn), qrv_proto_conn_connect_loopback_invoked, 2,
                 (unsigned long)conn, (unsigned long)conn->switch_txn_id);
}
