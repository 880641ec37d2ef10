/* The transport manager over the test transports: when a score update walks,
 * the order of an endpoint's connections, the swap of a busy UD connection
 * with a quiet RC one (and when it does nothing), the backoff of scores, and
 * the scores and transports that peers name. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/scoped_env.h"
#include "proto/proto_fixture.h"
#include "qrv/proto/proto_tm.h"

using qrv_test::LogCapture;
using qrv_test::MockFabric;
using qrv_test::MockProtoTest;
using qrv_test::ScopedEnv;

namespace {

constexpr unsigned kTls = (1u << QRV_TL_RC) | (1u << QRV_TL_UD);

/*
 * A hub endpoint with three connections, in creation order: a on RC, b on
 * UD (RC was full when it connected), c on RC, each to a peer endpoint of
 * its own. The endpoint options come from the environment at build().
 */
class TmTest : public MockProtoTest {
protected:
    void build()
    {
        hub_ = fabric_.create_ep(kTls);
        ASSERT_NE(nullptr, hub_);
        fabric_.channel_create_error = [this](unsigned, qrv_tl_id_t tl) {
            return (rc_full_ && (tl == QRV_TL_RC)) ? QRV_ERR_EXCEEDS_LIMIT : QRV_OK;
        };
        for (int i = 0; i < 3; ++i) {
            peers_.push_back(fabric_.create_ep(kTls));
            ASSERT_NE(nullptr, peers_.back());
            conns_.push_back(fabric_.connect(hub_, peers_.back()));
            back_.push_back(fabric_.connect(peers_.back(), hub_));
            rc_full_ = (i == 1);
            fabric_.wireup(conns_.back());
            ASSERT_TRUE(fabric_.run_until([&] { return settled(); }));
            rc_full_ = false;
        }
        a_ = conns_[0];
        b_ = conns_[1];
        c_ = conns_[2];
        ASSERT_EQ(QRV_TL_RC, MockFabric::tl_of(a_));
        ASSERT_EQ(QRV_TL_UD, MockFabric::tl_of(b_));
        ASSERT_EQ(QRV_TL_RC, MockFabric::tl_of(c_));
        ASSERT_EQ(order(), (std::vector<qrv_proto_conn_t *>{a_, b_, c_}));
    }

    void TearDown() override { reset(); }

    /* Destroys the endpoints, for the next case of a table. */
    void reset()
    {
        for (qrv_proto_ep_t *ep : peers_) {
            fabric_.destroy_ep(ep);
        }
        if (hub_ != nullptr) {
            fabric_.destroy_ep(hub_);
        }
        hub_ = nullptr;
        peers_.clear();
        conns_.clear();
        back_.clear();
    }

    /* b back behind a, as before a walk. */
    void put_b_behind_a()
    {
        list_del(&b_->list);
        list_insert_after(&a_->list, &b_->list);
    }

    /* Every connection, at both ends, on a data channel and not switching. */
    bool settled() const
    {
        for (size_t i = 0; i < conns_.size(); ++i) {
            if (!MockFabric::established(conns_[i]) || !MockFabric::established(back_[i])) {
                return false;
            }
        }
        return true;
    }

    /* The calls of the transports and the handshake, inside the async block. */
    void update(qrv_proto_conn_t *conn, uint64_t score)
    {
        qrv_async_block(&context()->async);
        qrv_proto_tm_update(conn, score);
        qrv_async_unblock(&context()->async);
    }

    void update_peer(qrv_proto_conn_t *conn, uint64_t score, unsigned tl_id)
    {
        qrv_async_block(&context()->async);
        qrv_proto_tm_update_peer(conn, score, (qrv_tl_id_t)tl_id);
        qrv_async_unblock(&context()->async);
    }

    std::vector<qrv_proto_conn_t *> order() const
    {
        std::vector<qrv_proto_conn_t *> out;
        qrv_proto_conn_t *conn;
        list_for_each(conn, &hub_->conn_list, list)
        {
            out.push_back(conn);
        }
        return out;
    }

    /* Runs the queued swaps (and the handshakes they start) to their end. */
    void settle()
    {
        fabric_.progress(3);
        ASSERT_TRUE(fabric_.run_until([&] { return settled(); }));
        for (qrv_proto_conn_t *conn : conns_) {
            EXPECT_EQ(0u, conn->refcount) << "a swap still holds a connection";
        }
    }

    qrv_proto_ep_t *hub_ = nullptr;
    std::vector<qrv_proto_ep_t *> peers_;
    std::vector<qrv_proto_conn_t *> conns_, back_; /* hub to peer, peer to hub */
    qrv_proto_conn_t *a_ = nullptr, *b_ = nullptr, *c_ = nullptr;
    bool rc_full_ = false;
};

/* With a mask of N bits, only a score that is a multiple of 2^N walks. */
TEST_F(TmTest, UpdateWalksOnlyAtTheThresholdMask)
{
    const struct {
        const char *bits;
        std::vector<uint64_t> updates;
        std::vector<unsigned> promotions; /* the endpoint's counter after each */
    } cases[] = {
        {"8", {100, 156, 10, 246}, {0, 1, 1, 2}},
        {"0", {1, 1, 1}, {1, 2, 3}},
        {"32", {255, 1, 1u << 20}, {0, 0, 0}},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.bits);
        ScopedEnv env{{"QRV_TM_UPDATE_THRESHOLD_MASK", c.bits}};
        build();
        for (size_t i = 0; i < c.updates.size(); ++i) {
            put_b_behind_a();
            update(b_, c.updates[i]);
            EXPECT_EQ(c.promotions[i], hub_->tm_backoff_counter) << "update " << i;
        }
        settle();
        reset();
    }
}

/* b passes a but is not busier by more than the threshold: the swap is
 * queued (the counter grows) and then does nothing, and b goes back behind
 * a, so that b's next update tries again and, clearly busier by then, takes
 * RC. */
TEST_F(TmTest, SwapWithinThePromoteThresholdIsTriedAgain)
{
    ScopedEnv env{{"QRV_TM_UPDATE_THRESHOLD_MASK", "0"}};
    build();
    unsigned refcount = a_->refcount;
    update(a_, 100); /* on its best transport: no walk */
    update(b_, 1100);
    EXPECT_EQ(order(), (std::vector<qrv_proto_conn_t *>{b_, a_, c_}));
    EXPECT_EQ(1u, hub_->tm_backoff_counter);
    EXPECT_EQ(refcount + 1, a_->refcount) << "held by the queued swap";

    settle();
    EXPECT_EQ(QRV_TL_RC, MockFabric::tl_of(a_));
    EXPECT_EQ(QRV_TL_UD, MockFabric::tl_of(b_));
    EXPECT_EQ(order(), (std::vector<qrv_proto_conn_t *>{a_, b_, c_}));

    update(b_, 100);
    EXPECT_EQ(2u, hub_->tm_backoff_counter);
    settle();
    EXPECT_EQ(QRV_TL_UD, MockFabric::tl_of(a_));
    EXPECT_EQ(QRV_TL_RC, MockFabric::tl_of(b_));
}

/* b is clearly busier than a: a is demoted to UD and b promoted to RC, and
 * b's peer adopts the score that b's CREQ carries. */
TEST_F(TmTest, ClearlyBusierConnectionTakesTheBetterTransport)
{
    ScopedEnv env{{"QRV_TM_UPDATE_THRESHOLD_MASK", "0"}};
    build();
    LogCapture log(QRV_LOG_LEVEL_TRACE);
    update(b_, 2048);
    EXPECT_EQ(order(), (std::vector<qrv_proto_conn_t *>{b_, a_, c_}));
    EXPECT_EQ(1u, hub_->tm_backoff_counter);

    settle();
    EXPECT_EQ(QRV_TL_UD, MockFabric::tl_of(a_));
    EXPECT_EQ(QRV_TL_RC, MockFabric::tl_of(b_));
    EXPECT_EQ(QRV_TL_UD, MockFabric::tl_of(back_[0]));
    EXPECT_EQ(QRV_TL_RC, MockFabric::tl_of(back_[1]));
    EXPECT_EQ(2048u, back_[1]->tm_score);
    EXPECT_EQ(QRV_TL_RC, MockFabric::tl_of(c_));
    if (qrv_test::LogLevelBuilt(QRV_LOG_LEVEL_TRACE)) {
        const std::string &text = log.text();
        EXPECT_NE(std::string::npos,
                  text.find("TM backoff counter incremented to 1 (score is 2048)"));
        EXPECT_NE(std::string::npos, text.find(" switches with conn <")) << text;
        EXPECT_NE(std::string::npos, text.find("switching due to tm demotion"));
        EXPECT_NE(std::string::npos, text.find("switching due to tm promotion"));
    }
}

/* A swap that has become pointless by the time it runs: the demoted
 * connection started a switch of its own meanwhile. */
TEST_F(TmTest, SwapOfAConnectionThatStartedSwitchingDoesNothing)
{
    ScopedEnv env{{"QRV_TM_UPDATE_THRESHOLD_MASK", "0"}};
    build();
    update(b_, 4096);
    a_->switch_status |= QRV_PROTO_CONN_SWITCH_STARTED;
    fabric_.progress(3);
    a_->switch_status &= ~QRV_PROTO_CONN_SWITCH_STARTED;
    settle();
    EXPECT_EQ(QRV_TL_RC, MockFabric::tl_of(a_));
    EXPECT_EQ(QRV_TL_UD, MockFabric::tl_of(b_));
    EXPECT_EQ(order(), (std::vector<qrv_proto_conn_t *>{a_, b_, c_})) << "b may try again";
}

/* Each promotion started since a connection's last update scales its sum by
 * the backoff factor once; a factor outside [0, 1] counts as the nearer
 * bound. */
TEST_F(TmTest, BackoffScalesTheSumOncePerPromotion)
{
    const struct {
        const char *factor;
        uint64_t expected;
    } cases[] = {
        {"0.5", 300}, /* (1000 + 200) / 4 */
        {"1.0", 1200}, {"0", 0}, {"2.0", 1200}, {"-1", 0},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.factor);
        ScopedEnv env{{"QRV_TM_UPDATE_THRESHOLD_MASK", "32"}, {"QRV_TM_PROMOTE_BACKOFF", c.factor}};
        build();
        update(c_, 1000);
        EXPECT_EQ(1000u, c_->tm_score);
        hub_->tm_backoff_counter += 2; /* two promotions started elsewhere */
        update(c_, 200);
        EXPECT_EQ(c.expected, c_->tm_score);
        EXPECT_EQ(2u, c_->tm_backoff_count);
        update(c_, 100);
        EXPECT_EQ(c.expected + 100, c_->tm_score);
        reset();
    }
}

/* c is on the best transport it may use: however busy, it never walks. */
TEST_F(TmTest, ConnectionOnItsBestTransportNeverWalks)
{
    ScopedEnv env{{"QRV_TM_UPDATE_THRESHOLD_MASK", "0"}};
    build();
    update(c_, 1u << 30);
    EXPECT_EQ(order(), (std::vector<qrv_proto_conn_t *>{a_, b_, c_}));
    EXPECT_EQ(0u, hub_->tm_backoff_counter);
}

/* A peer's CREQ names a score and a transport. A higher score is adopted; the
 * transport becomes a candidate only if it reaches the peer from here, so an
 * unknown or unusable id never reaches the manager's invariant. */
TEST_F(TmTest, PeerScoreAndTransport)
{
    const struct {
        const char *name;
        unsigned tl_id;
        uint64_t peer_score;
        uint64_t score; /* b's afterwards */
        unsigned promotions;
    } cases[] = {
        {"rc", QRV_TL_RC, 5000, 5000, 1},
        {"lower score", QRV_TL_RC, 10, 20, 0},
        {"shm, not enabled here", QRV_TL_SHM, 5000, 5000, 0},
        {"out-of-band", QRV_TL_OOB, 5000, 5000, 0},
        {"id 6", 6, 5000, 5000, 0},
        {"id 7", 7, 5000, 5000, 0},
        {"id 8", 8, 5000, 5000, 0},
        {"id 255", 255, 5000, 5000, 0},
        {"largest score", QRV_TL_RC, UINT64_MAX, UINT64_MAX, 1},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv env{{"QRV_TM_UPDATE_THRESHOLD_MASK", "32"}};
        build();
        update(b_, 20);
        update_peer(b_, c.peer_score, c.tl_id);
        EXPECT_EQ(c.score, b_->tm_score);
        EXPECT_EQ(c.promotions, hub_->tm_backoff_counter);
        settle();
        EXPECT_EQ((c.promotions != 0) ? QRV_TL_RC : QRV_TL_UD, MockFabric::tl_of(b_));
        reset();
    }
}

} // namespace
