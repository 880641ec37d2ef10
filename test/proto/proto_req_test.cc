/* Completion of requests and message queues. */
#include <gtest/gtest.h>

#include "proto/proto_fixture.h"
#include "qrv/proto/proto_match.h"

using qrv_test::MockFabric;
using qrv_test::MockProtoTest;
using qrv_test::PollContext;
using qrv_test::TestSend;

namespace {

void count(void *arg)
{
    ++*static_cast<int *>(arg);
}

qrv_recv_req_t make_recv(qrv_proto_mq_t *mq, int *callbacks)
{
    qrv_recv_req_t rreq{};

    rreq.base.mq           = mq;
    rreq.base.state        = QRV_REQ_EXPECTED;
    rreq.base.context      = callbacks;
    rreq.base.completed_cb = (callbacks != nullptr) ? count : nullptr;
    return rreq;
}

/* A receive with a callback is READY until a progress pass ends; one
 * without is COMPLETED at once. */
TEST(ReqCompletion, ReceivesCompleteThroughTheReadyQueue)
{
    PollContext context;
    qrv_proto_mq_t mq{context.get(), 1};
    int callbacks          = 0;
    qrv_recv_req_t with    = make_recv(&mq, &callbacks);
    qrv_recv_req_t without = make_recv(&mq, nullptr);

    qrv_async_block(&context.get()->async);
    qrv_req_recv_done(&with, QRV_ERR_MESSAGE_TRUNCATED);
    qrv_req_recv_done(&without, QRV_OK);
    qrv_async_unblock(&context.get()->async);

    EXPECT_EQ(QRV_REQ_READY, with.base.state);
    EXPECT_EQ(0, callbacks);
    EXPECT_EQ(QRV_REQ_COMPLETED, without.base.state);

    qrv_progress(context.get());
    EXPECT_EQ(QRV_REQ_COMPLETED, with.base.state);
    EXPECT_EQ(QRV_ERR_MESSAGE_TRUNCATED, with.base.error);
    EXPECT_EQ(1, callbacks);
}

/* A send's callback runs at once, unless it asks for the ready queue or
 * the context is in background work. */
TEST_F(MockProtoTest, SendCallbacksRunAtOnceUnlessDeferred)
{
    qrv_proto_ep_t *ep     = fabric_.create_ep();
    qrv_proto_conn_t *conn = fabric_.connect(ep, ep);
    struct Case {
        unsigned flags;
        int in_async;
        bool deferred;
    } cases[] = {
        {0, 0, false},
        {QRV_REQ_SEND_FLAG_DEFER_CB, 0, true},
        {0, 1, true},
    };

    for (const Case &c : cases) {
        TestSend s("x");
        s.req.base.conn         = conn;
        s.req.base.context      = &s;
        s.req.base.completed_cb = TestSend::count_callback;
        s.req.base.state        = QRV_REQ_INPROGRESS;
        s.req.flags             = c.flags;

        qrv_async_block(&context()->async);
        context()->async.in_async = c.in_async;
        qrv_req_send_done(&s.req, QRV_OK);
        context()->async.in_async = 0;
        qrv_async_unblock(&context()->async);

        EXPECT_EQ(c.deferred ? QRV_REQ_READY : QRV_REQ_COMPLETED, s.req.base.state);
        EXPECT_EQ(c.deferred ? 0 : 1, s.callbacks);
        qrv_progress(context());
        EXPECT_EQ(QRV_REQ_COMPLETED, s.req.base.state);
        EXPECT_EQ(1, s.callbacks);
    }
    fabric_.destroy_ep(ep);
}

/* Destroying a message queue cancels its waiting receives, on connections
 * and on the wildcard queue; those of another queue of the same context id
 * stay. */
TEST_F(MockProtoTest, MqDestroyCancelsItsReceivesOnly)
{
    qrv_proto_ep_t *ep     = fabric_.create_ep();
    qrv_proto_conn_t *conn = fabric_.connect(ep, ep);
    qrv_mq_h mq, other;

    ASSERT_EQ(QRV_OK, qrv_mq_create(context(), 5, &mq));
    ASSERT_EQ(QRV_OK, qrv_mq_create(context(), 5, &other));
    EXPECT_EQ(5, mq->ctxid);
    EXPECT_EQ(context(), mq->context);

    int callbacks          = 0;
    qrv_recv_req_t on_conn = make_recv(mq, &callbacks);
    qrv_recv_req_t wild    = make_recv(mq, &callbacks);
    qrv_recv_req_t kept    = make_recv(other, &callbacks);
    qrv_async_block(&context()->async);
    queue_push(&conn->exp_q, &qrv_rreq_priv(&kept)->queue);
    queue_push(&conn->exp_q, &qrv_rreq_priv(&on_conn)->queue);
    queue_push(&context()->wild_exp_q, &qrv_rreq_priv(&wild)->queue);
    qrv_async_unblock(&context()->async);

    qrv_mq_destroy(mq);
    EXPECT_EQ(QRV_ERR_CANCELED, on_conn.base.error);
    EXPECT_EQ(QRV_ERR_CANCELED, wild.base.error);
    EXPECT_EQ(QRV_REQ_EXPECTED, kept.base.state);
    EXPECT_EQ(1u, queue_length(&conn->exp_q));
    EXPECT_TRUE(queue_is_empty(&context()->wild_exp_q));
    qrv_progress(context());
    EXPECT_EQ(2, callbacks);

    /* The connection's end cancels the rest. */
    fabric_.destroy_ep(ep);
    EXPECT_EQ(QRV_ERR_CANCELED, kept.base.error);
    qrv_mq_destroy(other);
}

} // namespace
