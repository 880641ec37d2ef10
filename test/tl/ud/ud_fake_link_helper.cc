/*
 * Builds two UD endpoints with their channels in plain memory, with malloc-backed pools, and joins
 * them through an in-memory wire instead of an adapter. FakeUdDriver::post copies each posted
 * transmit element's gather list into a datagram for the other side, appending it to both the wire
 * and the sent history. receive places bytes after the routing header of a pooled receive buffer
 * and calls the endpoint's receive handler. post reaches the link only through the static current
 * pointer, which the constructor sets before building both sides and pairing their channels with
 * set_peer.
 */
#include "ud_fake_link.h"

#include <stdlib.h>
#include <string.h>

#include "qrv/core/qrv.h"
#include "qrv/proto/proto_conn.h"
#include "qrv/tl/ud/ud_tx.h"

namespace qrv_test {

namespace {

// kMtu sizes the port MTU, the peer address MTU and the payload of send and receive buffers.
// kMaxInline sets the inline limit and the inline buffer payload.
constexpr unsigned kMtu       = 4096;
constexpr unsigned kMaxInline = 188;

// The size is passed by pointer, and the chunk is exactly the size asked for.
void *chunk_malloc(size_t *size, void *, const char *, unsigned)
{
    return malloc(*size);
}

void chunk_free(void *chunk, void *)
{
    free(chunk);
}

// No memory is registered, so lkey is 0. The segment's data points at the fixed payload offset,
// and releasing the segment returns the buffer to its pool.
void init_recv_skb(void *obj, void *, void *, void *)
{
    auto *skb        = static_cast<qrv_ud_recv_skb_t *>(obj);
    skb->lkey        = 0;
    skb->seg.data    = (char *)skb + QRV_UD_RECV_SKB_PAYLOAD_OFFSET;
    skb->seg.release = qrv_mpool_put;
}

void init_send_skb(void *obj, void *, void *, void *)
{
    static_cast<qrv_ud_send_skb_t *>(obj)->lkey = 0;
}

// Each caller passes its buffer header's size as align_offset. A failed create is recorded as a
// non-fatal failure and leaves mp null.
qrv_mpool_h make_pool(const char *name, size_t size, size_t align_offset,
                      qrv_mpool_init_obj_cb init)
{
    qrv_mpool_h mp = nullptr;
    EXPECT_EQ(QRV_OK, qrv_mpool_create(name, size, align_offset, 64, 64, UINT_MAX, nullptr,
                                       chunk_malloc, chunk_free, init, nullptr, &mp));
    return mp;
}

// The channel's send hook: it runs the shared send code built on the fake driver.
void fake_channel_send(qrv_tl_channel_t *channel)
{
    qrv_ud_channel_send_common<FakeUdDriver>(channel);
}

} // namespace

FakeLink *FakeLink::current;

// Handles elements 0 to count-1. The sender is a if the element's channel is a's, and b otherwise;
// the datagram always goes to the other side.
void FakeUdDriver::post(qrv_ud_ep_t *ep, unsigned count)
{
    FakeLink *link = FakeLink::current;

    for (unsigned i = 0; i < count; ++i) {
        qrv_ud_tx_elem_t *elem = &ep->tx_elems[i];
        FakeUdSide *from       = (elem->channel == link->a.channel) ? &link->a : &link->b;
        FakeDatagram datagram  = {(from == &link->a) ? &link->b : &link->a, ""};

        for (int s = 0; s < elem->wr.num_sge; ++s) {
            datagram.bytes.append((const char *)(uintptr_t)elem->sge[s].addr, elem->sge[s].length);
        }
        // Keeps the leading header bytes so tests can inspect what this side last posted.
        memcpy(&from->last_tx, datagram.bytes.data(), sizeof(from->last_tx));
        link->wire.push_back(datagram);
        link->sent.push_back(datagram);
    }
}

void FakeLink::init_side(FakeUdSide &side, unsigned max_batch, const char *name)
{
    // The endpoint is followed by max_batch transmit elements. It is zeroed so every field not set
    // here starts at 0.
    size_t size = sizeof(qrv_ud_ep_t) + max_batch * sizeof(qrv_ud_tx_elem_t);
    void *mem   = nullptr;

    ASSERT_EQ(0, posix_memalign(&mem, 64, size));
    memset(mem, 0, size);
    side.ep                       = static_cast<qrv_ud_ep_t *>(mem);
    side.ep->super.super.proto_ep = proto_ep_.get();
    side.ep->super.super.tl       = &qrv_ud_tl;
    side.ep->super.src_path.count = 1;
    side.ep->dev_driver           = QRV_IB_DRIVER_VERBS;
    side.ep->port_mtu             = kMtu;
    side.ep->tx.max_inline        = kMaxInline;
    ASSERT_EQ(QRV_OK, qrv_ud_ep_init_state(side.ep, &proto_ep_.get()->opts.ud, max_batch));
    /* The fake wire never runs a receive queue dry; the window is what
     * WINDOW_SIZE allows. */
    side.ep->rx.outstanding = 65535;

    // Pools come before the transmit elements, the control ring and the preallocated send buffers;
    // cleanup_side undoes these in reverse.
    side.ep->tx.inline_skb_mpool = make_pool("inline", sizeof(qrv_ud_send_skb_t) + kMaxInline,
                                             sizeof(qrv_ud_send_skb_t), init_send_skb);
    side.ep->tx.sg_skb_mpool     = make_pool("send", sizeof(qrv_ud_send_skb_t) + kMtu,
                                             sizeof(qrv_ud_send_skb_t), init_send_skb);
    side.ep->rx.skb_mpool        = make_pool("recv", QRV_UD_RECV_SKB_NETH_OFFSET + kMtu,
                                             QRV_UD_RECV_SKB_NETH_OFFSET, init_recv_skb);
    qrv_ud_ep_init_tx_elems(side.ep);
    ASSERT_EQ(QRV_OK, qrv_ud_ep_create_ctrl_ring(side.ep, 16));
    qrv_ud_ep_alloc_tx_skbs(side.ep);

    // Zeroed. peer_name gets the other side's name, which shows in channel log prefixes.
    side.conn = static_cast<qrv_proto_conn_t *>(calloc(1, sizeof(qrv_proto_conn_t) + 8));
    strcpy(side.conn->peer_name, name);
    side.conn->ep = proto_ep_.get();

    ASSERT_EQ(0, posix_memalign(&mem, 64, sizeof(qrv_ud_channel_t)));
    side.channel = static_cast<qrv_ud_channel_t *>(mem);
    ASSERT_EQ(QRV_OK, qrv_ud_channel_init_state(side.channel, side.ep, side.conn, nullptr));
    // Replaced after init so every send on this channel goes through the fake driver.
    side.channel->super.send = fake_channel_send;
    side.conn->channel       = &side.channel->super;
}

FakeLink::FakeLink(unsigned max_batch)
{
    // Set first, since anything posted while building the link reaches it through current.
    current = this;
    EXPECT_EQ(QRV_OK, proto_ep_.open());
    // Each side is named after its peer, so a's connection reads "b".
    init_side(a, max_batch, "b");
    init_side(b, max_batch, "a");
    // Starts from real time; after this only tests move the clock.
    clock = qrv_get_time();

    // Each channel's peer address carries the other channel's id and the link MTU.
    qrv_ud_channel_addr_t addr = {};
    addr.mtu                   = kMtu;
    addr.channel_id            = b.channel->id;
    EXPECT_EQ(QRV_OK, qrv_ud_channel_set_peer(a.channel, &addr));
    addr.channel_id = a.channel->id;
    EXPECT_EQ(QRV_OK, qrv_ud_channel_set_peer(b.channel, &addr));
}

void FakeLink::cleanup_side(FakeUdSide &side)
{
    if (side.channel != nullptr) {
        qrv_ud_channel_cleanup_state(side.channel);
        free(side.channel);
    }
    if (side.ep != nullptr) {
        qrv_ud_ep_free_tx_skbs(side.ep);
        qrv_ud_ep_destroy_ctrl_ring(side.ep);
        qrv_mpool_destroy(side.ep->rx.skb_mpool);
        qrv_mpool_destroy(side.ep->tx.sg_skb_mpool);
        qrv_mpool_destroy(side.ep->tx.inline_skb_mpool);
        qrv_ud_ep_cleanup_state(side.ep);
        free(side.ep);
    }
    free(side.conn);
}

FakeLink::~FakeLink()
{
    // The wire is emptied and protocol segments are released before the channels go.
    wire.clear();
    proto.release_kept();
    proto.release_held();
    /* Operations still unacknowledged are handed back before they go. */
    cleanup_side(a);
    cleanup_side(b);
    current = nullptr;
}

SendOp &FakeLink::send(FakeUdSide &side, const std::string &bytes, bool inline_op,
                       unsigned extra_flags)
{
    // The operation is owned by side.ops, so it outlives its entry in the channel's queue.
    // extra_flags are ORed into the opcode.
    side.ops.push_back(std::make_unique<SendOp>(&side.channel->super, bytes, inline_op));
    SendOp &op = *side.ops.back();
    op.op()->send.opcode |= extra_flags;
    queue_push(&side.channel->super.txq, &op.op()->queue);
    qrv_ud_channel_add_send_flags(side.channel, QRV_UD_CONN_FLAG_SEND_OP);
    transmit(side);
    return op;
}

void FakeLink::transmit(FakeUdSide &side)
{
    // Steps until the endpoint sets any stop flag.
    while (side.ep->tx.stop_flags == 0) {
        qrv_ud_ep_tx_step<FakeUdDriver>(side.ep, clock);
    }
}

void FakeLink::receive(FakeUdSide &side, const std::string &bytes, unsigned byte_count)
{
    auto *skb = static_cast<qrv_ud_recv_skb_t *>(qrv_mpool_get(side.ep->rx.skb_mpool));
    ASSERT_NE(nullptr, skb);
    ASSERT_LE(bytes.size(), kMtu);
    memcpy((char *)skb + QRV_UD_RECV_SKB_NETH_OFFSET, bytes.data(), bytes.size());
    // A byte_count of 0 means the full length plus the routing header. Any other value imitates a
    // completion of that size.
    skb->seg.len = byte_count ? byte_count : (unsigned)(QRV_UD_GRH_LEN + bytes.size());
    qrv_ud_ep_handle_rx(side.ep, skb, clock);
}

void FakeLink::deliver(size_t index)
{
    // Copied before erase, because erasing invalidates the element.
    FakeDatagram datagram = wire.at(index);
    wire.erase(wire.begin() + (long)index);
    receive(*datagram.to, datagram.bytes);
}

void FakeLink::run(const std::function<bool(const FakeDatagram &)> &filter)
{
    // Each round transmits both sides, then delivers one datagram from the front. A datagram the
    // filter rejects is dropped, and the cap turns a wire that never empties into a failure
    // instead of a hang.
    for (int rounds = 0; rounds < 100000; ++rounds) {
        transmit(a);
        transmit(b);
        if (wire.empty()) {
            return;
        }
        FakeDatagram datagram = wire.front();
        wire.pop_front();
        if (!filter || filter(datagram)) {
            receive(*datagram.to, datagram.bytes);
        }
    }
    ADD_FAILURE() << "the wire never went quiet";
}

void FakeLink::tick()
{
    // Sweeps both fast timer wheels first, then runs each channel's slow timer at the same clock.
    qrv_twheel_sweep(&a.ep->hres_time, clock);
    qrv_twheel_sweep(&b.ep->hres_time, clock);
    qrv_ud_channel_timer(a.channel, clock);
    qrv_ud_channel_timer(b.channel, clock);
}

} // namespace qrv_test
