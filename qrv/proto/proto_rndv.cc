// Rendezvous: the request-to-send, the receiver's choice between reading the
// sender's buffer and offering its own, the sender's data phase, and the
// replies that end both sides.
#include "qrv/proto/proto_rndv.h"

#include <string.h>

#include "qrv/core/mem_lookup.h"
#include "qrv/core/qrv.h"
#include "qrv/proto/proto_send_table.h"
#include "qrv/util/debug/instrument.h"
#include "qrv/util/debug/log.h"
#include "qrv/util/sys/compiler.h"

// The answer without a key: zero address and length with the no-key marker. When it arrives as the
// receiver's scatter entry, qrv_proto_send_rndv_data finds no key, picks no write path, and the
// data goes as messages. The reset handlers copy it over an answer that was already filled in.
static const qrv_proto_rndv_sge_t qrv_proto_rndv_no_sge = {0, 0, {QRV_PROTO_RNDV_NO_KEY}};

/* Bytes below the next multiple of alignment, 0 when aligned. */
static inline size_t qrv_proto_rndv_misalignment(uint64_t address, unsigned alignment)
{
    // An alignment of 0 or 1 means no alignment is required. Example: address 0x1003 with
    // alignment 8 gives 3.
    return (alignment > 1) ? (size_t)(address % alignment) : 0;
}

/* The head a software write skips so that it writes aligned: the bytes up
 * to the next multiple of alignment. */
static inline size_t qrv_proto_rndv_head(uint64_t address, unsigned alignment)
{
    size_t remainder = qrv_proto_rndv_misalignment(address, alignment);

    // Example: remainder 3 with alignment 8 gives a head of 5. An aligned address gives 0, not a
    // whole alignment.
    return (remainder == 0) ? 0 : alignment - remainder;
}

/* Limit of a first fragment toward a destination misaligned by remainder:
 * up to the end of the first MTU, so that later fragments land aligned. A
 * transport that gives no MTU cuts only at limit. */
static inline size_t qrv_proto_rndv_first_limit(const qrv_tl_ep_t *tl_ep, size_t limit,
                                                size_t remainder)
{
    // When the MTU is no larger than remainder, mtu - remainder would be zero or would wrap as a
    // size_t, so only limit applies. A zero MTU also takes this branch. Example: MTU 4096 and
    // remainder 16 give a first fragment of at most 4080 bytes. The next fragment then starts at
    // address - 16 + 4096, which is aligned when the alignment divides the MTU.
    if ((remainder == 0) || (tl_ep->mtu <= remainder)) {
        return limit;
    }
    return qrv_min(limit, (size_t)tl_ep->mtu - remainder);
}

/* ---- sender: the request-to-send ---- */

size_t qrv_proto_send_rndv_req(qrv_tl_send_op_t *op, void *dest,
                               qrv_tl_send_spec_t *spec) noexcept
{
    // Inline xmit callback for the RTS. It builds the header on the stack, copies it into the
    // transport's inline room and returns the bytes written.
    qrv_send_req_t *sreq  = qrv_sreq_from_op(op);
    qrv_sreq_priv_t *priv = qrv_sreq_priv(sreq);
    qrv_tl_ep_t *tl_ep    = sreq->base.conn->channel->ep;
    qrv_mem_region_t *region;
    qrv_proto_rts_header_t rtsh;

    qrv_log(QRV_LOG_LEVEL_TRACE_FUNC, "%s(sreq=%p buffer=%p)", __func__, (void *)sreq, dest);

    // The RTS is always a single packet, so it carries the last-fragment flag.
    rtsh.txnh.protoh.type_flags = QRV_PROTO_PACKET_RNDV_RTS | QRV_PROTO_PACKET_FLAG_LF;
    rtsh.txnh.tid               = priv->txn.tid;
    rtsh.match.ctxid            = ((qrv_proto_mq_t *)sreq->base.mq)->ctxid;
    rtsh.match.tag              = sreq->op.send.tag;
    rtsh.match.imm              = sreq->op.send.imm_data;
    QRV_INSTRUMENT_RECORD(sreq, priv->txn.tid);

    // A key is offered only when the request uses zero-copy RDMA or a software RDMA class that
    // this transport enables. The receiver can then read this buffer or choose to write.
    if ((priv->flags & QRV_TL_EP_FLAG_ZCOPY_RDMA) || (priv->flags & tl_ep->rndv_sw_rdma_mask)) {
        region = priv->mem_region;
        // Both classes work only on a contiguous user buffer that has a registered region.
        // Anything else is a broken precondition and stops at the assert.
        qrv_assert_always(region != nullptr);
        qrv_assert_always(sreq->base.data_type == QRV_REQ_DATA_BUFFER);
        rtsh.sg.address = (uint64_t)(uintptr_t)sreq->base.data.buffer.ptr;
        // Some transports take addresses relative to the region's start, so the offset inside the
        // region is sent instead of the virtual address.
        if (tl_ep->flags & QRV_TL_EP_FLAG_RELATIVE_REMOTE_ADDR) {
            rtsh.sg.address -= (uint64_t)(uintptr_t)region->start;
        }
        rtsh.sg.length     = sreq->base.data.buffer.length;
        rtsh.sg.remote.key = qrv_tl_ep_get_rkey(tl_ep, region);
    } else {
        // Without a key the receiver cannot read this buffer. The length still announces the data
        // size, so the receiver can size its answer.
        rtsh.sg.address    = 0;
        rtsh.sg.length     = priv->data_size;
        rtsh.sg.remote.key = QRV_PROTO_RNDV_NO_KEY;
    }

    memcpy(dest, &rtsh, sizeof(rtsh));
    return sizeof(rtsh);
}

// Release callback of the RTS send. It runs once the RTS has left the transport or has failed.
void qrv_proto_send_release_rts(qrv_tl_send_op_t *op, qrv_error_t status) noexcept
{
    qrv_send_req_t *sreq  = qrv_sreq_from_op(op);
    qrv_sreq_priv_t *priv = qrv_sreq_priv(sreq);

    // A request that is no longer on a transaction needs nothing more from this release.
    if (!(priv->flags & QRV_PROTO_SREQ_FLAG_ON_TXN)) {
        return;
    }
    if (status == QRV_OK) {
        /* The operation is free again: a CANCEL_ACK may now end the request
         * (the other replies reuse the operation for the data phase). */
        priv->flags |= QRV_PROTO_SREQ_FLAG_SENT;
        return;
    }
    qrv_trace_req("send request %p: RTS tid %u failed: %s", (void *)sreq, priv->txn.tid,
                  qrv_error_string(status));
    // Failure path: clear the pending send, drop the transaction flag, then complete the request
    // with the error. The order means no reply can later find the request on its transaction.
    qrv_proto_conn_reset_pending_send(sreq);
    priv->flags &= ~QRV_PROTO_SREQ_FLAG_ON_TXN;
    qrv_req_send_done(sreq, status);
}

/* ---- sender: the data phase ---- */

void qrv_proto_send_rndv_data(qrv_proto_conn_t *conn, qrv_send_req_t *sreq, qrv_tid_t rtid,
                              const qrv_proto_rndv_sge_t *recv_sg) noexcept
{
    // Runs when the receiver's RTS response arrives. It chooses how the data phase moves the
    // bytes, then queues the request's own operation again.
    qrv_sreq_priv_t *priv = qrv_sreq_priv(sreq);
    qrv_tl_ep_t *tl_ep    = conn->channel->ep;
    uint32_t data_code    = priv->rndv.xmit_data_code;   /* rtid takes its place */
    // The value -1 means no write path applies and the data goes as messages. Any value of 0 or
    // more indexes qrv_proto_rndv_rdma_write_funcs.
    int index             = -1;                          /* by messages */

    // Every write path needs the receiver's key. With QRV_PROTO_RNDV_NO_KEY the index stays -1.
    if (recv_sg->remote.key != QRV_PROTO_RNDV_NO_KEY) {
        if (priv->flags & QRV_TL_EP_FLAG_ZCOPY_RDMA) {
            if (tl_ep->flags & QRV_TL_EP_FLAG_ZCOPY_RDMA) {
                // The data type is added to the offset of the zero-copy entries. A zero-copy
                // request on a transport without zero-copy RDMA falls back to messages.
                index = (int)sreq->base.data_type + QRV_PROTO_RNDV_RDMA_WRITE_ZCOPY;
            }
        } else if (priv->flags & tl_ep->rndv_sw_rdma_mask) {
            // The software write only handles a contiguous buffer, because the head bytes are
            // later copied from the buffer's start.
            qrv_assert_always(QRV_REQ_DATA_BUFFER == sreq->base.data_type);
            /* The head travels in the done packet: with nothing behind it
             * there is nothing to write (the receiver offers no key then). */
            if (qrv_min(priv->data_size, (size_t)recv_sg->length) >
                qrv_proto_rndv_head(recv_sg->address, tl_ep->alignment)) {
                // Example: the receive address is misaligned by 3 with alignment 8, so the head is
                // 5. With 5 bytes of data, min(5, length) is not greater than 5, so the bytes go
                // as messages.
                index = QRV_PROTO_RNDV_SW_RDMA_WRITE;
            }
        } else if (tl_ep->flags & QRV_TL_EP_FLAG_BCOPY_RDMA) {
            // A copying write fills transport buffers itself, so the buffer's region is released
            // here rather than held through the writes.
            qrv_proto_sreq_clear_mem_region(sreq);
            index = (int)sreq->base.data_type;
        }
    }

    if (index >= 0) {
        // The write entry replaces the operation's send function. The remote address and key are
        // stored for the xmit callbacks, which read them from priv.
        priv->op.send        = qrv_proto_rndv_rdma_write_funcs[index];
        priv->remote_address = recv_sg->address;
        priv->rkey           = recv_sg->remote.key;
        // Clipping to the receiver's length keeps every write inside the offered buffer. The
        // callbacks end when they reach this size.
        priv->data_size      = qrv_min(priv->data_size, (size_t)recv_sg->length);
        qrv_proto_conn_stat_add(conn, QRV_PROTO_CONN_STAT_RNDV_RDMA_WRITE, 1);
    } else {
        // The message send function chosen when the request was first sent, saved in
        // priv->rndv.xmit_data_code.
        priv->op.send = qrv_proto_send_funcs[data_code];
        /* A zero-copy class keeps its region until its release. */
        if (!(priv->flags & QRV_TL_EP_FLAG_ZCOPY_SEND)) {
            qrv_proto_sreq_clear_mem_region(sreq);
        }
        qrv_proto_conn_stat_add(conn, QRV_PROTO_CONN_STAT_RNDV_SEND, 1);
    }

    QRV_INSTRUMENT_RECORD(sreq, 0);
    // Both paths mark the operation as rendezvous data, which the message path tags with
    // priv->rndv.rtid.
    priv->op.send.opcode |= QRV_PROTO_SEND_FLAG_RNDV_DATA;
    priv->rndv.rtid       = rtid;
    // The same operation that sent the RTS is queued again. The SENT flag in
    // qrv_proto_send_release_rts relies on this.
    qrv_proto_conn_send_op(conn, &priv->op);
}

/* What every write fragment shares: the request, the remote address of the
 * fragment at offset, and the limit of its length. */
static size_t qrv_proto_rndv_write_limit(qrv_send_req_t *sreq, size_t offset, size_t limit,
                                         qrv_tl_send_spec_t *spec)
{
    // Fills the remote address and key of one write fragment and returns its length. The first
    // fragment is cut by qrv_proto_rndv_first_limit so that later fragments land aligned at the
    // receiver. Every fragment is cut to the bytes left. Example: data_size 10000, offset 8192 and
    // limit 8192 give 1808.
    qrv_sreq_priv_t *priv = qrv_sreq_priv(sreq);
    const qrv_tl_ep_t *tl_ep = sreq->base.conn->channel->ep;

    spec->remote_vaddr = priv->remote_address + offset;
    spec->remote.key   = priv->rkey;
    spec->num_sge      = 1;
    // Only the fragment at offset 0 can start misaligned. Later offsets follow from the first cut.
    if (offset == 0) {
        limit = qrv_proto_rndv_first_limit(
                tl_ep, limit, qrv_proto_rndv_misalignment(priv->remote_address, tl_ep->alignment));
    }
    return qrv_min(limit, priv->data_size - offset);
}

int qrv_proto_rndv_rdma_write_buf_long(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos,
                                       qrv_tl_send_spec_t *spec) noexcept
{
    // Copying write: the bytes are copied from the user buffer into the transport's own fragment
    // buffer, so no region is passed.
    qrv_send_req_t *sreq = qrv_sreq_from_op(op);
    size_t offset        = pos->offset;
    size_t length = qrv_proto_rndv_write_limit(sreq, offset,
                                               sreq->base.conn->channel->ep->max_bcopy_rdma, spec);

    memcpy(spec->sg_list[0].data, (const char *)sreq->base.data.buffer.ptr + offset, length);
    spec->sg_list[0].length     = length;
    spec->sg_list[0].mem_region = nullptr;
    pos->offset                += length;
    // Lengths never pass data_size, so the offset meets it exactly on the last fragment.
    return (pos->offset == qrv_sreq_priv(sreq)->data_size) ? QRV_PROTO_PACKET_FLAG_LF : 0;
}

int qrv_proto_rndv_rdma_write_buf_long_zcopy(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos,
                                             qrv_tl_send_spec_t *spec) noexcept
{
    // Zero-copy write: the scatter entry points straight into the user buffer, and the request's
    // region gives the transport its local key.
    qrv_send_req_t *sreq  = qrv_sreq_from_op(op);
    qrv_sreq_priv_t *priv = qrv_sreq_priv(sreq);
    size_t offset         = pos->offset;
    size_t length = qrv_proto_rndv_write_limit(sreq, offset,
                                               sreq->base.conn->channel->ep->max_zcopy_rdma, spec);

    spec->sg_list[0].data       = (char *)sreq->base.data.buffer.ptr + offset;
    spec->sg_list[0].length     = length;
    spec->sg_list[0].mem_region = priv->mem_region;
    pos->offset                += length;
    return (pos->offset == priv->data_size) ? QRV_PROTO_PACKET_FLAG_LF : 0;
}

int qrv_proto_rndv_rdma_write_stream_long(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos,
                                          qrv_tl_send_spec_t *spec) noexcept
{
    qrv_send_req_t *sreq = qrv_sreq_from_op(op);
    size_t offset        = pos->offset;
    size_t length = qrv_proto_rndv_write_limit(sreq, offset,
                                               sreq->base.conn->channel->ep->max_bcopy_rdma, spec);

    // The stream callback fills the transport buffer and returns how much it wrote. The offset
    // then advances by that amount, not by the limit asked for.
    length = sreq->base.data.stream.cb(spec->sg_list[0].data, length, offset, sreq->base.context);
    spec->sg_list[0].length     = length;
    spec->sg_list[0].mem_region = nullptr;
    pos->offset                += length;
    // The test is ">=" because the offset follows the callback's returned lengths.
    return (pos->offset >= qrv_sreq_priv(sreq)->data_size) ? QRV_PROTO_PACKET_FLAG_LF : 0;
}

int qrv_proto_rndv_rdma_write_iov_long(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos,
                                       qrv_tl_send_spec_t *spec) noexcept
{
    qrv_send_req_t *sreq = qrv_sreq_from_op(op);
    // For an iov, pos holds an element index and an offset inside the element. The absolute offset
    // is worked out here for the remote address.
    size_t offset        = qrv_frag_pos_absolute_offset(&sreq->base, pos);
    size_t length = qrv_proto_rndv_write_limit(sreq, offset,
                                               sreq->base.conn->channel->ep->max_bcopy_rdma, spec);

    // The copy moves pos across the iov elements itself, so pos is not advanced here.
    length = qrv_frag_copy_iov_to_mem(spec->sg_list[0].data, length, &sreq->base, pos);
    spec->sg_list[0].length     = length;
    spec->sg_list[0].mem_region = nullptr;
    // The last fragment is judged by the absolute offset plus this fragment's length.
    return (offset + length >= qrv_sreq_priv(sreq)->data_size) ? QRV_PROTO_PACKET_FLAG_LF : 0;
}

int qrv_proto_rndv_sw_rdma_write_buf_long_zcopy(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos,
                                                qrv_tl_send_spec_t *spec) noexcept
{
    // Zero-copy write for a software key. It writes everything after the head, and the head bytes
    // follow in the RNDV_SW_RDMA_DONE packet.
    qrv_send_req_t *sreq  = qrv_sreq_from_op(op);
    qrv_sreq_priv_t *priv = qrv_sreq_priv(sreq);
    const qrv_tl_ep_t *tl_ep = sreq->base.conn->channel->ep;
    size_t head, length;

    qrv_log(QRV_LOG_LEVEL_TRACE_FUNC, "%s(sreq=%p pos=%u,%zu)", __func__, (void *)sreq,
            pos->iov_index, (size_t)pos->offset);

    /* The software key names the receiver's aligned part: the remote
     * address is the offset inside it. */
    head             = qrv_proto_rndv_head(priv->remote_address, tl_ep->alignment);
    spec->remote.key = priv->rkey;
    if (pos->offset == 0) {
        // The first call starts at the head. Example: remote misalignment 3 with alignment 8 gives
        // head 5, so the first write reads the user buffer at offset 5 and targets remote offset
        // 0.
        pos->offset = head;
    }
    spec->remote_vaddr          = pos->offset - head;
    // Only the size limit and the bytes left cut a fragment here. qrv_proto_send_rndv_data picks
    // this path only when data_size is larger than the head, so the subtraction stays positive.
    length                      = qrv_min(tl_ep->max_zcopy_rdma, priv->data_size - pos->offset);
    spec->num_sge               = 1;
    spec->sg_list[0].data       = (char *)sreq->base.data.buffer.ptr + pos->offset;
    spec->sg_list[0].length     = length;
    spec->sg_list[0].mem_region = priv->mem_region;
    pos->offset                += length;
    return (pos->offset == priv->data_size) ? QRV_PROTO_PACKET_FLAG_LF : 0;
}

/* A failed write may have left the receive buffer half written: the done
 * packet would make the receiver report it complete. */
void qrv_proto_send_release_rndv_rdma_write(qrv_tl_send_op_t *op, qrv_error_t status) noexcept
{
    // After a successful write the receiver is told, by RNDV_SEND_DONE under its own transaction
    // id. The request completes with the status either way.
    qrv_send_req_t *sreq = qrv_sreq_from_op(op);

    if (status == QRV_OK) {
        qrv_proto_send_transaction(sreq->base.conn, QRV_PROTO_PACKET_RNDV_SEND_DONE,
                                   qrv_sreq_priv(sreq)->rndv.rtid);
    } else {
        qrv_debug("sreq %p: rendezvous write failed (%s), no RNDV_SEND_DONE", (void *)sreq,
                  qrv_error_string(status));
    }
    qrv_req_send_done(sreq, status);
}

void qrv_proto_send_release_rndv_rdma_write_zcopy(qrv_tl_send_op_t *op,
                                                  qrv_error_t status) noexcept
{
    // The region is released before the shared release path completes the request.
    qrv_proto_sreq_clear_mem_region(qrv_sreq_from_op(op));
    qrv_proto_send_release_rndv_rdma_write(op, status);
}

void qrv_proto_send_release_sw_rndv_rdma_write_zcopy(qrv_tl_send_op_t *op,
                                                     qrv_error_t status) noexcept
{
    // On success the request is not completed here. It ends when the RNDV_SW_RDMA_DONE packet is
    // released, and the buffer's region is kept until then.
    qrv_send_req_t *sreq = qrv_sreq_from_op(op);

    if (status != QRV_OK) {
        qrv_debug("sreq %p: software rendezvous write failed (%s), no RNDV_SW_RDMA_DONE",
                  (void *)sreq, qrv_error_string(status));
        qrv_proto_sreq_clear_mem_region(sreq);
        qrv_req_send_done(sreq, status);
        return;
    }
    qrv_proto_send_sw_rdma_write_done(sreq);
}

void qrv_proto_fill_sw_rdma_write_done(qrv_proto_internal_op_t *op) noexcept
{
    // Sets the send word, the gather xmit callback and the release of the done packet on an
    // internal operation.
    op->super.send.opcode  = QRV_PROTO_OP_WORD_COPIED;
    op->super.send.xmit_sg = qrv_proto_xmit_sw_rdma_write_done;
    op->super.send.release = qrv_proto_release_sw_rndv_rdma_write_done;
}

void qrv_proto_send_sw_rdma_write_done(qrv_send_req_t *sreq) noexcept
{
    qrv_sreq_priv_t *priv       = qrv_sreq_priv(sreq);
    qrv_proto_conn_t *conn      = sreq->base.conn;
    // The done packet uses an internal operation from the endpoint's pool, because the request's
    // own operation is still being released. qrv_proto_release_sw_rndv_rdma_write_done returns it
    // to the pool.
    qrv_proto_internal_op_t *op = qrv_proto_internal_op_get(conn->ep);
    size_t head = qrv_proto_rndv_head(priv->remote_address, conn->channel->ep->alignment);

    // This operation has no reset handler.
    op->reset                                   = qrv_proto_internal_op_reset_none;
    op->sw_rdma_done.hdr.txnh.protoh.type_flags = QRV_PROTO_PACKET_RNDV_SW_RDMA_DONE |
                                                  QRV_PROTO_PACKET_FLAG_LF;
    op->sw_rdma_done.hdr.txnh.tid = priv->rndv.rtid;
    // The receiver's software key goes back with the done packet, under the receiver's transaction
    // id.
    op->sw_rdma_done.hdr.rkey     = priv->rkey;
    /* Never past the sender's own buffer. */
    op->sw_rdma_done.remainder    = qrv_min(head, priv->data_size);
    // The head bytes are the first bytes of the sender's data. Offset 0 of the sender's buffer
    // maps to the start of the receive buffer, before its aligned part.
    op->sw_rdma_done.address      = sreq->base.data.buffer.ptr;
    op->sw_rdma_done.sreq         = sreq;
    qrv_proto_fill_sw_rdma_write_done(op);
    qrv_proto_conn_send_op(conn, &op->super);
}

int qrv_proto_xmit_sw_rdma_write_done(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos,
                                      qrv_tl_send_spec_t *spec) noexcept
{
    qrv_proto_internal_op_t *iop = qrv_proto_internal_op(op);
    // One gather fragment: the done header, then the head bytes copied from the sender's buffer.
    // The transport's buffer must have room for both.
    char *buffer                 = static_cast<char *>(spec->sg_list[0].data);
    size_t head                  = iop->sw_rdma_done.remainder;

    memcpy(buffer, &iop->sw_rdma_done.hdr, sizeof(iop->sw_rdma_done.hdr));
    memcpy(buffer + sizeof(iop->sw_rdma_done.hdr), iop->sw_rdma_done.address, head);
    spec->sg_list[0].length = sizeof(iop->sw_rdma_done.hdr) + head;
    spec->num_sge           = 1;
    // The whole packet goes out in this single call.
    return 1;
}

void qrv_proto_release_sw_rndv_rdma_write_done(qrv_tl_send_op_t *op, qrv_error_t status) noexcept
{
    qrv_proto_internal_op_t *iop = qrv_proto_internal_op(op);
    // The internal operation is not the request's own operation, so the request is reached through
    // the pointer stored in it.
    qrv_send_req_t *sreq         = iop->sw_rdma_done.sreq;

    // The order is: release the region, complete the request, then return the operation to the
    // pool. The request is no longer reachable through the operation after the put.
    qrv_proto_sreq_clear_mem_region(sreq);
    qrv_req_send_done(sreq, status);
    qrv_mpool_put(iop);
}

/* ---- receiver ---- */

/* The region of a receive buffer for the rendezvous, or null. */
static qrv_mem_region_t *qrv_proto_rndv_recv_region(qrv_proto_conn_t *conn,
                                                    const qrv_tl_ep_t *tl_ep, void *buffer,
                                                    size_t size, int rdma_read)
{
    // Finds the region that registers a receive buffer for the rendezvous. A null result means no
    // key is offered.
    qrv_h context = qrv_proto_conn_context(conn);
    const qrv_mm_t *mm;

    qrv_assert_always(tl_ep->reg_mm != nullptr);
    // Buffers below the zero-copy threshold are never registered for a rendezvous.
    if (size < tl_ep->zcopy_thresh) {
        return nullptr;
    }
    mm = tl_ep->reg_mm->mm;
    // A read of up to max_odp_size bytes can map the buffer on demand, when the memory domain
    // offers that.
    if (rdma_read && (size <= tl_ep->max_odp_size) && (mm->map_odp_region != nullptr)) {
        return mm->map_odp_region(context, (void *)tl_ep, buffer, size);
    }
    // Otherwise a mapped region is looked up under the hard zero-copy threshold. On-demand mapping
    // is allowed when the size fits max_odp_size.
    return qrv_mem_find_mapped_region(context, buffer, size, tl_ep->reg_mm,
                                      tl_ep->hard_zcopy_thresh, tl_ep->max_odp_size >= size);
}

void qrv_proto_reply_to_rts(qrv_proto_conn_t *conn, qrv_recv_req_t *rreq, qrv_tid_t tid,
                            const qrv_proto_rndv_sge_t *send_sg) noexcept
{
    // The receiver's answer to an RTS, in one of three forms. It reads the sender's buffer by
    // RDMA, or offers its own buffer's key for the sender to write, or answers without a key so
    // the data comes as messages.
    qrv_tl_ep_t *tl_ep     = conn->channel->ep;
    qrv_rreq_priv_t *priv  = qrv_rreq_priv(rreq);
    char *buffer           = static_cast<char *>(rreq->base.data.buffer.ptr);
    size_t size            = rreq->base.data.buffer.length;
    int has_key            = send_sg->remote.key != QRV_PROTO_RNDV_NO_KEY;
    qrv_proto_rndv_sge_t recv_sg = qrv_proto_rndv_no_sge;
    qrv_mem_region_t *region     = nullptr;
    size_t head;
    int can_read, rdma_read;

    /* A read of nothing (an empty receive buffer) is answered without a key:
     * the receive path then truncates the data that comes as messages. */
    can_read  = has_key && (tl_ep->flags & QRV_TL_EP_FLAG_ZCOPY_RDMA) &&
                (rreq->base.data_type == QRV_REQ_DATA_BUFFER) &&
                (qrv_min(size, (size_t)send_sg->length) > 0);
    // A read is chosen only when this transport does not ask for the data phase to be done by RDMA
    // write.
    rdma_read = can_read && !(tl_ep->flags & QRV_TL_EP_FLAG_RNDV_RDMA_WRITE);

    // A key is only offered for a contiguous buffer. It is offered on a transport with hardware
    // RDMA, or with software RDMA when the sender offered a key.
    if ((rreq->base.data_type == QRV_REQ_DATA_BUFFER) &&
        ((tl_ep->flags & (QRV_TL_EP_FLAG_BCOPY_RDMA | QRV_TL_EP_FLAG_ZCOPY_RDMA)) ||
         ((tl_ep->rndv_sw_rdma_mask != 0) && has_key))) {
        // A read without a local key needs no region, so none is looked up.
        if (rdma_read && !(tl_ep->flags & QRV_TL_EP_FLAG_NEED_LKEY)) {
            priv->mem_region = nullptr;
            qrv_proto_send_rndv_rdma_read(conn, tid, rreq, send_sg);
            return;
        }
        region = qrv_proto_rndv_recv_region(conn, tl_ep, buffer, size, rdma_read);
        if ((region == nullptr) && can_read && !(tl_ep->flags & QRV_TL_EP_FLAG_NEED_LKEY)) {
            /* A write was asked for, but this buffer cannot be offered to
             * one: reading the sender's buffer still moves the data in one
             * copy, where an answer without a key would send it as messages. */
            priv->mem_region = nullptr;
            qrv_proto_send_rndv_rdma_read(conn, tid, rreq, send_sg);
            return;
        }
    }

    // The region may be null here, which leads to an answer without a key.
    priv->mem_region = region;
    if (region != nullptr) {
        // The hold keeps the region for the whole rendezvous. Each end path releases it through
        // qrv_proto_rreq_release_mem_region.
        qrv_mem_region_hold(region);
        // A read that needs a local key runs here, with the region that was found.
        if (rdma_read) {
            qrv_proto_send_rndv_rdma_read(conn, tid, rreq, send_sg);
            return;
        }

        recv_sg.address = (uint64_t)(uintptr_t)buffer;
        if (tl_ep->flags & QRV_TL_EP_FLAG_RELATIVE_REMOTE_ADDR) {
            recv_sg.address -= (uint64_t)(uintptr_t)region->start;
        }
        // A hardware key covers the whole receive buffer. The sender clips to this length in
        // qrv_proto_send_rndv_data.
        if (tl_ep->rndv_sw_rdma_mask == 0) {
            recv_sg.length     = size;
            recv_sg.remote.key = qrv_tl_ep_get_rkey(tl_ep, region);
        } else {
            /* A software key covers the aligned part; the head comes in the
             * done packet. With no aligned part there is nothing to offer. */
            head           = qrv_proto_rndv_head((uintptr_t)buffer, tl_ep->alignment);
            recv_sg.length = qrv_min((size_t)send_sg->length, size);
            if (recv_sg.length > head) {
                recv_sg.address += head;
                recv_sg.length  -= head;
                // The transport fills the key for the aligned part only. The address and length
                // are then put back so that the sender sees the whole buffer and works out the
                // same head. Example: misalignment 3 with alignment 8 and length 100 asks for a
                // key over 95 bytes at address + 5, then answers with the address and 100.
                if (tl_ep->tl->channel_get_remote_data(conn->channel, region, &recv_sg) ==
                    QRV_OK) {
                    recv_sg.address -= head;
                    recv_sg.length  += head;
                    goto send_resp;
                }
            }
            // With no aligned part or no key from the transport, the held region is released and
            // the answer carries no key.
            qrv_proto_rreq_release_mem_region(conn, rreq);
            recv_sg = qrv_proto_rndv_no_sge;
        }
    }

send_resp:
    // The receive request goes on a transaction so that later data or done packets can find it by
    // its transaction id.
    qrv_proto_rreq_set_txn(conn->ep, rreq);
    qrv_proto_send_rts_response(conn, tid, rreq, send_sg, &recv_sg);
}

void qrv_proto_fill_rts_response(qrv_proto_internal_op_t *op, qrv_tid_t tid, int wakeup,
                                 qrv_recv_req_t *rreq) noexcept
{
    qrv_proto_rts_resp_header_t *resph = &op->generic.rtsresph;

    // The wakeup flag asks the transport to wake the peer.
    qrv_proto_fill_simple_internal_op(op, wakeup ? QRV_TL_SEND_FLAG_WAKEUP : 0);
    // The reset handler runs when the operation must go out on another transport.
    op->reset                     = qrv_proto_internal_op_reset_rts_response;
    op->generic.size              = sizeof(*resph);
    resph->txnh.protoh.type_flags = QRV_PROTO_PACKET_RNDV_RESP | QRV_PROTO_PACKET_FLAG_LF;
    resph->txnh.tid               = tid;
    // The receiver's own transaction id goes in the header. The sender keeps it as priv->rndv.rtid
    // for its data and done packets.
    resph->rtid                   = qrv_rreq_priv(rreq)->txn.tid;
}

void qrv_proto_send_rts_response(qrv_proto_conn_t *conn, qrv_tid_t tid, qrv_recv_req_t *rreq,
                                 const qrv_proto_rndv_sge_t *send_sg,
                                 const qrv_proto_rndv_sge_t *recv_sg) noexcept
{
    qrv_proto_internal_op_t *op = qrv_proto_internal_op_get(conn->ep);

    QRV_INSTRUMENT_RECORD(rreq, 0);
    // Only large transfers set the wakeup flag: a sender length of rndv_wakeup_thresh bytes or
    // more.
    qrv_proto_fill_rts_response(op, tid, send_sg->length >= conn->channel->ep->rndv_wakeup_thresh,
                                rreq);
    memcpy(&op->generic.rtsresph.sg, recv_sg, sizeof(*recv_sg));
    qrv_proto_conn_send_op(conn, &op->super);
}

/* A key made for the old transport means nothing on the new one: the data
 * comes as messages. */
void qrv_proto_internal_op_reset_rts_response(qrv_proto_conn_t *conn,
                                              qrv_proto_internal_op_t *op) noexcept
{
    // The receive request is found again by the receiver's transaction id stored in the header.
    qrv_proto_txn_t *txn = qrv_proto_ep_find_txn(conn->ep, op->generic.rtsresph.rtid);

    qrv_assert_always(txn != nullptr);
    qrv_proto_rreq_release_mem_region(conn, qrv_rreq_from_txn(txn));
    memcpy(&op->generic.rtsresph.sg, &qrv_proto_rndv_no_sge, sizeof(qrv_proto_rndv_no_sge));
}

void qrv_proto_send_rndv_rdma_read(qrv_proto_conn_t *conn, qrv_tid_t tid, qrv_recv_req_t *rreq,
                                   const qrv_proto_rndv_sge_t *send_sg) noexcept
{
    // The send scatter entry is copied into the internal operation, so every xmit call reads it
    // from there.
    qrv_proto_internal_op_t *op = qrv_proto_internal_op_get(conn->ep);

    op->super.send.opcode       = QRV_PROTO_OP_WORD_RNDV_RDMA_READ;
    op->super.send.xmit_sg      = qrv_proto_xmit_rndv_rdma_read;
    op->super.send.release      = qrv_proto_release_rndv_rdma_read;
    op->reset                   = qrv_proto_internal_op_reset_rndv_rdma_read;
    op->rndv_rdma_read.conn     = conn;
    op->rndv_rdma_read.rreq     = rreq;
    op->rndv_rdma_read.txn_id   = tid;
    memcpy(&op->rndv_rdma_read.send_sg, send_sg, sizeof(*send_sg));
    QRV_INSTRUMENT_RECORD(rreq, 0);
    qrv_proto_conn_send_op(conn, &op->super);
}

int qrv_proto_xmit_rndv_rdma_read(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos,
                                  qrv_tl_send_spec_t *spec) noexcept
{
    qrv_proto_internal_op_t *iop = qrv_proto_internal_op(op);
    qrv_recv_req_t *rreq         = iop->rndv_rdma_read.rreq;
    const qrv_tl_ep_t *tl_ep     = iop->rndv_rdma_read.conn->channel->ep;
    char *buffer                 = static_cast<char *>(rreq->base.data.buffer.ptr);
    // A read never takes more than the receive buffer holds. Any excess is reported as truncation
    // when the receive completes.
    size_t total  = qrv_min((size_t)iop->rndv_rdma_read.send_sg.length,
                            rreq->base.data.buffer.length);
    size_t offset = pos->offset;
    size_t length;

    qrv_assert_always(rreq->base.data_type == QRV_REQ_DATA_BUFFER);
    // Example: a local buffer misaligned by 16 with alignment 64 and MTU 4096 limits the first
    // read to 4080 bytes. After that only max_zcopy_rdma and the bytes left limit each read.
    if (offset == 0) {
        /* Later fragments land on aligned local addresses. */
        length = qrv_min(qrv_proto_rndv_first_limit(
                                 tl_ep, tl_ep->max_zcopy_rdma,
                                 qrv_proto_rndv_misalignment((uintptr_t)buffer, tl_ep->alignment)),
                         total);
    } else {
        length = qrv_min(total - offset, tl_ep->max_zcopy_rdma);
    }
    QRV_INSTRUMENT_RECORD(rreq, length);

    spec->remote.key            = iop->rndv_rdma_read.send_sg.remote.key;
    spec->remote_vaddr          = iop->rndv_rdma_read.send_sg.address + offset;
    spec->num_sge               = 1;
    spec->sg_list[0].length     = length;
    spec->sg_list[0].data       = buffer + offset;
    // The region is null when the transport needs no local key.
    spec->sg_list[0].mem_region = qrv_rreq_priv(rreq)->mem_region;
    pos->offset                += length;
    return (pos->offset >= total) ? QRV_PROTO_PACKET_FLAG_LF : 0;
}

/* Completes with status unless the read failed, and reports truncation. */
static void qrv_proto_rndv_rdma_recv_done(qrv_recv_req_t *rreq, qrv_error_t status)
{
    // Ends an RDMA receive. It releases the held region and sets the actual length. Example: a
    // sender length of 1000 into a 600-byte buffer gives 600 and QRV_ERR_MESSAGE_TRUNCATED. An
    // earlier error status is kept as it is.
    size_t size = rreq->base.data.buffer.length;

    QRV_INSTRUMENT_RECORD(rreq, 0);
    qrv_proto_rreq_release_mem_region(rreq->completion.source, rreq);
    qrv_assert_always(rreq->base.data_type == QRV_REQ_DATA_BUFFER);
    if (size < rreq->completion.sender_len) {
        rreq->completion.actual_len = size;
        if (status == QRV_OK) {
            status = QRV_ERR_MESSAGE_TRUNCATED;
        }
    } else {
        rreq->completion.actual_len = rreq->completion.sender_len;
    }
    qrv_req_recv_done(rreq, status);
}

/* The sender is answered also after a failed read: it would otherwise hold
 * its buffer for ever. */
void qrv_proto_release_rndv_rdma_read(qrv_tl_send_op_t *op, qrv_error_t status) noexcept
{
    qrv_proto_internal_op_t *iop = qrv_proto_internal_op(op);
    qrv_recv_req_t *rreq         = iop->rndv_rdma_read.rreq;

    if (status != QRV_OK) {
        qrv_debug("rreq %p: rendezvous read failed: %s", (void *)rreq, qrv_error_string(status));
    }
    // RNDV_RECV_DONE goes under the sender's transaction id. Then the receive completes, and last
    // the operation goes back to the pool.
    qrv_proto_send_transaction(rreq->completion.source, QRV_PROTO_PACKET_RNDV_RECV_DONE,
                               iop->rndv_rdma_read.txn_id);
    qrv_proto_rndv_rdma_recv_done(rreq, status);
    qrv_mpool_put(iop);
}

/* The new transport may not read the sender's buffer: ask for messages. */
void qrv_proto_internal_op_reset_rndv_rdma_read(qrv_proto_conn_t *conn,
                                                qrv_proto_internal_op_t *op) noexcept
{
    // Turns the queued read into an RTS response without a key. The receive request goes back on a
    // transaction so that the data messages can find it.
    qrv_recv_req_t *rreq = op->rndv_rdma_read.rreq;
    qrv_tid_t txn_id     = op->rndv_rdma_read.txn_id;

    qrv_proto_rreq_release_mem_region(conn, rreq);
    qrv_proto_rreq_set_txn(conn->ep, rreq);
    // The response is sent without the wakeup flag.
    qrv_proto_fill_rts_response(op, txn_id, 0, rreq);
    memcpy(&op->generic.rtsresph.sg, &qrv_proto_rndv_no_sge, sizeof(qrv_proto_rndv_no_sge));
}

void qrv_proto_complete_rndv_rdma_recv(qrv_recv_req_t *rreq) noexcept
{
    // Completes an RDMA receive with success. Truncation is still reported by
    // qrv_proto_rndv_rdma_recv_done.
    qrv_proto_rndv_rdma_recv_done(rreq, QRV_OK);
}

/* ---- the data phase by RDMA write ---- */

constexpr unsigned QRV_PROTO_RNDV_WRITE_WORD = QRV_TL_SEND_OP_RDMA_WRITE |
                                               QRV_TL_SEND_FLAG_SIGNAL | QRV_TL_SEND_FLAG_SYNC;
// The zero-copy write word is the same word with the zero-copy flag added.
constexpr unsigned QRV_PROTO_RNDV_WRITE_ZCOPY_WORD = QRV_PROTO_RNDV_WRITE_WORD |
                                                     QRV_TL_SEND_FLAG_ZCOPY;
// These asserts fix the numeric value of the combined words, so a change to any flag's value stops
// the build.
static_assert(QRV_PROTO_RNDV_WRITE_WORD == 0x96, "rendezvous write word");
static_assert(QRV_PROTO_RNDV_WRITE_ZCOPY_WORD == 0xd6, "zero-copy rendezvous write word");

// The rendezvous write table. Entries 0 to 2 copy a buffer, a stream or an iov into transport
// buffers, and entry 3 is left empty. Entry 4 points the buffer class at the user buffer, entries
// 5 and 6 repeat the copying stream and iov forms, and entry 7 is the software-key write.
const qrv_tl_send_t qrv_proto_rndv_rdma_write_funcs[8] = {
    {QRV_PROTO_RNDV_WRITE_WORD, {qrv_proto_rndv_rdma_write_buf_long},
     qrv_proto_send_release_rndv_rdma_write},
    {QRV_PROTO_RNDV_WRITE_WORD, {qrv_proto_rndv_rdma_write_stream_long},
     qrv_proto_send_release_rndv_rdma_write},
    {QRV_PROTO_RNDV_WRITE_WORD | QRV_PROTO_SEND_FLAG_IOV, {qrv_proto_rndv_rdma_write_iov_long},
     qrv_proto_send_release_rndv_rdma_write},
    {0, {nullptr}, nullptr},
    {QRV_PROTO_RNDV_WRITE_ZCOPY_WORD, {qrv_proto_rndv_rdma_write_buf_long_zcopy},
     qrv_proto_send_release_rndv_rdma_write_zcopy},
    {QRV_PROTO_RNDV_WRITE_WORD, {qrv_proto_rndv_rdma_write_stream_long},
     qrv_proto_send_release_rndv_rdma_write},
    {QRV_PROTO_RNDV_WRITE_WORD | QRV_PROTO_SEND_FLAG_IOV, {qrv_proto_rndv_rdma_write_iov_long},
     qrv_proto_send_release_rndv_rdma_write},
    {QRV_PROTO_RNDV_WRITE_ZCOPY_WORD, {qrv_proto_rndv_sw_rdma_write_buf_long_zcopy},
     qrv_proto_send_release_sw_rndv_rdma_write_zcopy},
};
