/* Congestion and flow control of UD channels: the binary increase and its
 * cuts, the send limit from both windows, and the window a receiver
 * advertises while its protocol layer keeps segments. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/scoped_env.h"
#include "qrv/proto/proto_conn.h"
#include "ud_fake_link.h"

using qrv_test::FakeLink;

namespace {

TEST(UdCa, BinaryIncreaseFromAFreshChannel)
{
    FakeLink link;
    qrv_ud_channel_t *channel = link.a.channel;
    std::vector<int> cwnd;

    EXPECT_EQ(2, channel->ca_bic.cwnd);
    EXPECT_EQ(2, channel->ca_bic.wmax);
    EXPECT_EQ(0, channel->ca_bic.wlow);
    EXPECT_EQ(3u, channel->tx.max_psn) << "packets 1 and 2 before the first acknowledgement";
    for (int i = 0; i < 8; ++i) {
        qrv_ud_channel_ca_ack(channel);
        cwnd.push_back(channel->ca_bic.cwnd);
    }
    EXPECT_EQ((std::vector<int>{3, 4, 6, 10, 18, 34, 50, 66}), cwnd);
}

TEST(UdCa, DropsAndTimeouts)
{
    FakeLink link;
    qrv_ud_channel_t *channel = link.a.channel;
    const struct {
        const char *name;
        int cwnd, wmax, wlow;
        void (*rule)(qrv_ud_channel_t *);
        int expect_cwnd, expect_wmax;
    } cases[] = {
        {"drop below wmax", 64, 100, 0, qrv_ud_channel_ca_drop, 56, 60},
        {"drop above wmax", 64, 50, 0, qrv_ud_channel_ca_drop, 56, 64},
        {"drop at the low window acts as a timeout", 8, 100, 8, qrv_ud_channel_ca_drop, 4, 8},
        {"timeout", 56, 60, 0, qrv_ud_channel_ca_tx_timeout, 28, 56},
        {"timeout never below 2", 3, 60, 0, qrv_ud_channel_ca_tx_timeout, 2, 3},
        {"drop never below 2", 2, 60, 0, qrv_ud_channel_ca_drop, 2, 2},
        {"no congestion control", 64, 0, 0, qrv_ud_channel_ca_drop, 64, 0},
        {"no congestion control, timeout", 64, 0, 0, qrv_ud_channel_ca_tx_timeout, 64, 0},
    };

    for (const auto &c : cases) {
        channel->ca_bic.cwnd = c.cwnd;
        channel->ca_bic.wmax = c.wmax;
        channel->ca_bic.wlow = c.wlow;
        c.rule(channel);
        EXPECT_EQ(c.expect_cwnd, channel->ca_bic.cwnd) << c.name;
        EXPECT_EQ(c.expect_wmax, channel->ca_bic.wmax) << c.name;
    }
}

/* An acknowledgement with ECN cuts the window; one without grows it while
 * the peer offers more. */
TEST(UdCa, AcknowledgementsDriveTheWindow)
{
    FakeLink link;
    qrv_ud_channel_t *channel = link.a.channel;

    link.send(link.a, "1");
    link.send(link.a, "2");
    channel->ca_bic.cwnd = 64;
    channel->ca_bic.wmax = 100;
    qrv_ud_channel_process_ack(channel, 1, 1000, QRV_UD_PACKET_FLAG_ECN, link.clock);
    EXPECT_EQ(56, channel->ca_bic.cwnd);
    EXPECT_EQ(1u + 56 + 1, channel->tx.max_psn) << "packets 2 to 57 may go";

    qrv_ud_channel_process_ack(channel, 2, 1000, 0, link.clock);
    EXPECT_EQ(56 + 2, channel->ca_bic.cwnd);
    EXPECT_TRUE(queue_is_empty(&channel->tx.window));
    link.wire.clear();
}

/* A peer window of 0 with nothing outstanding leaves the limit alone; with
 * packets outstanding it closes new sending but leaves resending. */
TEST(UdCa, ZeroWindow)
{
    FakeLink link;
    qrv_ud_channel_t *channel = link.a.channel;

    qrv_ud_channel_update_window(channel, 0);
    EXPECT_EQ(3u, channel->tx.max_psn);
    EXPECT_FALSE(qrv_ud_channel_is_congested(channel));

    link.send(link.a, "x");
    link.wire.clear();
    qrv_ud_channel_process_ack(channel, 0, 0, 0, link.clock);
    EXPECT_EQ(1u, channel->tx.max_psn);
    EXPECT_TRUE(qrv_ud_channel_is_congested(channel));
    EXPECT_TRUE(channel->send_mask & QRV_UD_CONN_FLAG_RESEND);

    /* a new operation waits; the channel leaves the run queue */
    link.send(link.a, "waits");
    EXPECT_TRUE(link.wire.empty());
    EXPECT_FALSE(channel->send_mask & QRV_UD_CONN_FLAG_SEND_OP);
    EXPECT_EQ(1u, link.a.ep->congested_channels);
    EXPECT_FALSE(channel->send_flags & QRV_UD_CONN_FLAG_ON_RUNQ_SANITY);

    /* the window reopens: the channel is scheduled and sends */
    qrv_ud_channel_process_ack(channel, 1, 100, 0, link.clock);
    EXPECT_EQ(0u, link.a.ep->congested_channels);
    link.transmit(link.a);
    EXPECT_EQ(1u, link.wire.size());
    link.wire.clear();
}

/* The acknowledgement of the last packet out may leave the window closed,
 * with nothing in flight to resend and the peer with nothing to send: the
 * slow tick asks the peer with a CHK, again at every tick, until its answer
 * carries room, and what waited goes then. */
TEST(UdCa, ClosedWindowWithNothingInFlightIsProbed)
{
    FakeLink link;
    qrv_ud_channel_t *channel = link.a.channel;
    const unsigned posted     = link.b.ep->rx.outstanding;
    auto chks                 = [&] {
        unsigned n = 0;
        for (const auto &d : link.sent) {
            n += (d.to == &link.b) && d.req_ack() && (d.type() != QRV_UD_PACKET_SEND);
        }
        return n;
    };

    /* The peer's receive queue is short: it advertises no room. */
    link.b.ep->rx.outstanding = 1;
    link.send(link.a, "x");
    qrv_ud_channel_process_ack(channel, 0, 0, 0, link.clock); /* closes, "x" in flight */
    link.send(link.a, "waits");
    link.run();
    qrv_ud_channel_process_ack(channel, 1, 0, 0, link.clock); /* "x" acknowledged, still closed */
    ASSERT_TRUE(queue_is_empty(&channel->tx.window));
    ASSERT_TRUE(qrv_ud_channel_is_congested(channel));
    ASSERT_EQ(1u, link.proto.packets.size());

    for (unsigned tick = 1; tick <= 2; ++tick) {
        link.clock += link.a.ep->rt_slow_to;
        link.tick();
        link.run();
        EXPECT_EQ(tick, chks()) << "tick " << tick;
        EXPECT_EQ(1u, link.proto.packets.size()) << "tick " << tick;
    }

    link.b.ep->rx.outstanding = posted;
    link.clock += link.a.ep->rt_slow_to;
    link.tick();
    link.run();
    ASSERT_EQ(2u, link.proto.packets.size());
    EXPECT_EQ("waits", link.proto.packets[1].data);
    EXPECT_FALSE(qrv_ud_channel_is_congested(channel));
}

/* "a3": message 3 of side a. */
std::string message_name(char side, int index)
{
    std::string name(1, side);
    name += std::to_string(index);
    return name;
}

/* A window of one packet: each acknowledgement admits the next one, in
 * both directions at once, and nothing waits for a timer. */
TEST(UdCa, WindowOfOnePacketKeepsMoving)
{
    scoped_env env;
    env.set("QRV_UD_WINDOW_SIZE", "1");
    FakeLink link;

    for (int i = 0; i < 6; ++i) {
        link.send(link.a, message_name('a', i));
        link.send(link.b, message_name('b', i));
    }
    link.run();

    ASSERT_EQ(12u, link.proto.packets.size());
    std::vector<std::string> from_a, from_b;
    for (const auto &packet : link.proto.packets) {
        (packet.data[0] == 'a' ? from_a : from_b).push_back(packet.data);
    }
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(message_name('a', i), from_a.at((size_t)i));
        EXPECT_EQ(message_name('b', i), from_b.at((size_t)i));
    }
    EXPECT_TRUE(queue_is_empty(&link.a.channel->tx.window));
    EXPECT_TRUE(queue_is_empty(&link.b.channel->tx.window));
}

TEST(UdCa, NoCongestionControlFollowsThePeerWindow)
{
    scoped_env env;
    env.set("QRV_UD_CA_ALGO", "none");
    env.set("QRV_UD_WINDOW_SIZE", "100");
    FakeLink link;
    qrv_ud_channel_t *channel = link.a.channel;

    EXPECT_EQ(100, channel->ca_bic.cwnd);
    EXPECT_EQ(0, channel->ca_bic.wmax);
    EXPECT_EQ(101u, channel->tx.max_psn);

    link.send(link.a, "x");
    qrv_ud_channel_process_ack(channel, 1, 40, QRV_UD_PACKET_FLAG_ECN, link.clock);
    EXPECT_EQ(100, channel->ca_bic.cwnd);
    EXPECT_EQ(1u + 40 + 1, channel->tx.max_psn);
    qrv_ud_channel_ca_drop(channel);
    EXPECT_EQ(100, channel->ca_bic.cwnd);
    link.wire.clear();
}

/* With WINDOW_SIZE 1024, a connection holding 600 kept segments advertises
 * 424 and marks 176; below it the channel is asked for credits and sends
 * an ACK with the larger window. A receiver holding more than its window
 * advertises none, not a wrapped 16-bit value. */
TEST(UdCa, AdvertisedWindowAndCredits)
{
    FakeLink link;
    qrv_ud_channel_t *channel = link.b.channel;
    qrv_proto_conn_t *conn    = link.b.conn;

    conn->unexp_nsegs = 600;
    EXPECT_EQ(424, qrv_ud_channel_advertise_window(channel));
    EXPECT_EQ(176, conn->unexp_low_wmark);

    conn->unexp_nsegs = 175;
    qrv_ud_channel_update_credits(&channel->super);
    EXPECT_EQ(2 * 175 - 1024 - 8, conn->unexp_low_wmark);
    link.transmit(link.b);
    ASSERT_EQ(1u, link.wire.size());
    EXPECT_EQ(QRV_UD_PACKET_ACK, link.wire.front().type());
    EXPECT_EQ(1024 - 175, link.wire.front().neth()->window);
    link.wire.clear();

    for (int held : {1024, 1025, 70000}) {
        conn->unexp_nsegs = held;
        EXPECT_EQ(0, qrv_ud_channel_advertise_window(channel)) << held;
        EXPECT_EQ(held, conn->unexp_low_wmark) << held;
    }
    conn->unexp_nsegs = 0;
}

/* The peers that send to an endpoint share its receive queue: a peer
 * counts from its data until a slow tick passes without any, and while two
 * count each is told half the window one alone is told. */
TEST(UdCa, SendersShareTheReceiveQueueWhileTheySend)
{
    FakeLink link;
    qrv_ud_ep_t *ep = link.b.ep;

    EXPECT_EQ(0u, ep->rx.senders);
    link.send(link.a, "data");
    link.run();
    link.tick();
    EXPECT_EQ(1u, ep->rx.senders) << "data arrived since the last tick";

    int alone = qrv_ud_channel_advertise_window(link.b.channel);
    ASSERT_GT(alone, 1);
    ++ep->rx.senders; /* another channel's peer sends too */
    EXPECT_EQ(alone / 2, qrv_ud_channel_advertise_window(link.b.channel));
    --ep->rx.senders;

    link.tick();
    EXPECT_EQ(0u, ep->rx.senders) << "a whole tick without data";
    EXPECT_EQ(alone, qrv_ud_channel_advertise_window(link.b.channel));

    link.send(link.a, "more");
    link.run();
    link.tick();
    EXPECT_EQ(1u, ep->rx.senders);
}

/* The window travels in 16 bits: a larger WINDOW_SIZE is refused. */
TEST(UdCa, WindowSizeSetting)
{
    const struct {
        const char *window;
        qrv_error_t status;
    } cases[] = {{"65535", QRV_OK}, {"65536", QRV_ERR_INVALID_PARAM}, {"0", QRV_ERR_INVALID_PARAM}};

    for (const auto &c : cases) {
        scoped_env env;
        env.set("QRV_UD_WINDOW_SIZE", c.window);
        qrv_test::ProtoEp proto_ep;
        ASSERT_EQ(QRV_OK, proto_ep.open());
        alignas(64) static char mem[sizeof(qrv_ud_ep_t) + sizeof(qrv_ud_tx_elem_t)];
        auto *ep = reinterpret_cast<qrv_ud_ep_t *>(mem);
        qrv_test::LogCapture log(QRV_LOG_LEVEL_ERROR);

        EXPECT_EQ(c.status, qrv_ud_ep_init_state(ep, &proto_ep.get()->opts.ud, 1)) << c.window;
        if (c.status == QRV_OK) {
            qrv_ud_ep_cleanup_state(ep);
        } else {
            EXPECT_TRUE(log.has("WINDOW_SIZE")) << log.text();
        }
    }
}

} // namespace
