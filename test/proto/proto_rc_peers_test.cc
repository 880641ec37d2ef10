/* RC between processes through softdev: repeated disconnects right after
 * unsignalled bursts, waits that leave all progress to the library's own
 * thread, and a peer killed in the middle of a transfer. (Several senders
 * into one receiver over RC are rows of proto_multipeer_test.cc, the
 * promotion of the busiest connection to RC a row of
 * proto_promotion_peers_test.cc.) */
#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "common/mock_tl.h"
#include "common/scoped_env.h"
#include "common/two_process.h"
#include "proto/proto_fixture.h"
#include "proto/proto_peer_side.h"
#include "qrv/tl/rc/rc.h"

using qrv_test::MockFabric;
using qrv_test::PeerLink;
using qrv_test::PeerMessage;
using qrv_test::PeerSide;
using qrv_test::PeerTag;
using qrv_test::PollContext;
using qrv_test::TwoProcess;

namespace {

constexpr double kRcPeersDeadlineSec = 240;

/* ---- disconnect right after a burst ---- */

/* Every round connects, sends a burst of lazy sends (none asks for a
 * completion) and destroys the endpoint at once: the channel goes while
 * its requests are still posted. The receive queue is filled for the burst
 * alone, and the buffer pools grow by 64 buffers, not 1024: an endpoint
 * that posts its default 2048 receive buffers, or that touches the pages
 * of a thousand send and receive buffers in its first chunks, a hundred
 * times over, takes most of the test's time under a sanitizer. */
TEST(RcTeardown, DisconnectAfterUnsignalledBurst)
{
    constexpr unsigned kRounds = 50, kBurst = 20;
    qrv_test::ScopedEnv env{{"QRV_TLS", "rc"},
                            {"QRV_RC_RX_SRQ_FILL_SIZE", "64"},
                            {"QRV_RC_RX_QUEUE_LEN", "256"},
                            {"QRV_RC_MIN_CHUNK", "64"}};
    TwoProcess peers(kRcPeersDeadlineSec);

    peers.start([](PeerLink &link) {
        PollContext context;
        for (unsigned round = 0; round < kRounds; ++round) {
            PeerSide side(context.get());
            ASSERT_TRUE(side.ok());
            ASSERT_NE(nullptr, side.ConnectOver(link));
            std::vector<std::string> bytes(kBurst, std::string(64, '\0'));
            std::vector<qrv_recv_req_t> reqs(kBurst);
            for (unsigned i = 0; i < kBurst; ++i) {
                side.PostRecv(reqs[i], bytes[i], i);
            }
            EXPECT_EQ("go", side.Exchange(link, "posted"));
            for (unsigned i = 0; i < kBurst; ++i) {
                ASSERT_TRUE(side.Wait(reqs[i].base));
                EXPECT_EQ(std::string(64, (char)(round + i)), bytes[i]) << "round " << round;
            }
            side.Close();
            EXPECT_EQ("closed", side.Exchange(link, "closed"));
        }
    });

    PollContext context;
    for (unsigned round = 0; round < kRounds; ++round) {
        PeerSide side(context.get());
        ASSERT_TRUE(side.ok());
        qrv_conn_h conn = side.ConnectOver(peers.link(), "go", "posted");
        ASSERT_NE(nullptr, conn);
        std::vector<std::string> bytes(kBurst);
        std::vector<qrv_send_req_t> reqs(kBurst);
        for (unsigned i = 0; i < kBurst; ++i) {
            bytes[i].assign(64, (char)(round + i));
            side.PostSend(reqs[i], conn, bytes[i], i, QRV_REQ_SEND_FLAG_LAZY);
        }
        side.Close();
        for (unsigned i = 0; i < kBurst; ++i) {
            EXPECT_EQ(QRV_REQ_COMPLETED, reqs[i].base.state) << "round " << round;
        }
        EXPECT_EQ("closed", side.Exchange(peers.link(), "closed"));
    }
    EXPECT_TRUE(peers.join());
}

/* ---- waits that never progress ---- */

/* Both sides wait without calling progress: the library's thread is woken
 * by the completion channel (solicited packets) and its timer. */
TEST(RcAsync, ThreadModeWaitsComplete)
{
    constexpr unsigned kMessages = 6;
    qrv_test::ScopedEnv env{{"QRV_TLS", "rc"}};
    TwoProcess peers(kRcPeersDeadlineSec);

    peers.start([](PeerLink &link) {
        PeerSide side(QRV_ASYNC_MODE_THREAD);
        ASSERT_TRUE(side.ok());
        ASSERT_NE(nullptr, side.ConnectOver(link));
        for (unsigned seq = 0; seq < kMessages; ++seq) {
            std::string expected = PeerMessage(1, seq);
            std::string bytes(expected.size(), '\0');
            qrv_recv_req_t req;
            side.PostRecv(req, bytes, seq);
            ASSERT_TRUE(side.Wait(req.base, true));
            EXPECT_TRUE(bytes == expected) << "message " << seq;
        }
        EXPECT_EQ("done", link.exchange("done"));
    });

    {
        PeerSide side(QRV_ASYNC_MODE_THREAD);
        ASSERT_TRUE(side.ok());
        qrv_conn_h conn = side.ConnectOver(peers.link());
        ASSERT_NE(nullptr, conn);
        for (unsigned seq = 0; seq < kMessages; ++seq) {
            std::string bytes = PeerMessage(1, seq);
            qrv_send_req_t req;
            side.PostSend(req, conn, bytes, seq);
            ASSERT_TRUE(side.Wait(req.base, true));
            EXPECT_EQ(QRV_OK, req.base.error);
        }
        EXPECT_EQ("done", peers.link().exchange("done"));
    }
    EXPECT_TRUE(peers.join());
}

/* ---- a peer that dies ---- */

/* The target of the gets is killed after a few of them: the next get fails
 * (the queue pair retries, then reports an error), never hangs. Tearing
 * down a connection to a dead peer waits for that peer in the protocol, so
 * the survivor's endpoint is left to the process's exit. */
TEST(RcPeerDeath, ReaderSeesAnError)
{
    constexpr size_t kSize = 1024;
    qrv_test::ScopedEnv env{{"QRV_TLS", "rc"},
                            {"QRV_RC_TIMEOUT", "8"},
                            {"QRV_RC_RETRY_COUNT", "2"}};
    TwoProcess peers(kRcPeersDeadlineSec);

    peers.start([](PeerLink &link) {
        PeerSide side;
        ASSERT_TRUE(side.ok());
        void *target  = nullptr;
        size_t length = kSize;
        ASSERT_EQ(QRV_OK, qrv_mem_map(side.context(), &target, &length, 0, nullptr, 0));
        memset(target, 0x5c, kSize);
        qrv_mem_key_t key;
        ASSERT_EQ(QRV_OK, qrv_mem_get_key(side.context(), target, &key));
        ASSERT_NE(nullptr, side.ConnectOver(link));
        uint64_t where = (uintptr_t)target;
        std::string record((const char *)&where, sizeof(where));
        record.append((const char *)&key, sizeof(key));
        side.Exchange(link, record);
        for (;;) {
            qrv_progress(side.context()); /* killed here */
        }
    });

#if defined(__SANITIZE_ADDRESS__)
    /* What this side allocates stays with the process (see above). */
    __lsan_disable();
#endif
    auto *side = new PeerSide;
    ASSERT_TRUE(side->ok());
    qrv_conn_h conn = side->ConnectOver(peers.link());
    ASSERT_NE(nullptr, conn);
    std::string record = side->Exchange(peers.link(), "ready");
    ASSERT_EQ(sizeof(uint64_t) + sizeof(qrv_mem_key_t), record.size());
    uint64_t where;
    qrv_mem_key_t key;
    memcpy(&where, record.data(), sizeof(where));
    memcpy(&key, record.data() + sizeof(where), sizeof(key));

    std::string bytes(kSize, '\0');
    auto get = [&](qrv_send_req_t &req) {
        req                         = qrv_send_req_t{};
        req.base.state              = QRV_REQ_NEW;
        req.base.mq                 = side->mq();
        req.base.conn               = conn;
        req.base.data_type          = QRV_REQ_DATA_BUFFER;
        req.base.data.buffer.ptr    = bytes.data();
        req.base.data.buffer.length = bytes.size();
        req.opcode                  = QRV_REQ_OP_GET;
        req.op.mem.remote_vaddr     = where;
        req.op.mem.remote_mkey      = &key;
        ASSERT_EQ(QRV_OK, qrv_req_send(&req));
        ASSERT_TRUE(side->Wait(req.base));
    };
    for (unsigned i = 0; i < 3; ++i) {
        qrv_send_req_t req;
        get(req);
        EXPECT_EQ(QRV_OK, req.base.error);
        EXPECT_EQ(std::string(kSize, '\x5c'), bytes);
    }
    peers.kill_peer();

    qrv_error_t error = QRV_OK;
    for (unsigned i = 0; (i < 1000) && (error == QRV_OK); ++i) {
        qrv_send_req_t req;
        get(req);
        error = req.base.error;
    }
    EXPECT_NE(QRV_OK, error);
}

} // namespace
