/*
 * The out-of-band transport against a stand-in of the protocol: its address
 * and reachability, datagrams within one process and between two (under
 * softdev's loss, duplication and reordering), acknowledgements that are lost,
 * repeated or late, malformed datagrams, and destroy with datagrams in
 * flight.
 */
#include <gtest/gtest.h>

#include <poll.h>

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/now_sec.h"
#include "common/proto_stand_in.h"
#include "common/scoped_env.h"
#include "common/softdev_ctl.h"
#include "common/two_process.h"
#include "oob_raw_sender.h"
#include "qrv/core/qrv.h"
#include "qrv/tl/oob/oob.h"
#include "qrv/util/sys/sys.h"

using qrv_test::Conn;
using qrv_test::LogCapture;
using qrv_test::LogLevelBuilt;
using qrv_test::NowSec;
using qrv_test::oob_datagram;
using qrv_test::PeerLink;
using qrv_test::ProtoEp;
using qrv_test::ProtoStandIn;
using qrv_test::RawSender;
using qrv_test::SendOp;
using qrv_test::SoftdevCtl;
using qrv_test::TwoProcess;

namespace {

constexpr bool kTracesBuilt = LogLevelBuilt(QRV_LOG_LEVEL_TRACE_DATA);
constexpr bool kDebugBuilt  = LogLevelBuilt(QRV_LOG_LEVEL_DEBUG);

/* Rules for the life of the object. */
class Injection {
public:
    Injection(std::initializer_list<std::string> rules)
    {
        for (const std::string &rule : rules) {
            EXPECT_GE(SoftdevCtl("inject " + rule), 0) << rule;
        }
    }
    ~Injection() { SoftdevCtl("inject clear"); }
};

qrv_oob_ep_t *oob_of(ProtoEp &ep)
{
    return qrv_oob_ep(ep.tl_ep(QRV_TL_OOB));
}

std::string address_of(ProtoEp &ep)
{
    std::string address(sizeof(qrv_oob_address_t), '\0');

    qrv_async_block(&ep.context()->async);
    qrv_oob_ep_get_address(ep.tl_ep(QRV_TL_OOB), address.data());
    qrv_async_unblock(&ep.context()->async);
    return address;
}

/* Progress of the endpoints' contexts until done() or the deadline. */
bool progress_until(std::initializer_list<ProtoEp *> eps, const std::function<bool()> &done,
                    double deadline_sec = 120)
{
    double end = NowSec() + deadline_sec;

    while (!done()) {
        if (NowSec() > end) {
            return false;
        }
        for (ProtoEp *ep : eps) {
            qrv_progress(ep->context());
        }
    }
    return true;
}

/* An endpoint with its out-of-band transport, and a connection to a peer
 * address (null: its own). */
struct OobEnd {
    ProtoEp ep;
    std::unique_ptr<Conn> conn;

    void open()
    {
        ASSERT_EQ(QRV_OK, ep.open());
        ASSERT_EQ(QRV_OK, ep.create_tl(QRV_TL_OOB));
    }
    void connect(const std::string *peer_address)
    {
        conn = std::make_unique<Conn>(ep, 0, 0x9ee7, "peer");
        ASSERT_EQ(QRV_OK,
                  conn->open_channel(QRV_TL_OOB, peer_address ? peer_address->data() : nullptr));
    }
    qrv_oob_ep_t *oob() { return oob_of(ep); }
};

class OobTl : public ::testing::Test {
protected:
    void SetUp() override
    {
        a_.open();
        ASSERT_FALSE(HasFatalFailure());
        a_.connect(nullptr);
    }
    void TearDown() override { SoftdevCtl("inject clear"); }

    qrv_tl_channel_t *channel() { return a_.conn->channel(); }
    qrv_oob_ep_t *oob() { return a_.oob(); }
    bool progress(const std::function<bool()> &done) { return progress_until({&a_.ep}, done); }

    /* b opened, and a_'s connection (to itself) replaced by one to b. */
    void connect_to(OobEnd &b)
    {
        b.open();
        ASSERT_FALSE(HasFatalFailure());
        std::string b_address = address_of(b.ep);
        a_.conn.reset();
        a_.connect(&b_address);
    }

    OobEnd a_;
    ProtoStandIn proto_;
};

TEST_F(OobTl, AddressQueuesAndChannelLimits)
{
    qrv_oob_address_t address;
    std::string own = address_of(a_.ep);
    std::string channel_address(sizeof(qrv_oob_address_t), '\0');

    memcpy(&address, own.data(), sizeof(address));
    EXPECT_EQ(qrv_machine_guid(), address.machine_guid);
    EXPECT_EQ(oob()->qp->qp_num & 0xffffff, qrv_oob_address_qpnum(&address));
    EXPECT_EQ(0, qrv_oob_address_tl_bitmap(&address)) << "no transports until the protocol says";
    EXPECT_EQ(0, memcmp(&oob()->super.port_addr, &address.port_addr, sizeof(qrv_ib_addr_t)));

    qrv_oob_channel_get_address(channel(), channel_address.data());
    EXPECT_EQ(own, channel_address);
    EXPECT_EQ(32u, qrv_oob_tl.address_len);
    EXPECT_EQ(768u, channel()->max_send);
    EXPECT_EQ(0u, channel()->max_inline);
    EXPECT_EQ(0u, channel()->max_send_sge);

    /* The completion queue holds what the queue pair may have posted, and is
     * not sized from the device's maximum (softdev's is 16384 requests). */
    unsigned device_max_wr = (unsigned)oob()->super.ibdev->dev_attr.max_qp_wr;
    ASSERT_GT(device_max_wr, 4096u) << "the adapter must offer more than is asked for";
    EXPECT_LE(oob()->qp_cap.max_send_wr, 4096u);
    EXPECT_LE(oob()->qp_cap.max_recv_wr, 4096u);
    EXPECT_GE((unsigned)oob()->cq->cqe, oob()->qp_cap.max_send_wr + oob()->qp_cap.max_recv_wr);
    EXPECT_LT((unsigned)oob()->cq->cqe, 2 * device_max_wr);
    EXPECT_EQ(oob()->qp_cap.max_recv_wr, oob()->rx_outstanding) << "every receive posted";
}

/* The bitmap lives in the top byte; setting it again replaces it. */
TEST_F(OobTl, TransportBitmapLeavesTheQueuePairNumber)
{
    qrv_oob_address_t address;
    uint32_t qpn = oob()->qp->qp_num & 0xffffff;

    for (qrv_tl_map_t bitmap : {0x21, 0x3f, 0x30, 0x00}) {
        qrv_oob_ep_set_tl_bitmap(a_.ep.tl_ep(QRV_TL_OOB), bitmap);
        std::string own = address_of(a_.ep);
        memcpy(&address, own.data(), sizeof(address));
        EXPECT_EQ(bitmap, qrv_oob_address_tl_bitmap(&address));
        EXPECT_EQ(qpn, qrv_oob_address_qpnum(&address));
    }
}

/*
 * Peers at each proximity against each transport: self serves only an
 * endpoint talking to itself, shared memory every endpoint of the machine,
 * the fabric transports every peer whose route kind matches; a transport the
 * peer did not create serves nobody.
 */
TEST_F(OobTl, ReachabilityOfPeersByProximity)
{
    /* The reachability of each transport, as its descriptor states it. */
    static const qrv_tl_proximity_t reachability[QRV_TL_LAST] = {QRV_TL_PROXIMITY_SELF,
                                                                 QRV_TL_PROXIMITY_MACHINE,
                                                                 QRV_TL_PROXIMITY_FABRIC,
                                                                 QRV_TL_PROXIMITY_FABRIC,
                                                                 QRV_TL_PROXIMITY_FABRIC,
                                                                 QRV_TL_PROXIMITY_FABRIC};
    qrv_tl_t tls[QRV_TL_LAST];
    qrv_oob_address_t local;
    OobEnd other;

    other.open();
    ASSERT_FALSE(HasFatalFailure());
    for (int id = 0; id < QRV_TL_LAST; ++id) {
        tls[id]       = (qrv_tls[id] != nullptr) ? *qrv_tls[id] : qrv_tl_t{};
        tls[id].tl_id = (qrv_tl_id_t)id;
        if (qrv_tls[id] != nullptr) {
            EXPECT_EQ(reachability[id], qrv_tls[id]->reachability) << qrv_tl_names[id];
        }
        tls[id].reachability = reachability[id];
    }
    qrv_oob_ep_set_tl_bitmap(other.ep.tl_ep(QRV_TL_OOB), 0x3f);
    memcpy(&local, address_of(a_.ep).data(), sizeof(local));
    local.tlmap_qpnum |= 0x3fu << 24;

    auto with = [&](const std::function<void(qrv_oob_address_t &)> &change) {
        qrv_oob_address_t a = local;
        change(a);
        return a;
    };
    qrv_oob_address_t other_ep;
    memcpy(&other_ep, address_of(other.ep).data(), sizeof(other_ep));

    static const char *const kNames[] = {"self", "shm", "rc", "dc", "ud", "oob"};
    const struct {
        const char *peer;
        qrv_oob_address_t address;
        const char *reached; /* transports that reach it, by name */
    } cases[] = {
        {"itself", local, "self shm rc dc ud oob"},
        {"endpoint of this process on the same port", other_ep, "shm rc dc ud oob"},
        {"same machine, other port", with([](qrv_oob_address_t &a) { a.port_addr.lid ^= 0x40; }),
         "shm rc dc ud oob"},
        {"same machine, other link layer",
         with([](qrv_oob_address_t &a) { a.port_addr.is_global ^= 1; }), "shm rc dc ud oob"},
        {"other machine", with([](qrv_oob_address_t &a) { ++a.machine_guid; }), "rc dc ud oob"},
        {"other machine, other link layer", with([](qrv_oob_address_t &a) {
             ++a.machine_guid;
             a.port_addr.is_global ^= 1;
         }),
         ""},
        {"itself, offering only self",
         with([](qrv_oob_address_t &a) { a.tlmap_qpnum = (a.tlmap_qpnum & 0xffffff) | 1u << 24; }),
         "self"},
        {"itself, offering nothing", with([](qrv_oob_address_t &a) { a.tlmap_qpnum &= 0xffffff; }),
         ""},
    };

    for (const auto &c : cases) {
        std::string reached;
        for (int id = 0; id < QRV_TL_LAST; ++id) {
            if (qrv_oob_is_address_reachable(a_.ep.tl_ep(QRV_TL_OOB), &c.address, &tls[id])) {
                reached += std::string(reached.empty() ? "" : " ") + kNames[id];
            }
        }
        EXPECT_EQ(c.reached, reached) << c.peer;
    }
}

/* Both callback forms and the largest establishment packet and more, to the
 * endpoint's own address: handed up once, released only once acknowledged. */
TEST_F(OobTl, DatagramToOwnAddressIsHandedUpAndAcknowledged)
{
    const struct {
        bool inline_op;
        size_t length;
    } cases[] = {{false, 1}, {true, 5}, {false, 85}, {true, 128}, {false, 128}};

    for (const auto &c : cases) {
        std::string payload(c.length, '\0');
        for (size_t i = 0; i < c.length; ++i) {
            payload[i] = (char)('a' + (i * 7 + c.length) % 26);
        }
        proto_.packets.clear();
        SendOp op(channel(), payload, c.inline_op);

        a_.conn->post(op);
        EXPECT_EQ(0u, op.released) << "released before its acknowledgement";
        ASSERT_TRUE(progress([&] { return op.released != 0; })) << c.length;
        EXPECT_EQ(1u, op.released);
        EXPECT_EQ(QRV_OK, op.status);
        /* At least once: a stall past ACK_TIMEOUT may bring a repeat. */
        ASSERT_FALSE(proto_.packets.empty());
        for (const auto &packet : proto_.packets) {
            EXPECT_EQ(payload, packet.data);
            EXPECT_EQ(a_.ep.get(), packet.ep);
        }
        EXPECT_EQ(0u, oob()->num_inflight);
        EXPECT_TRUE(list_is_empty(&oob()->txq));
    }
}

/* Trace lines tell the header: sender port, queue pair and tid, and which
 * post of the datagram this is. */
TEST_F(OobTl, PacketTracesNameSenderTidAndPost)
{
    if (!kTracesBuilt) {
        GTEST_SKIP() << "data traces are not built into this configuration";
    }
    SendOp op(channel(), "hello");
    char port[64];
    qrv_ib_addr_to_str(&oob()->super.port_addr, port, sizeof(port));
    std::string from = std::string("[") + port + " qpn " +
                       std::to_string(oob()->qp->qp_num & 0xffffff) + "] tid 1";
    {
        LogCapture log(QRV_LOG_LEVEL_TRACE_DATA);
        a_.conn->post(op);
        ASSERT_TRUE(progress([&] { return op.released != 0; }));
        EXPECT_TRUE(log.has("TX: OOB from " + from + " packet of 5 (retry: 1)")) << log.text();
        EXPECT_TRUE(log.has("RX: OOB from " + from + " packet of 5")) << log.text();
        EXPECT_TRUE(log.has("TX: OOB ACK from " + from + " (retry: 1)")) << log.text();
        EXPECT_TRUE(log.has("RX: OOB ACK from " + from)) << log.text();
    }
}

/* The protocol answers a datagram that belongs to no connection yet: the
 * reply goes to the datagram's sender. */
TEST_F(OobTl, ReplyReachesTheSenderOfAReceivedDatagram)
{
    OobEnd b;
    ASSERT_NO_FATAL_FAILURE(connect_to(b));
    SendOp request(channel(), "request");
    SendOp reply(channel(), "reply");

    bool replied = false;

    proto_.on_receive = [&](qrv_proto_conn_t *, qrv_proto_recv_seg_t *seg) {
        if ((proto_.packets.back().ep == b.ep.get()) && !replied) {
            qrv_oob_ep_send(b.ep.tl_ep(QRV_TL_OOB), reply.op(), seg);
            replied = true;
        }
    };
    a_.conn->post(request);
    ASSERT_TRUE(progress_until({&a_.ep, &b.ep},
                               [&] { return (request.released != 0) && (reply.released != 0); }));
    EXPECT_EQ(QRV_OK, request.status);
    EXPECT_EQ(QRV_OK, reply.status);
    /* At least once each; a late repeat of the request may come last. */
    unsigned replies = 0;
    for (const auto &packet : proto_.packets) {
        EXPECT_EQ((packet.ep == b.ep.get()) ? "request" : "reply", packet.data);
        replies += (packet.ep == a_.ep.get());
    }
    EXPECT_GE(replies, 1u);
}

/* A channel hands back what it still holds; what it gave the endpoint keeps
 * going until acknowledged. */
TEST_F(OobTl, DestroyingAChannelCancelsOnlyWhatItStillHolds)
{
    SendOp sent(channel(), "sent");
    SendOp queued1(channel(), "queued1");
    SendOp queued2(channel(), "queued2");

    a_.conn->post(sent);
    qrv_async_block(&a_.ep.context()->async);
    queue_push(&channel()->txq, &queued1.op()->queue);
    queue_push(&channel()->txq, &queued2.op()->queue);
    qrv_async_unblock(&a_.ep.context()->async);
    a_.conn->close_channel();

    EXPECT_EQ(1u, queued1.released);
    EXPECT_EQ(QRV_ERR_CANCELED, queued1.status);
    EXPECT_EQ(1u, queued2.released);
    EXPECT_EQ(QRV_ERR_CANCELED, queued2.status);
    EXPECT_EQ(0u, sent.released);
    ASSERT_TRUE(progress([&] { return sent.released != 0; }));
    EXPECT_EQ(QRV_OK, sent.status);
    ASSERT_FALSE(proto_.packets.empty());
    for (const auto &packet : proto_.packets) {
        EXPECT_EQ("sent", packet.data);
    }
}

/* A repeated ACK finds nothing in flight and is only logged. */
TEST_F(OobTl, RepeatedAcknowledgementIsIgnored)
{
    Injection dup({"dup:off=0,byte=1,first=1"});
    SendOp first(channel(), "first");
    SendOp second(channel(), "second");
    LogCapture log(QRV_LOG_LEVEL_DEBUG);

    a_.conn->post(first);
    ASSERT_TRUE(progress([&] { return first.released != 0; }));
    /* The repeat travels ahead of the second datagram's ACK. */
    a_.conn->post(second);
    ASSERT_TRUE(progress([&] { return second.released != 0; }));
    EXPECT_EQ(1u, first.released);
    EXPECT_EQ(QRV_OK, first.status);
    EXPECT_EQ(1u, second.released);
    if (kDebugBuilt) {
        EXPECT_TRUE(log.has("ignoring ACK")) << log.text();
    }
}

/*
 * The ACK arrives while the datagram waits in txq to be posted again: it is
 * taken out of txq and handed back once, and nothing is left behind.
 */
TEST_F(OobTl, AcknowledgementOfADatagramWaitingForItsRepeat)
{
    OobEnd b;
    ASSERT_NO_FATAL_FAILURE(connect_to(b));
    SendOp op(channel(), "late");
    unsigned max_send_wr = oob()->qp_cap.max_send_wr;
    bool seen_pending    = false;
    Injection late_ack(
        {"delay:sqpn=" + std::to_string(b.oob()->qp->qp_num) + ",off=0,byte=1,us=400000"});

    a_.conn->post(op);
    ASSERT_TRUE(progress_until({&a_.ep, &b.ep}, [&] { return oob()->tx_outstanding == 0; }));
    oob()->qp_cap.max_send_wr = 0; /* the repeat cannot be posted */
    ASSERT_TRUE(progress_until({&a_.ep, &b.ep}, [&] {
        seen_pending |= !list_is_empty(&oob()->txq);
        return op.released != 0;
    }));
    oob()->qp_cap.max_send_wr = max_send_wr;

    EXPECT_TRUE(seen_pending) << "the timer did not queue the repeat";
    EXPECT_EQ(1u, op.released);
    EXPECT_EQ(QRV_OK, op.status);
    EXPECT_TRUE(list_is_empty(&oob()->txq));
    EXPECT_EQ(0u, oob()->num_inflight);
}

/*
 * Destroy: a datagram that arrived but was not processed yet is not handed
 * up, and one still waiting for its ACK is handed back canceled, once.
 */
TEST_F(OobTl, DestroyHandsNothingUpAndCancelsWhatIsInFlight)
{
    OobEnd b;
    ASSERT_NO_FATAL_FAILURE(connect_to(b));
    std::string a_address = address_of(a_.ep);
    b.connect(&a_address);
    SendOp lost(channel(), "lost");
    SendOp late(b.conn->channel(), "late");
    Injection drop({"drop:sqpn=" + std::to_string(oob()->qp->qp_num) + ",off=0,byte=0"});

    a_.conn->post(lost);
    ASSERT_TRUE(progress([&] { return oob()->tx_outstanding == 0; }));
    EXPECT_EQ(1u, oob()->num_inflight);

    /* Armed here (poll mode arms nothing), the completion channel wakes once
     * the datagram from b is in the queue. */
    ASSERT_EQ(0, ibv_req_notify_cq(oob()->cq, 0));
    b.conn->post(late);
    struct pollfd pfd = {oob()->super.comp_channel->fd, POLLIN, 0};
    ASSERT_EQ(1, poll(&pfd, 1, 30000)) << "b's datagram did not arrive";

    a_.conn.reset();
    a_.ep.destroy_tl(QRV_TL_OOB);
    EXPECT_EQ(1u, lost.released);
    EXPECT_EQ(QRV_ERR_CANCELED, lost.status);
    EXPECT_TRUE(proto_.packets.empty()) << "handed up during destroy";

    b.conn.reset();
    b.ep.destroy_tl(QRV_TL_OOB);
    EXPECT_EQ(1u, late.released);
    EXPECT_EQ(QRV_ERR_CANCELED, late.status);
}

/* A destination the port cannot address (a local route from an Ethernet
 * port) gets no datagram: the operation is handed back with the error at
 * once, and the endpoint goes on. */
TEST(OobTlEthernet, OperationThatCannotBeQueuedIsReleasedWithTheError)
{
    qrv_test::ScopedEnv env;
    env.set("QRV_SOFTDEV_LINK_LAYER", "eth");
    OobEnd a;
    a.open();
    ASSERT_FALSE(HasFatalFailure());
    ProtoStandIn proto;
    std::string own = address_of(a.ep);
    qrv_oob_address_t local_route;

    memcpy(&local_route, own.data(), sizeof(local_route));
    ASSERT_EQ(1, local_route.port_addr.is_global) << "an Ethernet port is addressed by GID";
    local_route.port_addr.is_global = 0;
    memset(local_route.port_addr.gid, 0, sizeof(local_route.port_addr.gid));
    std::string unreachable(reinterpret_cast<char *>(&local_route), sizeof(local_route));
    a.connect(&unreachable);
    SendOp op(a.conn->channel(), "nowhere");

    a.conn->post(op);
    EXPECT_EQ(1u, op.released);
    EXPECT_EQ(QRV_ERR_INVALID_ADDR, op.status);
    EXPECT_EQ(0u, a.oob()->num_inflight);
    EXPECT_TRUE(list_is_empty(&a.oob()->txq));

    a.conn.reset();
    a.connect(&own);
    SendOp next(a.conn->channel(), "next");
    a.conn->post(next);
    ASSERT_TRUE(progress_until({&a.ep}, [&] { return next.released != 0; }));
    EXPECT_EQ(QRV_OK, next.status);
    EXPECT_EQ(1u, op.released);
}

/*
 * With the progress thread, a datagram is handed up and acknowledged from the
 * completion channel alone: the receiver never calls progress and its resend
 * timer is too slow to stand in.
 */
TEST(OobTlThreadMode, CompletionChannelDrivesTheReceiver)
{
    qrv_context_opts_t *ctx_opts;
    qrv_h context;
    OobEnd a;

    a.open();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(QRV_OK, qrv_config_read_context_opts(&ctx_opts));
    ctx_opts->async_mode = QRV_ASYNC_MODE_THREAD;
    ASSERT_EQ(QRV_OK, qrv_init(ctx_opts, &context));
    qrv_config_free_context_opts(ctx_opts);
    {
        qrv_test::ScopedEnv env;
        env.set("QRV_OOB_ACK_TIMEOUT", "1000s");
        env.set("QRV_OOB_TIMEOUT", "2000s");
        OobEnd b;
        ASSERT_EQ(QRV_OK, b.ep.open(1, context));
        ASSERT_EQ(QRV_OK, b.ep.create_tl(QRV_TL_OOB));
        ProtoStandIn proto;
        std::string b_address = address_of(b.ep);
        a.connect(&b_address);
        std::vector<std::unique_ptr<SendOp>> ops;

        /* One after the other, each needing the queue armed again (the
         * timer's first run, right after its creation, may serve one). */
        for (const char *text : {"first", "second", "third"}) {
            ops.push_back(std::make_unique<SendOp>(a.conn->channel(), text));
            a.conn->post(*ops.back());
            EXPECT_TRUE(progress_until({&a.ep}, [&] { return ops.back()->released != 0; })) << text;
            EXPECT_EQ(QRV_OK, ops.back()->status);
        }
        qrv_async_block(&context->async);
        ASSERT_FALSE(proto.packets.empty());
        EXPECT_EQ("first", proto.packets.front().data);
        EXPECT_EQ("third", proto.packets.back().data);
        EXPECT_EQ(b.ep.get(), proto.packets.back().ep);
        qrv_async_unblock(&context->async);
    }
    qrv_cleanup(context);
}

/* Every malformed datagram is dropped with an error line and counted; the
 * endpoint goes on receiving. */
TEST_F(OobTl, MalformedDatagramsAreDroppedAndCounted)
{
    RawSender raw(oob());
    ASSERT_FALSE(HasFailure());
    qrv_oob_address_t sender = raw.address();
    std::string good         = oob_datagram(QRV_OOB_PACKET_SEND, 5, sender, "good");
    const struct {
        const char *what;
        std::string bytes;
        const char *line;
    } cases[] = {
        {"empty", "", "shorter than its 37-byte header"},
        {"one byte", std::string(1, '\0'), nullptr},
        {"header less one byte", good.substr(0, 36), nullptr},
        {"unknown type", oob_datagram(7, 5, sender, ""), "invalid OOB packet type: 7"},
        {"unknown type with a packet", oob_datagram(0xff, 5, sender, "xyz"), nullptr},
        {"longer than the receive room",
         oob_datagram(QRV_OOB_PACKET_SEND, 6, sender, std::string(200, 'x')),
         "completion with error"},
    };
    unsigned long dropped = oob()->rx_dropped;
    LogCapture log(QRV_LOG_LEVEL_ERROR);

    for (const auto &c : cases) {
        raw.send(c.bytes);
        ASSERT_TRUE(progress([&] { return oob()->rx_dropped == dropped + 1; })) << c.what;
        dropped = oob()->rx_dropped;
    }
    raw.send(good);
    ASSERT_TRUE(progress([&] { return !proto_.packets.empty(); }));
    EXPECT_EQ("good", proto_.packets[0].data);
    EXPECT_EQ(1u, proto_.packets.size());
    EXPECT_EQ(oob()->qp_cap.max_recv_wr, oob()->rx_outstanding) << "every buffer is posted again";
    for (const auto &c : cases) {
        if (c.line != nullptr) {
            EXPECT_TRUE(log.has(c.line)) << c.what << ": " << log.text();
        }
    }
}

/* ---- between two processes ---- */

/*
 * One side of a two-process exchange: sends count datagrams to the peer and
 * progresses until each is acknowledged and the peer's expected ones all
 * arrived; then keeps answering until the peer is done too. Returns the
 * copies received of each of the peer's payloads.
 */
std::map<std::string, unsigned> exchange_datagrams(PeerLink &link, const std::string &side,
                                                   const std::string &peer_side, unsigned count,
                                                   unsigned expected,
                                                   const std::vector<std::string> &rules,
                                                   unsigned *released_ok)
{
    std::map<std::string, unsigned> copies;
    std::vector<std::unique_ptr<SendOp>> ops;
    OobEnd end;
    ProtoStandIn proto;
    std::string message;

    end.open();
    if (::testing::Test::HasFatalFailure()) {
        return copies;
    }
    std::string peer_address = link.exchange(address_of(end.ep));
    if (peer_address.size() != sizeof(qrv_oob_address_t)) {
        ADD_FAILURE() << "no peer address";
        return copies;
    }
    end.connect(&peer_address);

    for (const std::string &rule : rules) {
        EXPECT_GE(SoftdevCtl("inject " + rule), 0) << rule;
    }
    proto.on_receive = [&](qrv_proto_conn_t *, qrv_proto_recv_seg_t *seg) {
        ++copies[std::string(static_cast<char *>(seg->data), seg->len)];
    };
    for (unsigned i = 0; i < count; ++i) {
        ops.push_back(std::make_unique<SendOp>(end.conn->channel(), side + std::to_string(i)));
        end.conn->post(*ops.back());
    }

    auto all_done = [&] {
        for (auto &op : ops) {
            if (op->released == 0) {
                return false;
            }
        }
        return copies.size() == expected;
    };
    EXPECT_TRUE(progress_until({&end.ep}, all_done)) << side << ": " << copies.size();
    link.send("done");
    EXPECT_TRUE(link.recv(&message, [&] { qrv_progress(end.ep.context()); }));
    SoftdevCtl("inject clear");

    *released_ok = 0;
    for (auto &op : ops) {
        EXPECT_EQ(1u, op->released) << op->payload;
        *released_ok += (op->released == 1) && (op->status == QRV_OK);
    }
    for (auto &entry : copies) {
        EXPECT_EQ(0u, entry.first.rfind(peer_side, 0)) << "stray packet " << entry.first;
    }
    return copies;
}

/* Both ways at once, with a fifth of the datagrams lost and some repeated
 * and overtaken: every datagram arrives at least once and is released once. */
TEST(OobTwoProcess, DatagramsCrossUnderLossDuplicationAndReordering)
{
    const unsigned count                 = 60;
    const std::vector<std::string> rules = {"drop:prob=200000,seed=7", "dup:prob=100000,seed=11",
                                            "reorder:prob=100000,seed=13"};
    TwoProcess peers;

    peers.start([&](PeerLink &link) {
        unsigned released_ok = 0;
        auto copies          = exchange_datagrams(link, "child", "parent", count, count, rules,
                                                  &released_ok);
        EXPECT_EQ(count, copies.size());
        EXPECT_EQ(count, released_ok);
    });
    unsigned released_ok = 0;
    auto copies          = exchange_datagrams(peers.link(), "parent", "child", count, count, rules,
                                              &released_ok);
    EXPECT_EQ(count, copies.size());
    EXPECT_EQ(count, released_ok);
    EXPECT_TRUE(peers.join());
}

/*
 * One datagram from the parent to the child with one fault injected: where
 * (the parent's SEND or the child's ACK) and what the child then receives.
 */
struct OneFault {
    const char *name;
    const char *parent_rule; /* on the parent's datagrams, or null */
    const char *child_rule;  /* on the child's */
    unsigned min_copies;
};

[[maybe_unused]] void PrintTo(const OneFault &c, std::ostream *os)
{
    *os << c.name;
}

class OobOneFault : public ::testing::TestWithParam<OneFault> {};

TEST_P(OobOneFault, DatagramArrivesAtLeastOnce)
{
    const OneFault &c = GetParam();
    TwoProcess peers;

    peers.start([&](PeerLink &link) {
        unsigned released_ok = 0;
        std::vector<std::string> rules;
        if (c.child_rule != nullptr) {
            rules.push_back(c.child_rule);
        }
        auto copies = exchange_datagrams(link, "child", "parent", 0, 1, rules, &released_ok);
        link.send_value(copies["parent0"]);
    });

    std::vector<std::string> rules;
    if (c.parent_rule != nullptr) {
        rules.push_back(c.parent_rule);
    }
    unsigned released_ok = 0, child_copies = 0;
    {
        LogCapture log(QRV_LOG_LEVEL_TRACE_DATA);
        exchange_datagrams(peers.link(), "parent", "child", 1, 0, rules, &released_ok);
        if (kTracesBuilt && (c.parent_rule != nullptr)) {
            EXPECT_TRUE(log.has("(retry: 2)")) << "the lost datagram was not posted again";
        }
    }
    EXPECT_EQ(1u, released_ok);
    ASSERT_TRUE(peers.link().recv_value(&child_copies));
    EXPECT_GE(child_copies, c.min_copies);
    EXPECT_TRUE(peers.join());
}

INSTANTIATE_TEST_SUITE_P(Faults, OobOneFault,
                         ::testing::Values(OneFault{"LostDatagramIsPostedAgain",
                                                    "drop:off=0,byte=0,first=1", nullptr, 1},
                                           OneFault{"LostAcknowledgementDeliversTwice", nullptr,
                                                    "drop:off=0,byte=1,first=1", 2}),
                         [](const ::testing::TestParamInfo<OneFault> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
