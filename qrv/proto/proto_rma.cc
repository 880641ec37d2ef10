// GET requests and RDMA-read gets, and the PUT and PUT_SYNC members that
// write into the peer's memory by RDMA.
#include "qrv/proto/proto_rma.h"

#include <string.h>

#include <atomic>

#include "qrv/core/mem_lookup.h"
#include "qrv/util/debug/log.h"
#include "qrv/util/sys/compiler.h"

/* A copying synchronous put has copied its last byte: the application may
 * reuse the buffer (qrv_wait reads the state outside the async block). */
static inline void qrv_proto_put_sync_sent(qrv_send_req_t *sreq)
{
    // Release ordering: a thread that sees SENT also sees every earlier write of this thread, so
    // the copy out of the application's buffer is finished before the application is told it may
    // reuse it.
    std::atomic_ref<qrv_req_state_t>(sreq->base.state)
            .store(QRV_REQ_SENT, std::memory_order_release);
}

// Fills the remote side of a transfer for every RDMA member here: the caller passes the base
// address plus the fragment's offset, and the channel turns the request's remote_mkey into the
// peer's key.
static inline void qrv_proto_rma_remote(qrv_send_req_t *sreq, qrv_vaddr_t address,
                                        qrv_tl_send_spec_t *spec)
{
    spec->remote_vaddr = address;
    spec->remote.key   = qrv_tl_channel_get_peer_rkey(sreq->base.conn->channel,
                                                      sreq->op.mem.remote_mkey);
}

/* ---- GET ---- */

size_t qrv_proto_send_get_req(qrv_tl_send_op_t *op, void *dest,
                              qrv_tl_send_spec_t *spec) noexcept
{
    // The transport calls this to write a GET_REQ packet into dest; spec and pos are not used.
    qrv_send_req_t *sreq  = qrv_sreq_from_op(op);
    qrv_sreq_priv_t *priv = qrv_sreq_priv(sreq);
    qrv_proto_get_header_t geth;

    qrv_log(QRV_LOG_LEVEL_TRACE_FUNC, "%s(sreq=%p buffer=%p)", __func__, (void *)sreq, dest);
    // The whole get is asked for in one packet, so it carries LF; the tid is the TXN_GET
    // transaction's, which the peer answers with GET_RESP or TXN_NAK.
    geth.txnh.protoh.type_flags = QRV_PROTO_PACKET_GET_REQ | QRV_PROTO_PACKET_FLAG_LF;
    geth.txnh.tid               = priv->txn.tid;
    geth.address                = sreq->op.mem.remote_vaddr;
    geth.length                 = priv->data_size;
    memcpy(dest, &geth, sizeof(geth));
    return sizeof(geth);
}

// Reads the whole buffer into the transport's own buffer (sg_list[0].data), which is why
// mem_region is null; the length must fit max_bcopy_rdma.
int qrv_proto_rdma_read_get_buf_short(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos,
                                      qrv_tl_send_spec_t *spec) noexcept
{
    qrv_send_req_t *sreq = qrv_sreq_from_op(op);
    size_t length        = sreq->base.data.buffer.length;

    qrv_assert_always(sreq->base.conn->channel->ep->max_bcopy_rdma >= length);
    qrv_proto_rma_remote(sreq, sreq->op.mem.remote_vaddr, spec);
    spec->num_sge                     = 1;
    spec->sg_list[0].length           = length;
    spec->sg_list[0].mem_region       = nullptr;
    // Kept for qrv_proto_send_release_get_rdma, which copies buffer.length bytes from here into
    // the application's buffer.
    qrv_sreq_priv(sreq)->tl_buffer    = spec->sg_list[0].data;
    return QRV_PROTO_PACKET_FLAG_LF;
}

/* Whatever the transport buffer holds is copied out, also after a failure. */
void qrv_proto_send_release_get_rdma(qrv_tl_send_op_t *op, qrv_error_t status) noexcept
{
    // Completes through qrv_req_send_done, so the callback is deferred under the same rules as any
    // send.
    qrv_send_req_t *sreq = qrv_sreq_from_op(op);

    qrv_log(QRV_LOG_LEVEL_TRACE_FUNC, "%s(sreq=%p status=%s)", __func__, (void *)sreq,
            qrv_error_string(status));
    memcpy(sreq->base.data.buffer.ptr, qrv_sreq_priv(sreq)->tl_buffer,
           sreq->base.data.buffer.length);
    qrv_req_send_done(sreq, status);
}

// Reads straight into the application's buffer, one fragment per call; pos->offset counts the
// bytes already asked for.
int qrv_proto_rdma_read_get_buf_long_zcopy(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos,
                                           qrv_tl_send_spec_t *spec) noexcept
{
    qrv_send_req_t *sreq     = qrv_sreq_from_op(op);
    const qrv_tl_ep_t *tl_ep = sreq->base.conn->channel->ep;
    char *buffer             = static_cast<char *>(sreq->base.data.buffer.ptr);
    size_t length            = sreq->base.data.buffer.length;
    size_t offset            = pos->offset;
    size_t remainder, limit;

    // Example: alignment 64, buffer at 0x1010 and mtu 4096 give remainder 16 and a first fragment
    // of 4080 bytes, so the second one starts at 0x2000. With mtu 0 the first fragment is bounded
    // only by max_zcopy_rdma.
    if (offset == 0) {
        /* Up to the end of the first MTU: later fragments land aligned. */
        remainder = (tl_ep->alignment > 1) ? (uintptr_t)buffer % tl_ep->alignment : 0;
        if (tl_ep->mtu == 0) {
            limit = tl_ep->max_zcopy_rdma;
        } else {
            // Without this check, mtu - remainder would wrap around to a huge limit.
            qrv_assertv_always(tl_ep->mtu > remainder, "mtu=%u remainder=%zu", tl_ep->mtu,
                               remainder);
            limit = tl_ep->mtu - remainder;
        }
    } else {
        limit = tl_ep->max_zcopy_rdma;
    }

    qrv_proto_rma_remote(sreq, sreq->op.mem.remote_vaddr + offset, spec);
    spec->num_sge               = 1;
    spec->sg_list[0].length     = qrv_min(limit, length - offset);
    spec->sg_list[0].data       = buffer + offset;
    spec->sg_list[0].mem_region = qrv_sreq_priv(sreq)->mem_region;
    pos->offset                += spec->sg_list[0].length;
    // 0 asks the transport to call again for the next fragment; LF marks the last one.
    return (pos->offset < length) ? 0 : QRV_PROTO_PACKET_FLAG_LF;
}

/* ---- PUT by RDMA write ---- */

namespace {

/* Packs up to max bytes of the request's data at pos into dest, advancing
 * pos; returns the bytes packed. */
size_t qrv_proto_put_pack(qrv_send_req_t *sreq, qrv_frag_pos_t *pos, void *dest, size_t max)
{
    // A buffer and a stream are bounded by data_size rather than buffer.length. A stream callback
    // may give fewer bytes than asked, and pos advances only by what it gave. An iov goes through
    // the fragment helper, which moves pos across entries.
    qrv_req_base_t *req = &sreq->base;
    size_t length;

    switch (req->data_type) {
    case QRV_REQ_DATA_BUFFER:
        length = qrv_min(max, qrv_sreq_priv(sreq)->data_size - (size_t)pos->offset);
        memcpy(dest, (const char *)req->data.buffer.ptr + pos->offset, length);
        pos->offset += length;
        return length;
    case QRV_REQ_DATA_STREAM:
        length = qrv_min(max, qrv_sreq_priv(sreq)->data_size - (size_t)pos->offset);
        length = req->data.stream.cb(dest, length, pos->offset, req->context);
        pos->offset += length;
        return length;
    default:
        return qrv_frag_copy_iov_to_mem(dest, max, req, pos);
    }
}

/* The whole data, from its start. */
size_t qrv_proto_put_pack_all(qrv_send_req_t *sreq, void *dest)
{
    // Copies with no limit, so dest must have room for all of the request's data; a stream goes
    // through its own whole-copy helper.
    qrv_frag_pos_t pos;

    qrv_frag_pos_init(&pos);
    if (sreq->base.data_type == QRV_REQ_DATA_STREAM) {
        return qrv_frag_copy_stream_to_mem(dest, SIZE_MAX, &sreq->base);
    }
    return qrv_proto_put_pack(sreq, &pos, dest, SIZE_MAX);
}

// Packs the data inline into dest. A synchronous put becomes SENT at once, since nothing is read
// from the application's buffer after this.
template <bool Sync>
size_t qrv_proto_put_inline(qrv_tl_send_op_t *op, void *dest, qrv_tl_send_spec_t *spec)
{
    qrv_send_req_t *sreq = qrv_sreq_from_op(op);
    size_t length        = qrv_proto_put_pack_all(sreq, dest);

    qrv_proto_rma_remote(sreq, sreq->op.mem.remote_vaddr, spec);
    if (Sync) {
        qrv_proto_put_sync_sent(sreq);
    }
    return length;
}

// Same as the inline case, but into the transport's first scatter entry; mem_region is null
// because that memory is the transport's.
template <bool Sync>
int qrv_proto_put_short(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos, qrv_tl_send_spec_t *spec)
{
    qrv_send_req_t *sreq = qrv_sreq_from_op(op);

    qrv_proto_rma_remote(sreq, sreq->op.mem.remote_vaddr, spec);
    spec->num_sge               = 1;
    spec->sg_list[0].length     = qrv_proto_put_pack_all(sreq, spec->sg_list[0].data);
    spec->sg_list[0].mem_region = nullptr;
    if (Sync) {
        qrv_proto_put_sync_sent(sreq);
    }
    return QRV_PROTO_PACKET_FLAG_LF;
}

// No copy: the transport reads the application's buffer through the region held in the private
// area. The request is not marked SENT here because that buffer is still being read.
int qrv_proto_put_short_zcopy(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos,
                              qrv_tl_send_spec_t *spec)
{
    qrv_send_req_t *sreq = qrv_sreq_from_op(op);

    qrv_proto_rma_remote(sreq, sreq->op.mem.remote_vaddr, spec);
    spec->num_sge               = 1;
    spec->sg_list[0].length     = sreq->base.data.buffer.length;
    spec->sg_list[0].data       = sreq->base.data.buffer.ptr;
    spec->sg_list[0].mem_region = qrv_sreq_priv(sreq)->mem_region;
    return QRV_PROTO_PACKET_FLAG_LF;
}

/* The fragment at data offset: the remote address, and its length limit. */
size_t qrv_proto_put_long_limit(qrv_send_req_t *sreq, size_t offset, size_t limit,
                                qrv_tl_send_spec_t *spec)
{
    // Example: remote address 0x10010, alignment 64 and mtu 4096 give remainder 16 and a first
    // fragment of at most 4080 bytes, so the second one writes at 0x11000. When mtu is not above
    // the remainder (mtu 0 included), the first limit stays as given.
    const qrv_tl_ep_t *tl_ep = sreq->base.conn->channel->ep;
    qrv_vaddr_t remote       = sreq->op.mem.remote_vaddr;
    size_t remainder;

    qrv_proto_rma_remote(sreq, remote + offset, spec);
    spec->num_sge = 1;
    remainder     = (tl_ep->alignment > 1) ? remote % tl_ep->alignment : 0;
    if ((offset == 0) && (remainder != 0)) {
        /* Later fragments write to aligned remote addresses. */
        qrv_debug("mtu is %u", tl_ep->mtu);
        if (tl_ep->mtu > remainder) {
            limit = qrv_min(limit, (size_t)tl_ep->mtu - remainder);
        }
    }
    // Clamped to the bytes still left, so the last fragment is shorter.
    return qrv_min(limit, qrv_sreq_priv(sreq)->data_size - offset);
}

template <bool Sync>
int qrv_proto_put_long(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos, qrv_tl_send_spec_t *spec)
{
    qrv_send_req_t *sreq = qrv_sreq_from_op(op);
    // For an iov, pos holds an entry index and an offset within it; the absolute offset is what
    // the remote address and the limit need.
    size_t offset        = qrv_frag_pos_absolute_offset(&sreq->base, pos);
    size_t limit         = qrv_proto_put_long_limit(
            sreq, offset, sreq->base.conn->channel->ep->max_bcopy_rdma, spec);
    size_t length        = qrv_proto_put_pack(sreq, pos, spec->sg_list[0].data, limit);

    spec->sg_list[0].length     = length;
    spec->sg_list[0].mem_region = nullptr;
    /* A stream that gives nothing more ends the put here. */
    if ((offset + length < qrv_sreq_priv(sreq)->data_size) && (length > 0)) {
        return 0;
    }
    // Only the last fragment marks a synchronous put SENT, after its last byte has been copied.
    if (Sync) {
        qrv_proto_put_sync_sent(sreq);
    }
    return QRV_PROTO_PACKET_FLAG_LF;
}

int qrv_proto_put_long_zcopy(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos,
                             qrv_tl_send_spec_t *spec)
{
    // Used for a plain buffer only, so pos->offset is already the absolute offset into it.
    qrv_send_req_t *sreq = qrv_sreq_from_op(op);
    size_t offset        = pos->offset;
    size_t length        = qrv_proto_put_long_limit(
            sreq, offset, sreq->base.conn->channel->ep->max_zcopy_rdma, spec);

    spec->sg_list[0].length     = length;
    spec->sg_list[0].data       = (char *)sreq->base.data.buffer.ptr + offset;
    spec->sg_list[0].mem_region = qrv_sreq_priv(sreq)->mem_region;
    pos->offset                += length;
    return (pos->offset < qrv_sreq_priv(sreq)->data_size) ? 0 : QRV_PROTO_PACKET_FLAG_LF;
}

} // namespace

// Each generated member logs a trace line and then calls its shared implementation.
#define QRV_PROTO_PUT_INLINE(_name, _sync) \
    size_t _name(qrv_tl_send_op_t *op, void *dest, qrv_tl_send_spec_t *spec) noexcept \
    { \
        qrv_log(QRV_LOG_LEVEL_TRACE_FUNC, "%s(sreq=%p buffer=%p)", __func__, \
                (void *)qrv_sreq_from_op(op), dest); \
        return qrv_proto_put_inline<_sync>(op, dest, spec); \
    }

#define QRV_PROTO_PUT_SHORT(_name, _impl) \
    int _name(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos, qrv_tl_send_spec_t *spec) noexcept \
    { \
        qrv_log(QRV_LOG_LEVEL_TRACE_FUNC, "%s(sreq=%p)", __func__, (void *)qrv_sreq_from_op(op)); \
        return _impl(op, pos, spec); \
    }

#define QRV_PROTO_PUT_LONG(_name, _impl) \
    int _name(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos, qrv_tl_send_spec_t *spec) noexcept \
    { \
        qrv_log(QRV_LOG_LEVEL_TRACE_FUNC, "%s(sreq=%p pos=%u,%zu)", __func__, \
                (void *)qrv_sreq_from_op(op), pos->iov_index, (size_t)pos->offset); \
        return _impl(op, pos, spec); \
    }

// The stream and iov members use the same implementations as the buffer ones, since packing picks
// the path from data_type. The two zero-copy members ignore Sync.
#define QRV_PROTO_PUT_MEMBERS(_sync, _is_sync) \
    QRV_PROTO_PUT_INLINE(qrv_proto_rdma_write_put##_sync##_buf_inline, _is_sync) \
    QRV_PROTO_PUT_INLINE(qrv_proto_rdma_write_put##_sync##_stream_inline, _is_sync) \
    QRV_PROTO_PUT_INLINE(qrv_proto_rdma_write_put##_sync##_iov_inline, _is_sync) \
    QRV_PROTO_PUT_SHORT(qrv_proto_rdma_write_put##_sync##_buf_short, \
                        qrv_proto_put_short<_is_sync>) \
    QRV_PROTO_PUT_SHORT(qrv_proto_rdma_write_put##_sync##_buf_short_zcopy, \
                        qrv_proto_put_short_zcopy) \
    QRV_PROTO_PUT_SHORT(qrv_proto_rdma_write_put##_sync##_stream_short, \
                        qrv_proto_put_short<_is_sync>) \
    QRV_PROTO_PUT_SHORT(qrv_proto_rdma_write_put##_sync##_iov_short, \
                        qrv_proto_put_short<_is_sync>) \
    QRV_PROTO_PUT_LONG(qrv_proto_rdma_write_put##_sync##_buf_long, qrv_proto_put_long<_is_sync>) \
    QRV_PROTO_PUT_LONG(qrv_proto_rdma_write_put##_sync##_buf_long_zcopy, \
                       qrv_proto_put_long_zcopy) \
    QRV_PROTO_PUT_LONG(qrv_proto_rdma_write_put##_sync##_stream_long, \
                       qrv_proto_put_long<_is_sync>) \
    QRV_PROTO_PUT_LONG(qrv_proto_rdma_write_put##_sync##_iov_long, qrv_proto_put_long<_is_sync>)

// Generates the PUT members, with no suffix, and then the PUT_SYNC members, with the _sync suffix.
QRV_PROTO_PUT_MEMBERS(, false)
QRV_PROTO_PUT_MEMBERS(_sync, true)
