/*
 * The UD zero-copy rendezvous: buffers mapped with qrv_mem_map move between
 * processes through a lent queue pair (never the copying rendezvous), with
 * each driver on each side, under fragment loss, softdev's drop,
 * duplication and reordering, unexpected fragments, a queue pair shared by
 * three senders, and a promotion to RC in the middle of the transfers. The
 * window validation is checked alone on reordered and missing fragments.
 */
#include <gtest/gtest.h>

#include <endian.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <qrv/api/qrv_config.h>

#include "common/log_capture.h"
#include "common/mock_tl.h"
#include "common/now_sec.h"
#include "common/pattern.h"
#include "common/proto_stand_in.h"
#include "common/scoped_env.h"
#include "common/softdev_ctl.h"
#include "common/stats_on.h"
#include "common/two_process.h"
#include "qrv/core/qrv.h"
#include "qrv/proto/proto_conn.h"
#include "qrv/proto/proto_ep.h"
#include "qrv/tl/ud/ud_zcopy.h"

using qrv_test::Pattern;

using qrv_test::NowSec;
using qrv_test::SoftdevCtl;
namespace {

using EnvList = std::vector<std::pair<std::string, std::string>>;

constexpr double kZcopyDeadlineSec = 240;
constexpr qrv_tag_t kTag           = 0x7a000000;

/* One process's end: a context, an endpoint connected to every peer of its
 * links, a message queue and one mapped buffer. */
class ZEnd {
public:
    ZEnd(std::vector<qrv_test::PeerLink *> links, const EnvList &env) : links_(std::move(links))
    {
        qrv_context_opts_t *context_opts;
        qrv_ep_opts_t *opts;
        char address[512];
        size_t length = sizeof(address);

        for (const auto &var : env) {
            env_.set(var.first.c_str(), var.second.c_str());
        }
        EXPECT_EQ(QRV_OK, qrv_config_read_context_opts(&context_opts));
        context_opts->async_mode = QRV_ASYNC_MODE_POLL;
        EXPECT_EQ(QRV_OK, qrv_init(context_opts, &context_));
        qrv_config_free_context_opts(context_opts);
        if (context_ == nullptr) {
            return;
        }
        EXPECT_EQ(QRV_OK, qrv_config_read_ep_opts(&opts));
        EXPECT_EQ(QRV_OK, qrv_ep_create(context_, opts, &ep_));
        qrv_config_free_ep_opts(opts);
        if (ep_ == nullptr) {
            return;
        }
        EXPECT_EQ(QRV_OK, qrv_ep_get_address(ep_, address, &length));
        for (auto *link : links_) {
            std::string theirs = exchange(*link, std::string(address, length));
            qrv_conn_h conn    = nullptr;
            EXPECT_EQ(QRV_OK, qrv_ep_connect(ep_, theirs.data(), &conn));
            conns_.push_back(conn);
        }
        EXPECT_EQ(QRV_OK, qrv_mq_create(context_, 3, &mq_));
        EXPECT_EQ(QRV_OK, qrv_ep_wireup(ep_));
        wait([&] {
            for (auto *conn : conns_) {
                if ((conn == nullptr) || !qrv_test::MockFabric::established(conn)) {
                    return false;
                }
            }
            return true;
        });
        for (auto *link : links_) {
            exchange(*link, "connected");
        }
    }

    ~ZEnd()
    {
        if (buffer_ != nullptr) {
            EXPECT_EQ(QRV_OK, qrv_mem_unmap(context_, buffer_, buffer_len_, 0));
        }
        if (mq_ != nullptr) {
            qrv_mq_destroy(mq_);
        }
        if (ep_ != nullptr) {
            qrv_ep_destroy(ep_);
        }
        if (context_ != nullptr) {
            qrv_cleanup(context_);
        }
    }

    bool ready() const { return (mq_ != nullptr) && !conns_.empty(); }

    std::string exchange(qrv_test::PeerLink &link, const std::string &mine)
    {
        std::string theirs;

        EXPECT_TRUE(link.send(mine));
        EXPECT_TRUE(link.recv(&theirs, [this] { qrv_progress(context_); }));
        return theirs;
    }

    bool wait(const std::function<bool()> &done)
    {
        for (double deadline = NowSec() + kZcopyDeadlineSec; !done();) {
            qrv_progress(context_);
            if (NowSec() > deadline) {
                ADD_FAILURE() << "timed out";
                return false;
            }
        }
        return true;
    }

    char *buffer(size_t size)
    {
        if (buffer_len_ < size) {
            if (buffer_ != nullptr) {
                EXPECT_EQ(QRV_OK, qrv_mem_unmap(context_, buffer_, buffer_len_, 0));
            }
            buffer_     = nullptr;
            buffer_len_ = size;
            EXPECT_EQ(QRV_OK, qrv_mem_map(context_, &buffer_, &buffer_len_, 0, nullptr, 0));
        }
        return static_cast<char *>(buffer_);
    }

    /* Sends and waits for the completion; posted runs in between. */
    void send(qrv_conn_h conn, const char *data, size_t size, qrv_tag_t tag,
              const std::function<void()> &posted = nullptr)
    {
        qrv_send_req_t req{};
        int done = 0;

        req.base.state              = QRV_REQ_NEW;
        req.base.mq                 = mq_;
        req.base.conn               = conn;
        req.base.data_type          = QRV_REQ_DATA_BUFFER;
        req.base.data.buffer.ptr    = const_cast<char *>(data);
        req.base.data.buffer.length = size;
        req.base.context            = &done;
        req.base.completed_cb       = [](void *arg) { ++*static_cast<int *>(arg); };
        req.opcode                  = QRV_REQ_OP_SEND;
        req.op.send.tag             = tag;
        ASSERT_EQ(QRV_OK, qrv_req_send(&req));
        if (posted) {
            posted();
        }
        ASSERT_TRUE(wait([&] { return done > 0; }));
        EXPECT_EQ(QRV_OK, req.base.error);
    }

    /* Posts the receive, tells the sender, waits for it. */
    void recv(qrv_test::PeerLink &link, char *data, size_t size, qrv_tag_t tag)
    {
        qrv_recv_req_t req{};
        int done = 0;

        req.base.state              = QRV_REQ_NEW;
        req.base.mq                 = mq_;
        req.base.data_type          = QRV_REQ_DATA_BUFFER;
        req.base.data.buffer.ptr    = data;
        req.base.data.buffer.length = size;
        req.base.context            = &done;
        req.base.completed_cb       = [](void *arg) { ++*static_cast<int *>(arg); };
        req.tag                     = tag;
        req.tag_mask                = ~0u;
        ASSERT_EQ(QRV_OK, qrv_req_recv(&req));
        exchange(link, "posted");
        ASSERT_TRUE(wait([&] { return done > 0; }));
        EXPECT_EQ(QRV_OK, req.base.error);
    }

    qrv_conn_h conn(size_t index = 0) const { return conns_.at(index); }
    qrv_h context() const { return context_; }
    qrv_mq_h mq() const { return mq_; }
    /* The endpoint's UD transport: a connection's own channel is the
     * out-of-band one again once its peer has ended. */
    qrv_ud_ep_t *ud_ep() const { return qrv_ud_ep(conn()->ep->tl_eps[QRV_TL_UD]); }

    /* Queue pairs in the zero-copy pool, read under the async lock: the
     * library's thread gives them back from its own progress. */
    size_t free_qps() const
    {
        qrv_async_block(&context_->async);
        size_t n = list_length(&ud_ep()->rndv.free_qps);
        qrv_async_unblock(&context_->async);
        return n;
    }

private:
    qrv_test::ScopedEnv env_;
    std::vector<qrv_test::PeerLink *> links_;
    qrv_h context_ = nullptr;
    qrv_ep_h ep_   = nullptr;
    qrv_mq_h mq_   = nullptr;
    std::vector<qrv_conn_h> conns_;
    void *buffer_      = nullptr;
    size_t buffer_len_ = 0;
};

/* Message sizes from the MTU of the sender's UD endpoint. */
std::vector<size_t> Sizes(unsigned mtu)
{
    return {mtu * 7 / 2, (size_t)mtu * 2500, 1000003, 4u << 20};
}

struct Config {
    const char *name;
    EnvList env; /* both sides */
    EnvList sender_env;
    EnvList receiver_env;
    const char *inject; /* softdev rules of both sides, or null */
    /* What the run must show on the sender's and the receiver's side. */
    void (*check_sender)(ZEnd &end);
    void (*check_receiver)(ZEnd &end);
};

/* Named in test listings by its name, not its bytes. */
void PrintTo(const Config &config, std::ostream *os)
{
    *os << config.name;
}

/* Every lent queue pair came back and none was missing. A queue pair whose
 * window was being flushed when the sender reported done (a window check
 * that overtook its fragments, say) comes back only once the flush has
 * completed, in a later progress call: wait for that, up to the deadline. */
void CheckQpsBack(ZEnd &end)
{
    qrv_ud_ep_t *ep            = end.ud_ep();
    /* The asynchronous engine progresses the endpoint too, returning queue
     * pairs to the pool from its own thread: the pool is read under its
     * lock, as the library changes it. */
    qrv_async_context_t *async = &end.context()->async;
    size_t free_qps            = 0;
    unsigned refs              = 0;
    auto read_pool             = [&] {
        qrv_async_block(async);
        free_qps = list_length(&ep->rndv.free_qps);
        refs     = ep->rndv.progress_refs;
        qrv_async_unblock(async);
        return (free_qps == ep->rndv.num_qps) && (refs == 0);
    };

    end.wait(read_pool);
    EXPECT_EQ(ep->rndv.num_qps, free_qps);
    EXPECT_EQ(0u, refs);
    EXPECT_GE(0, qrv_test::StatsCounter(ep->stats, QRV_UD_EP_STAT_RNDV_POOL_EMPTY))
        << "a sender fell back";
}

void CheckResent(ZEnd &end)
{
    qrv_ud_channel_t *channel = qrv_ud_channel(end.conn()->channel);
    long long resent = qrv_test::StatsCounter(channel->tx_stats, QRV_UD_CONN_STAT_TX_RNDV_RESEND);

    if (resent >= 0) {
        EXPECT_GT(resent, 0) << "no window resent under fragment loss";
    }
}

void CheckReordered(ZEnd &end)
{
    qrv_ud_channel_t *channel = qrv_ud_channel(end.conn()->channel);
    long long ooo = qrv_test::StatsCounter(channel->rx_stats, QRV_UD_CONN_STAT_RX_RNDV_OOO);

    CheckQpsBack(end);
    if (ooo >= 0) {
        EXPECT_GT(ooo, 0) << "no fragment put in place by copying";
        EXPECT_GT(qrv_test::StatsCounter(channel->rx_stats, QRV_UD_CONN_STAT_RX_RNDV_MEMCOPY), 0);
    }
}

const EnvList kZcopy  = {{"QRV_TLS", "ud"},
                         {"QRV_UD_RNDV_ZCOPY", "y"},
                         {"QRV_UD_RNDV_THRESH", "8k"},
                         {"QRV_UD_RNDV_ZCOPY_NUM_QPS", "4"}};
/* Loss is repaired after a window timeout: a short one. */
const EnvList kLossy  = {{"QRV_TLS", "ud"},
                         {"QRV_UD_RNDV_ZCOPY", "y"},
                         {"QRV_UD_RNDV_THRESH", "8k"},
                         {"QRV_UD_RNDV_ZCOPY_NUM_QPS", "4"},
                         {"QRV_UD_RNDV_ZCOPY_WIN_TIMEOUT", "30ms"},
                         {"QRV_UD_FAST_ACK_TIMEOUT", "256us"},
                         {"QRV_UD_ACK_TIMEOUT", "10ms"}};
const EnvList kVerbs  = {{"QRV_UD_EXP_ZENTRIXIB", "n"}};
const EnvList kDirect = {{"QRV_UD_EXP_ZENTRIXIB", "y"}};

EnvList With(EnvList env, const EnvList &more)
{
    env.insert(env.end(), more.begin(), more.end());
    return env;
}

const Config kConfigs[] = {
    {"VerbsVerbs", kZcopy, kVerbs, kVerbs, nullptr, nullptr, CheckQpsBack},
    {"DirectDirect", kZcopy, kDirect, kDirect, nullptr, nullptr, CheckQpsBack},
    {"VerbsDirect", kZcopy, kVerbs, kDirect, nullptr, nullptr, CheckQpsBack},
    {"DirectVerbs", kZcopy, kDirect, kVerbs, nullptr, nullptr, CheckQpsBack},
    {"FragmentDrops", With(kLossy, {{"QRV_UD_RNDV_ZCOPY_FRAG_DROP_RATE", "40"}}), kDirect, kVerbs,
     nullptr, CheckResent, CheckQpsBack},
    {"UnexpectedFragments", With(kLossy, {{"QRV_UD_RNDV_ZCOPY_FRAG_UNEXPECTED_RATE", "40"}}),
     kVerbs, kDirect, nullptr, CheckResent, CheckQpsBack},
    {"DropDupReorder", kLossy, kVerbs, kVerbs,
     "drop:prob=20000,seed=31;dup:prob=20000,seed=32;reorder:prob=50000,seed=33", nullptr,
     CheckReordered},
};

void StopInjecting()
{
    EXPECT_GE(SoftdevCtl("inject clear"), 0);
}

/* The sender's side: every size, in order; the zero-copy write was taken
 * for each. */
void SendAll(ZEnd &end, qrv_test::PeerLink &link, const Config &config, unsigned seed)
{
    qrv_ud_ep_t *ep           = end.ud_ep();
    std::vector<size_t> sizes = Sizes(ep->port_mtu);
    char *buffer;

    end.exchange(link, std::to_string(ep->port_mtu));
    for (unsigned i = 0; i < sizes.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << config.name << ": message of " << sizes[i]);
        std::string data = Pattern(sizes[i], seed + i);
        buffer           = end.buffer(sizes[i]);
        memcpy(buffer, data.data(), data.size());
        end.exchange(link, "go"); /* the receive is posted */
        end.send(end.conn(), buffer, sizes[i], kTag + i);
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
    long long writes = qrv_test::StatsCounter(end.conn()->stats,
                                              QRV_PROTO_CONN_STAT_RNDV_RDMA_WRITE);
    long long copies = qrv_test::StatsCounter(end.conn()->stats, QRV_PROTO_CONN_STAT_RNDV_SEND);
    if (writes >= 0) {
        EXPECT_EQ((long long)sizes.size(), writes) << config.name << ": not by zero copy";
        EXPECT_EQ(0, copies) << config.name << ": the copying rendezvous was taken";
    }
    if (config.check_sender != nullptr) {
        config.check_sender(end);
    }
}

void RecvAll(ZEnd &end, qrv_test::PeerLink &link, const Config &config, unsigned seed)
{
    unsigned mtu              = (unsigned)atoi(end.exchange(link, "").c_str());
    std::vector<size_t> sizes = Sizes(mtu);
    char *buffer;

    ASSERT_EQ(end.ud_ep()->port_mtu, mtu) << "both sides cut windows by their own MTU";
    for (unsigned i = 0; i < sizes.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << config.name << ": message of " << sizes[i]);
        buffer = end.buffer(sizes[i]);
        memset(buffer, 0xee, sizes[i]);
        end.recv(link, buffer, sizes[i], kTag + i);
        EXPECT_TRUE(std::string(buffer, sizes[i]) == Pattern(sizes[i], seed + i)) << "data differs";
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
    /* The last window's ACK may still be on its way: the sender reports
     * done only after it. */
    end.exchange(link, "done");
    if (config.check_receiver != nullptr) {
        config.check_receiver(end);
    }
}

void SkipWithoutUd()
{
    if ((qrv_tls[QRV_TL_UD] == nullptr) || (qrv_tls[QRV_TL_OOB] == nullptr)) {
        GTEST_SKIP() << "UD is not built";
    }
}

class UdZeroCopy : public ::testing::TestWithParam<Config> {};

TEST_P(UdZeroCopy, MappedBuffersArriveWhole)
{
    const Config &config = GetParam();
    qrv_test::ScopedEnv env;
    qrv_test::StatsOn stats;

    SkipWithoutUd();
    for (const auto &var : config.env) {
        env.set(var.first.c_str(), var.second.c_str());
    }
    if (config.inject != nullptr) {
        env.set("QRV_SOFTDEV_INJECT", config.inject);
    }
    qrv_test::TwoProcess peers(kZcopyDeadlineSec);
    peers.start([&](qrv_test::PeerLink &link) {
        link.deadline_sec = kZcopyDeadlineSec;
        ZEnd end({&link}, config.receiver_env);
        ASSERT_TRUE(end.ready());
        RecvAll(end, link, config, 11);
        if (config.inject != nullptr) {
            StopInjecting();
        }
    });
    peers.link().deadline_sec = kZcopyDeadlineSec;
    {
        ZEnd end({&peers.link()}, config.sender_env);
        ASSERT_TRUE(end.ready());
        SendAll(end, peers.link(), config, 11);
        end.exchange(peers.link(), "done");
        if (config.inject != nullptr) {
            StopInjecting();
        }
    }
    if (::testing::Test::HasFatalFailure()) {
        peers.kill_peer();
        return;
    }
    EXPECT_TRUE(peers.join());
}

INSTANTIATE_TEST_SUITE_P(Ways, UdZeroCopy, ::testing::ValuesIn(kConfigs),
                         [](const ::testing::TestParamInfo<Config> &info) {
                             return std::string(info.param.name);
                         });

/* One lendable queue pair, three senders at once: one transfer borrows it,
 * the others are answered without a key and come as messages. The receiver
 * looks at the requests only once all three are posted, so that no transfer
 * can end (and give the queue pair back) before the others ask. */
TEST(UdZeroCopyShared, OneQueuePairForThreeSenders)
{
    constexpr int kSenders = 3;
    const size_t size      = (1u << 20) + 333;
    const EnvList env_list = {{"QRV_TLS", "ud"},
                              {"QRV_UD_RNDV_ZCOPY", "y"},
                              {"QRV_UD_RNDV_THRESH", "8k"},
                              {"QRV_UD_RNDV_ZCOPY_NUM_QPS", "1"}};
    qrv_test::ScopedEnv env;
    qrv_test::StatsOn stats;

    SkipWithoutUd();
    for (const auto &var : env_list) {
        env.set(var.first.c_str(), var.second.c_str());
    }
    qrv_test::TwoProcess peers(kZcopyDeadlineSec);
    for (int i = 0; i < kSenders; ++i) {
        peers.start([&, i](qrv_test::PeerLink &link) {
            link.deadline_sec = kZcopyDeadlineSec;
            ZEnd end({&link}, {});
            ASSERT_TRUE(end.ready());
            std::string data = Pattern(size, 100 + i);
            char *buffer     = end.buffer(size);
            memcpy(buffer, data.data(), size);
            end.exchange(link, "ready"); /* every receive is posted */
            end.send(end.conn(), buffer, size, kTag + i, [&] { link.send("posted"); });
            end.exchange(link, "done");
        });
    }

    std::vector<qrv_test::PeerLink *> links;
    for (int i = 0; i < kSenders; ++i) {
        peers.link(i).deadline_sec = kZcopyDeadlineSec;
        links.push_back(&peers.link(i));
    }
    {
        ZEnd end(links, {});
        ASSERT_TRUE(end.ready());
        char *buffer = end.buffer(kSenders * size);
        std::vector<qrv_recv_req_t> reqs(kSenders);
        int done = 0;

        for (int i = 0; i < kSenders; ++i) {
            qrv_recv_req_t &req         = reqs[i];
            req.base.state              = QRV_REQ_NEW;
            req.base.mq                 = end.mq();
            req.base.data_type          = QRV_REQ_DATA_BUFFER;
            req.base.data.buffer.ptr    = buffer + i * size;
            req.base.data.buffer.length = size;
            req.base.context            = &done;
            req.base.completed_cb       = [](void *arg) { ++*static_cast<int *>(arg); };
            req.tag                     = kTag + i;
            req.tag_mask                = ~0u;
            ASSERT_EQ(QRV_OK, qrv_req_recv(&req));
        }
        for (int i = 0; i < kSenders; ++i) {
            ASSERT_TRUE(links[i]->send("go"));
        }
        for (int i = 0; i < kSenders; ++i) {
            std::string ready, posted;
            ASSERT_TRUE(links[i]->recv(&ready));
            ASSERT_TRUE(links[i]->recv(&posted));
            ASSERT_EQ("posted", posted);
        }
        ASSERT_TRUE(end.wait([&] { return done == kSenders; }));
        for (int i = 0; i < kSenders; ++i) {
            EXPECT_EQ(QRV_OK, reqs[i].base.error);
            EXPECT_TRUE(std::string(buffer + i * size, size) == Pattern(size, 100 + i))
                << "the data of sender " << i << " differs";
        }
        for (int i = 0; i < kSenders; ++i) {
            end.exchange(*links[i], "done");
        }
        qrv_ud_ep_t *ep = end.ud_ep();
        EXPECT_EQ(1u, end.free_qps()) << "the queue pair never came back";
        long long empty = qrv_test::StatsCounter(ep->stats, QRV_UD_EP_STAT_RNDV_POOL_EMPTY);
        if (empty >= 0) {
            EXPECT_GT(empty, 0) << "no sender fell back";
        }
    }
    EXPECT_TRUE(peers.join());
}

/* The transport manager moves the connection to RC while a zero-copy
 * transfer runs (the switch it starts for a promotion, started here at a
 * chosen moment): the transfer and the next message arrive whole, and the
 * queue pair lent through the UD channel comes back. */
TEST(UdZeroCopyPromotion, SwitchToRcDuringATransfer)
{
    const size_t size      = 4u << 20;
    const EnvList env_list = {{"QRV_TLS", "ud,rc"},
                              {"QRV_UD_RNDV_ZCOPY", "y"},
                              {"QRV_UD_RNDV_THRESH", "8k"},
                              {"QRV_UD_RNDV_ZCOPY_WIN_SIZE", "64"},
                              {"QRV_UD_RNDV_ZCOPY_NUM_QPS", "2"}};
    qrv_test::ScopedEnv env;
    qrv_test::StatsOn stats;

    SkipWithoutUd();
    if (qrv_tls[QRV_TL_RC] == nullptr) {
        GTEST_SKIP() << "RC is not built";
    }
    for (const auto &var : env_list) {
        env.set(var.first.c_str(), var.second.c_str());
    }
    qrv_test::TwoProcess peers(kZcopyDeadlineSec);
    peers.start([&](qrv_test::PeerLink &link) {
        link.deadline_sec = kZcopyDeadlineSec;
        ZEnd end({&link}, {});
        ASSERT_TRUE(end.ready());
        ASSERT_EQ(QRV_TL_UD, qrv_test::MockFabric::tl_of(end.conn()));
        qrv_ud_ep_t *ep = end.ud_ep();
        char *buffer    = end.buffer(2 * size);
        memset(buffer, 0, 2 * size);
        end.recv(link, buffer, size, kTag);
        end.recv(link, buffer + size, size, kTag + 1);
        EXPECT_TRUE(std::string(buffer, size) == Pattern(size, 1)) << "first message differs";
        EXPECT_TRUE(std::string(buffer + size, size) == Pattern(size, 2))
            << "second message differs";
        /* Before "done": once the sender has it, it may end, and the
         * connection then falls back to the out-of-band channel. */
        EXPECT_TRUE(end.wait([&] { return qrv_test::MockFabric::tl_of(end.conn()) == QRV_TL_RC; }))
            << "the connection is on " << qrv_test::MockFabric::tl_of(end.conn());
        end.exchange(link, "done");
        EXPECT_TRUE(end.wait([&] { return end.free_qps() == 2; }))
            << "a lent queue pair never came back";
        EXPECT_EQ(0u, ep->rndv.progress_refs);
    });

    peers.link().deadline_sec = kZcopyDeadlineSec;
    {
        /* No RC channel of its own choice: the connection starts on UD. */
        ZEnd end({&peers.link()}, {{"QRV_RC_QP_LIMIT", "0"}});
        ASSERT_TRUE(end.ready());
        ASSERT_EQ(QRV_TL_UD, qrv_test::MockFabric::tl_of(end.conn()));
        qrv_conn_h conn   = end.conn();
        auto *channel     = qrv_ud_channel(conn->channel);
        std::string first = Pattern(size, 1), second = Pattern(size, 2);
        char *buffer = end.buffer(2 * size);
        qrv_send_req_t req{};
        int done = 0;

        memcpy(buffer, first.data(), size);
        memcpy(buffer + size, second.data(), size);
        end.exchange(peers.link(), "go");
        req.base.state              = QRV_REQ_NEW;
        req.base.mq                 = end.mq();
        req.base.conn               = conn;
        req.base.data_type          = QRV_REQ_DATA_BUFFER;
        req.base.data.buffer.ptr    = buffer;
        req.base.data.buffer.length = size;
        req.base.context            = &done;
        req.base.completed_cb       = [](void *arg) { ++*static_cast<int *>(arg); };
        req.opcode                  = QRV_REQ_OP_SEND;
        req.op.send.tag             = kTag;
        ASSERT_EQ(QRV_OK, qrv_req_send(&req));
        /* In the middle of a window, past the first. */
        ASSERT_TRUE(end.wait([&] {
            return (channel->rndv.send.desc != nullptr) &&
                   (channel->rndv.send.desc->send_win.base_sn >= 64) &&
                   (channel->rndv.send.desc->super.next_index > 8);
        }));
        /* The RC channel the promotion takes is one given up by a demoted
         * connection: a limit of one with none in use stands for that. */
        conn->ep->opts.rc.wyn.qp_limit = 1;
        ASSERT_EQ(QRV_OK, qrv_proto_conn_switch_transport(conn, QRV_TL_RC, 1, "tm promotion"));
        ASSERT_TRUE(end.wait([&] { return done > 0; }));
        EXPECT_EQ(QRV_OK, req.base.error);
        end.exchange(peers.link(), "go");
        end.send(conn, buffer + size, size, kTag + 1);
        EXPECT_EQ(QRV_TL_RC, qrv_test::MockFabric::tl_of(conn));
        end.exchange(peers.link(), "done");
    }
    if (::testing::Test::HasFatalFailure()) {
        peers.kill_peer();
        return;
    }
    EXPECT_TRUE(peers.join());
}

/* ---- one window's arrivals, alone ---- */

/* Receives posted by the window code land in a recording queue pair; a test
 * plays the adapter by writing fragments into them and completing them. */
struct FakeQp {
    ibv_context context{};
    ibv_qp qp{};
    std::vector<ibv_sge> slots; /* the fragment entry of each receive, in post order */

    FakeQp()
    {
        context.ops.post_recv = Post;
        qp.context            = &context;
        qp.qp_num             = 0x77;
    }

    static int Post(ibv_qp *qp, ibv_recv_wr *wr, ibv_recv_wr **bad_wr)
    {
        FakeQp *self = qrv_container_of(qp, FakeQp, qp);

        for (; wr != nullptr; wr = wr->next) {
            EXPECT_EQ(2, wr->num_sge);
            EXPECT_EQ((uint32_t)QRV_UD_GRH_LEN, wr->sg_list[0].length);
            self->slots.push_back(wr->sg_list[1]);
        }
        return 0;
    }
};

constexpr unsigned kMtu = 64;

struct Arrival {
    uint32_t frag;   /* serial number relative to the window's first */
    uint32_t length; /* payload bytes; 0: the fragment's own length */
};

struct WindowCase {
    const char *name;
    size_t buffer;                 /* bytes */
    std::vector<Arrival> arrivals; /* one per posted receive, in completion order */
    unsigned valid;                /* in-order fragments the window ends with */
    uint64_t ooo;                  /* fragments that landed in another's slot */
    uint64_t memcopies;
};

void PrintTo(const WindowCase &c, std::ostream *os)
{
    *os << c.name;
}

class UdZeroCopyWindow : public ::testing::TestWithParam<WindowCase> {};

/* Fragments land where the receives point; validation puts them in place,
 * the short last one included, and a window with a hole is cut at its
 * valid prefix. */
TEST_P(UdZeroCopyWindow, FragmentsEndInPlace)
{
    const WindowCase &c = GetParam();
    const unsigned win  = 8;
    qrv_test::StatsOn stats_on;
    std::string expected = Pattern(c.buffer, 5);
    std::string user(c.buffer, '\0');
    std::vector<int> indexes(win);
    std::vector<qrv_ud_rndv_window_buff_t> buffs(win + 1);
    std::vector<char> tmp(2 * kMtu), grh(QRV_UD_GRH_LEN);
    ibv_mr tmp_mr{}, grh_mr{};
    FakeQp fake;
    auto *ep      = static_cast<qrv_ud_ep_t *>(calloc(1, sizeof(qrv_ud_ep_t)));
    auto *channel = static_cast<qrv_ud_channel_t *>(calloc(1, sizeof(qrv_ud_channel_t)));
    qrv_ud_rndv_recv_t handle{};

    ASSERT_EQ(QRV_OK, qrv_stats_node_alloc(&channel->rx_stats, &qrv_ud_channel_rx_stats_class,
                                           nullptr, "rx"));
    ep->port_mtu             = kMtu;
    ep->rndv.win_size        = win;
    ep->rndv.grh_buff        = grh.data();
    ep->rndv.grh_mr          = &grh_mr;
    tmp_mr.lkey              = 0x5;
    handle.recv_win.indexes  = indexes.data();
    handle.recv_win.buffs    = buffs.data();
    handle.recv_win.tmp.buff = tmp.data();
    handle.recv_win.tmp.mr   = &tmp_mr;
    buffs[win].addr          = tmp.data() + kMtu;
    handle.qp                = &fake.qp;
    handle.super.qp_num      = fake.qp.qp_num;
    handle.super.channel_id  = QRV_UD_RNDV_RECV_CHANNEL_ID;
    handle.recv_win.base_sn  = 1000;
    handle.buff.address      = user.data();
    handle.buff.length       = c.buffer;
    handle.ack_sn            = UINT32_MAX;
    /* Answers are owed to nobody: the window's own state shows them. */
    handle.flags             = QRV_RNDV_FLAG_RECLAIM;
    handle.channel           = channel;
    qrv_ud_post_rndv_zcopy_window(ep, &handle);
    qrv_ud_rndv_hash_insert(ep, &handle.super);
    ASSERT_EQ(c.arrivals.size(), fake.slots.size());

    for (size_t k = 0; k < c.arrivals.size(); ++k) {
        const Arrival &a = c.arrivals[k];
        size_t offset    = (size_t)a.frag * kMtu;
        size_t length    = a.length;
        ibv_wc wc{};

        if (length == 0) {
            length = std::min((size_t)kMtu, c.buffer - std::min(offset, c.buffer));
        }
        ASSERT_LE(length, fake.slots[k].length) << "the adapter would refuse it";
        if (offset < c.buffer) {
            memcpy((void *)(uintptr_t)fake.slots[k].addr, expected.data() + offset,
                   std::min(length, c.buffer - offset));
        }
        wc.status   = IBV_WC_SUCCESS;
        wc.qp_num   = fake.qp.qp_num;
        wc.imm_data = htobe32(1000 + a.frag);
        wc.byte_len = (uint32_t)(QRV_UD_GRH_LEN + length);
        qrv_ud_ep_rndv_recv_handle(ep, &wc);
    }

    unsigned n = qrv_ud_rndv_frags(c.buffer, kMtu);
    if (c.valid == n) {
        EXPECT_TRUE(user == expected) << "the buffer differs";
        EXPECT_EQ(1000u + n - 1, handle.ack_sn);
        EXPECT_EQ(1000u + n, handle.recv_win.base_sn) << "serial numbers go on";
    } else {
        EXPECT_EQ(0, memcmp(user.data(), expected.data(), (size_t)c.valid * kMtu))
            << "the valid prefix differs";
        EXPECT_EQ(1000u + c.valid - 1, handle.ack_sn);
        EXPECT_EQ(1000u + c.valid, handle.recv_win.start);
        EXPECT_EQ(c.valid, handle.super.next_index);
        EXPECT_EQ((size_t)c.valid * kMtu, handle.buff.offset) << "the rest is posted again";
        EXPECT_EQ((uint32_t)(QRV_RNDV_FLAG_WIN_REPOST | QRV_RNDV_FLAG_WIN_FLUSHED),
                  handle.flags & (QRV_RNDV_FLAG_WIN_REPOST | QRV_RNDV_FLAG_WIN_FLUSHED));
    }
    long long ooo = qrv_test::StatsCounter(channel->rx_stats, QRV_UD_CONN_STAT_RX_RNDV_OOO);
    if (ooo >= 0) {
        EXPECT_EQ((long long)c.ooo, ooo);
        EXPECT_EQ((long long)c.memcopies,
                  qrv_test::StatsCounter(channel->rx_stats, QRV_UD_CONN_STAT_RX_RNDV_MEMCOPY));
    }
    qrv_stats_node_free(channel->rx_stats);
    free(channel);
    free(ep);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, UdZeroCopyWindow,
    ::testing::Values(
        /* the last half fragment comes into the scratch and is copied */
        WindowCase{"InOrderShortLast", kMtu * 7 / 2, {{0, 0}, {1, 0}, {2, 0}, {3, 0}}, 4, 0, 1},
        /* 2 in slot 1, 1 in slot 2: 2 to the spare, 1 home, 2 home */
        WindowCase{"TwoSwapped", 3 * kMtu, {{0, 0}, {2, 0}, {1, 0}}, 3, 2, 3},
        WindowCase{"Reversed", kMtu * 7 / 2, {{3, 0}, {2, 0}, {1, 0}, {0, 0}}, 4, 4, 7},
        /* a duplicate takes the last receive: a hole, cut after fragment 0 */
        WindowCase{"DuplicateLeavesAHole", 3 * kMtu, {{0, 0}, {2, 0}, {2, 0}}, 1, 1, 0},
        /* a short fragment is taken only at the buffer's end */
        WindowCase{"ShortFragmentInTheMiddle", 3 * kMtu, {{0, 0}, {1, 20}, {2, 0}}, 1, 0, 0},
        WindowCase{"SerialNumberBeyondTheWindow", 2 * kMtu, {{0, 0}, {5, kMtu}}, 1, 0, 0},
        WindowCase{"NothingValid", 2 * kMtu, {{1, 0}, {1, 0}}, 0, 1, 0}),
    [](const ::testing::TestParamInfo<WindowCase> &info) { return std::string(info.param.name); });

/* ---- the limits of the set-up ---- */

struct LimitCase {
    const char *name;
    EnvList env;
    unsigned num_qps;
    unsigned win_size;
    const char *log;
};

void PrintTo(const LimitCase &c, std::ostream *os)
{
    *os << c.name;
}

class UdZeroCopyLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(UdZeroCopyLimits, CutWithAWarning)
{
    const LimitCase &c = GetParam();
    static int serial;
    char fabric[64];
    qrv_test::ScopedEnv env;

    SkipWithoutUd();
    snprintf(fabric, sizeof(fabric), "qrvtest-%d-zlimits%d", (int)getpid(), ++serial);
    env.set("QRV_SOFTDEV_FABRIC", fabric);
    env.set("QRV_UD_RNDV_ZCOPY", "y");
    for (const auto &var : c.env) {
        env.set(var.first.c_str(), var.second.c_str());
    }
    qrv_test::LogCapture log(QRV_LOG_LEVEL_WARN);
    qrv_test::ProtoEp ep;
    ASSERT_EQ(QRV_OK, ep.open());
    ASSERT_EQ(QRV_OK, ep.create_tl(QRV_TL_UD));
    qrv_ud_ep_t *ud = qrv_ud_ep(ep.tl_ep(QRV_TL_UD));
    EXPECT_EQ(c.num_qps, ud->rndv.num_qps);
    EXPECT_EQ(c.win_size, ud->rndv.win_size);
    EXPECT_EQ(c.num_qps, list_length(&ud->rndv.free_qps));
    EXPECT_EQ((size_t)c.win_size * ud->port_mtu, ud->super.super.max_zcopy_rdma);
    EXPECT_TRUE(log.has(c.log)) << log.text();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UdZeroCopyLimits,
    ::testing::Values(
        LimitCase{"TooManyQps",
                  {{"QRV_UD_RNDV_ZCOPY_NUM_QPS", "2000"}, {"QRV_UD_RNDV_ZCOPY_WIN_SIZE", "4"}},
                  1024,
                  4,
                  "The value specified for number RNDV QPs (2000) is too big, set to 1024"},
        LimitCase{"WindowAboveTheQueuePair",
                  {{"QRV_UD_RNDV_ZCOPY_NUM_QPS", "1"},
                   {"QRV_UD_RNDV_ZCOPY_WIN_SIZE", "20000"},
                   {"QRV_SOFTDEV_MAX_QP_WR", "16384"}},
                  1,
                  16384,
                  "The value specified for RNDV window size (20000) is too big, set to 16384"},
        /* the completion queue's limit decides the count, not a fixed 32 */
        LimitCase{"CompletionQueueLimit",
                  {{"QRV_UD_RNDV_ZCOPY_NUM_QPS", "8"},
                   {"QRV_UD_RNDV_ZCOPY_WIN_SIZE", "1024"},
                   {"QRV_SOFTDEV_MAX_CQE", "4096"}},
                  4,
                  1024,
                  "The value of (rndv window size * number RNDV QPs)=8192 cannot be greater "
                  "than 4096"}),
    [](const ::testing::TestParamInfo<LimitCase> &info) { return std::string(info.param.name); });

} // namespace
