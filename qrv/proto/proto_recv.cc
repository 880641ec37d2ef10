// Entry of received segments: checks, establishment packets, and the
// release of kept segments.
#include "qrv/proto/proto_recv.h"

#include <string.h>

#include "qrv/core/qrv.h"
#include "qrv/proto/proto.h"
#include "qrv/proto/proto_conn.h"
#include "qrv/proto/proto_send.h"
#include "qrv/util/debug/log.h"
#include "qrv/util/debug/log_ratelimit.h"

/* An establishment packet, copied out of its segment: the handlers may
 * destroy the channel that delivered it. */
typedef struct qrv_proto_estb_packet {
    qrv_proto_conn_estb_header_t hdr;
    uint8_t                      address[QRV_PROTO_CHANNEL_ADDRESS_MAX];
} qrv_proto_estb_packet_t;

/* Whether a segment holds a whole packet of a known type. */
static int qrv_proto_check_packet(qrv_proto_ep_t *ep, const qrv_proto_recv_seg_t *seg)
{
    size_t min_length;

    if (seg->len == 0) {
        qrv_proto_drop(ep, empty, "empty segment");
        return 0;
    }
    min_length = qrv_proto_packet_min_length(seg->data);
    if (min_length == 0) {
        qrv_log_ratelimited(&ep->drop_log.bad_type, QRV_LOG_LEVEL_ERROR,
                            "invalid proto packet type: %d",
                            (int)qrv_proto_packet_type(seg->data));
        return 0;
    }
    if (seg->len < min_length) {
        qrv_proto_drop(ep, short_packet, "%s of %u bytes, shorter than its header (%zu bytes)",
                       qrv_proto_packet_type_str(qrv_proto_packet_type(seg->data)), seg->len,
                       min_length);
        return 0;
    }
    return 1;
}

/*
 * Copies an establishment packet. The transport must be one of ours, and
 * the channel address of a CREQ or CREP must lie inside the packet. A CREQ
 * for a transport the endpoint does not run is kept (without its address):
 * it is answered with a reject.
 */
static int qrv_proto_estb_copy(qrv_proto_ep_t *ep, const qrv_proto_recv_seg_t *seg,
                               qrv_proto_estb_packet_t *packet)
{
    unsigned type = qrv_proto_packet_type(seg->data);
    const qrv_tl_ep_t *tl_ep;
    size_t address_len;

    memcpy(&packet->hdr, seg->data, sizeof(packet->hdr));
    if (packet->hdr.tl_id >= QRV_TL_LAST) {
        qrv_proto_drop(ep, bad_transport, "%s from 0x%lx names transport %u",
                       qrv_proto_packet_type_str(type),
                       (unsigned long)packet->hdr.ep_uuid, packet->hdr.tl_id);
        return 0;
    }
    if ((type != QRV_PROTO_PACKET_CREQ) && (type != QRV_PROTO_PACKET_CREP)) {
        return 1;
    }

    tl_ep = ep->tl_eps[packet->hdr.tl_id];
    if (tl_ep == nullptr) {
        if (type == QRV_PROTO_PACKET_CREP) {
            qrv_proto_drop(ep, bad_transport,
                           "CREP from 0x%lx for transport %s, which is not enabled",
                           (unsigned long)packet->hdr.ep_uuid, qrv_tl_names[packet->hdr.tl_id]);
            return 0;
        }
        return 1;
    }

    address_len = tl_ep->tl->address_len;
    if (seg->len < sizeof(packet->hdr) + address_len) {
        qrv_proto_drop(ep, short_address,
                       "%s of %u bytes from 0x%lx, too short for a %s address of %zu bytes",
                       qrv_proto_packet_type_str(type), seg->len,
                       (unsigned long)packet->hdr.ep_uuid, qrv_tl_names[packet->hdr.tl_id],
                       address_len);
        return 0;
    }
    memcpy(packet->address, (const uint8_t *)seg->data + sizeof(packet->hdr), address_len);
    return 1;
}

static void qrv_proto_conn_handle_estb(qrv_proto_conn_t *conn,
                                       const qrv_proto_estb_packet_t *packet)
{
    const qrv_proto_conn_estb_header_t *hdr = &packet->hdr;
    unsigned type = qrv_proto_packet_type(hdr);
    qrv_tl_id_t tl_id = (qrv_tl_id_t)hdr->tl_id;

    if (hdr->ep_uuid != conn->peer_uuid) {
        qrv_proto_drop(conn->ep, wrong_slot, "%s from 0x%lx on the connection to 0x%lx",
                       qrv_proto_packet_type_str(type),
                       (unsigned long)hdr->ep_uuid, (unsigned long)conn->peer_uuid);
        return;
    }
    /* A CNR's destination is not meaningful; the others must be for the slot
     * of this connection (a peer connected to another of our slots from the
     * same slot of its own is not this connection's peer). */
    if ((type != QRV_PROTO_PACKET_CNR) &&
        (hdr->dst_uuid != conn->ep->uuids[conn->slot_index])) {
        qrv_proto_drop(conn->ep, wrong_slot,
                       "%s from 0x%lx to slot 0x%lx, the connection is of slot 0x%lx",
                       qrv_proto_packet_type_str(type), (unsigned long)hdr->ep_uuid,
                       (unsigned long)hdr->dst_uuid,
                       (unsigned long)conn->ep->uuids[conn->slot_index]);
        return;
    }

    qrv_proto_conn_trace(conn, "got %s from %s to %s", qrv_proto_conn_estbh_packet_name(type),
                         conn->peer_name, qrv_tl_names[tl_id]);

    switch (type) {
    case QRV_PROTO_PACKET_CREQ:
        qrv_proto_conn_handle_creq(conn, hdr->txn_id, tl_id, hdr->tm_score, packet->address);
        break;
    case QRV_PROTO_PACKET_CREP:
        qrv_proto_conn_handle_crep(conn, hdr->txn_id, tl_id, packet->address);
        break;
    case QRV_PROTO_PACKET_CREJ:
        qrv_proto_conn_handle_crej(conn, hdr->txn_id, tl_id, (qrv_error_t)hdr->status);
        break;
    case QRV_PROTO_PACKET_CSTART:
        qrv_proto_conn_handle_cstart(conn, hdr->txn_id, tl_id);
        break;
    case QRV_PROTO_PACKET_CSTART_ACK:
        qrv_proto_conn_handle_cstart_ack(conn, hdr->txn_id, tl_id);
        break;
    case QRV_PROTO_PACKET_CNR:
        qrv_proto_conn_handle_cnr(conn, hdr->txn_id, tl_id);
        break;
    default:
        qrv_fatal("packet type %u is not an establishment packet", type);
    }
}

static int qrv_proto_ep_has_slot(const qrv_proto_ep_t *ep, qrv_proto_ep_uuid_t uuid)
{
    for (unsigned i = 0; i < ep->num_slots; ++i) {
        if (ep->uuids[i] == uuid) {
            return 1;
        }
    }
    return 0;
}

void qrv_proto_ep_process_receive(qrv_proto_ep_t *ep, qrv_proto_recv_seg_t *seg) noexcept
{
    qrv_proto_estb_packet_t packet;
    qrv_proto_conn_t *conn;
    unsigned type;

    if (!qrv_proto_check_packet(ep, seg)) {
        goto out_release;
    }

    type = qrv_proto_packet_type(seg->data);
    if (!qrv_proto_packet_is_estb(type)) {
        qrv_log_ratelimited(&ep->drop_log.bad_type, QRV_LOG_LEVEL_ERROR,
                            "invalid proto packet type: %d", (int)type);
        goto out_release;
    }
    if (!qrv_proto_estb_copy(ep, seg, &packet)) {
        goto out_release;
    }

    conn = qrv_proto_ep_find_conn(ep, packet.hdr.ep_uuid);
    if (conn == nullptr) {
        /* A peer we closed the connection to learns it (its sends end); a
         * peer that connected first is told by the CNR to ask again. The
         * datagram header behind the segment names where to answer, so the
         * segment is released only after. */
        if ((type == QRV_PROTO_PACKET_CREQ) && qrv_proto_ep_has_slot(ep, packet.hdr.dst_uuid) &&
            qrv_proto_ep_is_closed(ep, packet.hdr.ep_uuid)) {
            qrv_proto_ep_send_close_notice(ep, seg, packet.hdr.txn_id, packet.hdr.dst_uuid);
        } else if ((type == QRV_PROTO_PACKET_CREQ) && ep->opts.preconnect &&
                   qrv_proto_ep_has_slot(ep, packet.hdr.dst_uuid)) {
            qrv_proto_conn_send_cnr(ep, seg, packet.hdr.txn_id, (qrv_tl_id_t)packet.hdr.tl_id,
                                    packet.hdr.dst_uuid);
        } else {
            qrv_trace("ep %p: dropping %s from 0x%lx without a connection", (void *)ep,
                      qrv_proto_packet_type_str(type), (unsigned long)packet.hdr.ep_uuid);
        }
        goto out_release;
    }

    seg->release(seg);
    qrv_proto_conn_handle_estb(conn, &packet);
    return;

out_release:
    seg->release(seg);
}

void qrv_proto_conn_process_receive(qrv_proto_conn_t *conn, qrv_proto_recv_seg_t *seg,
                                    void *data) noexcept
{
    qrv_proto_estb_packet_t packet;

    qrv_assert(data == seg->data);

    if (!qrv_proto_check_packet(conn->ep, seg)) {
        seg->release(seg);
        return;
    }

    if (!qrv_proto_packet_is_estb(qrv_proto_packet_type(data))) {
        qrv_proto_conn_process_data(conn, seg);
        return;
    }

    if (!qrv_proto_estb_copy(conn->ep, seg, &packet)) {
        seg->release(seg);
        return;
    }
    seg->release(seg);
    qrv_proto_conn_handle_estb(conn, &packet);
}

void qrv_proto_release_recv_seg(qrv_proto_conn_t *conn, qrv_proto_recv_seg_t *seg) noexcept
{
    qrv_proto_recv_seg_t *released;
    int last;

    /* The fragments of one message hang behind its first segment, up to the
     * one with LF, or to the end while the message is still arriving. */
    do {
        released = seg;
        seg      = released->match.next;
        last     = qrv_proto_packet_is_last(released->data);
        --conn->unexp_nsegs;
        released->release(released);
    } while (!last && (seg != nullptr));

    /* The rest of the message is dropped as it comes. */
    if ((conn->ongoing_recv == QRV_PROTO_CONN_RECV_SEND) && (conn->eager.tail_seg == released)) {
        conn->ongoing_recv = QRV_PROTO_CONN_RECV_CANCELED;
    }
    qrv_proto_conn_check_credits(conn);
}

void qrv_proto_conn_release_am_segs(qrv_proto_conn_t *conn) noexcept
{
    qrv_h context = qrv_proto_conn_context(conn);
    qrv_proto_recv_seg_t *seg;
    queue_iter_t iter;
    int last = 1;

    for (iter = queue_iter_begin(&context->am_q); !queue_iter_end(&context->am_q, iter);) {
        seg = reinterpret_cast<qrv_proto_recv_seg_t *>(*iter);
        if (seg->am.conn != conn) {
            iter = queue_iter_next(iter);
            continue;
        }
        queue_del_iter(&context->am_q, iter);
        last = qrv_proto_packet_is_last(seg->data);
        seg->release(seg);
    }

    /* The message of the last one is still arriving: drop the rest. (A
     * peer that broke off that message has had the rest dropped already.) */
    if (!last && (conn->ongoing_recv == QRV_PROTO_CONN_RECV_AM)) {
        conn->ongoing_recv = QRV_PROTO_CONN_RECV_CANCELED;
    }
}
