/*
 * UD endpoints without an adapter, for the reliability and congestion rules:
 * the channels' state and the shared send and receive paths run for real;
 * the lower layer is a fake driver that hands each posted packet to a test
 * wire, which may drop, repeat or reorder it before the peer's receive path
 * sees it. Time is the test's: every call takes the clock's value.
 *
 *   FakeLink link;                        // endpoints a and b, one channel each
 *   link.send(link.a, "hello");           // queue an operation and transmit
 *   link.run();                           // deliver until the wire is empty
 *   link.clock += link.a.ep->rt_fast_to;  // time passes; link.tick() runs timers
 */
#ifndef TEST_TL_UD_UD_FAKE_LINK_H_
#define TEST_TL_UD_UD_FAKE_LINK_H_

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/proto_stand_in.h"
#include "qrv/tl/ud/ud.h"

namespace qrv_test {

/* One side: an endpoint, its pools and one channel connected to the peer. */
struct FakeUdSide {
    qrv_ud_ep_t *ep           = nullptr;
    qrv_ud_channel_t *channel = nullptr;
    qrv_proto_conn_t *conn    = nullptr;
    std::vector<std::unique_ptr<SendOp>> ops;

    qrv_ud_net_header_t last_tx; /* header of the last packet this side posted */
};

/* A datagram on the test wire. */
struct FakeDatagram {
    FakeUdSide *to;
    std::string bytes; /* from the network header on */

    const qrv_ud_net_header_t *neth() const
    {
        return reinterpret_cast<const qrv_ud_net_header_t *>(bytes.data());
    }
    unsigned type() const { return neth()->type_flags & QRV_UD_PACKET_TYPE_MASK; }
    bool req_ack() const { return neth()->type_flags & QRV_UD_PACKET_FLAG_REQ_ACK; }
};

class FakeLink {
public:
    /* Settings are read from the environment (QRV_UD_*) when the link is
     * made; max_batch is the number of transmit elements. */
    explicit FakeLink(unsigned max_batch = 16);
    ~FakeLink();
    FakeLink(const FakeLink &)            = delete;
    FakeLink &operator=(const FakeLink &) = delete;

    /* Queues an operation of these bytes on the side's channel and runs its
     * send hook. */
    SendOp &send(FakeUdSide &side, const std::string &bytes, bool inline_op = false,
                 unsigned extra_flags = 0);
    /* Runs the transmit loop of a side, as its send hook does. */
    void transmit(FakeUdSide &side);
    /* Delivers the datagram at this position of the wire (removing it). */
    void deliver(size_t index = 0);
    /* Delivers everything, transmitting what the deliveries schedule, until
     * the wire is empty; a filter may drop (return false) datagrams. */
    void run(const std::function<bool(const FakeDatagram &)> &filter = nullptr);
    /* The fast timers, then the slow timer of both channels, at the clock. */
    void tick();
    /* Hands a receive buffer with these bytes (routing header added) to the
     * side's receive path, as a completion of byte_count would. */
    void receive(FakeUdSide &side, const std::string &bytes, unsigned byte_count = 0);

    FakeUdSide a, b;
    std::deque<FakeDatagram> wire;
    std::vector<FakeDatagram> sent; /* every datagram ever posted, in order */
    ProtoStandIn proto;
    qrv_time_t clock;

    static FakeLink *current;

private:
    void init_side(FakeUdSide &side, unsigned max_batch, const char *name);
    void cleanup_side(FakeUdSide &side);

    ProtoEp proto_ep_;
};

/* The fake driver: the wire takes each posted packet. */
struct FakeUdDriver {
    static void check(qrv_ud_ep_t *) {}
    static void write(qrv_ud_ep_t *, qrv_ud_tx_elem_t *) {}
    static bool full(qrv_ud_ep_t *, unsigned) { return false; }
    static void post(qrv_ud_ep_t *ep, unsigned count);
};

} // namespace qrv_test

#endif
