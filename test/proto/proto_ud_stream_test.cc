/* A long stream of small messages between two processes over UD through
 * softdev, with the receive queue the benchmark sets: the sender's window
 * must never outgrow what the receiver keeps posted (softdev counts every
 * datagram that finds the receive queue empty), and a stream whose packets
 * are dropped on the way is repaired by NAKs and resends. Both ends are
 * judged by counters, never by time. Each end is the two-process messaging
 * layout's (common/msg_two_process.h). */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string.h>
#include <time.h>

#include <ostream>
#include <string>
#include <vector>

#include "common/msg_two_process.h"
#include "common/scoped_env.h"
#include "common/stats_on.h"
#include "common/two_process.h"
#include "qrv/proto/proto_conn.h"
#include "qrv/tl/ud/ud.h"

using qrv_test::MsgEnd;
using qrv_test::PeerLink;
using qrv_test::TwoProcess;

namespace {

constexpr double kDeadlineSec  = 280;
constexpr unsigned kMessages   = 50000;
constexpr unsigned kInFlight   = 64;    /* the benchmark's -W 64 */
constexpr qrv_hid_t kStreamHid = 7;

unsigned g_arrived;

void count_arrival(qrv_conn_h, qrv_imm_t, void *, size_t, size_t, unsigned last)
{
    g_arrived += (last != 0);
}

long softdev_ctl(const char *cmd)
{
    using fn_t     = long (*)(const char *);
    static fn_t fn = (fn_t)dlsym(RTLD_DEFAULT, "qrv_softdev_ctl");
    return (fn == nullptr) ? -1 : fn(cmd);
}

/* A counter of a statistics node (-1 in a build without them). */
long long Counter(const qrv_stats_node_t *node, unsigned index)
{
    return (node == nullptr) ? -1 : (long long)node->counters[index];
}

double NowSec()
{
    struct timespec ts;

    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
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

/* kMessages active messages of 8 bytes, at most kInFlight unfinished. */
void SendStream(MsgEnd &end)
{
    struct Slot {
        qrv_send_req_t req{};
        uint64_t       payload = 0;
        bool           busy    = false;
    };
    std::vector<Slot> slots(kInFlight);
    unsigned posted = 0, done = 0;
    const double deadline = NowSec() + kDeadlineSec / 2;

    while ((done < kMessages) && (NowSec() < deadline)) {
        for (Slot &s : slots) {
            if (s.busy && (s.req.base.state & QRV_REQ_COMPLETED)) {
                ASSERT_EQ(QRV_OK, s.req.base.error);
                s.busy = false;
                ++done;
            }
            if (!s.busy && (posted < kMessages)) {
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
    EXPECT_EQ(kMessages, done) << "sends completed before the deadline";
}

void ReceiveStream(MsgEnd &end)
{
    const double deadline = NowSec() + kDeadlineSec / 2;

    while ((g_arrived < kMessages) && (NowSec() < deadline)) {
        qrv_progress(end.context());
    }
    EXPECT_EQ(kMessages, g_arrived) << "messages arrived before the deadline";
}

struct StreamCase {
    const char *name;
    const char *sender_direct;
    const char *receiver_direct;
    const char *inject;     /* softdev injection rules, or null */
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
    TwoProcess peers(kDeadlineSec);

    peers.start([&](PeerLink &link) {
        link.deadline_sec = kDeadlineSec;
        MsgEnd end(link, false, StreamEnv(c.receiver_direct));
        ASSERT_TRUE(end.ready());
        ASSERT_EQ(QRV_OK, qrv_set_am_handler(end.context(), kStreamHid, count_arrival,
                                             QRV_AM_FLAG_CONTEXT_SAFE));
        end.exchange("handler set");
        ReceiveStream(end);
        long long naks = Counter(StreamChannel(end)->tx_stats, QRV_UD_CONN_STAT_TX_NAK);
        end.exchange(std::to_string(naks));
        if (c.inject != nullptr) {
            EXPECT_GE(softdev_ctl("inject clear"), 0);
        }
        end.exchange("done");
    });

    peers.link().deadline_sec = kDeadlineSec;
    {
        MsgEnd end(peers.link(), true, StreamEnv(c.sender_direct));
        ASSERT_TRUE(end.ready());
        end.exchange("handler set");
        SendStream(end);
        long long naks   = std::stoll(end.exchange("sent"));
        long long resent = Counter(StreamChannel(end)->tx_stats, QRV_UD_CONN_STAT_TX_RESEND);
        long empty_rq    = softdev_ctl("count drop_no_rq 0 1");
        long injected    = softdev_ctl("count drop_inject 0 1");

        EXPECT_EQ(0, empty_rq) << "datagrams that found the receive queue empty";
        if ((c.inject != nullptr) && (resent >= 0)) {
            EXPECT_GT(injected, 0);
            EXPECT_GT(naks, 0) << "a gap is reported at once";
            EXPECT_GT(resent, 0);
        }
        if (c.inject != nullptr) {
            EXPECT_GE(softdev_ctl("inject clear"), 0);
        }
        end.exchange("done");
    }
    EXPECT_TRUE(peers.join());
}

INSTANTIATE_TEST_SUITE_P(
    Drivers, UdSendStream,
    ::testing::Values(
        StreamCase{"Verbs", "n", "n", nullptr},
        StreamCase{"Direct", "y", "y", nullptr},
        /* one datagram in 2000 dropped, with a fixed seed */
        StreamCase{"VerbsWithDrops", "n", "n", "drop:prob=500,seed=29"}),
    [](const ::testing::TestParamInfo<StreamCase> &i) { return std::string(i.param.name); });

} // namespace
