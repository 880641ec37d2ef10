/* The messaging body between two processes over UD through softdev, with
 * each driver on each side, and once under injected loss, duplication and
 * reordering. Shared memory is left out: processes of one host share a
 * machine id, so UD is the only transport between them. Large messages go
 * by rendezvous with RNDV_DATA messages. */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string.h>
#include <time.h>

#include <memory>
#include <ostream>
#include <string>

#include "common/mock_tl.h"
#include "common/msg_body.h"
#include "common/scoped_env.h"
#include "common/stats_on.h"
#include "common/two_process.h"
#include "proto/proto_fixture.h"
#include "qrv/comp/ib/ib.h"
#include "qrv/proto/proto_conn.h"
#include "qrv/tl/ud/ud.h"

using qrv_test::MockFabric;
using qrv_test::PeerLink;
using qrv_test::PollContext;
using qrv_test::TwoProcess;

namespace {

constexpr double kDeadlineSec = 280;

/* One process's end: a context whose endpoint has UD only (QRV_TLS=ud),
 * with the direct driver ("y") or the verbs driver ("n"), connected to the
 * other process's endpoint. */
class UdLayout : public qrv_test::MsgLayout {
public:
    UdLayout(PeerLink &link, bool sender, const char *direct) : link_(link), sender_(sender)
    {
        qrv_test::ScopedEnv env{{"QRV_TLS", "ud"}, {"QRV_UD_EXP_ZENTRIXIB", direct}};
        qrv_ep_opts_t *opts;
        char address[512];
        size_t length = sizeof(address);

        deadline_sec = kDeadlineSec;
        context_     = std::make_unique<PollContext>();
        EXPECT_EQ(QRV_OK, qrv_config_read_ep_opts(&opts));
        EXPECT_EQ(QRV_OK, qrv_ep_create(context(), opts, &ep_));
        qrv_config_free_ep_opts(opts);
        if (ep_ == nullptr) {
            return;
        }
        EXPECT_EQ(QRV_OK, qrv_ep_get_address(ep_, address, &length));
        std::string theirs = link_.exchange(std::string(address, length));
        if (theirs.empty()) {
            return;
        }
        EXPECT_EQ(QRV_OK, qrv_ep_connect(ep_, theirs.data(), &conn_));
        EXPECT_EQ(QRV_OK, qrv_mq_create(context(), 3, &mq_));
        EXPECT_EQ(QRV_OK, qrv_ep_wireup(ep_));
        for (time_t deadline = time(nullptr) + 60; !ready() && (time(nullptr) < deadline);) {
            qrv_progress(context());
        }
        exchange("connected");
    }

    ~UdLayout() override
    {
        if (mq_ != nullptr) {
            qrv_mq_destroy(mq_);
        }
        if (ep_ != nullptr) {
            qrv_ep_destroy(ep_);
        }
        context_.reset();
    }

    bool ready() const { return (conn_ != nullptr) && MockFabric::established(conn_); }

    bool is_sender() const override { return sender_; }
    bool is_receiver() const override { return !sender_; }
    qrv_h context() override { return context_->get(); }
    qrv_conn_h send_conn() override { return conn_; }
    qrv_conn_h recv_conn() override { return conn_; }
    qrv_mq_h mq() override { return mq_; }

    /* The other process answers only while it progresses too. */
    std::string exchange(const std::string &mine) override
    {
        std::string theirs;

        EXPECT_TRUE(link_.send(mine));
        EXPECT_TRUE(link_.recv(&theirs, [this] { qrv_progress(context()); }));
        return theirs;
    }

    qrv_ud_channel_t *channel() const { return qrv_ud_channel(conn_->channel); }

    /* A counter of the UD channel's statistics, or -1 without them. */
    long long counter(qrv_stats_node_t *node, unsigned index) const
    {
        return (node == nullptr) ? -1 : (long long)node->counters[index];
    }

private:
    PeerLink &link_;
    bool sender_;
    std::unique_ptr<PollContext> context_;
    qrv_ep_h ep_     = nullptr;
    qrv_conn_h conn_ = nullptr;
    qrv_mq_h mq_     = nullptr;
};

struct UdBodyCase {
    const char *name;
    const char *parent_direct;   /* the sender's driver */
    const char *child_direct;    /* the receiver's */
    const char *inject;          /* softdev injection rules, or null */
};

/* Named in test listings by its case name, not its bytes. */
void PrintTo(const UdBodyCase &c, std::ostream *os)
{
    *os << c.name;
}

class MessagingOverUd : public ::testing::TestWithParam<UdBodyCase> {};

/* Ends the injected faults of what this process sends. The endpoints' last
 * exchange (the switch back to out-of-band at destroy) must not lose a
 * datagram for good: a peer that has already destroyed its endpoint
 * never answers a repeat. */
void StopInjecting()
{
    using fn_t     = long (*)(const char *);
    static fn_t fn = (fn_t)dlsym(RTLD_DEFAULT, "qrv_softdev_ctl");
    ASSERT_NE(nullptr, fn);
    EXPECT_GE(fn("inject clear"), 0);
}

/* Checks this side's connection: UD with the driver asked for, and, under
 * injection, that the losses were repaired by resends and the duplicates
 * seen (where the build keeps statistics). */
void CheckSide(UdLayout &layout, const char *direct, bool injected)
{
    qrv_ud_channel_t *channel = layout.channel();

    EXPECT_EQ((strcmp(direct, "y") == 0) ? QRV_IB_DRIVER_TRV5 : QRV_IB_DRIVER_VERBS,
              qrv_ud_channel_ep(channel)->dev_driver);
    if (!injected) {
        return;
    }
    long long resent = layout.counter(channel->tx_stats, QRV_UD_CONN_STAT_TX_RESEND);
    long long dups   = layout.counter(channel->rx_stats, QRV_UD_CONN_STAT_RX_DUP);
    if (resent >= 0) {
        EXPECT_GT(resent, 0) << "nothing resent under 5% loss";
        EXPECT_GT(dups, 0) << "no duplicate seen under 5% duplication";
    }
}

TEST_P(MessagingOverUd, Body)
{
    const UdBodyCase &c = GetParam();
    if (qrv_tls[QRV_TL_OOB] == nullptr) {
        GTEST_SKIP() << "the out-of-band transport is not built";
    }
    qrv_test::ScopedEnv env;
    if (c.inject != nullptr) {
        env.set("QRV_SOFTDEV_INJECT", c.inject);
        /* repair quickly: the test's loss is far above a fabric's */
        env.set("QRV_UD_FAST_ACK_TIMEOUT", "256us");
        env.set("QRV_UD_ACK_TIMEOUT", "20ms");
    }
    qrv_test::StatsOn stats;
    TwoProcess peers(kDeadlineSec);

    peers.start([&](PeerLink &link) {
        link.deadline_sec = kDeadlineSec;
        UdLayout layout(link, false, c.child_direct);
        ASSERT_TRUE(layout.ready());
        ASSERT_EQ(QRV_TL_UD, MockFabric::tl_of(layout.recv_conn()));
        qrv_test::RunMessagingBody(layout);
        CheckSide(layout, c.child_direct, c.inject != nullptr);
        if (c.inject != nullptr) {
            StopInjecting();
        }
    });

    peers.link().deadline_sec = kDeadlineSec;
    {
        UdLayout layout(peers.link(), true, c.parent_direct);
        ASSERT_TRUE(layout.ready());
        ASSERT_EQ(QRV_TL_UD, MockFabric::tl_of(layout.send_conn()));
        qrv_test::RunMessagingBody(layout);
        CheckSide(layout, c.parent_direct, c.inject != nullptr);
        if (c.inject != nullptr) {
            StopInjecting();
        }
    }
    EXPECT_TRUE(peers.join());
}

INSTANTIATE_TEST_SUITE_P(
    Drivers, MessagingOverUd,
    ::testing::Values(
        UdBodyCase{"VerbsVerbs", "n", "n", nullptr},
        UdBodyCase{"DirectDirect", "y", "y", nullptr},
        UdBodyCase{"VerbsDirect", "n", "y", nullptr},
        /* 5% each of loss, duplication and reordering, fixed seeds */
        UdBodyCase{"LossyDirectVerbs", "y", "n",
                   "drop:prob=50000,seed=21;dup:prob=50000,seed=22;reorder:prob=50000,seed=23"}),
    [](const ::testing::TestParamInfo<UdBodyCase> &i) { return std::string(i.param.name); });

} // namespace
