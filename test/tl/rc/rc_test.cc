/* The RC transport and the connected engine under it, in one process over
 * softdev: a loopback channel whose post call is recorded (the exact work
 * requests: opcode, flags, gather list, remote address, atomic fields) and
 * passed on, so that the requests really run; the option clamps; the queue
 * pair limit; teardown with posted work outstanding. */
#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/log_capture.h"
#include "common/proto_stand_in.h"
#include "common/scoped_env.h"
#include "common/softdev_ctl.h"
#include "qrv/core/qrv.h"
#include "qrv/tl/rc/rc.h"

using qrv_test::Conn;
using qrv_test::ProtoEp;
using qrv_test::ProtoStandIn;
using qrv_test::SendOp;
using qrv_test::SoftdevCtl;

namespace {

/* ---- the recording post ---- */

struct PostedWr {
    int opcode;
    uint64_t flags;
    std::vector<struct ibv_sge> sge;
    uint64_t remote_addr;
    uint32_t rkey;
    struct ibv_exp_send_wr wr; /* the whole request, as posted */
};

std::vector<PostedWr> g_posted;
unsigned g_post_calls;

int RecordingPost(struct ibv_qp *qp, struct ibv_exp_send_wr *wr, struct ibv_exp_send_wr **bad)
{
    ++g_post_calls;
    for (struct ibv_exp_send_wr *w = wr; w != nullptr; w = w->next) {
        PostedWr p{};
        p.opcode = w->exp_opcode;
        p.flags  = w->exp_send_flags;
        p.sge.assign(w->sg_list, w->sg_list + w->num_sge);
        p.remote_addr = w->wr.rdma.remote_addr;
        p.rkey        = w->wr.rdma.rkey;
        p.wr          = *w;
        g_posted.push_back(p);
    }
    return qrv_wyn_post_send_verbs(qp, wr, bad);
}

/* RC's table with the post recorded: the engine's post goes through it. */
qrv_wyn_ops_t g_ops;

/* A loopback RC channel on an endpoint of its own, with the post call
 * recorded. */
class RcLoopback {
public:
    RcLoopback()
    {
        g_posted.clear();
        g_post_calls = 0;
        open_status  = ep.open();
        if (open_status != QRV_OK) {
            return;
        }
        open_status = ep.create_tl(QRV_TL_RC);
        if (open_status != QRV_OK) {
            return;
        }
        g_ops           = *wyn()->ops;
        g_ops.post_send = RecordingPost;
        wyn()->ops      = &g_ops;
        conn            = std::make_unique<Conn>(ep, 0, ep.uuid(0));
        open_status     = conn->open_channel(QRV_TL_RC, nullptr);
    }

    ~RcLoopback()
    {
        conn.reset();
        ep.destroy_tl(QRV_TL_RC);
    }

    qrv_wyn_ep_t *wyn() const { return qrv_wyn_ep(ep.tl_ep(QRV_TL_RC)); }
    qrv_tl_channel_t *channel() const { return conn->channel(); }
    qrv_rc_channel_t *rc() const { return qrv_rc_channel(conn->channel()); }

    bool idle()
    {
        return ep.progress_until([this] {
            return (rc()->tx.posted_head == nullptr) && (wyn()->tx.total_sig_outstand == 0);
        });
    }

    /* count sends of size bytes, the i-th filled with (char)i, posted at
     * once; true once the stand-in has received them all. */
    bool send_burst(unsigned count, size_t size, bool inline_op)
    {
        for (unsigned i = 0; i < count; ++i) {
            burst.push_back(
                std::make_unique<SendOp>(channel(), std::string(size, (char)i), inline_op));
            conn->post(*burst.back());
        }
        return ep.progress_until([this] { return proto.packets.size() == burst.size(); });
    }

    /* The stand-in received the burst whole and in order. */
    void expect_burst_received() const
    {
        ASSERT_EQ(burst.size(), proto.packets.size());
        for (size_t i = 0; i < burst.size(); ++i) {
            EXPECT_TRUE(qrv_test::SameBytes(burst[i]->payload, proto.packets[i].data))
                << "packet " << i;
        }
    }

    ProtoStandIn proto;
    ProtoEp ep;
    std::unique_ptr<Conn> conn;
    qrv_error_t open_status = QRV_ERR_LAST;
    /* Outlives the channel, which hands back what is still posted. */
    std::vector<std::unique_ptr<SendOp>> burst;
};

/* ---- send requests ---- */

struct SendCase {
    const char *name;
    unsigned flags; /* QRV_TL_SEND_FLAG_* besides INLINE */
    bool inline_op;
    size_t size;
    uint64_t send_flags; /* expected, besides SIGNALED for the last */
    bool signaled;       /* the request asks for a completion */
    bool at_post;        /* released when posted, before any completion */
};

void PrintTo(const SendCase &c, std::ostream *os)
{
    *os << c.name;
}

class RcSendRequests : public ::testing::TestWithParam<SendCase> {};

TEST_P(RcSendRequests, AreBuiltAsTheOperationAsks)
{
    const SendCase &c = GetParam();
    qrv_test::ScopedEnv env{{"QRV_RC_CQ_MODERATION", "64"}};
    RcLoopback lb;
    ASSERT_EQ(QRV_OK, lb.open_status);

    std::string bytes(c.size, 'x');
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = (char)(i * 7 + 1);
    }
    SendOp op(lb.channel(), bytes, c.inline_op);
    op.link.op.send.opcode |= c.flags;
    lb.conn->post(op);

    ASSERT_EQ(1u, g_posted.size());
    const PostedWr &p = g_posted[0];
    EXPECT_EQ(IBV_EXP_WR_SEND, p.opcode);
    EXPECT_EQ(c.send_flags | (c.signaled ? (uint64_t)IBV_EXP_SEND_SIGNALED : 0) |
                  (c.inline_op ? (uint64_t)IBV_EXP_SEND_INLINE : 0),
              p.flags);
    ASSERT_EQ(1u, p.sge.size());
    EXPECT_EQ(c.size + 4, p.sge[0].length);
    if (!c.inline_op) {
        EXPECT_NE(0u, p.sge[0].lkey) << "a gather element needs the buffer's key";
    }
    EXPECT_EQ(c.at_post ? 1u : 0u, op.released);

    ASSERT_TRUE(lb.ep.progress_until([&] { return !lb.proto.packets.empty(); }));
    EXPECT_TRUE(qrv_test::SameBytes(bytes, lb.proto.packets[0].data));
    if (c.signaled) {
        ASSERT_TRUE(lb.ep.progress_until([&] { return op.released == 1; }));
    }
    EXPECT_EQ(c.signaled || c.at_post ? 1u : 0u, op.released);
    EXPECT_EQ(!!(c.flags & QRV_TL_SEND_FLAG_FLUSH) && !!(c.flags & QRV_TL_SEND_FLAG_SYNC),
              !!(lb.rc()->super.flags & QRV_WYN_CHANNEL_FLUSH));
}

INSTANTIATE_TEST_SUITE_P(
    Table, RcSendRequests,
    ::testing::Values(
        SendCase{"Inline", 0, true, 16, 0, false, true},
        SendCase{"InlineSyncSignal", QRV_TL_SEND_FLAG_SYNC | QRV_TL_SEND_FLAG_SIGNAL, true, 16, 0,
                 true, false},
        SendCase{"Gather", 0, false, 1000, 0, false, true},
        SendCase{"FenceWakeup", QRV_TL_SEND_FLAG_FENCE | QRV_TL_SEND_FLAG_WAKEUP, false, 100,
                 IBV_EXP_SEND_FENCE | IBV_EXP_SEND_SOLICITED, false, true},
        /* the flushing operation of a disconnect: reported, and no control
         * follows it */
        SendCase{"SyncFlush", QRV_TL_SEND_FLAG_SYNC | QRV_TL_SEND_FLAG_FLUSH, false, 40, 0, true,
                 false},
        /* a zero-copy send without SIGNAL waits for a later completion */
        SendCase{"ZcopyUnsignalled", QRV_TL_SEND_FLAG_ZCOPY, false, 40, 0, false, false}),
    [](const ::testing::TestParamInfo<SendCase> &i) { return std::string(i.param.name); });

/* Packets near the inline limit: the channel never offers more inline room
 * than both the adapter's grant and the inline buffers hold. */
TEST(RcInline, RoomFitsTheGrantAndTheBuffers)
{
    qrv_test::ScopedEnv env{{"QRV_RC_TX_MAX_INLINE", "128"}};
    RcLoopback lb;
    ASSERT_EQ(QRV_OK, lb.open_status);
    qrv_wyn_ep_t *ep = lb.wyn();

    EXPECT_LE(lb.channel()->max_inline + 4, lb.rc()->super.inline_granted);
    EXPECT_LE(lb.channel()->max_inline + 4, ep->tx.inline_room);

    std::vector<std::unique_ptr<SendOp>> ops;
    for (unsigned size : {lb.channel()->max_inline - 1, lb.channel()->max_inline}) {
        ops.push_back(std::make_unique<SendOp>(lb.channel(), std::string(size, 'i'), true));
        lb.conn->post(*ops.back());
    }
    ASSERT_TRUE(lb.ep.progress_until([&] { return lb.proto.packets.size() == ops.size(); }));
    for (size_t i = 0; i < ops.size(); ++i) {
        EXPECT_TRUE(qrv_test::SameBytes(ops[i]->payload, lb.proto.packets[i].data));
    }
}

/* A batch cut by the budget continues where it stopped; with a moderation
 * above what 8 bits count, completions still come and cover every request. */
TEST(RcSignalling, EveryRequestIsCoveredByACompletion)
{
    /* no ring: its controls would be signalled requests of their own */
    qrv_test::ScopedEnv env{{"QRV_RC_CQ_MODERATION", "300"},
                            {"QRV_RC_TX_QUEUE_LEN", "1024"},
                            {"QRV_RC_TX_BATCH", "7"},
                            {"QRV_RC_USE_EAGER_RDMA", "n"}};
    RcLoopback lb;
    ASSERT_EQ(QRV_OK, lb.open_status);
    ASSERT_EQ(300u, lb.wyn()->tx.elem_signaled);

    const unsigned kOps = 700;
    ASSERT_TRUE(lb.send_burst(kOps, 64, false));
    lb.expect_burst_received();
    unsigned signaled = 0;
    for (const PostedWr &p : g_posted) {
        signaled += !!(p.flags & IBV_EXP_SEND_SIGNALED);
    }
    EXPECT_EQ(kOps / 300, signaled);
    EXPECT_LE(g_posted.size() / 7, g_post_calls);
    /* what no completion covered yet is still counted as in use */
    EXPECT_EQ(lb.wyn()->tx.max_send_wr - kOps % 300, lb.rc()->tx.max_send_wr);

    /* Each completion scores one sampled request for the transport manager
     * (all requests here are alike). */
    ASSERT_TRUE(lb.ep.progress_until([&] { return lb.wyn()->tx.total_sig_outstand == 0; }));
    ASSERT_TRUE(lb.ep.progress_until([&] { return list_is_empty(&lb.wyn()->tx.tm_channels); }));
    uint64_t bytes = 0, total = 0;
    for (const struct ibv_sge &sge : g_posted[0].sge) {
        bytes += sge.length;
    }
    for (const auto &update : lb.proto.tm_updates) {
        EXPECT_EQ(lb.channel()->conn, update.conn);
        total += update.score;
    }
    EXPECT_EQ(signaled * bytes, total);
}

/* Destroying a channel right after unsignalled sends: their buffers and the
 * completion credits all come back. */
TEST(RcTeardown, DrainsAnUnsignalledTail)
{
    RcLoopback lb;
    ASSERT_EQ(QRV_OK, lb.open_status);
    const unsigned credits = lb.wyn()->tx.sd_credits;

    std::vector<std::unique_ptr<SendOp>> ops;
    for (unsigned i = 0; i < 10; ++i) {
        ops.push_back(std::make_unique<SendOp>(lb.channel(), std::string(300, 'u'), false));
        ops.back()->link.op.send.opcode |= QRV_TL_SEND_FLAG_ZCOPY;
        lb.conn->post(*ops.back());
    }
    EXPECT_NE(nullptr, lb.rc()->tx.posted_head);
    lb.conn->close_channel();
    for (auto &op : ops) {
        EXPECT_EQ(1u, op->released);
        EXPECT_EQ(QRV_OK, op->status);
    }
    EXPECT_EQ(credits, lb.wyn()->tx.sd_credits);
    EXPECT_EQ(0u, lb.wyn()->tx.total_sig_outstand);
    EXPECT_EQ(0u, lb.wyn()->num_channels);
}

/* ---- the transport manager's feed ---- */

/* A busy and a quiet connection post before progress polls their
 * completions: each completion scores the connection that posted it, with
 * that connection's own sampled request, so the busy one scores the most
 * (and is the one the manager promotes). */
TEST(RcTransportManager, EachConnectionScoresItsOwnCompletions)
{
    qrv_test::ScopedEnv env{{"QRV_RC_CQ_MODERATION", "1"}, {"QRV_RC_USE_EAGER_RDMA", "n"}};
    ProtoStandIn proto;
    ProtoEp ep;
    ASSERT_EQ(QRV_OK, ep.open(2));
    ASSERT_EQ(QRV_OK, ep.create_tl(QRV_TL_RC));
    qrv_wyn_ep_t *wyn = qrv_wyn_ep(ep.tl_ep(QRV_TL_RC));
    {
        std::vector<std::unique_ptr<SendOp>> ops; /* outlive the channels */
        Conn busy(ep, 0, ep.uuid(0)), quiet(ep, 1, ep.uuid(1));
        ASSERT_EQ(QRV_OK, busy.open_channel(QRV_TL_RC, nullptr));
        ASSERT_EQ(QRV_OK, quiet.open_channel(QRV_TL_RC, nullptr));
        for (int i = 0; i < 8; ++i) {
            ops.push_back(std::make_unique<SendOp>(busy.channel(), std::string(1000, 'b')));
            busy.post(*ops.back());
        }
        ops.push_back(std::make_unique<SendOp>(quiet.channel(), std::string(10, 'q')));
        quiet.post(*ops.back());
        ASSERT_TRUE(ep.progress_until([&] { return proto.packets.size() == ops.size(); }));
        ASSERT_TRUE(ep.progress_until([&] {
            return (wyn->tx.total_sig_outstand == 0) && list_is_empty(&wyn->tx.tm_channels);
        }));

        const uint64_t busy_bytes = 1000 + 4, quiet_bytes = 10 + 4; /* with the header */
        uint64_t busy_score = 0, quiet_score = 0;
        for (const auto &update : proto.tm_updates) {
            if (update.conn == busy.get()) {
                EXPECT_EQ(0u, update.score % busy_bytes) << update.score;
                busy_score += update.score;
            } else {
                EXPECT_EQ(quiet.get(), update.conn);
                EXPECT_EQ(0u, update.score % quiet_bytes) << update.score;
                quiet_score += update.score;
            }
        }
        EXPECT_GE(busy_score, 8 * busy_bytes);
        EXPECT_GE(quiet_score, quiet_bytes);
        EXPECT_GT(busy_score, quiet_score);
    }
    ep.destroy_tl(QRV_TL_RC);
}

/* A channel destroyed while it waits for room in its send queue (after
 * its connection ended what it had queued): the drain's completions resume
 * the waiting channels, and this one must no longer be among them. */
TEST(RcTeardown, LeavesItsPendingQueueBeforeTheDrain)
{
    qrv_test::ScopedEnv env{{"QRV_RC_TX_QUEUE_LEN", "1"},
                            {"QRV_RC_CQ_MODERATION", "1"},
                            {"QRV_RC_USE_EAGER_RDMA", "n"}};
    RcLoopback lb;
    ASSERT_EQ(QRV_OK, lb.open_status);
    const unsigned credits = lb.wyn()->tx.sd_credits;

    std::vector<std::unique_ptr<SendOp>> ops;
    while (!(lb.rc()->super.flags & QRV_WYN_CHANNEL_PENDING_FLAG) && (ops.size() < 4096)) {
        ops.push_back(std::make_unique<SendOp>(lb.channel(), std::string(300, 'p'), false));
        lb.conn->post(*ops.back());
    }
    ASSERT_TRUE(lb.rc()->super.flags & QRV_WYN_CHANNEL_PENDING_SENDS);
    /* what the protocol does when the connection ends: the operations not
     * begun end at once */
    while (!queue_is_empty(&lb.channel()->txq)) {
        qrv_tl_send_op_t *op = queue_pull_elem_non_empty(&lb.channel()->txq, qrv_tl_send_op_t,
                                                         queue);
        op->send.release(op, QRV_ERR_CANCELED);
    }
    lb.conn->close_channel();
    for (auto &op : ops) {
        EXPECT_EQ(1u, op->released);
    }
    EXPECT_EQ(credits, lb.wyn()->tx.sd_credits);
    EXPECT_EQ(0u, lb.wyn()->tx.total_sig_outstand);
}

/* ---- failed requests ---- */

/* Unsignalled inline sends give their buffers back at post time; when they
 * fail (nothing answers), the adapter still reports the failed one and the
 * last flushed one. Those completions must touch no buffer and no credit:
 * the channel fails, and everything comes back exactly once. */
TEST(RcFailedSends, CompletionsOfReturnedBuffersAreIgnored)
{
    qrv_test::ScopedEnv env{{"QRV_RC_USE_EAGER_RDMA", "n"},
                            {"QRV_RC_TIMEOUT", "8"},
                            {"QRV_RC_RETRY_COUNT", "1"}};
    RcLoopback lb;
    ASSERT_EQ(QRV_OK, lb.open_status);
    const unsigned credits = lb.wyn()->tx.sd_credits;
    const unsigned slots   = lb.rc()->tx.max_send_wr;
    const unsigned cached  = lb.wyn()->tx.inline_skbs_count;
    const long rule = SoftdevCtl("inject blackhole:dqpn=" + std::to_string(lb.rc()->tx.qp->qp_num));
    ASSERT_GE(rule, 0);

    std::vector<std::unique_ptr<SendOp>> ops;
    for (unsigned i = 0; i < 5; ++i) {
        ops.push_back(
            std::make_unique<SendOp>(lb.channel(), std::string(16, (char)('a' + i)), true));
        lb.conn->post(*ops.back());
    }
    ASSERT_EQ(5u, g_posted.size());
    for (const PostedWr &p : g_posted) {
        EXPECT_FALSE(p.flags & IBV_EXP_SEND_SIGNALED);
        EXPECT_EQ(0u, p.wr.wr_id) << "an unsignalled inline request names no buffer";
    }
    /* the failed request and the last flushed one */
    EXPECT_TRUE(lb.ep.progress_until([&] { return lb.wyn()->tx.ignored >= 2; }))
        << "ignored " << lb.wyn()->tx.ignored << " packets " << lb.proto.packets.size() << " hits "
        << SoftdevCtl("hits " + std::to_string(rule)) << " errors " << lb.wyn()->tx.errors;
    SoftdevCtl("inject clear");

    EXPECT_TRUE(lb.rc()->super.flags & QRV_WYN_CHANNEL_FAILED);
    ASSERT_EQ(1u, lb.proto.lost.size());
    EXPECT_EQ(QRV_ERR_TIMED_OUT, lb.proto.lost[0].second);
    EXPECT_EQ(credits, lb.wyn()->tx.sd_credits);
    EXPECT_EQ(0u, lb.wyn()->tx.total_sig_outstand);
    EXPECT_EQ(slots, lb.rc()->tx.max_send_wr);
    EXPECT_EQ(nullptr, lb.rc()->tx.posted_head);
    EXPECT_EQ(cached, lb.wyn()->tx.inline_skbs_count);
    for (auto &op : ops) {
        EXPECT_EQ(1u, op->released);
    }
    lb.conn->close_channel();
    EXPECT_EQ(credits, lb.wyn()->tx.sd_credits);
}

/* A peer that stops answering while this side only waits: unsignalled
 * sends that completed on the wire stay on the posted list with nothing to
 * report them, and must not keep the probe that finds the peer gone from
 * being posted. */
TEST(RcFailedSends, ProbeGoesOutBehindCompletedUnsignalledSends)
{
    qrv_test::ScopedEnv env{{"QRV_RC_USE_EAGER_RDMA", "n"},
                            {"QRV_RC_TIMEOUT", "8"},
                            {"QRV_RC_RETRY_COUNT", "1"}};
    RcLoopback lb;
    ASSERT_EQ(QRV_OK, lb.open_status);
    const unsigned credits = lb.wyn()->tx.sd_credits;

    ASSERT_TRUE(lb.send_burst(3, 300, false));
    ASSERT_NE(nullptr, lb.rc()->tx.posted_head) << "no completion covered them yet";
    const long rule = SoftdevCtl("inject blackhole:dqpn=" + std::to_string(lb.rc()->tx.qp->qp_num));
    ASSERT_GE(rule, 0);
    lb.proto.awaits_reply = true;
    EXPECT_TRUE(lb.ep.progress_until([&] { return !lb.proto.lost.empty(); }))
        << "the silent peer was never found out";
    lb.proto.awaits_reply = false;
    EXPECT_GE(SoftdevCtl("hits " + std::to_string(rule)), 1);
    SoftdevCtl("inject clear");
    ASSERT_EQ(1u, lb.proto.lost.size());
    EXPECT_EQ(QRV_ERR_TIMED_OUT, lb.proto.lost[0].second);
    EXPECT_TRUE(lb.ep.progress_until([&] { return lb.rc()->tx.posted_head == nullptr; }));
    EXPECT_EQ(credits, lb.wyn()->tx.sd_credits);
    for (auto &op : lb.burst) {
        EXPECT_EQ(1u, op->released);
    }
}

/* A queue pair that went to error without telling (no event, no error
 * completion) only flushes what it is given: the flush of the probe of a
 * waiting connection fails the channel. */
TEST(RcPeerFault, FlushThisSideDidNotCauseFailsTheChannel)
{
    qrv_test::ScopedEnv env{{"QRV_RC_USE_EAGER_RDMA", "n"}};
    RcLoopback lb;
    ASSERT_EQ(QRV_OK, lb.open_status);
    const unsigned credits = lb.wyn()->tx.sd_credits;
    struct ibv_qp_attr attr;
    memset(&attr, 0, sizeof(attr));
    attr.qp_state = IBV_QPS_ERR;
    ASSERT_EQ(0, ibv_modify_qp(lb.rc()->tx.qp, &attr, IBV_QP_STATE));

    lb.proto.awaits_reply = true;
    EXPECT_TRUE(lb.ep.progress_until([&] { return !lb.proto.lost.empty(); }))
        << "the flushed probes went unnoticed";
    lb.proto.awaits_reply = false;
    ASSERT_EQ(1u, lb.proto.lost.size());
    EXPECT_EQ(QRV_ERR_IO_ERROR, lb.proto.lost[0].second);
    EXPECT_TRUE(lb.ep.progress_until([&] { return lb.rc()->tx.posted_head == nullptr; }));
    EXPECT_EQ(credits, lb.wyn()->tx.sd_credits);
}

/* ---- atomics ---- */

struct AtomicOp {
    struct Link {
        qrv_tl_send_op_t op;
        AtomicOp *self;
    } link;
    uint64_t remote;
    qrv_tl_rkey_t rkey;
    uint64_t compare_add;
    uint64_t operand; /* swap value */
    size_t size;
    uint64_t result    = 0;
    unsigned released  = 0;
    qrv_error_t status = QRV_ERR_LAST;
    void *buffer       = nullptr;

    static AtomicOp *of(qrv_tl_send_op_t *op) { return reinterpret_cast<Link *>(op)->self; }
};

int AtomicXmit(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos, qrv_tl_send_spec_t *spec)
{
    AtomicOp *a = AtomicOp::of(op);

    memcpy(spec->sg_list[0].data, &a->operand, sizeof(a->operand));
    a->buffer                   = spec->sg_list[0].data;
    spec->sg_list[0].length     = a->size;
    spec->sg_list[0].mem_region = nullptr;
    spec->num_sge               = 1;
    spec->remote_vaddr          = a->remote;
    spec->remote.key            = a->rkey;
    spec->compare_add           = a->compare_add;
    return 1;
}

void AtomicRelease(qrv_tl_send_op_t *op, qrv_error_t status)
{
    AtomicOp *a = AtomicOp::of(op);

    memcpy(&a->result, a->buffer, a->size);
    a->status = status;
    ++a->released;
}

struct AtomicCase {
    const char *name;
    unsigned kind;
    size_t size;
    uint64_t before;
    uint64_t compare_add;
    uint64_t operand;
    uint64_t after;
};

void PrintTo(const AtomicCase &c, std::ostream *os)
{
    *os << c.name;
}

class RcAtomics : public ::testing::TestWithParam<AtomicCase> {};

TEST_P(RcAtomics, MaskedFieldsAndResult)
{
    const AtomicCase &c = GetParam();
    RcLoopback lb;
    ASSERT_EQ(QRV_OK, lb.open_status);
    qrv_ib_dev_t *ibdev = qrv_ib_ep(lb.channel()->ep)->ibdev;
    if (!(ibdev->dev_attr.exp_device_cap_flags & IBV_EXP_DEVICE_EXT_ATOMICS)) {
        GTEST_SKIP() << "the adapter has no extended atomics";
    }

    /* the target: registered memory of the same context, reached through
     * the key slot the peer address selected */
    void *target  = nullptr;
    size_t length = 4096;
    ASSERT_EQ(QRV_OK, qrv_mem_map(lb.ep.context(), &target, &length, 0, nullptr, 0));
    qrv_mem_key_t mkey;
    ASSERT_EQ(QRV_OK, qrv_mem_get_key(lb.ep.context(), target, &mkey));
    memcpy((char *)target + 64, &c.before, 8);

    AtomicOp a{};
    a.link.self            = &a;
    a.link.op.send.opcode  = c.kind | QRV_TL_SEND_FLAG_SIGNAL;
    a.link.op.send.xmit_sg = AtomicXmit;
    a.link.op.send.release = AtomicRelease;
    a.remote               = (uintptr_t)target + 64;
    a.rkey                 = qrv_tl_channel_get_peer_atomic_rkey(lb.channel(), &mkey);
    a.compare_add          = c.compare_add;
    a.operand              = c.operand;
    a.size                 = c.size;
    lb.conn->post(&a.link.op);
    ASSERT_TRUE(lb.ep.progress_until([&] { return a.released == 1; }));
    EXPECT_EQ(QRV_OK, a.status);

    ASSERT_EQ(1u, g_posted.size());
    const struct ibv_exp_send_wr &wr = g_posted[0].wr;
    const uint64_t mask              = (c.size == 8) ? ~0ull : ((1ull << (8 * c.size)) - 1);
    EXPECT_TRUE(wr.exp_send_flags & IBV_EXP_SEND_EXT_ATOMIC_INLINE);
    EXPECT_EQ(c.size == 8 ? 3u : 2u, wr.ext_op.masked_atomics.log_arg_sz);
    EXPECT_EQ(a.remote + ibdev->atomic_va_offset, wr.ext_op.masked_atomics.remote_addr);
    EXPECT_EQ((uint32_t)a.rkey, wr.ext_op.masked_atomics.rkey);
    ASSERT_EQ(1u, g_posted[0].sge.size());
    EXPECT_EQ(c.size, g_posted[0].sge[0].length);
    if (c.kind == QRV_TL_SEND_OP_ATOMIC_FADD) {
        EXPECT_EQ(IBV_EXP_WR_EXT_MASKED_ATOMIC_FETCH_AND_ADD, wr.exp_opcode);
        EXPECT_EQ(c.compare_add, wr.ext_op.masked_atomics.wr_data.fetch_add.add_val);
        EXPECT_EQ(1ull << (8 * c.size - 1),
                  wr.ext_op.masked_atomics.wr_data.fetch_add.field_boundary);
    } else {
        EXPECT_EQ(IBV_EXP_WR_EXT_MASKED_ATOMIC_CMP_AND_SWP, wr.exp_opcode);
        EXPECT_EQ(c.kind == QRV_TL_SEND_OP_ATOMIC_SWAP ? 0 : mask,
                  wr.ext_op.masked_atomics.wr_data.cmp_swap.compare_mask);
        EXPECT_EQ(mask, wr.ext_op.masked_atomics.wr_data.cmp_swap.swap_mask);
        EXPECT_EQ(c.operand & mask, wr.ext_op.masked_atomics.wr_data.cmp_swap.swap_val);
    }

    EXPECT_EQ(c.before & mask, a.result) << "old value";
    uint64_t now;
    memcpy(&now, (char *)target + 64, 8);
    EXPECT_EQ(c.after, now);
    EXPECT_EQ(QRV_OK, qrv_mem_unmap(lb.ep.context(), target, length, 0));
}

INSTANTIATE_TEST_SUITE_P(
    Table, RcAtomics,
    ::testing::Values(AtomicCase{"Fadd4Wraps", QRV_TL_SEND_OP_ATOMIC_FADD, 4, 0x11111111fffffffeull,
                                 3, 0, 0x1111111100000001ull},
                      AtomicCase{"Fadd8", QRV_TL_SEND_OP_ATOMIC_FADD, 8, 0x00000000fffffffeull, 3,
                                 0, 0x0000000100000001ull},
                      AtomicCase{"Cas4Equal", QRV_TL_SEND_OP_ATOMIC_CAS, 4, 0x2222222200000005ull,
                                 5, 0xabcdef01ull, 0x22222222abcdef01ull},
                      AtomicCase{"Cas4Differs", QRV_TL_SEND_OP_ATOMIC_CAS, 4, 0x2222222200000005ull,
                                 6, 0xabcdef01ull, 0x2222222200000005ull},
                      AtomicCase{"Cas8Equal", QRV_TL_SEND_OP_ATOMIC_CAS, 8, 7, 7,
                                 0x0102030405060708ull, 0x0102030405060708ull},
                      AtomicCase{"Swap8", QRV_TL_SEND_OP_ATOMIC_SWAP, 8, 9, 0,
                                 0x1122334455667788ull, 0x1122334455667788ull}),
    [](const ::testing::TestParamInfo<AtomicCase> &i) { return std::string(i.param.name); });

/* ---- request traces ---- */

std::string Printed(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

std::string Printed(const char *fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    return buf;
}

/* At the data level every one-sided request leaves a line with what it asks
 * of the peer's memory, as a SEND leaves its packet. */
TEST(RcTrace, OneSidedRequestsAreTraced)
{
    if (!qrv_test::LogLevelBuilt(QRV_LOG_LEVEL_TRACE_DATA)) {
        GTEST_SKIP() << "this build has no data-level lines";
    }
    RcLoopback lb;
    ASSERT_EQ(QRV_OK, lb.open_status);
    qrv_ib_dev_t *ibdev = qrv_ib_ep(lb.channel()->ep)->ibdev;
    bool masked         = ibdev->dev_attr.exp_device_cap_flags & IBV_EXP_DEVICE_EXT_ATOMICS;
    void *target        = nullptr;
    size_t length       = 4096;
    ASSERT_EQ(QRV_OK, qrv_mem_map(lb.ep.context(), &target, &length, 0, nullptr, 0));
    qrv_mem_key_t mkey;
    ASSERT_EQ(QRV_OK, qrv_mem_get_key(lb.ep.context(), target, &mkey));
    const uint64_t remote    = (uintptr_t)target + 64;
    const qrv_tl_rkey_t key  = qrv_tl_channel_get_peer_rkey(lb.channel(), &mkey);
    const qrv_tl_rkey_t akey = qrv_tl_channel_get_peer_atomic_rkey(lb.channel(), &mkey);
    const uint64_t avaddr    = remote + ibdev->atomic_va_offset;
    struct TraceCase {
        unsigned kind;
        qrv_tl_rkey_t rkey;
        std::string line;
    } cases[] = {
        {QRV_TL_SEND_OP_RDMA_WRITE, key,
         Printed("RDMA WRITE remote_vaddr 0x%lx rkey 0x%x length 8", (unsigned long)remote,
                 (uint32_t)key)},
        {QRV_TL_SEND_OP_RDMA_READ, key,
         Printed("RDMA READ remote_vaddr 0x%lx rkey 0x%x length 8", (unsigned long)remote,
                 (uint32_t)key)},
        {QRV_TL_SEND_OP_ATOMIC_FADD, akey,
         masked ? Printed("ATOMIC_MASKED_FETCH_AND_ADD remote_vaddr 0x%lx rkey 0x%x log_arg_sz 3 "
                          "add 0x5/8000000000000000 length 8",
                          (unsigned long)avaddr, (uint32_t)akey)
                : Printed("ATOMIC_FETCH_AND_ADD remote_vaddr 0x%lx rkey 0x%x add 0x5 length 8",
                          (unsigned long)avaddr, (uint32_t)akey)},
        {QRV_TL_SEND_OP_ATOMIC_CAS, akey,
         masked ? Printed("ATOMIC_MASKED_CMP_AND_SWP remote_vaddr 0x%lx rkey 0x%x log_arg_sz 3 "
                          "compare 0x5/ffffffffffffffff swap 0x9/ffffffffffffffff length 8",
                          (unsigned long)avaddr, (uint32_t)akey)
                : Printed("ATOMIC_CMP_AND_SWP remote_vaddr 0x%lx rkey 0x%x compare 0x5 length 8",
                          (unsigned long)avaddr, (uint32_t)akey)},
    };

    qrv_test::LogCapture log(QRV_LOG_LEVEL_TRACE_DATA);
    for (const TraceCase &c : cases) {
        AtomicOp a{};
        a.link.self           = &a;
        a.link.op.send.opcode = c.kind | QRV_TL_SEND_FLAG_SIGNAL |
                                (c.kind == QRV_TL_SEND_OP_RDMA_READ ? QRV_TL_SEND_FLAG_ZCOPY : 0);
        a.link.op.send.xmit_sg = AtomicXmit;
        a.link.op.send.release = AtomicRelease;
        a.remote               = remote;
        a.rkey                 = c.rkey;
        a.compare_add          = 5;
        a.operand              = 9;
        a.size                 = 8;
        lb.conn->post(&a.link.op);
        EXPECT_TRUE(lb.ep.progress_until([&] { return a.released == 1; })) << c.line;
        EXPECT_EQ(QRV_OK, a.status) << c.line;
    }
    const std::string &text = log.text();
    for (const TraceCase &c : cases) {
        EXPECT_NE(std::string::npos, text.find(c.line)) << c.line << "\n" << text;
    }
    EXPECT_EQ(QRV_OK, qrv_mem_unmap(lb.ep.context(), target, length, 0));
}

/* ---- the endpoint's clamps ---- */

struct ClampCase {
    const char *name;
    std::vector<std::pair<const char *, const char *>> env;
    std::function<void(const qrv_wyn_ep_t *)> check;
};

void PrintTo(const ClampCase &c, std::ostream *os)
{
    *os << c.name;
}

class RcClamps : public ::testing::TestWithParam<ClampCase> {};

TEST_P(RcClamps, CorrectedValues)
{
    const ClampCase &c = GetParam();
    qrv_test::ScopedEnv env;
    for (const auto &v : c.env) {
        env.set(v.first, v.second);
    }
    ProtoEp ep;
    ASSERT_EQ(QRV_OK, ep.open());
    ASSERT_EQ(QRV_OK, ep.create_tl(QRV_TL_RC));
    c.check(qrv_wyn_ep(ep.tl_ep(QRV_TL_RC)));
    ep.destroy_tl(QRV_TL_RC);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RcClamps,
    ::testing::Values(
        ClampCase{"TxQueueLenZero",
                  {{"QRV_RC_TX_QUEUE_LEN", "0"}},
                  [](const qrv_wyn_ep_t *ep) { EXPECT_EQ(1u, ep->tx.queue_len); }},
        ClampCase{"ModerationAboveQueue",
                  {{"QRV_RC_TX_QUEUE_LEN", "2"}, {"QRV_RC_CQ_MODERATION", "64"}},
                  [](const qrv_wyn_ep_t *ep) { EXPECT_EQ(1u, ep->tx.elem_signaled); }},
        ClampCase{"ModerationZero",
                  {{"QRV_RC_CQ_MODERATION", "0"}},
                  [](const qrv_wyn_ep_t *ep) { EXPECT_EQ(1u, ep->tx.elem_signaled); }},
        ClampCase{"SmallFillAndQueue",
                  {{"QRV_RC_RX_SRQ_FILL_SIZE", "8"}, {"QRV_RC_RX_QUEUE_LEN", "10"}},
                  [](const qrv_wyn_ep_t *ep) {
                      EXPECT_EQ(16u, ep->rx.srq_fill_size);
                      EXPECT_EQ(16u, ep->rx.queue_len);
                      EXPECT_EQ(8u, ep->rx.srq_limit);
                  }},
        ClampCase{"LimitIsHalfASmallFill",
                  {{"QRV_RC_RX_SRQ_FILL_SIZE", "20"}, {"QRV_RC_RX_QUEUE_LEN", "100"}},
                  [](const qrv_wyn_ep_t *ep) { EXPECT_EQ(10u, ep->rx.srq_limit); }},
        ClampCase{"LimitOfADefaultFill",
                  {},
                  [](const qrv_wyn_ep_t *ep) {
                      EXPECT_EQ(32u, ep->rx.srq_limit);
                      EXPECT_EQ(1024u, ep->rx.thresh);
                  }},
        ClampCase{"QueuePairAttributes",
                  {{"QRV_RC_MIN_RNR_TIMER", "40"},
                   {"QRV_RC_TIMEOUT", "40"},
                   {"QRV_RC_RETRY_COUNT", "9"},
                   {"QRV_RC_RNR_RETRY", "9"}},
                  [](const qrv_wyn_ep_t *ep) {
                      EXPECT_EQ(16u, ep->config.min_rnr_timer);
                      EXPECT_EQ(31u, ep->config.timeout);
                      EXPECT_EQ(7u, ep->config.retry_count);
                      EXPECT_EQ(7u, ep->config.rnr_retry);
                  }},
        ClampCase{"ProgressNeverZero",
                  {{"QRV_RC_RX_POLL_BATCH", "0"}, {"QRV_RC_TX_PROGRESS_COUNT", "0"}},
                  [](const qrv_wyn_ep_t *ep) {
                      EXPECT_EQ(1u, ep->rx.poll_batch);
                      EXPECT_EQ(1u, ep->tx.progress_count);
                  }},
        ClampCase{"ResizeFactorNeverShrinks",
                  {{"QRV_RC_RX_SRQ_RESIZE_FACTOR", "0.5"}},
                  [](const qrv_wyn_ep_t *ep) { EXPECT_EQ(1.0, ep->rx.srq_resize_factor); }},
        ClampCase{"ResizeFactorNegative",
                  {{"QRV_RC_RX_SRQ_RESIZE_FACTOR", "-2"}},
                  [](const qrv_wyn_ep_t *ep) { EXPECT_EQ(1.0, ep->rx.srq_resize_factor); }},
        ClampCase{"ExplicitPathMtu",
                  {{"QRV_RC_PATH_MTU", "1024"}},
                  [](const qrv_wyn_ep_t *ep) { EXPECT_EQ(IBV_MTU_1024, ep->path_mtu); }}),
    [](const ::testing::TestParamInfo<ClampCase> &i) { return std::string(i.param.name); });

/* A failure late in the endpoint's set-up undoes the earlier steps (the
 * sanitizer's leak check and the memory tracker see what is left). */
TEST(RcEndpoint, FailedInitLeavesNothing)
{
    {
        qrv_test::ScopedEnv env{{"QRV_RC_TX_CQ_SIZE", "0"}};
        ProtoEp ep;
        ASSERT_EQ(QRV_OK, ep.open());
        EXPECT_EQ(QRV_ERR_IO_ERROR, ep.create_tl(QRV_TL_RC));
        EXPECT_EQ(nullptr, ep.tl_ep(QRV_TL_RC));
    }
    {
        /* channels could not carry the protocol's largest packet */
        qrv_test::ScopedEnv env{{"QRV_RC_MSS", "64"}};
        ProtoEp ep;
        ASSERT_EQ(QRV_OK, ep.open());
        EXPECT_EQ(QRV_ERR_INVALID_PARAM, ep.create_tl(QRV_TL_RC));
    }
}

/* ---- channel creation and connection ---- */

/* The peer's adapter index selects a slot of its memory keys. */
TEST(RcConnect, RefusesAnAdapterIndexOutOfRange)
{
    ProtoStandIn proto;
    ProtoEp ep;
    ASSERT_EQ(QRV_OK, ep.open());
    ASSERT_EQ(QRV_OK, ep.create_tl(QRV_TL_RC));
    {
        Conn conn(ep, 0, ep.uuid(0));
        ASSERT_EQ(QRV_OK, conn.create_channel(QRV_TL_RC));
        std::string address = conn.address();
        qrv_rc_channel_addr_t addr;
        ASSERT_EQ(sizeof(addr), address.size());
        memcpy(&addr, address.data(), sizeof(addr));
        addr.dev_index = QRV_IB_MAX_DEVICES;
        EXPECT_EQ(QRV_ERR_INVALID_ADDR,
                  conn.connect_channel(std::string((const char *)&addr, sizeof(addr))));
    }
    ep.destroy_tl(QRV_TL_RC);
}

struct LimitCase {
    const char *name;
    const char *tls;
    const char *qp_limit;
    int replacement;
    qrv_error_t third; /* the third channel's creation */
    const char *tx_max_bufs = "-1";
};

void PrintTo(const LimitCase &c, std::ostream *os)
{
    *os << c.name;
}

class RcQpLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(RcQpLimit, ThirdChannel)
{
    const LimitCase &c = GetParam();
    qrv_test::ScopedEnv env{{"QRV_TLS", c.tls},
                            {"QRV_RC_QP_LIMIT", c.qp_limit},
                            {"QRV_RC_TX_MAX_BUFS", c.tx_max_bufs}};
    ProtoEp ep;
    ASSERT_EQ(QRV_OK, ep.open());
    ASSERT_EQ(QRV_OK, ep.create_tl(QRV_TL_RC));
    qrv_tl_ep_t *tl_ep = ep.tl_ep(QRV_TL_RC);
    std::vector<qrv_tl_channel_t *> channels(2, nullptr);
    qrv_tl_channel_t *third = nullptr;

    qrv_async_block(&ep.context()->async);
    for (auto &ch : channels) {
        EXPECT_EQ(QRV_OK, tl_ep->tl->channel_create(tl_ep, nullptr, 0, nullptr, &ch));
    }
    EXPECT_EQ(c.third, tl_ep->tl->channel_create(tl_ep, nullptr, c.replacement, nullptr, &third));
    for (auto *ch : channels) {
        if (ch != nullptr) {
            tl_ep->tl->channel_destroy(ch);
        }
    }
    if (third != nullptr) {
        tl_ep->tl->channel_destroy(third);
    }
    qrv_async_unblock(&ep.context()->async);
    ep.destroy_tl(QRV_TL_RC);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RcQpLimit,
    ::testing::Values(LimitCase{"WithUd", "rc,ud", "2", 0, QRV_ERR_EXCEEDS_LIMIT},
                      LimitCase{"Replacement", "rc,ud", "2", 1, QRV_OK},
                      LimitCase{"RcAlone", "self,shm,rc", "2", 0, QRV_OK},
                      /* the send pool was sized for the limit's queue pairs */
                      LimitCase{"RcAloneWithALimitedSendPool", "self,shm,rc", "2", 0,
                                QRV_ERR_EXCEEDS_LIMIT, "2000"},
                      LimitCase{"Unlimited", "rc,ud", "-1", 0, QRV_OK}),
    [](const ::testing::TestParamInfo<LimitCase> &i) { return std::string(i.param.name); });

/* ---- the shared receive queue ---- */

/* A burst beyond the first fill raises the limit event; the queue grows to
 * its capacity (the factor multiplies the capacity) and no limit is armed
 * any more. Nothing is lost meanwhile: senders ride receiver-not-ready
 * retries. */
TEST(RcReceiveQueue, GrowsAfterTheLimitEvent)
{
    qrv_test::ScopedEnv env{{"QRV_RC_RX_SRQ_FILL_SIZE", "16"},
                            {"QRV_RC_RX_QUEUE_LEN", "256"},
                            {"QRV_RC_RNR_RETRY", "7"},
                            {"QRV_RC_MIN_RNR_TIMER", "1"}};
    RcLoopback lb;
    ASSERT_EQ(QRV_OK, lb.open_status);
    ASSERT_EQ(8u, lb.wyn()->rx.srq_limit);

    ASSERT_TRUE(lb.send_burst(200, 32, true));
    lb.expect_burst_received();
    EXPECT_EQ(256u, lb.wyn()->rx.srq_fill_size);
    EXPECT_EQ(192u, lb.wyn()->rx.thresh);
}

} // namespace

/* ---- in-order delivery ---- */

namespace {

struct FakeSeg {
    qrv_proto_recv_seg_t seg;
    uint8_t bytes[64];
    bool released = false;
};

void FakeSegRelease(void *seg)
{
    reinterpret_cast<FakeSeg *>(seg)->released = true;
}

/* A packet of type and psn carrying text, as the receive path hands it on. */
void Deliver(RcLoopback &lb, FakeSeg &f, unsigned type, unsigned psn, const std::string &text)
{
    qrv_wyn_net_header_t neth;

    static_assert(offsetof(FakeSeg, seg) == 0, "the segment leads");
    neth.type_credits = (uint16_t)type;
    neth.psn          = (qrv_wyn_psn_t)psn;
    memcpy(f.bytes, &neth, sizeof(neth));
    memcpy(f.bytes + sizeof(neth), text.data(), text.size());
    f.seg.release = FakeSegRelease;
    f.seg.data    = f.bytes;
    f.seg.len     = (uint32_t)(sizeof(neth) + text.size());
    qrv_async_block(&lb.ep.context()->async);
    qrv_wyn_process_recv_packet(&lb.rc()->super, (qrv_wyn_net_header_t *)f.bytes, &f.seg);
    qrv_async_unblock(&lb.ep.context()->async);
}

} // namespace

/* Packets 5, 7, 6 (5 expected): 5 is delivered, 7 held, then 6 and 7; the
 * sequence wraps from 65535 to 0. A channel destroyed while it holds a
 * packet gives it back. */
TEST(RcReceive, DeliversInSequenceAndHoldsEarlyPackets)
{
    RcLoopback lb;
    ASSERT_EQ(QRV_OK, lb.open_status);
    FakeSeg segs[6];

    lb.rc()->super.rx.psn = 5;
    Deliver(lb, segs[0], QRV_WYN_PACKET_REG, 5, "five");
    Deliver(lb, segs[1], QRV_WYN_PACKET_REG, 7, "seven");
    ASSERT_EQ(1u, lb.proto.packets.size());
    Deliver(lb, segs[2], QRV_WYN_PACKET_REG, 6, "six");
    ASSERT_EQ(3u, lb.proto.packets.size());
    EXPECT_EQ("five", lb.proto.packets[0].data);
    EXPECT_EQ("six", lb.proto.packets[1].data);
    EXPECT_EQ("seven", lb.proto.packets[2].data);

    lb.rc()->super.rx.psn = 65535;
    Deliver(lb, segs[3], QRV_WYN_PACKET_REG, 0, "zero");
    Deliver(lb, segs[4], QRV_WYN_PACKET_REG, 65535, "last");
    ASSERT_EQ(5u, lb.proto.packets.size());
    EXPECT_EQ("last", lb.proto.packets[3].data);
    EXPECT_EQ("zero", lb.proto.packets[4].data);

    Deliver(lb, segs[5], QRV_WYN_PACKET_REG, 9, "early");
    EXPECT_FALSE(segs[5].released);
    lb.conn->close_channel();
    EXPECT_TRUE(segs[5].released);
    EXPECT_EQ(5u, lb.proto.packets.size());
}

/* Controls are consumed by the transport: a ring announcement is recorded
 * once and only when whole; a packet of a type no peer sends is dropped. */
TEST(RcReceive, ControlsAndUnknownTypes)
{
    RcLoopback lb;
    ASSERT_EQ(QRV_OK, lb.open_status);
    qrv_wyn_channel_t *channel = &lb.rc()->super;
    FakeSeg segs[4];
    uint64_t base = 0x1000;
    uint32_t rkey = 0x77;
    std::string body((const char *)&base, 8);
    body.append((const char *)&rkey, 4);

    Deliver(lb, segs[0], QRV_WYN_PACKET_RDMA_RQ, 0, body.substr(0, 6));
    EXPECT_EQ(0u, channel->eager_rdma_remote.base) << "a short announcement";
    Deliver(lb, segs[1], QRV_WYN_PACKET_RDMA_RQ, 0, body);
    EXPECT_EQ(base, channel->eager_rdma_remote.base);
    EXPECT_EQ(rkey, channel->eager_rdma_remote.rkey);
    base = 0x2000;
    body.replace(0, 8, (const char *)&base, 8);
    Deliver(lb, segs[2], QRV_WYN_PACKET_RDMA_RQ, 0, body);
    EXPECT_EQ(0x1000u, channel->eager_rdma_remote.base) << "recorded once";
    Deliver(lb, segs[3], QRV_WYN_PACKET_NOP, 0, "x");
    for (FakeSeg &f : segs) {
        EXPECT_TRUE(f.released);
    }
    EXPECT_TRUE(lb.proto.packets.empty());
    EXPECT_EQ(0, channel->rx.psn);
    /* one token per slot: both sides size their rings alike */
    EXPECT_EQ(lb.wyn()->eager_rdma.buffs_num, channel->eager_rdma_remote.tokens);
}

/* ---- a fault the peer caused ---- */

/* An atomic that the target's adapter refuses (no such key) fails the
 * requester's request and takes the target's queue pair to error as well:
 * the target learns of it only from the queue pair's error event, and its
 * connection must end rather than wait for ever. Two channels of one
 * endpoint, connected to each other. */
TEST(RcPeerFault, RefusedRequestEndsTheConnectionAtBothEnds)
{
    qrv_test::ScopedEnv env{{"QRV_RC_USE_EAGER_RDMA", "n"}};
    ProtoStandIn proto;
    ProtoEp ep;
    ASSERT_EQ(QRV_OK, ep.open(2));
    ASSERT_EQ(QRV_OK, ep.create_tl(QRV_TL_RC));
    {
        Conn requester(ep, 0, ep.uuid(1), "target");
        Conn target(ep, 1, ep.uuid(0), "requester");
        ASSERT_EQ(QRV_OK, requester.create_channel(QRV_TL_RC));
        ASSERT_EQ(QRV_OK, target.create_channel(QRV_TL_RC));
        ASSERT_EQ(QRV_OK, requester.connect_channel(target.address()));
        ASSERT_EQ(QRV_OK, target.connect_channel(requester.address()));

        AtomicOp a{};
        a.link.self            = &a;
        a.link.op.send.opcode  = QRV_TL_SEND_OP_ATOMIC_FADD | QRV_TL_SEND_FLAG_SIGNAL;
        a.link.op.send.xmit_sg = AtomicXmit;
        a.link.op.send.release = AtomicRelease;
        a.remote               = 0x10000;
        a.rkey                 = 0xbad0bad;
        a.compare_add          = 1;
        a.size                 = 8;
        requester.post(&a.link.op);
        EXPECT_TRUE(ep.progress_until([&] { return proto.lost.size() == 2; }))
            << proto.lost.size() << " connections lost";
        EXPECT_EQ(1u, a.released);
        EXPECT_EQ(QRV_ERR_IO_ERROR, a.status);
        std::set<qrv_proto_conn_t *> lost;
        for (const auto &l : proto.lost) {
            lost.insert(l.first);
            EXPECT_EQ(QRV_ERR_IO_ERROR, l.second);
        }
        EXPECT_EQ((std::set<qrv_proto_conn_t *>{requester.get(), target.get()}), lost);
    }
    ep.destroy_tl(QRV_TL_RC);
}
