/* Packet layouts and the packet dump, the active-message handler table. */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "common/log_capture.h"
#include "proto/proto_fixture.h"
#include "qrv/core/global_opts.h"
#include "qrv/proto/proto_hdr.h"

using qrv_test::LogCapture;

namespace {

/* Bytes of a packet: a header record followed by raw bytes. */
template <typename H> std::string packet(const H &header, const std::string &tail = "")
{
    // The header's object bytes are copied as they sit in memory, padding included, and the tail
    // follows them directly, so every field offset is exactly what the dump code reads.
    return std::string(reinterpret_cast<const char *>(&header), sizeof(header)) + tail;
}

// Gives the value's bytes in host order, its width fixed by T: raw<int32_t>(-2) is four bytes and
// raw<int8_t>(-4) one, which is how the atomic cases vary the operand size under one header.
template <typename T> std::string raw(T value)
{
    return std::string(reinterpret_cast<const char *>(&value), sizeof(value));
}

// The buffer gets 16 spare bytes filled with 'x', and the dump may write only max bytes, so an 'x'
// still at index max shows nothing was written there or beyond; the result is the text up to the
// first terminator, with no connection passed.
std::string dump(const std::string &bytes, size_t max = 512)
{
    std::vector<char> buf(max + 16, 'x');

    qrv_proto_dump_packet(nullptr, bytes.data(), bytes.size(), buf.data(), max);
    EXPECT_EQ('x', buf[max]) << "written past the buffer";
    return buf.data();
}

// The fixed field values make every establishment line read "from epid 0xabc txn_id 3"; per the
// expected texts, status is printed only for CREJ, tm_score only for CREQ, and dst_uuid never.
qrv_proto_conn_estb_header_t estb(uint8_t type, uint32_t tl_id, uint32_t status = 0)
{
    qrv_proto_conn_estb_header_t h{};

    h.protoh.type_flags = type | QRV_PROTO_PACKET_FLAG_LF;
    h.ep_uuid           = 0xabc;
    h.dst_uuid          = 0xdef;
    h.txn_id            = 3;
    h.tl_id             = tl_id;
    h.status            = status;
    h.tm_score          = 5;
    return h;
}

// Tests here change the process-wide log_data_size, so the fixture restores it after each test,
// keeping other tests in the process from dumping payload bytes.
class PacketDump : public ::testing::Test {
protected:
    void SetUp() override { saved_ = qrv_global_opts.log_data_size; }
    void TearDown() override { qrv_global_opts.log_data_size = saved_; }

    size_t saved_;
};

TEST_F(PacketDump, Table)
{
    // With a logged data size of 0 no payload bytes are appended, so each expected line ends at
    // its last header field.
    qrv_global_opts.log_data_size = 0;

    qrv_proto_eager_header_t eager{};
    // Type 0 (EAGER) with the high bit that prints as "[l]"; 0x8a against 0x0a below shows the
    // same bit for DATA.
    eager.protoh.type_flags        = 0x80;
    eager.match                    = {1, 0x2a, 3};
    // Without the high bit the packet prints "[-]" and carries a 64-bit total length after the
    // header, so the first case shows len 100 while its payload, four bytes, gives paylen 4.
    qrv_proto_eager_header_t first = eager;
    first.protoh.type_flags        = 0x00;
    qrv_proto_eager_sync_header_t sync{};
    sync.txnh  = {{QRV_PROTO_PACKET_EAGER_SYNC | 0x80}, 9};
    sync.match = {1, 0x2a, 3};
    qrv_proto_put_header_t put{{QRV_PROTO_PACKET_PUT | 0x80}, 0x1000};
    qrv_proto_put_sync_header_t put_sync{{QRV_PROTO_PACKET_PUT_SYNC | 0x80}, 0x1000, 21};
    qrv_proto_put_header_t add{{QRV_PROTO_PACKET_ATOMIC_ADD | 0x80}, 0x10};
    qrv_proto_atomic_header_t cswap{{{QRV_PROTO_PACKET_ATOMIC_CSWAP | 0x80}, 4}, 0x20};
    qrv_proto_atomic_header_t fadd{{{QRV_PROTO_PACKET_ATOMIC_FADD | 0x80}, 4}, 0x20};
    qrv_proto_get_header_t get{{{QRV_PROTO_PACKET_GET_REQ | 0x80}, 6}, 0x30, 64};
    qrv_proto_am_header_t am{{QRV_PROTO_PACKET_AM | 0x80}, 7, 8};
    qrv_proto_txn_header_t sync_resp{{QRV_PROTO_PACKET_SYNC_RESP | 0x80}, 11};
    qrv_proto_txn_header_t atomic_resp{{QRV_PROTO_PACKET_ATOMIC_RESP | 0x80}, 12};
    qrv_proto_rts_header_t rts{};
    rts.txnh  = {{QRV_PROTO_PACKET_RNDV_RTS | 0x80}, 13};
    rts.match = {1, 0x2a, 3};
    // The no-key value is dumped as rkey 0xffffffffffffffff in the RTS line.
    rts.sg    = {0x40, 100, {QRV_PROTO_RNDV_NO_KEY}};
    qrv_proto_rts_resp_header_t rts_resp{};
    rts_resp.txnh = {{QRV_PROTO_PACKET_RNDV_RESP | 0x80}, 13};
    rts_resp.rtid = 14;
    rts_resp.sg   = {0x50, 200, {0x77}};
    qrv_proto_sw_rdma_done_header_t sw_done{{{QRV_PROTO_PACKET_RNDV_SW_RDMA_DONE | 0x80}, 1}, 2};
    qrv_proto_atomic_header_t swap{{{QRV_PROTO_PACKET_ATOMIC_SWAP | 0x80}, 4}, 0x20};
    qrv_proto_txn_header_t get_resp{{QRV_PROTO_PACKET_GET_RESP | 0x80}, 15};
    qrv_proto_txn_header_t get_resp_first{{QRV_PROTO_PACKET_GET_RESP}, 15};
    qrv_proto_txn_header_t rndv_data{{QRV_PROTO_PACKET_RNDV_DATA | 0x80}, 16};
    qrv_proto_txn_header_t send_done{{QRV_PROTO_PACKET_RNDV_SEND_DONE | 0x80}, 17};
    qrv_proto_txn_header_t recv_done{{QRV_PROTO_PACKET_RNDV_RECV_DONE | 0x80}, 18};
    qrv_proto_txn_header_t cancel{{QRV_PROTO_PACKET_CANCEL | 0x80}, 19};
    qrv_proto_txn_header_t cancel_ack{{QRV_PROTO_PACKET_CANCEL_ACK | 0x80}, 20};

    // Each case pairs raw packet bytes with the exact text the dump must produce for them.
    struct Case {
        std::string bytes;
        const char *text;
    } cases[] = {
        {packet(eager, "abc"), "EAGER [l] ctx 1 tag 0000002a imm 3 len 3 paylen 3"},
        {packet(first, raw<uint64_t>(100) + "abcd"),
         "EAGER [-] ctx 1 tag 0000002a imm 3 len 100 paylen 4"},
        {packet(sync, "ab"), "EAGER_SYNC [l] tid 9 ctx 1 tag 0000002a imm 3 len 2 paylen 2"},
        {std::string(1, (char)0x8a) + "xyz", "DATA [l] paylen 3"},
        {std::string(1, (char)0x0a) + "xy", "DATA [-] paylen 2"},
        {packet(put, "12345"), "PUT [l] address 0x1000 paylen 5"},
        {packet(put_sync, "12"), "PUT_SYNC [l] tid 21 address 0x1000 paylen 2"},
        {packet(get), "GET_REQ [l] tid 6 address 0x30 length 64"},
        {packet(am, "z"), "AM [l] hid 7 imm_data 8 paylen 1"},
        {packet(add, raw<int32_t>(-2)), "ATOMIC_ADD [l] address 0x10 add -2"},
        {packet(add, raw<int64_t>(-3)), "ATOMIC_ADD [l] address 0x10 add -3"},
        {packet(add, raw<int8_t>(-4)), "ATOMIC_ADD [l] address 0x10 add -4"},
        {packet(fadd, raw<int16_t>(5)), "ATOMIC_FADD [l] tid 4 address 0x20 add 5"},
        {packet(cswap, raw<int64_t>(1) + raw<int64_t>(2)),
         "ATOMIC_CSWAP [l] tid 4 addr 0x20 compare 1 swap 2"},
        {packet(atomic_resp, raw<int16_t>(-6)), "ATOMIC_RESP [l] tid 12 value -6"},
        {packet(sync_resp), "SYNC_RESP [l] tid 11"},
        {packet(swap, raw<int64_t>(-7)), "ATOMIC_SWAP [l] tid 4 address 0x20 swap -7"},
        {packet(get_resp, "abcdef"), "GET_RESP [l] tid 15 paylen 6"},
        {packet(get_resp_first, "ab"), "GET_RESP [-] tid 15 paylen 2"},
        {packet(rndv_data, "a"), "RNDV_DATA [l] tid 16 paylen 1"},
        {packet(send_done), "RNDV_SEND_DONE [l] tid 17"},
        {packet(recv_done), "RNDV_RECV_DONE [l] tid 18"},
        {packet(cancel), "CANCEL [l] tid 19"},
        {packet(cancel_ack), "CANCEL_ACK [l] tid 20"},
        {packet(rts), "RNDV_RTS [l] tid 13 ctx 1 tag 0000002a imm 3 address 0x40 length 100 rkey "
                      "0xffffffffffffffff"},
        {packet(rts_resp), "RNDV_RESP [l] tid 13 rtid 14 address 0x50 length 200 rkey 0x77"},
        {packet(sw_done, "hd"), "??? [l]"},
        {packet(estb(QRV_PROTO_PACKET_CREQ, QRV_TL_UD), "12345678"),
         "CREQ [l] from epid 0xabc txn_id 3 tl ud tm_score 5"},
        {packet(estb(QRV_PROTO_PACKET_CREP, QRV_TL_SHM), "addr"),
         "CREP [l] from epid 0xabc txn_id 3 tl shm"},
        {packet(estb(QRV_PROTO_PACKET_CSTART, QRV_TL_RC)),
         "CSTART [l] from epid 0xabc txn_id 3 tl rc"},
        {packet(estb(QRV_PROTO_PACKET_CSTART_ACK, QRV_TL_SELF)),
         "CSTART_ACK [l] from epid 0xabc txn_id 3 tl self"},
        {packet(estb(QRV_PROTO_PACKET_CREJ, QRV_TL_DC, QRV_ERR_UNREACHABLE)),
         "CREJ [l] from epid 0xabc txn_id 3 tl dc status 'Destination is unreachable'"},
        {packet(estb(QRV_PROTO_PACKET_CNR, QRV_TL_DC)), "CNR [l]"},
        {std::string(1, (char)(14 | 0x80)), "??? [l]"},
        /* What a peer may send that the dump must not read past or trip on. */
        {packet(add, "abc"), "ATOMIC_ADD [l] address 0x10 add invalid"},
        {packet(cswap, "abcdef"), "ATOMIC_CSWAP [l] tid 4 addr 0x20 compare invalid swap invalid"},
        {packet(estb(QRV_PROTO_PACKET_CSTART, 9)),
         "CSTART [l] from epid 0xabc txn_id 3 tl invalid"},
        {packet(eager).substr(0, 5), "EAGER [l] invalid"},
        {packet(get).substr(0, 20), "GET_REQ [l] invalid"},
        {packet(rts_resp).substr(0, 32), "RNDV_RESP [l] invalid"},
        {packet(sync_resp).substr(0, 4), "SYNC_RESP [l] invalid"},
        {packet(fadd, "abc"), "ATOMIC_FADD [l] tid 4 address 0x20 add invalid"},
        {packet(first, "ab"), "EAGER [-] invalid"},
        {packet(estb(QRV_PROTO_PACKET_CREQ, QRV_TL_UD)).substr(0, 36), "CREQ [l] invalid"},
        {std::string(), "invalid"},
    };

    // The later cases, truncated headers and atomic operands of an odd width, must print "invalid"
    // in place of the fields they cannot read, and an empty packet prints only "invalid"; each is
    // compared whole at the default 512-byte limit.
    for (const Case &c : cases) {
        EXPECT_EQ(c.text, dump(c.bytes));
    }
}

// Payload bytes appear as hex after "data", at most log_data_size of them, with " ..." when more
// remain.
TEST_F(PacketDump, PayloadBytesUpToTheLoggedDataSize)
{
    qrv_proto_eager_header_t eager{};
    eager.protoh.type_flags = 0x80;
    std::string message     = packet(eager,
                                     std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09", 10));

    qrv_global_opts.log_data_size = 0;
    // At size 0 the word "data" does not appear at all.
    EXPECT_EQ(std::string::npos, dump(message).find("data"));

    qrv_global_opts.log_data_size = 4;
    // Ten payload bytes with a limit of 4 print the first four, 00010203, then the ellipsis.
    EXPECT_EQ("EAGER [l] ctx 0 tag 00000000 imm 0 len 10 paylen 10 data 00010203 ...",
              dump(message));

    qrv_global_opts.log_data_size = 64;
    // Both DATA payload bytes fit within 64, so there is no ellipsis; SYNC_RESP below carries no
    // payload and gets no data part.
    EXPECT_EQ("DATA [l] paylen 2 data abcd", dump(std::string("\x8a\xab\xcd", 3)));
    EXPECT_EQ("SYNC_RESP [l] tid 0", dump(packet(qrv_proto_txn_header_t{{0x8c}, 0})));

    /* A small buffer cuts the text, always terminated. */
    EXPECT_EQ("EAGER [l] ctx", dump(message, 14));
    // With max 14 the text is cut to its first 13 characters plus the terminator; with max 1 only
    // the terminator fits, leaving an empty string.
    EXPECT_EQ("", dump(message, 1));
}

// qrv_proto_packet_min_length is handed only the first byte; for the non-flagged EAGER and
// EAGER_SYNC the minimum grows by 8, from 11 to 19 and from 15 to 23, the 64-bit total length,
// while DATA is 1 byte either way and unused type numbers give 0.
TEST(PacketLayout, ShortestPacketOfEachType)
{
    struct Case {
        uint8_t byte0;
        size_t length;
    } cases[] = {
        {0x80, 11}, {0x00, 19}, /* EAGER alone, first of several */
        {0x8b, 15}, {0x0b, 23}, /* EAGER_SYNC */
        {0x8a, 1},  {0x0a, 1},  /* DATA */
        {0x81, 9},  {0x82, 21}, {0x83, 5},  {0x84, 6},  {0x85, 9},  {0x86, 13},
        {0x88, 13}, {0x89, 5},  {0x8c, 5},  {0x94, 39}, {0x95, 33}, {0x96, 5},
        {0x99, 13}, {0x9e, 37}, {0xa3, 37}, {0xa8, 5},  {0xa9, 5},  {0x8d, 13},
        {0x8e, 0},  {0x9a, 0},  {0xa4, 0},  {0xbf, 0}, /* unused numbers */
    };

    for (const Case &c : cases) {
        EXPECT_EQ(c.length, qrv_proto_packet_min_length(&c.byte0)) << std::hex << (int)c.byte0;
    }
    EXPECT_STREQ("???", qrv_proto_packet_type_str(QRV_PROTO_PACKET_RNDV_SW_RDMA_DONE));
    EXPECT_STREQ("???", qrv_proto_packet_type_str(63));
    EXPECT_STREQ("CSTART_ACK", qrv_proto_packet_type_str(QRV_PROTO_PACKET_CSTART_ACK));
}

// Ids 0 to 31 are accepted, and 31, the highest, stores the callback and flags in that slot of the
// context's handler map.
TEST(AmHandler, IdsUpTo31)
{
    qrv_test::PollContext context;
    qrv_am_handler_t cb = [](qrv_conn_h, qrv_imm_t, void *, size_t, size_t, unsigned) {};

    EXPECT_EQ(QRV_OK, qrv_set_am_handler(context.get(), 31, cb, QRV_AM_FLAG_CONTEXT_SAFE));
    EXPECT_EQ(cb, context.get()->amh_map[31].cb);
    EXPECT_EQ((unsigned)QRV_AM_FLAG_CONTEXT_SAFE, context.get()->amh_map[31].flags);

    // The capture at error level records the rejection message for id 32, which returns
    // QRV_ERR_INVALID_PARAM.
    LogCapture log(QRV_LOG_LEVEL_ERROR);
    EXPECT_EQ(QRV_ERR_INVALID_PARAM, qrv_set_am_handler(context.get(), 32, cb, 0));
    EXPECT_TRUE(log.has("invalid handler id 32, must be within 0..31"));

    // Setting a null callback clears the slot, as the map entry then shows.
    EXPECT_EQ(QRV_OK, qrv_set_am_handler(context.get(), 31, nullptr, 0));
    EXPECT_EQ(nullptr, context.get()->amh_map[31].cb);
}

} // namespace
