/*
 * Fixtures of the protocol tests: a poll-mode context with the test
 * transports of common/mock_tl.h, and send requests posted the way the send
 * entry posts them (an inline EAGER packet of the request's bytes, a
 * transaction when a reply is awaited).
 */
#ifndef TEST_PROTO_PROTO_FIXTURE_H_
#define TEST_PROTO_PROTO_FIXTURE_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/mock_tl.h"
#include "qrv/core/qrv.h"
#include "qrv/proto/proto_conn.h"
#include "qrv/proto/proto_send.h"
#include <qrv/api/qrv_config.h>

namespace qrv_test {

/* A context, by default in poll mode: nothing in the background. */
class PollContext {
public:
    explicit PollContext(qrv_async_mode_t mode = QRV_ASYNC_MODE_POLL)
    {
        qrv_context_opts_t *opts;

        EXPECT_EQ(QRV_OK, qrv_config_read_context_opts(&opts));
        opts->async_mode = mode;
        EXPECT_EQ(QRV_OK, qrv_init(opts, &context_));
        qrv_config_free_context_opts(opts);
    }
    ~PollContext() { qrv_cleanup(context_); }
    PollContext(const PollContext &)            = delete;
    PollContext &operator=(const PollContext &) = delete;

    qrv_h get() const { return context_; }

private:
    qrv_h context_ = nullptr;
};

/* A context and the fabric of the test transports (the fabric goes first). */
class MockProtoTest : public ::testing::Test {
protected:
    MockProtoTest() : fabric_(context_.get()) {}

    qrv_h context() { return context_.get(); }

    PollContext context_;
    MockFabric fabric_;
};

/* Two endpoints of the fabric with a connection each way: a_ to b_ over
 * ab_, b_ to a_ over ba_. SetUp only makes them, so that a test may act
 * before the connections are established (establish()). */
class MockPairTest : public MockProtoTest {
protected:
    void SetUp() override
    {
        a_  = fabric_.create_ep();
        b_  = fabric_.create_ep();
        ab_ = fabric_.connect(a_, b_);
        ba_ = fabric_.connect(b_, a_);
    }

    void TearDown() override
    {
        fabric_.destroy_ep(a_);
        fabric_.destroy_ep(b_);
    }

    /* Both connections established. start: a_ begins the search for a
     * transport here (false where a send has begun it already). */
    void establish(bool start = true)
    {
        if (start) {
            fabric_.wireup(ab_);
        }
        ASSERT_TRUE(fabric_.run_until(
            [&] { return MockFabric::established(ab_) && MockFabric::established(ba_); }));
    }

    qrv_proto_ep_t *a_ = nullptr, *b_ = nullptr;
    qrv_proto_conn_t *ab_ = nullptr, *ba_ = nullptr;
};

/*
 * A send request as the send entry would post it: INPROGRESS, an inline
 * EAGER packet of its bytes, released through the two-event completion when
 * it waits for a reply (wait_reply) and completed at release otherwise.
 */
struct TestSend {
    qrv_send_req_t req{};
    qrv_proto_mq_t mq{};
    std::string payload;
    int callbacks = 0;

    explicit TestSend(std::string bytes) : payload(std::move(bytes)) {}

    qrv_sreq_priv_t *priv() { return qrv_sreq_priv(&req); }
    bool completed() const { return req.base.state == QRV_REQ_COMPLETED; }

    static size_t xmit(qrv_tl_send_op_t *op, void *dest, qrv_tl_send_spec_t *)
    {
        TestSend *s = of(op);
        qrv_proto_eager_header_t hdr{};

        hdr.protoh.type_flags = QRV_PROTO_PACKET_EAGER | QRV_PROTO_PACKET_FLAG_LF;
        hdr.match.tag         = 7;
        memcpy(dest, &hdr, sizeof(hdr));
        memcpy((char *)dest + sizeof(hdr), s->payload.data(), s->payload.size());
        return sizeof(hdr) + s->payload.size();
    }

    static void release(qrv_tl_send_op_t *op, qrv_error_t status)
    {
        qrv_send_req_t *sreq = qrv_sreq_from_op(op);

        if (sreq->opcode == QRV_REQ_OP_SEND_SYNC) {
            qrv_proto_sreq_txn_sent(sreq, status);
        } else {
            qrv_req_send_done(sreq, status);
        }
    }

    static TestSend *of(qrv_tl_send_op_t *op)
    {
        return static_cast<TestSend *>(qrv_sreq_from_op(op)->base.context);
    }

    static void count_callback(void *arg) { ++static_cast<TestSend *>(arg)->callbacks; }

    /* Posts on conn: the operation goes to the connection's current queue. */
    void post(qrv_proto_conn_t *conn, bool wait_reply = false)
    {
        qrv_h context = conn->ep->context;

        mq.context            = context;
        req.base.mq           = &mq;
        req.base.conn         = conn;
        req.base.data_type    = QRV_REQ_DATA_BUFFER;
        req.base.context      = this;
        req.base.completed_cb = count_callback;
        req.base.error        = QRV_ERR_LAST;
        req.opcode            = wait_reply ? QRV_REQ_OP_SEND_SYNC : QRV_REQ_OP_SEND;
        req.base.state        = QRV_REQ_INPROGRESS;
        memset(req.reserved, 0, sizeof(req.reserved));
        priv()->data_size           = payload.size();
        priv()->op.send.opcode      = QRV_TL_SEND_OP_SEND | QRV_TL_SEND_FLAG_INLINE;
        priv()->op.send.xmit_inline = xmit;
        priv()->op.send.release     = release;

        qrv_async_block(&context->async);
        if (wait_reply) {
            qrv_proto_sreq_set_txn(conn->ep, &req);
        }
        qrv_proto_conn_send_op(conn, &priv()->op);
        qrv_async_unblock(&context->async);
    }
};

} // namespace qrv_test

#endif
