/* The receive path: crafted packets fed to a connection, as a transport
 * hands them up. */
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "common/log_capture.h"
#include "common/pattern.h"
#include "proto/proto_recv_fixture.h"
#include "qrv/core/mem_lookup.h"
#include "qrv/proto/proto_match.h"
#include "qrv/proto/proto_recv.h"

using qrv_test::LogCapture;
using qrv_test::PendingSend;
using qrv_test::Recv;
using qrv_test::RecvPathTest;
namespace packet = qrv_test::packet;

namespace {

/* A receive's data of each type: a buffer, a stream that keeps what it is
 * given, an I/O vector of uneven pieces. */
struct AnyData {
    qrv_req_data_type_t type;
    size_t size;
    std::string buf;
    std::string streamed;
    qrv_req_buffer_t iov[3]{};

    AnyData(qrv_req_data_type_t t, size_t n) : type(t), size(n), buf(n, '\0') {}

    static size_t keep(void *data, size_t length, size_t offset, void *arg)
    {
        auto *self = static_cast<AnyData *>(arg);
        EXPECT_EQ(offset, self->streamed.size());
        self->streamed.append(static_cast<char *>(data), length);
        return length;
    }

    void attach(qrv_recv_req_t *req)
    {
        req->base.data_type = type;
        req->base.context   = this;
        switch (type) {
        case QRV_REQ_DATA_BUFFER:
            req->base.data.buffer.ptr    = buf.data();
            req->base.data.buffer.length = size;
            break;
        case QRV_REQ_DATA_STREAM:
            req->base.data.stream.cb     = keep;
            req->base.data.stream.length = size;
            break;
        case QRV_REQ_DATA_IOV: {
            size_t first = size / 3, second = size / 2 - first;
            iov[0] = {buf.data(), first, nullptr};
            iov[1] = {buf.data() + first, second, nullptr};
            iov[2] = {buf.data() + first + second, size - first - second, nullptr};
            req->base.data.iov.count  = 3;
            req->base.data.iov.vector = iov;
            break;
        }
        }
    }

    std::string stored(size_t length) const
    {
        return (type == QRV_REQ_DATA_STREAM) ? streamed : buf.substr(0, length);
    }
};

/* Messages of one packet and of three, longer and shorter than the receive,
 * into every data type: what fits is stored, the rest reported. */
TEST_F(RecvPathTest, MessagesIntoEveryDataType)
{
    struct Case {
        size_t message, receive;
        bool fragmented;
    };
    const Case cases[] = {{100, 64, false}, {64, 100, false}, {0, 16, false},
                          {300, 300, true}, {300, 120, true}, {300, 1000, true}};

    for (auto type : {QRV_REQ_DATA_BUFFER, QRV_REQ_DATA_STREAM, QRV_REQ_DATA_IOV}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << "type " << type << " message " << c.message
                                            << " receive " << c.receive);
            std::string msg = qrv_test::Pattern(c.message, (unsigned)c.receive);
            AnyData data(type, c.receive);
            Recv r(mq_, ba_, 9, ~0u);

            data.attach(&r.req);
            r.post();
            if (!c.fragmented) {
                feed_(ba_, packet::eager(0, 9, 44, msg));
            } else {
                feed_(ba_, packet::eager(0, 9, 44, msg.substr(0, 100), c.message));
                EXPECT_EQ(QRV_REQ_INPROGRESS, r.req.base.state);
                feed_(ba_, packet::data(msg.substr(100, 100), false));
                feed_(ba_, packet::data(msg.substr(200), true));
            }

            size_t expect = std::min(c.message, c.receive);
            ASSERT_TRUE(r.done());
            EXPECT_EQ(c.message, r.req.completion.sender_len);
            EXPECT_EQ(expect, r.req.completion.actual_len);
            EXPECT_EQ(44u, r.req.completion.sender_imm);
            EXPECT_EQ(9u, r.req.completion.sender_tag);
            EXPECT_EQ(ba_, r.req.completion.source);
            EXPECT_EQ((c.message > c.receive) ? QRV_ERR_MESSAGE_TRUNCATED : QRV_OK,
                      r.req.base.error);
            EXPECT_EQ(msg.substr(0, expect), data.stored(expect));
            EXPECT_EQ(0, ba_->unexp_nsegs);
            EXPECT_EQ(0u, feed_.outstanding());
        }
    }
}

/* Fragments that arrive before the receive wait in the connection; the
 * receive takes them and the rest goes straight in. */
TEST_F(RecvPathTest, FragmentedMessagePostedMidway)
{
    std::string msg = qrv_test::Pattern(300, 1);
    Recv r(mq_, ba_, 3, ~0u, 512);

    feed_(ba_, packet::eager(0, 3, 1, msg.substr(0, 100), 300));
    feed_(ba_, packet::data(msg.substr(100, 100), false));
    EXPECT_EQ(2, ba_->unexp_nsegs);
    EXPECT_EQ(2u, feed_.outstanding());

    r.post();
    EXPECT_EQ(QRV_REQ_INPROGRESS, r.req.base.state);
    EXPECT_EQ(0, ba_->unexp_nsegs);
    EXPECT_EQ(0u, feed_.outstanding());

    feed_(ba_, packet::data(msg.substr(200), true));
    ASSERT_TRUE(r.done());
    EXPECT_EQ(QRV_OK, r.req.base.error);
    EXPECT_EQ(msg, r.data());
    EXPECT_EQ(QRV_PROTO_CONN_RECV_NONE, ba_->ongoing_recv);
}

/* A message taken by mprobe and released while its fragments still come:
 * the rest is dropped as it arrives, the next message is received whole. */
TEST_F(RecvPathTest, ReleasedMessageDropsLaterFragments)
{
    Recv probe(mq_, nullptr, 0, 0);
    qrv_message_h msg = nullptr;

    feed_(ba_, packet::eager(0, 5, 0, "first", 20));
    ASSERT_EQ(QRV_OK, qrv_req_mprobe(&probe.req, &msg));
    EXPECT_EQ(20u, probe.req.completion.sender_len);
    EXPECT_EQ(QRV_OK, qrv_message_release(msg));
    EXPECT_EQ(QRV_PROTO_CONN_RECV_CANCELED, ba_->ongoing_recv);

    feed_(ba_, packet::data("second", false));
    feed_(ba_, packet::data("third", true));
    EXPECT_EQ(0u, feed_.outstanding());
    EXPECT_EQ(0, ba_->unexp_nsegs);

    Recv r(mq_, ba_, 6, ~0u);
    r.post();
    feed_(ba_, packet::eager(0, 6, 0, "whole"));
    ASSERT_TRUE(r.done());
    EXPECT_EQ("whole", r.data());
}

/* EAGER_SYNC is answered when a receive takes it: at once when posted
 * first, only at qrv_message_recv after a probe. */
TEST_F(RecvPathTest, SyncResponseWhenMatched)
{
    Recv posted(mq_, ba_, 1, ~0u);
    posted.post();
    feed_(ba_, packet::eager_sync(70, 0, 1, 0, "sync"));
    EXPECT_TRUE(posted.done());
    EXPECT_EQ(std::vector<std::string>{packet::txn(QRV_PROTO_PACKET_SYNC_RESP, 70)}, answers());

    Recv probe(mq_, ba_, 2, ~0u), late(mq_, ba_, 2, ~0u);
    qrv_message_h msg = nullptr;
    feed_(ba_, packet::eager_sync(71, 0, 2, 9, "later"));
    ASSERT_EQ(QRV_OK, qrv_req_mprobe(&probe.req, &msg));
    EXPECT_EQ(9u, probe.req.completion.sender_imm);
    EXPECT_TRUE(answers().empty());
    ASSERT_EQ(QRV_OK, qrv_message_recv(&late.req, msg));
    EXPECT_TRUE(late.done());
    EXPECT_EQ("later", late.data());
    EXPECT_EQ(std::vector<std::string>{packet::txn(QRV_PROTO_PACKET_SYNC_RESP, 71)}, answers());
}

/* A CANCEL removes its unexpected EAGER_SYNC with its fragments and is
 * acknowledged; once matched, nothing is found and nothing answered. */
TEST_F(RecvPathTest, CancelOfUnexpectedMessage)
{
    feed_(ba_, packet::eager_sync(80, 0, 1, 0, "abc", 6));
    feed_(ba_, packet::data("def", true));
    feed_(ba_, packet::eager_sync(81, 0, 1, 0, "kept"));
    feed_(ba_, packet::txn(QRV_PROTO_PACKET_CANCEL, 80));
    EXPECT_EQ(std::vector<std::string>{packet::txn(QRV_PROTO_PACKET_CANCEL_ACK, 80)}, answers());
    EXPECT_EQ(1, ba_->unexp_nsegs);

    Recv r(mq_, ba_, 1, ~0u);
    r.post();
    EXPECT_EQ("kept", r.data());
    feed_(ba_, packet::txn(QRV_PROTO_PACKET_CANCEL, 81));
    EXPECT_EQ(std::vector<std::string>{packet::txn(QRV_PROTO_PACKET_SYNC_RESP, 81)}, answers());
}

/* Replies complete their request only once the transport released it too,
 * with the reply's status (CANCEL_ACK: canceled), whichever comes first. A
 * zero-copy region is dropped once, by the release, however early the
 * reply. */
TEST_F(RecvPathTest, RepliesFollowTheTwoEventRule)
{
    struct Case {
        const char *name;
        qrv_req_opcode_t opcode;
        unsigned reply;
        qrv_error_t status;
    };
    const Case cases[] = {
        {"sync", QRV_REQ_OP_SEND_SYNC, QRV_PROTO_PACKET_SYNC_RESP, QRV_OK},
        {"cancel", QRV_REQ_OP_SEND_SYNC, QRV_PROTO_PACKET_CANCEL_ACK, QRV_ERR_CANCELED},
        {"get", QRV_REQ_OP_GET, QRV_PROTO_PACKET_GET_RESP, QRV_OK},
        {"atomic", QRV_REQ_OP_ATOMIC_FADD, QRV_PROTO_PACKET_ATOMIC_RESP, QRV_OK},
    };

    void *mapped  = nullptr;
    size_t length = 4096;
    ASSERT_EQ(QRV_OK, qrv_mem_map(context(), &mapped, &length, 0, nullptr, 0));
    qrv_mem_region_t *region = qrv_mem_region_lookup(context(), mapped);
    ASSERT_NE(nullptr, region);
    const int refs = region->refcount;

    for (const Case &c : cases) {
        for (auto [reply_first, zcopy] :
             {std::pair{true, false}, {false, false}, {true, true}, {false, true}}) {
            if (zcopy && (c.opcode == QRV_REQ_OP_ATOMIC_FADD)) {
                continue; /* an atomic's operand is always copied */
            }
            SCOPED_TRACE(testing::Message() << c.name << (reply_first ? " reply first" : "")
                                            << (zcopy ? " zero copy" : ""));
            PendingSend s(ab_, c.opcode, 4, 2);
            if (zcopy) {
                s.zero_copy(region);
            }
            std::string reply = packet::txn(c.reply, s.tid(),
                                            (c.reply == QRV_PROTO_PACKET_GET_RESP ||
                                             c.reply == QRV_PROTO_PACKET_ATOMIC_RESP)
                                                ? std::string("\1\2\3\4", 4)
                                                : "");
            if (reply_first) {
                feed_(ab_, reply);
                EXPECT_EQ(QRV_REQ_INPROGRESS, s.req.base.state);
                s.released();
            } else {
                s.released();
                EXPECT_EQ(QRV_REQ_INPROGRESS, s.req.base.state);
                feed_(ab_, reply);
            }
            ASSERT_TRUE(s.done());
            EXPECT_EQ(c.status, s.req.base.error);
            if (c.status == QRV_OK && c.opcode != QRV_REQ_OP_SEND_SYNC) {
                EXPECT_EQ(std::string("\1\2\3\4", 4), s.buf);
            }
            EXPECT_EQ(refs, region->refcount) << "the zero-copy region's references";
        }
    }
    EXPECT_EQ(QRV_OK, qrv_mem_unmap(context(), mapped, length, 0));
}

/* Replies that do not fit their request are bounded and fail it; replies
 * and continuations without a request are dropped with a line. */
TEST_F(RecvPathTest, RepliesOfTheWrongLength)
{
    PendingSend get_long(ab_, QRV_REQ_OP_GET, 4), get_short(ab_, QRV_REQ_OP_GET, 8);
    PendingSend get_frag(ab_, QRV_REQ_OP_GET, 6), fadd(ab_, QRV_REQ_OP_ATOMIC_FADD, 8, 1);
    LogCapture log(QRV_LOG_LEVEL_ERROR);
    /* Each line is checked: no rate limit in between. */
    auto feed = [&](const std::string &bytes) {
        a_->drop_log = {};
        feed_(ab_, bytes);
    };

    feed(packet::txn(QRV_PROTO_PACKET_GET_RESP, get_long.tid(), "12345678"));
    feed(packet::txn(QRV_PROTO_PACKET_GET_RESP, get_short.tid(), "1234"));
    feed(packet::txn(QRV_PROTO_PACKET_GET_RESP, get_frag.tid(), "abc", false));
    feed(packet::data("defghij", true));
    feed(packet::txn(QRV_PROTO_PACKET_ATOMIC_RESP, fadd.tid(), "\x11\x22\x33\x44"));
    for (PendingSend *s : {&get_long, &get_short, &get_frag, &fadd}) {
        s->released();
        ASSERT_TRUE(s->done());
        EXPECT_EQ(QRV_ERR_IO_ERROR, s->req.base.error);
    }
    EXPECT_EQ("1234", get_long.buf);
    EXPECT_EQ(std::string("abcdef"), get_frag.buf);
    EXPECT_EQ(std::string("\x11\x22\0\0\0\0\0\0", 8), fadd.buf) << "only the operand's width";

    feed(packet::txn(QRV_PROTO_PACKET_SYNC_RESP, 4242));
    feed(packet::data("stray", true));
    EXPECT_TRUE(log.has("ignoring sync response, transaction 4242 not found"));
    EXPECT_TRUE(log.has("DATA of 6 bytes without a message in progress"));
    EXPECT_TRUE(log.has("GET_RESP of 8 bytes for a get of 4 bytes"));
    EXPECT_TRUE(log.has("GET_RESP of 4 bytes for a get of 8 bytes"));
    EXPECT_TRUE(log.has("GET_RESP of 10 bytes for a get of 6 bytes"));
    EXPECT_TRUE(log.has("ATOMIC_RESP"));
}

/* A first fragment while another message arrives ends the earlier one with
 * what it stored and drops the rest of the new one. */
TEST_F(RecvPathTest, InterleavedFirstFragment)
{
    Recv r(mq_, ba_, 1, ~0u);
    LogCapture log(QRV_LOG_LEVEL_ERROR);

    r.post();
    feed_(ba_, packet::eager(0, 1, 0, "aaaa", 12));
    feed_(ba_, packet::eager(0, 2, 0, "bbbb", 12));
    ASSERT_TRUE(r.done());
    EXPECT_EQ(QRV_ERR_MESSAGE_TRUNCATED, r.req.base.error);
    EXPECT_EQ("aaaa", r.data());
    feed_(ba_, packet::data("cccc", false));
    feed_(ba_, packet::data("dddd", true));
    EXPECT_EQ(0u, feed_.outstanding());
    EXPECT_TRUE(log.has("while a fragmented message is arriving"));

    /* An unmatched message cut the same way is received truncated later. */
    feed_(ba_, packet::eager(0, 3, 0, "xx", 10));
    feed_(ba_, packet::am(40, 0, "", false));
    Recv late(mq_, ba_, 3, ~0u);
    late.post();
    ASSERT_TRUE(late.done());
    EXPECT_EQ(QRV_ERR_MESSAGE_TRUNCATED, late.req.base.error);
    EXPECT_EQ(10u, late.req.completion.sender_len);
    feed_(ba_, packet::data("", true));
}

/* A packet shorter than its type's header is dropped with a line before a
 * field of it is read. */
TEST_F(RecvPathTest, ShortPacketsAreDropped)
{
    Recv r(mq_, nullptr, 0, 0);
    const std::string packets[] = {
        packet::eager(0, 1, 2, ""),
        packet::eager(0, 1, 2, "", 100),
        packet::eager_sync(3, 0, 1, 2, "", 100),
        packet::am(0, 1, ""),
        packet::put(nullptr, ""),
        packet::put(nullptr, "", true, QRV_PROTO_PACKET_ATOMIC_ADD),
        packet::atomic(QRV_PROTO_PACKET_ATOMIC_CSWAP, 1, nullptr, ""),
        packet::get_req(1, nullptr, 8),
        packet::rts(1, 0, 1, 2, 100),
        packet::txn(QRV_PROTO_PACKET_ATOMIC_RESP, 1),
        packet::txn(QRV_PROTO_PACKET_GET_RESP, 1),
        packet::txn(QRV_PROTO_PACKET_CANCEL, 1),
        packet::data("", true),
    };

    r.post();
    for (const std::string &p : packets) {
        size_t min = qrv_proto_packet_min_length(p.data());
        SCOPED_TRACE(qrv_proto_packet_type_str(qrv_proto_packet_type(p.data())));
        ASSERT_EQ(min, p.size());
        LogCapture log(QRV_LOG_LEVEL_ERROR);
        b_->drop_log = {};
        feed_(ba_, p.substr(0, min - 1));
        EXPECT_TRUE(log.has("dropped packet")) << log.text();
    }
    EXPECT_EQ(QRV_REQ_EXPECTED, r.req.base.state);
    EXPECT_EQ(0u, feed_.outstanding());
    EXPECT_EQ(QRV_PROTO_CONN_RECV_NONE, ba_->ongoing_recv);
    EXPECT_EQ(QRV_OK, qrv_req_cancel_recv(&r.req));
}

/* A one-packet reply between the fragments of a message being received
 * leaves that message alone. */
TEST_F(RecvPathTest, ReplyBetweenFragments)
{
    Recv r(mq_, ba_, 1, ~0u);
    PendingSend get(ba_, QRV_REQ_OP_GET, 3);

    r.post();
    feed_(ba_, packet::eager(0, 1, 0, "abc", 6));
    feed_(ba_, packet::txn(QRV_PROTO_PACKET_GET_RESP, get.tid(), "xyz"));
    feed_(ba_, packet::data("def", true));
    get.released();
    ASSERT_TRUE(get.done());
    EXPECT_EQ("xyz", get.buf);
    ASSERT_TRUE(r.done());
    EXPECT_EQ(QRV_OK, r.req.base.error);
    EXPECT_EQ("abcdef", r.data());
}

/* ---- software put, get and atomics ---- */

class SoftwareAccessTest : public RecvPathTest {
protected:
    void SetUp() override
    {
        RecvPathTest::SetUp();
        mapped_ = nullptr;
        length_ = 4096;
        ASSERT_EQ(QRV_OK, qrv_mem_map(context(), &mapped_, &length_, 0, nullptr, 0));
        memset(mapped_, 0, length_);
    }

    void TearDown() override
    {
        EXPECT_EQ(QRV_OK, qrv_mem_unmap(context(), mapped_, length_, 0));
        RecvPathTest::TearDown();
    }

    char *at(size_t offset) { return static_cast<char *>(mapped_) + offset; }

    void *mapped_;
    size_t length_;
};

TEST_F(SoftwareAccessTest, Atomics)
{
    uint32_t *word = reinterpret_cast<uint32_t *>(at(64));
    uint64_t *quad = reinterpret_cast<uint64_t *>(at(128));
    uint8_t *byte  = reinterpret_cast<uint8_t *>(at(3));

    *word = 7;
    feed_(ba_, packet::atomic(QRV_PROTO_PACKET_ATOMIC_FADD, 1, word, packet::operand<uint32_t>(5)));
    EXPECT_EQ(12u, *word);
    *word = 8;
    feed_(ba_, packet::atomic(QRV_PROTO_PACKET_ATOMIC_CSWAP, 2, word,
                              packet::operand<uint32_t>(7) + packet::operand<uint32_t>(9)));
    EXPECT_EQ(8u, *word);
    feed_(ba_, packet::atomic(QRV_PROTO_PACKET_ATOMIC_CSWAP, 3, word,
                              packet::operand<uint32_t>(8) + packet::operand<uint32_t>(9)));
    EXPECT_EQ(9u, *word);
    *quad = 0x1122334455667788;
    feed_(ba_,
          packet::atomic(QRV_PROTO_PACKET_ATOMIC_SWAP, 4, quad, packet::operand<uint64_t>(0xabc)));
    EXPECT_EQ(0xabcu, *quad);
    *byte = 0xff;
    feed_(ba_, packet::put(byte, packet::operand<uint8_t>(2), true, QRV_PROTO_PACKET_ATOMIC_ADD));
    EXPECT_EQ(1u, *byte) << "wraps in its width";

    std::vector<std::string> expect = {
        packet::txn(QRV_PROTO_PACKET_ATOMIC_RESP, 1, packet::operand<uint32_t>(7)),
        packet::txn(QRV_PROTO_PACKET_ATOMIC_RESP, 2, packet::operand<uint32_t>(8)),
        packet::txn(QRV_PROTO_PACKET_ATOMIC_RESP, 3, packet::operand<uint32_t>(8)),
        packet::txn(QRV_PROTO_PACKET_ATOMIC_RESP, 4, packet::operand<uint64_t>(0x1122334455667788)),
    };
    EXPECT_EQ(expect, answers());
}

/* Fragmented put and get: data lands in order, the get is answered with
 * the bytes read; a synchronous put is answered once its last byte is
 * stored. */
TEST_F(SoftwareAccessTest, PutAndGet)
{
    feed_(ba_, packet::put(at(100), "0123", false));
    feed_(ba_, packet::data("4567", false));
    feed_(ba_, packet::data("89", true));
    EXPECT_EQ("0123456789", std::string(at(100), 10));

    feed_(ba_, packet::put_sync(7, at(200), "ab", false));
    EXPECT_TRUE(answers().empty()) << "answered before its last byte";
    feed_(ba_, packet::data("cd", true));
    EXPECT_EQ("abcd", std::string(at(200), 4));
    ASSERT_EQ(std::vector<std::string>{packet::txn(QRV_PROTO_PACKET_SYNC_RESP, 7)}, answers());

    feed_(ba_, packet::get_req(9, at(102), 5));
    std::vector<std::string> got = answers();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(packet::txn(QRV_PROTO_PACKET_GET_RESP, 9, "23456"), got[0]);
}

/* Accesses outside the application's mapped memory are dropped with a line
 * and touch nothing; a get or fetching atomic is refused (a TXN_NAK), the
 * others are not answered; an empty put passes silently. */
TEST_F(SoftwareAccessTest, AccessOutsideMappedMemory)
{
    alignas(8) static char unmapped[64];
    const char *outside = "outside the memory mapped for peers";
    struct Case {
        const char *name;
        std::string packet;
        const char *line;
        bool refused; /* answered with a TXN_NAK */
    };
    const Case cases[] = {
        {"unmapped put", packet::put(unmapped, "x"), outside, false},
        {"put past the end", packet::put(at(length_ - 6), "12345678"), outside, false},
        {"put wrapping", packet::put((void *)UINTPTR_MAX, "ab"), outside, false},
        {"synchronous put past the end", packet::put_sync(5, at(length_ - 2), "abc"), outside,
         true},
        {"get past the end", packet::get_req(1, at(length_ - 96), 200), outside, true},
        {"get wrapping", packet::get_req(2, at(8), UINT64_MAX), outside, true},
        {"add unmapped",
         packet::put(unmapped, packet::operand<uint64_t>(1), true, QRV_PROTO_PACKET_ATOMIC_ADD),
         outside, false},
        {"misaligned fadd",
         packet::atomic(QRV_PROTO_PACKET_ATOMIC_FADD, 3, at(2), packet::operand<uint32_t>(1)),
         "misaligned", true},
        {"bad width", packet::atomic(QRV_PROTO_PACKET_ATOMIC_SWAP, 4, at(8), "abc"),
         "invalid atomic swap payload size (3)", true},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(QRV_LOG_LEVEL_ERROR);
        b_->drop_log  = {};
        size_t before = answers().size();
        feed_(ba_, c.packet);
        EXPECT_TRUE(log.has(c.line)) << log.text();
        EXPECT_EQ(before + (c.refused ? 1u : 0u), answers().size());
    }
    for (char ch : unmapped) {
        ASSERT_EQ(0, ch);
    }
    EXPECT_EQ(std::string(length_, '\0'), std::string(at(0), length_));

    /* A refused piece of a put drops its remaining fragments; a
     * synchronous one is refused once, with the reason, and never answered
     * as stored. */
    for (bool sync : {false, true}) {
        SCOPED_TRACE(sync ? "synchronous" : "plain");
        LogCapture log(QRV_LOG_LEVEL_ERROR);
        answers(); /* only what this put is answered counts */
        feed_(ba_, sync ? packet::put_sync(6, at(length_ - 4), "1234", false)
                        : packet::put(at(length_ - 4), "1234", false));
        feed_(ba_, packet::data("5678", false));
        feed_(ba_, packet::data("9", true));
        EXPECT_EQ("1234", std::string(at(length_ - 4), 4));
        EXPECT_EQ(QRV_PROTO_CONN_RECV_NONE, ba_->ongoing_recv);
        std::vector<std::string> got = answers();
        ASSERT_EQ(sync ? 1u : 0u, got.size());
        if (sync) {
            qrv_proto_txn_nak_header_t nak;
            ASSERT_EQ(sizeof(nak), got.back().size());
            memcpy(&nak, got.back().data(), sizeof(nak));
            EXPECT_EQ(QRV_PROTO_PACKET_TXN_NAK, qrv_proto_packet_type(&nak));
            EXPECT_EQ(6u, nak.txnh.tid);
            EXPECT_EQ(QRV_ERR_OUT_OF_RANGE, (qrv_error_t)nak.status);
        }
        memset(at(length_ - 4), 0, 4);
    }

    LogCapture quiet(QRV_LOG_LEVEL_ERROR);
    feed_(ba_, packet::put(nullptr, ""));
    EXPECT_EQ("", quiet.text());
}

/* ---- active messages ---- */

struct AmCall {
    qrv_conn_h conn;
    qrv_imm_t imm;
    std::string data;
    size_t offset;
    unsigned last;
};
std::vector<AmCall> am_calls;

void record_am(qrv_conn_h conn, qrv_imm_t imm, void *data, size_t length, size_t offset,
               unsigned last)
{
    am_calls.push_back({conn, imm, std::string(static_cast<char *>(data), length), offset, last});
}

TEST_F(RecvPathTest, ActiveMessages)
{
    am_calls.clear();
    ASSERT_EQ(QRV_OK, qrv_set_am_handler(context(), 3, record_am, QRV_AM_FLAG_CONTEXT_SAFE));
    ASSERT_EQ(QRV_OK, qrv_set_am_handler(context(), 4, record_am, QRV_AM_FLAG_DEFAULT));

    /* Context-safe: called from the receive path, fragment by fragment. */
    feed_(ba_, packet::am(3, 77, "head", false));
    feed_(ba_, packet::data("tail", true));
    ASSERT_EQ(2u, am_calls.size());
    EXPECT_EQ("head", am_calls[0].data);
    EXPECT_EQ(0u, am_calls[0].offset);
    EXPECT_EQ(0u, am_calls[0].last);
    EXPECT_EQ("tail", am_calls[1].data);
    EXPECT_EQ(4u, am_calls[1].offset);
    EXPECT_EQ(128u, am_calls[1].last);
    EXPECT_EQ(77u, am_calls[1].imm);
    EXPECT_EQ(ba_, am_calls[1].conn);

    /* Flags 0: stored until the next progress pass. */
    am_calls.clear();
    feed_(ba_, packet::am(4, 5, "later"));
    EXPECT_TRUE(am_calls.empty());
    EXPECT_EQ(1u, feed_.outstanding());
    progress();
    ASSERT_EQ(1u, am_calls.size());
    EXPECT_EQ("later", am_calls[0].data);
    EXPECT_EQ(128u, am_calls[0].last);

    /* A handler cleared while its message waits: released, never called;
     * an unknown or invalid id likewise. */
    am_calls.clear();
    feed_(ba_, packet::am(4, 5, "orphan"));
    ASSERT_EQ(QRV_OK, qrv_set_am_handler(context(), 4, nullptr, 0));
    feed_(ba_, packet::am(9, 0, "nobody"));
    feed_(ba_, packet::am(200, 0, "invalid"));
    progress();
    EXPECT_TRUE(am_calls.empty());
    EXPECT_EQ(0u, feed_.outstanding());
}

/* Stored fragments of a connection being destroyed are released, and the
 * rest of that message would be dropped. */
TEST_F(RecvPathTest, StoredActiveMessagesOfADestroyedConnection)
{
    ASSERT_EQ(QRV_OK, qrv_set_am_handler(context(), 4, record_am, QRV_AM_FLAG_DEFAULT));
    feed_(ba_, packet::am(4, 5, "one", false));
    feed_(ba_, packet::data("two", false));
    EXPECT_EQ(2u, feed_.outstanding());
    qrv_async_block(&context()->async);
    qrv_proto_conn_release_am_segs(ba_);
    qrv_async_unblock(&context()->async);
    EXPECT_EQ(0u, feed_.outstanding());
    EXPECT_EQ(QRV_PROTO_CONN_RECV_CANCELED, ba_->ongoing_recv);
    feed_(ba_, packet::data("three", true));
    EXPECT_EQ(0u, feed_.outstanding());
    ASSERT_EQ(QRV_OK, qrv_set_am_handler(context(), 4, nullptr, 0));
}

/* An RTS of a sender offering no key is answered with RNDV_RESP without key
 * (this transport has no remote access); the RNDV_DATA naming the receive's
 * transaction then fills and completes it. */
TEST_F(RecvPathTest, RendezvousWithoutKeyTakesItsDataAsMessages)
{
    Recv r(mq_, ba_, 1, ~0u);

    r.post();
    feed_(ba_, packet::rts(5, 0, 1, 2, 16));
    EXPECT_EQ(QRV_REQ_INPROGRESS, r.req.base.state);
    EXPECT_EQ(16u, r.req.completion.sender_len);
    EXPECT_EQ(0, ba_->unexp_nsegs);

    auto sent = answers();
    ASSERT_EQ(1u, sent.size());
    qrv_proto_rts_resp_header_t resph;
    ASSERT_EQ(sizeof(resph), sent[0].size());
    memcpy(&resph, sent[0].data(), sizeof(resph));
    EXPECT_EQ(QRV_PROTO_PACKET_RNDV_RESP | QRV_PROTO_PACKET_FLAG_LF, resph.txnh.protoh.type_flags);
    EXPECT_EQ(5u, (unsigned)resph.txnh.tid);
    EXPECT_EQ(QRV_PROTO_RNDV_NO_KEY, (qrv_tl_rkey_t)resph.sg.remote.key);

    feed_(ba_, packet::txn(QRV_PROTO_PACKET_RNDV_DATA, resph.rtid, "0123456789abcdef"));
    ASSERT_TRUE(r.done());
    EXPECT_EQ(QRV_OK, r.req.base.error);
    EXPECT_EQ("0123456789abcdef", r.data());
}

} // namespace
