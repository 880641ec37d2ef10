/* Late packets on DC, in one process over softdev, between pairs of
 * channels of one endpoint connected to each other: a SEND that names a
 * channel already destroyed, the keys that make sure it names no other,
 * and a data packet whose sequence number was delivered already. None of
 * them may reach a channel or stay held in one. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/pattern.h"
#include "tl/dc/dc_pairs.h"

using qrv_test::DcPairs;
using qrv_test::Pattern;

namespace {

/* Every packet goes through the shared receive queue unless rings are
 * asked for. */
class LatePairs : public DcPairs {
public:
    explicit LatePairs(bool rings)
        : DcPairs({{"QRV_DC_MAX_RDMA_CHANNELS", rings ? "1" : "0"},
                   {"QRV_DC_EAGER_RDMA_THRESHOLD", "1"}})
    {}
};

/*
 * The owner of a pair goes away alone and a new pair is made; the old
 * writer still names the old owner's key in its SENDs. That key must be
 * handed to no new channel, so the late SEND finds none: it is counted,
 * logged and its buffer goes back, and the new pair goes on untouched.
 */
TEST(DcLatePacket, KeyOfADestroyedChannelStaysUnknown)
{
    LatePairs dc(false);
    ASSERT_EQ(QRV_OK, dc.open_status);
    ASSERT_TRUE(dc.open_pair(0));
    DcPairs::Pair &old_pair = dc.pairs[0];
    ASSERT_TRUE(dc.send(old_pair, "first"));
    const uint32_t old_key = DcPairs::wyn_channel(old_pair.owner)->hash_index;
    ASSERT_EQ(old_key, DcPairs::wyn_channel(old_pair.writer)->peer_hash);

    old_pair.owner->close_channel();
    ASSERT_TRUE(dc.open_pair(1));
    DcPairs::Pair &new_pair = dc.pairs[1];
    for (const auto *conn : {&new_pair.writer, &new_pair.owner}) {
        EXPECT_NE(old_key, DcPairs::wyn_channel(*conn)->hash_index)
            << "a new channel took the key of the destroyed one";
    }
    EXPECT_EQ(nullptr, qrv_wyn_ep_find_channel(dc.wyn(), old_key));

    const size_t delivered = dc.proto.packets.size();
    {
        qrv_test::LogCapture log;
        dc.post(old_pair, Pattern(100, 1));
        EXPECT_TRUE(dc.ep.progress_until([&] { return dc.wyn()->rx.unknown_key == 1; }));
        EXPECT_TRUE(log.has_debug("names no channel")) << log.text();
    }
    EXPECT_EQ(delivered, dc.proto.packets.size()) << "the late send was delivered";
    EXPECT_TRUE(dc.proto.lost.empty());

    ASSERT_TRUE(dc.send(new_pair, Pattern(100, 2)));
    EXPECT_TRUE(queue_is_empty(&DcPairs::wyn_channel(new_pair.owner)->rx.pending));
    EXPECT_EQ(1u, dc.wyn()->rx.unknown_key);
}

/*
 * Once the key counter wraps it comes back to keys that long-lived
 * channels still hold, and to the key that names no channel: both are
 * passed over, and a new channel is made rather than refused.
 */
TEST(DcLatePacket, WrappedKeyCounterPassesOverKeysInUse)
{
    LatePairs dc(false);
    ASSERT_EQ(QRV_OK, dc.open_status);
    ASSERT_TRUE(dc.open_pair(0));
    std::vector<uint32_t> in_use;
    for (const auto *conn : {&dc.pairs[0].writer, &dc.pairs[0].owner}) {
        in_use.push_back(DcPairs::wyn_channel(*conn)->hash_index);
    }
    ASSERT_EQ((std::vector<uint32_t>{0, 1}), in_use);

    dc.dc()->next_sender = QRV_DC_NO_CHANNEL_KEY;
    ASSERT_TRUE(dc.open_pair(1));
    EXPECT_EQ(2u, DcPairs::wyn_channel(dc.pairs[1].writer)->hash_index);
    EXPECT_EQ(3u, DcPairs::wyn_channel(dc.pairs[1].owner)->hash_index);
    ASSERT_TRUE(dc.send(dc.pairs[1], "new"));
    ASSERT_TRUE(dc.send(dc.pairs[0], "old"));
}

/*
 * A data packet whose sequence number the owner delivered already (here
 * the writer repeats its last number) can never be due. It is dropped,
 * counted and logged, rather than held for the channel's whole life where
 * it would also stop every held packet behind it; the slot or buffer it
 * came in goes back, and the channel goes on. Through the shared receive
 * queue and through a ring alike.
 */
TEST(DcLatePacket, PacketAlreadyDeliveredIsReleased)
{
    for (bool rings : {false, true}) {
        SCOPED_TRACE(rings ? "through a ring" : "through the shared receive queue");
        LatePairs dc(rings);
        ASSERT_EQ(QRV_OK, dc.open_status);
        ASSERT_TRUE(dc.open_pair(0));
        DcPairs::Pair &pair       = dc.pairs[0];
        qrv_wyn_channel_t *writer = DcPairs::wyn_channel(pair.writer);
        qrv_wyn_channel_t *owner  = DcPairs::wyn_channel(pair.owner);
        ASSERT_TRUE(dc.send(pair, "first"));
        if (rings) {
            ASSERT_TRUE(dc.ep.progress_until([&] { return writer->eager_rdma_remote.base != 0; }))
                << "the ring was not announced";
        }
        ASSERT_TRUE(dc.send(pair, Pattern(100, 1)));
        const qrv_wyn_psn_t expected = owner->rx.psn;

        const size_t delivered = dc.proto.packets.size();
        {
            qrv_test::LogCapture log;
            const uint16_t ring_head = writer->eager_rdma_remote.head;
            --writer->tx_psn; /* the send takes it and steps it back to where it was */
            dc.post(pair, Pattern(100, 2));
            if (rings) {
                EXPECT_NE(ring_head, writer->eager_rdma_remote.head) << "not written to the ring";
            }
            EXPECT_TRUE(dc.ep.progress_until([&] {
                return (dc.wyn()->rx.stale_psn == 1) || !queue_is_empty(&owner->rx.pending);
            }));
            EXPECT_TRUE(log.has_debug("already delivered")) << log.text();
        }
        EXPECT_EQ(1u, dc.wyn()->rx.stale_psn);
        EXPECT_TRUE(queue_is_empty(&owner->rx.pending)) << "the repeated packet is held";
        EXPECT_EQ(delivered, dc.proto.packets.size()) << "the repeated packet was delivered";
        EXPECT_EQ(expected, owner->rx.psn);

        ASSERT_TRUE(dc.send(pair, Pattern(100, 3)));
        if (rings) {
            ASSERT_NE(nullptr, owner->eager_rdma_channel);
            EXPECT_EQ(0u, owner->eager_rdma_channel->held) << "a slot was not given back";
        }
    }
}

} // namespace
