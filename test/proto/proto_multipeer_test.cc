/* One receiver endpoint and several sender processes, every tagged message
 * arriving once and intact:
 * - over shared memory, every sender connects to a slot of its own or all
 *   to one slot, the handshakes cross, and messages wait as unexpected ones
 *   until the receiver takes them sender by sender;
 * - over RC through softdev, every receive posted first, with queues small
 *   enough that channels wait on both pending queues, with a receive pool
 *   that runs dry (senders ride receiver-not-ready retries), and under a
 *   queue-pair limit that sends the other connections to UD. */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "common/mock_tl.h"
#include "common/scoped_env.h"
#include "common/two_process.h"
#include "proto/proto_peer_side.h"

using qrv_test::MockFabric;
using qrv_test::PeerLink;
using qrv_test::PeerMessage;
using qrv_test::PeerSide;
using qrv_test::PeerTag;
using qrv_test::ReceivePosted;
using qrv_test::SendAll;
using qrv_test::TwoProcess;

namespace {

constexpr double kMultiPeerDeadlineSec = 240;

struct PeersCase {
    const char *name;
    unsigned senders;
    unsigned messages;
    /* both sides, QRV_TLS included */
    std::vector<std::pair<const char *, const char *>> env;
    /* the receiver has a slot per sender, else all connect to slot 0 */
    bool slot_per_sender;
    /* the receiver posts its receives after the senders start, sender by
     * sender, so that the others' messages wait as unexpected ones */
    bool unexpected;
    /* how many of the receiver's connections take this transport */
    qrv_tl_id_t tl;
    unsigned on_tl;
};

void PrintTo(const PeersCase &c, std::ostream *os)
{
    *os << c.name;
}

/* Sender by sender, one receive at a time: the others' messages wait as
 * unexpected ones. */
void ReceiveUnexpected(PeerSide &side, TwoProcess &peers, const PeersCase &c)
{
    for (unsigned id = 0; id < c.senders; ++id) {
        ASSERT_TRUE(peers.link(id).send(std::string("posted")));
    }
    for (unsigned id = 0; id < c.senders; ++id) {
        for (unsigned seq = 0; seq < c.messages; ++seq) {
            std::string expected = PeerMessage(id, seq);
            std::string bytes(expected.size(), '\0');
            qrv_recv_req_t req;
            side.PostRecv(req, bytes, PeerTag(id, seq));
            ASSERT_TRUE(side.Wait(req.base));
            EXPECT_EQ(QRV_OK, req.base.error);
            EXPECT_TRUE(bytes == expected) << "sender " << id << " message " << seq;
        }
    }
}

class MultiPeer : public ::testing::TestWithParam<PeersCase> {};

TEST_P(MultiPeer, SendersIntoOneReceiver)
{
    const PeersCase &c = GetParam();
    qrv_test::ScopedEnv env;
    for (const auto &v : c.env) {
        env.set(v.first, v.second);
    }
    TwoProcess peers(kMultiPeerDeadlineSec);

    for (unsigned id = 0; id < c.senders; ++id) {
        peers.start([id, &c](PeerLink &link) {
            PeerSide side;
            ASSERT_TRUE(side.ok());
            qrv_conn_h conn = side.ConnectOver(link, "connected", "posted");
            ASSERT_NE(nullptr, conn);
            ASSERT_NO_FATAL_FAILURE(SendAll(side, conn, id, {.messages = c.messages}));
            EXPECT_EQ("received", side.Exchange(link, "sent"));
        });
    }

    /* The endpoint goes before the join: the senders' endpoints disconnect
     * through it, which needs its progress. */
    {
        PeerSide side(QRV_ASYNC_MODE_POLL, c.slot_per_sender ? c.senders : 1);
        ASSERT_TRUE(side.ok());
        ASSERT_TRUE(side.ConnectAll(peers, "connected", c.slot_per_sender));
        unsigned on_tl = 0;
        for (qrv_conn_h conn : side.conns()) {
            on_tl += (MockFabric::tl_of(conn) == c.tl);
        }
        EXPECT_EQ(c.on_tl, on_tl) << "connections over " << qrv_tl_names[c.tl];

        if (c.unexpected) {
            ReceiveUnexpected(side, peers, c);
        } else {
            ASSERT_NO_FATAL_FAILURE(ReceivePosted(side, peers, {.messages = c.messages}));
        }
        for (unsigned id = 0; id < c.senders; ++id) {
            EXPECT_EQ("sent", side.Exchange(peers.link(id), "received"));
        }
    }
    EXPECT_TRUE(peers.join());
}

/* Large messages are read in place by the receiver. */
const std::vector<std::pair<const char *, const char *>> kShmEnv = {{"QRV_TLS", "shm"},
                                                                    {"QRV_MEM_ON_DEMAND_MAP", "y"}};

INSTANTIATE_TEST_SUITE_P(
    Cases, MultiPeer,
    ::testing::Values(
        PeersCase{"ShmTwoSendersSlotEach", 2, 24, kShmEnv, true, true, QRV_TL_SHM, 2},
        PeersCase{"ShmThreeSendersOneSlot", 3, 24, kShmEnv, false, true, QRV_TL_SHM, 3},
        PeersCase{"ShmEightSendersSlotEach", 8, 24, kShmEnv, true, true, QRV_TL_SHM, 8},
        PeersCase{"RcThreeSenders", 3, 24, {{"QRV_TLS", "rc"}}, false, false, QRV_TL_RC, 3},
        /* two-entry send queues, a completion per request, four send
         * completion credits: channels wait on both pending queues */
        PeersCase{"RcTinyQueues",
                  3,
                  24,
                  {{"QRV_TLS", "rc"},
                   {"QRV_RC_TX_QUEUE_LEN", "2"},
                   {"QRV_RC_CQ_MODERATION", "1"},
                   {"QRV_RC_TX_CQ_SIZE", "4"},
                   {"QRV_RC_TX_PROGRESS_COUNT", "1"}},
                  false,
                  false,
                  QRV_TL_RC,
                  3},
        /* 16 receives posted of at most 48 buffers: the shared queue grows,
         * the pool runs dry, senders ride receiver-not-ready retries */
        PeersCase{"RcDryReceivePool",
                  3,
                  24,
                  {{"QRV_TLS", "rc"},
                   {"QRV_RC_RX_SRQ_FILL_SIZE", "16"},
                   {"QRV_RC_RX_QUEUE_LEN", "64"},
                   {"QRV_RC_RX_MAX_BUFS", "48"},
                   {"QRV_RC_MIN_RNR_TIMER", "1"}},
                  false,
                  false,
                  QRV_TL_RC,
                  3},
        /* one queue pair allowed: the other connections take UD */
        PeersCase{"RcQpLimitBesideUd",
                  3,
                  12,
                  {{"QRV_TLS", "rc,ud"}, {"QRV_RC_QP_LIMIT", "1"}},
                  false,
                  false,
                  QRV_TL_RC,
                  1}),
    [](const ::testing::TestParamInfo<PeersCase> &i) { return std::string(i.param.name); });

} // namespace
