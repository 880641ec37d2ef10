// The receive path of data packets: tagged messages and their reassembly,
// continuation packets, replies, active messages and cancellation. (The
// software put, get and atomics are in proto_recv_sw.)
#include <string.h>

#include <atomic>

#include "qrv/core/qrv.h"
#include "qrv/proto/proto.h"
#include "qrv/proto/proto_match.h"
#include "qrv/proto/proto_recv.h"
#include "qrv/proto/proto_rndv.h"
#include "qrv/proto/proto_send.h"
#include "qrv/util/debug/log.h"

/* Relaxed: qrv_wait only waits for READY and COMPLETED, which completion
 * writes with release order, but the owner's thread may be loading the
 * state meanwhile, so the store must be atomic too. */
static inline void qrv_proto_rreq_set_inprogress(qrv_recv_req_t *rreq)
{
    // The state field is a plain member; std::atomic_ref gives this one store atomic access
    // without changing the field's type or its other users.
    std::atomic_ref<qrv_req_state_t>(rreq->base.state)
            .store(QRV_REQ_INPROGRESS, std::memory_order_relaxed);
}

static inline const char *qrv_proto_conn_tl_name(const qrv_proto_conn_t *conn)
{
    // Indexes the transport name table by the channel's transport id; in this file the name is
    // used only in trace lines.
    return qrv_tl_names[qrv_proto_channel_tl_id(conn->channel)];
}

/* ---- storing data into receives ---- */

void qrv_proto_conn_progress_recv(qrv_proto_conn_t *conn, qrv_recv_req_t *rreq,
                                  qrv_proto_recv_seg_t *seg, const void *data, size_t length,
                                  int last) noexcept
{
    qrv_recv_completion_t *comp = &rreq->completion;

    // qrv_frag_copy_from_mem advances pos and returns how many bytes it stored, which drops below
    // length once the receive's buffer is full. actual_len sums those counts, so a 100-byte buffer
    // fed pieces of 64 and 64 bytes ends at 100 while sender_len stays 128.
    comp->actual_len += qrv_frag_copy_from_mem(&rreq->base, &qrv_rreq_priv(rreq)->pos, data,
                                               length);
    qrv_trace_data("conn %p: stored %zu bytes into req %p, %zu of %zu%s", (void *)conn, length,
                   (void *)rreq, comp->actual_len, comp->sender_len, last ? ", last" : "");
    // Only the last piece completes the receive, and it completes as truncated whenever fewer
    // bytes were stored than sender_len announced, as in the 100-of-128 case.
    if (last) {
        qrv_req_recv_done(rreq, (comp->actual_len < comp->sender_len) ?
                                    QRV_ERR_MESSAGE_TRUNCATED : QRV_OK);
    }
    // The segment is released on every path, so no caller may read seg after this call.
    seg->release(seg);
}

static inline void qrv_proto_conn_seg_done(qrv_proto_conn_t *conn)
{
    // Undoes one increment made when a kept segment was counted; recv_matched calls it once for
    // each segment it consumes.
    --conn->unexp_nsegs;
}

/* The start of a fragmented message's data: behind the header and the u64
 * total length (the packet's minimum length covers both). */
static uint64_t qrv_proto_first_total(const qrv_proto_recv_seg_t *seg, size_t header_len)
{
    uint64_t total;

    // memcpy reads the u64 without assuming that the address behind the header is suitably aligned
    // for a direct load.
    memcpy(&total, (const uint8_t *)seg->data + header_len, sizeof(total));
    return total;
}

void qrv_proto_recv_matched(qrv_proto_conn_t *conn, qrv_proto_recv_seg_t *seg,
                            qrv_recv_req_t *rreq) noexcept
{
    const uint8_t *data = static_cast<const uint8_t *>(seg->data);
    qrv_recv_completion_t *comp = &rreq->completion;
    qrv_proto_recv_seg_t *frag, *next, *last_seg;
    const qrv_proto_eager_sync_header_t *synch;
    const qrv_proto_rts_header_t *rtsh;
    qrv_proto_rndv_sge_t sg;
    size_t header_len;
    int last;

    // A receive still in the EXPECTED state was posted before the message arrived; any other state
    // means the message waited for it.
    qrv_trace_req("matched seg %p to %s req %p ctxid %u tag %08x/%08x/%08x conn %s/%s",
                  (void *)seg, (rreq->base.state == QRV_REQ_EXPECTED) ? "expected" : "unexpected",
                  (void *)rreq, (unsigned)seg->match.ctxid, seg->match.tag, rreq->tag,
                  rreq->tag_mask, conn->peer_name, qrv_proto_conn_tl_name(conn));
    // The completion must be fresh, because the lengths below are set or summed starting from
    // zero.
    qrv_assert(comp->sender_len == 0);
    qrv_assert(comp->actual_len == 0);

    comp->source     = conn;
    comp->sender_tag = seg->match.tag;

    switch (qrv_proto_packet_type(data)) {
    case QRV_PROTO_PACKET_EAGER:
        comp->sender_imm = reinterpret_cast<const qrv_proto_eager_header_t *>(data)->match.imm;
        header_len       = sizeof(qrv_proto_eager_header_t);
        break;
    case QRV_PROTO_PACKET_EAGER_SYNC:
        synch = reinterpret_cast<const qrv_proto_eager_sync_header_t *>(data);
        // The sender of an EAGER_SYNC waits for a SYNC_RESP carrying its transaction id, which is
        // sent as soon as the message is matched, before any data is stored.
        qrv_proto_send_transaction(conn, QRV_PROTO_PACKET_SYNC_RESP, synch->txnh.tid);
        comp->sender_imm = synch->match.imm;
        header_len       = sizeof(qrv_proto_eager_sync_header_t);
        break;
    case QRV_PROTO_PACKET_RNDV_RTS:
        rtsh = reinterpret_cast<const qrv_proto_rts_header_t *>(data);
        // No data travels with an RTS: the receive becomes INPROGRESS, its length comes from the
        // RTS's sg, and the data follows through the rendezvous.
        qrv_proto_rreq_set_inprogress(rreq);
        comp->sender_imm = rtsh->match.imm;
        comp->sender_len = rtsh->sg.length;
        // The reply gets a local copy of sg, so nothing it reads or changes points into the
        // segment released two lines later.
        sg               = rtsh->sg;
        qrv_proto_reply_to_rts(conn, rreq, rtsh->txnh.tid, &sg);
        seg->release(seg);
        qrv_proto_conn_seg_done(conn);
        // Credits are checked after unexp_nsegs has dropped; every return path of this function
        // does the same.
        qrv_proto_conn_check_credits(conn);
        return;
    default:
        // Only EAGER, EAGER_SYNC and RNDV_RTS segments are handed to matching by this file's
        // handlers.
        qrv_fatal("Fatal: unexpected packet type %u", qrv_proto_packet_type(data));
    }

    // A one-packet message: its data is everything behind the header, so a 200-byte EAGER packet
    // yields 200 minus the header size as both the announced and the stored length.
    if (qrv_proto_packet_is_last(data)) {
        comp->sender_len = seg->len - header_len;
        qrv_proto_conn_progress_recv(conn, rreq, seg, data + header_len, comp->sender_len, 1);
        qrv_proto_conn_seg_done(conn);
        qrv_proto_conn_check_credits(conn);
        return;
    }

    // A first fragment carries the total length right after the header, so its own data starts 8
    // bytes later.
    comp->sender_len = qrv_proto_first_total(seg, header_len);
    header_len      += sizeof(uint64_t);
    // The next link is read before progress_recv, which releases seg.
    next             = seg->match.next;
    last_seg         = seg;
    last             = 0;
    qrv_proto_conn_progress_recv(conn, rreq, seg, data + header_len, seg->len - header_len, 0);
    qrv_proto_conn_seg_done(conn);

    // Walks the fragments chained before the match, stopping at a fragment flagged last or at the
    // end of the chain.
    while ((next != nullptr) && !last) {
        frag     = next;
        next     = frag->match.next;
        last     = qrv_proto_packet_is_last(frag->data);
        last_seg = frag;
        // Continuation packets carry one byte in front of their payload, as handle_data also
        // assumes.
        qrv_proto_conn_progress_recv(conn, rreq, frag, (const uint8_t *)frag->data + 1,
                                     frag->len - 1, last);
        qrv_proto_conn_seg_done(conn);
    }

    // The chain ended without a last fragment, so the message is incomplete.
    if (!last) {
        // The rest can still come only if the connection is still receiving this same message,
        // that is, its tail segment is the one just consumed; the receive then takes over from the
        // chain.
        if ((conn->ongoing_recv == QRV_PROTO_CONN_RECV_SEND) &&
            (conn->eager.tail_seg == last_seg)) {
            /* Still arriving: later fragments go straight into the receive. */
            qrv_proto_rreq_set_inprogress(rreq);
            // With eager.rreq set, handle_data stores later DATA packets straight into this
            // receive; a null tail marks that nothing is chained anymore.
            conn->eager.rreq     = rreq;
            conn->eager.tail_seg = nullptr;
        } else {
            /* A peer that started another message before this one ended:
             * the rest will not come. */
            qrv_proto_drop(conn->ep, no_transfer,
                           "message ctx %u tag %08x ended after %zu of %zu bytes",
                           (unsigned)seg->match.ctxid, comp->sender_tag, comp->actual_len,
                           comp->sender_len);
            // The receive ends with whatever was stored.
            qrv_req_recv_done(rreq, (comp->actual_len < comp->sender_len) ?
                                        QRV_ERR_MESSAGE_TRUNCATED : QRV_OK);
        }
    }
    qrv_proto_conn_check_credits(conn);
}

void qrv_proto_recv_probed(qrv_proto_conn_t *conn, const qrv_proto_recv_seg_t *seg,
                           qrv_recv_req_t *rreq) noexcept
{
    const uint8_t *data = static_cast<const uint8_t *>(seg->data);
    qrv_recv_completion_t *comp = &rreq->completion;
    size_t header_len;

    // Only the completion is filled: the segment is neither released nor uncounted, so a later
    // receive can still take the message.
    rreq->base.error = QRV_OK;
    comp->source     = conn;
    // Nothing is stored by a probe, so the stored length reads zero.
    comp->actual_len = 0;
    comp->sender_tag = seg->match.tag;

    switch (qrv_proto_packet_type(data)) {
    case QRV_PROTO_PACKET_EAGER:
        comp->sender_imm = reinterpret_cast<const qrv_proto_eager_header_t *>(data)->match.imm;
        header_len       = sizeof(qrv_proto_eager_header_t);
        break;
    case QRV_PROTO_PACKET_EAGER_SYNC:
        comp->sender_imm =
            reinterpret_cast<const qrv_proto_eager_sync_header_t *>(data)->match.imm;
        header_len = sizeof(qrv_proto_eager_sync_header_t);
        break;
    case QRV_PROTO_PACKET_RNDV_RTS:
        comp->sender_imm = reinterpret_cast<const qrv_proto_rts_header_t *>(data)->match.imm;
        // For an RTS, the length comes from its sg; nothing else in the packet is needed.
        comp->sender_len = reinterpret_cast<const qrv_proto_rts_header_t *>(data)->sg.length;
        return;
    default:
        qrv_fatal("Fatal: unexpected packet type %u", qrv_proto_packet_type(data));
    }

    // The same length rule as recv_matched: the payload size for a one-packet message, or
    // otherwise the total stored after the first header.
    comp->sender_len = qrv_proto_packet_is_last(data) ? (seg->len - header_len)
                                                      : qrv_proto_first_total(seg, header_len);
}

/* ---- tagged messages ---- */

static void qrv_proto_seg_set_match(qrv_proto_recv_seg_t *seg, const qrv_proto_match_key_t *key)
{
    // A null link starts a fresh chain, which handle_data extends with later fragments.
    seg->match.next  = nullptr;
    seg->match.tag   = key->tag;
    seg->match.ctxid = key->ctxid;
}

/* The first packet of a fragmented EAGER or EAGER_SYNC: kept until matched,
 * its fragments chained behind it. */
static void qrv_proto_begin_send_recv(qrv_proto_conn_t *conn, qrv_proto_recv_seg_t *seg)
{
    // SEND routes later DATA packets to handle_data's SEND case; with no receive yet, they are
    // chained behind tail_seg until recv_matched takes them.
    conn->ongoing_recv   = QRV_PROTO_CONN_RECV_SEND;
    conn->eager.rreq     = nullptr;
    conn->eager.tail_seg = seg;
}

static void qrv_proto_handle_eager(qrv_proto_conn_t *conn, qrv_proto_recv_seg_t *seg)
{
    const auto *hdr = static_cast<const qrv_proto_eager_header_t *>(seg->data);
    qrv_recv_completion_t *comp;
    qrv_recv_req_t *rreq;
    size_t length;

    // The match key is copied into the segment, so matching can use it without knowing the packet
    // type.
    qrv_proto_seg_set_match(seg, &hdr->match);
    if (!qrv_proto_packet_is_last(hdr)) {
        // The state is set before matching, because recv_matched checks ongoing_recv and tail_seg
        // to decide whether the receive may take over later fragments.
        qrv_proto_begin_send_recv(conn, seg);
        ++conn->unexp_nsegs;
        qrv_proto_match_recv_seg(conn, seg);
        return;
    }

    /* One packet: straight from the transport's segment into the receive. */
    rreq = __qrv_proto_match_exp(conn, hdr->match.ctxid, hdr->match.tag);
    if (rreq == nullptr) {
        ++conn->unexp_nsegs;
        qrv_proto_queue_unexp(conn, seg);
        return;
    }

    qrv_trace_req("matched seg %p to expected req %p ctxid %u tag %08x/%08x/%08x conn %s/%s",
                  (void *)seg, (void *)rreq, (unsigned)hdr->match.ctxid, hdr->match.tag,
                  rreq->tag, rreq->tag_mask, conn->peer_name, qrv_proto_conn_tl_name(conn));
    // The payload is everything behind the header: a 300-byte packet with a 16-byte header gives
    // 284 bytes.
    length           = seg->len - sizeof(*hdr);
    comp             = &rreq->completion;
    comp->source     = conn;
    comp->sender_tag = hdr->match.tag;
    comp->sender_imm = hdr->match.imm;
    comp->sender_len = length;
    comp->actual_len = qrv_frag_copy_from_mem(&rreq->base, &qrv_rreq_priv(rreq)->pos, hdr + 1,
                                              length);
    // Truncated when the receive's buffer held less than the packet's payload.
    qrv_req_recv_done(rreq, (comp->actual_len < length) ? QRV_ERR_MESSAGE_TRUNCATED : QRV_OK);
    seg->release(seg);
}

static void qrv_proto_handle_eager_sync(qrv_proto_conn_t *conn, qrv_proto_recv_seg_t *seg)
{
    const auto *hdr = static_cast<const qrv_proto_eager_sync_header_t *>(seg->data);

    // A one-packet EAGER_SYNC also goes through matching, since recv_matched is what sends its
    // SYNC_RESP.
    qrv_proto_seg_set_match(seg, &hdr->match);
    if (!qrv_proto_packet_is_last(hdr)) {
        qrv_proto_begin_send_recv(conn, seg);
    }
    // Counted before matching, because recv_matched decrements the count for each segment it
    // consumes.
    ++conn->unexp_nsegs;
    qrv_proto_match_recv_seg(conn, seg);
}

static void qrv_proto_handle_rts(qrv_proto_conn_t *conn, qrv_proto_recv_seg_t *seg)
{
    const auto *hdr = static_cast<const qrv_proto_rts_header_t *>(seg->data);

    // An RTS is always kept and matched; recv_matched starts the rendezvous once a receive takes
    // it.
    qrv_proto_seg_set_match(seg, &hdr->match);
    ++conn->unexp_nsegs;
    qrv_proto_match_recv_seg(conn, seg);
}

/* ---- active messages ---- */

static void qrv_proto_deliver_am(qrv_proto_conn_t *conn, qrv_proto_recv_seg_t *seg,
                                 qrv_hid_t hid, qrv_imm_t imm, void *data, size_t length,
                                 size_t offset, int last)
{
    qrv_h context = qrv_proto_conn_context(conn);
    const qrv_am_handler_map_t *map;

    // hid comes from the packet, so it is range-checked before it indexes amh_map.
    if (hid >= QRV_PROTO_AM_HANDLERS_MAX) {
        qrv_debug("invalid active message handler id %u", (unsigned)hid);
        seg->release(seg);
        return;
    }
    map = &context->amh_map[hid];
    if (map->cb == nullptr) {
        qrv_debug("no active message handler for id %u", (unsigned)hid);
        seg->release(seg);
        return;
    }

    // Handlers flagged CONTEXT_SAFE run right here on the receive path and the segment is
    // released. For all others, the segment is queued on am_q with what qrv_proto_call_am needs,
    // and it stays alive until that call.
    if ((map->flags & QRV_AM_FLAG_CONTEXT_SAFE) == QRV_AM_FLAG_CONTEXT_SAFE) {
        qrv_trace_req("calling active message handler id %u", (unsigned)hid);
        map->cb(conn, imm, data, length, offset, last ? QRV_PROTO_PACKET_FLAG_LF : 0);
        seg->release(seg);
        return;
    }

    qrv_trace("storing active message event: hid %u", (unsigned)hid);
    // The stored fields hold the values of this piece; the packet alone does not carry offset, hid
    // or imm for DATA continuations.
    seg->am.conn   = conn;
    seg->am.offset = offset;
    seg->am.imm    = imm;
    seg->am.hid    = hid;
    queue_push(&context->am_q, &seg->queue);
}

static void qrv_proto_handle_am(qrv_proto_conn_t *conn, qrv_proto_recv_seg_t *seg)
{
    auto *hdr     = static_cast<qrv_proto_am_header_t *>(seg->data);
    size_t length = seg->len - sizeof(*hdr);
    int last      = qrv_proto_packet_is_last(hdr);
    qrv_hid_t hid = hdr->hid;
    qrv_imm_t imm = hdr->imm;

    // A first fragment records hid, imm and the running offset, so that handle_data delivers the
    // following DATA packets as pieces of the same message. A 1000-byte first piece makes the next
    // piece's offset 1000.
    if (!last) {
        conn->ongoing_recv = QRV_PROTO_CONN_RECV_AM;
        conn->am.offset    = length;
        conn->am.hid       = hid;
        conn->am.imm       = imm;
    }
    // The first piece always starts at offset 0.
    qrv_proto_deliver_am(conn, seg, hid, imm, hdr + 1, length, 0, last);
}

void qrv_proto_call_am(qrv_proto_recv_seg_t *seg) noexcept
{
    qrv_proto_conn_t *conn = seg->am.conn;
    qrv_h context          = qrv_proto_conn_context(conn);
    // The handler is looked up again at call time, by the hid stored with the segment.
    qrv_am_handler_t cb    = context->amh_map[seg->am.hid].cb;
    uint8_t *data          = static_cast<uint8_t *>(seg->data);
    size_t header_len;

    // A stored message is either the AM packet itself or a DATA continuation, and their headers
    // differ in size.
    switch (qrv_proto_packet_type(data)) {
    case QRV_PROTO_PACKET_AM:
        header_len = sizeof(qrv_proto_am_header_t);
        break;
    case QRV_PROTO_PACKET_DATA:
        header_len = sizeof(qrv_proto_header_t);
        break;
    default:
        qrv_fatal("stored active message %p of packet type %u", (void *)seg,
                  qrv_proto_packet_type(data));
    }

    /* The handler may have been removed since the message was stored. */
    if (cb == nullptr) {
        qrv_debug("no active message handler for id %u", (unsigned)seg->am.hid);
    } else {
        qrv_trace_req("calling active message handler id %u", (unsigned)seg->am.hid);
        // The handler receives the packet's LF bit as its last flag.
        cb(conn, seg->am.imm, data + header_len, seg->len - header_len, seg->am.offset,
           *data & QRV_PROTO_PACKET_FLAG_LF);
    }
    // The segment queued by deliver_am is released only here, after the handler has run or been
    // skipped.
    seg->release(seg);
}

/* ---- replies ---- */

static inline qrv_tid_t qrv_proto_seg_tid(const qrv_proto_recv_seg_t *seg)
{
    // The transaction id sits in the transaction header at the start of the packet.
    return static_cast<const qrv_proto_txn_header_t *>(seg->data)->tid;
}

static qrv_send_req_t *qrv_proto_get_sreq(qrv_proto_conn_t *conn, qrv_proto_recv_seg_t *seg,
                                          const char *name)
{
    // The transaction is looked up by id and packet type; with none found, the callers release the
    // packet and change nothing.
    qrv_proto_txn_t *txn = qrv_proto_ep_get_txn(conn->ep, qrv_proto_seg_tid(seg),
                                                qrv_proto_packet_type(seg->data), name);

    return (txn != nullptr) ? qrv_sreq_from_txn(txn) : nullptr;
}

static qrv_recv_req_t *qrv_proto_get_rreq(qrv_proto_conn_t *conn, qrv_proto_recv_seg_t *seg,
                                          const char *name)
{
    qrv_proto_txn_t *txn = qrv_proto_ep_get_txn(conn->ep, qrv_proto_seg_tid(seg),
                                                qrv_proto_packet_type(seg->data), name);

    return (txn != nullptr) ? qrv_rreq_from_txn(txn) : nullptr;
}

static void qrv_proto_handle_sync_resp(qrv_proto_conn_t *conn, qrv_proto_recv_seg_t *seg)
{
    qrv_send_req_t *sreq = qrv_proto_get_sreq(conn, seg, "sync response");

    if (sreq != nullptr) {
        // A SYNC_RESP ends the synchronous send successfully.
        qrv_proto_sreq_release_txn(sreq, QRV_OK);
    }
    seg->release(seg);
}

static void qrv_proto_handle_atomic_resp(qrv_proto_conn_t *conn, qrv_proto_recv_seg_t *seg)
{
    qrv_send_req_t *sreq = qrv_proto_get_sreq(conn, seg, "atomic response");
    size_t length        = seg->len - sizeof(qrv_proto_txn_header_t);
    size_t width;
    qrv_frag_pos_t pos;

    if (sreq == nullptr) {
        seg->release(seg);
        return;
    }

    /* The old value is as wide as the operand: never more is stored. */
    width = (size_t)1 << (sreq->op.atomic.order & 3);
    if (length != width) {
        qrv_proto_drop(conn->ep, bad_length, "ATOMIC_RESP %u of %zu bytes for a %zu-byte atomic",
                       qrv_proto_seg_tid(seg), length, width);
    }
    qrv_frag_pos_init(&pos);
    // At most width bytes are copied, so a longer reply never writes past the operand's size.
    qrv_frag_copy_from_mem(&sreq->base, &pos, (const uint8_t *)seg->data + 5,
                           qrv_min(length, width));
    // Any length other than width ends the atomic with an I/O error, even after the shorter copy.
    qrv_proto_sreq_release_txn(sreq, (length == width) ? QRV_OK : QRV_ERR_IO_ERROR);
    seg->release(seg);
}

/* Where a get's reply stands: a one-packet reply keeps it on the stack, so
 * that it never disturbs another message still arriving on the connection. */
struct qrv_proto_get_progress {
    // The copy position within the get's buffer.
    qrv_frag_pos_t *pos;
    // Bytes received so far, compared with data_size after the last piece.
    uint64_t       *received;
};

/* Stores a piece of a get's reply; after the last one the get ends, with an
 * error when the reply was not exactly as long as the get. */
static void qrv_proto_get_resp_progress(qrv_proto_conn_t *conn, qrv_send_req_t *sreq,
                                        qrv_proto_get_progress progress, const void *data,
                                        size_t length, int last)
{
    // data_size is the length the get asked for.
    size_t size = qrv_sreq_priv(sreq)->data_size;

    *progress.received += length;
    qrv_frag_copy_from_mem(&sreq->base, progress.pos, data, length);
    if (!last) {
        return;
    }

    // A get of 4096 bytes answered with 4000 in total ends with an I/O error; only an exact match
    // succeeds.
    if (*progress.received != size) {
        qrv_proto_drop(conn->ep, bad_length, "GET_RESP of %lu bytes for a get of %zu bytes",
                       (unsigned long)*progress.received, size);
        qrv_proto_sreq_release_txn(sreq, QRV_ERR_IO_ERROR);
    } else {
        qrv_proto_sreq_release_txn(sreq, QRV_OK);
    }
}

static void qrv_proto_handle_get_resp(qrv_proto_conn_t *conn, qrv_proto_recv_seg_t *seg)
{
    qrv_send_req_t *sreq = qrv_proto_get_sreq(conn, seg, "get response");
    int last             = qrv_proto_packet_is_last(seg->data);
    qrv_frag_pos_t pos;
    // A one-packet reply counts on these locals and leaves conn->getresp untouched.
    uint64_t received = 0;
    qrv_proto_get_progress progress{&pos, &received};

    if (sreq == nullptr) {
        // If more fragments follow, CANCELED makes handle_data discard them until the last one.
        if (!last) {
            conn->ongoing_recv = QRV_PROTO_CONN_RECV_CANCELED;
        }
        seg->release(seg);
        return;
    }

    if (!last) {
        // A fragmented reply keeps its progress in the connection, where handle_data continues it
        // with each DATA packet.
        conn->ongoing_recv     = QRV_PROTO_CONN_RECV_GET_RESP;
        conn->getresp.sreq     = sreq;
        conn->getresp.received = 0;
        progress               = {&conn->getresp.pos, &conn->getresp.received};
    }
    // The position is initialised wherever progress points, on the stack or in conn->getresp.
    qrv_frag_pos_init(progress.pos);
    qrv_proto_get_resp_progress(conn, sreq, progress, (const uint8_t *)seg->data + 5,
                                seg->len - sizeof(qrv_proto_txn_header_t), last);
    seg->release(seg);
}

/* ---- rendezvous replies ---- */

static void qrv_proto_handle_rts_resp(qrv_proto_conn_t *conn, qrv_proto_recv_seg_t *seg)
{
    const auto *hdr      = static_cast<const qrv_proto_rts_resp_header_t *>(seg->data);
    qrv_send_req_t *sreq = qrv_proto_get_sreq(conn, seg, "rts response");
    qrv_proto_rndv_sge_t sg;
    qrv_tid_t rtid;

    if (sreq != nullptr) {
        // The transaction flag is cleared before the rendezvous data is sent for this request.
        qrv_sreq_priv(sreq)->flags &= ~QRV_PROTO_SREQ_FLAG_ON_TXN;
        rtid = hdr->rtid;
        // sg is copied out of the packet before the send; the segment is released afterward.
        sg   = hdr->sg;
        qrv_proto_send_rndv_data(conn, sreq, rtid, &sg);
    }
    seg->release(seg);
}

static void qrv_proto_handle_rndv_data(qrv_proto_conn_t *conn, qrv_proto_recv_seg_t *seg)
{
    qrv_recv_req_t *rreq = qrv_proto_get_rreq(conn, seg, "rndv data");
    int last             = qrv_proto_packet_is_last(seg->data);

    if (rreq == nullptr) {
        // Without a receive, further fragments of this data are discarded through CANCELED.
        if (!last) {
            conn->ongoing_recv = QRV_PROTO_CONN_RECV_CANCELED;
        }
        seg->release(seg);
        return;
    }

    // The receive's memory region is released before any data is stored by packet copy.
    qrv_proto_rreq_release_mem_region(conn, rreq);
    if (!last) {
        // Later DATA packets go to this receive through handle_data's RNDV_DATA case.
        conn->ongoing_recv = QRV_PROTO_CONN_RECV_RNDV_DATA;
        conn->rndv.rreq    = rreq;
    }
    qrv_proto_conn_progress_recv(conn, rreq, seg, (const uint8_t *)seg->data + 5,
                                 seg->len - sizeof(qrv_proto_txn_header_t), last);
}

static void qrv_proto_handle_rndv_send_done(qrv_proto_conn_t *conn, qrv_proto_recv_seg_t *seg)
{
    qrv_recv_req_t *rreq = qrv_proto_get_rreq(conn, seg, "rndv send done");

    if (rreq != nullptr) {
        // Completing the receive is the whole effect; the packet carries nothing else that is
        // used.
        qrv_proto_complete_rndv_rdma_recv(rreq);
    }
    seg->release(seg);
}

static void qrv_proto_handle_sw_rdma_done(qrv_proto_conn_t *conn, qrv_proto_recv_seg_t *seg)
{
    const auto *hdr        = static_cast<const qrv_proto_sw_rdma_done_header_t *>(seg->data);
    qrv_recv_req_t *rreq   = qrv_proto_get_rreq(conn, seg, "rndv send done");
    qrv_tl_channel_t *channel = conn->channel;
    size_t alignment       = channel->ep->alignment;
    uintptr_t start;
    size_t head;

    if (rreq == nullptr) {
        seg->release(seg);
        return;
    }

    /* The head bytes the aligned write could not cover, within both the
     * packet and the receive buffer. */
    start = (uintptr_t)rreq->base.data.buffer.ptr;
    // Only a plain buffer with an unaligned start has head bytes. If start % 8 is 3 with alignment
    // 8, head is 5 bytes copied from the packet, clamped by the packet's payload and by the
    // buffer's length.
    if ((rreq->base.data_type == QRV_REQ_DATA_BUFFER) && (alignment > 1) &&
        ((start % alignment) != 0)) {
        head = alignment - (start % alignment);
        head = qrv_min(head, (size_t)(seg->len - sizeof(*hdr)));
        head = qrv_min(head, rreq->base.data.buffer.length);
        memcpy((void *)start, hdr + 1, head);
    }
    // The transport hook is optional; when present, it is given the rkey carried in the packet.
    if (channel->ep->tl->channel_sw_rdma_release != nullptr) {
        channel->ep->tl->channel_sw_rdma_release(channel, hdr->rkey);
    }
    qrv_proto_complete_rndv_rdma_recv(rreq);
    seg->release(seg);
}

static void qrv_proto_handle_rndv_recv_done(qrv_proto_conn_t *conn, qrv_proto_recv_seg_t *seg)
{
    qrv_send_req_t *sreq = qrv_proto_get_sreq(conn, seg, "rndv recv done");

    if (sreq != nullptr) {
        // Clears the send's memory region before counting one RDMA-read rendezvous and completing
        // the send successfully.
        qrv_proto_sreq_clear_mem_region(sreq);
        qrv_proto_conn_stat_add(conn, QRV_PROTO_CONN_STAT_RNDV_RDMA_READ, 1);
        qrv_req_send_done(sreq, QRV_OK);
    }
    seg->release(seg);
}

/* A refused get or fetching atomic ends with the target's reason; a status
 * that is no error of ours (a confused peer) still ends it with one. */
static void qrv_proto_handle_txn_nak(qrv_proto_conn_t *conn, qrv_proto_recv_seg_t *seg)
{
    qrv_send_req_t *sreq = qrv_proto_get_sreq(conn, seg, "refusal");
    qrv_proto_txn_nak_header_t nak;
    qrv_error_t status;

    if (sreq != nullptr) {
        // The header is copied out of the packet before its status field is read.
        memcpy(&nak, seg->data, sizeof(nak));
        status = (qrv_error_t)nak.status;
        // A status of OK, or one beyond the known error range, becomes an I/O error, so a refusal
        // never completes as success.
        if ((status == QRV_OK) || (status >= QRV_ERR_LAST)) {
            status = QRV_ERR_IO_ERROR;
        }
        qrv_trace_req("send request %p refused by the target: %s", (void *)sreq,
                      qrv_error_string(status));
        qrv_proto_sreq_release_txn(sreq, status);
    }
    seg->release(seg);
}

/* ---- cancellation ---- */

static void qrv_proto_handle_cancel(qrv_proto_conn_t *conn, qrv_proto_recv_seg_t *seg)
{
    qrv_tid_t tid = qrv_proto_seg_tid(seg);
    qrv_proto_recv_seg_t *msg;
    queue_iter_t iter;
    unsigned type;

    // The tid was copied first, so the CANCEL packet itself can be released before the search.
    seg->release(seg);

    // Searches the unexpected queue for a kept EAGER_SYNC or RTS whose transaction id matches;
    // these are the only types checked.
    for (iter = queue_iter_begin(&conn->unexp_q); !queue_iter_end(&conn->unexp_q, iter);
         iter = queue_iter_next(iter)) {
        msg  = reinterpret_cast<qrv_proto_recv_seg_t *>(*iter);
        type = qrv_proto_packet_type(msg->data);
        if (((type == QRV_PROTO_PACKET_EAGER_SYNC) || (type == QRV_PROTO_PACKET_RNDV_RTS)) &&
            (qrv_proto_seg_tid(msg) == tid)) {
            queue_del_iter(&conn->unexp_q, iter);
            // Adding (uint64_t)-1 lowers the queue-length statistic by one through unsigned
            // wraparound.
            qrv_proto_conn_stat_add(conn, QRV_PROTO_CONN_STAT_UNEXP_Q_LEN, (uint64_t)-1);
            qrv_proto_send_transaction(conn, QRV_PROTO_PACKET_CANCEL_ACK, tid);
            qrv_trace_req("removing canceled seg %p fron unexp queue", (void *)msg);
            // Releases the message together with any fragments chained behind it.
            qrv_proto_release_recv_seg(conn, msg);
            // Only the first match is removed and acknowledged.
            return;
        }
    }
    // When no message is found, no CANCEL_ACK is sent.
    qrv_trace("failed to cancel request tid %u, not found", (unsigned)tid);
}

static void qrv_proto_handle_cancel_ack(qrv_proto_conn_t *conn, qrv_proto_recv_seg_t *seg)
{
    qrv_send_req_t *sreq = qrv_proto_get_sreq(conn, seg, "canceled send");

    if (sreq != nullptr) {
        // An acknowledged cancel ends the send with CANCELED.
        qrv_proto_sreq_release_txn(sreq, QRV_ERR_CANCELED);
    }
    seg->release(seg);
}

/* ---- continuation packets ---- */

static void qrv_proto_handle_data(qrv_proto_conn_t *conn, qrv_proto_recv_seg_t *seg)
{
    qrv_proto_recv_type_t ongoing = conn->ongoing_recv;
    uint8_t *data                 = static_cast<uint8_t *>(seg->data);
    // A DATA packet's payload follows a single byte.
    size_t length                 = seg->len - 1;
    int last                      = qrv_proto_packet_is_last(data);
    qrv_proto_recv_seg_t *tail;

    // A last packet resets the state before the switch, which works from the saved value.
    if (last) {
        conn->ongoing_recv = QRV_PROTO_CONN_RECV_NONE;
    }

    switch (ongoing) {
    case QRV_PROTO_CONN_RECV_SEND:
        if (conn->eager.rreq != nullptr) {
            qrv_proto_conn_progress_recv(conn, conn->eager.rreq, seg, data + 1, length, last);
            break;
        }
        // No receive yet: the fragment joins the chain behind the tail and is counted like the
        // first segment; a last fragment leaves no tail.
        tail                 = conn->eager.tail_seg;
        tail->match.next     = seg;
        seg->match.next      = nullptr;
        conn->eager.tail_seg = last ? nullptr : seg;
        ++conn->unexp_nsegs;
        break;
    case QRV_PROTO_CONN_RECV_PUT:
        // The put continuation takes ownership of the segment.
        qrv_proto_handle_sw_put_data(conn, seg, last);
        break;
    case QRV_PROTO_CONN_RECV_GET_RESP:
        qrv_proto_get_resp_progress(conn, conn->getresp.sreq,
                                    {&conn->getresp.pos, &conn->getresp.received}, data + 1,
                                    length, last);
        // Progress only copies data, so the segment is released here.
        seg->release(seg);
        break;
    case QRV_PROTO_CONN_RECV_AM:
        qrv_proto_deliver_am(conn, seg, conn->am.hid, conn->am.imm, data + 1, length,
                             conn->am.offset, last);
        // The offset advances after delivery, so each piece sees the offset of its own first byte.
        conn->am.offset += length;
        break;
    case QRV_PROTO_CONN_RECV_RNDV_DATA:
        qrv_proto_conn_progress_recv(conn, conn->rndv.rreq, seg, data + 1, length, last);
        break;
    case QRV_PROTO_CONN_RECV_CANCELED:
        // Fragments of a message without a target are discarded; the state stays CANCELED until a
        // last packet resets it.
        seg->release(seg);
        break;
    default:
        // A DATA packet with no message in progress, for example after a last packet reset the
        // state to NONE, is dropped.
        qrv_proto_drop(conn->ep, no_transfer, "DATA of %u bytes without a message in progress",
                       seg->len);
        seg->release(seg);
        break;
    }
}

/*
 * A first fragment while another message is still arriving: the peer broke
 * the rule that fragments of one message follow each other. Neither message
 * can be trusted: what the earlier one stored stays (a receive ends
 * truncated, a get with an error) and the rest of the new one is dropped.
 */
static void qrv_proto_conn_abort_recv(qrv_proto_conn_t *conn, qrv_proto_recv_seg_t *seg)
{
    // Stays null when there is no matched receive to end.
    qrv_recv_req_t *rreq = nullptr;

    qrv_proto_drop(conn->ep, no_transfer, "%s while a fragmented message is arriving (%d)",
                   qrv_proto_packet_type_str(qrv_proto_packet_type(seg->data)),
                   (int)conn->ongoing_recv);
    // Each kind of interrupted transfer is ended in its own way; any other state only moves to
    // CANCELED.
    switch (conn->ongoing_recv) {
    case QRV_PROTO_CONN_RECV_SEND:
        /* An unmatched message keeps what arrived; its receive ends it. */
        rreq = conn->eager.rreq;
        break;
    case QRV_PROTO_CONN_RECV_RNDV_DATA:
        rreq = conn->rndv.rreq;
        break;
    case QRV_PROTO_CONN_RECV_GET_RESP:
        qrv_proto_sreq_release_txn(conn->getresp.sreq, QRV_ERR_IO_ERROR);
        break;
    case QRV_PROTO_CONN_RECV_PUT:
        /* Its requester waits for an answer that its end would have given. */
        if (conn->put.sync) {
            qrv_proto_send_txn_nak(conn, conn->put.tid, QRV_ERR_IO_ERROR);
        }
        break;
    default:
        break;
    }
    // Only a receive already matched to the message is ended here, as truncated.
    if (rreq != nullptr) {
        qrv_req_recv_done(rreq, QRV_ERR_MESSAGE_TRUNCATED);
    }
    // CANCELED makes handle_data discard the new message's later fragments until its last one.
    conn->ongoing_recv = QRV_PROTO_CONN_RECV_CANCELED;
    // The interrupting first fragment is released, so its message is never started.
    seg->release(seg);
}

void qrv_proto_conn_process_data(qrv_proto_conn_t *conn, qrv_proto_recv_seg_t *seg) noexcept
{
    unsigned type = qrv_proto_packet_type(seg->data);

    // Only a first fragment, not flagged last, that would start a new transfer counts as
    // interrupting. One-packet messages, DATA continuations and request or reply packets pass
    // through while a transfer is active.
    if (!qrv_proto_packet_is_last(seg->data) &&
        (conn->ongoing_recv != QRV_PROTO_CONN_RECV_NONE) &&
        (conn->ongoing_recv != QRV_PROTO_CONN_RECV_CANCELED)) {
        switch (type) {
        case QRV_PROTO_PACKET_EAGER:
        case QRV_PROTO_PACKET_EAGER_SYNC:
        case QRV_PROTO_PACKET_PUT:
        case QRV_PROTO_PACKET_PUT_SYNC:
        case QRV_PROTO_PACKET_GET_RESP:
        case QRV_PROTO_PACKET_AM:
        case QRV_PROTO_PACKET_RNDV_DATA:
            qrv_proto_conn_abort_recv(conn, seg);
            return;
        default:
            break;
        }
    }

    // Each handler takes ownership of seg, and every path releases it, keeps it or hands it on.
    switch (type) {
    case QRV_PROTO_PACKET_EAGER:
        qrv_proto_handle_eager(conn, seg);
        break;
    case QRV_PROTO_PACKET_PUT:
        qrv_proto_handle_sw_put(conn, seg);
        break;
    case QRV_PROTO_PACKET_PUT_SYNC:
        qrv_proto_handle_sw_put_sync(conn, seg);
        break;
    case QRV_PROTO_PACKET_GET_REQ:
        qrv_proto_handle_sw_get(conn, seg);
        break;
    case QRV_PROTO_PACKET_GET_RESP:
        qrv_proto_handle_get_resp(conn, seg);
        break;
    case QRV_PROTO_PACKET_AM:
        qrv_proto_handle_am(conn, seg);
        break;
    case QRV_PROTO_PACKET_ATOMIC_ADD:
    case QRV_PROTO_PACKET_ATOMIC_FADD:
    case QRV_PROTO_PACKET_ATOMIC_SWAP:
    case QRV_PROTO_PACKET_ATOMIC_CSWAP:
        qrv_proto_handle_sw_atomic(conn, seg);
        break;
    case QRV_PROTO_PACKET_ATOMIC_RESP:
        qrv_proto_handle_atomic_resp(conn, seg);
        break;
    case QRV_PROTO_PACKET_DATA:
        qrv_proto_handle_data(conn, seg);
        break;
    case QRV_PROTO_PACKET_EAGER_SYNC:
        qrv_proto_handle_eager_sync(conn, seg);
        break;
    case QRV_PROTO_PACKET_SYNC_RESP:
        qrv_proto_handle_sync_resp(conn, seg);
        break;
    case QRV_PROTO_PACKET_RNDV_RTS:
        qrv_proto_handle_rts(conn, seg);
        break;
    case QRV_PROTO_PACKET_RNDV_RESP:
        qrv_proto_handle_rts_resp(conn, seg);
        break;
    case QRV_PROTO_PACKET_RNDV_DATA:
        qrv_proto_handle_rndv_data(conn, seg);
        break;
    case QRV_PROTO_PACKET_RNDV_SEND_DONE:
        qrv_proto_handle_rndv_send_done(conn, seg);
        break;
    case QRV_PROTO_PACKET_RNDV_RECV_DONE:
        qrv_proto_handle_rndv_recv_done(conn, seg);
        break;
    case QRV_PROTO_PACKET_RNDV_SW_RDMA_DONE:
        qrv_proto_handle_sw_rdma_done(conn, seg);
        break;
    case QRV_PROTO_PACKET_CANCEL:
        qrv_proto_handle_cancel(conn, seg);
        break;
    case QRV_PROTO_PACKET_CANCEL_ACK:
        qrv_proto_handle_cancel_ack(conn, seg);
        break;
    case QRV_PROTO_PACKET_TXN_NAK:
        qrv_proto_handle_txn_nak(conn, seg);
        break;
    default:
        // Unknown packet types are logged at most once a second per endpoint and then dropped.
        qrv_log_ratelimited(&conn->ep->drop_log.bad_type, QRV_LOG_LEVEL_ERROR,
                            "invalid proto packet type: %d", (int)type);
        seg->release(seg);
        break;
    }
}
