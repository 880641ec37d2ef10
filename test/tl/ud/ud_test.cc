/* The UD transport over softdev: streams between two processes with each
 * driver on each side, with and without injected loss, duplication and
 * reordering; a peer killed mid-transfer; and, in one process, the queue
 * set-up of both drivers, full send queues, foreign datagrams and
 * destruction when the queue pair does not flush. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/proto_stand_in.h"
#include "common/scoped_env.h"
#include "common/two_process.h"
#include "qrv/comp/ib/ib.h"
#include "qrv/core/qrv.h"
#include "qrv/tl/ud/ud.h"
#include <qrv/api/qrv_config.h>

using qrv_test::Conn;
using qrv_test::PeerLink;
using qrv_test::ProtoEp;
using qrv_test::ProtoStandIn;
using qrv_test::SendOp;
using qrv_test::TwoProcess;

namespace {

constexpr double kDeadlineSec = 60;

double now_sec()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/* One side of a UD connection: its own poll-mode context, a UD endpoint
 * with the direct driver ("y"), the verbs driver ("n") or the better one
 * ("try"), and one channel. */
struct UdSide {
    /* First: the channel may still hold them when a failed check ends the
     * test, and it goes before them. */
    std::vector<std::unique_ptr<SendOp>> ops;
    ProtoEp ep;
    std::unique_ptr<Conn> conn;

    qrv_error_t open(const char *direct)
    {
        scoped_env env;
        env.set("QRV_UD_EXP_ZENTRIXIB", direct);
        qrv_error_t status = ep.open();
        if (status == QRV_OK) {
            status = ep.create_tl(QRV_TL_UD);
        }
        if (status == QRV_OK) {
            conn   = std::make_unique<Conn>(ep, 0, ep.uuid(0), "peer");
            status = conn->create_channel(QRV_TL_UD);
        }
        return status;
    }

    qrv_ud_ep_t *ud_ep() const { return qrv_ud_ep(ep.tl_ep(QRV_TL_UD)); }
    qrv_ud_channel_t *channel() const { return qrv_ud_channel(conn->channel()); }
    void progress() { qrv_progress(ep.context()); }
    bool idle() const
    {
        return queue_is_empty(&channel()->tx.window) && queue_is_empty(&channel()->super.txq);
    }
    /* Progresses until done() holds; false at the deadline. */
    template <typename F> bool progress_until(F done, double deadline_sec = kDeadlineSec)
    {
        double end = now_sec() + deadline_sec;
        while (!done()) {
            if (now_sec() > end) {
                return false;
            }
            progress();
        }
        return true;
    }
};

/* Where a stream stands, for the message of a check that failed. */
std::string channel_state(const UdSide &side)
{
    const qrv_ud_channel_t *ch = side.channel();
    const qrv_ud_ep_t *ep      = side.ud_ep();
    char text[512];

    snprintf(text, sizeof(text),
             "pid %d: tx psn %u max_psn %u acked %u in flight %zu waiting %zu cwnd %d; "
             "rx in order to %u, held %u; receives posted %u",
             (int)getpid(), ch->tx.psn, ch->tx.max_psn, ch->tx.acked_psn,
             (size_t)queue_length(&ch->tx.window), (size_t)queue_length(&ch->super.txq),
             ch->ca_bic.cwnd, ch->rx.ooo_pkts.head_sn, ch->rx.ooo_pkts.elem_count,
             ep->rx.outstanding);
    return text;
}

/* Deterministic bytes of message index of a side. */
std::string pattern(int side, int index, size_t size)
{
    std::string s(size, '\0');
    uint32_t x = (uint32_t)(side * 7919 + index * 104729 + 1);
    for (size_t i = 0; i < size; ++i) {
        x    = x * 1103515245u + 12345u;
        s[i] = (char)(x >> 16);
    }
    return s;
}

/* Every size class up to the largest packet, around the inline limit. */
size_t stream_size(const qrv_ud_channel_t *channel, int index)
{
    const size_t max_send = channel->super.max_send, max_inline = channel->super.max_inline;
    const size_t sizes[] = {0,
                            1,
                            2,
                            15,
                            16,
                            55,
                            64,
                            100,
                            max_inline - 1,
                            max_inline,
                            max_inline + 1,
                            511,
                            512,
                            513,
                            1000,
                            2047,
                            2048,
                            4000,
                            max_send - 1,
                            max_send};
    return sizes[(size_t)index % (sizeof(sizes) / sizeof(sizes[0]))];
}

/* Sends count messages and checks the peer's count messages, in order and
 * intact, then keeps progressing (acknowledging) until the peer is done. */
void run_stream(UdSide &side, PeerLink &link, ProtoStandIn &proto, int me, int count)
{
    std::vector<std::unique_ptr<SendOp>> &ops = side.ops;
    qrv_ud_channel_t *channel                 = side.channel();
    std::string message;

    for (int i = 0; i < count; ++i) {
        size_t size    = stream_size(channel, i);
        bool inline_op = (size <= channel->super.max_inline) && (i % 3 != 0);
        ops.push_back(std::make_unique<SendOp>(&channel->super, pattern(me, i, size), inline_op));
        side.conn->post(*ops.back());
    }

    ASSERT_TRUE(side.progress_until([&] {
        return (proto.packets.size() >= (size_t)count) && side.idle() &&
               (ops.back()->released == 1);
    })) << "received "
        << proto.packets.size() << " of " << count << "; " << channel_state(side);

    ASSERT_EQ((size_t)count, proto.packets.size());
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(pattern(1 - me, i, stream_size(channel, i)), proto.packets[i].data)
            << "message " << i;
    }
    for (const auto &op : ops) {
        ASSERT_EQ(1u, op->released);
        ASSERT_EQ(QRV_OK, op->status);
    }

    link.send("done");
    ASSERT_TRUE(link.recv(&message, [&] { side.progress(); }));
    EXPECT_EQ("done", message);
}

struct StreamCase {
    const char *name;
    const char *parent_direct;
    const char *child_direct;
    const char *inject; /* softdev injection rules, or null */
    int count;
    std::vector<std::pair<const char *, const char *>> env = {}; /* both sides' */
};

/* Test logs name the case rather than dump its bytes. */
void PrintTo(const StreamCase &c, std::ostream *os)
{
    *os << c.name;
}

class UdStream : public ::testing::TestWithParam<StreamCase> {};

/* Ordered, exactly-once delivery of packets of every size, both ways at
 * once, with each driver on each side. */
TEST_P(UdStream, EveryMessageArrivesOnceInOrder)
{
    const StreamCase &c = GetParam();
    scoped_env env;
    TwoProcess peers(kDeadlineSec);

    for (const auto &kv : c.env) {
        env.set(kv.first, kv.second);
    }
    if (c.inject != nullptr) {
        env.set("QRV_SOFTDEV_INJECT", c.inject);
        /* repair quickly: the test's loss is far above a fabric's */
        env.set("QRV_UD_FAST_ACK_TIMEOUT", "256us");
        env.set("QRV_UD_ACK_TIMEOUT", "20ms");
    }

    peers.start([&c](PeerLink &link) {
        UdSide side;
        ASSERT_EQ(QRV_OK, side.open(c.child_direct));
        EXPECT_EQ((strcmp(c.child_direct, "y") == 0) ? QRV_IB_DRIVER_TRV5 : QRV_IB_DRIVER_VERBS,
                  side.ud_ep()->dev_driver);
        ASSERT_EQ(QRV_OK, side.conn->connect_channel(link.exchange(side.conn->address())));
        ProtoStandIn proto;
        run_stream(side, link, proto, 1, c.count);
    });

    UdSide side;
    ASSERT_EQ(QRV_OK, side.open(c.parent_direct));
    EXPECT_EQ((strcmp(c.parent_direct, "y") == 0) ? QRV_IB_DRIVER_TRV5 : QRV_IB_DRIVER_VERBS,
              side.ud_ep()->dev_driver);
    ASSERT_EQ(QRV_OK, side.conn->connect_channel(peers.link().exchange(side.conn->address())));
    {
        ProtoStandIn proto;
        bool traced = (c.inject != nullptr) && qrv_test::LogLevelBuilt(QRV_LOG_LEVEL_TRACE_DATA);
        std::unique_ptr<qrv_test::LogCapture> log;
        if (traced) {
            log = std::make_unique<qrv_test::LogCapture>(QRV_LOG_LEVEL_TRACE_DATA);
        }
        run_stream(side, peers.link(), proto, 0, c.count);
        if (traced) {
            EXPECT_TRUE(log->has("resend psn")) << "no resend in the trace";
            EXPECT_TRUE(log->has("NAK [") || log->has("as CHK")) << "no repair in the trace";
        }
    }
    EXPECT_TRUE(peers.join());
}

INSTANTIATE_TEST_SUITE_P(
    Drivers, UdStream,
    ::testing::Values(
        StreamCase{"VerbsVerbs", "n", "n", nullptr, 2000},
        StreamCase{"DirectDirect", "y", "y", nullptr, 2000},
        StreamCase{"VerbsDirect", "n", "y", nullptr, 2000},
        StreamCase{"DirectVerbs", "y", "n", nullptr, 2000},
        /* 5% each of loss, duplication and reordering, fixed seeds */
        StreamCase{"LossyMixed", "y", "n",
                   "drop:prob=50000,seed=11;dup:prob=50000,seed=12;reorder:prob=50000,seed=13",
                   1000},
        /* settings that used to stop every connection: a window of one
         * packet, and receive queues no longer than the receive batch
         * (whose overflow the peer's timers repair) */
        StreamCase{"WindowOfOne", "y", "n", nullptr, 300, {{"QRV_UD_WINDOW_SIZE", "1"}}},
        StreamCase{"ReceiveQueueOfOneBatch",
                   "y",
                   "n",
                   nullptr,
                   300,
                   {{"QRV_UD_RX_QUEUE_LEN", "64"},
                    {"QRV_UD_ACK_TIMEOUT", "20ms"},
                    {"QRV_UD_FAST_ACK_TIMEOUT", "256us"}}},
        StreamCase{"ShortReceiveQueue",
                   "n",
                   "y",
                   nullptr,
                   300,
                   {{"QRV_UD_RX_QUEUE_LEN", "8"},
                    {"QRV_UD_RX_BATCH", "0"},
                    {"QRV_UD_ACK_TIMEOUT", "20ms"},
                    {"QRV_UD_FAST_ACK_TIMEOUT", "256us"}}}),
    [](const ::testing::TestParamInfo<StreamCase> &i) { return std::string(i.param.name); });

/* The peer dies in the middle of a transfer: at its timeout the survivor
 * gives up what waited for the peer's acknowledgement, logs why and reports
 * the lost peer to the protocol, instead of hanging or ending the process. */
TEST(UdPeer, KilledPeerFailsItsConnectionAtItsTimeout)
{
    scoped_env env;
    env.set("QRV_UD_TIMEOUT", "1s");
    env.set("QRV_UD_ACK_TIMEOUT", "50ms");
    TwoProcess peers(kDeadlineSec);
    std::vector<std::unique_ptr<SendOp>> ops;
    std::string message;

    peers.start([](PeerLink &link) {
        UdSide side;
        ASSERT_EQ(QRV_OK, side.open("try"));
        ASSERT_EQ(QRV_OK, side.conn->connect_channel(link.exchange(side.conn->address())));
        ProtoStandIn proto;
        ASSERT_TRUE(side.progress_until([&] { return proto.packets.size() >= 100; }));
        link.send("received");
        for (;;) {
            side.progress(); /* until it is killed */
        }
    });

    UdSide side;
    ASSERT_EQ(QRV_OK, side.open("try"));
    ASSERT_EQ(QRV_OK, side.conn->connect_channel(peers.link().exchange(side.conn->address())));
    ProtoStandIn proto;
    for (int i = 0; i < 100; ++i) {
        ops.push_back(std::make_unique<SendOp>(side.conn->channel(), pattern(0, i, 1000)));
        side.conn->post(*ops.back());
    }
    ASSERT_TRUE(peers.link().recv(&message, [&] { side.progress(); }));
    peers.kill_peer();

    qrv_test::LogCapture log(QRV_LOG_LEVEL_ERROR);
    for (int i = 0; i < 100; ++i) {
        ops.push_back(std::make_unique<SendOp>(side.conn->channel(), pattern(0, i, 1000)));
        side.conn->post(*ops.back());
    }
    ASSERT_TRUE(side.progress_until([&] { return !proto.lost.empty(); }, 60))
        << "the survivor never gave up its dead peer";
    EXPECT_EQ(side.conn->get(), proto.lost[0].first);
    EXPECT_EQ(QRV_ERR_TIMED_OUT, proto.lost[0].second);
    /* The setting is the earliest the survivor may give up, and the wait
     * above is far below the default: a loaded machine runs the slow timer
     * late, so the reported time is bounded from below only. */
    const std::string text  = log.text();
    const std::string after = "UD timeout sending to peer (after ";
    const size_t at         = text.find(after);
    ASSERT_NE(std::string::npos, at) << text;
    EXPECT_GE(std::strtod(text.c_str() + at + after.size(), nullptr), 1.0) << text;

    /* What the protocol does with a lost connection: what its channel still
     * queues ends with an error. */
    qrv_tl_channel_t *channel = side.conn->channel();
    qrv_async_block(&side.ep.context()->async);
    while (!queue_is_empty(&channel->txq)) {
        qrv_tl_send_op_t *op = queue_pull_elem_non_empty(&channel->txq, qrv_tl_send_op_t, queue);
        op->send.release(op, QRV_ERR_TIMED_OUT);
    }
    qrv_async_unblock(&side.ep.context()->async);
}

/* ---- one process ---- */

class UdDriver : public ::testing::TestWithParam<const char *> {};

/* A datagram shorter than the UD header, from a queue pair of this test,
 * is dropped and logged; the endpoint goes on. */
TEST_P(UdDriver, ShortDatagramIsDropped)
{
    UdSide side;
    ASSERT_EQ(QRV_OK, side.open(GetParam()));
    ASSERT_EQ(QRV_OK, side.conn->connect_channel(side.conn->address()));
    ProtoStandIn proto;
    qrv_ud_ep_t *ep     = side.ud_ep();
    qrv_ib_dev_t *ibdev = ep->super.ibdev;

    struct ibv_cq *cq = ibv_create_cq(ibdev->ibv_context, 16, nullptr, nullptr, 0);
    ASSERT_NE(nullptr, cq);
    struct ibv_qp_init_attr attr = {};
    attr.send_cq = attr.recv_cq = cq;
    attr.qp_type                = IBV_QPT_UD;
    attr.cap.max_send_wr        = 4;
    attr.cap.max_recv_wr        = 4;
    attr.cap.max_send_sge = attr.cap.max_recv_sge = 1;
    struct ibv_qp *qp                             = ibv_create_qp(ibdev->pd, &attr);
    ASSERT_NE(nullptr, qp);
    ASSERT_EQ(0, qrv_ib_ud_qp_to_rts(qp, ep->super.port_num));
    struct ibv_ah *ah;
    ASSERT_EQ(QRV_OK, qrv_ib_ep_create_ah(&ep->super, &ep->super.port_addr, &ah, 0));
    static char buf[64] = "short";
    struct ibv_mr *mr   = ibv_reg_mr(ibdev->pd, buf, sizeof(buf), IBV_ACCESS_LOCAL_WRITE);
    ASSERT_NE(nullptr, mr);

    struct ibv_sge sge    = {(uintptr_t)buf, 10, mr->lkey};
    struct ibv_send_wr wr = {}, *bad;
    wr.sg_list            = &sge;
    wr.num_sge            = 1;
    wr.opcode             = IBV_WR_SEND;
    wr.send_flags         = IBV_SEND_SIGNALED;
    wr.wr.ud.ah           = ah;
    wr.wr.ud.remote_qpn   = ep->qp->qp_num;
    wr.wr.ud.remote_qkey  = qrv_ib_ud_qkey();
    {
        qrv_test::LogCapture log(QRV_LOG_LEVEL_WARN);
        ASSERT_EQ(0, ibv_post_send(qp, &wr, &bad));
        EXPECT_TRUE(side.progress_until([&] { return ep->rx_drop_log.last != 0; }, 10));
        EXPECT_TRUE(log.has("dropped a datagram of 50 bytes: shorter than the UD header"))
            << log.text();
    }
    EXPECT_EQ(0u, proto.packets.size());

    SendOp op(side.conn->channel(), "after");
    side.conn->post(op);
    EXPECT_TRUE(side.progress_until([&] { return !proto.packets.empty() && side.idle(); }));
    ASSERT_EQ(1u, proto.packets.size());
    EXPECT_EQ("after", proto.packets[0].data);

    struct ibv_wc wc;
    while (ibv_poll_cq(cq, 1, &wc) == 0) {
    }
    ibv_destroy_ah(ah);
    ibv_destroy_qp(qp);
    ibv_destroy_cq(cq);
    ibv_dereg_mr(mr);
}

/* A full send queue stops transmission without error; completions resume
 * it and everything arrives in order. */
TEST_P(UdDriver, FullSendQueueStopsAndResumes)
{
    scoped_env env;
    env.set("QRV_UD_CA_ALGO", "none");
    env.set("QRV_UD_TX_QUEUE_LEN", "128");
    UdSide side;
    ASSERT_EQ(QRV_OK, side.open(GetParam()));
    ASSERT_EQ(QRV_OK, side.conn->connect_channel(side.conn->address()));
    ProtoStandIn proto;
    proto.tm_forward = true;
    qrv_ud_ep_t *ep  = side.ud_ep();
    std::vector<std::unique_ptr<SendOp>> ops;

    /* The verbs driver posts its receives a batch per progress call. */
    ASSERT_TRUE(side.progress_until([&] { return ep->rx.outstanding >= 1000; }));
    for (int i = 0; i < 400; ++i) {
        ops.push_back(std::make_unique<SendOp>(side.conn->channel(), std::to_string(i), true));
        side.conn->post(*ops.back());
    }
    EXPECT_TRUE(ep->tx.stop_flags & QRV_UD_EP_FLAG_NO_WQE);
    if (ep->dev_driver == QRV_IB_DRIVER_VERBS) {
        EXPECT_EQ(128u, ep->tx.verbs.curr_seq) << "the queue holds 128 sends";
    } else {
        EXPECT_GE(ep->tx.trv5.wq.qp_pi, ep->tx.trv5.hw_max_pi);
        EXPECT_LE(ep->tx.trv5.wq.qp_pi, ep->tx.trv5.hw_max_pi + 8);
    }

    EXPECT_TRUE(side.progress_until([&] { return (proto.packets.size() == 400) && side.idle(); }));
    for (int i = 0; i < 400; ++i) {
        ASSERT_EQ(std::to_string(i), proto.packets[i].data);
    }
    EXPECT_FALSE(proto.tm_updates.empty()) << "signalled completions feed the manager";
    uint64_t total = 0;
    for (const auto &update : proto.tm_updates) {
        EXPECT_EQ(side.conn->get(), update.conn);
        total += update.score;
    }
    EXPECT_EQ(total, side.conn->get()->tm_score) << "the manager scored what it was fed";
}

/* A pass that delivers leaves the refill of the receive queue to a pass
 * that finds nothing (its caller may answer first), unless the queue may
 * have fallen a batch below the threshold: then the refill comes at once.
 * Each pass is judged from what it delivered and what it left posted (the
 * direct driver's packets arrive over several passes, some of them idle). */
TEST_P(UdDriver, RepostWaitsForAnIdlePassUnlessTheQueueIsShort)
{
    scoped_env env;
    env.set("QRV_UD_CA_ALGO", "none");
    env.set("QRV_UD_RX_QUEUE_LEN", "1024");
    UdSide side;
    ASSERT_EQ(QRV_OK, side.open(GetParam()));
    ASSERT_EQ(QRV_OK, side.conn->connect_channel(side.conn->address()));
    ProtoStandIn proto;
    qrv_ud_ep_t *ep = side.ud_ep();
    std::vector<std::unique_ptr<SendOp>> ops;
    unsigned lowest = 0, early_reposts = 0;
    auto send_burst = [&](int count) {
        size_t seen = proto.packets.size(), until = seen + (size_t)count;
        unsigned posted = ep->rx.outstanding;
        for (int i = 0; i < count; ++i) {
            ops.push_back(std::make_unique<SendOp>(side.conn->channel(), "x"));
            side.conn->post(*ops.back());
        }
        /* One pass of this endpoint at a time: a progress call of the
         * context may run it twice (a missed event calls it again). */
        double end = now_sec() + kDeadlineSec;
        auto pass  = [&] {
            qrv_async_block(&side.ep.context()->async);
            if (ep->dev_driver == QRV_IB_DRIVER_VERBS) {
                qrv_ud_verbs_ep_progress(ep);
            } else {
                qrv_ud_trv5_ep_progress(ep);
            }
            qrv_async_unblock(&side.ep.context()->async);
            return now_sec() < end;
        };
        for (;;) {
            size_t delivered = proto.packets.size() - seen;
            /* It took at least what it delivered: more left posted than
             * that allows means a refill in the same pass. */
            if ((delivered > 0) && (ep->rx.outstanding + delivered > posted) &&
                (posted >= ep->rx.urgent + ep->rx.poll_batch)) {
                ++early_reposts;
            }
            seen   = proto.packets.size();
            posted = ep->rx.outstanding;
            lowest = std::min(lowest, posted);
            if (seen == until) {
                return true;
            }
            if (!pass()) {
                return false;
            }
        }
    };
    /* Refills go by batches of 64 up to the threshold (verbs) or the queue
     * (direct). */
    ASSERT_EQ(ep->rx.thresh - 64, ep->rx.urgent);
    ASSERT_TRUE(side.progress_until([&] { return ep->rx.outstanding >= ep->rx.thresh; }));
    unsigned full = ep->rx.outstanding;
    ASSERT_LE(full, ep->rx.thresh + 64);

    /* Down to just above the urgent mark: no delivering pass refills, an
     * idle one does. */
    ASSERT_TRUE(send_burst((int)(full - ep->rx.urgent) - 8));
    EXPECT_EQ(0u, early_reposts);
    EXPECT_TRUE(side.progress_until([&] { return ep->rx.outstanding >= ep->rx.thresh; }));

    /* A burst of several batches never drains the queue more than one poll
     * below the urgent mark. */
    lowest = full;
    ASSERT_TRUE(send_burst(400));
    EXPECT_GE(lowest + ep->rx.poll_batch, ep->rx.urgent) << "lowest " << lowest;
}

/* The queue pair is reset behind the endpoint's back, so its receives are
 * never flushed: destruction gives up waiting for them. */
TEST_P(UdDriver, DestroyDoesNotWaitForReceivesThatNeverFlush)
{
    UdSide side;
    ASSERT_EQ(QRV_OK, side.open(GetParam()));
    side.conn.reset();
    struct ibv_qp_attr attr = {};
    attr.qp_state           = IBV_QPS_RESET;
    ASSERT_EQ(0, ibv_modify_qp(side.ud_ep()->qp, &attr, IBV_QP_STATE));

    qrv_test::LogCapture log(QRV_LOG_LEVEL_WARN);
    double start = now_sec();
    side.ep.destroy_tl(QRV_TL_UD);
    EXPECT_LT(now_sec() - start, 30.0);
    EXPECT_TRUE(log.has("receives were not flushed")) << log.text();
}

/* An application that stops calling progress: the endpoint timer arms the
 * receive queue, and an arrival wakes the async engine's thread, which
 * delivers it. The timer's own next tick is far beyond the test's
 * deadline, so only the completion event can deliver. */
TEST_P(UdDriver, ArrivalWakesTheAsyncEngineOnceArmed)
{
    scoped_env env;
    env.set("QRV_UD_ACK_TIMEOUT", "120s");
    env.set("QRV_UD_INT_THRESH", "1ms");
    env.set("QRV_UD_EXP_ZENTRIXIB", GetParam());
    qrv_context_opts_t *ctx_opts;
    qrv_h context;
    ASSERT_EQ(QRV_OK, qrv_config_read_context_opts(&ctx_opts));
    ctx_opts->async_mode = QRV_ASYNC_MODE_THREAD;
    ASSERT_EQ(QRV_OK, qrv_init(ctx_opts, &context));
    qrv_config_free_context_opts(ctx_opts);
    {
        ProtoEp ep;
        ASSERT_EQ(QRV_OK, ep.open(1, context));
        ASSERT_EQ(QRV_OK, ep.create_tl(QRV_TL_UD));
        Conn conn(ep, 0, ep.uuid(0), "me");
        ASSERT_EQ(QRV_OK, conn.open_channel(QRV_TL_UD, nullptr));
        ProtoStandIn proto;
        qrv_ud_ep_t *ud_ep = qrv_ud_ep(ep.tl_ep(QRV_TL_UD));
        /* Holding the block, the test replays what the engine's thread found
         * it busy for, as any holder of the block does (no progress here). */
        auto locked        = [&](auto f) {
            qrv_async_block(&context->async);
            auto result = f();
            qrv_async_check_miss(&context->async);
            qrv_async_unblock(&context->async);
            return result;
        };
        auto wait = [&](auto done) {
            double end = now_sec() + kDeadlineSec / 2;
            while (!locked(done) && (now_sec() < end)) {
                usleep(1000);
            }
            return locked(done);
        };

        ASSERT_TRUE(wait([&] { return ud_ep->cq_armed != 0; })) << "never armed";
        SendOp op(conn.channel(), "wake up", true);
        conn.post(op);
        EXPECT_TRUE(wait([&] { return !proto.packets.empty(); })) << "not delivered";
        EXPECT_EQ("wake up", locked([&] { return proto.packets.at(0).data; }));
    }
    qrv_cleanup(context);
}

INSTANTIATE_TEST_SUITE_P(Drivers, UdDriver, ::testing::Values("y", "n"),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             return std::string((i.param[0] == 'y') ? "Direct" : "Verbs");
                         });

/* ---- queue set-up ---- */

struct SetupCase {
    const char *name;
    std::vector<std::pair<const char *, const char *>> env;
    qrv_error_t status;
    int driver;               /* QRV_IB_DRIVER_* */
    size_t max_inline;        /* of the endpoint; 0: not checked */
    unsigned max_batch_wqebb; /* direct driver; 0: not checked */
    unsigned tx_queue_len;    /* verbs driver; 0: not checked */
    const char *log;          /* a line that must appear, or null */
    bool debug_log = false;   /* the line is a debug one */
};

class UdSetup : public ::testing::TestWithParam<SetupCase> {};

TEST_P(UdSetup, Endpoint)
{
    const SetupCase &c = GetParam();
    static int serial;
    char fabric[64];
    scoped_env env;

    /* a fabric of its own: the adapter's settings are the fabric's */
    snprintf(fabric, sizeof(fabric), "qrvtest-%d-setup%d", (int)getpid(), ++serial);
    env.set("QRV_SOFTDEV_FABRIC", fabric);
    for (const auto &kv : c.env) {
        env.set(kv.first, kv.second);
    }
    qrv_test::LogCapture log(QRV_LOG_LEVEL_DEBUG);
    UdSide side;
    qrv_error_t status = side.ep.open();
    ASSERT_EQ(QRV_OK, status);
    EXPECT_EQ(c.status, side.ep.create_tl(QRV_TL_UD));
    if ((c.log != nullptr) && (!c.debug_log || qrv_test::LogLevelBuilt(QRV_LOG_LEVEL_DEBUG))) {
        EXPECT_TRUE(log.has(c.log)) << log.text();
    }
    if (c.status != QRV_OK) {
        return;
    }

    qrv_ud_ep_t *ep = side.ud_ep();
    EXPECT_EQ(c.driver, ep->dev_driver);
    if (c.max_inline != 0) {
        EXPECT_EQ(c.max_inline, ep->tx.max_inline);
        side.conn = std::make_unique<Conn>(side.ep, 0, side.ep.uuid(0), "peer");
        ASSERT_EQ(QRV_OK, side.conn->open_channel(QRV_TL_UD, nullptr));
        EXPECT_EQ(c.max_inline - 15, side.conn->channel()->max_inline);
    }
    if (c.max_batch_wqebb != 0) {
        EXPECT_EQ(c.max_batch_wqebb, ep->tx.trv5.max_batch_wqebb);
    }
    if (c.tx_queue_len != 0) {
        EXPECT_EQ(c.tx_queue_len, ep->tx.verbs.queue_len);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UdSetup,
    ::testing::Values(
        /* inline: round up 128 + 4 to 192, minus 4; the channel's 15 less */
        SetupCase{"DirectInlineAndBatch",
                  {{"QRV_UD_TX_MAX_INLINE", "128"}, {"QRV_UD_TX_BATCH", "16"}},
                  QRV_OK,
                  QRV_IB_DRIVER_TRV5,
                  188,
                  32,
                  0,
                  nullptr},
        /* a batch ending with a 4-block entry must stay within 64 blocks */
        SetupCase{"DirectBatchNeverCrossesTwoSignals",
                  {{"QRV_UD_TX_BATCH", "40"}},
                  QRV_OK,
                  QRV_IB_DRIVER_TRV5,
                  0,
                  61,
                  0,
                  nullptr},
        SetupCase{"DirectInlineBounded",
                  {{"QRV_UD_TX_MAX_INLINE", "4000"}, {"QRV_UD_TX_BATCH", "40"}},
                  QRV_OK,
                  QRV_IB_DRIVER_TRV5,
                  508,
                  56,
                  0,
                  nullptr},
        SetupCase{"VerbsTakesTheGrantedInline",
                  {{"QRV_UD_EXP_ZENTRIXIB", "n"}, {"QRV_UD_TX_MAX_INLINE", "128"}},
                  QRV_OK,
                  QRV_IB_DRIVER_VERBS,
                  188,
                  0,
                  128,
                  nullptr},
        SetupCase{"VerbsShortQueueRaised",
                  {{"QRV_UD_EXP_ZENTRIXIB", "n"}, {"QRV_UD_TX_QUEUE_LEN", "16"}},
                  QRV_OK,
                  QRV_IB_DRIVER_VERBS,
                  0,
                  0,
                  64,
                  "TX_QUEUE_LEN 16 can never earn a signalled send completion, using 64"},
        /* the ring behind 64 sends has the 128 blocks a completion needs */
        SetupCase{"DirectShortQueueRaised",
                  {{"QRV_UD_EXP_ZENTRIXIB", "y"}, {"QRV_UD_TX_QUEUE_LEN", "16"}},
                  QRV_OK,
                  QRV_IB_DRIVER_TRV5,
                  0,
                  0,
                  0,
                  "TX_QUEUE_LEN 16 can never earn a signalled send completion, using 64"},
        SetupCase{"OtherGenerationUsesVerbs",
                  {{"QRV_SOFTDEV_GENERATION", "3"}},
                  QRV_OK,
                  QRV_IB_DRIVER_VERBS,
                  0,
                  0,
                  0,
                  "device is not ZentrixIB or Zentrix-4/5",
                  true},
        SetupCase{"GeometryTryFallsBack",
                  {{"QRV_UD_UD_TX_NUM_SGE", "30"}},
                  QRV_OK,
                  QRV_IB_DRIVER_VERBS,
                  0,
                  0,
                  0,
                  "Invalid QP/CQ parameters",
                  true},
        SetupCase{"GeometryYesFails",
                  {{"QRV_UD_UD_TX_NUM_SGE", "30"}, {"QRV_UD_EXP_ZENTRIXIB", "y"}},
                  QRV_ERR_UNSUPPORTED,
                  0,
                  0,
                  0,
                  0,
                  "Invalid QP/CQ parameters",
                  true},
        SetupCase{"PortMtuTooSmall",
                  {{"QRV_SOFTDEV_MTU", "256"}},
                  QRV_ERR_IO_ERROR,
                  0,
                  0,
                  0,
                  0,
                  "A minimal MTU of 512 is required, but"},
        SetupCase{"PacketBelowTheProtocolMinimum",
                  {{"QRV_SOFTDEV_MTU", "512"}},
                  QRV_ERR_INVALID_PARAM,
                  0,
                  0,
                  0,
                  0,
                  "ud: the largest packet (497 bytes) is below the protocol's minimum"},
        SetupCase{"WindowAboveTheField",
                  {{"QRV_UD_WINDOW_SIZE", "65536"}},
                  QRV_ERR_INVALID_PARAM,
                  0,
                  0,
                  0,
                  0,
                  "WINDOW_SIZE 65536 is out of range"},
        SetupCase{"WindowOfNone",
                  {{"QRV_UD_WINDOW_SIZE", "0"}},
                  QRV_ERR_INVALID_PARAM,
                  0,
                  0,
                  0,
                  0,
                  "WINDOW_SIZE 0 is out of range"},
        /* settings that used to be taken and then hang or end the process */
        SetupCase{"TimeoutZero",
                  {{"QRV_UD_TIMEOUT", "0"}},
                  QRV_ERR_INVALID_PARAM,
                  0,
                  0,
                  0,
                  0,
                  "UD TIMEOUT (0.000 s) must be longer than three ACK_TIMEOUTs (0.900 s)"},
        SetupCase{"TimeoutWithinTheFirstRetransmission",
                  {{"QRV_UD_TIMEOUT", "250ms"}, {"QRV_UD_ACK_TIMEOUT", "100ms"}},
                  QRV_ERR_INVALID_PARAM,
                  0,
                  0,
                  0,
                  0,
                  "UD TIMEOUT (0.250 s) must be longer than three ACK_TIMEOUTs (0.300 s)"},
        SetupCase{"AckTimeoutZero",
                  {{"QRV_UD_ACK_TIMEOUT", "0"}},
                  QRV_ERR_INVALID_PARAM,
                  0,
                  0,
                  0,
                  0,
                  "UD ACK_TIMEOUT must be positive"},
        SetupCase{"MssZero",
                  {{"QRV_UD_MSS", "0"}},
                  QRV_ERR_INVALID_PARAM,
                  0,
                  0,
                  0,
                  0,
                  "UD MSS (or its alias MTU) of 0 bytes is below the 783 that a packet needs"},
        SetupCase{"MtuAliasOne",
                  {{"QRV_UD_MTU", "1"}},
                  QRV_ERR_INVALID_PARAM,
                  0,
                  0,
                  0,
                  0,
                  "UD MSS (or its alias MTU) of 1 bytes is below the 783 that a packet needs"},
        SetupCase{"MssBelowTheProtocolMinimum",
                  {{"QRV_UD_MSS", "700"}},
                  QRV_ERR_INVALID_PARAM,
                  0,
                  0,
                  0,
                  0,
                  "UD MSS (or its alias MTU) of 700 bytes is below the 783 that a packet needs"},
        SetupCase{"MssAtTheMinimum",
                  {{"QRV_UD_MSS", "783"}},
                  QRV_OK,
                  QRV_IB_DRIVER_TRV5,
                  0,
                  0,
                  0,
                  nullptr},
        /* the wheel rounds its resolution up to a power of two of ticks */
        SetupCase{"FastTimeoutBelowTheWheelStep",
                  {{"QRV_UD_FAST_TIMER_RESOLUTION", "100us"}, {"QRV_UD_FAST_ACK_TIMEOUT", "100us"}},
                  QRV_ERR_INVALID_PARAM,
                  0,
                  0,
                  0,
                  0,
                  "FAST_ACK_TIMEOUT (100 us) is below the fast timer's resolution"}),
    [](const ::testing::TestParamInfo<SetupCase> &i) { return std::string(i.param.name); });

/* A connected transport set 128-byte completion entries on the device: the
 * direct driver's queues still get 64-byte ones and pass its checks. */
TEST(UdSetupDevice, DirectDriverCompletionEntriesStay64Bytes)
{
    scoped_env env;
    env.set("QRV_UD_EXP_ZENTRIXIB", "y");
    UdSide side;
    ASSERT_EQ(QRV_OK, side.ep.open());
    qrv_ib_dev_t *ibdev = &qrv_ib_context(side.ep.context())->devices[0];
    ASSERT_EQ(0, qrv_ib_dev_setenv(ibdev, "TRV5_CQE_SIZE", "128", 1));
    ASSERT_EQ(QRV_OK, side.ep.create_tl(QRV_TL_UD));
    EXPECT_EQ(QRV_IB_DRIVER_TRV5, side.ud_ep()->dev_driver);
}

/* A batch short enough for the Rapidgate register is copied there whole,
 * from its first entry. */
TEST(UdSetupDevice, RapidgateTakesTheBatchFromItsFirstEntry)
{
    UdSide side;
    ASSERT_EQ(QRV_OK, side.open("y"));
    ASSERT_EQ(QRV_OK, side.conn->connect_channel(side.conn->address()));
    ProtoStandIn proto;
    qrv_ud_ep_t *ep           = side.ud_ep();
    qrv_tl_channel_t *channel = side.conn->channel();
    SendOp first(channel, "first", true), second(channel, "second", true);

    ASSERT_EQ(4u, ep->tx.trv5.max_rgate_wqebb);
    ASSERT_EQ(0u, ep->tx.trv5.wq.qp_pi);
    qrv_async_block(&side.ep.context()->async);
    queue_push(&channel->txq, &first.op()->queue);
    queue_push(&channel->txq, &second.op()->queue);
    channel->send(channel);
    qrv_async_unblock(&side.ep.context()->async);

    /* one batch of two entries of two blocks; the register half written
     * last is the one before the current */
    ASSERT_EQ(4u, ep->tx.trv5.wq.qp_pi);
    const char *written = (const char *)((uintptr_t)ep->tx.trv5.rgate_reg ^ ep->tx.trv5.rgate_size);
    EXPECT_EQ(0, memcmp(written, ep->tx.trv5.wq.qp_buf_start, 4 * TRV5_SEND_WQE_BB));
    EXPECT_TRUE(side.progress_until([&] { return (proto.packets.size() == 2) && side.idle(); }));
}

/* Without Rapidgate the warning comes once per process. */
TEST(UdSetupDevice, RapidgateWarningOnce)
{
    scoped_env env;
    env.set("QRV_SOFTDEV_RGATE_SIZE", "0");
    qrv_test::LogCapture log(QRV_LOG_LEVEL_WARN);
    UdSide first, second;
    ASSERT_EQ(QRV_OK, first.open("y"));
    ASSERT_EQ(QRV_OK, second.open("y"));
    const std::string &text = log.text();
    size_t at               = text.find("Rapidgate is not supported by");
    ASSERT_NE(std::string::npos, at) << text;
    EXPECT_EQ(std::string::npos, text.find("Rapidgate is not supported by", at + 1));
}

} // namespace
