/* DC initiators shared by the channels of several peers: one process sends
 * to two peers over a single initiator (QRV_DC_QP_LIMIT=1) under each policy
 * that shares initiators, and one peer is killed mid-stream. Its requests
 * fail after the adapter's retries and take the initiator to error, which
 * flushes the other peer's requests queued behind them; those are sent
 * again once the initiator is reset, so the other peer receives every
 * message intact and in order, also those sent after the reset over the
 * same initiator, while the sender sees the dead peer's connection fail. */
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

constexpr double kDcSharedDeadlineSec = 280;

/* The healthy peer's stream: before the other peer dies, while it is found
 * dead, and after its connection failed. */
constexpr unsigned kBefore      = 12;
constexpr unsigned kDuring      = 24;
constexpr unsigned kAfter       = 12;
constexpr unsigned kTotal       = kBefore + kDuring + kAfter;
/* The dying peer's messages before and after it dies: eager ones, which
 * its adapter takes without the process's help. */
constexpr unsigned kDoomed      = 8;
constexpr unsigned kDoomedKinds = 2;

constexpr unsigned kHealthy = 0;
constexpr unsigned kDying   = 1;

struct SharedCase {
    const char *name;
    std::vector<std::pair<const char *, const char *>> env;
};

void PrintTo(const SharedCase &c, std::ostream *os)
{
    *os << c.name;
}

class DcSharedInitiator : public ::testing::TestWithParam<SharedCase> {};

/* Posts the messages first .. first + count - 1 of sender id to conn. */
void PostMessages(PeerSide &side, qrv_conn_h conn, unsigned id, unsigned first, unsigned count,
                  unsigned kinds, std::vector<std::string> &bytes,
                  std::vector<qrv_send_req_t> &reqs)
{
    for (unsigned seq = first; seq < first + count; ++seq) {
        bytes[seq] = PeerMessage(id, seq, kinds);
        side.PostSend(reqs[seq], conn, bytes[seq], PeerTag(id, seq));
    }
}

void ExpectSent(PeerSide &side, std::vector<qrv_send_req_t> &reqs, unsigned first, unsigned count)
{
    for (unsigned seq = first; seq < first + count; ++seq) {
        ASSERT_TRUE(side.Wait(reqs[seq].base)) << "message " << seq;
        EXPECT_EQ(QRV_OK, reqs[seq].base.error)
            << "message " << seq << ": " << qrv_error_string(reqs[seq].base.error);
    }
}

/* Until the initiator has nothing in flight: what the dying peer was sent
 * has reached it before it dies. */
bool WaitIdle(PeerSide &side, qrv_dc_ep_t *dc)
{
    for (time_t deadline = time(nullptr) + PeerSide::kWaitSec; time(nullptr) < deadline;) {
        if ((dc->txs[0].super.posted_head == nullptr) &&
            (dc->txs[0].super.max_send_wr == dc->super.tx.max_send_wr)) {
            return true;
        }
        qrv_progress(side.context());
    }
    return false;
}

bool WaitFailed(PeerSide &side, qrv_conn_h conn)
{
    for (time_t deadline = time(nullptr) + PeerSide::kWaitSec; time(nullptr) < deadline;) {
        if (conn->failed != QRV_OK) {
            return true;
        }
        qrv_progress(side.context());
    }
    return false;
}

TEST_P(DcSharedInitiator, HealthyPeerKeepsItsStreamWhenAnotherDies)
{
    const SharedCase &c = GetParam();
    /* Short adapter retries and teardowns: the deadlines are what the test
     * asserts, never a duration. */
    qrv_test::ScopedEnv env{{"QRV_TLS", "dc"},
                            {"QRV_DC_QP_LIMIT", "1"},
                            {"QRV_DC_TIMEOUT", "16"},
                            {"QRV_DISCONNECT_TIMEOUT", "1s"}};
    for (const auto &v : c.env) {
        env.set(v.first, v.second);
    }
    TwoProcess peers(kDcSharedDeadlineSec);

    /* The healthy receiver: every receive posted at once, each matching
     * any message of the sender, so they complete in arrival order. */
    peers.start([](PeerLink &link) {
        /* Before the side: its teardown cancels what is still posted. */
        std::vector<std::string> bytes(kTotal);
        std::vector<qrv_recv_req_t> reqs(kTotal);
        PeerSide side;
        ASSERT_TRUE(side.ok());
        ASSERT_NE(nullptr, side.ConnectOver(link, "connected", "go"));
        for (unsigned seq = 0; seq < kTotal; ++seq) {
            bytes[seq].assign(PeerMessage(kHealthy, seq).size(), '\0');
            side.PostRecv(reqs[seq], bytes[seq], PeerTag(kHealthy, 0), ~(qrv_tag_t)0xffff);
        }
        ASSERT_TRUE(link.send(std::string("posted")));
        for (unsigned seq = 0; seq < kTotal; ++seq) {
            ASSERT_TRUE(side.Wait(reqs[seq].base)) << "message " << seq;
            EXPECT_EQ(QRV_OK, reqs[seq].base.error) << "message " << seq;
            EXPECT_EQ(PeerTag(kHealthy, seq), reqs[seq].completion.sender_tag)
                << "message " << seq << " out of order";
            EXPECT_TRUE(bytes[seq] == PeerMessage(kHealthy, seq)) << "message " << seq;
        }
        EXPECT_EQ("done", side.Exchange(link, "received"));
    });
    /* The peer that dies: connected, then silent until it is killed. */
    peers.start([](PeerLink &link) {
        PeerSide side;
        ASSERT_TRUE(side.ok());
        ASSERT_NE(nullptr, side.ConnectOver(link, "connected", "go"));
        std::string never;
        link.recv(&never);
    });

    {
        std::vector<std::string> healthy(kTotal), dying(2 * kDoomed);
        std::vector<qrv_send_req_t> healthy_reqs(kTotal), dying_reqs(2 * kDoomed);
        PeerSide side;
        ASSERT_TRUE(side.ok());
        ASSERT_TRUE(side.ConnectAll(peers, "connected"));
        qrv_conn_h conns[2] = {side.conns()[kHealthy], side.conns()[kDying]};
        for (unsigned id : {kHealthy, kDying}) {
            ASSERT_EQ(QRV_TL_DC, MockFabric::tl_of(conns[id]));
            ASSERT_TRUE(peers.link(id).send(std::string("go")));
        }
        qrv_dc_ep_t *dc = qrv_dc_ep(conns[kHealthy]->channel->ep);
        ASSERT_EQ(1u, dc->txs_num + dc->rdma_txs_num) << "not one initiator for all";
        std::string note;
        ASSERT_TRUE(peers.link(kHealthy).recv(&note, [&] { qrv_progress(side.context()); }));
        ASSERT_EQ("posted", note);

        PostMessages(side, conns[kDying], kDying, 0, kDoomed, kDoomedKinds, dying, dying_reqs);
        PostMessages(side, conns[kHealthy], kHealthy, 0, kBefore, 6, healthy, healthy_reqs);
        ExpectSent(side, healthy_reqs, 0, kBefore);
        ExpectSent(side, dying_reqs, 0, kDoomed);
        ASSERT_TRUE(WaitIdle(side, dc));
        EXPECT_EQ(0u, dc->super.tx.errors);

        peers.kill_peer(kDying);
        /* Each message to the dead peer goes first: the healthy one behind
         * it waits on the initiator until the adapter gives up. */
        for (unsigned i = 0; i < kDuring; ++i) {
            if (i < kDoomed) {
                PostMessages(side, conns[kDying], kDying, kDoomed + i, 1, kDoomedKinds, dying,
                             dying_reqs);
            }
            PostMessages(side, conns[kHealthy], kHealthy, kBefore + i, 1, 6, healthy, healthy_reqs);
        }
        ExpectSent(side, healthy_reqs, kBefore, kDuring);
        for (unsigned seq = kDoomed; seq < 2 * kDoomed; ++seq) {
            EXPECT_TRUE(side.Wait(dying_reqs[seq].base)) << "message " << seq << " to the dead";
        }
        ASSERT_TRUE(WaitFailed(side, conns[kDying])) << "the dead peer's connection lives on";
        EXPECT_EQ(QRV_OK, conns[kHealthy]->failed);
        EXPECT_GT(dc->super.tx.errors, 0u) << "no request failed at the adapter";
        EXPECT_GT(dc->reposted, 0u) << "nothing of the healthy peer's was flushed";

        /* The initiator was reset and serves the healthy connection. */
        PostMessages(side, conns[kHealthy], kHealthy, kBefore + kDuring, kAfter, 6, healthy,
                     healthy_reqs);
        ExpectSent(side, healthy_reqs, kBefore + kDuring, kAfter);
        EXPECT_EQ(0, dc->txs[0].super.qp_failed);
        EXPECT_EQ("received", side.Exchange(peers.link(kHealthy), "done"));
    }
    EXPECT_TRUE(peers.join());
}

INSTANTIATE_TEST_SUITE_P(
    Policies, DcSharedInitiator,
    ::testing::Values(SharedCase{"Random", {{"QRV_DC_TX_POLICY", "random"}}},
                      SharedCase{"Lru", {{"QRV_DC_TX_POLICY", "lru"}}},
                      SharedCase{"HashConn", {{"QRV_DC_TX_POLICY", "hash_conn"}}},
                      SharedCase{"HashDlid", {{"QRV_DC_TX_POLICY", "hash_dlid"}}},
                      /* many requests of both peers flushed at once, eager RDMA rings
         * and rendezvous by remote write among them */
                      SharedCase{"RandomLongQueueRingsWrites",
                                 {{"QRV_DC_TX_POLICY", "random"},
                                  {"QRV_DC_TX_QUEUE_LEN", "16"},
                                  {"QRV_DC_EAGER_RDMA_THRESHOLD", "4"},
                                  {"QRV_DC_RNDV_MODE", "write"}}}),
    [](const ::testing::TestParamInfo<SharedCase> &i) { return std::string(i.param.name); });

} // namespace
