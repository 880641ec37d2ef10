/* The loopback transport against a stand-in of the receive path: delivery
 * order, packets of a message, credits, the retry through progress, the
 * segment-size limits and the one channel. */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/pattern.h"
#include "common/proto_stand_in.h"
#include "common/scoped_env.h"
#include "qrv/core/qrv.h"
#include "qrv/tl/self/self.h"

using qrv_test::Conn;
using qrv_test::Pattern;
using qrv_test::ProtoEp;
using qrv_test::ProtoStandIn;
using qrv_test::SendOp;

namespace {

class SelfTl : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(QRV_OK, ep_.open(2));
        ASSERT_EQ(QRV_OK, ep_.create_tl(QRV_TL_SELF));
        conn_ = std::make_unique<Conn>(ep_, 0, ep_.uuid(0), "me");
        ASSERT_EQ(QRV_OK, conn_->open_channel(QRV_TL_SELF, nullptr));
    }

    qrv_tl_channel_t *channel() { return conn_->channel(); }

    ProtoEp ep_;
    std::unique_ptr<Conn> conn_;
    ProtoStandIn proto_; /* gives its segments back before the endpoint goes */
};

TEST_F(SelfTl, ChannelLimits)
{
    /* defaults: MSS 16384 through the self table */
    EXPECT_EQ(16384u, channel()->max_send);
    EXPECT_EQ(256u, channel()->max_inline);
    EXPECT_EQ(16u, channel()->max_send_sge);
    EXPECT_EQ(0u, ep_.tl_ep(QRV_TL_SELF)->flags);
    EXPECT_EQ(nullptr, ep_.tl_ep(QRV_TL_SELF)->reg_mm);
}

TEST_F(SelfTl, InlineSendIsOnePacketReleasedAfterDelivery)
{
    SendOp op(channel(), "hello", true);
    op.on_release = [&](SendOp &) { EXPECT_EQ(1u, proto_.packets.size()); };

    conn_->post(op);
    ASSERT_EQ(1u, proto_.packets.size());
    EXPECT_EQ("hello", proto_.packets[0].data);
    EXPECT_EQ(conn_->get(), proto_.packets[0].conn);
    EXPECT_EQ(1u, op.packets);
    EXPECT_EQ(1u, op.released);
    EXPECT_EQ(QRV_OK, op.status);
    EXPECT_TRUE(queue_is_empty(&channel()->txq));
    EXPECT_EQ(0, conn_->get()->unexp_low_wmark);
}

/* Each packet is delivered before the next is produced, through the one
 * position, which is back at the start for the next operation. */
TEST_F(SelfTl, MessageOfSeveralPacketsKeepsItsPosition)
{
    std::string long_message = Pattern(2500, 'a');
    SendOp first(channel(), long_message, false, 1000);
    SendOp second(channel(), "tail", false, 1000);
    std::vector<unsigned> produced_at_delivery;

    proto_.on_receive = [&](qrv_proto_conn_t *, qrv_proto_recv_seg_t *) {
        produced_at_delivery.push_back(first.packets);
    };
    conn_->post(first);
    conn_->post(second);

    ASSERT_EQ(4u, proto_.packets.size());
    EXPECT_EQ(long_message.substr(0, 1000), proto_.packets[0].data);
    EXPECT_EQ(long_message.substr(1000, 1000), proto_.packets[1].data);
    EXPECT_EQ(long_message.substr(2000), proto_.packets[2].data);
    EXPECT_EQ("tail", proto_.packets[3].data);
    EXPECT_EQ((std::vector<unsigned>{1, 2, 3, 3}), produced_at_delivery);
    EXPECT_EQ(1u, first.released);
    EXPECT_EQ(1u, second.released);
}

/* A send from a receive handler is queued, not delivered recursively; the
 * running loop delivers it after the packet being handled. */
TEST_F(SelfTl, SendFromReceiveHandlerIsDeliveredAfterTheCurrentPacket)
{
    SendOp request(channel(), "request", true);
    SendOp reply(channel(), "reply", true);
    std::vector<std::string> events;
    int depth = 0;

    proto_.on_receive = [&](qrv_proto_conn_t *, qrv_proto_recv_seg_t *seg) {
        std::string data(static_cast<char *>(seg->data), seg->len);
        EXPECT_EQ(0, depth++) << "delivered from inside a receive handler";
        events.push_back("rx " + data);
        if (data == "request") {
            conn_->post(reply);
            events.push_back("posted reply");
        }
        --depth;
    };
    request.on_release = [&](SendOp &) { events.push_back("released request"); };
    reply.on_release   = [&](SendOp &) { events.push_back("released reply"); };

    conn_->post(request);
    EXPECT_EQ((std::vector<std::string>{"rx request", "posted reply", "released request",
                                        "rx reply", "released reply"}),
              events);
}

/* With every segment kept by the protocol, sends wait; the first release of
 * a kept segment resumes delivery at once through the credit update. */
TEST_F(SelfTl, KeptSegmentsPauseDeliveryUntilOneIsReleased)
{
    std::vector<std::unique_ptr<SendOp>> ops;

    proto_.keep = true;
    for (int i = 0; i < 1003; ++i) {
        ops.push_back(std::make_unique<SendOp>(channel(), std::to_string(i), true));
        conn_->post(*ops.back());
    }
    ASSERT_EQ(1000u, proto_.packets.size()) << "the pool holds 1000 segments";
    EXPECT_EQ(1000, conn_->get()->unexp_nsegs);
    EXPECT_EQ(1000, conn_->get()->unexp_low_wmark);
    EXPECT_EQ(0u, ops[1000]->released);

    proto_.keep = false;
    proto_.release_kept(1);
    ASSERT_EQ(1003u, proto_.packets.size());
    EXPECT_EQ("1002", proto_.packets.back().data);
    EXPECT_EQ(1u, ops[1002]->released);
    EXPECT_EQ(0, conn_->get()->unexp_low_wmark);
}

/* Segments held outside the count (stored active messages) tell no
 * transport when they go back: delivery resumes from the progress pass. */
TEST_F(SelfTl, DeliveryResumesThroughProgressWhenSegmentsReturnUncounted)
{
    std::vector<std::unique_ptr<SendOp>> ops;

    proto_.hold = true;
    for (int i = 0; i < 1010; ++i) {
        ops.push_back(std::make_unique<SendOp>(channel(), std::to_string(i), true));
        conn_->post(*ops.back());
    }
    ASSERT_EQ(1000u, proto_.packets.size());
    EXPECT_EQ(0, conn_->get()->unexp_low_wmark) << "nothing counted: no credit call to come";

    proto_.hold = false;
    proto_.release_held();
    EXPECT_EQ(1000u, proto_.packets.size()) << "nothing resumes within the release";
    ASSERT_EQ(QRV_OK, qrv_progress(ep_.context()));
    EXPECT_EQ(1010u, proto_.packets.size());
    EXPECT_EQ(1u, ops.back()->released);

    /* the retry leaves the progress chain once the queue is empty */
    for (int i = 0; i < 3; ++i) {
        qrv_progress(ep_.context());
    }
    EXPECT_EQ(1010u, proto_.packets.size());
}

/* A gather list of several elements is delivered whole: elements after the
 * first are copied into the segment behind it. */
TEST_F(SelfTl, GatherElementsAfterTheFirstAreCopied)
{
    static const char tail[] = "-tail";
    struct TwoElements {
        qrv_tl_send_op_t op;
        int released;
    } two = {};

    two.op.send.opcode  = QRV_TL_SEND_OP_SEND;
    two.op.send.xmit_sg = [](qrv_tl_send_op_t *, qrv_frag_pos_t *, qrv_tl_send_spec_t *spec) {
        memcpy(spec->sg_list[0].data, "head", 4);
        spec->sg_list[0].length     = 4;
        spec->sg_list[1].data       = (void *)tail;
        spec->sg_list[1].length     = sizeof(tail) - 1;
        spec->sg_list[1].mem_region = nullptr;
        spec->num_sge               = 2;
        return 1;
    };
    two.op.send.release = [](qrv_tl_send_op_t *op, qrv_error_t status) {
        reinterpret_cast<TwoElements *>(op)->released += (status == QRV_OK);
    };

    conn_->post(&two.op);
    ASSERT_EQ(1u, proto_.packets.size());
    EXPECT_EQ("head-tail", proto_.packets[0].data);
    EXPECT_EQ(1, two.released);
}

TEST_F(SelfTl, PacketsAreTracedAsTheyAreSent)
{
    if (!qrv_test::LogLevelBuilt(QRV_LOG_LEVEL_TRACE_DATA)) {
        GTEST_SKIP() << "data traces are not built into this configuration";
    }
    SendOp op(channel(), "traced", true);
    qrv_test::LogCapture log(QRV_LOG_LEVEL_TRACE_DATA);

    conn_->post(op);
    EXPECT_TRUE(log.has("CONN DATA  [self:me] TX: SEND packet of 6")) << log.text();
}

/* Only a connection of a slot to itself is served, by one channel at a
 * time: another slot's connection or a second loopback would be handed
 * packets meant for the first. */
TEST_F(SelfTl, OneChannelServesOneLoopbackConnection)
{
    Conn other_slot(ep_, 0, ep_.uuid(1), "slot1");
    Conn second_loopback(ep_, 1, ep_.uuid(1), "me1");

    EXPECT_EQ(QRV_ERR_UNREACHABLE, other_slot.open_channel(QRV_TL_SELF, nullptr));
    EXPECT_EQ(QRV_ERR_UNREACHABLE, second_loopback.open_channel(QRV_TL_SELF, nullptr));

    /* the bound connection still gets its packets */
    SendOp op(channel(), "mine", true);
    conn_->post(op);
    ASSERT_EQ(1u, proto_.packets.size());
    EXPECT_EQ(conn_->get(), proto_.packets[0].conn);

    /* once unbound, the other loopback connection may have it */
    conn_->close_channel();
    ASSERT_EQ(QRV_OK, second_loopback.open_channel(QRV_TL_SELF, nullptr));
    SendOp again(second_loopback.channel(), "theirs", true);
    second_loopback.post(again);
    ASSERT_EQ(2u, proto_.packets.size());
    EXPECT_EQ(second_loopback.get(), proto_.packets[1].conn);
}

/* The segment is the largest packet: an MSS below the protocol's minimum
 * is refused, and inline packets stay within the segment. */
TEST(SelfTlMss, SegmentSizeLimits)
{
    static const struct {
        const char *mss;
        qrv_error_t status;
    } cases[] = {
        {"100", QRV_ERR_INVALID_PARAM},
        {"256", QRV_ERR_INVALID_PARAM},
        {"767", QRV_ERR_INVALID_PARAM},
        {"768", QRV_OK},
    };

    for (const auto &c : cases) {
        qrv_test::ScopedEnv env({{"QRV_SELF_MSS", c.mss}});
        ProtoEp ep;
        qrv_test::LogCapture log(QRV_LOG_LEVEL_ERROR);

        ASSERT_EQ(QRV_OK, ep.open());
        ASSERT_EQ(c.status, ep.create_tl(QRV_TL_SELF)) << c.mss;
        if (c.status != QRV_OK) {
            EXPECT_EQ(nullptr, ep.tl_ep(QRV_TL_SELF));
            EXPECT_TRUE(log.has("self: the largest packet (" + std::string(c.mss) +
                                " bytes) is below the protocol's minimum of 768 bytes"))
                << log.text();
            continue;
        }

        Conn conn(ep, 0, ep.uuid(0), "me");
        ASSERT_EQ(QRV_OK, conn.open_channel(QRV_TL_SELF, nullptr));
        EXPECT_EQ(768u, conn.channel()->max_send);
        EXPECT_LE(conn.channel()->max_inline, conn.channel()->max_send);
        {
            ProtoStandIn proto;
            SendOp full_inline(conn.channel(), Pattern(conn.channel()->max_inline, 'i'), true);
            SendOp full_packet(conn.channel(), Pattern(768, 's'));
            conn.post(full_inline);
            conn.post(full_packet);
            ASSERT_EQ(2u, proto.packets.size());
            EXPECT_EQ(full_packet.payload, proto.packets[1].data);
        }
    }
}

} // namespace
