/* The measuring engine between two processes over shared memory (over RC
 * where one side must get through without the other's progress): what each
 * side counts, which only the client's report shows of qrvbench. */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include <qrv/api/qrv_config.h>

#include "common/scoped_env.h"
#include "common/two_process.h"
#include "tools/perf/libperf_int.h"

using qrv_test::PeerLink;
using qrv_test::TwoProcess;

namespace {

/* One side: a context, an endpoint whose slot i is connected to the peer's
 * slot i, a registered buffer the peer knows, and the message queue. */
class EnginePeer {
public:
    EnginePeer(PeerLink &link, unsigned num_conns, size_t buffer_size) : link_(link)
    {
        qrv_context_opts_t *ctx_opts;
        qrv_ep_opts_t *ep_opts;
        std::string mine, theirs;

        EXPECT_EQ(QRV_OK, qrv_config_read_opts(&ctx_opts, &ep_opts, nullptr, nullptr, 0));
        EXPECT_EQ(QRV_OK, qrv_init(ctx_opts, &context_));
        EXPECT_EQ(QRV_OK, qrv_ep_create_internal(context_, ep_opts, num_conns, &ep_));
        qrv_config_free_context_opts(ctx_opts);
        qrv_config_free_ep_opts(ep_opts);

        buffer_len_ = buffer_size;
        EXPECT_EQ(QRV_OK, qrv_mem_map(context_, &buffer_, &buffer_len_, 0, nullptr, 0));
        memset(buffer_, 0, buffer_len_);
        qrv_mem_key_t key;
        EXPECT_EQ(QRV_OK, qrv_mem_get_key(context_, buffer_, &key));
        uint64_t address = (uintptr_t)buffer_;
        mine.assign((const char *)&address, sizeof(address));
        mine.append((const char *)&key, sizeof(key));
        theirs = link_.exchange(mine);
        EXPECT_EQ(mine.size(), theirs.size());
        memcpy(&remote_addr_, theirs.data(), sizeof(remote_addr_));
        memcpy(&remote_key_, theirs.data() + sizeof(remote_addr_), sizeof(remote_key_));

        conns_.resize(num_conns);
        for (unsigned i = 0; i < num_conns; ++i) {
            char address_buf[256];
            size_t len = sizeof(address_buf);
            EXPECT_EQ(QRV_OK, qrv_ep_get_address_internal(ep_, i, address_buf, &len));
            theirs = link_.exchange(std::string(address_buf, len));
            EXPECT_EQ(QRV_OK, qrv_ep_connect_internal(ep_, i, theirs.data(), &conns_[i]));
        }
        EXPECT_EQ(QRV_OK, qrv_mq_create(context_, 0x1337, &mq_));
        EXPECT_EQ(QRV_OK, qrv_ep_wireup(ep_));
    }

    /* Tells the peer this side is done and serves it until it says the
     * same, then tears down. */
    ~EnginePeer()
    {
        std::string done;

        link_.send("done");
        EXPECT_TRUE(link_.recv(&done, [this] { progress(); }));
        qrv_mem_unmap(context_, buffer_, buffer_len_, 0);
        qrv_mq_destroy(mq_);
        for (qrv_conn_h conn : conns_) {
            qrv_ep_disconnect(conn);
        }
        qrv_ep_destroy(ep_);
        qrv_cleanup(context_);
    }

    qrv_perf_params_t params(uint32_t command, bool client, uint64_t size, uint64_t iterations)
    {
        qrv_perf_params_t p;

        memset(&p, 0, sizeof(p));
        p.command      = command;
        p.client       = client;
        p.flags        = QRV_PERF_FLAG_REQ_WAIT | QRV_PERF_FLAG_RECV_CONN | QRV_PERF_FLAG_WARMUP;
        p.message_size = size;
        p.window       = 1;
        p.conn_choice  = QRV_PERF_CONN_RR;
        p.iterations   = iterations;
        p.data_type    = QRV_REQ_DATA_BUFFER;
        p.iov_entries  = 2;
        p.local_buffer = buffer_;
        p.remote_addr  = remote_addr_;
        p.remote_key   = remote_key_;
        return p;
    }

    void progress() { qrv_progress(context_); }

    qrv_error_t run(const qrv_perf_params_t &p, qrv_perf_result_t *result)
    {
        memset(result, 0, sizeof(*result));
        return qrv_perf_test_run(conns_.data(), (unsigned)conns_.size(), mq_, ep_, context_, &p,
                                 0.5, nullptr, nullptr, result);
    }

private:
    PeerLink &link_;
    qrv_h context_ = nullptr;
    qrv_ep_h ep_   = nullptr;
    qrv_mq_h mq_   = nullptr;
    std::vector<qrv_conn_h> conns_;
    void *buffer_ = nullptr;
    size_t buffer_len_;
    uint64_t remote_addr_ = 0;
    qrv_mem_key_t remote_key_;
};

struct Side {
    uint32_t command;
    uint64_t iterations; /* expected */
    uint64_t bytes;      /* expected */
};

/* The client here, the server in the peer; the server's result comes back
 * over the link. The server's iteration limit is the client's unless given. */
void run_pair(unsigned num_conns, uint64_t size, uint64_t iterations, uint32_t window,
              const Side &client, const Side &server, const std::string &what,
              uint64_t server_iterations = 0)
{
    qrv_test::ScopedEnv env{{"QRV_TLS", "shm"}};
    const size_t buffer_size = qrv_perf_buffer_size(client.command, size);
    TwoProcess peers;

    peers.start([&](PeerLink &link) {
        EnginePeer side(link, num_conns, buffer_size);
        qrv_perf_params_t p = side.params(server.command, false, size,
                                          (server_iterations != 0) ? server_iterations
                                                                   : iterations);
        qrv_perf_result_t result;

        p.window = window;
        EXPECT_EQ(QRV_OK, side.run(p, &result)) << what;
        link.send_value(result);
    });

    qrv_perf_result_t mine, theirs;
    {
        EnginePeer side(peers.link(), num_conns, buffer_size);
        qrv_perf_params_t p = side.params(client.command, true, size, iterations);

        p.window = window;
        EXPECT_EQ(QRV_OK, side.run(p, &mine)) << what;
        ASSERT_TRUE(peers.link().recv_value(&theirs)) << what;
    }
    EXPECT_TRUE(peers.join()) << what;

    EXPECT_EQ(client.iterations, mine.iterations) << what;
    EXPECT_EQ(client.bytes, mine.bytes) << what;
    EXPECT_EQ(server.iterations, theirs.iterations) << what;
    EXPECT_EQ(server.bytes, theirs.bytes) << what;
}

/*
 * -n 100 gives 101 round trips on each side of every ping-pong, over three
 * connections taken in turn, with receives that name the connection: both
 * sides choose alike, once per iteration. A put ping-pong of one byte moves
 * the four of its counter word; the active-message ping-pong is answered
 * from its handler.
 */
TEST(PerfEnginePeers, PingPongsCountEveryRoundTripOnBothSides)
{
    run_pair(3, 8, 100, 1, {QRV_PERF_CMD_PINGPONG, 101, 101 * 16},
             {QRV_PERF_CMD_PINGPONG, 101, 101 * 16}, "send ping-pong");
    run_pair(3, 1, 100, 1, {QRV_PERF_CMD_PUT_PINGPONG, 101, 101 * 8},
             {QRV_PERF_CMD_PUT_PINGPONG, 101, 101 * 8}, "put ping-pong");
    /* The server's count starts at one: it leaves the client's last
     * message unanswered. */
    run_pair(3, 8, 100, 1, {QRV_PERF_CMD_AM_PINGPONG, 101, 101 * 8},
             {QRV_PERF_CMD_AM_PINGPONG, 101, 100 * 8}, "active-message ping-pong");
}

/* The receive loop counts what the windowed sends sent, the idle side
 * nothing; the quit message ends both passive sides. */
TEST(PerfEnginePeers, PassiveSidesEndWithTheQuitMessage)
{
    run_pair(3, 100, 200, 8, {QRV_PERF_CMD_SEND, 201, 201 * 100},
             {QRV_PERF_CMD_RECV, 201, 201 * 100}, "sends");
    run_pair(2, 100, 200, 8, {QRV_PERF_CMD_PUT, 201, 201 * 100}, {QRV_PERF_CMD_IDLE, 0, 0}, "puts");
    run_pair(2, 100, 200, 8, {QRV_PERF_CMD_AM, 201, 201 * 100}, {QRV_PERF_CMD_IDLE, 0, 0},
             "active messages");
}

/*
 * The receive loop keeps a window of receives posted. Where it expects more
 * messages than the sender sends (as when a deadline ends the sender's run
 * first), the receives left without a message are withdrawn at the quit and
 * the loop ends with what came; eager and rendezvous sizes, over connections
 * taken in turn.
 */
TEST(PerfEnginePeers, ReceiveWindowEndsWithTheQuitWhenFewerMessagesCome)
{
    run_pair(3, 100, 200, 8, {QRV_PERF_CMD_SEND, 201, 201 * 100},
             {QRV_PERF_CMD_RECV, 201, 201 * 100}, "eager sends", 300);
    run_pair(2, 40000, 50, 4, {QRV_PERF_CMD_SEND, 51, 51 * 40000},
             {QRV_PERF_CMD_RECV, 51, 51 * 40000}, "rendezvous sends", 60);
}

/*
 * Over RC a put needs nothing of the peer's progress: the active side runs
 * its warm-up and its measured run to their ends, quit messages and all,
 * before the passive side runs a single progress pass (it waits on the
 * link meanwhile, and without a progress thread nothing else polls its
 * queues: a quit taken before the passive side's run has set its handler
 * would be dropped). The passive side then finds both quits in its first
 * pass, and the second must still end its measured run. A ping-pong first
 * moves the connection onto its RC channel, which needs both sides; the
 * passive side says when its ping-pong is over, so that no quit reaches
 * that run. The active side serves its queues while it waits for the
 * result, so that nothing it still owes the peer can hold the quits back.
 */
TEST(PerfEnginePeers, QuitOfThePeersNextRunEndsThatRun)
{
    qrv_test::ScopedEnv env{{"QRV_TLS", "rc"}, {"QRV_ASYNC_MODE", "poll"}};
    const size_t buffer_size = qrv_perf_buffer_size(QRV_PERF_CMD_PUT, 64);
    TwoProcess peers;

    peers.start([&](PeerLink &link) {
        EnginePeer side(link, 1, buffer_size);
        qrv_perf_result_t result;
        std::string go;

        EXPECT_EQ(QRV_OK, side.run(side.params(QRV_PERF_CMD_PUT_PINGPONG, false, 8, 1), &result));
        link.send("ready");
        ASSERT_TRUE(link.recv(&go));
        EXPECT_EQ(QRV_OK, side.run(side.params(QRV_PERF_CMD_IDLE, false, 64, 50), &result));
        link.send_value(result);
    });

    qrv_perf_result_t mine, theirs;
    {
        EnginePeer side(peers.link(), 1, buffer_size);
        qrv_perf_params_t p = side.params(QRV_PERF_CMD_PUT, true, 64, 50);
        std::string ready;

        ASSERT_EQ(QRV_OK, side.run(side.params(QRV_PERF_CMD_PUT_PINGPONG, true, 8, 1), &mine));
        ASSERT_TRUE(peers.link().recv(&ready));
        p.window = 8;
        EXPECT_EQ(QRV_OK, side.run(p, &mine));
        peers.link().send("go");
        ASSERT_TRUE(peers.link().recv_value(&theirs, [&side] { side.progress(); }));
    }
    EXPECT_TRUE(peers.join());
    EXPECT_EQ(51u, mine.iterations);
    EXPECT_EQ(0u, theirs.iterations);
}

} // namespace
