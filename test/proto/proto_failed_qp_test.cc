/* Requests posted on a connected queue pair that goes to error, between two
 * processes: zero-copy sends of a mapped buffer (plain and synchronous),
 * copied and inline synchronous sends, remote reads and writes and an
 * atomic. The queue pair fails by the adapter giving up on a peer that
 * receives nothing (retry counter exceeded, then flushes) or by its own
 * move to the error state (flushes only), and the two ends of the failure
 * meet in both orders: every completion taken by the transport before the
 * connection's failure runs, or the connection failed (as its channel
 * fails it) before a single completion is polled. Whatever the order, each
 * request ends once, with an error, and the mapped buffer's region keeps
 * exactly the references it had: none is dropped twice, none kept.
 *
 * The sender runs in a process of its own, so that a broken invariant
 * (a region released twice, a request completed twice) aborts it and is
 * reported with its output. */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "common/now_sec.h"
#include "common/scoped_env.h"
#include "common/softdev_ctl.h"
#include "common/two_process.h"
#include "proto/proto_process_end.h"
#include "qrv/core/mem_lookup.h"
#include "qrv/proto/proto_ep.h"
#include "qrv/tl/wyn/wyn.h"

using qrv_test::End;
using qrv_test::NowSec;
using qrv_test::PeerLink;
using qrv_test::SoftdevCtl;
using qrv_test::TwoProcess;

namespace {

/* The adapter gives up on an unanswered request after 4.096 us x 2^TIMEOUT x
 * (RETRY_COUNT + 1), scaled by softdev: about 0.1 s where that is the
 * failure, and 27 s where the queue pair is moved to error first, so that
 * it flushes everything however long the move takes to come. */
constexpr const char *kTimeScale           = "0.05";
constexpr const char *kGivesUpSoon         = "16";
constexpr const char *kGivesUpAfterTheMove = "24";
constexpr double kWaitSec                  = 60;

constexpr size_t kInlineSize = 8;
constexpr size_t kCopiedSize = 1000; /* past the inline limit, below zero copy */
constexpr size_t kZcopySize  = 4096; /* past zero copy, below rendezvous */

enum class Completion {
    RetryExceeded, /* the peer never answers: the adapter gives up, then flushes */
    Flush          /* the queue pair is moved to error: it flushes */
};

enum class Order {
    CompletionsFirst, /* the transport takes every completion, then the connection fails */
    ChannelFirst      /* the channel fails its connection before any completion is polled */
};

struct Case {
    const char *name;
    const char *tls;
    Completion completion;
    Order order;
};

/* A DC channel's requests flushed without a failure of its own are posted
 * again once the initiator is reset: a flush ends them only when the channel
 * has failed first. */
const Case kCases[] = {
    {"RcRetryExceededCompletionsFirst", "rc", Completion::RetryExceeded, Order::CompletionsFirst},
    {"RcRetryExceededChannelFirst", "rc", Completion::RetryExceeded, Order::ChannelFirst},
    {"RcFlushCompletionsFirst", "rc", Completion::Flush, Order::CompletionsFirst},
    {"RcFlushChannelFirst", "rc", Completion::Flush, Order::ChannelFirst},
    {"DcRetryExceededCompletionsFirst", "dc", Completion::RetryExceeded, Order::CompletionsFirst},
    {"DcRetryExceededChannelFirst", "dc", Completion::RetryExceeded, Order::ChannelFirst},
    {"DcFlushChannelFirst", "dc", Completion::Flush, Order::ChannelFirst},
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

/* One request of the table, counting its completions. */
struct Request {
    const char *name;
    qrv_req_opcode_t opcode;
    size_t size;
    bool mapped; /* its buffer lies in the mapped region */
    qrv_send_req_t req{};
    unsigned ends = 0;
};

void CountEnd(void *context)
{
    ++static_cast<Request *>(context)->ends;
}

void SenderSide(PeerLink &link, const Case &c)
{
    std::vector<Request> requests = {
        {"zero-copy send", QRV_REQ_OP_SEND, kZcopySize, true},
        {"zero-copy synchronous send", QRV_REQ_OP_SEND_SYNC, kZcopySize, true},
        {"copied synchronous send", QRV_REQ_OP_SEND_SYNC, kCopiedSize, false},
        {"inline synchronous send", QRV_REQ_OP_SEND_SYNC, kInlineSize, false},
        {"zero-copy get (remote read)", QRV_REQ_OP_GET, kZcopySize, true},
        {"get (remote read)", QRV_REQ_OP_GET, kInlineSize, false},
        {"zero-copy synchronous put (remote write)", QRV_REQ_OP_PUT_SYNC, kZcopySize, true},
        {"synchronous put (remote write)", QRV_REQ_OP_PUT_SYNC, kInlineSize, false},
        {"fetch-and-add", QRV_REQ_OP_ATOMIC_FADD, sizeof(uint64_t), false},
    };
    std::vector<std::string> copied(requests.size());
    End end(link, c.tls);
    void *mapped       = nullptr;
    size_t mapped_size = requests.size() * kZcopySize;
    qrv_mem_region_t *region;
    int refs_before;

    ASSERT_TRUE(end.ready());
    ASSERT_EQ(QRV_OK, qrv_mem_map(end.context(), &mapped, &mapped_size, 0, nullptr, 0));
    region = qrv_mem_region_lookup(end.context(), mapped);
    ASSERT_NE(nullptr, region);
    refs_before = region->refcount;

    qrv_proto_conn_t *conn     = end.conn();
    qrv_wyn_channel_t *channel = qrv_wyn_channel(conn->channel);
    qrv_wyn_ep_t *ep           = qrv_wyn_ep(conn->channel->ep);

    /* Nothing reaches the peer, so nothing is answered. */
    ASSERT_GE(SoftdevCtl("inject blackhole"), 0) << "softdev's control call is not loaded";
    for (size_t i = 0; i < requests.size(); ++i) {
        Request &r = requests[i];
        char *data = static_cast<char *>(mapped) + i * kZcopySize;
        if (!r.mapped) {
            copied[i].assign(r.size, 'c');
            data = copied[i].data();
        }
        r.req.base.context      = &r;
        r.req.base.completed_cb = CountEnd;
        end.post_send(&r.req, r.opcode, data, r.size);
    }
    ASSERT_NE(nullptr, channel->tx) << "nothing was posted";

    if (c.completion == Completion::Flush) {
        struct ibv_qp_attr attr;
        memset(&attr, 0, sizeof(attr));
        attr.qp_state = IBV_QPS_ERR;
        ASSERT_EQ(0, ibv_modify_qp(channel->tx->qp, &attr, IBV_QP_STATE));
    }

    const double deadline = NowSec() + kWaitSec;
    if (c.order == Order::ChannelFirst) {
        qrv_wyn_channel_fail(channel, QRV_ERR_TIMED_OUT);
        qrv_proto_ep_fail_lost_conns(conn->ep);
        EXPECT_NE(QRV_OK, conn->failed) << "the channel's failure did not reach its connection";
    } else {
        /* The transport alone: no progress pass runs the connection's
         * failure before its last completion is taken. */
        while ((ep->tx.total_sig_outstand > 0) && (NowSec() < deadline)) {
            qrv_wyn_ep_poll_tx(ep);
        }
        EXPECT_EQ(0u, ep->tx.total_sig_outstand) << "completions still missing";
        EXPECT_EQ(QRV_OK, conn->failed) << "the connection failed before its completions";
    }

    auto all_ended = [&] {
        for (const Request &r : requests) {
            if (r.req.base.state != QRV_REQ_COMPLETED) {
                return false;
            }
        }
        return true;
    };
    while (!all_ended() && (NowSec() < deadline)) {
        end.progress();
    }
    for (const Request &r : requests) {
        EXPECT_EQ(QRV_REQ_COMPLETED, r.req.base.state) << r.name << " did not end";
        EXPECT_EQ(1u, r.ends) << r.name;
        EXPECT_NE(QRV_OK, r.req.base.error) << r.name << " ended well on a failed queue pair";
    }
    EXPECT_EQ(refs_before, region->refcount) << "the mapped buffer's region references";
    EXPECT_GE(SoftdevCtl("inject clear"), 0);
    EXPECT_EQ(QRV_OK, qrv_mem_unmap(end.context(), mapped, mapped_size, 0));
    link.send("done");
    end.destroy();
}

void ReceiverSide(PeerLink &link, const Case &c)
{
    End end(link, c.tls);
    std::string note;

    /* Connected, though perhaps no longer established: the sender's
     * connection may have failed already, and told this end so. */
    ASSERT_NE(nullptr, end.conn());
    EXPECT_TRUE(link.recv(&note, [&] { end.progress(); }));
    end.destroy();
}

class FailedQueuePair : public ::testing::TestWithParam<Case> {};

TEST_P(FailedQueuePair, EveryRequestEndsOnce)
{
    const Case &c = GetParam();

    if (qrv_tls[QRV_TL_OOB] == nullptr) {
        GTEST_SKIP() << "the out-of-band transport is not built";
    }
    const char *timeout = (c.completion == Completion::RetryExceeded) ? kGivesUpSoon
                                                                      : kGivesUpAfterTheMove;
    qrv_test::ScopedEnv env{{"QRV_SOFTDEV_TIME_SCALE", kTimeScale},
                            {"QRV_RC_TIMEOUT", timeout},
                            {"QRV_DC_TIMEOUT", timeout}};
    TwoProcess peers(2 * kWaitSec);

    peers.start([&](PeerLink &link) { SenderSide(link, c); });
    peers.start([&](PeerLink &link) { ReceiverSide(link, c); });
    bool going = true;
    for (unsigned step = 0; going && (step < 2); ++step) {
        std::string note[2];
        going = peers.link(0).recv(&note[0]) && peers.link(1).recv(&note[1]) &&
                peers.link(0).send(note[1]) && peers.link(1).send(note[0]);
    }
    std::string done;
    going = going && peers.link(0).recv(&done) && peers.link(1).send(done);
    if (!going) {
        peers.kill_peer();
    }
    EXPECT_TRUE(going && peers.join()) << "a side failed, aborted or did not return";
}

INSTANTIATE_TEST_SUITE_P(Orders, FailedQueuePair, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
