/*
 * Fixture of the receive-path tests: two endpoints on the test fabric whose
 * connection is established, a message queue, and crafted packets fed to
 * b's connection (as if a sent them); what b answers travels to a.
 */
#ifndef TEST_PROTO_PROTO_RECV_FIXTURE_H_
#define TEST_PROTO_PROTO_RECV_FIXTURE_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/proto_packets.h"
#include "proto/proto_fixture.h"
#include "qrv/proto/proto_send_table.h"
#include <qrv/api/qrv_req.h>

namespace qrv_test {

/* A receive into a buffer of size bytes, without a callback. */
struct Recv {
    qrv_recv_req_t req{};
    std::string buf;

    Recv(qrv_mq_h mq, qrv_conn_h conn, qrv_tag_t tag, qrv_tag_t mask, size_t size = 256)
        : buf(size, '\0')
    {
        req.base.state              = QRV_REQ_NEW;
        req.base.mq                 = mq;
        req.base.conn               = conn;
        req.base.data_type          = QRV_REQ_DATA_BUFFER;
        req.base.data.buffer.ptr    = buf.data();
        req.base.data.buffer.length = size;
        req.tag                     = tag;
        req.tag_mask                = mask;
    }

    void post() { ASSERT_EQ(QRV_OK, qrv_req_recv(&req)); }
    bool done() const { return req.base.state == QRV_REQ_COMPLETED; }
    std::string data() const { return buf.substr(0, req.completion.actual_len); }
};

/* A send request waiting for a reply, as the send entry leaves it: in
 * progress, with a transaction; its data receives what the reply brings. */
struct PendingSend {
    qrv_send_req_t req{};
    qrv_proto_mq_t mq{};
    std::string buf;

    PendingSend(qrv_proto_conn_t *conn, qrv_req_opcode_t opcode, size_t size, uint8_t order = 0)
        : buf(size, '\0')
    {
        qrv_h context = qrv_proto_conn_context(conn);

        mq.context                     = context;
        req.base.mq                    = &mq;
        req.base.conn                  = conn;
        req.base.state                 = QRV_REQ_INPROGRESS;
        req.base.data_type             = QRV_REQ_DATA_BUFFER;
        req.base.data.buffer.ptr       = buf.data();
        req.base.data.buffer.length    = size;
        req.base.error                 = QRV_ERR_LAST;
        req.opcode                     = opcode;
        req.op.atomic.order            = order;
        qrv_sreq_priv(&req)->data_size = size;
        qrv_async_block(&context->async);
        qrv_proto_sreq_set_txn(conn->ep, &req);
        qrv_async_unblock(&context->async);
    }

    qrv_tid_t tid() { return qrv_sreq_priv(&req)->txn.tid; }
    bool done() const { return req.base.state == QRV_REQ_COMPLETED; }

    /* Sent by zero copy from region, which holds the buffer: the request
     * takes a reference, which the transport's release drops. */
    void zero_copy(qrv_mem_region_t *region)
    {
        qrv_sreq_priv_t *priv = qrv_sreq_priv(&req);

        ++region->refcount;
        priv->mem_region = region;
        priv->flags |= QRV_TL_EP_FLAG_ZCOPY_SEND;
        zcopy = true;
    }

    /* The transport's release of the send operation. */
    void released(qrv_error_t status = QRV_OK)
    {
        qrv_h context = mq.context;

        qrv_async_block(&context->async);
        if (zcopy) {
            qrv_proto_send_release_zcopy_txn(&qrv_sreq_priv(&req)->op, status);
        } else {
            qrv_proto_sreq_txn_sent(&req, status);
        }
        qrv_async_unblock(&context->async);
    }

    bool zcopy = false;
};

class RecvPathTest : public MockPairTest {
protected:
    void SetUp() override
    {
        MockPairTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(establish());
        ASSERT_EQ(QRV_OK, qrv_mq_create(context(), 0, &mq_));
    }

    void TearDown() override
    {
        qrv_mq_destroy(mq_);
        MockPairTest::TearDown();
        for (qrv_proto_ep_t *ep : more_eps_) {
            fabric_.destroy_ep(ep);
        }
        EXPECT_EQ(0u, feed_.outstanding());
    }

    /* The packets b sent to a meanwhile (not the handshake's), after a few
     * passes. */
    std::vector<std::string> answers()
    {
        std::vector<std::string> out;

        fabric_.progress(3);
        for (size_t i = seen_; i < fabric_.delivered.size(); ++i) {
            if ((fabric_.delivered[i].dst == fabric_.node(a_)) && !fabric_.delivered[i].is_estb()) {
                out.push_back(fabric_.delivered[i].bytes);
            }
        }
        seen_ = fabric_.delivered.size();
        return out;
    }

    void progress() { qrv_progress(context()); }

    std::vector<qrv_proto_ep_t *> more_eps_; /* destroyed after b */
    qrv_mq_h mq_ = nullptr;
    SegFeeder feed_;
    size_t seen_ = 0;
};

} // namespace qrv_test

#endif
