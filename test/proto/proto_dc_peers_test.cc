/* DC between several processes through softdev: four senders into one
 * receiver under each dispense policy; scarce initiators under "dcs" (two
 * initiators for three channels, none reserved for RDMA, also with a send
 * completion queue smaller than what the initiators can have outstanding);
 * connection NAKs that cut the "dcs" allowance, which then grows back; a
 * queue-pair limit below 1, which leaves the connection to UD; a sender
 * whose receiver gave up on it while it held tokens for the receiver's
 * eager RDMA ring, and which writes again once that ring's memory belongs
 * to another connection. (The
 * transport manager moving connections among RC, DC and UD is
 * proto_promotion_peers_test.cc.) */
#include <gtest/gtest.h>

#include <time.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "common/mock_tl.h"
#include "common/scoped_env.h"
#include "common/two_process.h"
#include "proto/proto_peer_side.h"
#include "qrv/proto/proto_conn.h"
#include "qrv/tl/dc/dc.h"

using qrv_test::MockFabric;
using qrv_test::PeerLink;
using qrv_test::PeerMessage;
using qrv_test::PeerSide;
using qrv_test::PeerTag;
using qrv_test::PeerTraffic;
using qrv_test::ReceivePosted;
using qrv_test::SendAll;
using qrv_test::TwoProcess;

namespace {

constexpr double kDcPeersDeadlineSec = 280;

/* Taken while the connection is on DC: once a peer has disconnected, its
 * connection is back on the out-of-band channel. */
qrv_dc_ep_t *DcEp(qrv_conn_h conn)
{
    return qrv_dc_ep(conn->channel->ep);
}

/* Nothing failed, and under "dcs" every initiator is either lent or idle. */
void CheckDcEp(qrv_dc_ep_t *ep)
{
    EXPECT_EQ(0u, ep->super.tx.errors);
    if (ep->tx_policy == QRV_DC_TX_POLICY_DCS) {
        EXPECT_LE(ep->dcs.num_qps_inuse, ep->dcs.max_qps_inuse);
        EXPECT_EQ(ep->txs_num + ep->rdma_txs_num,
                  ep->dcs.num_qps_inuse + queue_length(&ep->dcs.idle_qps))
            << "initiators lost to the pool";
    }
}

/* After connection NAKs the allowance was cut to one initiator; it grows
 * back with the returns that follow (the last one may still be on its
 * way). Only a return makes it grow: the case sends one message at a time,
 * so that every completion returns the initiator; sends posted all at once
 * may keep it busy to the last, whose return still sees the last NAKs. */
void CheckRegrown(PeerSide &side, qrv_dc_ep_t *ep)
{
    EXPECT_GT(ep->dcs.cnaks, 0u) << "no connection NAK seen";
    for (time_t deadline = time(nullptr) + 60;
         (ep->dcs.max_qps_inuse <= 1) && (time(nullptr) < deadline);) {
        qrv_progress(side.context());
    }
    EXPECT_GT(ep->dcs.max_qps_inuse, 1u) << "allowance did not grow back";
}

struct DcPeersCase {
    const char *name;
    unsigned senders;
    PeerTraffic traffic; /* of each sender */
    std::vector<std::pair<const char *, const char *>> env;
    void (*check)(PeerSide &side, qrv_dc_ep_t *ep);
};

void PrintTo(const DcPeersCase &c, std::ostream *os)
{
    *os << c.name;
}

class DcPeers : public ::testing::TestWithParam<DcPeersCase> {};

TEST_P(DcPeers, SendersIntoOneReceiver)
{
    const DcPeersCase &c = GetParam();
    qrv_test::ScopedEnv env{{"QRV_TLS", "dc"}};
    for (const auto &v : c.env) {
        env.set(v.first, v.second);
    }
    TwoProcess peers(kDcPeersDeadlineSec);

    for (unsigned id = 0; id < c.senders; ++id) {
        peers.start([id, &c](PeerLink &link) {
            PeerSide side;
            ASSERT_TRUE(side.ok());
            qrv_conn_h conn = side.ConnectOver(link, "connected", "posted");
            ASSERT_NE(nullptr, conn);
            ASSERT_EQ(QRV_TL_DC, MockFabric::tl_of(conn));
            qrv_dc_ep_t *dc = DcEp(conn);
            ASSERT_NO_FATAL_FAILURE(SendAll(side, conn, id, c.traffic));
            EXPECT_EQ("received", side.Exchange(link, "sent"));
            CheckDcEp(dc);
            if (c.check != nullptr) {
                c.check(side, dc);
            }
        });
    }

    {
        PeerSide side;
        ASSERT_TRUE(side.ok());
        ASSERT_TRUE(side.ConnectAll(peers, "connected"));
        for (qrv_conn_h conn : side.conns()) {
            ASSERT_EQ(QRV_TL_DC, MockFabric::tl_of(conn));
        }
        qrv_dc_ep_t *dc = DcEp(side.conns()[0]);
        ASSERT_NO_FATAL_FAILURE(ReceivePosted(side, peers, c.traffic));
        for (unsigned id = 0; id < c.senders; ++id) {
            EXPECT_EQ("sent", side.Exchange(peers.link(id), "received"));
        }
        CheckDcEp(dc);
        if (c.check != nullptr) {
            c.check(side, dc);
        }
    }
    EXPECT_TRUE(peers.join());
}

/* 24 messages through every size of PeerMessage. */
constexpr PeerTraffic kEverySize = {.messages = 24};

/* 2000 messages of its five smaller sizes. */
constexpr PeerTraffic kManySmaller = {.messages = 2000, .size_kinds = 5};

/* Two initiators for three channels, none reserved for RDMA: the receiver's
 * rendezvous reads and replies on three channels wait for initiators. */
const std::vector<std::pair<const char *, const char *>> kScarce = {{"QRV_DC_TX_POLICY", "dcs"},
                                                                    {"QRV_DC_QP_LIMIT", "2"},
                                                                    {"QRV_DC_RNDV_QP_LIMIT", "0"}};

std::vector<std::pair<const char *, const char *>> With(
    std::vector<std::pair<const char *, const char *>> env,
    const std::vector<std::pair<const char *, const char *>> &more)
{
    env.insert(env.end(), more.begin(), more.end());
    return env;
}

INSTANTIATE_TEST_SUITE_P(
    Settings, DcPeers,
    ::testing::Values(
        DcPeersCase{"FourSendersRandom", 4, kEverySize, {{"QRV_DC_TX_POLICY", "random"}}, nullptr},
        DcPeersCase{"FourSendersLru", 4, kEverySize, {{"QRV_DC_TX_POLICY", "lru"}}, nullptr},
        DcPeersCase{
            "FourSendersHashConn", 4, kEverySize, {{"QRV_DC_TX_POLICY", "hash_conn"}}, nullptr},
        DcPeersCase{
            "FourSendersHashDlid", 4, kEverySize, {{"QRV_DC_TX_POLICY", "hash_dlid"}}, nullptr},
        DcPeersCase{"FourSendersDcs", 4, kEverySize, {{"QRV_DC_TX_POLICY", "dcs"}}, nullptr},
        DcPeersCase{"ScarceInitiators", 3, kManySmaller, kScarce, nullptr},
        /* a send completion queue below the initiators' 2 x 2 slots:
         * channels take an initiator and then wait for credits */
        DcPeersCase{"ScarceInitiatorsTinyCq", 3, kManySmaller,
                    With(kScarce, {{"QRV_DC_TX_CQ_SIZE", "2"}, {"QRV_DC_TX_PROGRESS_COUNT", "1"}}),
                    nullptr},
        /* the first sends of every process meet connection NAKs; every
         * return after them adds one initiator */
        DcPeersCase{"ConnectionNaksCutTheAllowance",
                    2,
                    {.messages = 60, .size_kinds = 5, .one_at_a_time = true},
                    {{"QRV_DC_TX_POLICY", "dcs"},
                     {"QRV_DC_CC_ENABLE", "y"},
                     {"QRV_DC_DCI_INCREMENT", "1"},
                     {"QRV_SOFTDEV_INJECT", "cnak:first=16"}},
                    CheckRegrown}),
    [](const ::testing::TestParamInfo<DcPeersCase> &i) { return std::string(i.param.name); });

/* ---- a ring freed under its writer ---- */

/* Taken while the connection is on DC. */
qrv_wyn_channel_t *DcChannel(qrv_conn_h conn)
{
    return qrv_wyn_channel(conn->channel);
}

/* Sends count messages of sender id (8 and 100 bytes, which fit a ring
 * slot) from side over conn, synchronous ones when sync, and waits for
 * their completions; their statuses. */
std::vector<qrv_error_t> SendSmall(PeerSide &side, qrv_conn_h conn, unsigned id, unsigned first,
                                   unsigned count, bool sync)
{
    std::vector<std::string> bytes(count);
    std::vector<qrv_send_req_t> reqs(count);
    std::vector<qrv_error_t> statuses;

    for (unsigned i = 0; i < count; ++i) {
        bytes[i]                        = PeerMessage(id, first + i, 2);
        reqs[i]                         = qrv_send_req_t{};
        reqs[i].base.state              = QRV_REQ_NEW;
        reqs[i].base.mq                 = side.mq();
        reqs[i].base.conn               = conn;
        reqs[i].base.data_type          = QRV_REQ_DATA_BUFFER;
        reqs[i].base.data.buffer.ptr    = bytes[i].data();
        reqs[i].base.data.buffer.length = bytes[i].size();
        reqs[i].opcode                  = sync ? QRV_REQ_OP_SEND_SYNC : QRV_REQ_OP_SEND;
        reqs[i].op.send.tag             = PeerTag(id, first + i);
        EXPECT_EQ(QRV_OK, qrv_req_send(&reqs[i]));
    }
    for (unsigned i = 0; i < count; ++i) {
        EXPECT_TRUE(side.Wait(reqs[i].base)) << "message " << first + i;
        statuses.push_back(reqs[i].base.error);
    }
    return statuses;
}

/* Receives count messages of sender id on side, intact. */
void ReceiveSmall(PeerSide &side, unsigned id, unsigned first, unsigned count)
{
    std::vector<std::string> bytes(count);
    std::vector<qrv_recv_req_t> reqs(count);

    for (unsigned i = 0; i < count; ++i) {
        bytes[i].assign(qrv_test::PeerMessageSize(first + i, 2), '\0');
        side.PostRecv(reqs[i], bytes[i], PeerTag(id, first + i));
    }
    for (unsigned i = 0; i < count; ++i) {
        ASSERT_TRUE(side.Wait(reqs[i].base)) << "sender " << id << " message " << first + i;
        EXPECT_EQ(QRV_OK, reqs[i].base.error);
        EXPECT_TRUE(qrv_test::IsPeerMessage(bytes[i], id, first + i, 2))
            << "sender " << id << " message " << first + i;
    }
}

/*
 * The receiver disconnects from a sender that has stopped progressing (its
 * teardown gives up after its deadline) while the sender holds tokens for
 * the receiver's ring. With one ring per endpoint, the next connection's
 * ring, from a second endpoint of the sender's process, takes the same
 * memory. Then the first sender writes again: its writes must fail at its
 * own adapter and end its connection (its synchronous sends end with an
 * error), and the second connection goes on intact through its ring.
 */
TEST(DcRingPeers, WriterLeftBehindCannotReachTheNextRing)
{
    qrv_test::ScopedEnv env{{"QRV_TLS", "dc"},
                            {"QRV_DC_MAX_RDMA_CHANNELS", "1"},
                            {"QRV_DC_EAGER_RDMA_THRESHOLD", "4"}};
    constexpr unsigned kStream = 24;
    TwoProcess peers(kDcPeersDeadlineSec);

    peers.start([](PeerLink &link) {
        PeerSide left_behind, next;
        ASSERT_TRUE(left_behind.ok() && next.ok());
        qrv_conn_h old_conn = left_behind.ConnectOver(link, "connected", "posted");
        ASSERT_NE(nullptr, old_conn);
        ASSERT_EQ(QRV_TL_DC, MockFabric::tl_of(old_conn));
        for (qrv_error_t status : SendSmall(left_behind, old_conn, 0, 0, kStream, false)) {
            EXPECT_EQ(QRV_OK, status);
        }
        qrv_wyn_channel_t *old_channel = DcChannel(old_conn);
        for (time_t deadline = time(nullptr) + 60;
             (old_channel->eager_rdma_remote.base == 0) && (time(nullptr) < deadline);) {
            qrv_progress(left_behind.context());
        }
        ASSERT_NE(0u, old_channel->eager_rdma_remote.base) << "no ring announced";
        ASSERT_GT(old_channel->eager_rdma_remote.tokens, 0u);

        /* Silent (nothing progresses) while the receiver gives up on it. */
        ASSERT_TRUE(link.send(std::string("streamed")));
        std::string note;
        ASSERT_TRUE(link.recv(&note));
        ASSERT_EQ("closed", note);

        qrv_conn_h new_conn = next.ConnectOver(link, "connected", "posted");
        ASSERT_NE(nullptr, new_conn);
        for (qrv_error_t status : SendSmall(next, new_conn, 1, 0, kStream, false)) {
            EXPECT_EQ(QRV_OK, status);
        }
        EXPECT_EQ("ring", next.Exchange(link, "sent"));

        /* Back to the first connection, still holding tokens. */
        for (qrv_error_t status : SendSmall(left_behind, old_conn, 0, kStream, 4, true)) {
            EXPECT_NE(QRV_OK, status) << "a synchronous send to a closed end";
        }
        EXPECT_NE(QRV_OK, old_conn->failed);
        EXPECT_GT(qrv_wyn_ep(old_conn->channel->ep)->tx.errors, 0u)
            << "the writes did not fail at the adapter";

        EXPECT_EQ("posted", next.Exchange(link, "late"));
        for (qrv_error_t status : SendSmall(next, new_conn, 1, kStream, kStream, false)) {
            EXPECT_EQ(QRV_OK, status);
        }
        CheckDcEp(DcEp(new_conn));
        EXPECT_EQ("done", next.Exchange(link, "done"));
    });

    {
        /* Only this end gives up quickly on a silent peer. */
        qrv_test::ScopedEnv own{{"QRV_DISCONNECT_TIMEOUT", "1s"}};
        PeerSide side;
        ASSERT_TRUE(side.ok());
        qrv_conn_h old_conn = side.ConnectOver(peers.link(), "posted", "connected");
        ASSERT_NE(nullptr, old_conn);
        qrv_wyn_ep_t *ep = &DcEp(old_conn)->super;
        ReceiveSmall(side, 0, 0, kStream);
        ASSERT_NE(nullptr, DcChannel(old_conn)->eager_rdma_channel) << "no ring made";
        const uint8_t *old_slots = DcChannel(old_conn)->eager_rdma_channel->slots;
        std::string note;
        ASSERT_TRUE(peers.link().recv(&note, [&] { qrv_progress(side.context()); }));
        ASSERT_EQ("streamed", note);

        EXPECT_EQ(QRV_OK, qrv_ep_disconnect(old_conn));
        EXPECT_EQ(0u, ep->eager_rdma.connected);
        ASSERT_TRUE(peers.link().send(std::string("closed")));

        qrv_conn_h new_conn = side.Connect(peers.link().exchange(side.Address()));
        ASSERT_NE(nullptr, new_conn);
        /* Not side.WireUp(): its list still names the connection just
         * destroyed. The sender's first send establishes this one. */
        for (time_t deadline = time(nullptr) + PeerSide::kWaitSec;
             !MockFabric::established(new_conn) && (time(nullptr) < deadline);) {
            qrv_progress(side.context());
        }
        ASSERT_TRUE(MockFabric::established(new_conn));
        ASSERT_EQ(QRV_TL_DC, MockFabric::tl_of(new_conn));
        EXPECT_EQ("connected", side.Exchange(peers.link(), "posted"));
        ReceiveSmall(side, 1, 0, kStream);
        ASSERT_NE(nullptr, DcChannel(new_conn)->eager_rdma_channel) << "no ring made";
        EXPECT_EQ(old_slots, DcChannel(new_conn)->eager_rdma_channel->slots)
            << "the new ring has the old one's memory";
        EXPECT_EQ("sent", side.Exchange(peers.link(), "ring"));

        EXPECT_EQ("late", side.Exchange(peers.link(), "posted"));
        ReceiveSmall(side, 1, kStream, kStream);
        /* Every message of the second sender is in, so a packet still held
         * is one that can never be delivered. Looked at while the peer
         * waits for "done": once it ends, the connection is back on the
         * out-of-band channel and has no DC channel to look at. */
        ASSERT_EQ(QRV_TL_DC, MockFabric::tl_of(new_conn));
        EXPECT_TRUE(queue_is_empty(&DcChannel(new_conn)->rx.pending))
            << "a packet is held in the new connection's channel";
        EXPECT_EQ("done", side.Exchange(peers.link(), "done"));
        /* Nothing of the first sender's came through the new ring. */
        qrv_recv_req_t probe = {};
        probe.base.state     = QRV_REQ_NEW;
        probe.base.mq        = side.mq();
        probe.tag            = PeerTag(0, 0);
        probe.tag_mask       = ~(qrv_tag_t)0xffff;
        EXPECT_EQ(QRV_ERR_NO_MESSAGE, qrv_req_probe(&probe));
        EXPECT_EQ(0u, ep->tx.errors);
    }
    EXPECT_TRUE(peers.join());
}

/* ---- a limit below one initiator ---- */

TEST(DcQpLimit, ZeroIsRefusedAlone)
{
    qrv_test::ScopedEnv env{{"QRV_TLS", "dc"}, {"QRV_DC_QP_LIMIT", "0"}};
    qrv_test::PollContext context;
    qrv_ep_opts_t *opts;
    qrv_ep_h ep = nullptr;

    ASSERT_EQ(QRV_OK, qrv_config_read_ep_opts(&opts));
    EXPECT_NE(QRV_OK, qrv_ep_create(context.get(), opts, &ep));
    qrv_config_free_ep_opts(opts);
    EXPECT_EQ(nullptr, ep);
    if (ep != nullptr) {
        qrv_ep_destroy(ep);
    }
}

TEST(DcQpLimit, CountsAreCheckedAndCapped)
{
    struct {
        int limit;
        int adapter_max;
        qrv_error_t status;
        unsigned count;
    } cases[] = {
        {0, 1024, QRV_ERR_UNSUPPORTED, 0},
        {-1, 1024, QRV_ERR_UNSUPPORTED, 0},
        {1, 1024, QRV_OK, 1},
        {24, 1024, QRV_OK, 24},
        {5000, 1024, QRV_OK, 1024},
    };

    for (const auto &c : cases) {
        unsigned count = 0;
        EXPECT_EQ(c.status, qrv_dc_ep_qp_count(c.limit, c.adapter_max, &count)) << c.limit;
        if (c.status == QRV_OK) {
            EXPECT_EQ(c.count, count) << c.limit;
        }
    }
}

/* Transports in id order: with DC refused the connection takes UD. */
TEST(DcQpLimit, ZeroFallsBackToUd)
{
    qrv_test::ScopedEnv env{{"QRV_TLS", "dc,ud"}, {"QRV_DC_QP_LIMIT", "0"}};
    TwoProcess peers(kDcPeersDeadlineSec);

    peers.start([](PeerLink &link) {
        PeerSide side;
        ASSERT_TRUE(side.ok());
        ASSERT_NE(nullptr, side.ConnectOver(link));
        std::string bytes(PeerMessage(0, 4).size(), '\0');
        qrv_recv_req_t req;
        side.PostRecv(req, bytes, PeerTag(0, 4));
        EXPECT_EQ("posted", side.Exchange(link, "posted"));
        ASSERT_TRUE(side.Wait(req.base));
        EXPECT_TRUE(bytes == PeerMessage(0, 4));
        EXPECT_EQ("done", side.Exchange(link, "done"));
    });

    {
        PeerSide side;
        ASSERT_TRUE(side.ok());
        qrv_conn_h conn = side.ConnectOver(peers.link(), "posted", "posted");
        ASSERT_NE(nullptr, conn);
        EXPECT_EQ(QRV_TL_UD, MockFabric::tl_of(conn));
        std::string bytes = PeerMessage(0, 4);
        qrv_send_req_t req;
        side.PostSend(req, conn, bytes, PeerTag(0, 4));
        ASSERT_TRUE(side.Wait(req.base));
        EXPECT_EQ(QRV_OK, req.base.error);
        EXPECT_EQ("done", side.Exchange(peers.link(), "done"));
    }
    EXPECT_TRUE(peers.join());
}

} // namespace
