#include "common/proto_stand_in.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "common/now_sec.h"
#include "qrv/core/config.h"
#include "qrv/core/qrv.h"
#include "qrv/util/sys/sys.h"
#include <qrv/api/qrv_config.h>

/*
 * The receive entry points of the library, the transport manager's feed and
 * the lost-peer report and query, in this process. Test programs link with
 * --wrap for these six
 * (test/CMakeLists.txt), so the transports' calls come here first: to the
 * ProtoStandIn while one exists, otherwise on to the protocol layer.
 */
extern "C" {
// Under --wrap the linker binds these __real_ names to the library's own definitions, which is how
// each wrapper passes a call on.
void __real_qrv_proto_conn_process_receive(qrv_proto_conn_t *conn, qrv_proto_recv_seg_t *seg,
                                           void *data) noexcept;
void __real_qrv_proto_ep_process_receive(qrv_proto_ep_t *ep, qrv_proto_recv_seg_t *seg) noexcept;
void __real_qrv_proto_dump_packet(qrv_tl_channel_t *channel, const void *data, size_t size,
                                  char *buf, size_t max) noexcept;

void __wrap_qrv_proto_conn_process_receive(qrv_proto_conn_t *conn, qrv_proto_recv_seg_t *seg,
                                           void *data) noexcept
{
    qrv_test::ProtoStandIn *proto = qrv_test::ProtoStandIn::current;

    if (proto == nullptr) {
        __real_qrv_proto_conn_process_receive(conn, seg, data);
        return;
    }
    proto->conn_receive(conn, seg, data);
}

void __wrap_qrv_proto_ep_process_receive(qrv_proto_ep_t *ep, qrv_proto_recv_seg_t *seg) noexcept
{
    qrv_test::ProtoStandIn *proto = qrv_test::ProtoStandIn::current;

    if (proto == nullptr) {
        __real_qrv_proto_ep_process_receive(ep, seg);
        return;
    }
    proto->ep_receive(ep, seg);
}

void __wrap_qrv_proto_dump_packet(qrv_tl_channel_t *channel, const void *data, size_t size,
                                  char *buf, size_t max) noexcept
{
    qrv_test::ProtoStandIn *proto = qrv_test::ProtoStandIn::current;

    if (proto == nullptr) {
        __real_qrv_proto_dump_packet(channel, data, size, buf, max);
        return;
    }
    snprintf(buf, max, "%s", proto->dump(data, size).c_str());
}

void __real_qrv_proto_tm_update(qrv_proto_conn_t *conn, uint64_t score) noexcept;

/* The transport manager's feed: recorded by a ProtoStandIn, and passed on to
 * the manager without one or when it asks so. */
void __wrap_qrv_proto_tm_update(qrv_proto_conn_t *conn, uint64_t score) noexcept
{
    qrv_test::ProtoStandIn *proto = qrv_test::ProtoStandIn::current;

    if (proto != nullptr) {
        if (proto->record) {
            proto->tm_updates.push_back({conn, score});
        }
        if (!proto->tm_forward) {
            return;
        }
    }
    __real_qrv_proto_tm_update(conn, score);
}

void __real_qrv_proto_conn_peer_lost(qrv_proto_conn_t *conn, qrv_error_t status) noexcept;
int __real_qrv_proto_conn_awaits_reply(const qrv_proto_conn_t *conn) noexcept;

void __wrap_qrv_proto_conn_peer_lost(qrv_proto_conn_t *conn, qrv_error_t status) noexcept
{
    qrv_test::ProtoStandIn *proto = qrv_test::ProtoStandIn::current;

    if (proto == nullptr) {
        __real_qrv_proto_conn_peer_lost(conn, status);
        return;
    }
    proto->lost.emplace_back(conn, status);
}

int __wrap_qrv_proto_conn_awaits_reply(const qrv_proto_conn_t *conn) noexcept
{
    qrv_test::ProtoStandIn *proto = qrv_test::ProtoStandIn::current;

    if (proto == nullptr) {
        return __real_qrv_proto_conn_awaits_reply(conn);
    }
    return proto->awaits_reply;
}
} // extern "C"

namespace qrv_test {

ProtoStandIn *ProtoStandIn::current;

ProtoStandIn::ProtoStandIn()
{
    EXPECT_EQ(nullptr, current) << "one ProtoStandIn at a time";
    current = this;
}

ProtoStandIn::~ProtoStandIn()
{
    // Kept segments go back first, through release_kept, which also lowers unexp_nsegs and may
    // refresh credits; the held segments follow, and current is cleared last.
    release_kept();
    release_held();
    current = nullptr;
}

void ProtoStandIn::release_held()
{
    // Released in arrival order. A held segment was never counted in unexp_nsegs, unlike a kept
    // one.
    while (!held_.empty()) {
        qrv_proto_recv_seg_t *seg = held_.front();
        held_.pop_front();
        seg->release(seg);
    }
}

void ProtoStandIn::conn_receive(qrv_proto_conn_t *conn, qrv_proto_recv_seg_t *seg, void *data)
{
    // A mismatch is reported, but the segment is still handled.
    if (seg->data != data) {
        ADD_FAILURE() << "data " << data << " is not the segment's " << seg->data;
    }
    if (record) {
        // The copy names the connection and a null endpoint; ep_receive does the reverse, so a
        // test can tell the two paths apart.
        packets.push_back({conn, nullptr, std::string(static_cast<char *>(seg->data), seg->len)});
    }
    // The hook sees the segment before it is kept, held or released.
    if (on_receive) {
        on_receive(conn, seg);
    }
    // keep wins over hold. A kept segment raises unexp_nsegs, so the count the credit check reads
    // includes it until release_kept lowers it again.
    if (keep) {
        ++conn->unexp_nsegs;
        kept_.push_back({conn, seg});
    } else if (hold) {
        held_.push_back(seg);
    } else {
        seg->release(seg);
    }
}

void ProtoStandIn::ep_receive(qrv_proto_ep_t *ep, qrv_proto_recv_seg_t *seg)
{
    if (record) {
        packets.push_back({nullptr, ep, std::string(static_cast<char *>(seg->data), seg->len)});
    }
    if (on_receive) {
        on_receive(nullptr, seg);
    }
    // Endpoint-level segments are never kept or held: they go back right after the record and the
    // hook.
    seg->release(seg);
}

void ProtoStandIn::release_kept(size_t count)
{
    std::vector<qrv_proto_conn_t *> lowered;

    // Releases at most count segments from the front: count 2 with three kept releases the first
    // two and leaves one, and count 0 releases none.
    while ((count-- > 0) && !kept_.empty()) {
        Kept k = kept_.front();
        kept_.pop_front();
        --k.conn->unexp_nsegs;
        k.seg->release(k.seg);
        lowered.push_back(k.conn);
    }
    /* The protocol's credit check, once per release call. */
    for (qrv_proto_conn_t *conn : lowered) {
        // The check runs after all releases, so it compares the final count. With a low watermark
        // of 4 and unexp_nsegs falling from 5 to 3, the channel's credits are updated; a
        // connection without a channel is skipped.
        if ((conn->unexp_nsegs < conn->unexp_low_wmark) && (conn->channel != nullptr)) {
            conn->channel->ep->tl->channel_update_credits(conn->channel);
        }
    }
}

/* ---- endpoint ---- */

qrv_error_t ProtoEp::open(unsigned num_slots, qrv_h context)
{
    qrv_ep_opts_t *opts = nullptr;
    qrv_context_opts_t *ctx_opts;
    qrv_error_t status;

    // Without a context, one is made from the configuration in poll mode, and own_context_ makes
    // the destructor clean it up.
    if (context == nullptr) {
        status = qrv_config_read_context_opts(&ctx_opts);
        if (status != QRV_OK) {
            return status;
        }
        ctx_opts->async_mode = QRV_ASYNC_MODE_POLL;
        status               = qrv_init(ctx_opts, &context);
        qrv_config_free_context_opts(ctx_opts);
        if (status != QRV_OK) {
            return status;
        }
        own_context_ = true;
    }

    // Zeroed, so the transport endpoint slots and other fields start empty; the uuid array of
    // num_slots entries follows the record.
    ep_ = static_cast<qrv_proto_ep_t *>(
        calloc(1, sizeof(*ep_) + num_slots * sizeof(qrv_proto_ep_uuid_t)));
    ep_->context   = context;
    ep_->num_slots = num_slots;
    snprintf(ep_->name, sizeof(ep_->name), "test:%d", (int)getpid());
    for (unsigned i = 0; i < num_slots; ++i) {
        ep_->uuids[i] = qrv_generate_uuid(i);
    }

    status = qrv_config_read_ep_opts(&opts);
    if (status != QRV_OK) {
        return status;
    }
    // The options read are cloned into the record and the read copy is freed; the destructor
    // releases the clone.
    status = qrv_config_parser_clone_opts(opts, &ep_->opts, qrv_ep_opts_table);
    qrv_config_free_ep_opts(opts);
    return status;
}

qrv_error_t ProtoEp::create_tl(qrv_tl_id_t id)
{
    const qrv_tl_t *tl = qrv_tls[id];

    if (tl == nullptr) {
        return QRV_ERR_UNSUPPORTED;
    }
    qrv_async_block(&ep_->context->async);
    qrv_error_t status = tl->ep_create(ep_, ep_->stats, &ep_->tl_eps[id]);
    qrv_async_unblock(&ep_->context->async);
    return status;
}

void ProtoEp::destroy_tl(qrv_tl_id_t id)
{
    // Clearing the slot makes a repeat call a no-op, including the destructor's sweep over every
    // id.
    if (ep_->tl_eps[id] != nullptr) {
        qrv_async_block(&ep_->context->async);
        ep_->tl_eps[id]->tl->ep_destroy(ep_->tl_eps[id]);
        qrv_async_unblock(&ep_->context->async);
        ep_->tl_eps[id] = nullptr;
    }
}

void ProtoEp::progress()
{
    qrv_progress(ep_->context);
}

bool ProtoEp::progress_until(const std::function<bool()> &done, double deadline_sec)
{
    const double end = NowSec() + deadline_sec;

    // done is tested before each progress call, so a condition that is already true returns at
    // once; the deadline is checked only after a progress call.
    while (!done()) {
        progress();
        if (NowSec() > end) {
            ADD_FAILURE() << "no progress within " << deadline_sec << " s";
            return false;
        }
    }
    return true;
}

ProtoEp::~ProtoEp()
{
    if (ep_ == nullptr) {
        return;
    }
    // Transport endpoints go before the options and the context they were created on; the record
    // itself is freed last.
    for (int id = QRV_TL_FIRST; id < QRV_TL_LAST; ++id) {
        destroy_tl((qrv_tl_id_t)id);
    }
    qrv_config_parser_release_opts(&ep_->opts, qrv_ep_opts_table);
    if (own_context_) {
        qrv_cleanup(ep_->context);
    }
    free(ep_);
}

/* ---- connection ---- */

Conn::Conn(ProtoEp &ep, unsigned slot_index, qrv_proto_ep_uuid_t peer_uuid, const char *peer_name)
{
    conn_     = static_cast<qrv_proto_conn_t *>(calloc(1, sizeof(*conn_) + strlen(peer_name) + 1));
    conn_->ep = ep.get();
    conn_->slot_index = slot_index;
    conn_->peer_uuid  = peer_uuid;
    queue_head_init(&conn_->exp_q);
    queue_head_init(&conn_->unexp_q);
    queue_head_init(&conn_->pending_txq);
    strcpy(conn_->peer_name, peer_name);
}

Conn::~Conn()
{
    // A channel created but never connected is destroyed here; a connected one goes through
    // close_channel.
    if (created_ != nullptr) {
        qrv_async_block(&conn_->ep->context->async);
        created_->ep->tl->channel_destroy(created_);
        qrv_async_unblock(&conn_->ep->context->async);
    }
    close_channel();
    free(conn_);
}

qrv_error_t Conn::open_channel(qrv_tl_id_t id, const void *peer_address)
{
    qrv_tl_ep_t *tl_ep        = conn_->ep->tl_eps[id];
    qrv_h context             = conn_->ep->context;
    qrv_tl_channel_t *channel = nullptr;
    std::string own;
    qrv_error_t status;

    if (tl_ep == nullptr) {
        return QRV_ERR_UNSUPPORTED;
    }
    qrv_async_block(&context->async);
    status = tl_ep->tl->channel_create(tl_ep, conn_, 0, nullptr, &channel);
    if (status == QRV_OK) {
        // With no peer address, the channel connects to its own address.
        if (peer_address == nullptr) {
            own.resize(tl_ep->tl->address_len);
            tl_ep->tl->channel_get_address(channel, own.data());
            peer_address = own.data();
        }
        status = tl_ep->tl->channel_connect(channel, peer_address);
        if (status == QRV_OK) {
            // Only a connected channel is attached. On failure the channel is destroyed and
            // conn_->channel is left as it was.
            conn_->channel = channel;
        } else {
            tl_ep->tl->channel_destroy(channel);
        }
    }
    qrv_async_unblock(&context->async);
    return status;
}

qrv_error_t Conn::create_channel(qrv_tl_id_t id)
{
    qrv_tl_ep_t *tl_ep = conn_->ep->tl_eps[id];
    qrv_h context      = conn_->ep->context;
    qrv_error_t status;

    if (tl_ep == nullptr) {
        return QRV_ERR_UNSUPPORTED;
    }
    qrv_async_block(&context->async);
    // First half of a two-step open: the channel waits in created_ until connect_channel, and
    // address() reports it so it can be given to the peer.
    status = tl_ep->tl->channel_create(tl_ep, conn_, 0, nullptr, &created_);
    qrv_async_unblock(&context->async);
    return status;
}

std::string Conn::address() const
{
    qrv_tl_channel_t *channel = (created_ != nullptr) ? created_ : conn_->channel;
    std::string address(channel->ep->tl->address_len, '\0');

    channel->ep->tl->channel_get_address(channel, address.data());
    return address;
}

qrv_error_t Conn::connect_channel(const std::string &peer_address)
{
    qrv_tl_channel_t *channel = created_;
    qrv_h context             = conn_->ep->context;
    qrv_error_t status;

    // On these errors created_ is kept, so a corrected address can be tried again.
    if ((channel == nullptr) || (peer_address.size() != channel->ep->tl->address_len)) {
        return QRV_ERR_INVALID_PARAM;
    }
    // Ownership leaves created_ before connecting. On success it passes to conn_->channel and
    // close_channel; on failure the channel is destroyed here. Either way the destructor never
    // destroys it twice.
    created_ = nullptr;
    qrv_async_block(&context->async);
    status = channel->ep->tl->channel_connect(channel, peer_address.data());
    if (status == QRV_OK) {
        conn_->channel = channel;
    } else {
        channel->ep->tl->channel_destroy(channel);
    }
    qrv_async_unblock(&context->async);
    return status;
}

void Conn::close_channel()
{
    qrv_tl_channel_t *channel = conn_->channel;

    if (channel != nullptr) {
        qrv_async_block(&conn_->ep->context->async);
        channel->ep->tl->channel_destroy(channel);
        qrv_async_unblock(&conn_->ep->context->async);
        conn_->channel = nullptr;
    }
}

void Conn::post(qrv_tl_send_op_t *op)
{
    qrv_tl_channel_t *channel = conn_->channel;

    qrv_async_block(&conn_->ep->context->async);
    // The op is queued on the connected channel, and the channel's send is kicked at once.
    queue_push(&channel->txq, &op->queue);
    channel->send(channel);
    qrv_async_unblock(&conn_->ep->context->async);
}

/* ---- send operations ---- */

static size_t send_op_xmit_inline(qrv_tl_send_op_t *op, void *dest, qrv_tl_send_spec_t *spec)
{
    SendOp *s = SendOp::of(op);

    memcpy(dest, s->payload.data(), s->payload.size());
    ++s->packets;
    return s->payload.size();
}

static int send_op_xmit_sg(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos, qrv_tl_send_spec_t *spec)
{
    SendOp *s     = SendOp::of(op);
    // Each call sends min(packet_max, remaining) bytes from pos->offset: a 10-byte payload with
    // packet_max 4 goes as 4, 4 and 2, returning 1 only on the third.
    size_t length = std::min(s->packet_max, s->payload.size() - pos->offset);

    // The bytes are copied into the buffer the transport supplies in sg_list[0].
    memcpy(spec->sg_list[0].data, s->payload.data() + pos->offset, length);
    spec->sg_list[0].length = length;
    spec->num_sge           = 1;
    pos->offset += length;
    ++s->packets;
    return pos->offset == s->payload.size();
}

static void send_op_release(qrv_tl_send_op_t *op, qrv_error_t status)
{
    SendOp *s = SendOp::of(op);

    ++s->released;
    s->status = status;
    if (s->on_release) {
        s->on_release(*s);
    }
}

// max 0 means the channel's max_send becomes the fragment size; inline_op chooses between the
// inline and scatter-gather callbacks.
SendOp::SendOp(qrv_tl_channel_t *channel, std::string bytes, bool inline_op, size_t max)
    : payload(std::move(bytes)), packet_max(max ? max : channel->max_send)
{
    static_assert(offsetof(Link, op) == 0, "the operation leads the link");
    // With the op at offset 0 of Link, a pointer to the op is also a pointer to the Link, whose
    // self leads back to this object.
    link.self           = this;
    link.op.send.opcode = QRV_TL_SEND_OP_SEND | (inline_op ? QRV_TL_SEND_FLAG_INLINE : 0);
    if (inline_op) {
        link.op.send.xmit_inline = send_op_xmit_inline;
    } else {
        link.op.send.xmit_sg = send_op_xmit_sg;
    }
    link.op.send.release = send_op_release;
}

static int rdma_op_xmit_sg(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos, qrv_tl_send_spec_t *spec)
{
    RdmaOp *r     = RdmaOp::of(op);
    // No copy is made: sg_list[0] points into the local buffer at the offset, the remote address
    // advances by the same offset, and rkey goes with every fragment.
    size_t length = std::min(r->fragment, r->length - pos->offset);

    spec->sg_list[0].data       = r->local + pos->offset;
    spec->sg_list[0].length     = length;
    spec->sg_list[0].mem_region = nullptr;
    spec->num_sge               = 1;
    spec->remote.key            = r->rkey;
    spec->remote_vaddr          = r->remote_address + pos->offset;
    pos->offset += length;
    ++r->packets;
    return pos->offset == r->length;
}

static void rdma_op_release(qrv_tl_send_op_t *op, qrv_error_t status)
{
    RdmaOp *r = RdmaOp::of(op);

    ++r->released;
    r->status = status;
    if (r->on_release) {
        r->on_release(*r);
    }
}

RdmaOp::RdmaOp(bool write, void *local_buffer, size_t bytes, qrv_tl_rkey_t remote_key,
               uint64_t address, size_t max)
    : local(static_cast<char *>(local_buffer)), length(bytes), rkey(remote_key),
      remote_address(address), fragment(max ? max : bytes)
{
    static_assert(offsetof(Link, op) == 0, "the operation leads the link");
    link.self            = this;
    link.op.send.opcode  = write ? QRV_TL_SEND_OP_RDMA_WRITE
                                 : (QRV_TL_SEND_OP_RDMA_READ | QRV_TL_SEND_FLAG_ZCOPY);
    link.op.send.xmit_sg = rdma_op_xmit_sg;
    link.op.send.release = rdma_op_release;
}

::testing::AssertionResult SameBytes(const std::string &expected, const std::string &actual)
{
    size_t i = 0;

    if (expected == actual) {
        return ::testing::AssertionSuccess();
    }
    // Finds the first differing offset, or the shorter length when one string is a prefix of the
    // other: abc against abd gives 2, and ab against abc gives 2.
    while ((i < expected.size()) && (i < actual.size()) && (expected[i] == actual[i])) {
        ++i;
    }
    return ::testing::AssertionFailure() << "expected " << expected.size() << " bytes, got "
                                         << actual.size() << ", first difference at offset " << i;
}

std::string TlParamName(const ::testing::TestParamInfo<qrv_tl_id_t> &info)
{
    std::string name = qrv_tl_names[info.param];
    // Upper-cases the first letter for test names, so a name rc becomes Rc.
    name[0]          = (char)toupper(name[0]);
    return name;
}

} // namespace qrv_test
