/* DC between several processes through softdev: four senders into one
 * receiver under each dispense policy; scarce initiators under "dcs" (two
 * initiators for three channels, none reserved for RDMA, also with a send
 * completion queue smaller than what the initiators can have outstanding);
 * connection NAKs that cut the "dcs" allowance, which then grows back; a
 * queue-pair limit below 1, which leaves the connection to UD. (The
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
using qrv_test::TwoProcess;

namespace {

constexpr double kDeadlineSec = 280;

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
 * way). */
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
    unsigned messages;
    unsigned size_kinds;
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
    TwoProcess peers(kDeadlineSec);

    for (unsigned id = 0; id < c.senders; ++id) {
        peers.start([id, &c](PeerLink &link) {
            link.deadline_sec = kDeadlineSec;
            PeerSide side;
            ASSERT_TRUE(side.ok());
            std::string receiver = link.exchange(side.Address());
            ASSERT_FALSE(receiver.empty());
            qrv_conn_h conn = side.Connect(receiver);
            ASSERT_NE(nullptr, conn);
            ASSERT_TRUE(side.WireUp());
            ASSERT_EQ(QRV_TL_DC, MockFabric::tl_of(conn));
            qrv_dc_ep_t *dc = DcEp(conn);
            EXPECT_EQ("posted", side.Exchange(link, "connected"));
            std::vector<std::string> bytes(c.messages);
            std::vector<qrv_send_req_t> reqs(c.messages);
            for (unsigned seq = 0; seq < c.messages; ++seq) {
                bytes[seq] = PeerMessage(id, seq, c.size_kinds);
                side.PostSend(reqs[seq], conn, bytes[seq], PeerTag(id, seq));
            }
            for (unsigned seq = 0; seq < c.messages; ++seq) {
                ASSERT_TRUE(side.Wait(reqs[seq].base)) << "message " << seq;
                EXPECT_EQ(QRV_OK, reqs[seq].base.error) << "message " << seq;
            }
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
        for (unsigned id = 0; id < c.senders; ++id) {
            peers.link(id).deadline_sec = kDeadlineSec;
            std::string sender          = peers.link(id).exchange(side.Address());
            ASSERT_FALSE(sender.empty());
            ASSERT_NE(nullptr, side.Connect(sender));
        }
        ASSERT_TRUE(side.WireUp());
        for (unsigned id = 0; id < c.senders; ++id) {
            std::string note;
            EXPECT_TRUE(peers.link(id).recv(&note, [&] { qrv_progress(side.context()); }));
            EXPECT_EQ("connected", note);
        }
        for (qrv_conn_h conn : side.conns()) {
            ASSERT_EQ(QRV_TL_DC, MockFabric::tl_of(conn));
        }
        qrv_dc_ep_t *dc = DcEp(side.conns()[0]);

        /* Every receive is posted before the senders start. */
        std::vector<std::string> bytes(c.senders * c.messages);
        std::vector<qrv_recv_req_t> reqs(c.senders * c.messages);
        for (unsigned id = 0; id < c.senders; ++id) {
            for (unsigned seq = 0; seq < c.messages; ++seq) {
                unsigned i = id * c.messages + seq;
                bytes[i].assign(PeerMessage(id, seq, c.size_kinds).size(), '\0');
                side.PostRecv(reqs[i], bytes[i], PeerTag(id, seq));
            }
        }
        for (unsigned id = 0; id < c.senders; ++id) {
            ASSERT_TRUE(peers.link(id).send(std::string("posted")));
        }
        for (unsigned id = 0; id < c.senders; ++id) {
            for (unsigned seq = 0; seq < c.messages; ++seq) {
                unsigned i = id * c.messages + seq;
                ASSERT_TRUE(side.Wait(reqs[i].base)) << "sender " << id << " message " << seq;
                EXPECT_EQ(QRV_OK, reqs[i].base.error);
                EXPECT_TRUE(bytes[i] == PeerMessage(id, seq, c.size_kinds))
                    << "sender " << id << " message " << seq;
            }
        }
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
        DcPeersCase{"FourSendersRandom", 4, 24, 6, {{"QRV_DC_TX_POLICY", "random"}}, nullptr},
        DcPeersCase{"FourSendersLru", 4, 24, 6, {{"QRV_DC_TX_POLICY", "lru"}}, nullptr},
        DcPeersCase{"FourSendersHashConn", 4, 24, 6, {{"QRV_DC_TX_POLICY", "hash_conn"}}, nullptr},
        DcPeersCase{"FourSendersHashDlid", 4, 24, 6, {{"QRV_DC_TX_POLICY", "hash_dlid"}}, nullptr},
        DcPeersCase{"FourSendersDcs", 4, 24, 6, {{"QRV_DC_TX_POLICY", "dcs"}}, nullptr},
        DcPeersCase{"ScarceInitiators", 3, 2000, 5, kScarce, nullptr},
        /* a send completion queue below the initiators' 2 x 2 slots:
         * channels take an initiator and then wait for credits */
        DcPeersCase{"ScarceInitiatorsTinyCq", 3, 2000, 5,
                    With(kScarce, {{"QRV_DC_TX_CQ_SIZE", "2"}, {"QRV_DC_TX_PROGRESS_COUNT", "1"}}),
                    nullptr},
        /* the first sends of every process meet connection NAKs; every
         * return after them adds one initiator */
        DcPeersCase{"ConnectionNaksCutTheAllowance",
                    2,
                    60,
                    5,
                    {{"QRV_DC_TX_POLICY", "dcs"},
                     {"QRV_DC_CC_ENABLE", "y"},
                     {"QRV_DC_DCI_INCREMENT", "1"},
                     {"QRV_SOFTDEV_INJECT", "cnak:first=16"}},
                    CheckRegrown}),
    [](const ::testing::TestParamInfo<DcPeersCase> &i) { return std::string(i.param.name); });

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
    TwoProcess peers(kDeadlineSec);

    peers.start([](PeerLink &link) {
        link.deadline_sec = kDeadlineSec;
        PeerSide side;
        ASSERT_TRUE(side.ok());
        qrv_conn_h conn = side.Connect(link.exchange(side.Address()));
        ASSERT_NE(nullptr, conn);
        ASSERT_TRUE(side.WireUp());
        std::string bytes(PeerMessage(0, 4).size(), '\0');
        qrv_recv_req_t req;
        side.PostRecv(req, bytes, PeerTag(0, 4));
        EXPECT_EQ("posted", side.Exchange(link, "posted"));
        ASSERT_TRUE(side.Wait(req.base));
        EXPECT_TRUE(bytes == PeerMessage(0, 4));
        EXPECT_EQ("done", side.Exchange(link, "done"));
    });

    peers.link().deadline_sec = kDeadlineSec;
    {
        PeerSide side;
        ASSERT_TRUE(side.ok());
        qrv_conn_h conn = side.Connect(peers.link().exchange(side.Address()));
        ASSERT_NE(nullptr, conn);
        ASSERT_TRUE(side.WireUp());
        EXPECT_EQ(QRV_TL_UD, MockFabric::tl_of(conn));
        EXPECT_EQ("posted", side.Exchange(peers.link(), "posted"));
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
