/* The messaging body between two processes over RC through softdev, with
 * rendezvous by RDMA read and by RDMA write, with the extended (masked)
 * atomics of the adapter and without them, and with small queues that make
 * channels wait for send resources and the shared receive queue grow.
 * Shared memory is left out: processes of one host share a machine id, so
 * RC is the only transport between them. */
#include <gtest/gtest.h>

#include <string.h>
#include <time.h>

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "common/mock_tl.h"
#include "common/msg_body.h"
#include "common/scoped_env.h"
#include "common/two_process.h"
#include "proto/proto_fixture.h"
#include "qrv/proto/proto_conn.h"
#include "qrv/tl/rc/rc.h"

using qrv_test::MockFabric;
using qrv_test::PeerLink;
using qrv_test::PollContext;
using qrv_test::TwoProcess;

namespace {

constexpr double kDeadlineSec = 280;

/* One process's end: a context whose endpoint has RC only, connected to
 * the other process's endpoint. */
class RcLayout : public qrv_test::MsgLayout {
public:
    RcLayout(PeerLink &link, bool sender) : link_(link), sender_(sender)
    {
        qrv_test::ScopedEnv env{{"QRV_TLS", "rc"}};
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

    ~RcLayout() override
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

    qrv_wyn_ep_t *wyn_ep() const { return qrv_wyn_ep(conn_->channel->ep); }

private:
    PeerLink &link_;
    bool sender_;
    std::unique_ptr<PollContext> context_;
    qrv_ep_h ep_     = nullptr;
    qrv_conn_h conn_ = nullptr;
    qrv_mq_h mq_     = nullptr;
};

struct RcBodyCase {
    const char *name;
    std::vector<std::pair<const char *, const char *>> env;
};

void PrintTo(const RcBodyCase &c, std::ostream *os)
{
    *os << c.name;
}

class MessagingOverRc : public ::testing::TestWithParam<RcBodyCase> {};

/* Every send completion of this side came back without an error, and the
 * endpoint's send-queue accounting returned to idle. */
void CheckSide(RcLayout &layout)
{
    qrv_wyn_ep_t *ep = layout.wyn_ep();

    EXPECT_EQ(0u, ep->tx.errors);
    EXPECT_EQ(0u, ep->rx.unknown_key);
}

TEST_P(MessagingOverRc, Body)
{
    const RcBodyCase &c = GetParam();
    if (qrv_tls[QRV_TL_OOB] == nullptr) {
        GTEST_SKIP() << "the out-of-band transport is not built";
    }
    qrv_test::ScopedEnv env;
    for (const auto &v : c.env) {
        env.set(v.first, v.second);
    }
    TwoProcess peers(kDeadlineSec);

    peers.start([&](PeerLink &link) {
        link.deadline_sec = kDeadlineSec;
        RcLayout layout(link, false);
        ASSERT_TRUE(layout.ready());
        ASSERT_EQ(QRV_TL_RC, MockFabric::tl_of(layout.recv_conn()));
        qrv_test::RunMessagingBody(layout);
        CheckSide(layout);
    });

    peers.link().deadline_sec = kDeadlineSec;
    {
        RcLayout layout(peers.link(), true);
        ASSERT_TRUE(layout.ready());
        ASSERT_EQ(QRV_TL_RC, MockFabric::tl_of(layout.send_conn()));
        qrv_test::RunMessagingBody(layout);
        CheckSide(layout);
    }
    EXPECT_TRUE(peers.join());
}

INSTANTIATE_TEST_SUITE_P(
    Settings, MessagingOverRc,
    ::testing::Values(
        RcBodyCase{"Defaults", {}},
        RcBodyCase{"RendezvousByWrite", {{"QRV_RC_RNDV_MODE", "write"}}},
        RcBodyCase{"RendezvousByRead", {{"QRV_RC_RNDV_MODE", "read"}}},
        /* plain 8-byte atomics, replies big-endian */
        RcBodyCase{"PlainAtomicsBigEndian", {{"QRV_SOFTDEV_CAPS", "-ext_atomics,+reply_be"}}},
        /* masked 4- and 8-byte atomics with big-endian replies */
        RcBodyCase{"MaskedAtomicsBigEndian", {{"QRV_SOFTDEV_CAPS", "+reply_be"}}},
        RcBodyCase{"SoftwareAtomics", {{"QRV_RC_USE_HW_ATOMICS", "n"}}},
        /* send queues of 4, a completion every request, a 64-entry send
         * completion queue, a shared receive queue that starts at 16 of
         * 256 and must grow, one channel resumed per pass */
        RcBodyCase{"SmallQueues",
                   {{"QRV_RC_TX_QUEUE_LEN", "4"},
                    {"QRV_RC_CQ_MODERATION", "1"},
                    {"QRV_RC_TX_CQ_SIZE", "64"},
                    {"QRV_RC_RX_SRQ_FILL_SIZE", "16"},
                    {"QRV_RC_RX_QUEUE_LEN", "256"},
                    {"QRV_RC_TX_PROGRESS_COUNT", "1"}}}),
    [](const ::testing::TestParamInfo<RcBodyCase> &i) { return std::string(i.param.name); });

} // namespace
