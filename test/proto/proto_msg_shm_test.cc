/* A single copy that fails between two processes over shared memory. (The
 * messaging body over shared memory is a row of
 * proto_msg_two_process_test.cc.) */
#include <gtest/gtest.h>

#include <time.h>

#include <string>

#include "common/knem_preload.h"
#include "common/msg_two_process.h"
#include "common/scoped_env.h"
#include "common/two_process.h"
#include "qrv/tl/tl/tl.h"

using qrv_test::MsgEnd;
using qrv_test::PeerLink;
using qrv_test::TwoProcess;

namespace {

/* Waits, progressing, until the request is completed. */
bool WaitCompleted(MsgEnd &layout, const qrv_req_base_t &req)
{
    for (time_t deadline = time(nullptr) + (time_t)layout.deadline_sec; time(nullptr) < deadline;) {
        if (req.state == QRV_REQ_COMPLETED) {
            return true;
        }
        qrv_progress(layout.context());
    }
    ADD_FAILURE() << "request not completed within the deadline";
    return false;
}

void SendBuffer(MsgEnd &layout, std::string &bytes, qrv_tag_t tag, qrv_error_t expected)
{
    qrv_send_req_t req{};

    req.base.state              = QRV_REQ_NEW;
    req.base.mq                 = layout.mq();
    req.base.conn               = layout.send_conn();
    req.base.data_type          = QRV_REQ_DATA_BUFFER;
    req.base.data.buffer.ptr    = bytes.data();
    req.base.data.buffer.length = bytes.size();
    req.opcode                  = QRV_REQ_OP_SEND;
    req.op.send.tag             = tag;
    ASSERT_EQ(QRV_OK, qrv_req_send(&req));
    ASSERT_TRUE(WaitCompleted(layout, req.base));
    EXPECT_EQ(expected, req.base.error);
}

void RecvBuffer(MsgEnd &layout, std::string &bytes, qrv_tag_t tag, qrv_error_t expected)
{
    qrv_recv_req_t req{};

    req.base.state              = QRV_REQ_NEW;
    req.base.mq                 = layout.mq();
    req.base.data_type          = QRV_REQ_DATA_BUFFER;
    req.base.data.buffer.ptr    = bytes.data();
    req.base.data.buffer.length = bytes.size();
    req.tag                     = tag;
    req.tag_mask                = ~0u;
    ASSERT_EQ(QRV_OK, qrv_req_recv(&req));
    ASSERT_TRUE(WaitCompleted(layout, req.base));
    EXPECT_EQ(expected, req.base.error);
}

/* A single copy that fails in the first, a middle or the last fragment of
 * the receiver's read ends that receive with QRV_ERR_IO_ERROR; the sender is
 * still answered and completes, and the connection carries the next
 * message. */
TEST(MessagingOverShm, FailedSingleCopyEndsTheReceive)
{
    QRV_TEST_KNEM_ENTER();
    if (qrv_tls[QRV_TL_OOB] == nullptr) {
        GTEST_SKIP() << "the out-of-band transport is not built";
    }
    /* Copies by the (stand-in's) DMA engine in chunks of 1 MiB over four status
     * slots: fragments of 256 KiB, a 1 MiB message is read in four, always by
     * the receiver (a receiver with packets waiting would let the sender
     * write). */
    qrv_test::ScopedEnv env{{"QRV_SHM_KCOPY_MODE", "knem"},
                            {"QRV_SHM_RNDV_MODE", "read"},
                            {"QRV_MEM_ON_DEMAND_MAP", "y"},
                            {"QRV_SHM_KNEM_MAX_SIMULTANEOUS", "4"},
                            {"QRV_SHM_KNEM_DMA_CHUNK_SIZE", "1MB"},
                            {"QRV_SHM_USE_KNEM_DMA", "y"},
                            {"QRV_SOFTKNEM_FEATURES", "1"}};
    const char *fails[] = {"copy@1", "copy@3", "copy@4"};
    TwoProcess peers(280);

    peers.start([&](PeerLink &link) {
        for (const char *fail : fails) {
            qrv_test::ScopedEnv failing{{"QRV_SOFTKNEM_FAIL", fail}};
            MsgEnd layout(link, false, {{"QRV_TLS", "shm"}});
            ASSERT_TRUE(layout.ready());
            std::string large(1u << 20, '\0'), small(100, '\0');
            RecvBuffer(layout, large, 1, QRV_ERR_IO_ERROR);
            RecvBuffer(layout, small, 2, QRV_OK);
            EXPECT_EQ(std::string(100, 's'), small) << fail;
            layout.exchange("done");
        }
    });

    for (const char *fail : fails) {
        SCOPED_TRACE(fail);
        MsgEnd layout(peers.link(), true, {{"QRV_TLS", "shm"}});
        ASSERT_TRUE(layout.ready());
        std::string large(1u << 20, 'l'), small(100, 's');
        SendBuffer(layout, large, 1, QRV_OK);
        SendBuffer(layout, small, 2, QRV_OK);
        layout.exchange("done");
    }
    EXPECT_TRUE(peers.join());
}

} // namespace
