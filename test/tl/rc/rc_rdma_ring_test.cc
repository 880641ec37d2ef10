/* Eager RDMA rings of the connected engine, over a loopback RC channel in one
 * process (softdev): the channel announces its ring to itself and then
 * writes its small packets into it. The post call is recorded, so a test
 * sees which packets went by ring write and which by send; the ring's
 * indices and credits are read directly. */
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/log_capture.h"
#include "common/pattern.h"
#include "common/proto_stand_in.h"
#include "common/scoped_env.h"
#include "qrv/core/qrv.h"
#include "qrv/tl/rc/rc.h"

using qrv_test::Conn;
using qrv_test::Pattern;
using qrv_test::ProtoEp;
using qrv_test::ProtoStandIn;
using qrv_test::SendOp;

namespace {

struct Posted {
    int opcode;
    uint32_t rkey;
    uint32_t length;
};

std::vector<Posted> g_ring_posted;

int RecordingRingPost(struct ibv_qp *qp, struct ibv_exp_send_wr *wr, struct ibv_exp_send_wr **bad)
{
    for (struct ibv_exp_send_wr *w = wr; w != nullptr; w = w->next) {
        g_ring_posted.push_back(
            {(int)w->exp_opcode, w->wr.rdma.rkey, (w->num_sge > 0) ? w->sg_list[0].length : 0});
    }
    return qrv_wyn_post_send_verbs(qp, wr, bad);
}

/* RC's table with the post recorded: the engine's post goes through it. */
qrv_wyn_ops_t g_ring_ops;

/* A loopback RC channel whose first received packet creates its ring. */
class RingLoopback {
public:
    using EnvList = std::vector<std::pair<const char *, const char *>>;

    explicit RingLoopback(const EnvList &env = EnvList())
    {
        env_.set("QRV_RC_EAGER_RDMA_THRESHOLD", "1");
        for (const auto &v : env) {
            env_.set(v.first, v.second);
        }
        g_ring_posted.clear();
        if ((open_status = ep.open()) != QRV_OK) {
            return;
        }
        if ((open_status = ep.create_tl(QRV_TL_RC)) != QRV_OK) {
            return;
        }
        g_ring_ops           = *wyn()->ops;
        g_ring_ops.post_send = RecordingRingPost;
        wyn()->ops           = &g_ring_ops;
        conn                 = std::make_unique<Conn>(ep, 0, ep.uuid(0));
        open_status          = conn->open_channel(QRV_TL_RC, nullptr);
    }

    ~RingLoopback()
    {
        conn.reset();
        ep.destroy_tl(QRV_TL_RC);
    }

    qrv_wyn_ep_t *wyn() const { return qrv_wyn_ep(ep.tl_ep(QRV_TL_RC)); }
    qrv_wyn_channel_t *channel() const { return &qrv_rc_channel(conn->channel())->super; }
    qrv_wyn_rdma_pool_t *ring() const { return channel()->eager_rdma_channel; }

    /* Sends one packet and waits until it is delivered. */
    bool send(const std::string &bytes, bool inline_op = false)
    {
        ops.push_back(std::make_unique<SendOp>(conn->channel(), bytes, inline_op));
        size_t before = proto.packets.size();
        conn->post(*ops.back());
        return ep.progress_until([&] { return proto.packets.size() > before; });
    }

    /* One packet over the SRQ creates the ring; its announcement reaches
     * the channel itself, which then holds a token per slot. */
    bool make_ring()
    {
        return send("first") && ep.progress_until([this] {
            return channel()->eager_rdma_remote.tokens == wyn()->eager_rdma.buffs_num;
        });
    }

    /* Whether the last request posted was a write into the ring. */
    bool last_went_by_ring() const
    {
        return !g_ring_posted.empty() && (g_ring_posted.back().opcode == IBV_EXP_WR_RDMA_WRITE) &&
               (g_ring_posted.back().rkey == ring()->rkey);
    }

    qrv_test::ScopedEnv env_;
    ProtoStandIn proto;
    ProtoEp ep;
    std::unique_ptr<Conn> conn;
    std::vector<std::unique_ptr<SendOp>> ops;
    qrv_error_t open_status = QRV_ERR_LAST;
};

/* ---- limits ---- */

struct RingLimitCase {
    const char *name;
    std::vector<std::pair<const char *, const char *>> env;
    unsigned max_channels;
    unsigned buffs_num;
    unsigned buff_length;
    unsigned rd_win;
    const char *warning; /* null: none expected */
};

void PrintTo(const RingLimitCase &c, std::ostream *os)
{
    *os << c.name;
}

class RcRingLimits : public ::testing::TestWithParam<RingLimitCase> {};

TEST_P(RcRingLimits, FromTheOptions)
{
    const RingLimitCase &c = GetParam();
    qrv_test::ScopedEnv env;
    for (const auto &v : c.env) {
        env.set(v.first, v.second);
    }
    ProtoEp ep;
    ASSERT_EQ(QRV_OK, ep.open());
    qrv_test::LogCapture log(QRV_LOG_LEVEL_WARN);
    ASSERT_EQ(QRV_OK, ep.create_tl(QRV_TL_RC));
    const qrv_wyn_ep_t *wyn = qrv_wyn_ep(ep.tl_ep(QRV_TL_RC));
    EXPECT_EQ(c.max_channels, wyn->eager_rdma.max_channels);
    EXPECT_EQ(c.buffs_num, wyn->eager_rdma.buffs_num);
    EXPECT_EQ(c.buff_length, wyn->eager_rdma.buff_length);
    EXPECT_EQ(c.rd_win, wyn->eager_rdma.rd_win);
    ep.destroy_tl(QRV_TL_RC);
    if (c.warning != nullptr) {
        EXPECT_TRUE(log.has(c.warning)) << log.text();
    } else {
        EXPECT_EQ(std::string::npos, log.text().find("WARN")) << log.text();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RcRingLimits,
    ::testing::Values(
        RingLimitCase{"Defaults", {}, 8, 32, 4224, 16, nullptr},
        RingLimitCase{"TooManyChannels",
                      {{"QRV_RC_MAX_RDMA_CHANNELS", "100"}},
                      32,
                      32,
                      4224,
                      16,
                      "MAX_RDMA_CHANNELS value cannot be greater than 32"},
        /* a header reports at most 16383 credits */
        RingLimitCase{"TooManySlots",
                      {{"QRV_RC_EAGER_RDMA_BUFFS_NUM", "20000"}},
                      8,
                      16383,
                      4224,
                      8191,
                      "EAGER_RDMA_BUFFS_NUM value cannot be greater than 16383"},
        RingLimitCase{"FullCreditField",
                      {{"QRV_RC_EAGER_RDMA_BUFFS_NUM", "16384"}},
                      8,
                      16383,
                      4224,
                      8191,
                      "EAGER_RDMA_BUFFS_NUM value cannot be greater than 16383"},
        RingLimitCase{"TooShortSlots",
                      {{"QRV_RC_EAGER_RDMA_BUFF_LEN", "100"}},
                      8,
                      32,
                      256,
                      16,
                      "EAGER_RDMA_BUFF_LEN value cannot be less than 256"},
        RingLimitCase{"ThreeSlots", {{"QRV_RC_EAGER_RDMA_BUFFS_NUM", "3"}}, 8, 3, 4224, 1, nullptr},
        RingLimitCase{"Off", {{"QRV_RC_USE_EAGER_RDMA", "n"}}, 0, 0, 0, 0, nullptr},
        RingLimitCase{"NoChannels", {{"QRV_RC_MAX_RDMA_CHANNELS", "0"}}, 0, 0, 0, 0, nullptr},
        /* the flag could land before the message: no rings at all */
        RingLimitCase{"OutOfOrderPlacement", {{"QRV_RC_OOO_RW", "y"}}, 0, 0, 0, 0, nullptr}),
    [](const ::testing::TestParamInfo<RingLimitCase> &i) { return std::string(i.param.name); });

/* ---- the ring path ---- */

/* Packets that fit a slot with header and footer go into the ring (the test
 * is strict: payload + 9 must stay below the slot length), inline ones too;
 * larger ones go by send. Every byte arrives, in order. */
TEST(RcRing, CarriesWhatFitsASlot)
{
    RingLoopback lb;
    ASSERT_EQ(QRV_OK, lb.open_status);
    ASSERT_TRUE(lb.make_ring());
    ASSERT_EQ(1u, lb.wyn()->eager_rdma.connected);
    const unsigned slot    = lb.wyn()->eager_rdma.buff_length;
    const unsigned inl     = lb.conn->channel()->max_inline;
    const unsigned largest = lb.conn->channel()->max_send;
    ASSERT_GE(largest, slot - 8) << "the slot limit is reachable";

    struct Case {
        size_t size;
        bool inline_op;
        bool by_ring;
    };
    const Case cases[] = {
        {8, true, true},          {inl - 1, true, true},    {inl, true, true},
        {inl + 1, false, true},   {slot - 10, false, true}, {slot - 9, false, false},
        {slot - 8, false, false}, {100, false, true},
    };
    for (const Case &c : cases) {
        std::string bytes = Pattern(c.size, (unsigned)c.size);
        ASSERT_TRUE(lb.send(bytes, c.inline_op)) << "size " << c.size;
        EXPECT_EQ(c.by_ring, lb.last_went_by_ring()) << "size " << c.size;
        EXPECT_TRUE(qrv_test::SameBytes(bytes, lb.proto.packets.back().data)) << "size " << c.size;
    }
}

/* Every slot delivered and held at once (a burst of unexpected messages):
 * the ring must still tell full from empty, give the slots back in ring
 * order as they are released (2 and 1 wait for 0), report them, and take
 * ring writes again. */
TEST(RcRing, HeldBurstGivesSlotsBackInRingOrder)
{
    RingLoopback lb(RingLoopback::EnvList{{"QRV_RC_EAGER_RDMA_BUFFS_NUM", "4"}});
    ASSERT_EQ(QRV_OK, lb.open_status);
    ASSERT_TRUE(lb.make_ring());
    qrv_wyn_rdma_pool_t *ring = lb.ring();

    lb.proto.hold = true;
    for (unsigned i = 0; i < 4; ++i) {
        ASSERT_TRUE(lb.send(Pattern(40, i)));
        EXPECT_TRUE(lb.last_went_by_ring()) << "packet " << i;
    }
    std::vector<qrv_proto_recv_seg_t *> segs = lb.proto.take_held();
    ASSERT_EQ(4u, segs.size());
    EXPECT_EQ(4u, ring->held);
    EXPECT_EQ(ring->head, ring->tail) << "full looks like empty by the indices alone";
    EXPECT_EQ(0u, lb.channel()->eager_rdma_remote.tokens);

    lb.proto.hold = false;
    segs[2]->release(segs[2]);
    segs[1]->release(segs[1]);
    EXPECT_EQ(0u, ring->credits);
    EXPECT_EQ(4u, ring->held);
    segs[0]->release(segs[0]);
    /* three slots back, more than rd_win (2): a credits control took them */
    EXPECT_EQ(1u, ring->held);
    EXPECT_EQ(0u, ring->credits);
    ASSERT_TRUE(lb.ep.progress_until([&] { return lb.channel()->eager_rdma_remote.tokens == 3; }));
    segs[3]->release(segs[3]);
    EXPECT_EQ(1u, ring->credits) << "within rd_win: left for the next header";

    for (unsigned i = 0; i < 8; ++i) {
        std::string bytes = Pattern(64, 10 + i);
        ASSERT_TRUE(lb.send(bytes));
        EXPECT_TRUE(lb.last_went_by_ring()) << "packet " << i << " after the burst";
        EXPECT_EQ(bytes, lb.proto.packets.back().data);
    }
}

/* Destroying the channel while the protocol holds two of its slots leaves
 * those two segments valid (copied out) until they are released. */
TEST(RcRing, HeldSlotsOutliveTheChannel)
{
    RingLoopback lb;
    ASSERT_EQ(QRV_OK, lb.open_status);
    ASSERT_TRUE(lb.make_ring());

    lb.proto.hold           = true;
    const std::string first = Pattern(300, 1), second = Pattern(77, 2);
    ASSERT_TRUE(lb.send(first));
    ASSERT_TRUE(lb.last_went_by_ring());
    ASSERT_TRUE(lb.send(second));
    std::vector<qrv_proto_recv_seg_t *> segs = lb.proto.take_held();
    ASSERT_EQ(2u, segs.size());

    lb.conn->close_channel();
    EXPECT_EQ(0u, lb.wyn()->eager_rdma.connected);
    /* the ring's memory goes to the next ring: scribble over it */
    ASSERT_EQ(QRV_OK, lb.conn->open_channel(QRV_TL_RC, nullptr));
    lb.proto.hold = false;
    ASSERT_TRUE(lb.make_ring());
    for (unsigned i = 0; i < 40; ++i) {
        ASSERT_TRUE(lb.send(std::string(200, 'z')));
    }
    EXPECT_EQ(first, std::string((const char *)segs[0]->data, segs[0]->len));
    EXPECT_EQ(second, std::string((const char *)segs[1]->data, segs[1]->len));
    for (qrv_proto_recv_seg_t *seg : segs) {
        seg->release(seg);
    }
}

/* A footer whose size puts the message outside its slot (or leaves no room
 * for a header) is dropped with a line; the slot still comes back as a
 * credit, and later packets go on through the ring. */
TEST(RcRing, DropsSlotsWithABadFooter)
{
    RingLoopback lb;
    ASSERT_EQ(QRV_OK, lb.open_status);
    ASSERT_TRUE(lb.make_ring());
    qrv_wyn_ep_t *ep          = lb.wyn();
    qrv_wyn_channel_t *ch     = lb.channel();
    qrv_wyn_rdma_pool_t *ring = lb.ring();
    const size_t delivered    = lb.proto.packets.size();

    unsigned dropped = 0;
    for (uint32_t size : {ep->eager_rdma.buff_length - 4, 0xffffffffu, 3u}) {
        /* what a broken peer writes: the footer alone, into the next slot */
        uint8_t *slot_end = ring->slots + (size_t)ep->eager_rdma.buff_length * (ring->head + 1);
        qrv_wyn_rdma_footer_t footer = {size, QRV_WYN_RDMA_FLAG_FULL};
        qrv_test::LogCapture log(QRV_LOG_LEVEL_ERROR);
        memcpy(slot_end - sizeof(footer), &footer, sizeof(footer));
        if (++ch->eager_rdma_remote.head == ep->eager_rdma.buffs_num) {
            ch->eager_rdma_remote.head = 0;
        }
        --ch->eager_rdma_remote.tokens;
        ++dropped;
        ASSERT_TRUE(lb.ep.progress_until([&] {
            return (ep->eager_rdma.dropped == dropped) && (ring->held == 0);
        })) << "size "
            << size;
        EXPECT_EQ(dropped, ring->credits) << "the slot came back";
        /* logged once per power of two of the count */
        if (qrv_test::LogLevelBuilt(QRV_LOG_LEVEL_ERROR)) {
            EXPECT_EQ(dropped != 3, log.has("dropped an eager RDMA slot")) << log.text();
        }
    }
    EXPECT_EQ(delivered, lb.proto.packets.size());
    EXPECT_EQ(3u, ep->eager_rdma.dropped);

    std::string bytes = Pattern(500, 5);
    ASSERT_TRUE(lb.send(bytes));
    EXPECT_TRUE(lb.last_went_by_ring());
    EXPECT_EQ(bytes, lb.proto.packets.back().data);
}

/* Releases past the read window while the channel cannot post queue one
 * credits control, not one per release. */
TEST(RcRing, QueuesOneCreditsControl)
{
    RingLoopback lb;
    ASSERT_EQ(QRV_OK, lb.open_status);
    ASSERT_TRUE(lb.make_ring());
    ASSERT_TRUE(lb.ep.progress_until([&] { return lb.wyn()->tx.total_sig_outstand == 0; }));
    qrv_wyn_ep_t *ep       = lb.wyn();
    const unsigned credits = ep->tx.sd_credits;

    qrv_async_block(&lb.ep.context()->async);
    ep->tx.sd_credits = 0;
    for (unsigned i = 0; i < 5; ++i) {
        qrv_wyn_channel_send_ctrl(lb.channel(), QRV_WYN_EP_CONTROL_RDMA_CREDITS);
    }
    size_t queued = 0;
    qrv_wyn_send_ctrl_t *ctrl;
    queue_for_each(ctrl, &lb.channel()->ctrls_pending, pending)
    {
        ++queued;
    }
    EXPECT_EQ(1u, queued);
    EXPECT_TRUE(lb.channel()->flags & QRV_WYN_CHANNEL_PENDING_CONTROL);
    ep->tx.sd_credits = credits;
    qrv_async_unblock(&lb.ep.context()->async);
}

/* With out-of-order placement no ring is made and a peer's announcement is
 * not used: everything goes through the shared receive queue. */
TEST(RcRing, NoneWithOutOfOrderPlacement)
{
    RingLoopback lb(RingLoopback::EnvList{{"QRV_RC_OOO_RW", "y"}});
    ASSERT_EQ(QRV_OK, lb.open_status);
    for (unsigned i = 0; i < 20; ++i) {
        ASSERT_TRUE(lb.send(Pattern(1000, i)));
        EXPECT_EQ(IBV_EXP_WR_SEND, g_ring_posted.back().opcode);
    }
    EXPECT_EQ(0u, lb.wyn()->eager_rdma.connected);
    EXPECT_EQ(0u, lb.channel()->eager_rdma_remote.base);
}

} // namespace

/* With MAX_RDMA_CHANNELS rings in use, further channels stay on the shared
 * receive queue and their receives do not count toward the threshold; once
 * a ring is destroyed the next busy channel gets it. Data is intact on
 * every channel. */
TEST(RcRing, OneRingAmongThreeChannels)
{
    qrv_test::ScopedEnv env{{"QRV_RC_MAX_RDMA_CHANNELS", "1"},
                            {"QRV_RC_EAGER_RDMA_THRESHOLD", "2"}};
    ProtoStandIn proto;
    ProtoEp ep;
    ASSERT_EQ(QRV_OK, ep.open(3));
    ASSERT_EQ(QRV_OK, ep.create_tl(QRV_TL_RC));
    qrv_wyn_ep_t *wyn = qrv_wyn_ep(ep.tl_ep(QRV_TL_RC));
    std::vector<std::unique_ptr<Conn>> conns;
    std::vector<std::unique_ptr<SendOp>> ops;
    for (unsigned i = 0; i < 3; ++i) {
        conns.push_back(std::make_unique<Conn>(ep, i, ep.uuid(i)));
        ASSERT_EQ(QRV_OK, conns.back()->open_channel(QRV_TL_RC, nullptr));
    }
    auto wyn_channel = [&](unsigned i) { return qrv_wyn_channel(conns[i]->channel()); };
    auto send_round  = [&](unsigned round) {
        for (unsigned i = 0; i < conns.size(); ++i) {
            if (conns[i]->channel() == nullptr) {
                continue;
            }
            ops.push_back(
                 std::make_unique<SendOp>(conns[i]->channel(), Pattern(200 + i, round * 3 + i)));
            size_t before = proto.packets.size();
            conns[i]->post(*ops.back());
            ASSERT_TRUE(ep.progress_until([&] { return proto.packets.size() > before; }));
            EXPECT_EQ(ops.back()->payload, proto.packets.back().data) << "channel " << i;
        }
    };

    for (unsigned round = 0; round < 10; ++round) {
        send_round(round);
    }
    EXPECT_EQ(1u, wyn->eager_rdma.connected);
    EXPECT_NE(nullptr, wyn_channel(0)->eager_rdma_channel);
    for (unsigned i : {1u, 2u}) {
        EXPECT_EQ(nullptr, wyn_channel(i)->eager_rdma_channel) << "channel " << i;
        /* counted in the first round only, before the table filled */
        EXPECT_EQ(1u, wyn_channel(i)->eager_recv_count) << "channel " << i;
    }

    conns[0]->close_channel();
    EXPECT_EQ(0u, wyn->eager_rdma.connected);
    for (unsigned round = 10; round < 20; ++round) {
        send_round(round);
    }
    EXPECT_EQ(1u, wyn->eager_rdma.connected);
    EXPECT_NE(nullptr, wyn_channel(1)->eager_rdma_channel) << "the first busy channel after";
    EXPECT_EQ(nullptr, wyn_channel(2)->eager_rdma_channel);

    conns.clear();
    ep.destroy_tl(QRV_TL_RC);
}
