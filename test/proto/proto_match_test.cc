/* Matching order, probes and receive cancellation. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log_capture.h"
#include "proto/proto_recv_fixture.h"

using qrv_test::LogCapture;
using qrv_test::MockFabric;
using qrv_test::Recv;
using qrv_test::RecvPathTest;
using qrv_test::TestSend;
namespace packet = qrv_test::packet;

namespace {

class MatchTest : public RecvPathTest {
protected:
    /* A one-packet message from a whose immediate value names it. */
    void message(qrv_proto_conn_t *conn, qrv_tag_t tag, qrv_imm_t imm, qrv_ctxid_t ctxid = 0)
    {
        feed_(conn, packet::eager(ctxid, tag, imm, "m"));
    }
};

TEST_F(MatchTest, TagMaskAndContextId)
{
    qrv_mq_h other;
    ASSERT_EQ(QRV_OK, qrv_mq_create(context(), 1, &other));

    Recv any(mq_, ba_, 0, 0), elsewhere(other, ba_, 0, 0), high(mq_, ba_, 0xab00, 0xff00);
    elsewhere.post();
    any.post();
    high.post();
    message(ba_, 0x12345678, 1);
    message(ba_, 0x0000ab42, 2);
    message(ba_, 0x0000ab43, 3, 7); /* no queue of context id 7 */
    EXPECT_EQ(1u, any.req.completion.sender_imm);
    EXPECT_EQ(2u, high.req.completion.sender_imm);
    EXPECT_EQ(QRV_REQ_EXPECTED, elsewhere.req.base.state);
    EXPECT_EQ(1, ba_->unexp_nsegs);

    qrv_mq_destroy(other);
    EXPECT_TRUE(elsewhere.done());
    EXPECT_EQ(QRV_ERR_CANCELED, elsewhere.req.base.error);
}

/* Specific and wildcard receives take messages in posting order. */
TEST_F(MatchTest, ExpectedQueuesMergeByPostingOrder)
{
    Recv a(mq_, ba_, 5, ~0u), w(mq_, nullptr, 5, ~0u), b(mq_, ba_, 5, ~0u);
    a.post();
    w.post();
    b.post();
    message(ba_, 5, 1);
    message(ba_, 5, 2);
    message(ba_, 5, 3);
    EXPECT_EQ(1u, a.req.completion.sender_imm);
    EXPECT_EQ(2u, w.req.completion.sender_imm);
    EXPECT_EQ(3u, b.req.completion.sender_imm);
    EXPECT_EQ(ba_, w.req.completion.source);

    Recv w2(mq_, nullptr, 6, ~0u), a2(mq_, ba_, 6, ~0u), skipped(mq_, nullptr, 99, ~0u);
    skipped.post();
    w2.post();
    a2.post();
    message(ba_, 6, 4);
    EXPECT_TRUE(w2.done());
    EXPECT_EQ(QRV_REQ_EXPECTED, a2.req.base.state);
    EXPECT_EQ(QRV_OK, qrv_req_cancel_recv(&a2.req));
    EXPECT_EQ(QRV_OK, qrv_req_cancel_recv(&skipped.req));
}

/* Unexpected messages: a connection's in arrival order; a wildcard receive
 * serves connections in the order they first got one. */
TEST_F(MatchTest, UnexpectedQueueOrder)
{
    qrv_proto_ep_t *c    = fabric_.create_ep();
    qrv_proto_conn_t *bc = fabric_.connect(b_, c);
    fabric_.connect(c, b_);
    more_eps_.push_back(c);

    message(ba_, 1, 10); /* K1's first */
    message(bc, 1, 20);  /* K2's, before K1's second */
    message(ba_, 1, 11);
    message(ba_, 2, 12);

    Recv r1(mq_, nullptr, 1, ~0u), r2(mq_, nullptr, 1, ~0u), r3(mq_, nullptr, 1, ~0u);
    Recv r4(mq_, bc, 0, 0), r5(mq_, ba_, 0, 0);
    for (Recv *r : {&r1, &r2, &r3, &r4, &r5}) {
        r->post();
    }
    EXPECT_EQ(10u, r1.req.completion.sender_imm);
    EXPECT_EQ(11u, r2.req.completion.sender_imm);
    EXPECT_EQ(20u, r3.req.completion.sender_imm);
    EXPECT_EQ(bc, r3.req.completion.source);
    EXPECT_EQ(QRV_REQ_EXPECTED, r4.req.base.state);
    EXPECT_EQ(12u, r5.req.completion.sender_imm);
    EXPECT_EQ(QRV_OK, qrv_req_cancel_recv(&r4.req));
    EXPECT_EQ(0, ba_->unexp_nsegs);
}

/* A probe sees a message still in the transport, leaves it queued and
 * reports the same each time; mprobe takes it for qrv_message_recv. */
TEST_F(MatchTest, ProbeAndMprobe)
{
    Recv probe(mq_, nullptr, 7, ~0u);
    EXPECT_EQ(QRV_ERR_NO_MESSAGE, qrv_req_probe(&probe.req));

    TestSend send("in flight");
    send.post(ab_); /* an EAGER of tag 7 on its way to b */
    for (int i = 0; i < 2; ++i) {
        memset(&probe.req.completion, 0, sizeof(probe.req.completion));
        ASSERT_EQ(QRV_OK, qrv_req_probe(&probe.req));
        EXPECT_EQ(9u, probe.req.completion.sender_len);
        EXPECT_EQ(7u, probe.req.completion.sender_tag);
        EXPECT_EQ(ba_, probe.req.completion.source);
        EXPECT_EQ(QRV_REQ_NEW, probe.req.base.state);
    }

    qrv_message_h msg = nullptr;
    ASSERT_EQ(QRV_OK, qrv_req_mprobe(&probe.req, &msg));
    EXPECT_EQ(QRV_ERR_NO_MESSAGE, qrv_req_probe(&probe.req));

    Recv r(mq_, nullptr, 0, 0);
    ASSERT_EQ(QRV_OK, qrv_message_recv(&r.req, msg));
    ASSERT_TRUE(r.done());
    EXPECT_EQ("in flight", r.data());
    EXPECT_EQ(0, ba_->unexp_nsegs);
}

/* A message taken by mprobe and never received goes back to its transport
 * when its connection ends (the fixture's teardown counts every segment). */
TEST_F(MatchTest, MprobedMessageEndsWithItsConnection)
{
    message(ba_, 4, 1);
    Recv probe(mq_, nullptr, 4, ~0u);
    qrv_message_h msg = nullptr;
    ASSERT_EQ(QRV_OK, qrv_req_mprobe(&probe.req, &msg));
    ASSERT_NE(nullptr, msg);
    EXPECT_EQ(1u, feed_.outstanding());
}

TEST_F(MatchTest, CancelReceiveInEachState)
{
    Recv fresh(mq_, ba_, 1, ~0u), waiting(mq_, nullptr, 1, ~0u), filling(mq_, ba_, 2, ~0u);
    Recv finished(mq_, ba_, 3, ~0u);

    {
        LogCapture log(QRV_LOG_LEVEL_ERROR);
        EXPECT_EQ(QRV_ERR_INVALID_PARAM, qrv_req_cancel_recv(&fresh.req));
        EXPECT_TRUE(log.has("invalid request state 1"));
    }

    waiting.post();
    waiting.req.completion.sender_tag = 0x55; /* cleared by the cancellation */
    EXPECT_EQ(QRV_OK, qrv_req_cancel_recv(&waiting.req));
    ASSERT_TRUE(waiting.done());
    EXPECT_EQ(QRV_ERR_CANCELED, waiting.req.base.error);
    EXPECT_EQ(nullptr, waiting.req.completion.source);
    EXPECT_EQ(0u, waiting.req.completion.sender_tag);
    EXPECT_EQ(0u, waiting.req.completion.sender_len);
    message(ba_, 1, 1);
    EXPECT_EQ(1, ba_->unexp_nsegs) << "the cancelled receive takes nothing";

    filling.post();
    feed_(ba_, packet::eager(0, 2, 0, "part", 8));
    EXPECT_EQ(QRV_ERR_NO_PROGRESS, qrv_req_cancel_recv(&filling.req));
    feed_(ba_, packet::data("rest", true));
    EXPECT_EQ("partrest", filling.data());

    finished.post();
    message(ba_, 3, 3);
    EXPECT_EQ(QRV_OK, qrv_req_cancel_recv(&finished.req));
    EXPECT_EQ(QRV_OK, finished.req.base.error);
}

/* A receive callback never runs inside the receive path: the receive is
 * READY until the next progress pass. */
TEST_F(MatchTest, ReceiveCallbackRunsFromProgress)
{
    int calls = 0;
    Recv r(mq_, ba_, 1, ~0u);

    r.req.base.context      = &calls;
    r.req.base.completed_cb = [](void *arg) { ++*static_cast<int *>(arg); };
    r.post();
    message(ba_, 1, 1);
    EXPECT_EQ(QRV_REQ_READY, r.req.base.state);
    EXPECT_EQ(0, calls);
    progress();
    EXPECT_EQ(QRV_REQ_COMPLETED, r.req.base.state);
    EXPECT_EQ(1, calls);
}

} // namespace
