/* The messaging body over the loopback transport: one process, one address
 * slot connected to itself, out-of-band over the software adapter. */
#include <gtest/gtest.h>

#include <string>

#include "common/mock_tl.h"
#include "common/msg_body.h"
#include "common/scoped_env.h"
#include "proto/proto_fixture.h"
#include "qrv/proto/proto_conn.h"

using qrv_test::MockFabric;
using qrv_test::PollContext;

namespace {

// One endpoint that may use only the loopback transport, connected to its own address, so the same
// process both sends and receives; the constructor must finish wireup before RunMessagingBody uses
// it.
class SelfLayout : public qrv_test::MsgLayout {
public:
    SelfLayout()
    {
        qrv_ep_opts_t *opts;
        size_t length = sizeof(address_);

        EXPECT_EQ(QRV_OK, qrv_config_read_ep_opts(&opts));
        // Only the loopback bit is set, so the endpoint opens no other transport for this
        // connection.
        opts->tl_bitmap = 1u << QRV_TL_SELF;
        EXPECT_EQ(QRV_OK, qrv_ep_create(context_.get(), opts, &ep_));
        qrv_config_free_ep_opts(opts);
        // If creation fails, conn_ stays null, ready() returns false, and the test stops at its
        // assertion.
        if (ep_ == nullptr) {
            return;
        }
        EXPECT_EQ(QRV_OK, qrv_ep_get_address(ep_, address_, &length));
        EXPECT_EQ(QRV_OK, qrv_ep_connect(ep_, address_, &conn_));
        EXPECT_EQ(QRV_OK, qrv_mq_create(context_.get(), 3, &mq_));
        EXPECT_EQ(QRV_OK, qrv_ep_wireup(ep_));
        // The wait is bounded by 100000 progress passes, not by time; a connection still not
        // established leaves ready() false.
        for (unsigned i = 0; (i < 100000) && !MockFabric::established(conn_); ++i) {
            qrv_progress(context_.get());
        }
    }

    // The queue and the endpoint go first; the context_ member is destroyed only after this body
    // runs.
    ~SelfLayout() override
    {
        if (mq_ != nullptr) {
            qrv_mq_destroy(mq_);
        }
        if (ep_ != nullptr) {
            qrv_ep_destroy(ep_);
        }
    }

    bool ready() const { return (conn_ != nullptr) && MockFabric::established(conn_); }

    bool is_sender() const override { return true; }
    bool is_receiver() const override { return true; }
    qrv_h context() override { return context_.get(); }
    qrv_conn_h send_conn() override { return conn_; }
    qrv_conn_h recv_conn() override { return conn_; }
    qrv_mq_h mq() override { return mq_; }
    // With no peer process, every handshake of the body returns this side's own string at once.
    std::string exchange(const std::string &mine) override { return mine; }

private:
    PollContext context_;
    qrv_ep_h ep_     = nullptr;
    qrv_conn_h conn_ = nullptr;
    qrv_mq_h mq_     = nullptr;
    char address_[512];
};

TEST(MessagingOverSelf, Body)
{
    if (qrv_tls[QRV_TL_OOB] == nullptr) {
        GTEST_SKIP() << "the out-of-band transport is not built";
    }
    SelfLayout layout;
    ASSERT_TRUE(layout.ready());
    ASSERT_EQ(QRV_TL_SELF, MockFabric::tl_of(layout.send_conn()));
    qrv_test::RunMessagingBody(layout);
}

/* Large tagged messages by rendezvous (the loopback transport has no
 * remote access: the data follows as RNDV_DATA messages). */
TEST(MessagingOverSelf, BodyWithRendezvous)
{
    if (qrv_tls[QRV_TL_OOB] == nullptr) {
        GTEST_SKIP() << "the out-of-band transport is not built";
    }
    qrv_test::ScopedEnv env{{"QRV_SELF_RNDV_THRESH", "16k"}};
    SelfLayout layout;
    ASSERT_TRUE(layout.ready());
    ASSERT_EQ(16384u, layout.send_conn()->channel->ep->rndv_thresh);
    qrv_test::RunMessagingBody(layout);
}

} // namespace
