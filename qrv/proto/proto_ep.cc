// Endpoints: creation with their transports, destruction, addresses,
// connecting, the calls over all connections, and the transaction table.
#include "qrv/proto/proto_ep.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "qrv/core/qrv.h"
#include "qrv/proto/proto_conn.h"
#include "qrv/proto/proto_recv.h"
#include "qrv/proto/proto_send.h"
#include "qrv/tl/oob/oob_proto.h"
#include "qrv/util/debug/log.h"
#include "qrv/util/debug/memtrack.h"
#include "qrv/util/sys/sys.h"

// Each chunk of the internal-request pool created below holds this many operations, and the pool
// may grow chunk by chunk up to UINT_MAX of them.
#define QRV_PROTO_INTERNAL_OPS_PER_CHUNK 4096

/* The address of a slot: uuid, the name with its terminator, then the
 * out-of-band address. */
#define QRV_PROTO_EP_ADDRESS_UUID_SIZE sizeof(qrv_proto_ep_uuid_t)

/* A node without counters: the parent of its connections' nodes. */
static qrv_stats_class_t qrv_proto_ep_stats_class = {"proto_ep", 0, nullptr};

/* ---- creation ---- */

static void qrv_proto_ep_set_name(qrv_proto_ep_t *ep)
{
    char expanded[QRV_PROTO_EP_NAME_MAX];
    int max_len = ep->opts.ep_name_max;
    size_t length, keep;

    // The template is expanded into a local buffer of the name's maximum size, so length is always
    // below QRV_PROTO_EP_NAME_MAX.
    qrv_fill_filename_template(ep->opts.ep_name, expanded, sizeof(expanded));
    length = strlen(expanded);
    // A non-negative ep_name_max keeps the head of the name and a negative one keeps its tail. For
    // example, with "host:1234" and -4, keep is 4 and "1234" is copied from expanded + 9 - 4.
    if (max_len >= 0) {
        keep = qrv_min((size_t)max_len, length);
        memcpy(ep->name, expanded, keep);
    } else {
        /* The end of the name tells endpoints of one host apart (the pid). */
        keep = qrv_min((size_t)-(long)max_len, length);
        memcpy(ep->name, expanded + length - keep, keep);
    }
    // keep is at most the expanded length, so the terminator lands inside the copied name's room.
    ep->name[keep] = '\0';
}

static void qrv_proto_ep_destroy_tls(qrv_proto_ep_t *ep)
{
    // Each slot is cleared after its endpoint is destroyed, so a later call skips it; both the
    // creation error path and qrv_ep_destroy call this.
    for (int id = QRV_TL_FIRST; id < QRV_TL_LAST; ++id) {
        if (ep->tl_eps[id] != nullptr) {
            ep->tl_eps[id]->tl->ep_destroy(ep->tl_eps[id]);
            ep->tl_eps[id] = nullptr;
        }
    }
}

/* One transport endpoint per enabled transport; the out-of-band one is
 * always requested. QRV_ERR_UNSUPPORTED skips a transport. */
static qrv_error_t qrv_proto_ep_create_tls(qrv_proto_ep_t *ep, const qrv_tl_t *const *tls,
                                           qrv_tl_map_t *created)
{
    const qrv_tl_t *tl;
    qrv_error_t status;

    *created = 0;
    for (int id = QRV_TL_FIRST; id < QRV_TL_LAST; ++id) {
        // QRV_ERR_NO_ELEM stays as the recorded reason for a transport that is disabled or not
        // built in. qrv_proto_conn_print_connect_error reports it when tl_eps[id] is null.
        ep->tl_ep_errors[id] = QRV_ERR_NO_ELEM;
        // The out-of-band transport is created whatever tl_bitmap says.
        if ((id != QRV_TL_OOB) && !(ep->opts.tl_bitmap & (1u << id))) {
            qrv_debug("tl %s disabled by configuration", qrv_tl_names[id]);
            continue;
        }
        tl = tls[id];
        if (tl == nullptr) {
            qrv_warn("tl %s is requested but not supported", qrv_tl_names[id]);
            continue;
        }
        /* Establishment packets carry channel addresses in one out-of-band
         * datagram. */
        qrv_assertv_always(tl->address_len <= QRV_PROTO_CHANNEL_ADDRESS_MAX,
                           "%s address of %zu bytes", qrv_tl_names[id], tl->address_len);

        // The status is kept per transport, so a later connect error can tell why a transport has
        // no endpoint.
        status               = tl->ep_create(ep, ep->stats, &ep->tl_eps[id]);
        ep->tl_ep_errors[id] = (uint8_t)status;
        // An unsupported transport is skipped. Any other failure ends the whole creation, and the
        // caller destroys the endpoints already created.
        if (status == QRV_ERR_UNSUPPORTED) {
            qrv_debug("transport '%s' is unsupported", qrv_tl_names[id]);
            ep->tl_eps[id] = nullptr;
            continue;
        }
        if (status != QRV_OK) {
            ep->tl_eps[id] = nullptr;
            return status;
        }
        *created |= (qrv_tl_map_t)(1u << id);
    }
    return QRV_OK;
}

qrv_error_t qrv_proto_ep_create(qrv_h context, const qrv_ep_opts_t *opts, unsigned num_slots,
                                const qrv_tl_t *const *tls, qrv_proto_ep_t **ep_p) noexcept
{
    qrv_tl_map_t created;
    qrv_proto_ep_t *ep;
    qrv_error_t status;

    // The uuid table after the struct holds one entry per slot, and slot 0 is the one
    // qrv_ep_get_address and qrv_ep_connect use.
    if (num_slots == 0) {
        return QRV_ERR_INVALID_PARAM;
    }

    /* calloc: empty transaction and connection tables, no transports. */
    ep = static_cast<qrv_proto_ep_t *>(
        qrv_calloc(1, sizeof(*ep) + num_slots * sizeof(ep->uuids[0]), "protocol endpoint"));
    if (ep == nullptr) {
        qrv_error("Failed to allocate endpoint");
        return QRV_ERR_NO_MEMORY;
    }

    ep->context            = context;
    // Transaction ids start at 1 and grow by one for each transaction added.
    ep->next_tid           = 1;
    ep->tm_backoff_counter = 0;
    ep->num_slots          = num_slots;
    list_head_init(&ep->list);
    list_head_init(&ep->conn_list);
    for (unsigned i = 0; i < num_slots; ++i) {
        // Each slot gets its own uuid, made from its index; it is the first field of that slot's
        // address.
        ep->uuids[i] = qrv_generate_uuid(i);
    }

    status = qrv_config_parser_clone_opts(opts, &ep->opts, qrv_ep_opts_table);
    if (status != QRV_OK) {
        goto err_release_opts;
    }

    qrv_proto_ep_set_name(ep);

    // The stats node hangs under the context's node, named after the endpoint; connections' nodes
    // hang under it.
    status = qrv_stats_node_alloc(&ep->stats, &qrv_proto_ep_stats_class, context->stats, "-%s",
                                  ep->name);
    if (status != QRV_OK) {
        goto err_release_opts;
    }

    status = qrv_mpool_create("internal_req", sizeof(qrv_proto_internal_op_t), 0, 8,
                              QRV_PROTO_INTERNAL_OPS_PER_CHUNK, UINT_MAX, nullptr,
                              qrv_mpool_chunk_malloc, qrv_mpool_chunk_free, nullptr, nullptr,
                              &ep->internal_req_mpool);
    if (status != QRV_OK) {
        goto err_free_stats;
    }

    // On failure the endpoints already created are destroyed at err_destroy_tls, together with the
    // pool that exists by then.
    status = qrv_proto_ep_create_tls(ep, tls, &created);
    if (status != QRV_OK) {
        goto err_destroy_tls;
    }
    // Without the out-of-band endpoint there is no address to publish and no channel for
    // establishment.
    if (ep->tl_eps[QRV_TL_OOB] == nullptr) {
        status = QRV_ERR_NO_DEVICE;
        goto err_destroy_tls;
    }
    // Only the out-of-band transport came up, so no data transport could ever be switched to.
    if (created == (1u << QRV_TL_OOB)) {
        qrv_debug("no valid transports found for endpoint");
        status = QRV_ERR_UNSUPPORTED;
        goto err_destroy_tls;
    }

    qrv_oob_ep_set_tl_bitmap(ep->tl_eps[QRV_TL_OOB], created);
    // The endpoint joins the context's list only once nothing can fail; qrv_ep_destroy unlinks it
    // first.
    list_insert_before(&context->ep_list, &ep->list);
    qrv_debug("created endpoint %p", (void *)ep);
    *ep_p = ep;
    return QRV_OK;

// The labels fall through in reverse order of creation: transports, pool, stats, then options.
err_destroy_tls:
    qrv_proto_ep_destroy_tls(ep);
    qrv_mpool_destroy(ep->internal_req_mpool);
err_free_stats:
    qrv_stats_node_free(ep->stats);
err_release_opts:
    /* Rows cloned before a failing one own copies; the rest are zero. */
    qrv_config_parser_release_opts(&ep->opts, qrv_ep_opts_table);
    qrv_free(ep);
    return status;
}

qrv_error_t qrv_ep_create_internal(qrv_h context, const qrv_ep_opts_t *opts, unsigned num_slots,
                                   qrv_ep_h *ep_p) noexcept
{
    qrv_error_t status;

    qrv_trace_func("context=%p", (void *)context);
    // Creation runs with the context's async handling blocked, so nothing asynchronous sees a
    // half-built endpoint.
    qrv_async_block(&context->async);
    status = qrv_proto_ep_create(context, opts, num_slots, qrv_tls, ep_p);
    qrv_async_unblock(&context->async);
    return status;
}

qrv_error_t qrv_ep_create(qrv_h context, const qrv_ep_opts_t *opts, qrv_ep_h *ep_p) noexcept
{
    return qrv_ep_create_internal(context, opts, 1, ep_p);
}

void qrv_ep_destroy(qrv_ep_h ep) noexcept
{
    qrv_h context = ep->context;
    qrv_proto_conn_t *conn;

    qrv_trace_func("ep=%p", (void *)ep);
    qrv_async_block(&context->async);

    // The endpoint is unlinked from the context before its connections are torn down.
    list_del(&ep->list);
    /* One deadline for all: the connections are flushed together and their
     * peers answer in parallel. */
    ep->teardown_deadline = qrv_get_time() + qrv_time_from_sec(ep->opts.disconnect_timeout);
    // Every connection is flushed before any is destroyed, so all of them count against the one
    // deadline set above.
    list_for_each(conn, &ep->conn_list, list) {
        qrv_proto_conn_flush(conn);
    }
    // The head is taken each time, so the loop relies on qrv_proto_conn_destroy taking the
    // connection off conn_list.
    while (!list_is_empty(&ep->conn_list)) {
        qrv_proto_conn_destroy(list_head_elem(&ep->conn_list, qrv_proto_conn_t, list));
    }
    qrv_proto_ep_fail_lost_conns(ep);
    qrv_proto_ep_stop_watching_switches(ep);
    // By now every transaction table bucket is expected to be empty; a leftover one is reported by
    // its id.
    for (unsigned i = 0; i < QRV_PROTO_TXN_HASH_SIZE; ++i) {
        qrv_assertv(ep->transactions[i] == nullptr, "transaction %u left",
                    ep->transactions[i]->tid);
    }

    // Transport endpoints go only after every connection and its channels are gone.
    qrv_proto_ep_destroy_tls(ep);
    qrv_stats_node_free(ep->stats);
    qrv_mpool_destroy(ep->internal_req_mpool);
    qrv_config_parser_release_opts(&ep->opts, qrv_ep_opts_table);
    qrv_async_unblock(&context->async);
    // The memory is freed after the unblock; nothing reads ep after this.
    qrv_free(ep);
}

/* ---- addresses and connections ---- */

static size_t qrv_proto_ep_address_length(const qrv_proto_ep_t *ep)
{
    // For a name of 2 characters, the address is the uuid size plus 3 bytes for the name and its
    // terminator, plus the out-of-band address length.
    return QRV_PROTO_EP_ADDRESS_UUID_SIZE + strlen(ep->name) + 1 +
           ep->tl_eps[QRV_TL_OOB]->tl->address_len;
}

qrv_error_t qrv_ep_get_address_internal(qrv_ep_h ep, unsigned slot_index, void *address,
                                        size_t *addrlen_p) noexcept
{
    char *p = static_cast<char *>(address);
    size_t needed, name_size;

    if ((addrlen_p == nullptr) || (slot_index >= ep->num_slots)) {
        return QRV_ERR_INVALID_PARAM;
    }
    needed = qrv_proto_ep_address_length(ep);
    // A short buffer gets the needed size back, so the caller can allocate that much and call
    // again.
    if (*addrlen_p < needed) {
        *addrlen_p = needed;
        return QRV_ERR_BUFFER_TOO_SMALL;
    }

    qrv_async_block(&ep->context->async);
    name_size = strlen(ep->name) + 1;
    // The layout written here is the one qrv_ep_connect_internal parses: uuid, name with
    // terminator, then out-of-band address.
    memcpy(p, &ep->uuids[slot_index], QRV_PROTO_EP_ADDRESS_UUID_SIZE);
    memcpy(p + QRV_PROTO_EP_ADDRESS_UUID_SIZE, ep->name, name_size);
    qrv_oob_ep_get_address(ep->tl_eps[QRV_TL_OOB],
                           p + QRV_PROTO_EP_ADDRESS_UUID_SIZE + name_size);
    *addrlen_p = needed;
    qrv_async_unblock(&ep->context->async);
    return QRV_OK;
}

qrv_error_t qrv_ep_get_address(qrv_ep_h ep, void *address, size_t *addrlen_p) noexcept
{
    return qrv_ep_get_address_internal(ep, 0, address, addrlen_p);
}

static void qrv_proto_conn_wireup(qrv_proto_conn_t *conn)
{
    /* On the out-of-band channel the send hook starts the search (or does
     * nothing while a switch is under way). */
    if (qrv_proto_channel_tl_id(conn->channel) == QRV_TL_OOB) {
        conn->channel_send(conn->channel);
    }
}

qrv_error_t qrv_ep_connect_internal(qrv_ep_h ep, unsigned slot_index, const void *address,
                                    qrv_conn_h *conn_p) noexcept
{
    const char *p = static_cast<const char *>(address);
    qrv_proto_ep_uuid_t peer_uuid;
    const char *peer_name, *name_end;
    qrv_proto_conn_t *conn;
    qrv_error_t status;

    qrv_trace_func("ep=%p", (void *)ep);

    if ((address == nullptr) || (slot_index >= ep->num_slots)) {
        return QRV_ERR_INVALID_PARAM;
    }

    /* The address comes from elsewhere and has no length: the name must end
     * within the longest name an endpoint has. */
    memcpy(&peer_uuid, p, sizeof(peer_uuid));
    peer_name = p + QRV_PROTO_EP_ADDRESS_UUID_SIZE;
    // The name's terminator must be within QRV_PROTO_EP_NAME_MAX bytes. A name of
    // QRV_PROTO_EP_NAME_MAX - 1 characters is the longest accepted.
    name_end  = static_cast<const char *>(memchr(peer_name, '\0', QRV_PROTO_EP_NAME_MAX));
    if (name_end == nullptr) {
        qrv_error("peer address has no name of at most %d characters",
                  QRV_PROTO_EP_NAME_MAX - 1);
        return QRV_ERR_INVALID_ADDR;
    }

    qrv_async_block(&ep->context->async);
    // name_end + 1 is where the peer's out-of-band address starts, right after the name's
    // terminator.
    status = qrv_proto_conn_create(ep, slot_index, peer_uuid, peer_name, name_end + 1, &conn);
    if (status == QRV_OK) {
        *conn_p = conn;
        // The peer's uuid is forgotten as closed only once a connection to it exists.
        qrv_proto_ep_forget_closed(ep, peer_uuid);
        // With preconnect, the transport search starts now rather than at the first send.
        if (ep->opts.preconnect) {
            qrv_proto_conn_wireup(conn);
        }
    }
    qrv_async_unblock(&ep->context->async);
    return status;
}

qrv_error_t qrv_ep_connect(qrv_ep_h ep, const void *address, qrv_conn_h *conn_p) noexcept
{
    return qrv_ep_connect_internal(ep, 0, address, conn_p);
}

qrv_error_t qrv_ep_wireup(qrv_ep_h ep) noexcept
{
    qrv_proto_conn_t *conn, *tmp;

    qrv_async_block(&ep->context->async);
    // The safe walk holds the next element before each wireup runs.
    list_for_each_safe(conn, tmp, &ep->conn_list, list) {
        qrv_proto_conn_wireup(conn);
    }
    qrv_async_unblock(&ep->context->async);
    return QRV_OK;
}

qrv_error_t qrv_ep_powerdown(qrv_ep_h ep) noexcept
{
    qrv_proto_conn_t *conn, *tmp;

    qrv_async_block(&ep->context->async);
    // Connections are flushed but kept, so they remain usable after the power-down.
    list_for_each_safe(conn, tmp, &ep->conn_list, list) {
        qrv_proto_conn_flush(conn);
    }
    qrv_async_unblock(&ep->context->async);
    return QRV_OK;
}

qrv_error_t qrv_ep_disconnect(qrv_conn_h conn) noexcept
{
    qrv_h context = qrv_proto_conn_context(conn);

    qrv_debug("disconnecting connection %p", (void *)conn);
    qrv_async_block(&context->async);
    // The connection is destroyed under the context's async block, as in qrv_ep_destroy.
    qrv_proto_conn_destroy(conn);
    qrv_async_unblock(&context->async);
    return QRV_OK;
}

/* ---- transactions ---- */

static qrv_proto_txn_t **qrv_proto_ep_txn_bucket(qrv_proto_ep_t *ep, qrv_tid_t tid)
{
    // Sequential tids fill the buckets in turn. For example, tids 1 to QRV_PROTO_TXN_HASH_SIZE
    // each land in a bucket of their own.
    return &ep->transactions[tid % QRV_PROTO_TXN_HASH_SIZE];
}

/* The connection whose peer is to answer the transaction. */
static qrv_proto_conn_t *qrv_proto_txn_conn(qrv_proto_txn_t *txn)
{
    // A rendezvous receive is answered by the source of its completion; every other kind is
    // answered by the send request's connection.
    if (txn->kind == QRV_PROTO_TXN_RNDV_RECV) {
        return qrv_rreq_from_txn(txn)->completion.source;
    }
    return qrv_sreq_from_txn(txn)->base.conn;
}

/* Transactions are counted per connection for qrv_proto_conn_awaits_reply;
 * a request not yet tied to one has none to count in. */
static void qrv_proto_txn_count(qrv_proto_txn_t *txn, int delta)
{
    qrv_proto_conn_t *conn = qrv_proto_txn_conn(txn);

    if (conn != nullptr) {
        // txns_waiting moves only for transactions tied to a connection, so an add and its remove
        // balance each other.
        conn->txns_waiting += delta;
    }
}

static void qrv_proto_ep_add_txn(qrv_proto_ep_t *ep, qrv_proto_txn_t *txn, uint32_t kind)
{
    qrv_proto_txn_t **bucket;

    // The new transaction gets the next tid and goes to the front of its bucket's chain.
    txn->tid  = ep->next_tid++;
    txn->kind = kind;
    bucket    = qrv_proto_ep_txn_bucket(ep, txn->tid);
    txn->next = *bucket;
    *bucket   = txn;
    qrv_proto_txn_count(txn, 1);
}

/* What a send request waits for, from its send function's choice. */
static uint32_t qrv_proto_sreq_txn_kind(const qrv_send_req_t *sreq)
{
    // The rendezvous flag takes precedence over the opcode, so a rendezvous send of any opcode
    // waits as QRV_PROTO_TXN_RNDV_SEND.
    if (qrv_sreq_priv(const_cast<qrv_send_req_t *>(sreq))->flags & QRV_PROTO_SREQ_FLAG_RNDV) {
        return QRV_PROTO_TXN_RNDV_SEND;
    }
    switch (sreq->opcode) {
    case QRV_REQ_OP_SEND_SYNC:
        return QRV_PROTO_TXN_SEND_SYNC;
    case QRV_REQ_OP_PUT_SYNC:
        return QRV_PROTO_TXN_PUT_SYNC;
    case QRV_REQ_OP_GET:
        return QRV_PROTO_TXN_GET;
    case QRV_REQ_OP_ATOMIC_FADD:
    case QRV_REQ_OP_ATOMIC_SWAP:
    case QRV_REQ_OP_ATOMIC_CSWAP:
        return QRV_PROTO_TXN_ATOMIC;
    default:
        // Only the opcodes above wait for a reply; a send request of any other opcode must never
        // reach this function.
        qrv_fatal("send request %p of opcode %d waits for no reply", (void *)sreq,
                  (int)sreq->opcode);
    }
}

void qrv_proto_sreq_set_txn(qrv_proto_ep_t *ep, qrv_send_req_t *sreq) noexcept
{
    qrv_sreq_priv_t *priv = qrv_sreq_priv(sreq);

    qrv_proto_ep_add_txn(ep, &priv->txn, qrv_proto_sreq_txn_kind(sreq));
    qrv_log(QRV_LOG_LEVEL_TRACE_FUNC, "%s(sreq=%p tid=%u)", __func__, (void *)sreq,
            priv->txn.tid);
    // The flag marks that the send request is now in the transaction table.
    priv->flags |= QRV_PROTO_SREQ_FLAG_ON_TXN;
}

void qrv_proto_rreq_set_txn(qrv_proto_ep_t *ep, qrv_recv_req_t *rreq) noexcept
{
    qrv_rreq_priv_t *priv = qrv_rreq_priv(rreq);

    qrv_proto_ep_add_txn(ep, &priv->txn, QRV_PROTO_TXN_RNDV_RECV);
    qrv_log(QRV_LOG_LEVEL_TRACE_FUNC, "%s(rreq=%p tid=%u)", __func__, (void *)rreq,
            priv->txn.tid);
}

qrv_proto_txn_t *qrv_proto_ep_find_txn(qrv_proto_ep_t *ep, qrv_tid_t tid) noexcept
{
    qrv_proto_txn_t *txn;

    // Only the tid's bucket is searched, walking its chain to the first entry with that tid.
    for (txn = *qrv_proto_ep_txn_bucket(ep, tid); txn != nullptr; txn = txn->next) {
        if (txn->tid == tid) {
            return txn;
        }
    }
    return nullptr;
}

qrv_proto_txn_t *qrv_proto_ep_find_sreq_txn(qrv_proto_ep_t *ep,
                                            const qrv_send_req_t *sreq) noexcept
{
    qrv_proto_txn_t *txn;

    // There is no index by request, so every bucket is scanned. Rendezvous receives are skipped,
    // since their entries belong to receive requests.
    for (auto *bucket : ep->transactions) {
        for (txn = bucket; txn != nullptr; txn = txn->next) {
            if ((txn->kind != QRV_PROTO_TXN_RNDV_RECV) && (qrv_sreq_from_txn(txn) == sreq)) {
                return txn;
            }
        }
    }
    return nullptr;
}

void qrv_proto_ep_remove_txn(qrv_proto_ep_t *ep, qrv_proto_txn_t *txn) noexcept
{
    qrv_proto_txn_t **link = qrv_proto_ep_txn_bucket(ep, txn->tid);

    // The link pointer is walked so the head and inner entries are unlinked alike. Reaching the
    // chain's end without the entry is fatal.
    while (*link != txn) {
        qrv_assertv_always(*link != nullptr, "transaction %u is not in the table", txn->tid);
        link = &(*link)->next;
    }
    *link = txn->next;
    qrv_proto_txn_count(txn, -1);
}

/* Whether a transaction of this kind waits for a packet of this type. */
static int qrv_proto_txn_accepts(uint32_t kind, unsigned packet_type)
{
    // The packet types a transaction accepts are tied to its kind. For example, a GET_RESP whose
    // tid names a SEND_SYNC transaction is refused.
    switch (packet_type) {
    case QRV_PROTO_PACKET_SYNC_RESP:
        return (kind == QRV_PROTO_TXN_SEND_SYNC) || (kind == QRV_PROTO_TXN_PUT_SYNC);
    case QRV_PROTO_PACKET_CANCEL_ACK:
        return (kind == QRV_PROTO_TXN_SEND_SYNC) || (kind == QRV_PROTO_TXN_RNDV_SEND);
    case QRV_PROTO_PACKET_GET_RESP:
        return kind == QRV_PROTO_TXN_GET;
    case QRV_PROTO_PACKET_ATOMIC_RESP:
        return kind == QRV_PROTO_TXN_ATOMIC;
    case QRV_PROTO_PACKET_TXN_NAK:
        return (kind == QRV_PROTO_TXN_GET) || (kind == QRV_PROTO_TXN_ATOMIC) ||
               (kind == QRV_PROTO_TXN_PUT_SYNC);
    case QRV_PROTO_PACKET_RNDV_RESP:
    case QRV_PROTO_PACKET_RNDV_RECV_DONE:
        return kind == QRV_PROTO_TXN_RNDV_SEND;
    case QRV_PROTO_PACKET_RNDV_DATA:
    case QRV_PROTO_PACKET_RNDV_SEND_DONE:
    case QRV_PROTO_PACKET_RNDV_SW_RDMA_DONE:
        return kind == QRV_PROTO_TXN_RNDV_RECV;
    default:
        return 0;
    }
}

qrv_proto_txn_t *qrv_proto_ep_get_txn(qrv_proto_ep_t *ep, qrv_tid_t tid, unsigned packet_type,
                                      const char *name) noexcept
{
    qrv_proto_txn_t *txn = qrv_proto_ep_find_txn(ep, tid);

    // A transaction of the wrong kind is treated as missing and stays in the table for the packet
    // it does wait for.
    if ((txn == nullptr) || !qrv_proto_txn_accepts(txn->kind, packet_type)) {
        qrv_error("ignoring %s, transaction %u not found", name, tid);
        return nullptr;
    }
    // Removal happens before the caller handles the reply, so a second reply with the same tid
    // finds nothing and is ignored.
    qrv_proto_ep_remove_txn(ep, txn);
    return txn;
}

/* ---- what transports read ---- */

qrv_h qrv_proto_ep_context(const qrv_proto_ep_t *ep) noexcept
{
    return ep->context;
}

uint64_t qrv_proto_ep_slot_uuid(const qrv_proto_ep_t *ep, unsigned slot) noexcept
{
    // slot must be below num_slots, the size of the uuid table allocated with the endpoint.
    qrv_assert(slot < ep->num_slots);
    return ep->uuids[slot];
}

const qrv_ep_opts_t *qrv_proto_ep_opts(const qrv_proto_ep_t *ep) noexcept
{
    return &ep->opts;
}

const char *qrv_proto_ep_name(const qrv_proto_ep_t *ep) noexcept
{
    return ep->name;
}
