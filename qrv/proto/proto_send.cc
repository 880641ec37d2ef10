// Queueing of protocol sends, the replay of pending operations after a
// transport switch, and the fill and send functions of internal operations
// (their xmit callbacks are in proto_ops).
#include "qrv/proto/proto_send.h"

#include <string.h>

#include "qrv/core/mem_lookup.h"
#include "qrv/core/qrv.h"
#include "qrv/proto/proto_ops.h"
#include "qrv/tl/oob/oob_proto.h"
#include "qrv/util/debug/debug.h"
#include "qrv/util/debug/instrument.h"
#include "qrv/util/debug/log.h"
#include "qrv/util/debug/memtrack.h"

// Queues protocol operations on a connection, replays them after a transport switch, and builds
// the internal operations that carry the protocol's own packets. An internal operation is taken
// from the endpoint's pool and given an opcode word, an xmit callback, a release and a reset hook,
// then queued; its release puts it back in the pool and gives back any region, address copy or
// connection hold it carries. qrv_proto_op_resend runs the reset hook before re-queueing and then
// swaps in the error hook. Establishment packets skip the connection's queue and go to a channel's
// own queue, while answers to CREQs without a connection leave through the out-of-band endpoint.
#define QRV_PROTO_SYMBOL_NAME_MAX 256

/* ---- queueing and replay ---- */

void qrv_proto_conn_send_op(qrv_proto_conn_t *conn, qrv_tl_send_op_t *op) noexcept
{
    qrv_assertv(conn->channel->max_send >= QRV_TL_MIN_MAX_SEND, "max_send=%u",
                conn->channel->max_send);
    // The operation goes on current_txq, which need not be the channel's own queue; the send hook
    // decides whether to transmit now, so the push must come first or the hook would not see the
    // operation.
    queue_push(conn->current_txq, &op->queue);
    conn->channel_send(conn->channel);
}

// Idempotent: both zero-copy bits are cleared with the put, so a second call returns at the early
// exit.
void qrv_proto_sreq_clear_mem_region(qrv_send_req_t *sreq) noexcept
{
    qrv_sreq_priv_t *priv = qrv_sreq_priv(sreq);

    /* The two cases in which choosing the send function took a reference. */
    if (!((priv->flags & QRV_TL_EP_FLAG_ZCOPY_SEND) ||
          ((priv->flags & QRV_PROTO_SREQ_FLAG_RNDV) &&
           (priv->flags & QRV_TL_EP_FLAG_ZCOPY_RDMA)))) {
        return;
    }
    priv->flags &= ~(QRV_TL_EP_FLAG_ZCOPY_SEND | QRV_TL_EP_FLAG_ZCOPY_RDMA);
    qrv_mem_region_put(qrv_proto_conn_context(sreq->base.conn), priv->mem_region);
    priv->mem_region = nullptr;
}

void qrv_proto_rreq_release_mem_region(qrv_proto_conn_t *conn, qrv_recv_req_t *rreq) noexcept
{
    qrv_rreq_priv_t *priv = qrv_rreq_priv(rreq);

    // Null means no reference was taken; resetting to null makes a repeated call harmless.
    if (priv->mem_region != nullptr) {
        qrv_mem_region_put(qrv_proto_conn_context(conn), priv->mem_region);
        priv->mem_region = nullptr;
    }
}

void qrv_proto_conn_reset_pending_send(qrv_send_req_t *sreq) noexcept
{
    qrv_sreq_priv_t *priv = qrv_sreq_priv(sreq);
    // Flags are read once; clearing the region changes only the zero-copy bits, not ON_TXN.
    uint32_t flags        = priv->flags;

    qrv_trace_req("resetting send request %p", (void *)sreq);
    qrv_proto_sreq_clear_mem_region(sreq);
    if (flags & QRV_PROTO_SREQ_FLAG_ON_TXN) {
        qrv_trace("removing transaction %d because of reset", (int)priv->txn.tid);
        // The request's transaction leaves the endpoint, so the request is no longer found among
        // the waiting transactions.
        qrv_proto_ep_remove_txn(sreq->base.conn->ep, &priv->txn);
    }
}

void qrv_proto_op_resend(qrv_proto_conn_t *conn, qrv_tl_send_op_t *op,
                         qrv_error_t status) noexcept
{
    // Buffers of QRV_PROTO_SYMBOL_NAME_MAX bytes for the callback names, used only when trace
    // logging is on.
    char xmit_name[QRV_PROTO_SYMBOL_NAME_MAX], reset_name[QRV_PROTO_SYMBOL_NAME_MAX];
    qrv_proto_internal_op_t *iop;
    qrv_send_req_t *sreq;

    // Counted for every replay, whichever status it carries.
    qrv_proto_conn_stat_add(conn, QRV_PROTO_CONN_STAT_REPLAY, 1);

    if (!qrv_proto_op_is_internal(op)) {
        sreq = qrv_sreq_from_op(op);
        // A failing status ends a request: its region and transaction are dropped before
        // completion, so nothing refers to it afterwards.
        if (status != QRV_OK) {
            qrv_proto_conn_reset_pending_send(sreq);
            qrv_req_send_done(sreq, status);
        } else {
            // QRV_OK posts the request again on the connection's new channel.
            qrv_proto_sreq_repost(conn, sreq);
        }
        return;
    }

    if (status != QRV_OK) {
        op->send.release(op, status);   /* frees or completes what it carries */
        return;
    }

    iop = qrv_proto_internal_op(op);
    if (qrv_log_is_enabled(QRV_LOG_LEVEL_TRACE)) {
        qrv_trace("resetting internal op (xmit: %s reset: %s)",
                  qrv_debug_get_symbol_name(reinterpret_cast<void *>(op->send.xmit_sg), xmit_name,
                                            sizeof(xmit_name)),
                  qrv_debug_get_symbol_name(reinterpret_cast<void *>(iop->reset), reset_name,
                                            sizeof(reset_name)));
    }
    QRV_INSTRUMENT_RECORD(iop, 0);
    // The hook rebuilds the operation for the current channel, e.g. a GET reply re-chooses inline,
    // copied or zero copy against the new limits.
    iop->reset(conn, iop);
    // From here a second replay of this operation runs the error hook instead of its own.
    iop->reset = qrv_proto_internal_op_reset_error;
    /* Last: the send hook may transmit and release the operation at once. */
    qrv_proto_conn_send_op(conn, op);
}

/* ---- internal operations ---- */

qrv_proto_internal_op_t *qrv_proto_internal_op_get(qrv_proto_ep_t *ep) noexcept
{
    qrv_proto_internal_op_t *op;

    op = static_cast<qrv_proto_internal_op_t *>(qrv_mpool_get(ep->internal_req_mpool));
    // Pool exhaustion is fatal; no caller handles a null operation.
    if (op == nullptr) {
        qrv_fatal("failed to allocate an internal protocol operation (ep %p)", (void *)ep);
    }
    return op;
}

// For prepared packets that fit any channel: nothing to rebuild.
void qrv_proto_internal_op_reset_none(qrv_proto_conn_t *conn, qrv_proto_internal_op_t *op) noexcept
{
}

void qrv_proto_internal_op_reset_error(qrv_proto_conn_t *conn,
                                       qrv_proto_internal_op_t *op) noexcept
{
    char message[128];

    // The message is bounded by the buffer; the configured handler decides what follows.
    snprintf(message, sizeof(message), "internal operation %p of conn %p must not be reset",
             (void *)op, (void *)conn);
    qrv_handle_error(message);
}

void qrv_proto_release_internal_op(qrv_tl_send_op_t *op, qrv_error_t status) noexcept
{
    // The status is ignored; passing op to the pool works because super sits at offset 0 of the
    // internal operation.
    qrv_mpool_put(op);
}

void qrv_proto_fill_simple_internal_op(qrv_proto_internal_op_t *op,
                                       unsigned opcode_flags) noexcept
{
    // Flags are ORed onto the prepared word 0x20009; the NOP's SYNC and SIGNAL give 0x20099, the
    // same value as QRV_PROTO_OP_WORD_NOP.
    op->super.send.opcode      = opcode_flags | QRV_PROTO_OP_WORD_PREPARED;
    op->super.send.xmit_inline = qrv_proto_xmit_internal_op;
    op->super.send.release     = qrv_proto_release_internal_op;
    op->reset                  = qrv_proto_internal_op_reset_none;
}

void qrv_proto_send_nop(qrv_send_req_t *sreq) noexcept
{
    qrv_proto_conn_t *conn       = sreq->base.conn;
    qrv_proto_internal_op_t *op  = qrv_proto_internal_op_get(conn->ep);

    /* A PUT of nothing to address 0: the receiver stores no data. */
    qrv_proto_fill_simple_internal_op(op, QRV_TL_SEND_FLAG_SIGNAL | QRV_TL_SEND_FLAG_SYNC);
    // Only the PUT header is sent; no payload follows it.
    op->generic.size                    = sizeof(qrv_proto_put_header_t);
    op->generic.puth.protoh.type_flags  = QRV_PROTO_PACKET_PUT | QRV_PROTO_PACKET_FLAG_LF;
    op->generic.puth.address            = 0;
    qrv_proto_conn_send_op(conn, &op->super);
}

void qrv_proto_send_transaction(qrv_proto_conn_t *conn, uint8_t packet_type,
                                qrv_tid_t tid) noexcept
{
    qrv_proto_internal_op_t *op = qrv_proto_internal_op_get(conn->ep);

    // No extra flags: an unsignalled prepared packet with word 0x20009.
    qrv_proto_fill_simple_internal_op(op, 0);
    op->generic.size                   = sizeof(qrv_proto_txn_header_t);
    op->generic.txnh.protoh.type_flags = packet_type | QRV_PROTO_PACKET_FLAG_LF;
    op->generic.txnh.tid               = tid;
    qrv_proto_conn_send_op(conn, &op->super);
}

/* A re-posted request gets a new transaction id; the request is looked
 * for among the waiting transactions, never read: it may have ended. */
static void qrv_proto_internal_op_reset_cancel(qrv_proto_conn_t *conn,
                                               qrv_proto_internal_op_t *op)
{
    // The request is matched by pointer among waiting transactions; if none matches, the CANCEL
    // keeps the tid it was built with.
    qrv_proto_txn_t *txn = qrv_proto_ep_find_sreq_txn(conn->ep, op->generic.cancel_sreq);

    if (txn != nullptr) {
        op->generic.txnh.tid = txn->tid;
    }
}

void qrv_proto_send_cancel(qrv_send_req_t *sreq) noexcept
{
    qrv_proto_conn_t *conn      = sreq->base.conn;
    qrv_proto_internal_op_t *op = qrv_proto_internal_op_get(conn->ep);

    qrv_proto_fill_simple_internal_op(op, 0);
    op->generic.size                   = sizeof(qrv_proto_txn_header_t);
    op->generic.txnh.protoh.type_flags = QRV_PROTO_PACKET_CANCEL | QRV_PROTO_PACKET_FLAG_LF;
    // The tid at posting time; the reset hook refreshes it if the request was re-posted with a new
    // one.
    op->generic.txnh.tid               = qrv_sreq_priv(sreq)->txn.tid;
    op->generic.cancel_sreq            = sreq;
    // This operation alone replaces reset_none, so a replayed CANCEL follows its request's new
    // transaction.
    op->reset                          = qrv_proto_internal_op_reset_cancel;
    qrv_proto_conn_send_op(conn, &op->super);
}

void qrv_proto_send_atomic_response(qrv_proto_conn_t *conn, qrv_tid_t tid, uint64_t data,
                                    size_t byte_len) noexcept
{
    qrv_proto_internal_op_t *op = qrv_proto_internal_op_get(conn->ep);

    // At most 8 bytes of operand, so size is at most the transaction header plus 8.
    qrv_assertv(byte_len <= sizeof(data), "byte_len=%zu", byte_len);
    qrv_proto_fill_simple_internal_op(op, 0);
    // E.g. a 4-byte atomic sends the transaction header followed by 4 operand bytes.
    op->generic.size = sizeof(qrv_proto_txn_header_t) + byte_len;
    op->generic.txnh.protoh.type_flags = QRV_PROTO_PACKET_ATOMIC_RESP | QRV_PROTO_PACKET_FLAG_LF;
    op->generic.txnh.tid               = tid;
    /* The operand's low-order bytes, in host order. */
    memcpy(op->generic.raw_data + sizeof(qrv_proto_txn_header_t), &data, byte_len);
    qrv_proto_conn_send_op(conn, &op->super);
}

void qrv_proto_send_txn_nak(qrv_proto_conn_t *conn, qrv_tid_t tid, qrv_error_t status) noexcept
{
    qrv_proto_internal_op_t *op = qrv_proto_internal_op_get(conn->ep);
    qrv_proto_txn_nak_header_t nak;

    nak.txnh.protoh.type_flags = QRV_PROTO_PACKET_TXN_NAK | QRV_PROTO_PACKET_FLAG_LF;
    nak.txnh.tid               = tid;
    // The status travels narrowed to one byte.
    nak.status                 = (uint8_t)status;
    qrv_proto_fill_simple_internal_op(op, 0);
    op->generic.size = sizeof(nak);
    // The NAK header is built on the stack and copied whole into the raw packet area.
    memcpy(op->generic.raw_data, &nak, sizeof(nak));
    qrv_proto_conn_send_op(conn, &op->super);
}

/* ---- GET responses ---- */

void qrv_proto_release_get_response_with_mkey(qrv_tl_send_op_t *op, qrv_error_t status) noexcept
{
    qrv_proto_internal_op_t *iop = qrv_proto_internal_op(op);

    // The region reference taken at fill time is given back through the context of the connection
    // stored in the operation, then the operation returns to its pool.
    qrv_mem_region_put(qrv_proto_conn_context(iop->get_reply.conn), iop->get_reply.mem_region);
    qrv_mpool_put(iop);
}

void qrv_proto_fill_get_response(qrv_proto_internal_op_t *op, qrv_proto_conn_t *conn,
                                 qrv_tid_t tid, void *address, size_t length) noexcept
{
    qrv_tl_ep_t *tl_ep = conn->channel->ep;
    qrv_mem_region_t *region;
    int is_long;

    // Default word for a copied reply; the inline and zero-copy branches overwrite it.
    op->super.send.opcode     = QRV_PROTO_OP_WORD_COPIED;
    op->reset                 = qrv_proto_internal_op_reset_get_reply;
    op->get_reply.conn        = conn;
    op->get_reply.tid         = tid;
    op->get_reply.address     = address;
    op->get_reply.length      = length;
    // Cleared so that only the zero-copy branch leaves a region in the operation.
    op->get_reply.mem_region  = nullptr;

    // Replies that fit the connection's inline data limit go as prepared packets and need nothing
    // else.
    if (length <= conn->max_inline_data) {
        op->super.send.opcode      = QRV_PROTO_OP_WORD_PREPARED;
        op->super.send.xmit_inline = qrv_proto_xmit_get_reply_inline;
        op->super.send.release     = qrv_proto_release_internal_op;
        return;
    }

    // Long when the data cannot follow a transaction header in one send: with max_send 4096 and a
    // header of h bytes, any length above 4096 - h is long.
    is_long = length > conn->channel->max_send - sizeof(qrv_proto_txn_header_t);
    region  = nullptr;
    // Zero copy is tried only at or above zcopy_thresh on an endpoint that supports it; the lookup
    // can still return null, which falls back to copying.
    if ((length >= tl_ep->zcopy_thresh) && (tl_ep->flags & QRV_TL_EP_FLAG_ZCOPY_SEND)) {
        region = qrv_mem_find_mapped_region(qrv_proto_conn_context(conn), address, length,
                                            tl_ep->reg_mm, tl_ep->hard_zcopy_thresh,
                                            tl_ep->max_odp_size >= length);
    }

    if (region != nullptr) {
        // Held here; given back by release_get_response_with_mkey or by the reset hook before it
        // refills.
        qrv_mem_region_hold(region);
        op->get_reply.mem_region = region;
        op->super.send.opcode    = QRV_PROTO_OP_WORD_ZCOPY;
        op->super.send.xmit_sg   = is_long ? qrv_proto_xmit_get_reply_long_zcopy
                                           : qrv_proto_xmit_get_reply_short_zcopy;
        op->super.send.release   = qrv_proto_release_get_response_with_mkey;
    } else {
        op->super.send.xmit_sg   = is_long ? qrv_proto_xmit_get_reply_long
                                           : qrv_proto_xmit_get_reply_short;
        op->super.send.release   = qrv_proto_release_internal_op;
    }
}

void qrv_proto_internal_op_reset_get_reply(qrv_proto_conn_t *conn,
                                           qrv_proto_internal_op_t *op) noexcept
{
    // The ZCOPY bit in the word marks a held region; refilling would otherwise overwrite the
    // pointer with the reference still taken.
    if (op->super.send.opcode & QRV_TL_SEND_FLAG_ZCOPY) {
        qrv_mem_region_put(qrv_proto_conn_context(conn), op->get_reply.mem_region);
    }
    // Refilling reads conn->channel, so inline, long and zero-copy choices follow the new
    // channel's limits, and a zero-copy choice takes a fresh hold.
    qrv_proto_fill_get_response(op, conn, op->get_reply.tid, op->get_reply.address,
                                op->get_reply.length);
}

void qrv_proto_send_get_response(qrv_proto_conn_t *conn, qrv_tid_t tid, void *address,
                                 size_t length) noexcept
{
    qrv_proto_internal_op_t *op = qrv_proto_internal_op_get(conn->ep);

    qrv_proto_fill_get_response(op, conn, tid, address, length);
    // Records the reply length for instrumentation before the operation is queued.
    QRV_INSTRUMENT_RECORD(op, length);
    qrv_proto_conn_send_op(conn, &op->super);
}

/* ---- establishment ---- */

void qrv_proto_release_establishment(qrv_tl_send_op_t *op, qrv_error_t status) noexcept
{
    qrv_proto_internal_op_t *iop = qrv_proto_internal_op(op);

    // Releases the copied channel address, then returns the operation to its pool.
    qrv_free(iop->establishment.address.base);
    qrv_mpool_put(iop);
}

void qrv_proto_release_establishment_held(qrv_tl_send_op_t *op, qrv_error_t status) noexcept
{
    // The hold taken when the packet was queued is given back before the operation itself goes.
    qrv_proto_conn_put(qrv_proto_internal_op(op)->establishment.conn);
    qrv_proto_release_establishment(op, status);
}

/* CREQ and CREP carry the address of channel: a copy, since the channel may
 * be gone before the operation is transmitted. */
static void qrv_proto_establishment_copy_address(qrv_proto_internal_op_t *op,
                                                 qrv_tl_channel_t *channel)
{
    const qrv_tl_t *tl = channel->ep->tl;

    // Base starts null so a transport with a zero-length address leaves nothing to free.
    op->establishment.address.base   = nullptr;
    op->establishment.address.length = tl->address_len;
    if (tl->address_len == 0) {
        return;
    }
    op->establishment.address.base = qrv_malloc(tl->address_len, "establishment address");
    if (op->establishment.address.base == nullptr) {
        /* Like a pool without memory: the handshake cannot go on without it. */
        qrv_fatal("failed to allocate a %s channel address of %zu bytes", qrv_tl_name(tl),
                  tl->address_len);
    }
    // The transport writes tl->address_len bytes of the channel's address into the copy.
    tl->channel_get_address(channel, op->establishment.address.base);
}

void qrv_proto_send_establishment(qrv_proto_conn_t *conn, uint8_t packet_type, qrv_tid_t txn_id,
                                  qrv_tl_id_t tl_id, qrv_error_t status,
                                  qrv_tl_channel_t *channel,
                                  qrv_tl_channel_t *send_channel) noexcept
{
    qrv_proto_internal_op_t *op = qrv_proto_internal_op_get(conn->ep);
    qrv_proto_conn_estb_header_t *estbh = &op->establishment.estbh;

    qrv_trace("send %s to %s tl %s", qrv_proto_conn_estbh_packet_name(packet_type),
              conn->peer_name, qrv_tl_names[tl_id]);

    // Word 0x202b1; CREQ and CREP add FLUSH below, giving 0x203b1, the value of
    // QRV_PROTO_OP_WORD_ESTB_ADDR.
    op->super.send.opcode  = QRV_PROTO_OP_WORD_ESTB;
    op->super.send.xmit_sg = qrv_proto_xmit_establishment;
    op->super.send.release = qrv_proto_release_establishment_held;
    // Establishment packets are never rebuilt: a replay of one runs the error handling.
    op->reset              = qrv_proto_internal_op_reset_error;
    op->establishment.conn = conn;

    estbh->protoh.type_flags = packet_type | QRV_PROTO_PACKET_FLAG_LF;
    estbh->ep_uuid           = conn->ep->uuids[conn->slot_index];
    estbh->dst_uuid          = conn->peer_uuid;
    estbh->txn_id            = txn_id;
    estbh->tl_id             = tl_id;
    estbh->status            = (uint32_t)status;
    estbh->tm_score          = conn->tm_score;

    if ((packet_type == QRV_PROTO_PACKET_CREQ) || (packet_type == QRV_PROTO_PACKET_CREP)) {
        // A CREQ or CREP must name the channel whose address it carries, of the transport tl_id
        // names.
        qrv_assert_always(channel != nullptr);
        qrv_assert_always(qrv_proto_channel_tl_id(channel) == tl_id);
        qrv_proto_establishment_copy_address(op, channel);
        op->super.send.opcode |= QRV_TL_SEND_FLAG_FLUSH;
        // CREQ and CREP get their own releases; the other types keep release_establishment_held.
        op->super.send.release = (packet_type == QRV_PROTO_PACKET_CREQ) ? qrv_proto_release_creq
                                                                        : qrv_proto_release_crep;
    } else {
        // Other establishment packets carry no address.
        op->establishment.address.base   = nullptr;
        op->establishment.address.length = 0;
    }

    /* Every establishment packet holds its connection until the transport
     * is done with it: one that outlived its connection (a datagram sent
     * again after its connection was destroyed) would be taken by the next
     * connection of the same two slots, whose transaction ids start at 0
     * again, and could leave both ends waiting for each other. */
    qrv_proto_conn_hold(conn);
    QRV_INSTRUMENT_RECORD(conn, packet_type);

    /* Past the connection's queue: sends may be postponed meanwhile. */
    queue_push(&send_channel->txq, &op->super.queue);
    // Queued on send_channel's own queue and sent through its hook, independent of current_txq.
    send_channel->send(send_channel);
}

/* An answer to a CREQ for which the endpoint has no connection, sent to the
 * CREQ's source without one. */
static void qrv_proto_ep_answer_creq(qrv_proto_ep_t *ep, qrv_proto_recv_seg_t *seg,
                                     unsigned packet_type, qrv_tid_t txn_id, qrv_tl_id_t tl_id,
                                     qrv_error_t status, qrv_proto_ep_uuid_t dst_uuid)
{
    qrv_proto_internal_op_t *op = qrv_proto_internal_op_get(ep);
    qrv_proto_conn_estb_header_t *estbh = &op->establishment.estbh;

    qrv_trace("ep %p: send %s to 0x%lx tl %s", (void *)ep,
              qrv_proto_conn_estbh_packet_name(packet_type), (unsigned long)dst_uuid,
              qrv_tl_names[tl_id]);

    // No connection exists, so the plain release is used and no hold is given back.
    op->super.send.opcode            = QRV_PROTO_OP_WORD_CNR;
    op->super.send.xmit_sg           = qrv_proto_xmit_establishment;
    op->super.send.release           = qrv_proto_release_establishment;
    op->reset                        = qrv_proto_internal_op_reset_error;
    op->establishment.conn           = nullptr;
    op->establishment.address.base   = nullptr;
    op->establishment.address.length = 0;

    /* ep_uuid names our slot as the CREQ's sender knows it; dst_uuid means
     * nothing here. */
    estbh->protoh.type_flags = (uint8_t)(packet_type | QRV_PROTO_PACKET_FLAG_LF);
    estbh->ep_uuid           = dst_uuid;
    estbh->dst_uuid          = 0;
    estbh->txn_id            = txn_id;
    estbh->tl_id             = tl_id;
    // The status travels narrowed to one byte here.
    estbh->status            = (uint8_t)status;
    estbh->tm_score          = 0;

    // Sent through the out-of-band endpoint in reply to seg's source.
    qrv_oob_ep_send(ep->tl_eps[QRV_TL_OOB], &op->super, seg);
}

/* A CREJ with the closed status, which ends the peer's connection in the
 * transaction txn_id: no answer is waited for. */
static qrv_proto_internal_op_t *qrv_proto_conn_close_notice_op(qrv_proto_conn_t *conn,
                                                              qrv_tid_t txn_id)
{
    qrv_proto_internal_op_t *op = qrv_proto_internal_op_get(conn->ep);
    qrv_proto_conn_estb_header_t *estbh = &op->establishment.estbh;

    qrv_trace("conn %p: send close notice to %s", (void *)conn, conn->peer_name);
    // Same word and release as a CNR: the notice holds no connection, so its conn stays null.
    op->super.send.opcode            = QRV_PROTO_OP_WORD_CNR;
    op->super.send.xmit_sg           = qrv_proto_xmit_establishment;
    op->super.send.release           = qrv_proto_release_establishment;
    op->reset                        = qrv_proto_internal_op_reset_error;
    op->establishment.conn           = nullptr;
    op->establishment.address.base   = nullptr;
    op->establishment.address.length = 0;

    estbh->protoh.type_flags = QRV_PROTO_PACKET_CREJ | QRV_PROTO_PACKET_FLAG_LF;
    estbh->ep_uuid           = conn->ep->uuids[conn->slot_index];
    estbh->dst_uuid          = conn->peer_uuid;
    estbh->txn_id            = txn_id;
    // The notice always names the out-of-band transport.
    estbh->tl_id             = QRV_TL_OOB;
    estbh->status            = (uint8_t)QRV_PROTO_CONN_CLOSED_STATUS;
    estbh->tm_score          = 0;
    return op;
}

void qrv_proto_conn_send_close_notice(qrv_proto_conn_t *conn) noexcept
{
    // The transaction used is the connection's switch transaction.
    qrv_proto_conn_send_close_notice_txn(conn, conn->switch_txn_id);
}

void qrv_proto_conn_send_close_notice_txn(qrv_proto_conn_t *conn, qrv_tid_t txn_id) noexcept
{
    qrv_proto_internal_op_t *op = qrv_proto_conn_close_notice_op(conn, txn_id);
    qrv_tl_channel_t *channel   = conn->channel;

    /* Holds nothing of the connection: the out-of-band endpoint keeps it
     * going until acknowledged after the connection is gone. */
    queue_push(&channel->txq, &op->super.queue);
    // Sent through the channel's own queue and hook, not the connection's current queue.
    channel->send(channel);
}

void qrv_proto_conn_send_loss_notice(qrv_proto_conn_t *conn) noexcept
{
    qrv_proto_internal_op_t *op = qrv_proto_conn_close_notice_op(conn, conn->switch_txn_id);

    // Addressed to the stored out-of-band address, so it does not depend on conn->channel working.
    qrv_oob_ep_send_to(conn->ep->tl_eps[QRV_TL_OOB], &op->super, conn->peer_oob_address);
}

void qrv_proto_conn_send_cnr(qrv_proto_ep_t *ep, qrv_proto_recv_seg_t *seg, qrv_tid_t txn_id,
                             qrv_tl_id_t tl_id, qrv_proto_ep_uuid_t dst_uuid) noexcept
{
    // A CNR always carries QRV_OK; the transport and transaction of the CREQ are echoed back.
    qrv_proto_ep_answer_creq(ep, seg, QRV_PROTO_PACKET_CNR, txn_id, tl_id, QRV_OK, dst_uuid);
}

void qrv_proto_ep_send_close_notice(qrv_proto_ep_t *ep, qrv_proto_recv_seg_t *seg,
                                    qrv_tid_t txn_id, qrv_proto_ep_uuid_t dst_uuid) noexcept
{
    // A CREJ with the closed status on the out-of-band transport, built like a CNR.
    qrv_proto_ep_answer_creq(ep, seg, QRV_PROTO_PACKET_CREJ, txn_id, QRV_TL_OOB,
                             QRV_PROTO_CONN_CLOSED_STATUS, dst_uuid);
}
