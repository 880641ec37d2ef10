/* Connections over the library's out-of-band transport on softdev: an
 * address slot connected to itself over self in one process, and two
 * processes whose handshakes run over out-of-band datagrams (also lost and
 * duplicated) while no data transport reaches from one to the other. */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "common/now_sec.h"
#include "common/scoped_env.h"
#include "common/softdev_ctl.h"
#include "common/two_process.h"
#include "proto/proto_fixture.h"
#include "qrv/core/global_opts.h"
#include "qrv/util/debug/memtrack.h"

using qrv_test::MockFabric;
using qrv_test::NowSec;
using qrv_test::PeerLink;
using qrv_test::PollContext;
using qrv_test::SoftdevCtl;
using qrv_test::TestSend;
using qrv_test::TwoProcess;

namespace {

constexpr double kOobDeadlineSec = 60;

bool OobBuilt()
{
    return qrv_tls[QRV_TL_OOB] != nullptr;
}

/* Progress passes until pred holds (read under the async block); false,
 * with a failure, after the deadline. */
bool progress_until(qrv_h context, const std::function<bool()> &pred,
                    double deadline_sec = kOobDeadlineSec)
{
    double end = NowSec() + deadline_sec;
    bool done;

    for (;;) {
        qrv_async_block(&context->async);
        done = pred();
        qrv_async_unblock(&context->async);
        if (done) {
            return true;
        }
        if (NowSec() > end) {
            ADD_FAILURE() << "condition not reached within " << deadline_sec << " s";
            return false;
        }
        qrv_progress(context);
    }
}

/* On its out-of-band channel, no switch under way. */
bool settled_on_oob(const qrv_proto_conn_t *conn)
{
    return (MockFabric::tl_of(conn) == QRV_TL_OOB) && (conn->next_channel == nullptr) &&
           !(conn->switch_status & QRV_PROTO_CONN_SWITCH_STARTED) && (conn->refcount == 0);
}

std::string ep_address(qrv_ep_h ep)
{
    size_t length = 0;
    std::string address;

    EXPECT_EQ(QRV_ERR_BUFFER_TOO_SMALL, qrv_ep_get_address(ep, nullptr, &length));
    address.resize(length);
    EXPECT_EQ(QRV_OK, qrv_ep_get_address(ep, address.data(), &length));
    return address;
}

void inject(const std::vector<std::string> &rules)
{
    for (const std::string &rule : rules) {
        EXPECT_GE(SoftdevCtl("inject " + rule), 0) << rule;
    }
}

/* Live blocks of the memory tracker (0 when it is not built in). */
size_t tracked_blocks()
{
    qrv_memtrack_entry_t total = {};

    if (!qrv_memtrack_is_enabled()) {
        return 0;
    }
    qrv_memtrack_total(&total);
    return total.current_count;
}

/* The deferred loopback connect: the slot's request comes back through the
 * out-of-band channel, the self channel connects to its own address; then
 * the way back to out-of-band, and a destruction that does not hang. */
TEST(OobLoopback, SlotConnectsToItselfOverSelf)
{
    if (!OobBuilt()) {
        GTEST_SKIP() << "the out-of-band transport is not built";
    }
    PollContext context;
    qrv_ep_opts_t *opts;
    qrv_ep_h ep;
    qrv_conn_h conn;

    ASSERT_EQ(QRV_OK, qrv_config_read_ep_opts(&opts));
    opts->tl_bitmap = 1u << QRV_TL_SELF;
    ASSERT_EQ(QRV_OK, qrv_ep_create(context.get(), opts, &ep));
    qrv_config_free_ep_opts(opts);
    EXPECT_NE(nullptr, ep->tl_eps[QRV_TL_SELF]);
    EXPECT_NE(nullptr, ep->tl_eps[QRV_TL_OOB]);

    std::string address = ep_address(ep);
    ASSERT_EQ(QRV_OK, qrv_ep_connect(ep, address.data(), &conn));
    EXPECT_EQ((1u << QRV_TL_SELF) | (1u << QRV_TL_OOB), conn->valid_tl_bitmap);

    EXPECT_EQ(QRV_OK, qrv_ep_wireup(ep));
    ASSERT_TRUE(progress_until(context.get(), [&] { return MockFabric::established(conn); }));
    EXPECT_EQ(QRV_TL_SELF, MockFabric::tl_of(conn));

    EXPECT_EQ(QRV_OK, qrv_ep_powerdown(ep));
    ASSERT_TRUE(progress_until(context.get(), [&] { return settled_on_oob(conn); }));
    EXPECT_EQ(0u, conn->switch_status & QRV_PROTO_CONN_TRANSPORT_VALID);

    /* Up again, and destroyed from there. */
    EXPECT_EQ(QRV_OK, qrv_ep_wireup(ep));
    ASSERT_TRUE(progress_until(context.get(), [&] { return MockFabric::established(conn); }));
    EXPECT_EQ(QRV_OK, qrv_ep_disconnect(conn));
    qrv_ep_destroy(ep);
}

/*
 * Two processes connect to each other; the parent's first send starts the
 * handshake. The data transports of both (the test transports) reach each
 * other by their addresses but cannot carry anything between processes, so
 * the parent's connects fail: every transport is tried with CREQ, CREP and
 * CREJ over out-of-band, the send fails with QRV_ERR_UNREACHABLE and both
 * ends settle on their out-of-band channels, the connection ended at both
 * (the parent found no transport and told the child, which may have found
 * none itself first). Then both disconnect, for the given number of rounds.
 */
void run_rounds(unsigned rounds, const std::vector<std::string> &faults = {})
{
    TwoProcess peers(kOobDeadlineSec * 2);

    peers.start([rounds, &faults](PeerLink &link) {
        PollContext context(QRV_ASYNC_MODE_THREAD);
        MockFabric fabric(context.get(), true);
        size_t blocks_before = tracked_blocks();
        qrv_proto_ep_t *ep   = fabric.create_ep();
        inject(faults);
        std::string parent = link.exchange(ep_address(ep));

        for (unsigned round = 0; round < rounds; ++round) {
            std::string go;
            qrv_tid_t parent_tid;
            qrv_conn_h conn;

            ASSERT_TRUE(link.recv(&go));
            ASSERT_EQ(QRV_OK, qrv_ep_connect(ep, parent.data(), &conn));
            link.send("connected");

            ASSERT_TRUE(link.recv_value(&parent_tid));
            ASSERT_TRUE(progress_until(context.get(),
                                       [&] {
                                           return settled_on_oob(conn) &&
                                                  (conn->failed == QRV_ERR_UNREACHABLE);
                                       }))
                << "round " << round << ": " << conn->switch_txn_id << " "
                << qrv_proto_conn_switch_status_str(conn) << " refcount " << conn->refcount
                << ", the parent's transaction " << parent_tid;
            link.send("settled");
            EXPECT_EQ(QRV_OK, qrv_ep_disconnect(conn));
        }
        link.exchange("done");
        fabric.destroy_ep(ep);
        EXPECT_EQ(blocks_before, tracked_blocks()) << "memory left behind";
    });

    /* Both ends answer from their progress threads while they wait on the
     * link (datagrams of the other end are acknowledged meanwhile). */
    PollContext context(QRV_ASYNC_MODE_THREAD);
    MockFabric fabric(context.get(), true);
    fabric.channel_connect_error = [](unsigned, qrv_tl_id_t) { return QRV_ERR_UNREACHABLE; };
    size_t blocks_before         = tracked_blocks();
    qrv_proto_ep_t *ep           = fabric.create_ep();
    ASSERT_NE(nullptr, ep);
    inject(faults);
    std::string child = peers.link().exchange(ep_address(ep));

    for (unsigned round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string answer;
        qrv_conn_h conn;
        TestSend send("x");

        ASSERT_EQ(QRV_OK, qrv_ep_connect(ep, child.data(), &conn));
        peers.link().send("connect");
        ASSERT_TRUE(peers.link().recv(&answer));

        send.post(conn);
        bool settled = progress_until(context.get(),
                                      [&] { return send.completed() && settled_on_oob(conn); });
        EXPECT_TRUE(settled) << conn->switch_txn_id << " " << qrv_proto_conn_switch_status_str(conn)
                             << " refcount " << conn->refcount << " send " << send.req.base.state;
        EXPECT_EQ(QRV_ERR_UNREACHABLE, send.req.base.error);
        EXPECT_EQ(QRV_ERR_UNREACHABLE, conn->failed);
        EXPECT_EQ(1, send.callbacks);
        EXPECT_GE(conn->switch_txn_id, 4u); /* at least two transports tried */

        /* Sent also when not settled: the peer then says where it stands. */
        peers.link().send_value(conn->switch_txn_id);
        ASSERT_TRUE(peers.link().recv(&answer));
        EXPECT_EQ("settled", answer);
        ASSERT_TRUE(settled);
        EXPECT_EQ(QRV_OK, qrv_ep_disconnect(conn));
    }
    EXPECT_EQ("done", peers.link().exchange("done"));
    fabric.destroy_ep(ep);
    EXPECT_EQ(blocks_before, tracked_blocks()) << "memory left behind";
    if (!faults.empty()) {
        EXPECT_GE(SoftdevCtl("inject clear"), 0);
    }
    EXPECT_TRUE(peers.join());
}

/* Tracks memory in this process (and in a peer forked later) while it lives. */
class MemoryTracking {
public:
    MemoryTracking()
    {
        if (!QRV_ENABLE_MEMTRACK || qrv_memtrack_is_enabled()) {
            return;
        }
        dest_  = "file:/tmp/qrv-proto-oob-memtrack-" + std::to_string(getpid()) + ".txt";
        saved_ = qrv_global_opts.memtrack_dest;
        qrv_global_opts.memtrack_dest = const_cast<char *>(dest_.c_str());
        qrv_memtrack_init();
        started_ = true;
    }
    ~MemoryTracking()
    {
        if (started_) {
            qrv_memtrack_cleanup();
            qrv_global_opts.memtrack_dest = saved_;
            unlink(dest_.substr(5).c_str());
        }
    }

private:
    std::string dest_;
    char *saved_  = nullptr;
    bool started_ = false;
};

TEST(OobTwoProcesses, HandshakeEndsUnreachable)
{
    if (!OobBuilt()) {
        GTEST_SKIP() << "the out-of-band transport is not built";
    }
    MemoryTracking tracking;
    run_rounds(3);
}

/* 20% of the datagrams lost and 20% duplicated (acknowledgements too), with
 * a fixed seed; QRV_TEST_OOB_ROUNDS sets the number of rounds. */
TEST(OobTwoProcesses, LossAndDuplicationEveryRoundEndsTheSame)
{
    if (!OobBuilt()) {
        GTEST_SKIP() << "the out-of-band transport is not built";
    }
    const char *rounds_env = getenv("QRV_TEST_OOB_ROUNDS");
    unsigned rounds        = (rounds_env != nullptr) ? (unsigned)atoi(rounds_env) : 10;
    scoped_env env;
    env.set("QRV_OOB_ACK_TIMEOUT", "20ms");
    MemoryTracking tracking;

    run_rounds(rounds, {"drop:prob=200000,seed=7", "dup:prob=200000,seed=11"});
}

} // namespace
