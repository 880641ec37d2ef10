/*
 * What transport tests put in the protocol layer's place: the receive entry
 * points that transports call (qrv_proto_conn_process_receive,
 * qrv_proto_ep_process_receive, qrv_proto_dump_packet), the transport
 * manager's feed (qrv_proto_tm_update) and the lost-peer report and query
 * (qrv_proto_conn_peer_lost, qrv_proto_conn_awaits_reply) while a ProtoStandIn exists (without
 * one they reach the protocol layer), protocol endpoint and
 * connection records made as the protocol makes them, and send operations
 * that carry a test's bytes.
 *
 *   qrv_test::ProtoStandIn proto;            // receives for this test
 *   qrv_test::ProtoEp ep;
 *   ASSERT_EQ(QRV_OK, ep.open());
 *   ASSERT_EQ(QRV_OK, ep.create_tl(QRV_TL_SELF));
 *   qrv_test::Conn conn(ep, 0, ep.uuid(0));    // slot 0 to itself
 *   ASSERT_EQ(QRV_OK, conn.open_channel(QRV_TL_SELF, nullptr));
 *   qrv_test::SendOp op(conn.channel(), "hello");
 *   conn.post(op);                           // appends to txq, calls the hook
 *   EXPECT_EQ("hello", proto.packets.at(0).data);
 *
 * Between processes the channel is made in the handshake's steps
 * (create_channel, address to the peer, connect_channel), RdmaOp carries
 * remote reads and writes, and ProtoEp::progress_until waits with a deadline.
 */
#ifndef TEST_COMMON_PROTO_STAND_IN_H_
#define TEST_COMMON_PROTO_STAND_IN_H_

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "qrv/proto/proto.h"
#include "qrv/proto/proto_conn.h"
#include "qrv/proto/proto_ep.h"
#include "qrv/proto/proto_tm.h"
#include "qrv/tl/tl/tl.h"

namespace qrv_test {

/*
 * The receive path and the transport manager's traffic feed for the
 * lifetime of the object (one at a time). Every
 * segment is recorded; it is released at once unless keep is set, in which
 * case it is kept as the protocol keeps unexpected messages (counted in the
 * connection's unexp_nsegs) until release_kept, or hold is set, in which case
 * it is held as stored active messages are (not counted, no credit check on
 * release) until release_held.
 */
class ProtoStandIn {
public:
    struct Packet {
        qrv_proto_conn_t *conn; /* null for out-of-band segments */
        qrv_proto_ep_t *ep;     /* out-of-band segments only */
        std::string data;
    };

    ProtoStandIn();
    ~ProtoStandIn();

    /* Releases up to count kept segments, oldest first, then runs the
     * protocol's credit check on their connections. */
    void release_kept(size_t count = SIZE_MAX);
    size_t kept() const { return kept_.size(); }
    void release_held();
    size_t held() const { return held_.size(); }
    /* The held segments, oldest first, now the caller's to release (in an
     * order of its own). */
    std::vector<qrv_proto_recv_seg_t *> take_held()
    {
        std::vector<qrv_proto_recv_seg_t *> taken(held_.begin(), held_.end());
        held_.clear();
        return taken;
    }

    struct TmUpdate {
        qrv_proto_conn_t *conn;
        uint64_t score;
    };

    std::vector<Packet> packets;
    std::vector<TmUpdate> tm_updates; /* qrv_proto_tm_update calls, in order */
    bool tm_forward = false;          /* the calls also reach the manager */
    /* qrv_proto_conn_peer_lost calls, in order, and what
     * qrv_proto_conn_awaits_reply answers for every connection. */
    std::vector<std::pair<qrv_proto_conn_t *, qrv_error_t>> lost;
    bool awaits_reply = false;
    bool record       = true; /* false: packets is left alone (benchmarks) */
    bool keep         = false;
    bool hold         = false;
    /* Run for each segment after it is recorded (and before its release). */
    std::function<void(qrv_proto_conn_t *, qrv_proto_recv_seg_t *)> on_receive;
    /* The text of a protocol packet in traces. */
    std::function<std::string(const void *data, size_t size)> dump = [](const void *, size_t size) {
        return "packet of " + std::to_string(size);
    };

    /* Entry points, reached through the library's calls. */
    void conn_receive(qrv_proto_conn_t *conn, qrv_proto_recv_seg_t *seg, void *data);
    void ep_receive(qrv_proto_ep_t *ep, qrv_proto_recv_seg_t *seg);

    static ProtoStandIn *current;

private:
    struct Kept {
        qrv_proto_conn_t *conn;
        qrv_proto_recv_seg_t *seg;
    };
    std::deque<Kept> kept_;
    std::deque<qrv_proto_recv_seg_t *> held_;
};

/*
 * A protocol endpoint record: a context (its own in poll mode, or a given
 * one), the endpoint options from the environment and num_slots slots.
 * Transport endpoints are created through qrv_tls on request and destroyed
 * with the record.
 */
class ProtoEp {
public:
    ProtoEp() = default;
    ~ProtoEp();
    ProtoEp(const ProtoEp &)            = delete;
    ProtoEp &operator=(const ProtoEp &) = delete;

    qrv_error_t open(unsigned num_slots = 1, qrv_h context = nullptr);
    qrv_error_t create_tl(qrv_tl_id_t id);
    void destroy_tl(qrv_tl_id_t id);

    /* One progress pass of the context. */
    void progress();
    /* Progress until done() holds; false (a test failure) when the deadline
     * passes first. */
    bool progress_until(const std::function<bool()> &done, double deadline_sec = 60);

    qrv_proto_ep_t *get() const { return ep_; }
    qrv_h context() const { return ep_->context; }
    qrv_tl_ep_t *tl_ep(qrv_tl_id_t id) const { return ep_->tl_eps[id]; }
    qrv_proto_ep_uuid_t uuid(unsigned slot) const { return ep_->uuids[slot]; }

private:
    qrv_proto_ep_t *ep_ = nullptr;
    bool own_context_   = false;
};

/* A connection record of a slot of an endpoint to a peer slot, and its
 * channel of one transport (created, connected and destroyed as the
 * protocol does). */
class Conn {
public:
    Conn(ProtoEp &ep, unsigned slot_index, qrv_proto_ep_uuid_t peer_uuid,
         const char *peer_name = "peer");
    ~Conn();
    Conn(const Conn &)            = delete;
    Conn &operator=(const Conn &) = delete;

    /* channel_create and, with a peer address (null: the channel's own, as a
     * loopback connection does), channel_connect. */
    qrv_error_t open_channel(qrv_tl_id_t id, const void *peer_address);
    void close_channel();

    /* The same in the handshake's steps, for peers in other processes: the
     * channel is created, its address goes to the peer, and the peer's
     * address connects it (a failed connect destroys the channel). */
    qrv_error_t create_channel(qrv_tl_id_t id);
    std::string address() const;
    qrv_error_t connect_channel(const std::string &peer_address);

    /* Appends an operation to the channel's txq and calls its send hook. */
    void post(qrv_tl_send_op_t *op);
    void post(struct SendOp &op);
    void post(struct RdmaOp &op);

    qrv_proto_conn_t *get() const { return conn_; }
    qrv_tl_channel_t *channel() const { return conn_->channel; }

private:
    qrv_proto_conn_t *conn_;
    qrv_tl_channel_t *created_ = nullptr; /* created, not connected yet */
};

/*
 * A send operation of a test's bytes: one packet through xmit_inline
 * (inline), or packets of at most packet_max bytes through xmit_sg.
 */
struct SendOp {
    struct Link {
        qrv_tl_send_op_t op;
        SendOp *self;
    } link;
    std::string payload;
    size_t packet_max;
    unsigned packets   = 0;
    unsigned released  = 0;
    qrv_error_t status = QRV_ERR_LAST;
    std::function<void(SendOp &)> on_release;

    /* packet_max 0: the channel's max_send. */
    SendOp(qrv_tl_channel_t *channel, std::string bytes, bool inline_op = false,
           size_t packet_max = 0);

    SendOp(const SendOp &)            = delete;
    SendOp &operator=(const SendOp &) = delete;

    qrv_tl_send_op_t *op() { return &link.op; }
    static SendOp *of(qrv_tl_send_op_t *op) { return reinterpret_cast<Link *>(op)->self; }
};

inline void Conn::post(SendOp &op)
{
    post(op.op());
}

/*
 * A remote read (remote to local) or write (local to remote) of a local
 * buffer, in fragments of at most fragment bytes; each fragment names the
 * remote key and the remote address of its first byte (remote_address plus
 * the fragment's offset). Reads carry the zero-copy flag, as the protocol's
 * do.
 */
struct RdmaOp {
    struct Link {
        qrv_tl_send_op_t op;
        RdmaOp *self;
    } link;
    char *local;
    size_t length;
    qrv_tl_rkey_t rkey;
    uint64_t remote_address;
    size_t fragment;
    unsigned packets   = 0;
    unsigned released  = 0;
    qrv_error_t status = QRV_ERR_LAST;
    std::function<void(RdmaOp &)> on_release;

    /* fragment 0: the whole buffer at once. */
    RdmaOp(bool write, void *local, size_t length, qrv_tl_rkey_t rkey, uint64_t remote_address,
           size_t fragment = 0);

    RdmaOp(const RdmaOp &)            = delete;
    RdmaOp &operator=(const RdmaOp &) = delete;

    qrv_tl_send_op_t *op() { return &link.op; }
    static RdmaOp *of(qrv_tl_send_op_t *op) { return reinterpret_cast<Link *>(op)->self; }
};

inline void Conn::post(RdmaOp &op)
{
    post(op.op());
}

/* Compares packet bytes, reporting lengths and the first differing offset
 * rather than both contents. */
::testing::AssertionResult SameBytes(const std::string &expected, const std::string &actual);

/* Names of TEST_P instances over transports ("Self", "Oob", ...). */
std::string TlParamName(const ::testing::TestParamInfo<qrv_tl_id_t> &info);

} // namespace qrv_test

#endif
