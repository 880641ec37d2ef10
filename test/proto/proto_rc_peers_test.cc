/* RC between several processes through softdev: senders into one receiver
 * (with queues small enough that channels wait for send resources and the
 * receive pool runs dry), RC beside UD under a queue-pair limit, repeated
 * disconnects right after unsignalled bursts, waits that leave all progress
 * to the library's own thread, and a peer killed in the middle of a
 * transfer. */
#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "common/mock_tl.h"
#include "common/scoped_env.h"
#include "common/two_process.h"
#include "proto/proto_fixture.h"
#include "qrv/proto/proto_conn.h"
#include "qrv/tl/rc/rc.h"

using qrv_test::MockFabric;
using qrv_test::PeerLink;
using qrv_test::PollContext;
using qrv_test::TwoProcess;

namespace {

constexpr double kDeadlineSec = 240;

std::string Message(unsigned id, unsigned seq)
{
    static const size_t sizes[] = {8, 100, 2000, 9000, 70000, 300000};
    uint32_t h = (id + 1) * 2654435761u ^ (seq * 40503u);
    std::string bytes(sizes[seq % (sizeof(sizes) / sizeof(sizes[0]))], '\0');

    for (char &c : bytes) {
        h = h * 1103515245u + 12345u;
        c = (char)(h >> 16);
    }
    return bytes;
}

qrv_tag_t TagOf(unsigned id, unsigned seq) { return ((qrv_tag_t)id << 16) | seq; }

/* One process's side: an endpoint on the transports of QRV_TLS. */
class Side {
public:
    explicit Side(qrv_async_mode_t mode = QRV_ASYNC_MODE_POLL)
        : own_(std::make_unique<PollContext>(mode)), context_(own_->get())
    {
        Open();
    }

    /* An endpoint on a context that outlives it. */
    explicit Side(qrv_h context) : context_(context) { Open(); }

    void Open()
    {
        qrv_ep_opts_t *opts;

        EXPECT_EQ(QRV_OK, qrv_config_read_ep_opts(&opts));
        EXPECT_EQ(QRV_OK, qrv_ep_create(context(), opts, &ep_));
        qrv_config_free_ep_opts(opts);
        if (ep_ != nullptr) {
            EXPECT_EQ(QRV_OK, qrv_mq_create(context(), 3, &mq_));
        }
    }

    ~Side() { Close(); }

    void Close()
    {
        if (mq_ != nullptr) {
            qrv_mq_destroy(mq_);
            mq_ = nullptr;
        }
        if (ep_ != nullptr) {
            qrv_ep_destroy(ep_);
            ep_ = nullptr;
        }
    }

    bool ok() const { return mq_ != nullptr; }
    qrv_h context() const { return context_; }
    qrv_mq_h mq() const { return mq_; }
    const std::vector<qrv_conn_h> &conns() const { return conns_; }

    std::string Address()
    {
        char address[512];
        size_t length = sizeof(address);

        EXPECT_EQ(QRV_OK, qrv_ep_get_address(ep_, address, &length));
        return std::string(address, length);
    }

    qrv_conn_h Connect(const std::string &address)
    {
        qrv_conn_h conn = nullptr;

        EXPECT_EQ(QRV_OK, qrv_ep_connect(ep_, address.data(), &conn));
        if (conn != nullptr) {
            conns_.push_back(conn);
        }
        return conn;
    }

    bool WireUp()
    {
        EXPECT_EQ(QRV_OK, qrv_ep_wireup(ep_));
        for (time_t deadline = time(nullptr) + 60; time(nullptr) < deadline;) {
            bool all = true;
            for (qrv_conn_h conn : conns_) {
                all = all && MockFabric::established(conn);
            }
            if (all) {
                return true;
            }
            qrv_progress(context());
        }
        for (qrv_conn_h conn : conns_) {
            EXPECT_TRUE(MockFabric::established(conn))
                    << "connection to " << conn->peer_name << ": "
                    << qrv_proto_conn_switch_status_str(conn);
        }
        return false;
    }

    /* With sleep, this thread never progresses: the library's own thread
     * must. */
    bool Wait(const qrv_req_base_t &req, bool sleep = false)
    {
        for (time_t deadline = time(nullptr) + 120; time(nullptr) < deadline;) {
            if (req.state == QRV_REQ_COMPLETED) {
                return true;
            }
            if (sleep) {
                usleep(1000);
            } else {
                qrv_progress(context());
            }
        }
        ADD_FAILURE() << "request not completed within the deadline";
        return false;
    }

    void PostSend(qrv_send_req_t &req, qrv_conn_h conn, std::string &bytes, qrv_tag_t tag,
                  unsigned flags = 0)
    {
        req                          = qrv_send_req_t{};
        req.base.state               = QRV_REQ_NEW;
        req.base.mq                  = mq_;
        req.base.conn                = conn;
        req.base.data_type           = QRV_REQ_DATA_BUFFER;
        req.base.data.buffer.ptr     = bytes.data();
        req.base.data.buffer.length  = bytes.size();
        req.opcode                   = QRV_REQ_OP_SEND;
        req.flags                    = flags;
        req.op.send.tag              = tag;
        ASSERT_EQ(QRV_OK, qrv_req_send(&req));
    }

    void PostRecv(qrv_recv_req_t &req, std::string &bytes, qrv_tag_t tag,
                  qrv_tag_t tag_mask = ~0u)
    {
        req                         = qrv_recv_req_t{};
        req.base.state              = QRV_REQ_NEW;
        req.base.mq                 = mq_;
        req.base.data_type          = QRV_REQ_DATA_BUFFER;
        req.base.data.buffer.ptr    = bytes.data();
        req.base.data.buffer.length = bytes.size();
        req.tag                     = tag;
        req.tag_mask                = tag_mask;
        ASSERT_EQ(QRV_OK, qrv_req_recv(&req));
    }

    /* The other process answers only while it progresses too. */
    std::string Exchange(PeerLink &link, const std::string &mine)
    {
        std::string theirs;

        EXPECT_TRUE(link.send(mine));
        EXPECT_TRUE(link.recv(&theirs, [this] { qrv_progress(context()); }));
        return theirs;
    }

private:
    std::unique_ptr<PollContext> own_;
    qrv_h context_;
    qrv_ep_h ep_ = nullptr;
    qrv_mq_h mq_ = nullptr;
    std::vector<qrv_conn_h> conns_;
};

/* ---- several senders ---- */

struct PeersCase {
    const char *name;
    unsigned senders;
    unsigned messages;
    std::vector<std::pair<const char *, const char *>> env;
    /* checks of the receiver's connections, by transport */
    unsigned rc_conns;
};

void PrintTo(const PeersCase &c, std::ostream *os) { *os << c.name; }

class RcPeers : public ::testing::TestWithParam<PeersCase> {};

TEST_P(RcPeers, SendersIntoOneReceiver)
{
    const PeersCase &c = GetParam();
    qrv_test::ScopedEnv env{{"QRV_TLS", "rc"}};
    for (const auto &v : c.env) {
        env.set(v.first, v.second);
    }
    TwoProcess peers(kDeadlineSec);

    for (unsigned id = 0; id < c.senders; ++id) {
        peers.start([id, &c](PeerLink &link) {
            link.deadline_sec = kDeadlineSec;
            Side side;
            ASSERT_TRUE(side.ok());
            std::string receiver = link.exchange(side.Address());
            ASSERT_FALSE(receiver.empty());
            qrv_conn_h conn = side.Connect(receiver);
            ASSERT_NE(nullptr, conn);
            ASSERT_TRUE(side.WireUp());
            EXPECT_EQ("posted", side.Exchange(link, "connected"));
            std::vector<std::string> bytes(c.messages);
            std::vector<qrv_send_req_t> reqs(c.messages);
            for (unsigned seq = 0; seq < c.messages; ++seq) {
                bytes[seq] = Message(id, seq);
                side.PostSend(reqs[seq], conn, bytes[seq], TagOf(id, seq));
            }
            for (unsigned seq = 0; seq < c.messages; ++seq) {
                ASSERT_TRUE(side.Wait(reqs[seq].base));
                EXPECT_EQ(QRV_OK, reqs[seq].base.error) << "message " << seq;
            }
            EXPECT_EQ("received", side.Exchange(link, "sent"));
        });
    }

    {
        Side side;
        ASSERT_TRUE(side.ok());
        for (unsigned id = 0; id < c.senders; ++id) {
            peers.link(id).deadline_sec = kDeadlineSec;
            std::string sender = peers.link(id).exchange(side.Address());
            ASSERT_FALSE(sender.empty());
            ASSERT_NE(nullptr, side.Connect(sender));
        }
        ASSERT_TRUE(side.WireUp());
        for (unsigned id = 0; id < c.senders; ++id) {
            std::string note;
            EXPECT_TRUE(peers.link(id).recv(&note, [&] { qrv_progress(side.context()); }));
            EXPECT_EQ("connected", note);
        }
        unsigned on_rc = 0;
        for (qrv_conn_h conn : side.conns()) {
            on_rc += (MockFabric::tl_of(conn) == QRV_TL_RC);
        }
        EXPECT_EQ(c.rc_conns, on_rc);

        /* Every receive is posted before the senders start, so no message
         * waits unexpected in a receive buffer. */
        std::vector<std::string> bytes(c.senders * c.messages);
        std::vector<qrv_recv_req_t> reqs(c.senders * c.messages);
        for (unsigned id = 0; id < c.senders; ++id) {
            for (unsigned seq = 0; seq < c.messages; ++seq) {
                unsigned i = id * c.messages + seq;
                bytes[i].assign(Message(id, seq).size(), '\0');
                side.PostRecv(reqs[i], bytes[i], TagOf(id, seq));
            }
        }
        for (unsigned id = 0; id < c.senders; ++id) {
            ASSERT_TRUE(peers.link(id).send(std::string("posted")));
        }
        for (unsigned id = 0; id < c.senders; ++id) {
            for (unsigned seq = 0; seq < c.messages; ++seq) {
                unsigned i = id * c.messages + seq;
                ASSERT_TRUE(side.Wait(reqs[i].base));
                EXPECT_EQ(QRV_OK, reqs[i].base.error);
                EXPECT_TRUE(bytes[i] == Message(id, seq))
                        << "sender " << id << " message " << seq;
            }
        }
        for (unsigned id = 0; id < c.senders; ++id) {
            EXPECT_EQ("sent", side.Exchange(peers.link(id), "received"));
        }
    }
    EXPECT_TRUE(peers.join());
}

INSTANTIATE_TEST_SUITE_P(
    Settings, RcPeers,
    ::testing::Values(
        PeersCase{"ThreeSenders", 3, 24, {}, 3},
        /* two-entry send queues, a completion per request, four send
         * completion credits: channels wait on both pending queues */
        PeersCase{"TinyQueues", 3, 24,
                  {{"QRV_RC_TX_QUEUE_LEN", "2"},
                   {"QRV_RC_CQ_MODERATION", "1"},
                   {"QRV_RC_TX_CQ_SIZE", "4"},
                   {"QRV_RC_TX_PROGRESS_COUNT", "1"}},
                  3},
        /* 16 receives posted of at most 48 buffers: the shared queue grows,
         * the pool runs dry, senders ride receiver-not-ready retries */
        PeersCase{"DryReceivePool", 3, 24,
                  {{"QRV_RC_RX_SRQ_FILL_SIZE", "16"},
                   {"QRV_RC_RX_QUEUE_LEN", "64"},
                   {"QRV_RC_RX_MAX_BUFS", "48"},
                   {"QRV_RC_MIN_RNR_TIMER", "1"}},
                  3},
        /* one queue pair allowed: the other connections take UD */
        PeersCase{"QpLimitBesideUd", 3, 12,
                  {{"QRV_TLS", "rc,ud"}, {"QRV_RC_QP_LIMIT", "1"}},
                  1}),
    [](const ::testing::TestParamInfo<PeersCase> &i) { return std::string(i.param.name); });

/* ---- promotion ---- */

constexpr unsigned kLastSeq = 0xffff;

/* With one queue pair allowed, the receiver's first connection takes RC and
 * the second UD; once the second carries clearly more traffic, the
 * transport manager swaps their transports (two switches), and data stays
 * intact on both before and after. The busy peer takes messages in order
 * until the one tagged kLastSeq. */
TEST(RcPromotion, BusiestConnectionTakesRc)
{
    constexpr unsigned kMaxBusy = 5000, kAfter = 10;
    qrv_test::ScopedEnv env{{"QRV_TLS", "rc,ud"},
                            {"QRV_RC_QP_LIMIT", "1"},
                            {"QRV_TM_UPDATE_THRESHOLD_MASK", "0"},
                            {"QRV_TM_PROMOTE_THRESHOLD", "64"}};
    TwoProcess peers(kDeadlineSec);

    for (unsigned id = 0; id < 2; ++id) {
        peers.start([id](PeerLink &link) {
            link.deadline_sec = kDeadlineSec;
            Side side;
            ASSERT_TRUE(side.ok());
            std::string theirs = link.exchange(side.Address());
            ASSERT_NE(nullptr, side.Connect(theirs));
            ASSERT_TRUE(side.WireUp());
            for (unsigned seq = 0;; ++seq) {
                std::string bytes(16384, '\0');
                qrv_recv_req_t req;
                side.PostRecv(req, bytes, TagOf(id, 0), 0xffff0000u);
                ASSERT_TRUE(side.Wait(req.base));
                unsigned got = req.completion.sender_tag & 0xffff;
                bytes.resize(req.completion.actual_len);
                EXPECT_TRUE(bytes == Message(id, got % 4)) << "message " << got;
                if (got == kLastSeq) {
                    break;
                }
                ASSERT_EQ(seq, got) << "order";
            }
            EXPECT_EQ("done", side.Exchange(link, "done"));
        });
    }

    peers.link(0).deadline_sec = peers.link(1).deadline_sec = kDeadlineSec;
    {
        Side side;
        ASSERT_TRUE(side.ok());
        std::vector<qrv_conn_h> conns;
        for (unsigned id = 0; id < 2; ++id) {
            /* one at a time: the first takes the queue pair */
            std::string theirs = peers.link(id).exchange(side.Address());
            conns.push_back(side.Connect(theirs));
            ASSERT_NE(nullptr, conns.back());
            ASSERT_TRUE(side.WireUp());
        }
        EXPECT_EQ(QRV_TL_RC, MockFabric::tl_of(conns[0]));
        EXPECT_EQ(QRV_TL_UD, MockFabric::tl_of(conns[1]));

        unsigned next[2] = {0, 0};
        auto send = [&](unsigned id, unsigned seq) {
            std::string bytes = Message(id, seq % 4);
            qrv_send_req_t req;
            side.PostSend(req, conns[id], bytes, TagOf(id, seq));
            ASSERT_TRUE(side.Wait(req.base));
            EXPECT_EQ(QRV_OK, req.base.error);
        };
        auto swapped = [&] {
            return (MockFabric::tl_of(conns[1]) == QRV_TL_RC) &&
                   (MockFabric::tl_of(conns[0]) == QRV_TL_UD);
        };
        /* Traffic goes on until the swap is done: the manager looks again
         * at every update of the busy connection's score. */
        while (!swapped() && (next[1] < kMaxBusy)) {
            send(1, next[1]++);
        }
        for (time_t deadline = time(nullptr) + 30; !swapped() && (time(nullptr) < deadline);) {
            qrv_progress(side.context());
        }
        EXPECT_EQ(QRV_TL_RC, MockFabric::tl_of(conns[1])) << "the busy connection";
        EXPECT_EQ(QRV_TL_UD, MockFabric::tl_of(conns[0])) << "the quiet connection";
        for (unsigned i = 0; i < kAfter; ++i) {
            send(1, next[1]++);
            send(0, next[0]++);
        }
        send(0, kLastSeq);
        send(1, kLastSeq);
        for (unsigned id = 0; id < 2; ++id) {
            EXPECT_EQ("done", side.Exchange(peers.link(id), "done"));
        }
    }
    EXPECT_TRUE(peers.join());
}

/* ---- disconnect right after a burst ---- */

/* Every round connects, sends a burst of lazy sends (none asks for a
 * completion) and destroys the endpoint at once: the channel goes while
 * its requests are still posted. */
TEST(RcTeardown, DisconnectAfterUnsignalledBurst)
{
    constexpr unsigned kRounds = 50, kBurst = 20;
    qrv_test::ScopedEnv env{{"QRV_TLS", "rc"}};
    TwoProcess peers(kDeadlineSec);

    peers.start([](PeerLink &link) {
        link.deadline_sec = kDeadlineSec;
        PollContext context;
        for (unsigned round = 0; round < kRounds; ++round) {
            Side side(context.get());
            ASSERT_TRUE(side.ok());
            std::string theirs = link.exchange(side.Address());
            ASSERT_FALSE(theirs.empty());
            ASSERT_NE(nullptr, side.Connect(theirs));
            ASSERT_TRUE(side.WireUp());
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

    peers.link().deadline_sec = kDeadlineSec;
    PollContext context;
    for (unsigned round = 0; round < kRounds; ++round) {
        Side side(context.get());
        ASSERT_TRUE(side.ok());
        std::string theirs = peers.link().exchange(side.Address());
        ASSERT_FALSE(theirs.empty());
        qrv_conn_h conn = side.Connect(theirs);
        ASSERT_NE(nullptr, conn);
        ASSERT_TRUE(side.WireUp());
        EXPECT_EQ("posted", side.Exchange(peers.link(), "go"));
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
    TwoProcess peers(kDeadlineSec);

    peers.start([](PeerLink &link) {
        link.deadline_sec = kDeadlineSec;
        Side side(QRV_ASYNC_MODE_THREAD);
        ASSERT_TRUE(side.ok());
        std::string theirs = link.exchange(side.Address());
        ASSERT_NE(nullptr, side.Connect(theirs));
        ASSERT_TRUE(side.WireUp());
        for (unsigned seq = 0; seq < kMessages; ++seq) {
            std::string expected = Message(1, seq);
            std::string bytes(expected.size(), '\0');
            qrv_recv_req_t req;
            side.PostRecv(req, bytes, seq);
            ASSERT_TRUE(side.Wait(req.base, true));
            EXPECT_TRUE(bytes == expected) << "message " << seq;
        }
        EXPECT_EQ("done", link.exchange("done"));
    });

    peers.link().deadline_sec = kDeadlineSec;
    {
        Side side(QRV_ASYNC_MODE_THREAD);
        ASSERT_TRUE(side.ok());
        std::string theirs = peers.link().exchange(side.Address());
        qrv_conn_h conn = side.Connect(theirs);
        ASSERT_NE(nullptr, conn);
        ASSERT_TRUE(side.WireUp());
        for (unsigned seq = 0; seq < kMessages; ++seq) {
            std::string bytes = Message(1, seq);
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
    TwoProcess peers(kDeadlineSec);

    peers.start([](PeerLink &link) {
        link.deadline_sec = kDeadlineSec;
        Side side;
        ASSERT_TRUE(side.ok());
        void *target  = nullptr;
        size_t length = kSize;
        ASSERT_EQ(QRV_OK, qrv_mem_map(side.context(), &target, &length, 0, nullptr, 0));
        memset(target, 0x5c, kSize);
        qrv_mem_key_t key;
        ASSERT_EQ(QRV_OK, qrv_mem_get_key(side.context(), target, &key));
        std::string theirs = link.exchange(side.Address());
        ASSERT_NE(nullptr, side.Connect(theirs));
        ASSERT_TRUE(side.WireUp());
        uint64_t where = (uintptr_t)target;
        std::string record((const char *)&where, sizeof(where));
        record.append((const char *)&key, sizeof(key));
        side.Exchange(link, record);
        for (;;) {
            qrv_progress(side.context());   /* killed here */
        }
    });

    peers.link().deadline_sec = kDeadlineSec;
#if defined(__SANITIZE_ADDRESS__)
    /* What this side allocates stays with the process (see above). */
    __lsan_disable();
#endif
    auto *side = new Side;
    ASSERT_TRUE(side->ok());
    std::string theirs = peers.link().exchange(side->Address());
    qrv_conn_h conn = side->Connect(theirs);
    ASSERT_NE(nullptr, conn);
    ASSERT_TRUE(side->WireUp());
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
