/*
 * Builds an in-process fabric that stands in for the transports under a protocol endpoint.
 * Endpoints created through try_create_ep get a node number, and their transport endpoints and
 * channels are built from the fabric's descriptor table. Sends turn each operation into packets
 * queued as Wire records. Each progress pass of the context runs pump, which delivers due packets
 * to the endpoint (out-of-band) or channel (data) receive path, after asking on_packet for an
 * out-of-band packet's fate. The static current pointer ties the C callbacks and the --wrap'd
 * out-of-band calls to the one live fabric, so every callback needs a fabric in existence.
 */
#include "common/mock_tl.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <unistd.h>

#include <algorithm>
#include <iterator>

#include "qrv/core/config.h"
#include "qrv/core/qrv.h"
#include "qrv/proto/proto.h"
#include "qrv/tl/oob/oob.h"

namespace qrv_test {

namespace {

// Number of scatter-gather entries in the send spec that mock_xmit builds, and the max_send_sge
// that data channels advertise.
constexpr unsigned kMaxSge      = 4;
constexpr unsigned kDataMaxSend = 4096;

/* The out-of-band address of an endpoint of the fabric. */
struct MockOobAddress {
    // Index into nodes_, assigned in creation order.
    uint32_t node;
    // The transports the endpoint announced through qrv_oob_ep_set_tl_bitmap, read by the
    // reachability check of a peer.
    uint8_t tl_bitmap;
    uint8_t pad[11];
};
// The descriptors advertise sizeof as address_len, so the layout must not change size.
static_assert(sizeof(MockOobAddress) == 16);

/* A data channel's address. */
struct MockChannelAddress {
    // Compared with getpid in mock_channel_connect to decide whether packets can reach the peer at
    // all.
    uint32_t pid;
    uint32_t node;
    // The peer's fabric-wide channel id, the key of channels_ at the receiver.
    uint32_t channel;
};
static_assert(sizeof(MockChannelAddress) == 12);

// super must stay first: mock_ep casts the library's pointer straight to this type.
struct MockTlEp {
    qrv_tl_ep_t super;
    unsigned node;
};

/* A received packet: the segment, then who sent it, then the bytes. */
struct MockSeg {
    // seg must stay first: the protocol gets &seg and gives it back to release and to the wrapped
    // send, which cast it to MockSeg.
    qrv_proto_recv_seg_t seg;
    // The sender's node, used by __wrap_qrv_oob_ep_send to address a reply.
    unsigned src;
    char data[];
};

MockTlEp *mock_ep(qrv_tl_ep_t *tl_ep)
{
    return reinterpret_cast<MockTlEp *>(tl_ep);
}

void mock_seg_release(void *seg)
{
    // Balances mock_seg_new; the destructor expects the count back at zero.
    --MockFabric::current->segments_out_;
    free(seg);
}

qrv_proto_recv_seg_t *mock_seg_new(const MockPacket &packet)
{
    MockSeg *seg = static_cast<MockSeg *>(malloc(sizeof(MockSeg) + packet.bytes.size() + 1));

    // Fields not set below (other than those of the segment) read as zero.
    memset(&seg->seg, 0, sizeof(seg->seg));
    memcpy(seg->data, packet.bytes.data(), packet.bytes.size());
    seg->seg.data    = seg->data;
    seg->seg.len     = (uint32_t)packet.bytes.size();
    seg->seg.release = mock_seg_release;
    seg->src         = packet.src;
    ++MockFabric::current->segments_out_;
    return &seg->seg;
}

/* The bytes of the next packet of op. */
std::string mock_xmit(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos, size_t max_send, size_t max_inline,
                      int *last)
{
    // A send spec with room for kMaxSge entries, zeroed so unset fields read as zero.
    alignas(8) char spec_buf[QRV_TL_SEND_SPEC_SIZE(kMaxSge)];
    auto *spec = reinterpret_cast<qrv_tl_send_spec_t *>(spec_buf);
    // Large enough for either path: for out-of-band channels max_inline is 0 and max_send decides.
    std::string buffer(std::max(max_send, max_inline), '\0');
    std::string bytes;
    size_t length;

    memset(spec_buf, 0, sizeof(spec_buf));
    if (op->send.opcode & QRV_TL_SEND_FLAG_INLINE) {
        length = op->send.xmit_inline(op, buffer.data(), spec);
        EXPECT_LE(length, max_inline) << "inline packet beyond the channel's limit";
        *last = 1;
        // An inline packet always completes the operation, so the caller's fragment loop ends.
        return buffer.substr(0, length);
    }

    // Offers one entry backed by buffer; xmit_sg may fill it, repoint it or add entries, so all
    // num_sge entries are concatenated below.
    spec->num_sge               = 1;
    spec->sg_list[0].data       = buffer.data();
    spec->sg_list[0].mem_region = nullptr;
    *last                       = op->send.xmit_sg(op, pos, spec);
    for (int i = 0; i < spec->num_sge; ++i) {
        bytes.append(static_cast<const char *>(spec->sg_list[i].data), spec->sg_list[i].length);
    }
    EXPECT_LE(bytes.size(), max_send) << "packet beyond the channel's max_send";
    return bytes;
}

} // namespace

/* ---- fabric records ---- */

struct MockFabric::Node {
    // Set when qrv_proto_ep_create succeeds; cleared by destroy_ep.
    qrv_proto_ep_t *proto_ep = nullptr;
    // Set only by the fabric's out-of-band ep_create, cleared when that endpoint is destroyed.
    qrv_tl_ep_t *oob_ep      = nullptr;
    uint8_t tl_bitmap        = 0;
    // Only alive nodes receive packets and are found by node().
    bool alive               = false;
};

struct MockFabric::Channel {
    qrv_tl_channel_t super;
    uint32_t id;
    unsigned node;
    unsigned peer_node;
    // Fabric-wide channel id at the peer, written into each data packet.
    uint32_t peer_channel;
    bool peer_here; /* the peer channel is in this process */
    // Fragment position of the operation at the head of txq, reset after each operation.
    qrv_frag_pos_t pos;
};

struct MockFabric::Wire {
    MockPacket packet;
    qrv_tl_send_op_t *op; /* out-of-band: handed back once a copy is delivered */
    // The pump pass number from which the wire may be delivered.
    uint64_t due;
    // Filtered wires bypass on_packet: data packets, injected and released ones, and those whose
    // action already decided them.
    bool filtered; /* its fate is decided */
};

MockFabric *MockFabric::current;

namespace {

MockFabric::Channel *mock_channel(qrv_tl_channel_t *channel)
{
    return reinterpret_cast<MockFabric::Channel *>(channel);
}

/* ---- descriptors ---- */

template <qrv_tl_id_t Id>
qrv_error_t mock_ep_create(qrv_proto_ep_t *, qrv_stats_node_t *, qrv_tl_ep_t **);
void mock_ep_destroy(qrv_tl_ep_t *tl_ep);
qrv_error_t mock_channel_create(qrv_tl_ep_t *tl_ep, qrv_proto_conn_t *conn, int is_replacement,
                                qrv_stats_node_t *stats_parent, qrv_tl_channel_t **channel_p);
void mock_channel_get_address(qrv_tl_channel_t *channel, void *address);
qrv_error_t mock_channel_connect(qrv_tl_channel_t *channel, const void *address);
void mock_channel_destroy(qrv_tl_channel_t *channel);
// Data channels never run out of credits, so there is nothing to update.
void mock_channel_update_credits(qrv_tl_channel_t *channel) {}
void mock_dump_header(const void **data_p, size_t *size_p, char *buf, size_t max)
{
    snprintf(buf, max + 1, "MOCK");
}

// Every mock descriptor shares the same callbacks except ep_create, instantiated per id so the
// error hook and table lookup know which transport is being built.
#define MOCK_TL(_id, _address_len, _reach) \
    { \
        .tl_id = _id, .address_len = _address_len, .reachability = _reach, \
        .ep_create = mock_ep_create<_id>, .ep_destroy = mock_ep_destroy, \
        .channel_create = mock_channel_create, .channel_get_address = mock_channel_get_address, \
        .channel_connect = mock_channel_connect, .channel_destroy = mock_channel_destroy, \
        .channel_update_credits = mock_channel_update_credits, .dump_header = mock_dump_header, \
        .channel_get_remote_data = nullptr, .channel_sw_rdma_release = nullptr, \
    }

const qrv_tl_t mock_shm_tl = MOCK_TL(QRV_TL_SHM, sizeof(MockChannelAddress),
                                     QRV_TL_PROXIMITY_MACHINE);
const qrv_tl_t mock_rc_tl = MOCK_TL(QRV_TL_RC, sizeof(MockChannelAddress), QRV_TL_PROXIMITY_FABRIC);
const qrv_tl_t mock_dc_tl = MOCK_TL(QRV_TL_DC, sizeof(MockChannelAddress), QRV_TL_PROXIMITY_FABRIC);
const qrv_tl_t mock_ud_tl = MOCK_TL(QRV_TL_UD, sizeof(MockChannelAddress), QRV_TL_PROXIMITY_FABRIC);
const qrv_tl_t mock_oob_tl = MOCK_TL(QRV_TL_OOB, sizeof(MockOobAddress), QRV_TL_PROXIMITY_FABRIC);

// Entries must sit at their transport's id: mock_ep_create looks itself up as mock_tls[Id]. Slot 0
// is the library's self transport.
const qrv_tl_t *const mock_tls[QRV_TL_LAST] = {
    &qrv_self_tl, &mock_shm_tl, &mock_rc_tl, &mock_dc_tl, &mock_ud_tl, &mock_oob_tl,
};

// With real_oob the library's descriptor is used instead, so its endpoints fail this test and the
// wrappers pass them to the real functions.
bool mock_owns(const qrv_tl_ep_t *tl_ep)
{
    return tl_ep->tl == &mock_oob_tl;
}

void mock_data_channel_send(qrv_tl_channel_t *channel)
{
    MockFabric::Channel *ch = mock_channel(channel);
    qrv_tl_send_op_t *op;
    int last;

    // Drains the whole queue at once; every fragment of the head operation is produced before it
    // is pulled.
    while (!queue_is_empty(&channel->txq)) {
        op = queue_head_elem_non_empty(&channel->txq, qrv_tl_send_op_t, queue);
        do {
            MockPacket packet;
            packet.src     = ch->node;
            packet.dst     = ch->peer_node;
            packet.tl      = channel->ep->tl->tl_id;
            packet.channel = ch->peer_channel;
            packet.bytes   = mock_xmit(op, &ch->pos, channel->max_send, channel->max_inline, &last);
            packet.attempt = 0;
            // A peer in another process gets nothing: the packets are built (and checked against
            // the limits) and then discarded.
            if (ch->peer_here) {
                MockFabric::current->send_packet(packet, nullptr);
            }
        } while (!last);
        queue_pull_non_empty(&channel->txq);
        qrv_frag_pos_init(&ch->pos);
        // Data operations are handed back as soon as their packets are queued, not on delivery.
        op->send.release(op, QRV_OK);
    }
}

/* Every operation becomes one datagram, handed back once delivered. */
void mock_oob_channel_send(qrv_tl_channel_t *channel)
{
    MockFabric::Channel *ch = mock_channel(channel);
    qrv_tl_send_op_t *op;
    int last;

    while (!queue_is_empty(&channel->txq)) {
        // Pulled at once; the fabric keeps op on the Wire and hands it back on delivery, hold,
        // blackhole or flush.
        op = queue_pull_elem_non_empty(&channel->txq, qrv_tl_send_op_t, queue);
        MockPacket packet;
        packet.src     = ch->node;
        packet.dst     = ch->peer_node;
        packet.tl      = QRV_TL_OOB;
        // Out-of-band packets go to the destination endpoint, not a channel, so no channel id is
        // needed.
        packet.channel = 0;
        packet.bytes   = mock_xmit(op, &ch->pos, channel->max_send, 0, &last);
        packet.attempt = 0;
        qrv_frag_pos_init(&ch->pos);
        EXPECT_TRUE(last) << "an out-of-band operation is one datagram";
        MockFabric::current->send_packet(packet, op);
    }
}

template <qrv_tl_id_t Id>
qrv_error_t mock_ep_create(qrv_proto_ep_t *proto_ep, qrv_stats_node_t *, qrv_tl_ep_t **tl_ep_p)
{
    MockFabric *fabric = MockFabric::current;
    // try_create_ep pushes the Node before calling qrv_proto_ep_create, so every transport
    // endpoint created during that call gets the same, last index.
    unsigned node      = (unsigned)fabric->nodes_.size() - 1; /* being created */
    qrv_error_t status = QRV_OK;
    MockTlEp *ep;

    // The hook sees the ids of the five mock descriptors; the self transport is created by the
    // library's own callback.
    if (fabric->ep_create_error) {
        status = fabric->ep_create_error(node, Id);
    }
    if (status != QRV_OK) {
        return status;
    }

    ep                     = new MockTlEp{};
    ep->super.proto_ep     = proto_ep;
    ep->super.tl           = mock_tls[Id];
    // No message size reaches these thresholds, so sends stay on the plain copy path.
    ep->super.zcopy_thresh = ep->super.rndv_thresh = ep->super.rndv_wakeup_thresh = SIZE_MAX;
    ep->super.alignment                                                           = 1;
    ep->node                                                                      = node;
    if (Id == QRV_TL_OOB) {
        fabric->nodes_[node].oob_ep = &ep->super;
    }
    *tl_ep_p = &ep->super;
    return QRV_OK;
}

void mock_ep_destroy(qrv_tl_ep_t *tl_ep)
{
    MockTlEp *ep = mock_ep(tl_ep);

    if (mock_owns(tl_ep)) {
        // Datagrams of this node still in flight are handed back before the endpoint disappears,
        // as the real transport's flush does.
        MockFabric::current->flush_node(ep->node);
        MockFabric::current->nodes_[ep->node].oob_ep = nullptr;
    }
    delete ep;
}

qrv_error_t mock_channel_create(qrv_tl_ep_t *tl_ep, qrv_proto_conn_t *conn, int is_replacement,
                                qrv_stats_node_t *stats_parent, qrv_tl_channel_t **channel_p)
{
    MockFabric *fabric = MockFabric::current;
    unsigned node      = mock_ep(tl_ep)->node;
    qrv_error_t status = QRV_OK;
    MockFabric::Channel *ch;

    // Out-of-band channels are never refused; the hook applies to data transports only.
    if (!mock_owns(tl_ep) && fabric->channel_create_error) {
        status = fabric->channel_create_error(node, tl_ep->tl->tl_id);
    }
    if (status != QRV_OK) {
        return status;
    }

    ch = new MockFabric::Channel{};
    qrv_tl_channel_init(&ch->super, tl_ep, conn);
    // Ids start at 1 and are never reused, so a late packet for a destroyed channel matches
    // nothing.
    ch->id   = fabric->next_channel_id_++;
    ch->node = node;
    qrv_frag_pos_init(&ch->pos);
    if (mock_owns(tl_ep)) {
        // Out-of-band channels get the minimum max_send and no scatter-gather or inline settings.
        ch->super.max_send = QRV_TL_MIN_MAX_SEND;
        ch->super.send     = mock_oob_channel_send;
    } else {
        ch->super.max_send     = kDataMaxSend;
        ch->super.max_inline   = fabric->data_max_inline;
        ch->super.max_send_sge = kMaxSge;
        ch->super.send         = mock_data_channel_send;
    }
    // Registered so deliver can find the channel by the id carried in packets.
    fabric->channels_[ch->id] = ch;
    *channel_p                = &ch->super;
    return QRV_OK;
}

void mock_channel_get_address(qrv_tl_channel_t *channel, void *address)
{
    MockFabric::Channel *ch = mock_channel(channel);
    MockChannelAddress a    = {(uint32_t)getpid(), ch->node, ch->id};

    if (mock_owns(channel->ep)) {
        // Through the linker's --wrap this reaches __wrap_qrv_oob_ep_get_address below, which
        // fills a MockOobAddress.
        qrv_oob_ep_get_address(channel->ep, address);
        return;
    }
    memcpy(address, &a, sizeof(a));
}

qrv_error_t mock_channel_connect(qrv_tl_channel_t *channel, const void *address)
{
    MockFabric::Channel *ch = mock_channel(channel);
    MockFabric *fabric      = MockFabric::current;
    qrv_error_t status      = QRV_OK;

    if (mock_owns(channel->ep)) {
        MockOobAddress a;
        memcpy(&a, address, sizeof(a));
        // Out-of-band channels only need the peer node; the connect hook is not consulted for
        // them.
        ch->peer_node = a.node;
        return QRV_OK;
    }

    if (fabric->channel_connect_error) {
        status = fabric->channel_connect_error(ch->node, channel->ep->tl->tl_id);
    }
    if (status != QRV_OK) {
        return status;
    }
    MockChannelAddress a;
    memcpy(&a, address, sizeof(a));
    ch->peer_node    = a.node;
    ch->peer_channel = a.channel;
    // Same process means the peer's channel id is valid in this fabric's channels_.
    ch->peer_here    = (a.pid == (uint32_t)getpid());
    return QRV_OK;
}

void mock_channel_destroy(qrv_tl_channel_t *channel)
{
    MockFabric::Channel *ch = mock_channel(channel);

    EXPECT_TRUE(queue_is_empty(&channel->txq)) << "channel destroyed with queued operations";
    // Unregistered first, so packets still on the wire for this id are dropped in deliver.
    MockFabric::current->channels_.erase(ch->id);
    delete ch;
}

} // namespace

/* ---- packets ---- */

qrv_proto_conn_estb_header_t MockPacket::estb() const
{
    qrv_proto_conn_estb_header_t hdr{};

    // A packet shorter than the header leaves the missing fields zero instead of reading past the
    // bytes.
    memcpy(&hdr, bytes.data(), std::min(bytes.size(), sizeof(hdr)));
    return hdr;
}

std::string MockPacket::text() const
{
    char buf[128];

    // The header fields are printed only when the packet is long enough to contain them; otherwise
    // only type and nodes.
    if (is_estb() && (bytes.size() >= sizeof(qrv_proto_conn_estb_header_t))) {
        qrv_proto_conn_estb_header_t hdr = estb();
        snprintf(buf, sizeof(buf), "%s(txn %u, %s) %u->%u", qrv_proto_packet_type_str(type()),
                 hdr.txn_id, (hdr.tl_id < QRV_TL_LAST) ? qrv_tl_names[hdr.tl_id] : "?", src, dst);
    } else {
        snprintf(buf, sizeof(buf), "%s %u->%u", qrv_proto_packet_type_str(type()), src, dst);
    }
    return buf;
}

/* ---- the fabric ---- */

static void mock_fabric_progress(void *arg)
{
    static_cast<MockFabric *>(arg)->pump();
}

MockFabric::MockFabric(qrv_h context, bool real_oob)
    : context_(context), wires_(new std::deque<Wire>)
{
    std::copy(std::begin(mock_tls), std::end(mock_tls), tls_);
    if (real_oob) {
        // Only the out-of-band slot changes; the data transports stay the fabric's.
        tls_[QRV_TL_OOB] = qrv_tls[QRV_TL_OOB];
    }
    EXPECT_EQ(nullptr, current) << "one MockFabric at a time";
    current = this;
    // From here on every qrv_progress of the context runs one pump pass.
    qrv_progress_register(context_, mock_fabric_progress, this);
}

MockFabric::~MockFabric()
{
    // Unregistered first so no pass runs on a fabric being torn down. Operations still on the wire
    // are not handed back.
    qrv_progress_unregister(context_, mock_fabric_progress);
    EXPECT_EQ(0u, segments_out_) << "segments not given back";
    for (const Node &n : nodes_) {
        EXPECT_FALSE(n.alive) << "endpoint left on the fabric";
    }
    delete wires_;
    current = nullptr;
}

const qrv_tl_t *const *MockFabric::tls() const
{
    return tls_;
}

qrv_error_t MockFabric::try_create_ep(unsigned tl_bitmap, qrv_proto_ep_t **ep_p, unsigned num_slots,
                                      bool preconnect)
{
    qrv_ep_opts_t *opts;
    qrv_error_t status;

    status = qrv_config_read_ep_opts(&opts);
    if (status != QRV_OK) {
        return status;
    }
    // A zero bitmap selects rc, dc and ud; shm is used only when asked for.
    opts->tl_bitmap  = tl_bitmap ? tl_bitmap
                                 : ((1u << QRV_TL_RC) | (1u << QRV_TL_DC) | (1u << QRV_TL_UD));
    opts->preconnect = preconnect;

    // Pushed before creation and kept on failure (not alive), so node numbers count every attempt
    // in order.
    nodes_.push_back(Node{});
    // Creation is kept apart from the context's asynchronous handlers while it runs.
    qrv_async_block(&context_->async);
    status = qrv_proto_ep_create(context_, opts, num_slots, tls_, ep_p);
    qrv_async_unblock(&context_->async);
    qrv_config_free_ep_opts(opts);

    if (status == QRV_OK) {
        nodes_.back().proto_ep = *ep_p;
        nodes_.back().alive    = true;
    }
    return status;
}

qrv_proto_ep_t *MockFabric::create_ep(unsigned tl_bitmap, unsigned num_slots, bool preconnect)
{
    qrv_proto_ep_t *ep = nullptr;

    // On failure the test fails and nullptr is returned.
    EXPECT_EQ(QRV_OK, try_create_ep(tl_bitmap, &ep, num_slots, preconnect));
    return ep;
}

void MockFabric::destroy_ep(qrv_proto_ep_t *ep)
{
    // Looked up first: node() only matches alive nodes.
    unsigned n = node(ep);

    qrv_ep_destroy(ep);
    // After this, packets still addressed to the node are discarded by deliver, their operations
    // handed back.
    nodes_[n].alive    = false;
    nodes_[n].proto_ep = nullptr;
}

unsigned MockFabric::node(const qrv_proto_ep_t *ep) const
{
    for (unsigned i = 0; i < nodes_.size(); ++i) {
        if (nodes_[i].alive && (nodes_[i].proto_ep == ep)) {
            return i;
        }
    }
    // 0 is returned on a miss, which is also a valid node, so callers rely on the recorded
    // failure.
    ADD_FAILURE() << "endpoint " << ep << " is not on the fabric";
    return 0;
}

MockFabric::Node &MockFabric::node_of(qrv_tl_ep_t *tl_ep)
{
    return nodes_[mock_ep(tl_ep)->node];
}

std::string MockFabric::address(qrv_proto_ep_t *ep, unsigned slot)
{
    size_t length = 0;
    std::string address;

    // The first call with no buffer reports the needed length; the second fills it.
    EXPECT_EQ(QRV_ERR_BUFFER_TOO_SMALL, qrv_ep_get_address_internal(ep, slot, nullptr, &length));
    address.resize(length);
    EXPECT_EQ(QRV_OK, qrv_ep_get_address_internal(ep, slot, address.data(), &length));
    return address;
}

qrv_proto_conn_t *MockFabric::connect(qrv_proto_ep_t *from, qrv_proto_ep_t *to, unsigned from_slot,
                                      unsigned to_slot)
{
    // The connection is made from the target endpoint's published address.
    std::string address    = this->address(to, to_slot);
    qrv_proto_conn_t *conn = nullptr;

    EXPECT_EQ(QRV_OK, qrv_ep_connect_internal(from, from_slot, address.data(), &conn));
    return conn;
}

void MockFabric::wireup(qrv_proto_conn_t *conn)
{
    qrv_async_block(&context_->async);
    // Only a connection still on the out-of-band channel gets a send kick; one already on a data
    // channel is left alone.
    if (tl_of(conn) == QRV_TL_OOB) {
        conn->channel_send(conn->channel);
    }
    qrv_async_unblock(&context_->async);
}

void MockFabric::progress(unsigned passes)
{
    for (unsigned i = 0; i < passes; ++i) {
        qrv_progress(context_);
    }
}

bool MockFabric::run_until(const std::function<bool()> &pred, unsigned max_passes)
{
    // pred is checked before each pass and once more after the last, so max_passes progress calls
    // are made at most.
    for (unsigned i = 0; i < max_passes; ++i) {
        if (pred()) {
            return true;
        }
        qrv_progress(context_);
    }
    if (pred()) {
        return true;
    }
    ADD_FAILURE() << "condition not reached after " << max_passes << " progress passes";
    return false;
}

/* The marks that packets leave once the switch is done (a late copy of a
 * CREQ ignored for its old transaction id, say) say nothing about it. */
bool MockFabric::established(const qrv_proto_conn_t *conn)
{
    // Established means no next channel pending, no failure, and a valid transport with no switch
    // started.
    return (conn->next_channel == nullptr) && (conn->failed == QRV_OK) &&
           ((conn->switch_status &
             (QRV_PROTO_CONN_TRANSPORT_VALID | QRV_PROTO_CONN_SWITCH_STARTED)) ==
            QRV_PROTO_CONN_TRANSPORT_VALID);
}

qrv_tl_id_t MockFabric::tl_of(const qrv_proto_conn_t *conn)
{
    return conn->channel->ep->tl->tl_id;
}

void MockFabric::send_packet(MockPacket packet, qrv_tl_send_op_t *op)
{
    /* Data channels deliver in order: their packets are never held back. */
    wires_->push_back(Wire{std::move(packet), op, now_ + 1, op == nullptr});
}

void MockFabric::release_held()
{
    // Releases every held packet in the order it was held.
    std::vector<size_t> order(held.size());

    for (size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    release_held(order);
}

void MockFabric::release_held(const std::vector<size_t> &order)
{
    std::deque<MockPacket> rest;

    for (size_t i : order) {
        // at throws on an index out of range. An index given twice queues the packet twice but
        // removes it once.
        const MockPacket &p = held.at(i);
        // Released packets are filtered, so on_packet is not asked again, and carry no op since
        // theirs was handed back when held.
        wires_->push_back(Wire{p, static_cast<qrv_tl_send_op_t *>(nullptr), now_ + 1, true});
    }
    // Packets not released stay held in their old relative order.
    for (size_t i = 0; i < held.size(); ++i) {
        if (std::find(order.begin(), order.end(), i) == order.end()) {
            rest.push_back(held[i]);
        }
    }
    held.swap(rest);
}

/* As the real transport's flush: the endpoint's datagrams still in flight
 * are handed back and never sent. */
void MockFabric::flush_node(unsigned node)
{
    std::deque<Wire> rest;

    for (Wire &wire : *wires_) {
        // Only the node's out-of-band wires are removed; its data packets and all other traffic
        // stay in order.
        if ((wire.packet.src == node) && (wire.packet.tl == QRV_TL_OOB)) {
            if (wire.op != nullptr) {
                wire.op->send.release(wire.op, QRV_OK);
            }
        } else {
            rest.push_back(std::move(wire));
        }
    }
    wires_->swap(rest);
}

void MockFabric::inject(const MockPacket &packet)
{
    // Filtered and without an op: delivered at the next pass exactly as given.
    wires_->push_back(Wire{packet, nullptr, now_ + 1, true});
}

void MockFabric::deliver(Wire &wire)
{
    const MockPacket &p = wire.packet;
    qrv_proto_recv_seg_t *seg;

    // Dropped silently; the op below is still handed back as if acknowledged.
    if ((p.dst >= nodes_.size()) || !nodes_[p.dst].alive) {
        /* Nobody there: as acknowledged, for the sender's sake. */
    } else if (p.tl == QRV_TL_OOB) {
        // Recorded only when actually handed to a receive path.
        delivered.push_back(p);
        seg = mock_seg_new(p);
        qrv_proto_ep_process_receive(nodes_[p.dst].proto_ep, seg);
    } else {
        // A packet whose channel was destroyed is dropped without a record.
        auto it = channels_.find(p.channel);
        if (it != channels_.end()) {
            delivered.push_back(p);
            seg = mock_seg_new(p);
            qrv_proto_conn_process_receive(it->second->super.conn, seg, seg->data);
        }
    }

    if (wire.op != nullptr) {
        wire.op->send.release(wire.op, QRV_OK);
        // Cleared so a wire's op can never be released twice.
        wire.op = nullptr;
    }
}

void MockFabric::pump()
{
    size_t count;
    MockAction action;

    // A receive path that progresses the context would otherwise start a nested pass over the same
    // queue.
    if (pumping_) {
        return;
    }
    pumping_ = true;
    ++now_;

    /* Packets sent while this pass delivers wait for the next one. */
    count = wires_->size();
    for (size_t i = 0; i < count; ++i) {
        Wire wire = std::move(wires_->front());
        wires_->pop_front();
        if (wire.due > now_) {
            // Rotated to the back, which keeps the order among the wires not yet due.
            wires_->push_back(std::move(wire));
            continue;
        }
        if (wire.filtered || !on_packet) {
            deliver(wire);
            continue;
        }

        action = on_packet(wire.packet);
        switch (action) {
        case MockAction::Deliver:
            deliver(wire);
            break;
        case MockAction::Drop:
            ++wire.packet.attempt;
            // Not filtered, so on_packet decides again on the next attempt, which sees the higher
            // attempt count. With retransmit_passes 5, a drop at pass 3 tries again at pass 8.
            wire.due = now_ + retransmit_passes;
            wires_->push_back(std::move(wire));
            break;
        case MockAction::Duplicate: {
            Wire copy = wire;
            copy.op   = nullptr;
            // The first copy goes without the op, so the sender is not told yet.
            deliver(copy);
            /* The acknowledgement was lost: sent again, and the operation
             * is handed back with the second copy. */
            ++wire.packet.attempt;
            wire.due      = now_ + retransmit_passes;
            wire.filtered = true;
            wires_->push_back(std::move(wire));
            break;
        }
        case MockAction::Delay:
            // Filtered: after delay_passes it is delivered without asking on_packet again, behind
            // packets sent in between.
            wire.due      = now_ + delay_passes;
            wire.filtered = true;
            wires_->push_back(std::move(wire));
            break;
        case MockAction::Hold:
            // The op is handed back now; release_held later sends the copy on.
            held.push_back(wire.packet);
            if (wire.op != nullptr) {
                wire.op->send.release(wire.op, QRV_OK);
            }
            break;
        case MockAction::Blackhole:
            if (wire.op != nullptr) {
                wire.op->send.release(wire.op, QRV_OK);
            }
            break;
        }
    }
    pumping_ = false;
}

} // namespace qrv_test

/* ---- the out-of-band transport's calls by name ---- */

extern "C" {
// With --wrap the linker resolves these names to the library's own out-of-band functions.
void __real_qrv_oob_ep_get_address(qrv_tl_ep_t *tl_ep, void *address) noexcept;
void __real_qrv_oob_ep_set_tl_bitmap(qrv_tl_ep_t *tl_ep, qrv_tl_map_t tl_bitmap) noexcept;
int __real_qrv_oob_is_address_reachable(qrv_tl_ep_t *tl_ep, const void *address,
                                        const qrv_tl_t *tl) noexcept;
void __real_qrv_oob_ep_send(qrv_tl_ep_t *tl_ep, qrv_tl_send_op_t *op,
                            qrv_proto_recv_seg_t *seg) noexcept;

void __wrap_qrv_oob_ep_get_address(qrv_tl_ep_t *tl_ep, void *address) noexcept
{
    // Endpoints of the library's out-of-band transport, as with real_oob, use the real functions.
    if (!qrv_test::mock_owns(tl_ep)) {
        __real_qrv_oob_ep_get_address(tl_ep, address);
        return;
    }
    qrv_test::MockOobAddress a{};
    a.node      = qrv_test::mock_ep(tl_ep)->node;
    // Publishes the bitmap the endpoint last set, so a peer can check which transports it has.
    a.tl_bitmap = qrv_test::MockFabric::current->node_of(tl_ep).tl_bitmap;
    memcpy(address, &a, sizeof(a));
}

void __wrap_qrv_oob_ep_set_tl_bitmap(qrv_tl_ep_t *tl_ep, qrv_tl_map_t tl_bitmap) noexcept
{
    if (!qrv_test::mock_owns(tl_ep)) {
        __real_qrv_oob_ep_set_tl_bitmap(tl_ep, tl_bitmap);
        return;
    }
    qrv_test::MockFabric::current->node_of(tl_ep).tl_bitmap = tl_bitmap;
}

int __wrap_qrv_oob_is_address_reachable(qrv_tl_ep_t *tl_ep, const void *address,
                                        const qrv_tl_t *tl) noexcept
{
    qrv_test::MockFabric *fabric = qrv_test::MockFabric::current;
    qrv_test::MockOobAddress a;
    unsigned node;

    if (!qrv_test::mock_owns(tl_ep)) {
        return __real_qrv_oob_is_address_reachable(tl_ep, address, tl);
    }
    memcpy(&a, address, sizeof(a));
    node = qrv_test::mock_ep(tl_ep)->node;
    // A transport absent from the peer's announced bitmap is never reachable.
    if (!(a.tl_bitmap & (1u << tl->tl_id))) {
        return 0;
    }
    if (tl->tl_id == QRV_TL_SELF) {
        // Self reaches only the endpoint's own node.
        return a.node == node;
    }
    // Without a reachable hook every announced transport reaches every node.
    return !fabric->reachable || fabric->reachable(node, a.node, tl->tl_id);
}

void __wrap_qrv_oob_ep_send(qrv_tl_ep_t *tl_ep, qrv_tl_send_op_t *op,
                            qrv_proto_recv_seg_t *seg) noexcept
{
    qrv_test::MockPacket packet;
    int last;

    if (!qrv_test::mock_owns(tl_ep)) {
        __real_qrv_oob_ep_send(tl_ep, op, seg);
        return;
    }
    qrv_frag_pos_t pos;
    qrv_frag_pos_init(&pos);
    packet.src     = qrv_test::mock_ep(tl_ep)->node;
    // The reply goes back to the sender of the received segment, which must come from
    // mock_seg_new.
    packet.dst     = reinterpret_cast<qrv_test::MockSeg *>(seg)->src;
    packet.tl      = QRV_TL_OOB;
    packet.channel = 0;
    // A fresh fragment position: a reply is one datagram of at most the minimum max_send, handed
    // back once delivered.
    packet.bytes   = qrv_test::mock_xmit(op, &pos, QRV_TL_MIN_MAX_SEND, 0, &last);
    packet.attempt = 0;
    qrv_test::MockFabric::current->send_packet(packet, op);
}
} // extern "C"
