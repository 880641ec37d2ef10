// Xmit callbacks of internal operations: they write the protocol's own
// packets into the transport's inline room or gather list.
#include "qrv/proto/proto_ops.h"

#include <string.h>

#include "qrv/util/debug/instrument.h"
#include "qrv/util/debug/log.h"
#include "qrv/util/sys/compiler.h"

// Copies the packet prebuilt in the op into the transport's inline room unchanged and returns its
// stored size; the instrument record takes the packet type from the type bits of the first byte.
size_t qrv_proto_xmit_internal_op(qrv_tl_send_op_t *op, void *dest,
                                  qrv_tl_send_spec_t *spec) noexcept
{
    qrv_proto_internal_op_t *iop = qrv_proto_internal_op(op);

    memcpy(dest, iop->generic.raw_data, iop->generic.size);
    QRV_INSTRUMENT_RECORD(iop, iop->generic.raw_data[0] & QRV_PROTO_PACKET_TYPE_MASK);
    return iop->generic.size;
}

/* ---- GET responses ---- */

static void qrv_proto_get_reply_header(qrv_proto_internal_op_t *op, void *dest, uint8_t type)
{
    // The header is built on the stack and copied with memcpy, so dest needs no alignment for the
    // header type; only the type byte and the transaction id are set.
    qrv_proto_txn_header_t txnh;

    txnh.protoh.type_flags = type;
    txnh.tid               = op->get_reply.tid;
    memcpy(dest, &txnh, sizeof(txnh));
    QRV_INSTRUMENT_RECORD(op, op->get_reply.tid);
}

// A reply that fits the inline room goes as one packet: a GET_RESP header with LF, then the reply
// data. A 100-byte reply returns the header size plus 100.
size_t qrv_proto_xmit_get_reply_inline(qrv_tl_send_op_t *op, void *dest,
                                       qrv_tl_send_spec_t *spec) noexcept
{
    qrv_proto_internal_op_t *iop = qrv_proto_internal_op(op);

    qrv_proto_get_reply_header(iop, dest, QRV_PROTO_PACKET_GET_RESP | QRV_PROTO_PACKET_FLAG_LF);
    memcpy((char *)dest + sizeof(qrv_proto_txn_header_t), iop->get_reply.address,
           iop->get_reply.length);
    return sizeof(qrv_proto_txn_header_t) + iop->get_reply.length;
}

int qrv_proto_xmit_get_reply_short(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos,
                                   qrv_tl_send_spec_t *spec) noexcept
{
    qrv_proto_internal_op_t *iop = qrv_proto_internal_op(op);
    // Element 0 is the transport's own buffer; header and data are copied into it as one element,
    // and returning 1 marks this single fragment as the last.
    char *buffer                 = static_cast<char *>(spec->sg_list[0].data);

    qrv_proto_get_reply_header(iop, buffer, QRV_PROTO_PACKET_GET_RESP | QRV_PROTO_PACKET_FLAG_LF);
    memcpy(buffer + sizeof(qrv_proto_txn_header_t), iop->get_reply.address,
           iop->get_reply.length);
    spec->sg_list[0].length = sizeof(qrv_proto_txn_header_t) + iop->get_reply.length;
    spec->num_sge           = 1;
    return 1;
}

int qrv_proto_xmit_get_reply_short_zcopy(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos,
                                         qrv_tl_send_spec_t *spec) noexcept
{
    qrv_proto_internal_op_t *iop = qrv_proto_internal_op(op);

    // Only the header is written into the transport's buffer; element 1 points at the reply data
    // with its memory region, so the data is gathered from there rather than copied.
    qrv_proto_get_reply_header(iop, spec->sg_list[0].data,
                               QRV_PROTO_PACKET_GET_RESP | QRV_PROTO_PACKET_FLAG_LF);
    spec->sg_list[0].length     = sizeof(qrv_proto_txn_header_t);
    spec->sg_list[1].length     = iop->get_reply.length;
    spec->sg_list[1].data       = iop->get_reply.address;
    spec->sg_list[1].mem_region = iop->get_reply.mem_region;
    spec->num_sge               = 2;
    return 1;
}

/* The header of the next fragment of a long reply: a GET_RESP header first,
 * DATA after. Returns its length. */
static size_t qrv_proto_get_reply_fragment_header(qrv_proto_internal_op_t *op,
                                                  const qrv_frag_pos_t *pos, uint8_t *buffer)
{
    // Only the first fragment, at offset 0, carries the transaction id; later fragments carry a
    // plain header with only the DATA type set in its first byte.
    if (pos->offset == 0) {
        qrv_proto_get_reply_header(op, buffer, QRV_PROTO_PACKET_GET_RESP);
        return sizeof(qrv_proto_txn_header_t);
    }
    buffer[0] = QRV_PROTO_PACKET_DATA;
    return sizeof(qrv_proto_header_t);
}

int qrv_proto_xmit_get_reply_long(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos,
                                  qrv_tl_send_spec_t *spec) noexcept
{
    qrv_proto_internal_op_t *iop = qrv_proto_internal_op(op);
    uint8_t *buffer              = static_cast<uint8_t *>(spec->sg_list[0].data);
    // The room is the channel's whole packet size, header included, so each fragment carries at
    // most room minus header_len data bytes.
    size_t room                  = iop->get_reply.conn->channel->max_send;
    size_t header_len            = qrv_proto_get_reply_fragment_header(iop, pos, buffer);
    size_t left                  = iop->get_reply.length - pos->offset;
    const char *source           = (const char *)iop->get_reply.address + pos->offset;

    spec->num_sge = 1;
    // While more remains than fits, the packet is filled to the room and the offset advances. With
    // a room of R and a header of H, a reply of 3R goes as one first fragment and then DATA
    // fragments of R - H bytes each.
    if (left > room - header_len) {
        memcpy(buffer + header_len, source, room - header_len);
        spec->sg_list[0].length = room;
        pos->offset            += room - header_len;
        return 0;
    }

    /* A long reply exceeds one packet, so the first fragment is never the last. */
    qrv_assertv_always(header_len == sizeof(qrv_proto_header_t), "header_len=%zu", header_len);
    memcpy(buffer + header_len, source, left);
    spec->sg_list[0].length = header_len + left;
    // LF is ORed into the type byte that is already written, marking this fragment as the last
    // without changing its type.
    buffer[0]              |= QRV_PROTO_PACKET_FLAG_LF;
    pos->offset            += left;
    return 1;
}

int qrv_proto_xmit_get_reply_long_zcopy(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos,
                                        qrv_tl_send_spec_t *spec) noexcept
{
    qrv_proto_internal_op_t *iop = qrv_proto_internal_op(op);
    uint8_t *buffer              = static_cast<uint8_t *>(spec->sg_list[0].data);
    size_t room                  = iop->get_reply.conn->channel->max_send;
    size_t header_len            = qrv_proto_get_reply_fragment_header(iop, pos, buffer);
    size_t left                  = iop->get_reply.length - pos->offset;
    // Each fragment takes the smaller of what fits and what remains; the data stays in element 1
    // and only the header sits in the transport's buffer.
    size_t length                = qrv_min(room - header_len, left);

    spec->sg_list[0].length     = header_len;
    spec->sg_list[1].length     = length;
    spec->sg_list[1].data       = (char *)iop->get_reply.address + pos->offset;
    spec->sg_list[1].mem_region = iop->get_reply.mem_region;
    spec->num_sge               = 2;
    pos->offset                += length;
    // The offset has already moved past this fragment, so a return of 0 makes the next call
    // continue from there.
    if (length < left) {
        return 0;
    }
    buffer[0] |= QRV_PROTO_PACKET_FLAG_LF;
    return 1;
}

/* ---- establishment ---- */

int qrv_proto_xmit_establishment(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos,
                                 qrv_tl_send_spec_t *spec) noexcept
{
    qrv_proto_internal_op_t *iop = qrv_proto_internal_op(op);
    char *buffer                 = static_cast<char *>(spec->sg_list[0].data);
    size_t address_len           = iop->establishment.address.length;

    // The establishment header is followed directly by the channel address; with a zero address
    // length only the header is sent.
    memcpy(buffer, &iop->establishment.estbh, sizeof(iop->establishment.estbh));
    if (address_len > 0) {
        memcpy(buffer + sizeof(iop->establishment.estbh), iop->establishment.address.base,
               address_len);
    }
    spec->sg_list[0].length = sizeof(iop->establishment.estbh) + address_len;
    spec->num_sge           = 1;
    return 1;
}
