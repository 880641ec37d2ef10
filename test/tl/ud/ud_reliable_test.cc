/* The reliability rules of UD channels over a fake lower layer, with the
 * test's clock: acknowledgements, CHK and NAK, go-back-N, out-of-order
 * reception, duplicates, wrap-around, timers, the run queue and the
 * release of operations, and the checks on what arrives from the wire. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/pattern.h"
#include "common/scoped_env.h"
#include "qrv/proto/proto_conn.h"
#include "ud_fake_link.h"

using qrv_test::FakeDatagram;
using qrv_test::FakeLink;
using qrv_test::FakeUdSide;
using qrv_test::Pattern;
using qrv_test::SendOp;

namespace {

std::vector<std::string> delivered(const FakeLink &link)
{
    std::vector<std::string> out;
    for (const auto &packet : link.proto.packets) {
        out.push_back(packet.data);
    }
    return out;
}

/* The types of what one side posted, "S<psn>" for data, "A", "C" (CHK), "N". */
std::vector<std::string> posted_by(const FakeLink &link, const FakeUdSide &side)
{
    std::vector<std::string> out;
    for (const auto &d : link.sent) {
        if (d.to == &side) {
            continue;
        }
        switch (d.type()) {
        case QRV_UD_PACKET_SEND:
            /* appended, not "S" + ...: g++ 12 at -O3 warns falsely on the latter */
            out.push_back(std::string("S").append(std::to_string(d.neth()->psn)));
            break;
        case QRV_UD_PACKET_ACK:
            out.push_back(d.req_ack() ? "C" : "A");
            break;
        case QRV_UD_PACKET_NAK:
            out.push_back("N");
            break;
        default:
            out.push_back("?");
            break;
        }
    }
    return out;
}

bool window_empty(const FakeUdSide &side)
{
    return queue_is_empty(&side.channel->tx.window);
}

/* Lets the fast timer of a side expire (and no slow timer run). */
void expire_fast_timer(FakeLink &link, FakeUdSide &side)
{
    link.clock += side.channel->tx.rt_fast_to + side.ep->hres_time.res;
    qrv_twheel_sweep(&side.ep->hres_time, link.clock);
}

TEST(UdReliable, MessagesOfEverySizeArriveInOrderAndAreReleased)
{
    FakeLink link;
    std::vector<std::string> expected;
    std::vector<SendOp *> ops;
    unsigned max_send = link.a.channel->super.max_send;
    unsigned max_inl  = link.a.channel->super.max_inline;

    EXPECT_EQ(4096u - 15, max_send);
    EXPECT_EQ(188u - 15, max_inl);

    for (size_t size : {(size_t)0, (size_t)1, (size_t)100, (size_t)max_inl, (size_t)max_inl + 1,
                        (size_t)max_send, (size_t)max_send + 1, (size_t)3 * max_send + 7}) {
        std::string data = Pattern(size, (unsigned)size);
        bool inline_op   = (size <= max_inl) && (size % 2 == 0);
        ops.push_back(&link.send(link.a, data, inline_op));
        for (size_t offset = 0; offset < std::max(size, (size_t)1); offset += max_send) {
            expected.push_back(data.substr(offset, max_send));
        }
    }
    link.run();
    link.tick(); /* the receiver acknowledges what arrived since its last header */
    link.run();

    EXPECT_EQ(expected, delivered(link));
    for (SendOp *op : ops) {
        EXPECT_EQ(1u, op->released);
        EXPECT_EQ(QRV_OK, op->status);
    }
    EXPECT_TRUE(window_empty(link.a));
    EXPECT_GT(link.a.channel->ca_bic.cwnd, 2) << "acknowledgements open the window";
}

struct ChkCase {
    const char *name;
    size_t size; /* of each of the two messages */
    bool drop_second;
    std::vector<std::string> receiver_sends;
};

class UdChk : public ::testing::TestWithParam<ChkCase> {};

/* A CHK is the oldest packet again when it is small, else an ACK asking
 * for an answer; a receiver that lacks nothing answers ACK, one that lacks
 * a packet NAK, and the sender then goes back to the oldest packet. */
TEST_P(UdChk, IsAnsweredAndRepairsLoss)
{
    const ChkCase &c = GetParam();
    scoped_env env;
    env.set("QRV_UD_CHK_MAX_SIZE", "512");
    FakeLink link;
    int data_seen = 0;

    link.send(link.a, Pattern(c.size, 'a'));
    if (c.drop_second) {
        link.send(link.a, Pattern(c.size, 'b'));
    }
    link.run([&](const FakeDatagram &d) {
        return !(c.drop_second && (d.type() == QRV_UD_PACKET_SEND) && (++data_seen == 2));
    });
    ASSERT_FALSE(window_empty(link.a));

    for (int i = 0; (i < 10) && !window_empty(link.a); ++i) {
        expire_fast_timer(link, link.a);
        link.run();
    }

    EXPECT_TRUE(window_empty(link.a));
    EXPECT_EQ(c.drop_second ? 2u : 1u, link.proto.packets.size());
    EXPECT_EQ(c.receiver_sends, posted_by(link, link.b));
}

INSTANTIATE_TEST_SUITE_P(Cases, UdChk,
                         ::testing::Values(
                             /* 400 bytes: the copy of the oldest packet is the CHK, a duplicate */
                             ChkCase{"SmallNothingMissing", 400, false, {"A"}},
                             ChkCase{"SmallOneLost", 400, true, {"A", "A"}},
                             /* 600 bytes: a copy would exceed CHK_MAX_SIZE, so a 15-byte CHK */
                             ChkCase{"LargeNothingMissing", 600, false, {"A"}},
                             ChkCase{"LargeOneLost", 600, true, {"N", "A"}}),
                         [](const ::testing::TestParamInfo<ChkCase> &i) {
                             return std::string(i.param.name);
                         });

TEST(UdReliable, ChkOfSmallPacketResendsIt)
{
    scoped_env env;
    env.set("QRV_UD_CHK_MAX_SIZE", "512");
    FakeLink link;

    link.send(link.a, Pattern(400 - 15, 'x'));
    link.run();
    expire_fast_timer(link, link.a);
    link.run();
    /* the first packet again, asking for an acknowledgement */
    EXPECT_EQ((std::vector<std::string>{"S1", "S1"}), posted_by(link, link.a));
    EXPECT_TRUE(link.sent[1].req_ack());
    EXPECT_EQ(400u, link.sent[1].bytes.size());
}

struct OooCase {
    const char *name;
    const char *rx_ooo;
    std::vector<std::string> sender_posts;
};

class UdOoo : public ::testing::TestWithParam<OooCase> {};

/* Packets 1, 3, 4, 2: kept and delivered in order with RX_OOO; without it,
 * 3 and 4 are dropped, a NAK goes out, and 2, 3 and 4 are resent. */
TEST_P(UdOoo, PacketsOneThreeFourTwo)
{
    const OooCase &c = GetParam();
    scoped_env env;
    env.set("QRV_UD_RX_OOO", c.rx_ooo);
    env.set("QRV_UD_CA_ALGO", "none");
    FakeLink link;

    for (char ch : {'1', '2', '3', '4'}) {
        link.send(link.a, std::string(8, ch));
    }
    ASSERT_EQ(4u, link.wire.size());
    link.deliver(0); /* 1 */
    link.deliver(1); /* 3 */
    link.deliver(1); /* 4 */
    link.transmit(link.b);
    while (link.wire.size() > 1) {
        link.deliver(1); /* what the receiver sent meets the sender first */
        link.transmit(link.a);
    }
    link.deliver(0); /* the late 2 */
    link.run();
    link.tick();
    link.run();

    EXPECT_EQ((std::vector<std::string>{std::string(8, '1'), std::string(8, '2'),
                                        std::string(8, '3'), std::string(8, '4')}),
              delivered(link));
    EXPECT_EQ(c.sender_posts, posted_by(link, link.a));
    EXPECT_TRUE(window_empty(link.a));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UdOoo,
    ::testing::Values(/* the first packet behind the gap is NAKed: 2, 3 and 4 go again */
                      OooCase{"Kept", "y", {"S1", "S2", "S3", "S4", "S2", "S3", "S4"}},
                      OooCase{"Dropped", "n", {"S1", "S2", "S3", "S4", "S2", "S3", "S4"}}),
    [](const ::testing::TestParamInfo<OooCase> &i) { return std::string(i.param.name); });

TEST(UdReliable, DuplicateIsNotDeliveredAgainAndIsAcknowledged)
{
    FakeLink link;

    link.send(link.a, "once");
    std::string datagram = link.wire.front().bytes;
    link.deliver(0);
    link.receive(link.b, datagram);
    EXPECT_EQ(1u, link.proto.packets.size());
    EXPECT_TRUE(link.b.channel->send_flags & QRV_UD_CONN_FLAG_SEND_ACK);
    link.run();
    EXPECT_EQ((std::vector<std::string>{"A"}), posted_by(link, link.b));
    EXPECT_TRUE(window_empty(link.a));
}

/* RX_DROP_RATE 1 drops every packet that arrives, 0 none; the sender
 * repairs what was dropped. */
TEST(UdReliable, SimulatedReceiveDrops)
{
    scoped_env env;
    env.set("QRV_UD_RX_DROP_RATE", "1");
    FakeLink link;

    link.send(link.a, "dropped on arrival");
    link.run();
    EXPECT_TRUE(link.proto.packets.empty());
    EXPECT_FALSE(window_empty(link.a));

    link.a.ep->rx_drop_rate = 0;
    link.b.ep->rx_drop_rate = 0;
    expire_fast_timer(link, link.a);
    link.run();
    EXPECT_EQ((std::vector<std::string>{"dropped on arrival"}), delivered(link));
    EXPECT_TRUE(window_empty(link.a));
}

/* Every comparison is by signed difference: a stream that passes 2^32 keeps
 * ordering, acknowledging and resending. */
TEST(UdReliable, SequenceNumbersWrapAround)
{
    scoped_env env;
    env.set("QRV_UD_CA_ALGO", "none");
    FakeLink link;
    const qrv_ud_psn_t start = 0xfffffffcu;
    std::vector<std::string> expected;
    int data_seen = 0;

    link.a.channel->tx.psn              = start;
    link.a.channel->tx.acked_psn        = start - 1;
    link.a.channel->tx.rt_psn           = start - 1;
    link.a.channel->tx.max_psn          = start + 1024;
    link.b.channel->rx.ooo_pkts.head_sn = start - 1;
    link.b.channel->rx.ooo_pkts.prev_sn = start - 1;
    link.b.channel->rx.acked_psn        = start - 1;

    for (int i = 0; i < 8; ++i) {
        expected.push_back(Pattern(20, 'a' + i));
        link.send(link.a, expected.back());
    }
    /* lose the packet with psn 0 */
    link.run([&](const FakeDatagram &d) {
        return !((d.type() == QRV_UD_PACKET_SEND) && (++data_seen == 5));
    });
    for (int i = 0; (i < 10) && !window_empty(link.a); ++i) {
        expire_fast_timer(link, link.a);
        link.run();
    }

    EXPECT_EQ(expected, delivered(link));
    EXPECT_TRUE(window_empty(link.a));
    EXPECT_EQ(start + 8, link.a.channel->tx.psn);
    EXPECT_EQ(start + 7, link.a.channel->tx.acked_psn);
}

/* After a retransmission timeout the slow backoff doubles up to 100; it
 * returns to 1 only at a timer tick that finds the window drained. */
TEST(UdReliable, SlowBackoffDoublesToItsCapAndResets)
{
    FakeLink link;
    std::vector<int> backoffs;

    link.send(link.a, "lost until the end");
    link.wire.clear();
    for (int i = 0; i < 9; ++i) {
        link.clock += link.a.ep->rt_slow_to * (qrv_time_t)link.a.channel->tx.rt_backoff;
        link.tick();
        link.transmit(link.a);
        link.wire.clear(); /* every resend is lost too */
        backoffs.push_back(link.a.channel->tx.rt_backoff);
    }
    EXPECT_EQ((std::vector<int>{2, 4, 8, 16, 32, 64, 100, 100, 100}), backoffs);

    link.clock += link.a.ep->rt_slow_to * 100;
    link.tick();
    link.run();
    ASSERT_TRUE(window_empty(link.a));
    EXPECT_EQ(100, link.a.channel->tx.rt_backoff);
    link.tick();
    EXPECT_EQ(1, link.a.channel->tx.rt_backoff);
}

/* The fast timer starts at one FAST_ACK_TIMEOUT; each timeout that sends a
 * CHK doubles it (up to 32) and counts as congestion; an acknowledgement
 * that makes progress brings it back to one. */
TEST(UdReliable, FastBackoff)
{
    FakeLink link;
    qrv_ud_channel_t *channel = link.a.channel;
    const qrv_time_t fast     = link.a.ep->rt_fast_to;
    std::vector<int> backoffs;

    EXPECT_EQ(1, channel->tx.rt_fast_backoff);
    EXPECT_EQ(fast, channel->tx.rt_fast_to);

    link.send(link.a, "x");
    link.wire.clear();
    qrv_ud_channel_add_send_flags(channel, QRV_UD_CONN_FLAG_SEND_CHK);
    link.transmit(link.a);
    EXPECT_TRUE(link.wire.empty()) << "a CHK right after the send is too early";
    EXPECT_EQ(1, channel->tx.rt_fast_backoff);

    channel->ca_bic.cwnd = 64;
    channel->ca_bic.wmax = 100;
    for (int i = 0; i < 7; ++i) {
        expire_fast_timer(link, link.a);
        link.transmit(link.a);
        link.wire.clear(); /* the CHK is lost too */
        backoffs.push_back(channel->tx.rt_fast_backoff);
    }
    EXPECT_EQ((std::vector<int>{2, 4, 8, 16, 32, 32, 32}), backoffs);
    EXPECT_LT(channel->ca_bic.cwnd, 64) << "a fast timeout is a congestion event";
    EXPECT_EQ(7u, link.sent.size() - 1) << "one CHK per timeout";

    expire_fast_timer(link, link.a);
    link.run();
    ASSERT_TRUE(window_empty(link.a));
    EXPECT_EQ(1, channel->tx.rt_fast_backoff);
    EXPECT_EQ(fast, channel->tx.rt_fast_to);
}

/* A loss inside a stream: the receiver NAKs the first packet behind the
 * gap, once, and the sender repairs it without waiting for any timer. */
TEST(UdReliable, GapInAStreamIsNakedAtOnce)
{
    scoped_env env;
    env.set("QRV_UD_CA_ALGO", "none");
    FakeLink link;
    std::vector<std::string> expected;
    int data_seen = 0;

    for (int i = 0; i < 8; ++i) {
        expected.push_back(Pattern(20, 'a' + i));
        link.send(link.a, expected.back());
    }
    link.run([&](const FakeDatagram &d) {
        return !((d.type() == QRV_UD_PACKET_SEND) && (++data_seen == 3));
    });

    EXPECT_EQ(expected, delivered(link));
    EXPECT_TRUE(window_empty(link.a));
    std::vector<std::string> naks;
    for (const std::string &type : posted_by(link, link.b)) {
        if (type == "N") {
            naks.push_back(type);
        }
    }
    EXPECT_EQ(1u, naks.size()) << "one NAK for one gap";
}

/* The tail of a burst is lost: nothing behind it makes the receiver NAK.
 * Each fast timeout resends the oldest packet as a CHK, and the
 * acknowledgement of each brings the backoff back to one: one fast
 * timeout per lost packet, not a doubling for each. */
TEST(UdReliable, LostTailIsRepairedAtOneFastTimeoutPerPacket)
{
    scoped_env env;
    env.set("QRV_UD_CHK_MAX_SIZE", "512");
    env.set("QRV_UD_CA_ALGO", "none");
    FakeLink link;
    std::vector<std::string> expected;
    int data_seen = 0;

    for (int i = 0; i < 6; ++i) {
        expected.push_back(Pattern(20, 'k' + i));
        link.send(link.a, expected.back());
    }
    link.run([&](const FakeDatagram &d) {
        return !((d.type() == QRV_UD_PACKET_SEND) && (++data_seen > 3));
    });
    ASSERT_EQ(3u, link.proto.packets.size());

    for (int i = 0; (i < 4) && !window_empty(link.a); ++i) {
        EXPECT_EQ(1, link.a.channel->tx.rt_fast_backoff);
        expire_fast_timer(link, link.a);
        link.run();
    }
    EXPECT_EQ(expected, delivered(link));
    EXPECT_TRUE(window_empty(link.a));
}

/* A synchronous operation with SIGNAL asks for an acknowledgement on its
 * last packet and is released when it arrives; a plain one is released
 * once posted. */
TEST(UdReliable, SynchronousOperationIsReleasedByTheAcknowledgement)
{
    FakeLink link;
    size_t two_packets = link.a.channel->super.max_send + 1;

    SendOp &plain = link.send(link.a, "plain");
    EXPECT_EQ(1u, plain.released);

    SendOp &sync = link.send(link.a, Pattern(two_packets, 's'), false,
                             QRV_TL_SEND_FLAG_SYNC | QRV_TL_SEND_FLAG_SIGNAL);
    /* with a window of 2, the second packet waits for an acknowledgement */
    EXPECT_EQ(0u, sync.released);
    link.run();
    EXPECT_EQ(1u, sync.released);
    EXPECT_TRUE(link.sent.back().to == &link.a); /* the receiver's ACK came last */
    EXPECT_TRUE(link.a.last_tx.type_flags & QRV_UD_PACKET_FLAG_REQ_ACK);
    EXPECT_EQ(QRV_UD_PACKET_SEND, link.a.last_tx.type_flags & QRV_UD_PACKET_TYPE_MASK);
}

/* A release callback that sends on the same endpoint runs inside
 * post-processing: the send is scheduled, not nested, and goes out. */
TEST(UdReliable, ReleaseCallbackMaySendOnTheSameEndpoint)
{
    FakeLink link;
    std::unique_ptr<SendOp> reply;

    link.a.ops.push_back(std::make_unique<SendOp>(&link.a.channel->super, "first", true));
    SendOp &first    = *link.a.ops.back();
    first.on_release = [&](SendOp &) {
        reply = std::make_unique<SendOp>(&link.a.channel->super, "from the callback", true);
        queue_push(&link.a.channel->super.txq, &reply->op()->queue);
        link.a.channel->super.send(&link.a.channel->super);
    };
    queue_push(&link.a.channel->super.txq, &first.op()->queue);
    link.a.channel->super.send(&link.a.channel->super);
    link.run();

    ASSERT_NE(nullptr, reply);
    EXPECT_EQ((std::vector<std::string>{"first", "from the callback"}), delivered(link));
    EXPECT_EQ(1u, reply->released);
}

/* Channels with queued operations share the send queue in turn, one
 * packet per visit, in the order in which they were scheduled. */
TEST(UdReliable, RunQueueServesChannelsRoundRobin)
{
    scoped_env env;
    env.set("QRV_UD_CA_ALGO", "none");
    FakeLink link;
    qrv_ud_channel_t *second_a, *second_b;
    std::vector<std::unique_ptr<SendOp>> ops;
    std::vector<uint32_t> order;
    void *mem = nullptr;

    /* a second pair of channels on the same endpoints */
    ASSERT_EQ(0, posix_memalign(&mem, 64, sizeof(qrv_ud_channel_t)));
    second_a = static_cast<qrv_ud_channel_t *>(mem);
    ASSERT_EQ(0, posix_memalign(&mem, 64, sizeof(qrv_ud_channel_t)));
    second_b = static_cast<qrv_ud_channel_t *>(mem);
    ASSERT_EQ(QRV_OK, qrv_ud_channel_init_state(second_a, link.a.ep, link.a.conn, nullptr));
    ASSERT_EQ(QRV_OK, qrv_ud_channel_init_state(second_b, link.b.ep, link.b.conn, nullptr));
    qrv_ud_channel_addr_t addr = {};
    addr.mtu                   = 4096;
    addr.channel_id            = second_b->id;
    ASSERT_EQ(QRV_OK, qrv_ud_channel_set_peer(second_a, &addr));

    for (qrv_ud_channel_t *channel : {link.a.channel, second_a}) {
        for (int i = 0; i < 3; ++i) {
            ops.push_back(std::make_unique<SendOp>(&channel->super, "x", true));
            queue_push(&channel->super.txq, &ops.back()->op()->queue);
        }
        qrv_ud_channel_add_send_flags(channel, QRV_UD_CONN_FLAG_SEND_OP);
    }
    link.transmit(link.a);
    for (const auto &d : link.wire) {
        order.push_back(d.neth()->channel_id);
    }
    uint32_t one = link.b.channel->id, two = second_b->id;
    EXPECT_EQ((std::vector<uint32_t>{one, two, one, two, one, two}), order);

    link.wire.clear();
    qrv_ud_channel_cleanup_state(second_a);
    qrv_ud_channel_cleanup_state(second_b);
    free(second_a);
    free(second_b);
}

/* ---- what arrives from the wire ---- */

std::string header(unsigned type_flags, uint32_t channel_id, qrv_ud_psn_t psn, qrv_ud_psn_t ack_psn,
                   uint16_t window)
{
    qrv_ud_net_header_t neth = {(uint8_t)type_flags, channel_id, psn, ack_psn, window};
    return std::string(reinterpret_cast<char *>(&neth), sizeof(neth));
}

/* Datagrams the receive path must drop before they touch a channel's state,
 * without delivering anything. */
TEST(UdReliable, MalformedDatagramsAreDropped)
{
    FakeLink link;
    uint32_t id = link.b.channel->id;
    const struct {
        const char *name;
        std::string bytes;
        unsigned byte_count; /* 0: the bytes and the routing header */
    } cases[] = {
        {"shorter than the header", header(QRV_UD_PACKET_SEND, id, 1, 0, 100), 40 + 14},
        {"only the routing header", "", 40},
        {"acknowledges a psn never sent", header(QRV_UD_PACKET_SEND, id, 1, 5, 100) + "data", 0},
        {"far beyond the receive window",
         header(QRV_UD_PACKET_SEND, id, 1 + 1024 + 1, 0, 100) + "data", 0},
        {"rendezvous control too short", header(QRV_UD_PACKET_RNDV_WIN_ACK, id, 1, 0, 100), 0},
        {"stale generation", header(QRV_UD_PACKET_SEND, id ^ (1u << 24), 1, 0, 100) + "x", 0},
        {"index out of range", header(QRV_UD_PACKET_SEND, 77, 1, 0, 100) + "x", 0},
    };

    for (const auto &c : cases) {
        qrv_ud_psn_t head = qrv_frag_list_sn(&link.b.channel->rx.ooo_pkts);
        qrv_test::LogCapture log(QRV_LOG_LEVEL_WARN);
        link.receive(link.b, c.bytes, c.byte_count);
        EXPECT_EQ(0u, link.proto.packets.size()) << c.name;
        EXPECT_EQ(head, qrv_frag_list_sn(&link.b.channel->rx.ooo_pkts)) << c.name;
        EXPECT_EQ(0u, link.b.channel->rx.ooo_pkts.elem_count) << c.name;
        EXPECT_EQ(1u, link.b.channel->tx.psn) << c.name;
    }

    /* a channel whose side has not connected yet: the peer may already
     * use its address */
    alignas(64) qrv_ud_channel_t pending;
    ASSERT_EQ(QRV_OK, qrv_ud_channel_init_state(&pending, link.b.ep, link.b.conn, nullptr));
    link.receive(link.b, header(QRV_UD_PACKET_SEND, pending.id, 1, 0, 100) + "early");
    EXPECT_EQ(0u, qrv_frag_list_sn(&pending.rx.ooo_pkts));
    qrv_ud_channel_cleanup_state(&pending);
    EXPECT_EQ(0u, link.proto.packets.size());

    /* the channel still works */
    link.send(link.a, "after");
    link.run();
    EXPECT_EQ((std::vector<std::string>{"after"}), delivered(link));
}

/* A slot's next occupant gets a new generation (255 is followed by 0);
 * packets for the old one are dropped. */
TEST(UdReliable, ChannelIdGenerations)
{
    FakeLink link;
    qrv_ud_ep_t *ep = link.b.ep;
    uint32_t old_id = link.b.channel->id;
    unsigned index  = old_id & QRV_UD_CHANNEL_INDEX_MASK;
    qrv_ud_channel_t next;

    /* the slot as a channel of generation 255 left it */
    qrv_ud_channel_cleanup_state(link.b.channel);
    uint32_t placeholder;
    ASSERT_EQ(index, qrv_ptr_array_insert(&ep->channels, link.b.channel, &placeholder, "t", 0));
    qrv_ptr_array_remove(&ep->channels, index, 255);

    ASSERT_EQ(QRV_OK, qrv_ud_channel_init_state(&next, ep, link.b.conn, nullptr));
    EXPECT_EQ(index, next.id & QRV_UD_CHANNEL_INDEX_MASK);
    EXPECT_EQ(0u, next.id >> 24);

    link.receive(link.b, header(QRV_UD_PACKET_SEND, old_id, 1, 0, 100) + "stale");
    EXPECT_EQ(0u, link.proto.packets.size());

    qrv_ud_channel_cleanup_state(&next);
    ASSERT_EQ(QRV_OK, qrv_ud_channel_init_state(link.b.channel, ep, link.b.conn, nullptr));
    EXPECT_EQ(1u, link.b.channel->id >> 24);
}

TEST(UdReliable, PeerMtuThatLeavesTooLittleIsRefused)
{
    FakeLink link;
    qrv_ud_channel_addr_t addr = {};
    qrv_test::LogCapture log(QRV_LOG_LEVEL_ERROR);

    for (uint32_t mtu : {0u, 14u, 15u, 782u}) {
        addr.mtu = mtu;
        EXPECT_EQ(QRV_ERR_INVALID_ADDR, qrv_ud_channel_set_peer(link.a.channel, &addr)) << mtu;
    }
    addr.mtu = 783;
    EXPECT_EQ(QRV_OK, qrv_ud_channel_set_peer(link.a.channel, &addr));
    EXPECT_EQ(768u, link.a.channel->super.max_send);
    EXPECT_LE(link.a.channel->super.max_inline, link.a.channel->super.max_send);
}

TEST(UdDump, HeaderText)
{
    const struct {
        std::string bytes;
        const char *text;
        bool protocol_follows;
    } cases[] = {
        {header(QRV_UD_PACKET_ACK | QRV_UD_PACKET_FLAG_REQ_ACK | QRV_UD_PACKET_FLAG_ECN,
                (1u << 24) | 5, 7, 6, 1000),
         "ACK [chan 5(1) psn 7 apsn 6 win 1000 ae]", false},
        {header(QRV_UD_PACKET_NAK, 3, 9, 8, 0), "NAK [chan 3(0) psn 9 apsn 8 win 0 --]", false},
        {header(QRV_UD_PACKET_SEND, 2, 1, 0, 5) + "payload", "[chan 2(0) psn 1 apsn 0 win 5 --]",
         true},
        {header(9, 2, 1, 0, 5), "[Type 9] [chan 2(0) psn 1 apsn 0 win 5 --]", false},
        {"short", "short packet of 5 bytes", false},
    };

    for (const auto &c : cases) {
        const void *data = c.bytes.data();
        size_t size      = c.bytes.size();
        char buf[128];

        qrv_ud_dump_header(&data, &size, buf, sizeof(buf) - 1);
        EXPECT_STREQ(c.text, buf);
        if (c.protocol_follows) {
            EXPECT_EQ(c.bytes.data() + 15, data);
            EXPECT_EQ(c.bytes.size() - 15, size);
        } else {
            EXPECT_EQ(nullptr, data);
        }
    }
}

} // namespace
