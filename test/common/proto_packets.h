/*
 * Protocol packets built byte by byte, and received segments that carry
 * them into a connection's receive path as a transport would:
 *
 *   qrv_test::SegFeeder feed;
 *   feed(conn, qrv_test::packet::eager(ctxid, tag, imm, "hello"));
 *   EXPECT_EQ(0u, feed.outstanding());   // every segment given back
 */
#ifndef TEST_COMMON_PROTO_PACKETS_H_
#define TEST_COMMON_PROTO_PACKETS_H_

#include <stdint.h>
#include <string.h>

#include <string>

#include "qrv/core/qrv.h"
#include "qrv/proto/proto.h"
#include "qrv/proto/proto_conn.h"
#include "qrv/proto/proto_hdr.h"

namespace qrv_test {
namespace packet {

// Appends the value's bytes as they lie in memory, sizeof(T) of them with no padding, so each
// field takes its type's width in host byte order.
template <typename T> inline void append(std::string &out, T value)
{
    out.append(reinterpret_cast<const char *>(&value), sizeof(value));
}

// One byte holding the type, OR'ed with QRV_PROTO_PACKET_FLAG_LF only when last is true.
inline std::string type_byte(unsigned type, bool last = true)
{
    return std::string(1, (char)(type | (last ? QRV_PROTO_PACKET_FLAG_LF : 0)));
}

/* A transaction header and what follows. */
inline std::string txn(unsigned type, qrv_tid_t tid, const std::string &payload = "",
                       bool last = true)
{
    std::string p = type_byte(type, last);
    append(p, tid);
    return p + payload;
}

inline std::string match_key(qrv_ctxid_t ctxid, qrv_tag_t tag, qrv_imm_t imm)
{
    std::string p;
    append(p, ctxid);
    append(p, tag);
    append(p, imm);
    return p;
}

/* One-packet EAGER; with total set, the first packet of a fragmented one. */
inline std::string eager(qrv_ctxid_t ctxid, qrv_tag_t tag, qrv_imm_t imm, const std::string &data,
                         uint64_t total = UINT64_MAX)
{
    // UINT64_MAX in total means one packet: the LF flag is set and no length field follows. Any
    // other total clears the flag and puts the 64-bit total between the match key and the data.
    std::string p = type_byte(QRV_PROTO_PACKET_EAGER, total == UINT64_MAX) +
                    match_key(ctxid, tag, imm);
    if (total != UINT64_MAX) {
        append(p, total);
    }
    return p + data;
}

inline std::string eager_sync(qrv_tid_t tid, qrv_ctxid_t ctxid, qrv_tag_t tag, qrv_imm_t imm,
                              const std::string &data, uint64_t total = UINT64_MAX)
{
    // The transaction id comes right after the type byte, ahead of the match key; put_sync puts
    // its tid after the address instead.
    std::string p = txn(QRV_PROTO_PACKET_EAGER_SYNC, tid, "", total == UINT64_MAX) +
                    match_key(ctxid, tag, imm);
    if (total != UINT64_MAX) {
        append(p, total);
    }
    return p + data;
}

// A continuation fragment: the type byte and the raw bytes only, with LF set only on the final
// one.
inline std::string data(const std::string &bytes, bool last)
{
    return type_byte(QRV_PROTO_PACKET_DATA, last) + bytes;
}

// type changes only the type byte. The address always takes 64 bits, whatever the pointer's width,
// and the bytes follow it.
inline std::string put(const void *address, const std::string &bytes, bool last = true,
                       unsigned type = QRV_PROTO_PACKET_PUT)
{
    std::string p = type_byte(type, last);
    append(p, (uint64_t)(uintptr_t)address);
    return p + bytes;
}

inline std::string put_sync(qrv_tid_t tid, const void *address, const std::string &bytes,
                            bool last = true)
{
    std::string p = type_byte(QRV_PROTO_PACKET_PUT_SYNC, last);
    append(p, (uint64_t)(uintptr_t)address);
    append(p, tid);
    return p + bytes;
}

// Always a last packet: type, tid, 64-bit address and 64-bit length, with nothing after.
inline std::string get_req(qrv_tid_t tid, const void *address, uint64_t length)
{
    std::string p = txn(QRV_PROTO_PACKET_GET_REQ, tid);
    append(p, (uint64_t)(uintptr_t)address);
    append(p, length);
    return p;
}

/* ATOMIC_FADD, _SWAP and _CSWAP (operands: compare then swap). */
inline std::string atomic(unsigned type, qrv_tid_t tid, const void *address,
                          const std::string &operands)
{
    std::string p = txn(type, tid);
    append(p, (uint64_t)(uintptr_t)address);
    // Operands are appended raw, so build them with operand() to give each its type's width; two
    // uint64_t values give 16 bytes.
    return p + operands;
}

inline std::string am(qrv_hid_t hid, qrv_imm_t imm, const std::string &bytes, bool last = true)
{
    std::string p = type_byte(QRV_PROTO_PACKET_AM, last);
    append(p, hid);
    append(p, imm);
    return p + bytes;
}

inline std::string rts(qrv_tid_t tid, qrv_ctxid_t ctxid, qrv_tag_t tag, qrv_imm_t imm,
                       uint64_t length)
{
    // After the match key come a fixed 64-bit value, the 64-bit length and QRV_PROTO_RNDV_NO_KEY
    // at its own width; the packet is always last.
    std::string p = txn(QRV_PROTO_PACKET_RNDV_RTS, tid) + match_key(ctxid, tag, imm);
    append(p, (uint64_t)0x1000);
    append(p, length);
    append(p, QRV_PROTO_RNDV_NO_KEY);
    return p;
}

template <typename T> inline std::string operand(T value)
{
    std::string p;
    append(p, value);
    return p;
}

} // namespace packet

/* Segments handed to receive paths; counts those not given back yet. */
class SegFeeder {
public:
    // Not copyable: each segment keeps a pointer to its feeder and bumps released_ there, so the
    // counters must stay at one address.
    SegFeeder()                             = default;
    SegFeeder(const SegFeeder &)            = delete;
    SegFeeder &operator=(const SegFeeder &) = delete;

    /* One packet into conn's receive path, inside the async block. */
    void operator()(qrv_proto_conn_t *conn, const std::string &bytes)
    {
        qrv_h context = qrv_proto_conn_context(conn);
        // On the heap because the receive path may give the segment back after this call returns;
        // release frees it.
        Seg *seg      = new Seg;

        seg->owner       = this;
        seg->bytes       = bytes;
        // The segment points into its own copy of the bytes, which lives until release; len is cut
        // to 32 bits.
        seg->seg.data    = seg->bytes.data();
        seg->seg.len     = (uint32_t)seg->bytes.size();
        seg->seg.release = release;
        ++created_;
        // The receive runs with the context's async block held, and data is passed equal to
        // seg.data.
        qrv_async_block(&context->async);
        qrv_proto_conn_process_receive(conn, &seg->seg, seg->seg.data);
        qrv_async_unblock(&context->async);
    }

    size_t outstanding() const { return created_ - released_; }

private:
    struct Seg {
        qrv_proto_recv_seg_t seg; /* first: the release gets its address */
        SegFeeder *owner;
        std::string bytes;
    };

    static void release(void *p)
    {
        // The cast holds only because seg is Seg's first member. The feeder must still exist when
        // this runs.
        Seg *seg = static_cast<Seg *>(p);
        ++seg->owner->released_;
        delete seg;
    }

    size_t created_  = 0;
    size_t released_ = 0;
};

} // namespace qrv_test

#endif
