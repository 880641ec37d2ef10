// Packet-send families: one header writer per family, one data step per
// data class; the named members are the combinations the send-function
// table points at.
#include "qrv/proto/proto_send_family.h"

#include <string.h>

#include <atomic>

#include "qrv/proto/proto_conn.h"
#include "qrv/proto/proto_hdr.h"
#include "qrv/util/debug/instrument.h"
#include "qrv/util/debug/log.h"

namespace {

// Steps return either this flag or 0, and xmit_long ORs that return into the packet's first byte.
// One value therefore serves both as the "last fragment" result and as the LF bit of the type
// field.
constexpr uint8_t kLast = QRV_PROTO_PACKET_FLAG_LF;

// Short accessor for the request's private part, which carries data_size, the transaction and
// rendezvous ids, the memory region and the error flag used by the writers and steps below.
inline qrv_sreq_priv_t *priv_of(qrv_send_req_t *sreq)
{
    return qrv_sreq_priv(sreq);
}

/* A copying synchronous send: the data now lives in the transport's buffer. */
inline void mark_sent(qrv_send_req_t *sreq)
{
    /* qrv_wait reads the state without the async block. */
    std::atomic_ref<qrv_req_state_t>(sreq->base.state).store(QRV_REQ_SENT,
                                                             std::memory_order_release);
}

/* ---- header writers: header length written at dest ---- */

inline void write_match(qrv_proto_match_key_t *match, qrv_send_req_t *sreq)
{
    // The match key comes from two places: the context id of the request's message queue, and the
    // tag and immediate value of its send operation.
    match->ctxid = sreq->base.mq->ctxid;
    match->tag   = sreq->op.send.tag;
    match->imm   = sreq->op.send.imm_data;
}

/* A first packet that is not the last carries the message's total length. */
inline size_t write_total_length(qrv_send_req_t *sreq, void *dest, size_t header, uint8_t lf)
{
    // The total is widened to a fixed 8-byte field, so the wire layout does not depend on the
    // width of size_t.
    uint64_t total = priv_of(sreq)->data_size;

    // With LF set, the message is this one packet and no length field is written. Only the bare
    // header length is returned, which is why inline and short members never add the field.
    if (lf) {
        return header;
    }
    // memcpy is used rather than a uint64_t store because dest + header need not be 8-byte
    // aligned. For a header of h bytes the result is h + 8, and the data step starts behind the
    // length field.
    memcpy((char *)dest + header, &total, sizeof(total));
    return header + sizeof(total);
}

struct Eager {
    static constexpr size_t header     = sizeof(qrv_proto_eager_header_t);
    // marks_sent is read only by the copying paths; when true, they store QRV_REQ_SENT once the
    // last byte is copied. Here it is true only for EagerSync and Put<true>.
    static constexpr bool   marks_sent = false;

    static size_t write(qrv_send_req_t *sreq, void *dest, uint8_t lf)
    {
        auto *h = static_cast<qrv_proto_eager_header_t *>(dest);

        // type_flags holds the packet type with the LF bit ORed in; lf is either kLast or 0.
        h->protoh.type_flags = QRV_PROTO_PACKET_EAGER | lf;
        write_match(&h->match, sreq);
        return write_total_length(sreq, dest, header, lf);
    }
};

struct EagerSync {
    static constexpr size_t header     = sizeof(qrv_proto_eager_sync_header_t);
    static constexpr bool   marks_sent = true;

    static size_t write(qrv_send_req_t *sreq, void *dest, uint8_t lf)
    {
        auto *h = static_cast<qrv_proto_eager_sync_header_t *>(dest);

        h->txnh.protoh.type_flags = QRV_PROTO_PACKET_EAGER_SYNC | lf;
        // Reads txn.tid, so the request's transaction must be set up before this writer runs.
        h->txnh.tid               = priv_of(sreq)->txn.tid;
        write_match(&h->match, sreq);
        return write_total_length(sreq, dest, header, lf);
    }
};

// The data packets of a rendezvous carry only a transaction header holding rndv.rtid, with no
// match key and no total length.
struct RndvData {
    static constexpr size_t header     = sizeof(qrv_proto_txn_header_t);
    static constexpr bool   marks_sent = false;

    static size_t write(qrv_send_req_t *sreq, void *dest, uint8_t lf)
    {
        auto *h = static_cast<qrv_proto_txn_header_t *>(dest);

        h->protoh.type_flags = QRV_PROTO_PACKET_RNDV_DATA | lf;
        h->tid               = priv_of(sreq)->rndv.rtid;
        QRV_INSTRUMENT_RECORD(sreq, priv_of(sreq)->rndv.rtid);
        return header;
    }
};

// Sync picks the header type and size at compile time. Since Sync is a constant, the branch in
// write is resolved per instantiation, but both header types must exist for both branches to
// compile.
template <bool Sync> struct Put {
    static constexpr size_t header     = Sync ? sizeof(qrv_proto_put_sync_header_t)
                                              : sizeof(qrv_proto_put_header_t);
    static constexpr bool   marks_sent = Sync;

    static size_t write(qrv_send_req_t *sreq, void *dest, uint8_t lf)
    {
        if (Sync) {
            auto *h = static_cast<qrv_proto_put_sync_header_t *>(dest);

            h->protoh.type_flags = QRV_PROTO_PACKET_PUT_SYNC | lf;
            // Both put headers carry the remote virtual address; only the synchronous one adds a
            // transaction id.
            h->address           = sreq->op.mem.remote_vaddr;
            h->tid               = priv_of(sreq)->txn.tid;
        } else {
            auto *h = static_cast<qrv_proto_put_header_t *>(dest);

            h->protoh.type_flags = QRV_PROTO_PACKET_PUT | lf;
            h->address           = sreq->op.mem.remote_vaddr;
        }
        return header;
    }
};

struct Am {
    static constexpr size_t header     = sizeof(qrv_proto_am_header_t);
    static constexpr bool   marks_sent = false;

    static size_t write(qrv_send_req_t *sreq, void *dest, uint8_t lf)
    {
        auto *h = static_cast<qrv_proto_am_header_t *>(dest);

        h->protoh.type_flags = QRV_PROTO_PACKET_AM | lf;
        h->hid               = sreq->op.am.hid;
        h->imm               = sreq->op.am.imm_data;
        return header;
    }
};

// This family is instantiated only with the inline data steps, so an atomic swap is always one
// packet.
struct AtomicSwap {
    static constexpr size_t header     = sizeof(qrv_proto_atomic_header_t);
    static constexpr bool   marks_sent = false;

    static size_t write(qrv_send_req_t *sreq, void *dest, uint8_t lf)
    {
        auto *h = static_cast<qrv_proto_atomic_header_t *>(dest);

        // Checked even without debug asserts: data_size must be a power of two from 1 to 8. For 4,
        // 4 & 3 is 0 and it passes; for 6, 6 & 5 is 4 and it fails; 0 is caught by the first test.
        qrv_assert_always(((priv_of(sreq)->data_size) > 0) &&
                          !((priv_of(sreq)->data_size) & ((priv_of(sreq)->data_size) - 1)) &&
                          (priv_of(sreq)->data_size <= 8));
        h->txnh.protoh.type_flags = QRV_PROTO_PACKET_ATOMIC_SWAP | lf;
        h->txnh.tid               = priv_of(sreq)->txn.tid;
        h->address                = sreq->op.atomic.remote_vaddr;
        return header;
    }
};

/* ---- data steps of the one-packet classes: bytes placed at dest ---- */

struct BufCopy {
    // Copies the whole user buffer and returns its length; the header plus this length must
    // already fit the packet.
    static size_t copy(qrv_send_req_t *sreq, void *dest)
    {
        /* An empty message may come without a buffer. */
        if (sreq->base.data.buffer.length != 0) {
            memcpy(dest, sreq->base.data.buffer.ptr, sreq->base.data.buffer.length);
        }
        return sreq->base.data.buffer.length;
    }
};

// Returns the bytes the callback actually delivered. This is fewer than data_size when
// qrv_proto_stream_fill stops on a failing callback, and the packet length then follows that
// shorter count.
struct StreamCopy {
    static size_t copy(qrv_send_req_t *sreq, void *dest)
    {
        return qrv_proto_stream_fill(dest, priv_of(sreq)->data_size, sreq);
    }
};

struct IovCopy {
    static size_t copy(qrv_send_req_t *sreq, void *dest)
    {
        qrv_frag_pos_t pos;

        // A fresh position at element 0, offset 0, so the I/O vector is gathered from its start
        // into the contiguous packet buffer.
        qrv_frag_pos_init(&pos);
        return qrv_frag_copy_iov_to_mem(dest, priv_of(sreq)->data_size, &sreq->base, &pos);
    }
};

// Writes the header at dest and the data right behind it, returning both lengths added. For
// example, an h-byte header and 100 data bytes give h + 100.
template <typename Family, typename Data>
size_t xmit_inline(const char *name, qrv_tl_send_op_t *op, void *dest)
{
    qrv_send_req_t *sreq = qrv_sreq_from_op(op);
    size_t h, n;

    qrv_log(QRV_LOG_LEVEL_TRACE_FUNC, "%s(sreq=%p buffer=%p)", name, (void *)sreq, dest);
    // An inline message is always one packet, so LF is set and no total length is written.
    h = Family::write(sreq, dest, kLast);
    n = Data::copy(sreq, (char *)dest + h);
    if (Family::marks_sent) {
        mark_sent(sreq);
    }
    return h + n;
}

// Builds the header and a copy of the data in the buffer of gather element 0, which becomes the
// only element; returns 1 in every case.
template <typename Family, typename Data>
int xmit_short(const char *name, qrv_tl_send_op_t *op, qrv_tl_send_spec_t *spec)
{
    qrv_send_req_t *sreq = qrv_sreq_from_op(op);
    void *protoh         = spec->sg_list[0].data;
    size_t h;

    qrv_log(QRV_LOG_LEVEL_TRACE_FUNC, "%s(sreq=%p)", name, (void *)sreq);
    h                       = Family::write(sreq, protoh, kLast);
    // The length is the header plus what the data step actually copied, which for a failing stream
    // can be less than data_size.
    spec->sg_list[0].length = h + Data::copy(sreq, (char *)protoh + h);
    spec->num_sge           = 1;
    if (Family::marks_sent) {
        mark_sent(sreq);
    }
    return 1;
}

/* The transport reads the application's buffer: it is never marked sent. */
template <typename Family>
int xmit_short_zcopy(const char *name, qrv_tl_send_op_t *op, qrv_tl_send_spec_t *spec)
{
    qrv_send_req_t *sreq = qrv_sreq_from_op(op);

    qrv_log(QRV_LOG_LEVEL_TRACE_FUNC, "%s(sreq=%p)", name, (void *)sreq);
    // Element 0 holds only the header. Element 1 points at the application's buffer, with the
    // region registered by qrv_proto_check_zcopy, so the transport reads the data in place.
    spec->sg_list[0].length     = Family::write(sreq, spec->sg_list[0].data, kLast);
    spec->sg_list[1].length     = sreq->base.data.buffer.length;
    spec->sg_list[1].data       = sreq->base.data.buffer.ptr;
    spec->sg_list[1].mem_region = priv_of(sreq)->mem_region;
    spec->num_sge               = 2;
    return 1;
}

/* ---- data steps of the long classes: one fragment of at most max bytes
 * behind the h header bytes of gather element 0; LF on the last ---- */

struct BufFragment {
    // copies tells xmit_long whether the final step leaves the application's buffer free, which
    // gates marking the request sent.
    static constexpr bool copies = true;

    static int step(qrv_send_req_t *sreq, qrv_tl_send_spec_t *spec, qrv_frag_pos_t *pos,
                    size_t h, size_t max)
    {
        // For example, with data_size 10000, offset 8000 and max 8000, remaining and n are both
        // 2000, so kLast is returned.
        size_t remaining = priv_of(sreq)->data_size - pos->offset;
        size_t n         = qrv_min(remaining, max);

        memcpy((char *)spec->sg_list[0].data + h,
               (const char *)sreq->base.data.buffer.ptr + pos->offset, n);
        spec->sg_list[0].length = h + n;
        spec->num_sge           = 1;
        // The advanced offset is what makes the next xmit_long call write a DATA header instead of
        // the family header.
        pos->offset            += n;
        return (n == remaining) ? kLast : 0;
    }
};

struct BufZcopyFragment {
    static constexpr bool copies = false;

    static int step(qrv_send_req_t *sreq, qrv_tl_send_spec_t *spec, qrv_frag_pos_t *pos,
                    size_t h, size_t max)
    {
        size_t remaining = priv_of(sreq)->data_size - pos->offset;
        size_t n         = qrv_min(remaining, max);

        // Element 0 carries only the h header bytes; the fragment is element 1, a slice of the
        // registered user buffer at the current offset.
        spec->sg_list[0].length     = h;
        spec->sg_list[1].length     = n;
        spec->sg_list[1].data       = (char *)sreq->base.data.buffer.ptr + pos->offset;
        spec->sg_list[1].mem_region = priv_of(sreq)->mem_region;
        spec->num_sge               = 2;
        pos->offset                += n;
        return (n == remaining) ? kLast : 0;
    }
};

/* One call of the application's callback per fragment. A callback that
 * hands over nothing would otherwise produce empty fragments without end. */
struct StreamFragment {
    static constexpr bool copies = true;

    static int step(qrv_send_req_t *sreq, qrv_tl_send_spec_t *spec, qrv_frag_pos_t *pos,
                    size_t h, size_t max)
    {
        // At most max bytes and never past data_size; the callback gets the stream offset so it
        // supplies bytes in order.
        size_t want = qrv_min(priv_of(sreq)->data_size - pos->offset, max);
        size_t n    = sreq->base.data.stream.cb((char *)spec->sg_list[0].data + h, want,
                                                pos->offset, sreq->base.context);

        spec->num_sge = 1;
        // A zero return, or more than requested, ends the message: the fragment goes out as header
        // only, with LF, and the error flag is left for the release.
        if ((n == 0) || (n > want)) {
            qrv_error("stream callback of send request %p returned %zu for %zu bytes at "
                      "offset %zu", (void *)sreq, n, want, (size_t)pos->offset);
            priv_of(sreq)->flags    |= QRV_PROTO_SREQ_FLAG_DATA_ERROR;
            spec->sg_list[0].length  = h;
            return kLast;   /* the message ends here; the release reports the error */
        }
        spec->sg_list[0].length  = h + n;
        pos->offset             += n;
        // LF is returned only once the offset reaches data_size; a short nonzero return just
        // leaves more for the next fragment.
        return (pos->offset == priv_of(sreq)->data_size) ? kLast : 0;
    }
};

struct IovFragment {
    static constexpr bool copies = true;

    static int step(qrv_send_req_t *sreq, qrv_tl_send_spec_t *spec, qrv_frag_pos_t *pos,
                    size_t h, size_t max)
    {
        return __qrv_proto_set_data_iov(sreq, spec, pos, h, max);
    }
};

// Called once per packet with the same pos. The first call (offset and element index both 0)
// writes the family header, and later calls write a bare DATA header.
template <typename Family, typename Data>
int xmit_long(const char *name, qrv_tl_send_op_t *op, qrv_frag_pos_t *pos,
              qrv_tl_send_spec_t *spec)
{
    qrv_send_req_t *sreq = qrv_sreq_from_op(op);
    auto *protoh         = static_cast<uint8_t *>(spec->sg_list[0].data);
    // Read from the connection's current channel, so the packet size follows a channel switch.
    size_t max_send      = sreq->base.conn->channel->max_send;
    size_t h;
    int result;

    qrv_log(QRV_LOG_LEVEL_TRACE_FUNC, "%s(sreq=%p pos=%u,%zu)", name, (void *)sreq,
            pos->iov_index, (size_t)pos->offset);

    if ((pos->offset == 0) && (pos->iov_index == 0)) {
        // LF is set only if the whole message fits this packet. For example, with max_send 8192
        // and a 16-byte header, 8176 data bytes fit. At 8177, an eager header also takes the
        // 8-byte total, leaving 8168 bytes for the first fragment.
        h = Family::write(sreq, protoh,
                          (priv_of(sreq)->data_size + Family::header <= max_send) ? kLast : 0);
    } else {
        // Only the type is written here; LF is ORed in below once the step knows whether this
        // fragment is the last.
        protoh[0] = QRV_PROTO_PACKET_DATA;
        h         = sizeof(qrv_proto_header_t);
    }

    result = Data::step(sreq, spec, pos, h, max_send - h);
    // The request is marked sent only after the final copying step, when all its data sits in
    // transport buffers.
    if (Family::marks_sent && Data::copies && result) {
        mark_sent(sreq);
    }
    QRV_INSTRUMENT_RECORD(sreq, result);
    // ORs the step's LF into the first byte, where either header put its type; a failing stream
    // ends the message this way too.
    protoh[0] |= (uint8_t)result;
    return result;
}

} // namespace

/* ---- shared routines ---- */

int __qrv_proto_set_data_iov(qrv_send_req_t *sreq, qrv_tl_send_spec_t *spec, qrv_frag_pos_t *pos,
                             size_t h, size_t max) noexcept
{
    const qrv_req_buffer_t *vector = sreq->base.data.iov.vector;
    unsigned count                 = sreq->base.data.iov.count;
    char *skb_data                 = (char *)spec->sg_list[0].data + h;
    const qrv_req_buffer_t *buffer;
    int result = 0;
    size_t n;

    // The vector is indexed at pos->iov_index, so an empty vector is refused outright.
    qrv_assert_always(sreq->base.data.iov.count > 0);
    spec->sg_list[0].length = h;

    // Crosses element boundaries until max is spent. For lengths 3, 0, 5 and max 6 from the start,
    // it copies 3 bytes, skips element 1, then copies 3 more, returning 0 with offset 3. The next
    // call copies the last 2 bytes and returns LF.
    while (max > 0) {
        buffer = &vector[pos->iov_index];
        n      = qrv_min(buffer->length - pos->offset, max);
        if (n > 0) {
            qrv_assert(skb_data == (char *)spec->sg_list[0].data + spec->sg_list[0].length);
            memcpy(skb_data, (const char *)buffer->ptr + pos->offset, n);
            spec->sg_list[0].length += n;
            pos->offset             += n;
            skb_data                += n;
        }
        qrv_assert(pos->offset <= buffer->length);
        // After the last element, pos->offset stays at that element's length and LF ends the walk;
        // the offset is reset only when another element follows.
        if (pos->offset == buffer->length) {
            ++pos->iov_index;
            if (pos->iov_index == count) {
                result = kLast;
                break;
            }
            pos->offset = 0;
        }
        max -= n;
        qrv_assert(pos->iov_index <= count);
    }

    // No gather element is reported when nothing, not even a header, was written.
    spec->num_sge = (spec->sg_list[0].length > 0) ? 1 : 0;
    return result;
}

size_t qrv_proto_stream_fill(void *dest, size_t max, qrv_send_req_t *sreq) noexcept
{
    size_t total = qrv_min(sreq->base.data.stream.length, max);
    size_t done  = 0, want, n;

    // The callback may deliver less than asked, so it is called again at the new offset. For a
    // length of 100, returns of 60 and then 40 fill it in two calls.
    while (done < total) {
        want = total - done;
        n    = sreq->base.data.stream.cb((char *)dest + done, want, done, sreq->base.context);
        if ((n == 0) || (n > want)) {
            qrv_error("stream callback of send request %p returned %zu for %zu bytes at "
                      "offset %zu", (void *)sreq, n, want, done);
            priv_of(sreq)->flags |= QRV_PROTO_SREQ_FLAG_DATA_ERROR;
            // Stops with the bytes delivered so far, which the caller then sends as a shorter
            // packet.
            break;
        }
        done += n;
    }
    return done;
}

/* ---- the members ---- */

#define QRV_PROTO_SEND_INLINE_MEMBER(_family, _class, _F, _D) \
    size_t qrv_proto_send_##_family##_##_class(qrv_tl_send_op_t *op, void *dest, \
                                               qrv_tl_send_spec_t *spec) noexcept \
    { \
        return xmit_inline<_F, _D>(__func__, op, dest); \
    }

// Short and long members share the table's signature with pos; the short ones ignore it. __func__
// passes the generated name to the trace line.
#define QRV_PROTO_SEND_SHORT_MEMBER(_family, _class, _F, _D) \
    int qrv_proto_send_##_family##_##_class(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos, \
                                            qrv_tl_send_spec_t *spec) noexcept \
    { \
        return xmit_short<_F, _D>(__func__, op, spec); \
    }

#define QRV_PROTO_SEND_LONG_MEMBER(_family, _class, _F, _D) \
    int qrv_proto_send_##_family##_##_class(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos, \
                                            qrv_tl_send_spec_t *spec) noexcept \
    { \
        return xmit_long<_F, _D>(__func__, op, pos, spec); \
    }

// Defines eleven members of one family (three inline, four short, four long), matching
// QRV_PROTO_SEND_FAMILY_DECLARE in the header.
#define QRV_PROTO_SEND_FAMILY_DEFINE(_family, _F) \
    QRV_PROTO_SEND_INLINE_MEMBER(_family, buf_inline, _F, BufCopy) \
    QRV_PROTO_SEND_INLINE_MEMBER(_family, stream_inline, _F, StreamCopy) \
    QRV_PROTO_SEND_INLINE_MEMBER(_family, iov_inline, _F, IovCopy) \
    QRV_PROTO_SEND_SHORT_MEMBER(_family, buf_short, _F, BufCopy) \
    QRV_PROTO_SEND_SHORT_MEMBER(_family, stream_short, _F, StreamCopy) \
    QRV_PROTO_SEND_SHORT_MEMBER(_family, iov_short, _F, IovCopy) \
    int qrv_proto_send_##_family##_buf_short_zcopy(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos, \
                                                   qrv_tl_send_spec_t *spec) noexcept \
    { \
        return xmit_short_zcopy<_F>(__func__, op, spec); \
    } \
    QRV_PROTO_SEND_LONG_MEMBER(_family, buf_long, _F, BufFragment) \
    QRV_PROTO_SEND_LONG_MEMBER(_family, buf_long_zcopy, _F, BufZcopyFragment) \
    QRV_PROTO_SEND_LONG_MEMBER(_family, stream_long, _F, StreamFragment) \
    QRV_PROTO_SEND_LONG_MEMBER(_family, iov_long, _F, IovFragment)

// Six families get the full set; the atomic swap gets only its three inline members below.
QRV_PROTO_SEND_FAMILY_DEFINE(eager, Eager)
QRV_PROTO_SEND_FAMILY_DEFINE(eager_sync, EagerSync)
QRV_PROTO_SEND_FAMILY_DEFINE(rndv_data, RndvData)
QRV_PROTO_SEND_FAMILY_DEFINE(put, Put<false>)
QRV_PROTO_SEND_FAMILY_DEFINE(put_sync, Put<true>)
QRV_PROTO_SEND_FAMILY_DEFINE(am, Am)

QRV_PROTO_SEND_INLINE_MEMBER(atomic_swap, buf_inline, AtomicSwap, BufCopy)
QRV_PROTO_SEND_INLINE_MEMBER(atomic_swap, stream_inline, AtomicSwap, StreamCopy)
QRV_PROTO_SEND_INLINE_MEMBER(atomic_swap, iov_inline, AtomicSwap, IovCopy)
