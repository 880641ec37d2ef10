/* Eager RDMA rings on DC channels, in one process over softdev: pairs of
 * channels of one endpoint connected to each other, so that one channel of
 * a pair (the owner) has a ring that the other (the writer) fills. A DC
 * target serves every channel of its endpoint, so nothing about the
 * channels themselves keeps a writer out of a ring that its owner freed;
 * these tests show what does. */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/pattern.h"
#include "tl/dc/dc_pairs.h"

using qrv_test::DcPairs;
using qrv_test::Pattern;
using qrv_test::RdmaOp;
using qrv_test::SendOp;

namespace {

/* Rings from the first receive on, one ring per endpoint (so the next ring
 * takes the memory of the last), and one initiator, which every channel
 * shares in turn. */
class DcRingPairs : public DcPairs {
public:
    DcRingPairs()
        : DcPairs({{"QRV_DC_EAGER_RDMA_THRESHOLD", "1"},
                   {"QRV_DC_MAX_RDMA_CHANNELS", "1"},
                   {"QRV_DC_QP_LIMIT", "1"}})
    {}

    /* The first packet goes through the shared receive queue and makes the
     * owner's ring; the writer then holds a token per slot. */
    ::testing::AssertionResult make_ring(Pair &pair)
    {
        ::testing::AssertionResult sent = send(pair, "first");
        if (!sent) {
            return sent;
        }
        qrv_wyn_channel_t *writer = wyn_channel(pair.writer);
        if (!ep.progress_until(
                [&] { return writer->eager_rdma_remote.tokens == wyn()->eager_rdma.buffs_num; })) {
            return ::testing::AssertionFailure() << "the ring was not announced";
        }
        if (wyn_channel(pair.owner)->eager_rdma_channel == nullptr) {
            return ::testing::AssertionFailure() << "the owner has no ring";
        }
        return ::testing::AssertionSuccess();
    }
};

/*
 * The owner of a ring goes away alone (as when its end of a connection gives
 * up on a peer that stopped answering) while its writer still holds tokens
 * for the ring; the ring's memory becomes the next ring, of another pair,
 * and the old writer sends once more, aimed exactly at the slot the new
 * ring polls next. The write must fail at the writer, whose connection is
 * reported lost, and never reach the new pair. The initiator it failed on
 * is the endpoint's only one: reset once it has drained, it carries the
 * new pair's traffic on.
 */
TEST(DcRing, FreedRingRefusesItsOldWriter)
{
    DcRingPairs dc;
    ASSERT_EQ(QRV_OK, dc.open_status);
    ASSERT_TRUE(dc.open_pair(0));
    DcRingPairs::Pair &old_pair = dc.pairs[0];
    ASSERT_TRUE(dc.make_ring(old_pair));
    ASSERT_TRUE(dc.send(old_pair, Pattern(100, 1)));
    const uint8_t *old_slots = DcRingPairs::wyn_channel(old_pair.owner)->eager_rdma_channel->slots;
    qrv_wyn_channel_t *stale = DcRingPairs::wyn_channel(old_pair.writer);
    ASSERT_LT(stale->eager_rdma_remote.tokens, dc.wyn()->eager_rdma.buffs_num)
        << "the second packet went by ring";

    old_pair.owner->close_channel();
    EXPECT_EQ(0u, dc.wyn()->eager_rdma.connected);

    ASSERT_TRUE(dc.open_pair(1));
    DcRingPairs::Pair &new_pair = dc.pairs[1];
    ASSERT_TRUE(dc.make_ring(new_pair));
    ASSERT_TRUE(dc.send(new_pair, Pattern(100, 2)));
    qrv_wyn_rdma_pool_t *ring = DcRingPairs::wyn_channel(new_pair.owner)->eager_rdma_channel;
    ASSERT_EQ(old_slots, ring->slots) << "the new ring has the old one's memory";
    ASSERT_EQ(stale->eager_rdma_remote.head, ring->head) << "the late write aims at the next slot";
    ASSERT_EQ(stale->tx_psn, DcRingPairs::wyn_channel(new_pair.owner)->rx.psn)
        << "and carries the sequence number the new pair expects next";

    const size_t delivered = dc.proto.packets.size();
    const std::string late = Pattern(120, 3);
    dc.ops.push_back(std::make_unique<SendOp>(old_pair.writer->channel(), late));
    old_pair.writer->post(*dc.ops.back());
    ASSERT_TRUE(dc.ep.progress_until(
        [&] { return !dc.proto.lost.empty() || (dc.proto.packets.size() > delivered); }));
    for (size_t i = delivered; i < dc.proto.packets.size(); ++i) {
        EXPECT_FALSE(late == dc.proto.packets[i].data)
            << "the late write reached the new ring and was delivered to "
            << ((dc.proto.packets[i].conn == new_pair.owner->get()) ? "the new pair"
                                                                    : "another connection");
    }
    ASSERT_EQ(1u, dc.proto.lost.size());
    EXPECT_EQ(old_pair.writer->get(), dc.proto.lost[0].first);
    EXPECT_NE(QRV_OK, dc.proto.lost[0].second);
    EXPECT_TRUE(stale->flags & QRV_WYN_CHANNEL_FAILED);
    EXPECT_EQ(1u, dc.wyn()->tx.errors);

    /* Still the one initiator, reset after its error. */
    for (unsigned i = 0; i < 2 * dc.wyn()->eager_rdma.buffs_num; ++i) {
        ASSERT_TRUE(dc.send(new_pair, Pattern(64 + i, 10 + i))) << "packet " << i;
    }
    EXPECT_EQ(0u, dc.dc()->txs[0].super.qp_failed);
    EXPECT_EQ(1u, dc.wyn()->tx.errors);
    EXPECT_EQ(0u, ring->held);
}

/*
 * A request of a channel that its connection has already left (a switch
 * finished, the old channel not destroyed yet) fails at the peer: the
 * channel ends, the connection, which lives on elsewhere, is not reported
 * lost. While the channel is the connection's own, the same error is.
 */
TEST(DcRing, ErrorOnAChannelLeftBehindEndsOnlyTheChannel)
{
    DcRingPairs dc;
    ASSERT_EQ(QRV_OK, dc.open_status);
    ASSERT_TRUE(dc.open_pair(0));
    ASSERT_TRUE(dc.open_pair(1));
    ASSERT_TRUE(dc.send(dc.pairs[0], "hello"));
    ASSERT_TRUE(dc.send(dc.pairs[1], "hello"));
    char bytes[64] = {};

    for (unsigned left : {1u, 0u}) {
        DcRingPairs::Pair &pair   = dc.pairs[left];
        qrv_proto_conn_t *conn    = pair.writer->get();
        qrv_tl_channel_t *channel = conn->channel;
        const unsigned errors     = dc.wyn()->tx.errors;
        /* A key the peer never gave out. */
        RdmaOp bad(true, bytes, sizeof(bytes), 0x7fffff00, 0x1000);

        queue_push(&channel->txq, &bad.op()->queue);
        if (left) {
            conn->channel = dc.pairs[0].writer->channel(); /* where it went */
        }
        channel->send(channel);
        EXPECT_TRUE(dc.ep.progress_until([&] {
            return (dc.wyn()->tx.errors > errors) && (dc.dc()->txs[0].super.qp_failed == 0);
        })) << (left ? "left" : "current");
        conn->channel = channel;
        EXPECT_TRUE(qrv_wyn_channel(channel)->flags & QRV_WYN_CHANNEL_FAILED);
        EXPECT_EQ(left ? 0u : 1u, dc.proto.lost.size()) << (left ? "left" : "current");
    }
}

} // namespace
