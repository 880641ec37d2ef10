/* The messaging body between two processes over shared memory: with the
 * knem stand-in large messages go by rendezvous as single copies (the
 * receiver reads the sender's buffer), without it as RNDV_DATA messages. */
#include <gtest/gtest.h>

#include <time.h>

#include <memory>
#include <string>

#include "common/knem_preload.h"
#include "common/mock_tl.h"
#include "common/msg_body.h"
#include "common/scoped_env.h"
#include "common/stats_on.h"
#include "common/two_process.h"
#include "proto/proto_fixture.h"
#include "qrv/proto/proto_conn.h"

using qrv_test::MockFabric;
using qrv_test::PeerLink;
using qrv_test::PollContext;
using qrv_test::TwoProcess;

namespace {

/* One process's end: a context whose endpoint has the shared-memory
 * transport only, connected to the other process's endpoint. */
class ShmLayout : public qrv_test::MsgLayout {
public:
    ShmLayout(PeerLink &link, bool sender) : link_(link), sender_(sender)
    {
        qrv_ep_opts_t *opts;
        char address[512];
        size_t length = sizeof(address);

        context_ = std::make_unique<PollContext>();
        EXPECT_EQ(QRV_OK, qrv_config_read_ep_opts(&opts));
        opts->tl_bitmap = 1u << QRV_TL_SHM;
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

    ~ShmLayout() override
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

    /* A counter of the connection's statistics, or -1 without them. */
    long long counter(unsigned index) const
    {
        if ((conn_ == nullptr) || (conn_->stats == nullptr)) {
            return -1;
        }
        return (long long)conn_->stats->counters[index];
    }

private:
    PeerLink &link_;
    bool sender_;
    std::unique_ptr<PollContext> context_;
    qrv_ep_h ep_     = nullptr;
    qrv_conn_h conn_ = nullptr;
    qrv_mq_h mq_     = nullptr;
};

/* Runs the body with the parent as sender; each side checks that its
 * connection went over shared memory and which rendezvous path it took. */
void RunOverShm(bool knem)
{
    if (qrv_tls[QRV_TL_OOB] == nullptr) {
        GTEST_SKIP() << "the out-of-band transport is not built";
    }
    /* Buffers are registered on first use, so that large ones can be read
     * in place by the peer. */
    qrv_test::ScopedEnv env{{"QRV_SHM_KCOPY_MODE", knem ? "knem" : "off"},
                            {"QRV_MEM_ON_DEMAND_MAP", "y"}};
    qrv_test::StatsOn stats;
    TwoProcess peers(600);

    /* The paths taken, where the build keeps statistics. */
    auto check_paths = [knem](ShmLayout &layout) {
        long long reads  = layout.counter(QRV_PROTO_CONN_STAT_RNDV_RDMA_READ);
        long long sends  = layout.counter(QRV_PROTO_CONN_STAT_RNDV_SEND);
        if ((reads < 0) || !layout.is_sender()) {
            return;
        }
        /* Data of other types always comes as messages. */
        EXPECT_GT(sends, 0) << "no rendezvous by messages";
        if (knem) {
            EXPECT_GE(reads, 7) << "buffer to buffer not read in place";
        } else {
            EXPECT_EQ(0, reads);
        }
    };

    peers.start([&](PeerLink &link) {
        link.deadline_sec = 600;
        ShmLayout layout(link, false);
        ASSERT_TRUE(layout.ready());
        EXPECT_EQ(QRV_TL_SHM, MockFabric::tl_of(layout.recv_conn()));
        qrv_test::RunMessagingBody(layout);
        check_paths(layout);
    });

    peers.link().deadline_sec = 600;
    {
        ShmLayout layout(peers.link(), true);
        ASSERT_TRUE(layout.ready());
        EXPECT_EQ(QRV_TL_SHM, MockFabric::tl_of(layout.send_conn()));
        qrv_test::RunMessagingBody(layout);
        check_paths(layout);
    }
    EXPECT_TRUE(peers.join());
}

/* Waits, progressing, until the request is completed. */
bool WaitCompleted(ShmLayout &layout, const qrv_req_base_t &req)
{
    for (time_t deadline = time(nullptr) + 60; time(nullptr) < deadline;) {
        if (req.state == QRV_REQ_COMPLETED) {
            return true;
        }
        qrv_progress(layout.context());
    }
    ADD_FAILURE() << "request not completed within the deadline";
    return false;
}

void SendBuffer(ShmLayout &layout, std::string &bytes, qrv_tag_t tag, qrv_error_t expected)
{
    qrv_send_req_t req{};

    req.base.state              = QRV_REQ_NEW;
    req.base.mq                 = layout.mq();
    req.base.conn               = layout.send_conn();
    req.base.data_type          = QRV_REQ_DATA_BUFFER;
    req.base.data.buffer.ptr    = bytes.data();
    req.base.data.buffer.length = bytes.size();
    req.opcode                  = QRV_REQ_OP_SEND;
    req.op.send.tag             = tag;
    ASSERT_EQ(QRV_OK, qrv_req_send(&req));
    ASSERT_TRUE(WaitCompleted(layout, req.base));
    EXPECT_EQ(expected, req.base.error);
}

void RecvBuffer(ShmLayout &layout, std::string &bytes, qrv_tag_t tag, qrv_error_t expected)
{
    qrv_recv_req_t req{};

    req.base.state              = QRV_REQ_NEW;
    req.base.mq                 = layout.mq();
    req.base.data_type          = QRV_REQ_DATA_BUFFER;
    req.base.data.buffer.ptr    = bytes.data();
    req.base.data.buffer.length = bytes.size();
    req.tag                     = tag;
    req.tag_mask                = ~0u;
    ASSERT_EQ(QRV_OK, qrv_req_recv(&req));
    ASSERT_TRUE(WaitCompleted(layout, req.base));
    EXPECT_EQ(expected, req.base.error);
}

/* A single copy that fails in the first, a middle or the last fragment of
 * the receiver's read ends that receive with QRV_ERR_IO_ERROR; the sender is
 * still answered and completes, and the connection carries the next
 * message. */
TEST(MessagingOverShm, FailedSingleCopyEndsTheReceive)
{
    QRV_TEST_KNEM_ENTER();
    if (qrv_tls[QRV_TL_OOB] == nullptr) {
        GTEST_SKIP() << "the out-of-band transport is not built";
    }
    /* Copies by the (stand-in's) DMA engine in chunks of 1 MiB over four status
     * slots: fragments of 256 KiB, a 1 MiB message is read in four. */
    qrv_test::ScopedEnv env{{"QRV_SHM_KCOPY_MODE", "knem"},
                            {"QRV_MEM_ON_DEMAND_MAP", "y"},
                            {"QRV_SHM_KNEM_MAX_SIMULTANEOUS", "4"},
                            {"QRV_SHM_KNEM_DMA_CHUNK_SIZE", "1MB"},
                            {"QRV_SHM_USE_KNEM_DMA", "y"},
                            {"QRV_SOFTKNEM_FEATURES", "1"}};
    const char *fails[] = {"copy@1", "copy@3", "copy@4"};
    TwoProcess peers(120);

    peers.start([&](PeerLink &link) {
        for (const char *fail : fails) {
            qrv_test::ScopedEnv failing{{"QRV_SOFTKNEM_FAIL", fail}};
            ShmLayout layout(link, false);
            ASSERT_TRUE(layout.ready());
            std::string large(1u << 20, '\0'), small(100, '\0');
            RecvBuffer(layout, large, 1, QRV_ERR_IO_ERROR);
            RecvBuffer(layout, small, 2, QRV_OK);
            EXPECT_EQ(std::string(100, 's'), small) << fail;
            layout.exchange("done");
        }
    });

    for (const char *fail : fails) {
        SCOPED_TRACE(fail);
        ShmLayout layout(peers.link(), true);
        ASSERT_TRUE(layout.ready());
        std::string large(1u << 20, 'l'), small(100, 's');
        SendBuffer(layout, large, 1, QRV_OK);
        SendBuffer(layout, small, 2, QRV_OK);
        layout.exchange("done");
    }
    EXPECT_TRUE(peers.join());
}

TEST(MessagingOverShm, BodyByMessages)
{
    RunOverShm(false);
}

TEST(MessagingOverShm, BodyBySingleCopies)
{
    QRV_TEST_KNEM_ENTER();
    RunOverShm(true);
}

} // namespace
