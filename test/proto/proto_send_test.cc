/* Internal operations (the protocol's own packets) and the transaction
 * table. */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "common/log_capture.h"
#include "proto/proto_fixture.h"

using qrv_test::LogCapture;
using qrv_test::MockFabric;
using qrv_test::MockPacket;
using qrv_test::MockPairTest;
using qrv_test::MockProtoTest;
using qrv_test::TestSend;

namespace {

/* Two endpoints whose connection is established on rc (mock channels:
 * packets of 4096 bytes, 256 inline). */
class Established : public MockPairTest {
protected:
    void SetUp() override
    {
        MockPairTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(establish());
        ASSERT_EQ(4096u, ab_->channel->max_send);
        ASSERT_EQ(256u - 23u, ab_->max_inline_data);
    }

    /* The packets that reached b from a since the call began. */
    template <typename F> std::vector<std::string> packets_of(F &&send)
    {
        size_t first = fabric_.delivered.size();
        std::vector<std::string> packets;

        qrv_async_block(&context()->async);
        send();
        qrv_async_unblock(&context()->async);
        fabric_.progress(3);
        for (size_t i = first; i < fabric_.delivered.size(); ++i) {
            packets.push_back(fabric_.delivered[i].bytes);
        }
        return packets;
    }
};

TEST_F(Established, PreparedPackets)
{
    auto nop_owner          = TestSend("x");
    nop_owner.req.base.conn = ab_;

    auto transaction = packets_of(
        [&] { qrv_proto_send_transaction(ab_, QRV_PROTO_PACKET_CANCEL, 77); });
    ASSERT_EQ(1u, transaction.size());
    EXPECT_EQ(std::string("\xa8\x4d\x00\x00\x00", 5), transaction[0]);

    auto atomic = packets_of(
        [&] { qrv_proto_send_atomic_response(ab_, 5, 0x1122334455667788, 2); });
    ASSERT_EQ(1u, atomic.size());
    EXPECT_EQ(std::string("\x89\x05\x00\x00\x00\x88\x77", 7), atomic[0]);

    auto nop = packets_of([&] { qrv_proto_send_nop(&nop_owner.req); });
    ASSERT_EQ(1u, nop.size());
    EXPECT_EQ(std::string("\x81\0\0\0\0\0\0\0\0", 9), nop[0]);
}

/* A GET reply of max_inline_data bytes is inline; of max_send - 5 one short
 * packet; one byte more a first GET_RESP of max_send - 5 data bytes and
 * DATA fragments of max_send - 1 bytes, the last with LF. */
TEST_F(Established, GetResponseSizes)
{
    std::string memory(3 * 4096, '\0');
    for (size_t i = 0; i < memory.size(); ++i) {
        memory[i] = (char)(i * 13);
    }
    struct Case {
        size_t length;
        std::vector<size_t> packets;
    } cases[] = {
        {0, {5}},       {233, {238}},      {234, {239}},
        {4091, {4096}}, {4092, {4096, 2}}, {4091 + 4095 + 10, {4096, 4096, 11}},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        auto packets = packets_of(
            [&] { qrv_proto_send_get_response(ab_, 9, memory.data(), c.length); });
        ASSERT_EQ(c.packets.size(), packets.size());
        std::string data;
        for (size_t i = 0; i < packets.size(); ++i) {
            const std::string &p = packets[i];
            bool last            = (i + 1 == packets.size());
            EXPECT_EQ(c.packets[i], p.size());
            EXPECT_EQ(last, !!((uint8_t)p[0] & QRV_PROTO_PACKET_FLAG_LF));
            if (i == 0) {
                EXPECT_EQ(QRV_PROTO_PACKET_GET_RESP, (uint8_t)p[0] & 63);
                uint32_t tid;
                memcpy(&tid, p.data() + 1, sizeof(tid));
                EXPECT_EQ(9u, tid);
                data += p.substr(5);
            } else {
                EXPECT_EQ(QRV_PROTO_PACKET_DATA, (uint8_t)p[0] & 63);
                data += p.substr(1);
            }
        }
        EXPECT_EQ(memory.substr(0, c.length), data);
    }
}

/* A reply queued while the connection moves to another transport is rebuilt
 * for it: out-of-band sends nothing inline, the new channel does. */
TEST_F(Established, QueuedRepliesAreRebuiltForTheNewChannel)
{
    std::string memory(100, 'g');

    EXPECT_EQ(QRV_OK, qrv_ep_powerdown(a_));
    ASSERT_TRUE(fabric_.run_until([&] { return MockFabric::tl_of(ab_) == QRV_TL_OOB; }));
    EXPECT_EQ(0u, ab_->max_inline_data);

    qrv_async_block(&context()->async);
    qrv_proto_send_get_response(ab_, 4, memory.data(), memory.size());
    qrv_async_unblock(&context()->async);
    EXPECT_EQ(1u, queue_length(&ab_->pending_txq));
    qrv_proto_internal_op_t *op = qrv_container_of(ab_->pending_txq.head, qrv_proto_internal_op_t,
                                                   super.queue);
    EXPECT_EQ(QRV_PROTO_OP_WORD_COPIED, op->super.send.opcode);

    ASSERT_TRUE(fabric_.run_until([&] {
        return MockFabric::established(ab_) && MockFabric::established(ba_) &&
               (fabric_.delivered.back().type() == QRV_PROTO_PACKET_GET_RESP);
    }));
    EXPECT_EQ(105u, fabric_.delivered.back().bytes.size());
    EXPECT_EQ(QRV_TL_RC, fabric_.delivered.back().tl);
}

/* Establishment packets: CREQ and CREP carry their channel's address, the
 * others are the header alone. */
TEST_F(Established, EstablishmentPacketLengths)
{
    for (const MockPacket &p : fabric_.delivered) {
        if (!p.is_estb()) {
            continue;
        }
        bool with_address = (p.type() == QRV_PROTO_PACKET_CREQ) ||
                            (p.type() == QRV_PROTO_PACKET_CREP);
        EXPECT_EQ(37u + (with_address ? 12u : 0u), p.bytes.size()) << p.text();
        EXPECT_EQ(0x80, (uint8_t)p.bytes[0] & 0x80) << p.text();
    }
}

/* Ids start at 1; ids 997 apart share a chain and are told apart; a reply
 * is taken only by a transaction that waits for its type. */
TEST_F(Established, TransactionTable)
{
    TestSend first("1"), far("2");
    qrv_recv_req_t rreq{};
    qrv_proto_txn_t *txn;

    qrv_async_block(&context()->async);
    qrv_proto_ep_t *ep = ab_->ep;
    qrv_tid_t base     = ep->next_tid;
    first.req.opcode   = QRV_REQ_OP_SEND_SYNC;
    qrv_proto_sreq_set_txn(ep, &first.req);
    ep->next_tid   = base + 997;
    far.req.opcode = QRV_REQ_OP_GET;
    qrv_proto_sreq_set_txn(ep, &far.req);
    qrv_proto_rreq_set_txn(ep, &rreq);

    EXPECT_EQ(base, first.priv()->txn.tid);
    EXPECT_EQ(base + 997, far.priv()->txn.tid);
    EXPECT_TRUE(first.priv()->flags & QRV_PROTO_SREQ_FLAG_ON_TXN);
    EXPECT_EQ(&first.priv()->txn, qrv_proto_ep_find_txn(ep, base));
    EXPECT_EQ(&far.priv()->txn, qrv_proto_ep_find_txn(ep, base + 997));
    EXPECT_EQ(nullptr, qrv_proto_ep_find_txn(ep, base + 1));

    {
        LogCapture log(QRV_LOG_LEVEL_ERROR);
        /* A GET_RESP with a synchronous send's id, a SYNC_RESP with a
         * receive's id: neither writes into the wrong request. */
        EXPECT_EQ(nullptr,
                  qrv_proto_ep_get_txn(ep, base, QRV_PROTO_PACKET_GET_RESP, "get response"));
        EXPECT_EQ(nullptr, qrv_proto_ep_get_txn(ep, qrv_rreq_priv(&rreq)->txn.tid,
                                                QRV_PROTO_PACKET_SYNC_RESP, "sync response"));
        EXPECT_EQ(nullptr,
                  qrv_proto_ep_get_txn(ep, 12345, QRV_PROTO_PACKET_SYNC_RESP, "sync response"));
        EXPECT_TRUE(log.has("ignoring get response, transaction"));
        EXPECT_TRUE(log.has("ignoring sync response, transaction 12345 not found"));
    }

    txn = qrv_proto_ep_get_txn(ep, base, QRV_PROTO_PACKET_SYNC_RESP, "sync response");
    EXPECT_EQ(&first.req, qrv_sreq_from_txn(txn));
    EXPECT_EQ(nullptr, qrv_proto_ep_find_txn(ep, base));
    txn = qrv_proto_ep_get_txn(ep, base + 997, QRV_PROTO_PACKET_GET_RESP, "get response");
    EXPECT_EQ(&far.req, qrv_sreq_from_txn(txn));
    txn = qrv_proto_ep_get_txn(ep, qrv_rreq_priv(&rreq)->txn.tid, QRV_PROTO_PACKET_RNDV_DATA,
                               "rndv data");
    EXPECT_EQ(&rreq, qrv_rreq_from_txn(txn));
    qrv_async_unblock(&context()->async);
}

/* A data channel whose inline room cannot take the protocol's prepared
 * packets is refused as it connects: every transport is tried, and the
 * connection stays on its out-of-band channel, where the waiting send fails
 * instead of a reply later overrunning the channel's inline buffer. */
TEST_F(MockProtoTest, SmallInlineRoomIsRefused)
{
    fabric_.data_max_inline = QRV_PROTO_MIN_MAX_INLINE - 1;
    qrv_proto_ep_t *a = fabric_.create_ep(), *b = fabric_.create_ep();
    qrv_proto_conn_t *ab = fabric_.connect(a, b);
    fabric_.connect(b, a);
    TestSend send("x");

    {
        LogCapture log(QRV_LOG_LEVEL_ERROR);
        send.post(ab);
        ASSERT_TRUE(fabric_.run_until([&] { return send.completed(); }));
        EXPECT_TRUE(log.has("below the protocol's minimum of 56 bytes")) << log.text();
    }
    EXPECT_EQ(QRV_ERR_UNREACHABLE, send.req.base.error);
    EXPECT_EQ(QRV_TL_OOB, MockFabric::tl_of(ab));
    EXPECT_EQ(QRV_ERR_UNSUPPORTED, (qrv_error_t)ab->tl_channel_errors[QRV_TL_RC]);

    fabric_.destroy_ep(a);
    fabric_.destroy_ep(b);
}

TEST(TransactionIds, FirstIsOne)
{
    qrv_test::PollContext context;
    MockFabric fabric(context.get());
    qrv_proto_ep_t *ep = fabric.create_ep();

    EXPECT_EQ(1u, ep->next_tid);
    fabric.destroy_ep(ep);
}

} // namespace
