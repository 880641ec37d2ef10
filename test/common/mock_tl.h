/*
 * Transports of the tests: an out-of-band transport and four data
 * transports (at the ids of shm, rc, dc and ud) that carry packets between
 * protocol endpoints of one context through an in-process fabric, so that
 * establishment handshakes run deterministically with losses, duplicates,
 * delays, reordering and refusals injected by the test.
 *
 *   qrv_test::MockFabric fabric(context);
 *   qrv_proto_ep_t *a = fabric.create_ep(), *b = fabric.create_ep();
 *   qrv_proto_conn_t *ab = fabric.connect(a, b), *ba = fabric.connect(b, a);
 *   fabric.on_packet = [](const MockPacket &p) { ... return MockAction::Duplicate; };
 *   fabric.wireup(ab);
 *   ASSERT_TRUE(fabric.run_until([&] { return fabric.established(ab); }));
 *
 * Packets travel when the context progresses (the fabric is on its progress
 * chain), one hop per pass, in the order they were sent unless an action
 * delays them. The out-of-band transport delivers at least once, as the real
 * one does: a lost datagram is sent again a few passes later, and its send
 * operation is handed back only once a copy was delivered. Data channels
 * deliver every packet once, in order. The real self transport sits at id 0.
 * The four calls the protocol makes to the out-of-band transport by name
 * reach the fabric for its endpoints (test programs link with --wrap).
 * With the library's out-of-band transport, connections of two processes
 * run the handshake for real; a data channel to another process carries
 * nothing.
 */
#ifndef TEST_COMMON_MOCK_TL_H_
#define TEST_COMMON_MOCK_TL_H_

#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "qrv/proto/proto_conn.h"
#include "qrv/proto/proto_ep.h"
#include "qrv/tl/tl/tl.h"

namespace qrv_test {

/* The fate of an out-of-band packet (data channels are reliable and keep
 * their order). A held or lost-for-good datagram's operation is handed back
 * at once, as if acknowledged. */
enum class MockAction {
    Deliver,   /* at its turn */
    Drop,      /* lost; an out-of-band datagram is sent again later */
    Duplicate, /* delivered at its turn and again later */
    Delay,     /* delivered delay_passes passes later (behind later packets) */
    Hold,      /* kept in held until the test releases it */
    Blackhole  /* never delivered */
};

struct MockPacket {
    unsigned src; /* endpoint numbers of the fabric, in creation order */
    unsigned dst;
    qrv_tl_id_t tl;    /* the transport that carries it */
    uint32_t channel;  /* destination channel (data transports) */
    std::string bytes; /* the protocol packet */
    unsigned attempt;  /* 0 first; sends again of a lost datagram count up */

    unsigned type() const { return qrv_proto_packet_type(bytes.data()); }
    bool is_estb() const { return qrv_proto_packet_is_estb(type()); }
    /* The establishment header (only for is_estb()). */
    qrv_proto_conn_estb_header_t estb() const;
    /* "CREQ(txn 0, rc) 0->1" and the like. */
    std::string text() const;
};

class MockFabric {
public:
    /* real_oob: endpoints get the library's out-of-band transport instead of
     * the fabric's (several processes then reach each other; the fabric's
     * data channels still carry packets only inside this process). */
    explicit MockFabric(qrv_h context, bool real_oob = false);
    ~MockFabric();
    MockFabric(const MockFabric &)            = delete;
    MockFabric &operator=(const MockFabric &) = delete;

    /* The descriptor table of the fabric (QRV_TL_LAST entries). */
    const qrv_tl_t *const *tls() const;

    /* An endpoint on the fabric with the environment's endpoint options
     * and, when tl_bitmap is not 0, TLS set to it. */
    qrv_proto_ep_t *create_ep(unsigned tl_bitmap = 0, unsigned num_slots = 1,
                              bool preconnect = false);
    qrv_error_t try_create_ep(unsigned tl_bitmap, qrv_proto_ep_t **ep_p, unsigned num_slots = 1,
                              bool preconnect = false);
    void destroy_ep(qrv_proto_ep_t *ep);
    unsigned node(const qrv_proto_ep_t *ep) const;

    std::string address(qrv_proto_ep_t *ep, unsigned slot = 0);
    qrv_proto_conn_t *connect(qrv_proto_ep_t *from, qrv_proto_ep_t *to, unsigned from_slot = 0,
                              unsigned to_slot = 0);
    /* Starts the search for a data transport, as a first send does. */
    void wireup(qrv_proto_conn_t *conn);

    /* Progress passes until pred holds; false (with a failure) after
     * max_passes. */
    bool run_until(const std::function<bool()> &pred, unsigned max_passes = 2000);
    void progress(unsigned passes = 1);

    /* A connection on a data channel, with no switch under way. */
    static bool established(const qrv_proto_conn_t *conn);
    static qrv_tl_id_t tl_of(const qrv_proto_conn_t *conn);

    /* Sends held packets on, in the given order (indices into held). */
    void release_held();
    void release_held(const std::vector<size_t> &order);
    /* Puts a packet on the wire as it stands (a late duplicate, a forgery). */
    void inject(const MockPacket &packet);

    /* Decides each packet's fate when it is sent (and when a lost
     * datagram is sent again). */
    std::function<MockAction(const MockPacket &)> on_packet;
    unsigned delay_passes      = 3;
    unsigned retransmit_passes = 5;
    /* Refusals of an endpoint's transports (node, transport). */
    std::function<qrv_error_t(unsigned node, qrv_tl_id_t tl)> ep_create_error;
    std::function<qrv_error_t(unsigned node, qrv_tl_id_t tl)> channel_create_error;
    std::function<qrv_error_t(unsigned node, qrv_tl_id_t tl)> channel_connect_error;
    /* The inline room of data channels (default 256 bytes). */
    unsigned data_max_inline = 256;
    /* Whether a transport of node reaches peer (default: both have it). */
    std::function<bool(unsigned node, unsigned peer, qrv_tl_id_t tl)> reachable;

    std::deque<MockPacket> held;
    std::vector<MockPacket> delivered; /* every packet handed to a receive path */
    size_t segments_out() const { return segments_out_; }

    static MockFabric *current;

    /* ---- used by the transports' callbacks ---- */
    struct Node;
    struct Channel;
    struct Wire;

    void send_packet(MockPacket packet, qrv_tl_send_op_t *op);
    void flush_node(unsigned node);
    void pump();
    Node &node_of(qrv_tl_ep_t *tl_ep);
    std::vector<Node> nodes_;
    std::map<uint32_t, Channel *> channels_;
    uint32_t next_channel_id_ = 1;
    size_t segments_out_      = 0;

private:
    void deliver(Wire &wire);

    qrv_h context_;
    const qrv_tl_t *tls_[QRV_TL_LAST];
    std::deque<Wire> *wires_;
    uint64_t now_ = 0;
    bool pumping_ = false;
};

} // namespace qrv_test

#endif
