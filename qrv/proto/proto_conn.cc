// Connections: creation, the choice of a data transport, the establishment
// handshake (CREQ, CREP, CREJ, CSTART, CSTART_ACK, CNR), the switch to a new
// channel, flush and destruction.
#include "qrv/proto/proto_conn.h"

#include <stdio.h>
#include <string.h>

#include "qrv/core/qrv.h"
#include "qrv/proto/proto_match.h"
#include "qrv/proto/proto_recv.h"
#include "qrv/proto/proto_send.h"
#include "qrv/proto/proto_tm.h"
#include "qrv/tl/oob/oob.h"
#include "qrv/util/debug/log.h"
#include "qrv/util/debug/memtrack.h"

#define QRV_PROTO_CONN_STATUS_STR_MAX 1024
#define QRV_PROTO_CONN_ERROR_STR_MAX  1024

QRV_STATS_CLASS_DEFINE(qrv_proto_conn_stats_class, "conn", QRV_PROTO_CONN_STAT_LAST, "send",
                       "send_sync", "put", "put_sync", "get", "am", "atomic", "rndv_send",
                       "rndv_rdma_read", "rndv_rdma_write", "tm_score", "tl_switch_traffic",
                       "tl_switch_promote", "tl_switch_demote", "tl_switch_peer_req",
                       "tl_switch_reject", "tl_switch_abort", "replay", "exp_q_len",
                       "unexp_q_len", "unexp_recvs", "exp_specific_matches",
                       "unexp_specific_matches", "exp_wild_matches", "unexp_wild_matches");

static const char *const qrv_proto_conn_estbh_packet_types[] = {
    "CREQ", "CREP", "CREJ", "CSTART", "CSTART_ACK", "CNR",
};

static_assert(QRV_STATIC_ARRAY_SIZE(qrv_proto_conn_estbh_packet_types) ==
              QRV_PROTO_PACKET_CNR - QRV_PROTO_PACKET_CREQ + 1);

const char *qrv_proto_conn_estbh_packet_name(unsigned type) noexcept
{
    if (!qrv_proto_packet_is_estb(type)) {
        return "???";
    }
    return qrv_proto_conn_estbh_packet_types[type - QRV_PROTO_PACKET_CREQ];
}

/* ---- state text ---- */

#define QRV_PROTO_CONN_SWITCH_BIT_ROW(_name, _value, _text) {_value, _text},
static const struct {
    uint32_t   bit;
    const char *text;
} qrv_proto_conn_switch_bit_texts[] = {
    QRV_PROTO_CONN_SWITCH_BITS(QRV_PROTO_CONN_SWITCH_BIT_ROW)
};
#undef QRV_PROTO_CONN_SWITCH_BIT_ROW

const char *qrv_proto_conn_switch_status_str(const qrv_proto_conn_t *conn) noexcept
{
    static thread_local char buf[QRV_PROTO_CONN_STATUS_STR_MAX];   /* log lines of one thread */
    size_t length = 0;
    int n;

    auto append = [&](const char *format, auto... args) {
        if (length < sizeof(buf)) {
            n = snprintf(buf + length, sizeof(buf) - length, format, args...);
            if (n > 0) {
                length = qrv_min(length + (size_t)n, sizeof(buf) - 1);
            }
        }
    };

    buf[0] = '\0';
    append("%s", (conn->channel != nullptr) ? qrv_tl_name(conn->channel->ep->tl) : "none");
    if (conn->next_channel != nullptr) {
        append("->%s", qrv_tl_name(conn->next_channel->ep->tl));
    }
    if (conn->creqs_inprogress > 0) {
        append("{%d creqs}", (int)conn->creqs_inprogress);
    }
    append("%s", "{");
    for (const auto &row : qrv_proto_conn_switch_bit_texts) {
        if (conn->switch_status & row.bit) {
            append("%s,", row.text);
        }
    }
    /* The closing brace takes the place of the last comma. */
    if ((length > 0) && (buf[length - 1] == ',')) {
        buf[length - 1] = '}';
    } else {
        append("%s", "}");
    }
    return buf;
}

/* ---- sending while on the out-of-band channel or postponed ---- */

static void qrv_proto_conn_oob_transport_send_func(qrv_tl_channel_t *channel)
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
static qrv_error_t qrv_proto_conn_connect_next_channel(qrv_tl_channel_t *channel,
                                                       const void *address)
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

static int qrv_proto_conn_on_oob(const qrv_proto_conn_t *conn)
{
    return qrv_proto_channel_tl_id(conn->channel) == QRV_TL_OOB;
}

static void qrv_proto_conn_postpone_sends(qrv_proto_conn_t *conn)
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
static void qrv_proto_conn_resend_pending(qrv_proto_conn_t *conn, qrv_error_t status)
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

/* ---- creation ---- */

static qrv_proto_conn_t **qrv_proto_conn_hash_bucket(qrv_proto_ep_t *ep,
                                                     qrv_proto_ep_uuid_t peer_uuid)
{
    return &ep->conn_hash[peer_uuid % QRV_PROTO_CONN_HASH_SIZE];
}

qrv_proto_conn_t *qrv_proto_ep_find_conn(qrv_proto_ep_t *ep,
                                         qrv_proto_ep_uuid_t peer_uuid) noexcept
{
    qrv_proto_conn_t *conn;

    for (conn = *qrv_proto_conn_hash_bucket(ep, peer_uuid); conn != nullptr; conn = conn->next) {
        if (conn->peer_uuid == peer_uuid) {
            return conn;
        }
    }
    return nullptr;
}

static void qrv_proto_conn_hash_remove(qrv_proto_conn_t *conn)
{
    qrv_proto_conn_t **link = qrv_proto_conn_hash_bucket(conn->ep, conn->peer_uuid);

    while (*link != conn) {
        qrv_assert_always(*link != nullptr);
        link = &(*link)->next;
    }
    *link = conn->next;
}

static qrv_tl_map_t qrv_proto_conn_reachable_tls(qrv_proto_ep_t *ep, const void *oob_address)
{
    qrv_tl_map_t map = 0;

    for (int id = QRV_TL_FIRST; id < QRV_TL_LAST; ++id) {
        if ((ep->tl_eps[id] != nullptr) &&
            qrv_oob_is_address_reachable(ep->tl_eps[QRV_TL_OOB], oob_address,
                                         ep->tl_eps[id]->tl)) {
            map |= (qrv_tl_map_t)(1u << id);
        }
    }
    return map;
}

static qrv_error_t qrv_proto_conn_create_oob_channel(qrv_proto_conn_t *conn,
                                                     const void *oob_address)
{
    qrv_tl_ep_t *oob_ep = conn->ep->tl_eps[QRV_TL_OOB];
    qrv_error_t status;

    status = oob_ep->tl->channel_create(oob_ep, conn, 0, conn->stats, &conn->channel);
    if (status != QRV_OK) {
        return status;
    }
    status = oob_ep->tl->channel_connect(conn->channel, oob_address);
    if (status != QRV_OK) {
        oob_ep->tl->channel_destroy(conn->channel);
        conn->channel = nullptr;
    }
    return status;
}

qrv_error_t qrv_proto_conn_create(qrv_proto_ep_t *ep, unsigned slot_index,
                                  qrv_proto_ep_uuid_t peer_uuid, const char *peer_name,
                                  const void *oob_address, qrv_proto_conn_t **conn_p) noexcept
{
    size_t name_len = strlen(peer_name);
    qrv_proto_conn_t **bucket;
    qrv_proto_conn_t *conn;
    qrv_error_t status;

    qrv_trace_func("ep=%p", (void *)ep);

    conn = static_cast<qrv_proto_conn_t *>(
        qrv_calloc(1, sizeof(*conn) + name_len + 1, "connection"));
    if (conn == nullptr) {
        return QRV_ERR_NO_MEMORY;
    }

    conn->current_txq  = &conn->pending_txq;
    conn->channel_send = qrv_proto_conn_oob_transport_send_func;
    conn->ongoing_recv = QRV_PROTO_CONN_RECV_NONE;
    conn->ep           = ep;
    conn->peer_uuid    = peer_uuid;
    conn->slot_index   = slot_index;
    queue_head_init(&conn->exp_q);
    queue_head_init(&conn->unexp_q);
    queue_head_init(&conn->pending_txq);
    list_head_init(&conn->list);
    memcpy(conn->peer_name, peer_name, name_len + 1);

    conn->valid_tl_bitmap = qrv_proto_conn_reachable_tls(ep, oob_address);
    qrv_proto_conn_trace(conn, "valid tl bitmap: %u", (unsigned)conn->valid_tl_bitmap);

    /* The out-of-band transport only carries establishment: a peer that no
     * data transport reaches cannot be talked to. */
    if ((conn->valid_tl_bitmap & ~(1u << QRV_TL_OOB)) == 0) {
        qrv_error("target %s is unreachable (uuid 0x%lx)", peer_name, (unsigned long)peer_uuid);
        status = QRV_ERR_UNREACHABLE;
        goto err_free;
    }

    if (qrv_proto_ep_find_conn(ep, peer_uuid) != nullptr) {
        qrv_error("already connected to %s (uuid 0x%lx)", peer_name, (unsigned long)peer_uuid);
        status = QRV_ERR_INVALID_ADDR;
        goto err_free;
    }
    bucket     = qrv_proto_conn_hash_bucket(ep, peer_uuid);
    conn->next = *bucket;
    *bucket    = conn;

    status = qrv_stats_node_alloc(&conn->stats, &qrv_proto_conn_stats_class, ep->stats, "->%s",
                                  peer_name);
    if (status != QRV_OK) {
        goto err_hash_remove;
    }

    status = qrv_proto_conn_create_oob_channel(conn, oob_address);
    if (status != QRV_OK) {
        goto err_free_stats;
    }

    list_insert_before(&ep->conn_list, &conn->list);
    qrv_proto_conn_trace(conn, "created 0x%lx->0x%lx %s[%d]->%s",
                         (unsigned long)ep->uuids[slot_index], (unsigned long)peer_uuid, ep->name,
                         (int)slot_index, peer_name);
    *conn_p = conn;
    return QRV_OK;

err_free_stats:
    qrv_stats_node_free(conn->stats);
err_hash_remove:
    qrv_proto_conn_hash_remove(conn);
err_free:
    qrv_free(conn);
    return status;
}

/* ---- choosing a transport ---- */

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
static void qrv_proto_conn_search_after_failure(qrv_proto_conn_t *conn, qrv_tl_id_t failed)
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
static void qrv_proto_conn_after_reject_sent(qrv_proto_conn_t *conn, qrv_tl_id_t tl_id)
{
    if (!queue_is_empty(&conn->pending_txq) && qrv_proto_conn_on_oob(conn) &&
        (conn->next_channel == nullptr)) {
        qrv_proto_conn_search_after_failure(conn, tl_id);
    }
}

/* ---- the handshake's sends ---- */

static void qrv_proto_conn_send_creq(qrv_proto_conn_t *conn)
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
    conn->switch_status &= ~QRV_PROTO_CONN_CREP_COMPLETED;
    conn->switch_status |= QRV_PROTO_CONN_CREP_SENT;
    qrv_proto_conn_trace(conn, "CREP(%d, %s)", (int)txn_id, qrv_tl_names[tl_id]);
    /* Advanced first: a transport may release the CREP inside its send. */
    ++conn->switch_txn_id;
    qrv_proto_send_establishment(conn, QRV_PROTO_PACKET_CREP, txn_id, tl_id, QRV_OK, channel,
                                 conn->channel);
}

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

static void qrv_proto_conn_send_cstart(qrv_proto_conn_t *conn)
{
    qrv_tl_id_t tl_id = qrv_proto_channel_tl_id(conn->next_channel);

    conn->switch_status |= QRV_PROTO_CONN_CSTART_SENT;
    qrv_proto_conn_trace(conn, "CSTART(%d, %s)", (int)conn->switch_txn_id, qrv_tl_names[tl_id]);
    qrv_proto_send_establishment(conn, QRV_PROTO_PACKET_CSTART, conn->switch_txn_id, tl_id,
                                 QRV_OK, nullptr, conn->next_channel);
}

static void qrv_proto_conn_send_cstart_ack(qrv_proto_conn_t *conn, qrv_tl_id_t tl_id)
{
    conn->switch_status |= QRV_PROTO_CONN_CSTART_ACK_SENT;
    qrv_proto_conn_trace(conn, "CSTART_ACK(%d, %s)", (int)conn->switch_txn_id,
                         qrv_tl_names[tl_id]);
    qrv_proto_send_establishment(conn, QRV_PROTO_PACKET_CSTART_ACK, conn->switch_txn_id, tl_id,
                                 QRV_OK, nullptr, conn->next_channel);
}

/* ---- switching ---- */

static void qrv_proto_conn_destroy_channel(qrv_tl_channel_t *channel)
{
    qrv_assert(queue_is_empty(&channel->txq));
    channel->ep->tl->channel_destroy(channel);
}

static void qrv_proto_conn_start_transition(qrv_proto_conn_t *conn, qrv_tl_id_t tl_id)
{
    qrv_assertv_always(tl_id != qrv_proto_channel_tl_id(conn->channel),
                       "switching to the transport in use (%s)", qrv_tl_names[tl_id]);
    qrv_proto_conn_postpone_sends(conn);
    qrv_proto_conn_send_creq(conn);
}

qrv_error_t qrv_proto_conn_switch_transport(qrv_proto_conn_t *conn, qrv_tl_id_t tl_id,
                                            int is_replacement, const char *reason) noexcept
{
    qrv_tl_ep_t *tl_ep = conn->ep->tl_eps[tl_id];
    qrv_error_t status;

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
    if (!queue_is_empty(&conn->channel->txq)) {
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
static void qrv_proto_conn_switch_to_next_channel(qrv_proto_conn_t *conn, int defer_finalize)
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
static void qrv_proto_conn_abort_transition(qrv_proto_conn_t *conn, const char *reason)
{
    qrv_assert_always(conn->next_channel != nullptr);
    qrv_assert_always(!(conn->switch_status & QRV_PROTO_CONN_REMOTE_CONNECTED));

    qrv_proto_conn_trace(conn, "abort transition due to %s", reason);
    qrv_proto_conn_restore_sends(conn);
    qrv_proto_conn_destroy_channel(conn->next_channel);
    conn->next_channel   = nullptr;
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
static void qrv_proto_conn_connect_loopback(qrv_proto_conn_t *conn)
{
    if (!(conn->switch_status & QRV_PROTO_CONN_CREQ_RCVD) || (conn->creqs_inprogress > 0)) {
        return;
    }
    qrv_proto_conn_hold(conn);
    __qrv_invoke(qrv_proto_conn_context(conn), qrv_proto_conn_connect_loopback_invoked, 2,
                 (unsigned long)conn, (unsigned long)conn->switch_txn_id);
}

/* ---- received handshake packets ---- */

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
        conn->next_channel = nullptr;
    }
    return status;
}

void qrv_proto_conn_handle_creq(qrv_proto_conn_t *conn, qrv_tid_t txn_id, qrv_tl_id_t tl_id,
                                uint64_t tm_score, const void *address) noexcept
{
    qrv_proto_ep_uuid_t own = conn->ep->uuids[conn->slot_index];
    qrv_error_t status;

    if (txn_id != conn->switch_txn_id) {
        qrv_proto_conn_trace(conn, "ignoring CREQ tl %s with old tid (got: %u)",
                             qrv_tl_names[tl_id], txn_id);
        conn->switch_status |= QRV_PROTO_CONN_CREQ_IGNORED;
        return;
    }

    conn->switch_status |= QRV_PROTO_CONN_CREQ_RCVD;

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

    qrv_proto_tm_update_peer(conn, tm_score, tl_id);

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
        if (qrv_proto_channel_tl_id(conn->next_channel) != tl_id) {
            qrv_proto_conn_trace(conn, "slave: aborting transition because CREQ had a different "
                                       "transport (got: %s)", qrv_tl_names[tl_id]);
            qrv_proto_conn_abort_transition(conn, "CREQ had a different transport");
        }
    }

    if (tl_id == qrv_proto_channel_tl_id(conn->channel)) {
        qrv_proto_conn_send_crep(conn, txn_id, tl_id, conn->channel);
        return;
    }

    if (conn->switch_status & QRV_PROTO_CONN_LOCAL_CONNECTED) {
        return;
    }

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

    conn->switch_status |= QRV_PROTO_CONN_SWITCH_STARTED;
    conn->start_time     = qrv_get_time();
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
    qrv_proto_conn_postpone_sends(conn);
    qrv_proto_conn_send_crep(conn, txn_id, tl_id, conn->next_channel);
}

void qrv_proto_conn_handle_crep(qrv_proto_conn_t *conn, qrv_tid_t txn_id, qrv_tl_id_t tl_id,
                                const void *address) noexcept
{
    qrv_error_t status;

    conn->switch_status |= QRV_PROTO_CONN_CREP_RCVD;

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
    ++conn->switch_txn_id;

    status = qrv_proto_conn_connect_next_channel(conn->next_channel, address);
    if (status != QRV_OK) {
        qrv_error("failed to connect to %s via %s", conn->peer_name, qrv_tl_names[tl_id]);
        /* The peer, connected already, is told with a reject; both ends then
         * go on with the following transports. */
        conn->switch_status            &= ~QRV_PROTO_CONN_REMOTE_CONNECTED;
        conn->tl_channel_errors[tl_id]  = (uint8_t)status;
        qrv_proto_conn_abort_transition(conn, "connect failure");
        qrv_proto_conn_send_crej(conn, conn->switch_txn_id, tl_id, status);
        qrv_proto_conn_search_after_failure(conn, tl_id);
        return;
    }

    conn->switch_status |= QRV_PROTO_CONN_LOCAL_CONNECTED;
    if (conn->creqs_inprogress > 0) {
        return; /* the last CREQ's release sends CSTART */
    }
    qrv_proto_conn_send_cstart(conn);
    return;

ignore:
    conn->switch_status |= QRV_PROTO_CONN_CREP_IGNORED;
}

void qrv_proto_release_creq(qrv_tl_send_op_t *op, qrv_error_t status) noexcept
{
    qrv_proto_internal_op_t *iop = qrv_proto_internal_op(op);
    qrv_proto_conn_t *conn       = iop->establishment.conn;

    conn->switch_status |= QRV_PROTO_CONN_CREQ_COMPLETED;
    qrv_assert_always(conn->creqs_inprogress > 0);
    --conn->creqs_inprogress;
    qrv_proto_conn_put(conn);

    if (qrv_proto_conn_is_loopback(conn)) {
        qrv_proto_conn_connect_loopback(conn);
    } else if ((conn->switch_status & QRV_PROTO_CONN_REMOTE_CONNECTED) &&
               (conn->creqs_inprogress == 0)) {
        qrv_proto_conn_send_cstart(conn);
    }

    qrv_proto_release_establishment(op, status);
}

void qrv_proto_release_crep(qrv_tl_send_op_t *op, qrv_error_t status) noexcept
{
    qrv_proto_internal_op_t *iop           = qrv_proto_internal_op(op);
    qrv_proto_conn_t *conn                 = iop->establishment.conn;
    const qrv_proto_conn_estb_header_t *h = &iop->establishment.estbh;

    qrv_assert_always(!qrv_proto_conn_is_loopback(conn));
    qrv_proto_conn_put(conn);

    /* Only the CREP of the handshake under way counts: an older one's
     * release (a late acknowledgement) must not let a new CSTART through. */
    if ((conn->next_channel != nullptr) && (h->txn_id + 1 == conn->switch_txn_id) &&
        (qrv_proto_channel_tl_id(conn->next_channel) == h->tl_id)) {
        conn->switch_status |= QRV_PROTO_CONN_CREP_COMPLETED;
        if (conn->switch_status & QRV_PROTO_CONN_REMOTE_CONNECTED) {
            /* The CSTART came first. */
            qrv_proto_conn_send_cstart_ack(conn, (qrv_tl_id_t)h->tl_id);
            qrv_proto_conn_switch_to_next_channel(conn, 1);
        }
    }

    qrv_proto_release_establishment(op, status);
}

void qrv_proto_conn_handle_cstart(qrv_proto_conn_t *conn, qrv_tid_t txn_id,
                                  qrv_tl_id_t tl_id) noexcept
{
    conn->switch_status |= QRV_PROTO_CONN_CSTART_RCVD;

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

void qrv_proto_conn_handle_cstart_ack(qrv_proto_conn_t *conn, qrv_tid_t txn_id,
                                      qrv_tl_id_t tl_id) noexcept
{
    conn->switch_status |= QRV_PROTO_CONN_CSTART_ACK_RCVD;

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

void qrv_proto_conn_handle_crej(qrv_proto_conn_t *conn, qrv_tid_t txn_id, qrv_tl_id_t tl_id,
                                qrv_error_t status) noexcept
{
    conn->switch_status |= QRV_PROTO_CONN_CREJ_RCVD;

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
        ++conn->switch_txn_id;
        qrv_proto_conn_search_after_failure(conn, tl_id);
        return;
    }
    conn->switch_status |= QRV_PROTO_CONN_CREJ_IGNORED;
}

void qrv_proto_conn_handle_cnr(qrv_proto_conn_t *conn, qrv_tid_t txn_id,
                               qrv_tl_id_t tl_id) noexcept
{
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

/* ---- flush and destruction ---- */

qrv_error_t qrv_proto_conn_flush(qrv_proto_conn_t *conn) noexcept
{
    if ((conn->next_channel != nullptr) &&
        (qrv_proto_channel_tl_id(conn->next_channel) != QRV_TL_OOB)) {
        if (conn->switch_status & QRV_PROTO_CONN_SWITCH_STARTED) {
            qrv_proto_conn_trace(conn, "not flushing, connection establishment is in progress");
            return QRV_ERR_NO_PROGRESS;
        }
        qrv_proto_conn_abort_transition(conn, "disconnect");
    } else if ((conn->next_channel == nullptr) && !qrv_proto_conn_on_oob(conn)) {
        qrv_proto_conn_switch_transport(conn, QRV_TL_OOB, 0, "destroy");
    }
    return (conn->refcount > 0) ? QRV_ERR_NO_PROGRESS : QRV_OK;
}

/*
 * Requests that can no longer end by a packet of the peer end here: the
 * message being received on the connection, and the requests of the
 * connection that wait for a reply, whose transactions are removed.
 */
static void qrv_proto_conn_cancel_requests(qrv_proto_conn_t *conn)
{
    qrv_proto_ep_t *ep = conn->ep;
    qrv_proto_txn_t **link, *txn;
    qrv_send_req_t *sreq;
    qrv_recv_req_t *rreq;
    qrv_sreq_priv_t *priv;

    switch (conn->ongoing_recv) {
    case QRV_PROTO_CONN_RECV_SEND:
        if (conn->eager.rreq != nullptr) {
            qrv_req_recv_done(conn->eager.rreq, QRV_ERR_CANCELED);
        }
        break;
    case QRV_PROTO_CONN_RECV_RNDV_DATA:
        qrv_proto_rreq_release_mem_region(conn, conn->rndv.rreq);
        qrv_req_recv_done(conn->rndv.rreq, QRV_ERR_CANCELED);
        break;
    case QRV_PROTO_CONN_RECV_GET_RESP:
        /* Its reply had begun: the transaction is gone already. */
        sreq = conn->getresp.sreq;
        if (qrv_sreq_priv(sreq)->flags & QRV_PROTO_SREQ_FLAG_SENT) {
            qrv_req_send_done(sreq, QRV_ERR_CANCELED);
        }
        break;
    default:
        break;
    }
    conn->ongoing_recv = QRV_PROTO_CONN_RECV_NONE;

    for (unsigned i = 0; i < QRV_PROTO_TXN_HASH_SIZE; ++i) {
        for (link = &ep->transactions[i]; (txn = *link) != nullptr;) {
            if (txn->kind == QRV_PROTO_TXN_RNDV_RECV) {
                rreq = qrv_rreq_from_txn(txn);
                if (rreq->completion.source != conn) {
                    link = &txn->next;
                    continue;
                }
                *link = txn->next;
                qrv_proto_rreq_release_mem_region(conn, rreq);
                qrv_req_recv_done(rreq, QRV_ERR_CANCELED);
                continue;
            }

            sreq = qrv_sreq_from_txn(txn);
            if (sreq->base.conn != conn) {
                link = &txn->next;
                continue;
            }
            *link        = txn->next;
            priv         = qrv_sreq_priv(sreq);
            priv->flags &= ~QRV_PROTO_SREQ_FLAG_ON_TXN;
            qrv_proto_sreq_clear_mem_region(sreq);
            /* A request whose send the transport has not released yet is
             * completed by that release (with its reply no longer awaited);
             * a request-to-send's release does nothing. */
            if ((priv->flags & QRV_PROTO_SREQ_FLAG_SENT) ||
                (txn->kind == QRV_PROTO_TXN_RNDV_SEND)) {
                qrv_req_send_done(sreq, QRV_ERR_CANCELED);
            }
        }
    }
}

void qrv_proto_conn_destroy(qrv_proto_conn_t *conn) noexcept
{
    qrv_h context = qrv_proto_conn_context(conn);

    /* The flush is repeated: a switch to the out-of-band channel that could
     * not start is started again. */
    while ((qrv_proto_conn_flush(conn) != QRV_OK) || !qrv_proto_conn_on_oob(conn) ||
           (conn->creqs_inprogress > 0)) {
        qrv_progress(context);
    }
    qrv_assert_always(conn->refcount == 0);

    /* Sends that waited for a transport that never came. */
    qrv_proto_conn_resend_pending(conn, QRV_ERR_CANCELED);
    qrv_proto_conn_release_am_segs(conn);
    qrv_proto_conn_cleanup_match(conn);
    qrv_proto_conn_cancel_requests(conn);

    list_del(&conn->list);
    qrv_proto_conn_hash_remove(conn);
    qrv_proto_conn_trace(conn, "destroyed");
    qrv_proto_conn_destroy_channel(conn->channel);
    qrv_stats_node_free(conn->stats);
    qrv_free(conn);
}

/* ---- the application's pointer ---- */

void qrv_conn_ctx_set(qrv_conn_h conn, void *ctx) noexcept
{
    conn->ucontext = ctx;
}

void *qrv_conn_ctx_get(qrv_conn_h conn) noexcept
{
    return conn->ucontext;
}
