/* Eager RDMA rings between two processes over RC through softdev: the
 * messaging body with rings (default), without them, with small rings of
 * short slots that every packet size straddles, and with out-of-order
 * placement injected (rings then stay off and every byte still arrives);
 * then a burst of unexpected messages that fills every slot of a small
 * ring before the receiver posts anything, followed by a ping-pong that
 * must keep using the ring. */
#include <gtest/gtest.h>

#include <string.h>
#include <time.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/mock_tl.h"
#include "common/msg_two_process.h"
#include "common/now_sec.h"
#include "common/pattern.h"
#include "common/scoped_env.h"
#include "common/two_process.h"
#include "proto/proto_fixture.h"
#include "qrv/proto/proto_conn.h"
#include "qrv/tl/rc/rc.h"

using qrv_test::MsgEnd;
using qrv_test::MsgTransport;
using qrv_test::Pattern;
using qrv_test::PeerLink;
using qrv_test::TwoProcess;

using qrv_test::NowSec;
namespace {

constexpr double kRingDeadlineSec = 240;

qrv_wyn_ep_t *WynEp(MsgEnd &end)
{
    return qrv_wyn_ep(end.conn()->channel->ep);
}

qrv_wyn_channel_t *WynChannel(MsgEnd &end)
{
    return qrv_wyn_channel(end.conn()->channel);
}

/* The receiver made a ring for its busy channel and the sender writes into
 * it; nothing went wrong on the way. */
void CheckRingsUsed(MsgEnd &end, const MsgTransport &)
{
    if (end.is_receiver()) {
        EXPECT_EQ(1u, WynEp(end)->eager_rdma.connected);
        EXPECT_NE(nullptr, WynChannel(end)->eager_rdma_channel);
    } else {
        EXPECT_NE(0u, WynChannel(end)->eager_rdma_remote.base);
    }
    EXPECT_EQ(0u, WynEp(end)->eager_rdma.dropped);
    EXPECT_EQ(0u, WynEp(end)->tx.errors);
}

void CheckNoRings(MsgEnd &end, const MsgTransport &)
{
    EXPECT_EQ(0u, WynEp(end)->eager_rdma.max_channels);
    EXPECT_EQ(0u, WynEp(end)->eager_rdma.connected);
    EXPECT_EQ(0u, WynChannel(end)->eager_rdma_remote.base);
    EXPECT_EQ(0u, WynEp(end)->tx.errors);
}

const MsgTransport kRingTransports[] = {
    {"RingsOn", QRV_TL_RC, {{"QRV_TLS", "rc"}}, {}, {}, false, nullptr, CheckRingsUsed},
    {"RingsOff",
     QRV_TL_RC,
     {{"QRV_TLS", "rc"}, {"QRV_RC_USE_EAGER_RDMA", "n"}},
     {},
     {},
     false,
     nullptr,
     CheckNoRings},
    /* a ring from the first packet on, of four 256-byte slots: the inline
     * limit's sizes go by ring write or by send around the slot limit, and
     * the writer runs out of tokens often */
    {"SmallRingShortSlots",
     QRV_TL_RC,
     {{"QRV_TLS", "rc"},
      {"QRV_RC_EAGER_RDMA_THRESHOLD", "1"},
      {"QRV_RC_EAGER_RDMA_BUFFS_NUM", "4"},
      {"QRV_RC_EAGER_RDMA_BUFF_LEN", "256"}},
     {},
     {},
     false,
     nullptr,
     CheckRingsUsed},
    /* writes of more than two packets placed in a permuted order */
    {"OutOfOrderPlacement",
     QRV_TL_RC,
     {{"QRV_TLS", "rc"}, {"QRV_RC_OOO_RW", "y"}, {"QRV_RC_PATH_MTU", "1024"}},
     {},
     {},
     false,
     "ooo:op=write",
     CheckNoRings},
};

class RingsBetweenProcesses : public ::testing::TestWithParam<MsgTransport> {};

TEST_P(RingsBetweenProcesses, Body)
{
    qrv_test::RunMessagingBetweenProcesses(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Rc, RingsBetweenProcesses, ::testing::ValuesIn(kRingTransports),
                         [](const ::testing::TestParamInfo<MsgTransport> &info) {
                             return std::string(info.param.name);
                         });

/* ---- a held burst, then ping-pong ---- */

bool ProgressContext(qrv_h context, const std::function<bool()> &done)
{
    for (double deadline = NowSec() + kRingDeadlineSec; !done();) {
        qrv_progress(context);
        if (NowSec() > deadline) {
            return false;
        }
    }
    return true;
}

bool Progress(MsgEnd &end, const std::function<bool()> &done)
{
    return ProgressContext(end.context(), done);
}

/* Ring writes this process posted (the writer's side of the ring). */
unsigned g_ring_writes;
uint32_t g_ring_rkey;

int CountingPost(struct ibv_qp *qp, struct ibv_exp_send_wr *wr, struct ibv_exp_send_wr **bad)
{
    for (struct ibv_exp_send_wr *w = wr; w != nullptr; w = w->next) {
        if ((w->exp_opcode == IBV_EXP_WR_RDMA_WRITE) && (w->wr.rdma.rkey == g_ring_rkey)) {
            ++g_ring_writes;
        }
    }
    return qrv_wyn_post_send_verbs(qp, wr, bad);
}

/* Counts the endpoint's posts: its table is replaced by a copy whose post
 * counts. */
qrv_wyn_ops_t g_counting_ops;

void CountPosts(qrv_wyn_ep_t *ep)
{
    g_counting_ops           = *ep->ops;
    g_counting_ops.post_send = CountingPost;
    ep->ops                  = &g_counting_ops;
}

bool RingSend(MsgEnd &end, qrv_tag_t tag, const std::string &bytes)
{
    qrv_send_req_t req{};

    req.base.state              = QRV_REQ_NEW;
    req.base.mq                 = end.mq();
    req.base.conn               = end.conn();
    req.base.data_type          = QRV_REQ_DATA_BUFFER;
    req.base.data.buffer.ptr    = const_cast<char *>(bytes.data());
    req.base.data.buffer.length = bytes.size();
    req.opcode                  = QRV_REQ_OP_SEND;
    req.op.send.tag             = tag;
    if (qrv_req_send(&req) != QRV_OK) {
        return false;
    }
    return Progress(end, [&] { return req.base.state == QRV_REQ_COMPLETED; }) &&
           (req.base.error == QRV_OK);
}

std::string RecvOn(qrv_h context, qrv_mq_h mq, qrv_conn_h conn, qrv_tag_t tag, size_t size)
{
    std::string bytes(size, '\0');
    qrv_recv_req_t req{};

    req.base.state              = QRV_REQ_NEW;
    req.base.mq                 = mq;
    req.base.conn               = conn;
    req.base.data_type          = QRV_REQ_DATA_BUFFER;
    req.base.data.buffer.ptr    = bytes.data();
    req.base.data.buffer.length = bytes.size();
    req.tag                     = tag;
    req.tag_mask                = ~0u;
    EXPECT_EQ(QRV_OK, qrv_req_recv(&req));
    EXPECT_TRUE(ProgressContext(context, [&] { return req.base.state == QRV_REQ_COMPLETED; }))
        << "tag " << tag;
    EXPECT_EQ(QRV_OK, req.base.error) << "tag " << tag;
    bytes.resize(req.completion.actual_len);
    return bytes;
}

std::string RingRecv(MsgEnd &end, qrv_tag_t tag, size_t size)
{
    return RecvOn(end.context(), end.mq(), end.conn(), tag, size);
}

constexpr size_t kSmall = 64;

/* The small packets that bring the receiver's ring, each answered; the
 * answers carry its credits back, so the writer ends with a token per
 * slot. The writer's side and the receiver's. */
void WarmUpWriter(MsgEnd &end, unsigned count)
{
    for (unsigned i = 0; i < count; ++i) {
        ASSERT_TRUE(RingSend(end, 1, Pattern(kSmall, i)));
        ASSERT_EQ("ack", RingRecv(end, 9, 3));
    }
}

void WarmUpReceiver(MsgEnd &end, unsigned count)
{
    for (unsigned i = 0; i < count; ++i) {
        EXPECT_EQ(Pattern(kSmall, i), RingRecv(end, 1, kSmall));
        ASSERT_TRUE(RingSend(end, 9, "ack"));
    }
}

/* Progresses until the message of tag waits unexpected, nothing posted. */
bool WaitsUnexpected(MsgEnd &end, qrv_tag_t tag)
{
    qrv_recv_req_t probe{};

    probe.base.mq   = end.mq();
    probe.base.conn = end.conn();
    probe.tag       = tag;
    probe.tag_mask  = ~0u;
    return Progress(end, [&] { return qrv_req_probe(&probe) == QRV_OK; });
}

constexpr unsigned kSlots         = 4;
constexpr unsigned kBurst         = 2 * kSlots;
constexpr unsigned kRingPingPongs = 2000;

TEST(RingsBetweenProcesses, HeldBurstThenPingPong)
{
    if ((qrv_tls[QRV_TL_OOB] == nullptr) || (qrv_tls[QRV_TL_RC] == nullptr)) {
        GTEST_SKIP() << "RC or the out-of-band transport is not built";
    }
    qrv_test::ScopedEnv env{{"QRV_TLS", "rc"},
                            {"QRV_RC_EAGER_RDMA_BUFFS_NUM", std::to_string(kSlots).c_str()}};
    TwoProcess peers(kRingDeadlineSec);

    peers.start([](PeerLink &link) {
        MsgEnd end(link, false);
        ASSERT_TRUE(end.ready());
        /* the threshold's worth */
        ASSERT_NO_FATAL_FAILURE(WarmUpReceiver(end, 20));
        ASSERT_EQ(1u, WynEp(end)->eager_rdma.connected);
        qrv_wyn_rdma_pool_t *ring = WynChannel(end)->eager_rdma_channel;

        end.exchange("warm");
        end.exchange("burst sent");
        /* nothing posted: the burst waits unexpected, every slot held */
        ASSERT_TRUE(WaitsUnexpected(end, 100 + kBurst - 1));
        EXPECT_EQ(kSlots, ring->held);
        EXPECT_EQ(ring->head, ring->tail);
        for (unsigned i = 0; i < kBurst; ++i) {
            EXPECT_EQ(Pattern(kSmall, 100 + i), RingRecv(end, 100 + i, kSmall)) << "burst " << i;
        }
        end.exchange("burst received");

        for (unsigned i = 0; i < kRingPingPongs; ++i) {
            std::string ping = RingRecv(end, 2, 8);
            ASSERT_TRUE(RingSend(end, 3, ping));
        }
        end.exchange("done");
        EXPECT_EQ(0u, WynEp(end)->eager_rdma.dropped);
    });

    {
        MsgEnd end(peers.link(), true);
        ASSERT_TRUE(end.ready());
        CountPosts(WynEp(end));
        ASSERT_NO_FATAL_FAILURE(WarmUpWriter(end, 20));
        qrv_wyn_channel_t *channel = WynChannel(end);
        ASSERT_NE(0u, channel->eager_rdma_remote.base);
        ASSERT_EQ(kSlots, channel->eager_rdma_remote.tokens);
        g_ring_rkey = channel->eager_rdma_remote.rkey;
        end.exchange("warm");

        /* more than the ring holds: the rest goes by send */
        for (unsigned i = 0; i < kBurst; ++i) {
            ASSERT_TRUE(RingSend(end, 100 + i, Pattern(kSmall, 100 + i)));
        }
        end.exchange("burst sent");
        end.exchange("burst received");

        const unsigned before = g_ring_writes;
        for (unsigned i = 0; i < kRingPingPongs; ++i) {
            std::string ping = Pattern(8, i);
            ASSERT_TRUE(RingSend(end, 2, ping));
            ASSERT_EQ(ping, RingRecv(end, 3, 8)) << "round " << i;
        }
        end.exchange("done");
        /* the ring came back after the burst: nearly every ping is a ring
         * write (credits come back with the pongs) */
        EXPECT_GT(g_ring_writes - before, kRingPingPongs / 2);
        EXPECT_EQ(0u, WynEp(end)->tx.errors);
    }
    EXPECT_TRUE(peers.join());
}

/* Sizes up to what fits a default slot (4224 bytes with header and footer). */
constexpr size_t kHeldSizes[] = {1, 64, 200, 1000, 2500, 4000};
constexpr unsigned kHeld      = sizeof(kHeldSizes) / sizeof(kHeldSizes[0]);

/* Messages waiting unexpected in ring slots (probed, not yet received) when
 * the peer disconnects: the channel and its ring go, the messages stay and
 * are received intact from their copies. */
TEST(RingsBetweenProcesses, HeldMessagesOutliveThePeersDisconnect)
{
    if ((qrv_tls[QRV_TL_OOB] == nullptr) || (qrv_tls[QRV_TL_RC] == nullptr)) {
        GTEST_SKIP() << "RC or the out-of-band transport is not built";
    }
    qrv_test::ScopedEnv env{{"QRV_TLS", "rc"}, {"QRV_RC_EAGER_RDMA_THRESHOLD", "1"}};
    TwoProcess peers(kRingDeadlineSec);

    peers.start([](PeerLink &link) {
        MsgEnd end(link, false);
        ASSERT_TRUE(end.ready());
        ASSERT_NO_FATAL_FAILURE(WarmUpReceiver(end, 4));
        end.exchange("warm");
        ASSERT_TRUE(WaitsUnexpected(end, 50 + kHeld - 1));
        qrv_wyn_ep_t *wyn = WynEp(end);
        ASSERT_NE(nullptr, WynChannel(end)->eager_rdma_channel);
        EXPECT_EQ(kHeld, WynChannel(end)->eager_rdma_channel->held);
        end.exchange("held");

        /* the peer's disconnect takes this side's channel and ring */
        ASSERT_TRUE(Progress(end, [&] { return wyn->eager_rdma.connected == 0; }));
        for (unsigned i = 0; i < kHeld; ++i) {
            EXPECT_EQ(Pattern(kHeldSizes[i], 50 + i), RingRecv(end, 50 + i, kHeldSizes[i]))
                << "message " << i;
        }
        end.exchange("received");
    });

    {
        MsgEnd end(peers.link(), true);
        ASSERT_TRUE(end.ready());
        ASSERT_NO_FATAL_FAILURE(WarmUpWriter(end, 4));
        ASSERT_NE(0u, WynChannel(end)->eager_rdma_remote.base);
        end.exchange("warm");
        for (unsigned i = 0; i < kHeld; ++i) {
            ASSERT_TRUE(RingSend(end, 50 + i, Pattern(kHeldSizes[i], 50 + i)));
        }
        end.exchange("held");
        qrv_ep_disconnect(end.conn());
        end.exchange("received");
    }
    EXPECT_TRUE(peers.join());
}

/* ---- a disconnect under traffic ---- */

/* One endpoint of a poll-mode context (its own, or a shared one), with a
 * message queue of context id 3. */
class RingEp {
public:
    explicit RingEp(qrv_h context)
    {
        qrv_ep_opts_t *opts;
        char address[512];
        size_t length = sizeof(address);

        EXPECT_EQ(QRV_OK, qrv_config_read_ep_opts(&opts));
        EXPECT_EQ(QRV_OK, qrv_ep_create(context, opts, &ep));
        qrv_config_free_ep_opts(opts);
        EXPECT_EQ(QRV_OK, qrv_ep_get_address(ep, address, &length));
        this->address.assign(address, length);
    }
    ~RingEp()
    {
        if (ep != nullptr) {
            qrv_ep_destroy(ep);
        }
    }

    qrv_conn_h connect(const std::string &peer)
    {
        qrv_conn_h conn = nullptr;

        EXPECT_EQ(QRV_OK, qrv_ep_connect(ep, peer.data(), &conn));
        EXPECT_EQ(QRV_OK, qrv_ep_wireup(ep));
        return conn;
    }

    qrv_ep_h ep = nullptr;
    std::string address;
};

qrv_wyn_channel_t *WynChannelOf(qrv_conn_h conn)
{
    return qrv_wyn_channel(conn->channel);
}

struct RingMessage {
    qrv_send_req_t req{};
    std::string bytes;
};

void PostSend(qrv_mq_h mq, qrv_conn_h conn, qrv_tag_t tag, RingMessage &m)
{
    m.req.base.state              = QRV_REQ_NEW;
    m.req.base.mq                 = mq;
    m.req.base.conn               = conn;
    m.req.base.data_type          = QRV_REQ_DATA_BUFFER;
    m.req.base.data.buffer.ptr    = m.bytes.data();
    m.req.base.data.buffer.length = m.bytes.size();
    m.req.opcode                  = QRV_REQ_OP_SEND;
    m.req.op.send.tag             = tag;
    EXPECT_EQ(QRV_OK, qrv_req_send(&m.req));
}

constexpr unsigned kBeforeDisconnect = 40;
constexpr unsigned kTraffic          = 100000;
constexpr unsigned kAfterDisconnect  = 200;

/* The receiver has one ring for its two connections from one sender
 * process. It takes part of a stream on the first, then disconnects it while
 * the sender is still writing into the ring; the ring goes to the second
 * connection, whose messages must arrive intact and alone: no write the old
 * peer had in flight may show up in the reused ring. */
TEST(RingsBetweenProcesses, DisconnectUnderTraffic)
{
    if ((qrv_tls[QRV_TL_OOB] == nullptr) || (qrv_tls[QRV_TL_RC] == nullptr)) {
        GTEST_SKIP() << "RC or the out-of-band transport is not built";
    }
    /* the sender's writes to the vanished queue pair fail within
     * milliseconds */
    qrv_test::ScopedEnv env{{"QRV_TLS", "rc"},
                            {"QRV_RC_MAX_RDMA_CHANNELS", "1"},
                            {"QRV_RC_EAGER_RDMA_THRESHOLD", "4"},
                            {"QRV_RC_TIMEOUT", "8"},
                            {"QRV_RC_RETRY_COUNT", "2"}};
    TwoProcess peers(kRingDeadlineSec);

    peers.start([](PeerLink &link) {
        qrv_test::PollContext context;
        qrv_h ctx   = context.get();
        qrv_mq_h mq = nullptr;
        ASSERT_EQ(QRV_OK, qrv_mq_create(ctx, 3, &mq));
        {
            RingEp receiver(ctx);
            std::string first, second;
            ASSERT_TRUE(link.send(receiver.address));
            ASSERT_TRUE(link.recv(&first));
            ASSERT_TRUE(link.recv(&second));
            qrv_conn_h a = receiver.connect(first);
            qrv_conn_h b = receiver.connect(second);
            ASSERT_TRUE(ProgressContext(ctx, [&] {
                return qrv_test::MockFabric::established(a) && qrv_test::MockFabric::established(b);
            }));
            auto exchange = [&](const std::string &mine) {
                std::string theirs;
                EXPECT_TRUE(link.send(mine));
                EXPECT_TRUE(link.recv(&theirs, [&] { qrv_progress(ctx); }));
            };
            exchange("connected");

            /* on until the stream goes through the ring */
            auto ring_used = [&] {
                qrv_wyn_rdma_pool_t *r = WynChannelOf(a)->eager_rdma_channel;
                return (r != nullptr) && ((r->tail != 0) || (r->held != 0));
            };
            for (unsigned i = 0; (i < kBeforeDisconnect) || !ring_used(); ++i) {
                ASSERT_EQ(Pattern(kSmall, i), RecvOn(ctx, mq, a, 1, kSmall)) << "message " << i;
            }
            qrv_wyn_rdma_pool_t *ring = WynChannelOf(a)->eager_rdma_channel;
            uint8_t *slots            = ring->slots;
            qrv_ep_disconnect(a);
            qrv_wyn_ep_t *wyn = qrv_wyn_ep(b->channel->ep);
            EXPECT_EQ(0u, wyn->eager_rdma.connected);
            exchange("disconnected");

            for (unsigned i = 0; i < kAfterDisconnect; ++i) {
                ASSERT_EQ(Pattern(kSmall, 1000 + i), RecvOn(ctx, mq, b, 2, kSmall))
                    << "message " << i;
            }
            ASSERT_NE(nullptr, WynChannelOf(b)->eager_rdma_channel);
            EXPECT_EQ(slots, WynChannelOf(b)->eager_rdma_channel->slots)
                << "the second connection took the first one's ring";
            exchange("received");
            /* nothing else came: no stray message, no packet out of sequence */
            qrv_recv_req_t probe{};
            probe.base.mq  = mq;
            probe.tag_mask = 0;
            EXPECT_EQ(QRV_ERR_NO_MESSAGE, qrv_req_probe(&probe));
            EXPECT_TRUE(queue_is_empty(&WynChannelOf(b)->rx.pending));
            EXPECT_EQ(0u, wyn->eager_rdma.dropped);
            exchange("done");
        }
        qrv_mq_destroy(mq);
    });

    {
        qrv_test::PollContext context;
        qrv_h ctx   = context.get();
        qrv_mq_h mq = nullptr;
        ASSERT_EQ(QRV_OK, qrv_mq_create(ctx, 3, &mq));
        {
            RingEp one(ctx), two(ctx);
            std::string peer;
            ASSERT_TRUE(peers.link().recv(&peer));
            ASSERT_TRUE(peers.link().send(one.address));
            ASSERT_TRUE(peers.link().send(two.address));
            qrv_conn_h c1 = one.connect(peer);
            qrv_conn_h c2 = two.connect(peer);
            ASSERT_TRUE(ProgressContext(ctx, [&] {
                return qrv_test::MockFabric::established(c1) &&
                       qrv_test::MockFabric::established(c2);
            }));
            auto exchange = [&](const std::string &mine) {
                std::string theirs;
                EXPECT_TRUE(peers.link().send(mine));
                EXPECT_TRUE(peers.link().recv(&theirs, [&] { qrv_progress(ctx); }));
            };
            exchange("connected");

            std::vector<std::unique_ptr<RingMessage>> sent;
            auto post = [&](qrv_conn_h conn, qrv_tag_t tag, unsigned seed) {
                sent.push_back(std::make_unique<RingMessage>());
                sent.back()->bytes = Pattern(kSmall, seed);
                PostSend(mq, conn, tag, *sent.back());
            };
            auto on_rc = [](qrv_conn_h conn) {
                return (conn->channel != nullptr) && (conn->next_channel == nullptr) &&
                       (qrv_test::MockFabric::tl_of(conn) == QRV_TL_RC);
            };

            /* A stream that goes on until the receiver's disconnect reaches
             * this side; it writes into the receiver's ring as long as it
             * holds tokens. */
            CountPosts(qrv_wyn_ep(c1->channel->ep));
            unsigned streamed = 0;
            for (double deadline = NowSec() + kRingDeadlineSec;
                 on_rc(c1) && (streamed < kTraffic) && (NowSec() < deadline); ++streamed) {
                if (WynChannelOf(c1)->eager_rdma_remote.base != 0) {
                    g_ring_rkey = WynChannelOf(c1)->eager_rdma_remote.rkey;
                }
                post(c1, 1, streamed);
                for (unsigned i = 0; i < 4; ++i) {
                    qrv_progress(ctx);
                }
            }
            EXPECT_LT(streamed, kTraffic) << "the disconnect did not reach the sender";
            /* At least what the receiver took; the disconnect may reach this
             * side before it posts one more. */
            EXPECT_GE(streamed, kBeforeDisconnect);
            EXPECT_GT(g_ring_writes, 0u) << "the stream wrote into the ring";
            exchange("disconnected");

            for (unsigned next = 0; next < kAfterDisconnect; ++next) {
                post(c2, 2, 1000 + next);
                qrv_progress(ctx);
            }
            /* the stream's last sends end too, some with an error */
            ASSERT_TRUE(ProgressContext(ctx, [&] {
                for (auto &m : sent) {
                    if (m->req.base.state != QRV_REQ_COMPLETED) {
                        return false;
                    }
                }
                return true;
            }));
            for (auto &m : sent) {
                if (m->req.base.conn == c2) {
                    EXPECT_EQ(QRV_OK, m->req.base.error);
                }
            }
            exchange("received");
            exchange("done");
        }
        qrv_mq_destroy(mq);
    }
    EXPECT_TRUE(peers.join());
}

} // namespace
