/* A long stream of small messages between two processes over UD through
 * softdev, with the receive queue the benchmark sets: the sender's window
 * must never outgrow what the receiver keeps posted (softdev counts every
 * datagram that finds the receive queue empty), and a stream whose packets
 * are dropped on the way is repaired by NAKs and resends. Both ends are
 * judged by counters, never by time. Each end is the two-process messaging
 * layout's (common/msg_two_process.h). */
#include <gtest/gtest.h>

#include <string.h>
#include <time.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/mock_tl.h"
#include "common/msg_two_process.h"
#include "common/now_sec.h"
#include "common/scoped_env.h"
#include "common/softdev_ctl.h"
#include "common/stats_on.h"
#include "common/two_process.h"
#include "proto/proto_fixture.h"
#include "qrv/proto/proto_conn.h"
#include "qrv/tl/ud/ud.h"

using qrv_test::MockFabric;
using qrv_test::MsgEnd;
using qrv_test::PeerLink;
using qrv_test::PollContext;
using qrv_test::SoftdevCtl;
using qrv_test::TwoProcess;

using qrv_test::NowSec;
namespace {

constexpr double kStreamDeadlineSec = 280;
constexpr unsigned kMessages        = 50000;
constexpr unsigned kInFlight        = 64; /* the benchmark's -W 64 */
constexpr qrv_hid_t kStreamHid      = 7;

unsigned g_arrived;

void count_arrival(qrv_conn_h, qrv_imm_t, void *, size_t, size_t, unsigned last)
{
    g_arrived += (last != 0);
}

qrv_ud_channel_t *StreamChannel(const MsgEnd &end)
{
    return qrv_ud_channel(end.conn()->channel);
}

/* One end over UD alone, with the driver asked for. */
qrv_test::EnvList StreamEnv(const char *direct)
{
    return {{"QRV_TLS", "ud"}, {"QRV_UD_EXP_ZENTRIXIB", direct}};
}

/* count active messages of 8 bytes, at most kInFlight unfinished. */
void SendStream(MsgEnd &end, unsigned count = kMessages)
{
    struct Slot {
        qrv_send_req_t req{};
        uint64_t payload = 0;
        bool busy        = false;
    };
    std::vector<Slot> slots(kInFlight);
    unsigned posted = 0, done = 0;
    const double deadline = NowSec() + kStreamDeadlineSec / 2;

    while ((done < count) && (NowSec() < deadline)) {
        for (Slot &s : slots) {
            if (s.busy && (s.req.base.state & QRV_REQ_COMPLETED)) {
                ASSERT_EQ(QRV_OK, s.req.base.error);
                s.busy = false;
                ++done;
            }
            if (!s.busy && (posted < count)) {
                s.payload                     = posted;
                s.req                         = {};
                s.req.base.state              = QRV_REQ_NEW;
                s.req.base.mq                 = end.mq();
                s.req.base.conn               = end.conn();
                s.req.base.data_type          = QRV_REQ_DATA_BUFFER;
                s.req.base.data.buffer.ptr    = &s.payload;
                s.req.base.data.buffer.length = sizeof(s.payload);
                s.req.opcode                  = QRV_REQ_OP_AM;
                s.req.op.am.hid               = kStreamHid;
                ASSERT_EQ(QRV_OK, qrv_req_send(&s.req));
                s.busy = true;
                ++posted;
            }
        }
        qrv_progress(end.context());
    }
    EXPECT_EQ(count, done) << "sends completed before the deadline";
}

void ReceiveStream(MsgEnd &end)
{
    const double deadline = NowSec() + kStreamDeadlineSec / 2;

    while ((g_arrived < kMessages) && (NowSec() < deadline)) {
        qrv_progress(end.context());
    }
    EXPECT_EQ(kMessages, g_arrived) << "messages arrived before the deadline";
}

struct StreamCase {
    const char *name;
    const char *sender_direct;
    const char *receiver_direct;
    const char *inject; /* softdev injection rules, or null */
};

void PrintTo(const StreamCase &c, std::ostream *os)
{
    *os << c.name;
}

class UdSendStream : public ::testing::TestWithParam<StreamCase> {};

/* No datagram may find the receive queue empty. Under injected drops the
 * stream completes, and the counters show how: NAKs from the receiver as
 * soon as a gap shows, and resends by the sender. */
TEST_P(UdSendStream, EightByteSends)
{
    const StreamCase &c = GetParam();
    if (qrv_tls[QRV_TL_OOB] == nullptr) {
        GTEST_SKIP() << "the out-of-band transport is not built";
    }
    /* the benchmark's settings */
    qrv_test::ScopedEnv env{{"QRV_IB_RX_QUEUE_LEN", "1024"}};
    if (c.inject != nullptr) {
        env.set("QRV_SOFTDEV_INJECT", c.inject);
    }
    qrv_test::StatsOn stats;
    TwoProcess peers(kStreamDeadlineSec);

    peers.start([&](PeerLink &link) {
        MsgEnd end(link, false, StreamEnv(c.receiver_direct));
        ASSERT_TRUE(end.ready());
        ASSERT_EQ(QRV_OK, qrv_set_am_handler(end.context(), kStreamHid, count_arrival,
                                             QRV_AM_FLAG_CONTEXT_SAFE));
        end.exchange("handler set");
        ReceiveStream(end);
        long long naks = qrv_test::StatsCounter(StreamChannel(end)->tx_stats,
                                                QRV_UD_CONN_STAT_TX_NAK);
        end.exchange(std::to_string(naks));
        if (c.inject != nullptr) {
            EXPECT_GE(SoftdevCtl("inject clear"), 0);
        }
        end.exchange("done");
    });

    {
        MsgEnd end(peers.link(), true, StreamEnv(c.sender_direct));
        ASSERT_TRUE(end.ready());
        end.exchange("handler set");
        SendStream(end);
        long long naks   = std::stoll(end.exchange("sent"));
        long long resent = qrv_test::StatsCounter(StreamChannel(end)->tx_stats,
                                                  QRV_UD_CONN_STAT_TX_RESEND);
        long empty_rq    = SoftdevCtl("count drop_no_rq 0 1");
        long injected    = SoftdevCtl("count drop_inject 0 1");

        EXPECT_EQ(0, empty_rq) << "datagrams that found the receive queue empty";
        if ((c.inject != nullptr) && (resent >= 0)) {
            EXPECT_GT(injected, 0);
            EXPECT_GT(naks, 0) << "a gap is reported at once";
            EXPECT_GT(resent, 0);
        }
        if (c.inject != nullptr) {
            EXPECT_GE(SoftdevCtl("inject clear"), 0);
        }
        end.exchange("done");
    }
    EXPECT_TRUE(peers.join());
}

/* The receiving end of several streams: one endpoint (one receive queue)
 * connected to every sender. */
class StreamReceiver {
public:
    explicit StreamReceiver(TwoProcess &peers, unsigned senders) : peers_(peers)
    {
        qrv_test::ScopedEnv env{{"QRV_TLS", "ud"}, {"QRV_UD_EXP_ZENTRIXIB", "n"}};
        qrv_ep_opts_t *opts;
        char address[512];
        size_t length = sizeof(address);

        context_ = std::make_unique<PollContext>();
        EXPECT_EQ(QRV_OK, qrv_config_read_ep_opts(&opts));
        EXPECT_EQ(QRV_OK, qrv_ep_create(context(), opts, &ep_));
        qrv_config_free_ep_opts(opts);
        if (ep_ == nullptr) {
            return;
        }
        EXPECT_EQ(QRV_OK, qrv_ep_get_address(ep_, address, &length));
        for (unsigned i = 0; i < senders; ++i) {
            std::string theirs = exchange(i, std::string(address, length));
            qrv_conn_h conn    = nullptr;
            if (theirs.empty()) {
                return;
            }
            EXPECT_EQ(QRV_OK, qrv_ep_connect(ep_, theirs.data(), &conn));
            if (conn == nullptr) {
                return;
            }
            conns_.push_back(conn);
        }
        EXPECT_EQ(QRV_OK, qrv_ep_wireup(ep_));
        for (time_t deadline = time(nullptr) + 60; !ready() && (time(nullptr) < deadline);) {
            qrv_progress(context());
        }
        if (ready()) {
            for (unsigned i = 0; i < senders; ++i) {
                exchange(i, "connected");
            }
        }
    }

    ~StreamReceiver()
    {
        if (ep_ != nullptr) {
            qrv_ep_destroy(ep_);
        }
        context_.reset();
    }

    bool ready() const
    {
        bool all = !conns_.empty();
        for (qrv_conn_h conn : conns_) {
            all = all && MockFabric::established(conn);
        }
        return all;
    }
    qrv_h context() { return context_->get(); }

    std::string exchange(unsigned sender, const std::string &mine)
    {
        std::string theirs;

        EXPECT_TRUE(peers_.link(sender).send(mine));
        EXPECT_TRUE(peers_.link(sender).recv(&theirs, [this] { qrv_progress(context()); }));
        return theirs;
    }

    void receive(unsigned count)
    {
        const double deadline = NowSec() + kStreamDeadlineSec / 2;

        while ((g_arrived < count) && (NowSec() < deadline)) {
            qrv_progress(context());
        }
        EXPECT_EQ(count, g_arrived) << "messages arrived before the deadline";
    }

private:
    TwoProcess &peers_;
    std::unique_ptr<PollContext> context_;
    qrv_ep_h ep_ = nullptr;
    std::vector<qrv_conn_h> conns_;
};

/* Each sender's window is bounded by the receives its receiver keeps
 * posted, but several senders share that one receive queue: together they
 * must not overflow it either. */
TEST(UdSendStreams, SeveralSendersIntoOneReceiveQueue)
{
    constexpr unsigned kSenders = 3;
    constexpr unsigned kEach    = kMessages / kSenders;
    if (qrv_tls[QRV_TL_OOB] == nullptr) {
        GTEST_SKIP() << "the out-of-band transport is not built";
    }
    qrv_test::ScopedEnv env{{"QRV_IB_RX_QUEUE_LEN", "1024"}};
    TwoProcess peers(kStreamDeadlineSec);

    for (unsigned i = 0; i < kSenders; ++i) {
        peers.start([&](PeerLink &link) {
            MsgEnd end(link, true, StreamEnv("n"));
            ASSERT_TRUE(end.ready());
            EXPECT_EQ("handler set", end.exchange("waiting"));
            SendStream(end, kEach);
            EXPECT_EQ("done", end.exchange("sent"));
        });
    }
    /* The endpoint goes before the join: the senders' endpoints disconnect
     * through it, which needs its progress. */
    {
        g_arrived = 0;
        StreamReceiver receiver(peers, kSenders);
        ASSERT_TRUE(receiver.ready());
        ASSERT_EQ(QRV_OK, qrv_set_am_handler(receiver.context(), kStreamHid, count_arrival,
                                             QRV_AM_FLAG_CONTEXT_SAFE));
        for (unsigned i = 0; i < kSenders; ++i) {
            receiver.exchange(i, "handler set");
        }
        receiver.receive(kSenders * kEach);
        EXPECT_EQ(0, SoftdevCtl("count drop_no_rq 0 1"))
            << "datagrams that found the receive queue empty";
        for (unsigned i = 0; i < kSenders; ++i) {
            EXPECT_EQ("sent", receiver.exchange(i, "done"));
        }
    }
    EXPECT_TRUE(peers.join());
}

INSTANTIATE_TEST_SUITE_P(
    Drivers, UdSendStream,
    ::testing::Values(StreamCase{"Verbs", "n", "n", nullptr},
                      StreamCase{"Direct", "y", "y", nullptr},
                      /* one datagram in 2000 dropped, with a fixed seed */
                      StreamCase{"VerbsWithDrops", "n", "n", "drop:prob=500,seed=29"}),
    [](const ::testing::TestParamInfo<StreamCase> &i) { return std::string(i.param.name); });

} // namespace
