// The protocol state of a context (handler table, queues, endpoint list),
// the packet type table and the text dump of packets for transport traces.
#include "qrv/proto/proto.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <iterator>

#include "qrv/core/qrv.h"
#include "qrv/proto/proto_hdr.h"
#include "qrv/util/debug/log.h"

qrv_error_t qrv_proto_init(qrv_h context) noexcept
{
    // Zeroing the handler table leaves every handler id with a null callback and flags 0; the
    // queues and the endpoint list start empty, the expected sequence counter starts at 1, and the
    // function always returns QRV_OK.
    memset(context->amh_map, 0, sizeof(context->amh_map));
    queue_head_init(&context->am_q);
    queue_head_init(&context->ready_q);
    queue_head_init(&context->wild_exp_q);
    queue_head_init(&context->unexp_conns_q);
    list_head_init(&context->ep_list);
    context->exp_seq = 1;
    return QRV_OK;
}

void qrv_proto_cleanup(qrv_h context) noexcept
{
    // Only warns about leftover endpoints and pending wildcard receives; it neither frees nor
    // cancels them. Stored active messages, however, must already be gone, which the assertion
    // enforces.
    if (!list_is_empty(&context->ep_list)) {
        qrv_warn("qrv is destroyed but not all endpoints have been destroyed");
    }
    if (!queue_is_empty(&context->wild_exp_q)) {
        qrv_warn("qrv is destroyed but still has pending receive requests");
    }
    qrv_assert(queue_is_empty(&context->am_q));
}

qrv_error_t qrv_set_am_handler(qrv_h context, qrv_hid_t hid, qrv_am_handler_t cb,
                               unsigned flags) noexcept
{
    qrv_log(QRV_LOG_LEVEL_TRACE_FUNC, "%s(context=%p hid=%u arg=%p flags=0x%x)", __func__,
            (void *)context, (unsigned)hid, reinterpret_cast<void *>(cb), flags);

    // The range check comes before the async block, so a rejected id leaves the table untouched.
    // For example, hid equal to QRV_PROTO_AM_HANDLERS_MAX is the first value refused.
    if (hid >= QRV_PROTO_AM_HANDLERS_MAX) {
        qrv_error("invalid handler id %u, must be within 0..%u", (unsigned)hid,
                  QRV_PROTO_AM_HANDLERS_MAX - 1);
        return QRV_ERR_INVALID_PARAM;
    }

    // Callback and flags are written together inside the async block, so code run under the async
    // context never sees a new callback paired with the old flags.
    qrv_async_block(&context->async);
    context->amh_map[hid].cb    = cb;
    context->amh_map[hid].flags = flags;
    qrv_async_unblock(&context->async);
    return QRV_OK;
}

/* ---- packet types ---- */

typedef struct qrv_proto_packet_info {
    const char *name;        /* null: no such type */
    uint8_t    header_len;   /* of a single packet, or of a first packet with LF */
    // For EAGER the table holds 11 and 19: the 8 extra bytes are the 64-bit total length that
    // qrv_proto_dump_details reads right after the header of a first packet without LF.
    uint8_t    first_len;    /* of a first packet without LF (EAGER, EAGER_SYNC) */
} qrv_proto_packet_info_t;

/* Indexed by type; unused numbers are all zero. */
static constexpr qrv_proto_packet_info_t qrv_proto_packet_infos[QRV_PROTO_PACKET_LAST] = {
    {"EAGER", 11, 19},
    {"PUT", 9, 9},
    {"GET_REQ", 21, 21},
    {"GET_RESP", 5, 5},
    {"AM", 6, 6},
    {"ATOMIC_ADD", 9, 9},
    {"ATOMIC_FADD", 13, 13},
    {"ATOMIC_SWAP", 13, 13},
    {"ATOMIC_CSWAP", 13, 13},
    {"ATOMIC_RESP", 5, 5},
    {"DATA", 1, 1},
    {"EAGER_SYNC", 15, 23},
    {"SYNC_RESP", 5, 5},
    {"PUT_SYNC", 13, 13},
    {}, {}, {}, {}, {}, {},
    {"RNDV_RTS", 39, 39},
    {"RNDV_RESP", 33, 33},
    {"RNDV_DATA", 5, 5},
    {"RNDV_SEND_DONE", 5, 5},
    {"RNDV_RECV_DONE", 5, 5},
    {nullptr, 13, 13},      /* RNDV_SW_RDMA_DONE: a type without a name of its own */
    {}, {}, {}, {},
    {"CREQ", 37, 37},
    {"CREP", 37, 37},
    {"CREJ", 37, 37},
    {"CSTART", 37, 37},
    {"CSTART_ACK", 37, 37},
    {"CNR", 37, 37},
    {}, {}, {}, {},
    {"CANCEL", 5, 5},
    {"CANCEL_ACK", 5, 5},
    {"TXN_NAK", 6, 6},
};

// These checks fail the build if the table size drifts from QRV_PROTO_PACKET_LAST, or if a listed
// header struct changes size without the table being updated.
static_assert(std::size(qrv_proto_packet_infos) == QRV_PROTO_PACKET_LAST);
static_assert(qrv_proto_packet_infos[QRV_PROTO_PACKET_PUT_SYNC].header_len ==
              sizeof(qrv_proto_put_sync_header_t));
static_assert(qrv_proto_packet_infos[QRV_PROTO_PACKET_RNDV_RTS].header_len ==
              sizeof(qrv_proto_rts_header_t));
static_assert(qrv_proto_packet_infos[QRV_PROTO_PACKET_RNDV_SW_RDMA_DONE].header_len ==
              sizeof(qrv_proto_sw_rdma_done_header_t));
static_assert(qrv_proto_packet_infos[QRV_PROTO_PACKET_CNR].header_len ==
              sizeof(qrv_proto_conn_estb_header_t));
static_assert(qrv_proto_packet_infos[QRV_PROTO_PACKET_CANCEL_ACK].header_len ==
              sizeof(qrv_proto_txn_header_t));
static_assert(qrv_proto_packet_infos[QRV_PROTO_PACKET_TXN_NAK].header_len ==
              sizeof(qrv_proto_txn_nak_header_t));

const char *qrv_proto_packet_type_str(unsigned type) noexcept
{
    if ((type >= QRV_PROTO_PACKET_LAST) || (qrv_proto_packet_infos[type].name == nullptr)) {
        return "???";
    }
    return qrv_proto_packet_infos[type].name;
}

size_t qrv_proto_packet_min_length(const void *packet) noexcept
{
    unsigned type = qrv_proto_packet_type(packet);

    // Returns 0 both for an out-of-range type and, through the zeroed entries, for an unused
    // number. qrv_proto_dump_packet reads 0 as "no fields to show".
    if (type >= QRV_PROTO_PACKET_LAST) {
        return 0;
    }
    // A packet with LF is checked against header_len and one without against first_len. The two
    // differ only for EAGER and EAGER_SYNC.
    return qrv_proto_packet_is_last(packet) ? qrv_proto_packet_infos[type].header_len
                                            : qrv_proto_packet_infos[type].first_len;
}

/* ---- packet dump ---- */

namespace {

/* Appends to a terminated text of at most max bytes; truncates silently. */
struct qrv_proto_dump_buf {
    char   *buf;
    // Capacity including the terminating NUL.
    size_t max;
    // Characters stored so far, not counting the terminator. It never exceeds max - 1.
    size_t length;

    void printf(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list ap;
        int n;

        // Once only the terminator fits, further output is dropped without calling vsnprintf.
        if (length + 1 >= max) {
            return;
        }
        va_start(ap, format);
        n = vsnprintf(buf + length, max - length, format, ap);
        va_end(ap);
        if (n > 0) {
            // vsnprintf returns the length it would have written, so that value is clamped to what
            // actually fit. With max 16 and length 10, a 9-character item writes 5 characters; n
            // is 9 and length becomes min(19, 15) = 15.
            length = qrv_min(length + (size_t)n, max - 1);
        }
    }
};

} // namespace

/* Reads an operand of 1, 2, 4 or 8 bytes as a signed value; 0 for any other
 * width, which the dump shows as invalid. */
static int qrv_proto_dump_read_operand(const uint8_t *data, size_t width, long *value)
{
    int8_t v8;
    int16_t v16;
    int32_t v32;
    int64_t v64;

    // memcpy reads the operand without assuming alignment, and assigning the signed value to long
    // sign-extends it, so a 1-byte 0xff prints as -1.
    switch (width) {
    case 1:
        memcpy(&v8, data, 1);
        *value = v8;
        return 1;
    case 2:
        memcpy(&v16, data, 2);
        *value = v16;
        return 1;
    case 4:
        memcpy(&v32, data, 4);
        *value = v32;
        return 1;
    case 8:
        memcpy(&v64, data, 8);
        *value = v64;
        return 1;
    default:
        return 0;
    }
}

static void qrv_proto_dump_operand(qrv_proto_dump_buf &out, const char *name,
                                   const uint8_t *data, size_t width)
{
    long value;

    // The operand width is whatever bytes remain after the header, so a packet whose remainder is
    // not 1, 2, 4 or 8 bytes shows the name followed by "invalid".
    if (qrv_proto_dump_read_operand(data, width, &value)) {
        out.printf(" %s %li", name, value);
    } else {
        out.printf(" %s invalid", name);
    }
}

static void qrv_proto_dump_match(qrv_proto_dump_buf &out, const qrv_proto_match_key_t &match)
{
    out.printf(" ctx %u tag %08x imm %u", (unsigned)match.ctxid, match.tag, match.imm);
}

static void qrv_proto_dump_sge(qrv_proto_dump_buf &out, const qrv_proto_rndv_sge_t &sg)
{
    out.printf(" address 0x%lx length %zu rkey 0x%lx", (unsigned long)sg.address,
               (size_t)sg.length, (unsigned long)sg.remote.key);
}

static const char *qrv_proto_dump_tl_name(uint32_t tl_id)
{
    // The bounds check keeps a corrupt tl_id in a connection packet from indexing past
    // qrv_tl_names.
    return (tl_id < QRV_TL_LAST) ? qrv_tl_names[tl_id] : "invalid";
}

template <typename T> static T qrv_proto_dump_header(const void *data)
{
    T hdr;

    // Copying into a local avoids unaligned reads of packet bytes. The caller's min_length check
    // ensures the header lies within the packet.
    memcpy(&hdr, data, sizeof(hdr));
    return hdr;
}

/* The type's fields, for a packet at least as long as its header. Returns
 * the payload length behind the header. */
static size_t qrv_proto_dump_details(qrv_proto_dump_buf &out, const uint8_t *data, size_t size)
{
    unsigned type = qrv_proto_packet_type(data);
    int last      = qrv_proto_packet_is_last(data);
    qrv_proto_conn_estb_header_t estbh;
    qrv_proto_txn_header_t txnh;
    uint64_t total;

    switch (type) {
    case QRV_PROTO_PACKET_EAGER: {
        auto hdr = qrv_proto_dump_header<qrv_proto_eager_header_t>(data);
        // With LF the payload is the whole remainder and is also the total. Without LF an 8-byte
        // total follows the header. A 100-byte first EAGER packet therefore shows paylen 100 minus
        // the header and those 8 bytes, and len from the field.
        size_t header_len = last ? sizeof(hdr) : sizeof(hdr) + sizeof(total);
        if (last) {
            total = size - header_len;
        } else {
            memcpy(&total, data + sizeof(hdr), sizeof(total));
        }
        qrv_proto_dump_match(out, hdr.match);
        out.printf(" len %zu paylen %zu", (size_t)total, size - header_len);
        return size - header_len;
    }
    case QRV_PROTO_PACKET_EAGER_SYNC: {
        auto hdr = qrv_proto_dump_header<qrv_proto_eager_sync_header_t>(data);
        size_t header_len = last ? sizeof(hdr) : sizeof(hdr) + sizeof(total);
        if (last) {
            total = size - header_len;
        } else {
            memcpy(&total, data + sizeof(hdr), sizeof(total));
        }
        out.printf(" tid %u", hdr.txnh.tid);
        qrv_proto_dump_match(out, hdr.match);
        out.printf(" len %zu paylen %zu", (size_t)total, size - header_len);
        return size - header_len;
    }
    case QRV_PROTO_PACKET_PUT: {
        auto hdr = qrv_proto_dump_header<qrv_proto_put_header_t>(data);
        out.printf(" address 0x%lx paylen %zu", (unsigned long)hdr.address, size - sizeof(hdr));
        return size - sizeof(hdr);
    }
    case QRV_PROTO_PACKET_PUT_SYNC: {
        auto hdr = qrv_proto_dump_header<qrv_proto_put_sync_header_t>(data);
        out.printf(" tid %u address 0x%lx paylen %zu", hdr.tid, (unsigned long)hdr.address,
                   size - sizeof(hdr));
        return size - sizeof(hdr);
    }
    case QRV_PROTO_PACKET_GET_REQ: {
        auto hdr = qrv_proto_dump_header<qrv_proto_get_header_t>(data);
        out.printf(" tid %u address 0x%lx length %zu", hdr.txnh.tid, (unsigned long)hdr.address,
                   (size_t)hdr.length);
        // GET_REQ carries only the requested length, so it reports no payload bytes.
        return 0;
    }
    case QRV_PROTO_PACKET_GET_RESP:
    case QRV_PROTO_PACKET_RNDV_DATA:
        txnh = qrv_proto_dump_header<qrv_proto_txn_header_t>(data);
        out.printf(" tid %u paylen %zu", txnh.tid, size - sizeof(txnh));
        return size - sizeof(txnh);
    case QRV_PROTO_PACKET_AM: {
        auto hdr = qrv_proto_dump_header<qrv_proto_am_header_t>(data);
        out.printf(" hid %u imm_data %u paylen %zu", (unsigned)hdr.hid, hdr.imm,
                   size - sizeof(hdr));
        return size - sizeof(hdr);
    }
    case QRV_PROTO_PACKET_ATOMIC_ADD: {
        // ATOMIC_ADD reuses the PUT header, which has an address but no tid.
        auto hdr = qrv_proto_dump_header<qrv_proto_put_header_t>(data);
        out.printf(" address 0x%lx", (unsigned long)hdr.address);
        qrv_proto_dump_operand(out, "add", data + sizeof(hdr), size - sizeof(hdr));
        return 0;
    }
    case QRV_PROTO_PACKET_ATOMIC_FADD:
    case QRV_PROTO_PACKET_ATOMIC_SWAP: {
        auto hdr = qrv_proto_dump_header<qrv_proto_atomic_header_t>(data);
        out.printf(" tid %u address 0x%lx", hdr.txnh.tid, (unsigned long)hdr.address);
        qrv_proto_dump_operand(out, (type == QRV_PROTO_PACKET_ATOMIC_FADD) ? "add" : "swap",
                               data + sizeof(hdr), size - sizeof(hdr));
        return 0;
    }
    case QRV_PROTO_PACKET_ATOMIC_CSWAP: {
        auto hdr     = qrv_proto_dump_header<qrv_proto_atomic_header_t>(data);
        // The remainder is split into two equal operands. 16 bytes give two 8-byte values; an odd
        // 9 gives two 4-byte values, and the last byte is not shown.
        size_t width = (size - sizeof(hdr)) / 2;
        out.printf(" tid %u addr 0x%lx", hdr.txnh.tid, (unsigned long)hdr.address);
        qrv_proto_dump_operand(out, "compare", data + sizeof(hdr), width);
        qrv_proto_dump_operand(out, "swap", data + sizeof(hdr) + width, width);
        return 0;
    }
    case QRV_PROTO_PACKET_ATOMIC_RESP:
        txnh = qrv_proto_dump_header<qrv_proto_txn_header_t>(data);
        out.printf(" tid %u", txnh.tid);
        qrv_proto_dump_operand(out, "value", data + sizeof(txnh), size - sizeof(txnh));
        return 0;
    case QRV_PROTO_PACKET_DATA:
        // DATA's header is its single type byte, as its table entry of 1 shows.
        out.printf(" paylen %zu", size - 1);
        return size - 1;
    case QRV_PROTO_PACKET_SYNC_RESP:
    case QRV_PROTO_PACKET_RNDV_SEND_DONE:
    case QRV_PROTO_PACKET_RNDV_RECV_DONE:
    case QRV_PROTO_PACKET_CANCEL:
    case QRV_PROTO_PACKET_CANCEL_ACK:
        txnh = qrv_proto_dump_header<qrv_proto_txn_header_t>(data);
        out.printf(" tid %u", txnh.tid);
        return 0;
    case QRV_PROTO_PACKET_TXN_NAK: {
        auto hdr = qrv_proto_dump_header<qrv_proto_txn_nak_header_t>(data);
        out.printf(" tid %u status %u", hdr.txnh.tid, (unsigned)hdr.status);
        return 0;
    }
    case QRV_PROTO_PACKET_RNDV_RTS: {
        auto hdr = qrv_proto_dump_header<qrv_proto_rts_header_t>(data);
        out.printf(" tid %u", hdr.txnh.tid);
        qrv_proto_dump_match(out, hdr.match);
        qrv_proto_dump_sge(out, hdr.sg);
        return 0;
    }
    case QRV_PROTO_PACKET_RNDV_RESP: {
        auto hdr = qrv_proto_dump_header<qrv_proto_rts_resp_header_t>(data);
        out.printf(" tid %u rtid %u", hdr.txnh.tid, hdr.rtid);
        qrv_proto_dump_sge(out, hdr.sg);
        return 0;
    }
    case QRV_PROTO_PACKET_CREQ:
    case QRV_PROTO_PACKET_CREP:
    case QRV_PROTO_PACKET_CREJ:
    case QRV_PROTO_PACKET_CSTART:
    case QRV_PROTO_PACKET_CSTART_ACK:
        estbh = qrv_proto_dump_header<qrv_proto_conn_estb_header_t>(data);
        out.printf(" from epid 0x%lx txn_id %u tl %s", (unsigned long)estbh.ep_uuid,
                   estbh.txn_id, qrv_proto_dump_tl_name(estbh.tl_id));
        // Only CREQ shows tm_score and only CREJ shows status, though all five types share the
        // same header.
        if (type == QRV_PROTO_PACKET_CREQ) {
            out.printf(" tm_score %lu", (unsigned long)estbh.tm_score);
        } else if (type == QRV_PROTO_PACKET_CREJ) {
            out.printf(" status '%s'", qrv_error_string((qrv_error_t)estbh.status));
        }
        return 0;
    default:
        return 0;   /* RNDV_SW_RDMA_DONE, CNR */
    }
}

// This list must match the types for which qrv_proto_dump_details returns a nonzero payload
// length. The payload is located as the last payload_length bytes of the packet.
static int qrv_proto_dump_has_payload(unsigned type)
{
    switch (type) {
    case QRV_PROTO_PACKET_EAGER:
    case QRV_PROTO_PACKET_EAGER_SYNC:
    case QRV_PROTO_PACKET_PUT:
    case QRV_PROTO_PACKET_PUT_SYNC:
    case QRV_PROTO_PACKET_GET_RESP:
    case QRV_PROTO_PACKET_RNDV_DATA:
    case QRV_PROTO_PACKET_AM:
    case QRV_PROTO_PACKET_DATA:
        return 1;
    default:
        return 0;
    }
}

static void qrv_proto_dump_payload(qrv_proto_dump_buf &out, const uint8_t *payload,
                                   size_t length)
{
    size_t limit = qrv_global_opts.log_data_size;
    size_t i;

    // A log_data_size of 0 turns the hex dump off.
    if ((limit == 0) || (length == 0)) {
        return;
    }
    out.printf(" data ");
    for (i = 0; (i < length) && (i < limit); ++i) {
        // Each byte needs two characters plus the terminator. For example, with max 20 and length
        // 18 the pair would not fit, so output stops without a half pair and without the " ..."
        // marker.
        if (out.length + 2 >= out.max) {
            return;   /* the next pair does not fit */
        }
        out.printf("%02x", payload[i]);
    }
    // " ..." marks that log_data_size cut off the payload before its end.
    if (i < length) {
        out.printf(" ...");
    }
}

void qrv_proto_dump_packet(qrv_tl_channel_t *channel, const void *data, size_t size, char *buf,
                           size_t max) noexcept
{
    const uint8_t *packet = static_cast<const uint8_t *>(data);
    qrv_proto_dump_buf out{buf, max, 0};
    size_t min_length, payload_length;
    unsigned type;

    // With max 0, not even the terminator can be written, so buf is left untouched.
    if (max == 0) {
        return;
    }
    // Terminating first means every early return below leaves a valid string.
    buf[0] = '\0';
    // An empty packet has no type byte to read.
    if (size == 0) {
        out.printf("invalid");
        return;
    }

    type = qrv_proto_packet_type(packet);
    // The bracket shows 'l' when the packet has LF and '-' otherwise.
    out.printf("%s [%c]", qrv_proto_packet_type_str(type),
               qrv_proto_packet_is_last(packet) ? 'l' : '-');

    /* A packet too short for its header shows no field: they would be read
     * beyond its end. Unused numbers have no fields. */
    min_length = qrv_proto_packet_min_length(packet);
    if (min_length == 0) {
        return;
    }
    if (size < min_length) {
        out.printf(" invalid");
        return;
    }

    // The payload length comes from the details pass, so the header layout is decoded only once.
    payload_length = qrv_proto_dump_details(out, packet, size);
    if (qrv_proto_dump_has_payload(type)) {
        qrv_proto_dump_payload(out, packet + size - payload_length, payload_length);
    }
}
