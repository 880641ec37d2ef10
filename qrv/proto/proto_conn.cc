// Connections: creation, flush and destruction, and the texts that name
// their state and handshake packets.
#include "qrv/proto/proto_conn.h"

#include <stdio.h>
#include <string.h>

#include "qrv/core/qrv.h"
#include "qrv/proto/proto_conn_int.h"
#include "qrv/proto/proto_match.h"
#include "qrv/proto/proto_recv.h"
#include "qrv/proto/proto_send.h"
#include "qrv/tl/oob/oob_proto.h"
#include "qrv/util/debug/log.h"
#include "qrv/util/debug/memtrack.h"

// Size of the per-thread status text; longer text is cut off.
#define QRV_PROTO_CONN_STATUS_STR_MAX 1024

// Names are given in the order of the QRV_PROTO_CONN_STAT_* counters, one for each counter before
// STAT_LAST.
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

// Keeps one name for each type from CREQ to CNR, so type - CREQ always indexes inside the table.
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
// Rows come from the same X-macro that defines the switch bits, so each bit has its text, in bit
// order.
static const struct {
    uint32_t   bit;
    const char *text;
} qrv_proto_conn_switch_bit_texts[] = {
    QRV_PROTO_CONN_SWITCH_BITS(QRV_PROTO_CONN_SWITCH_BIT_ROW)
};
#undef QRV_PROTO_CONN_SWITCH_BIT_ROW

const char *qrv_proto_conn_switch_status_str(const qrv_proto_conn_t *conn) noexcept
{
    // Each call overwrites the text of the previous call on the same thread, so a caller must use
    // the result before calling again.
    static thread_local char buf[QRV_PROTO_CONN_STATUS_STR_MAX];   /* log lines of one thread */
    size_t length = 0;
    int n;

    // snprintf returns the length it wanted to write; clamping to sizeof(buf) - 1 keeps length on
    // the terminator. Once the buffer is full, later appends only rewrite that terminator.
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
        // With no bit set the last character is '{', and the else branch yields "{}".
        buf[length - 1] = '}';
    } else {
        append("%s", "}");
    }
    return buf;
}

/* ---- creation ---- */

static qrv_proto_conn_t **qrv_proto_conn_hash_bucket(qrv_proto_ep_t *ep,
                                                     qrv_proto_ep_uuid_t peer_uuid)
{
    // Bucket by peer uuid modulo the table size; each chain is linked through conn->next.
    return &ep->conn_hash[peer_uuid % QRV_PROTO_CONN_HASH_SIZE];
}

qrv_proto_conn_t *qrv_proto_ep_find_conn(qrv_proto_ep_t *ep,
                                         qrv_proto_ep_uuid_t peer_uuid) noexcept
{
    qrv_proto_conn_t *conn;

    // Scans one chain and returns the first connection with this uuid. Create refuses duplicates,
    // so there is at most one.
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

    // Walks the singly linked chain to the link that points at conn, then splices it out. The
    // assert stops if conn is not in its bucket.
    while (*link != conn) {
        qrv_assert_always(*link != nullptr);
        link = &(*link)->next;
    }
    *link = conn->next;
}

static qrv_tl_map_t qrv_proto_conn_reachable_tls(qrv_proto_ep_t *ep, const void *oob_address)
{
    qrv_tl_map_t map = 0;

    // For each open transport endpoint, the out-of-band endpoint judges whether the peer's
    // out-of-band address reaches it; reachable transport ids set their bit.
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

    // Create, then connect. If connect fails the channel is destroyed and the field cleared, so
    // the caller's error path never meets a half-made channel.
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
    // One block holds the struct, the peer name with its NUL, and the out-of-band address right
    // after it. A 2-character name with a 16-byte address adds 19 bytes.
    size_t name_len = strlen(peer_name);
    size_t oob_len  = ep->tl_eps[QRV_TL_OOB]->tl->address_len;
    qrv_proto_conn_t **bucket;
    qrv_proto_conn_t *conn;
    qrv_error_t status;

    qrv_trace_func("ep=%p", (void *)ep);

    conn = static_cast<qrv_proto_conn_t *>(
        qrv_calloc(1, sizeof(*conn) + name_len + 1 + oob_len, "connection"));
    if (conn == nullptr) {
        return QRV_ERR_NO_MEMORY;
    }

    // New sends go to pending_txq and are driven by the out-of-band send function until a data
    // channel is connected.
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
    conn->peer_oob_address = conn->peer_name + name_len + 1;
    memcpy(conn->peer_oob_address, oob_address, oob_len);

    conn->valid_tl_bitmap = qrv_proto_conn_reachable_tls(ep, oob_address);
    qrv_proto_conn_trace(conn, "valid tl bitmap: %u", (unsigned)conn->valid_tl_bitmap);

    /* The out-of-band transport only carries establishment: a peer that no
     * data transport reaches cannot be talked to. */
    if ((conn->valid_tl_bitmap & ~(1u << QRV_TL_OOB)) == 0) {
        qrv_error("target %s is unreachable (uuid 0x%lx)", peer_name, (unsigned long)peer_uuid);
        status = QRV_ERR_UNREACHABLE;
        goto err_free;
    }

    // Keeps each peer uuid at most once per endpoint; a second connection to the same uuid is
    // refused before it enters the table.
    if (qrv_proto_ep_find_conn(ep, peer_uuid) != nullptr) {
        qrv_error("already connected to %s (uuid 0x%lx)", peer_name, (unsigned long)peer_uuid);
        status = QRV_ERR_INVALID_ADDR;
        goto err_free;
    }
    // Pushed onto the head of its chain.
    bucket     = qrv_proto_conn_hash_bucket(ep, peer_uuid);
    conn->next = *bucket;
    *bucket    = conn;

    // The statistics node hangs under the endpoint's node and must exist before the channel,
    // because channel_create receives conn->stats.
    status = qrv_stats_node_alloc(&conn->stats, &qrv_proto_conn_stats_class, ep->stats, "->%s",
                                  peer_name);
    if (status != QRV_OK) {
        goto err_hash_remove;
    }

    status = qrv_proto_conn_create_oob_channel(conn, oob_address);
    if (status != QRV_OK) {
        goto err_free_stats;
    }

    // Linked into conn_list only after every step succeeded, so the error labels never have to
    // unlink it.
    list_insert_before(&ep->conn_list, &conn->list);
    qrv_proto_conn_trace(conn, "created 0x%lx->0x%lx %s[%d]->%s",
                         (unsigned long)ep->uuids[slot_index], (unsigned long)peer_uuid, ep->name,
                         (int)slot_index, peer_name);
    *conn_p = conn;
    return QRV_OK;

// The labels undo in reverse order, and each goto enters just past the last step that succeeded.
err_free_stats:
    qrv_stats_node_free(conn->stats);
err_hash_remove:
    qrv_proto_conn_hash_remove(conn);
err_free:
    qrv_free(conn);
    return status;
}

/* ---- flush and destruction ---- */

qrv_error_t qrv_proto_conn_flush(qrv_proto_conn_t *conn) noexcept
{
    // A failed connection has nothing left to move; flushing only waits for its holds to drop, and
    // the caller repeats while NO_PROGRESS comes back.
    if (conn->failed != QRV_OK) {
        return (conn->refcount > 0) ? QRV_ERR_NO_PROGRESS : QRV_OK;
    }
    // A switch to a data transport that has started is waited out; one that has not is aborted.
    // With no switch under way and a data channel current, the move back to out-of-band begins. If
    // next_channel is already the out-of-band one, flush just waits.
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

void qrv_proto_conn_destroy(qrv_proto_conn_t *conn) noexcept
{
    /* With the peer's help while it answers; alone after that (the
     * connection is failed then, and its channel holds nothing). */
    qrv_proto_conn_end_gracefully(conn);

    /* Sends that waited for a transport that never came. */
    qrv_proto_conn_resend_pending(conn, QRV_ERR_CANCELED);
    // Everything still held ends as canceled before the connection leaves the list and the hash.
    // After that, find_conn no longer returns it.
    qrv_proto_conn_release_am_segs(conn);
    qrv_proto_conn_cleanup_match(conn);
    qrv_proto_conn_end_requests(conn, QRV_ERR_CANCELED);

    list_del(&conn->list);
    qrv_proto_conn_hash_remove(conn);
    // A loopback peer's uuid is the endpoint's own slot uuid, so it is not recorded as a closed
    // peer.
    if (!qrv_proto_conn_is_loopback(conn)) {
        qrv_proto_ep_remember_closed(conn->ep, conn->peer_uuid);
    }
    qrv_proto_conn_trace(conn, "destroyed");
    /* Torn down alone: what its channel still holds comes back now, and
     * their releases give back their holds of the connection. */
    if ((conn->failed != QRV_OK) && (conn->channel->ep->tl == &qrv_oob_tl)) {
        qrv_oob_channel_cancel_sends(conn->channel);
    }
    // Clearing channel after the destroy is what the deferred calls below test for.
    qrv_proto_conn_destroy_channel(conn->channel);
    conn->channel = nullptr;
    qrv_stats_node_free(conn->stats);
    /* Deferred calls that hold it run from the next progress pass; they
     * find it without a channel and do nothing. */
    for (int passes = 0; (conn->refcount > 0) && (passes < 16); ++passes) {
        qrv_progress(qrv_proto_conn_context(conn));
    }
    if (conn->refcount > 0) {
        /* Progress could not run here: the record stays, unreachable. */
        qrv_warn("connection %p to %s is still held %u times after its teardown",
                 (void *)conn, conn->peer_name, conn->refcount);
        return;
    }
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

/* ---- what transports read and set ---- */

const char *qrv_proto_conn_peer_name(const qrv_proto_conn_t *conn) noexcept
{
    return conn->peer_name;
}

uint64_t qrv_proto_conn_peer_uuid(const qrv_proto_conn_t *conn) noexcept
{
    return conn->peer_uuid;
}

int qrv_proto_conn_is_loopback(const qrv_proto_conn_t *conn) noexcept
{
    // Loopback means the peer slot is this endpoint's own slot: the peer uuid equals
    // ep->uuids[slot_index].
    return conn->peer_uuid == conn->ep->uuids[conn->slot_index];
}

int qrv_proto_conn_unexp_nsegs(const qrv_proto_conn_t *conn) noexcept
{
    return conn->unexp_nsegs;
}

void qrv_proto_conn_set_unexp_low_wmark(qrv_proto_conn_t *conn, int mark) noexcept
{
    // qrv_proto_conn_check_credits compares unexp_nsegs against this mark after the count is
    // lowered.
    conn->unexp_low_wmark = mark;
}
