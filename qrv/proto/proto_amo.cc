// Hardware atomics through a transport buffer, and the software atomic
// packets that the peer's receive path applies.
#include "qrv/proto/proto_amo.h"

#include <string.h>

#include "qrv/util/debug/log.h"
#include "qrv/util/sys/compiler.h"

// Operand width in bytes from the order: order 2 gives 1 << 2 = 4 and order 3 gives 8. The
// packers, the release and the header check all use it, so they agree on one width.
static inline size_t qrv_proto_atomic_size(const qrv_send_req_t *sreq)
{
    return (size_t)1 << sreq->op.atomic.order;
}

/* The swap operand (the request's data, one operand long) into dest. */
static size_t qrv_proto_atomic_pack_operand(qrv_send_req_t *sreq, void *dest)
{
    // For buffer data the copy stops at the operand width or the buffer's length, whichever is
    // smaller: a 2-byte buffer with order 3 copies and returns 2. The stream and iov paths pass
    // the width as the limit and return what the frag helper copied. The iov path starts from a
    // freshly initialised position.
    size_t size = qrv_proto_atomic_size(sreq);
    qrv_frag_pos_t pos;

    switch (sreq->base.data_type) {
    case QRV_REQ_DATA_BUFFER:
        size = qrv_min(size, sreq->base.data.buffer.length);
        memcpy(dest, sreq->base.data.buffer.ptr, size);
        return size;
    case QRV_REQ_DATA_STREAM:
        return qrv_frag_copy_stream_to_mem(dest, size, &sreq->base);
    default:
        qrv_frag_pos_init(&pos);
        return qrv_frag_copy_iov_to_mem(dest, size, &sreq->base, &pos);
    }
}

// Sets the remote half shared by every hardware operation. compare_add takes the request's value:
// the addend for fetch-and-add, the compare value for compare-and-swap. The peer's atomic key is
// looked up through the connection's current channel from remote_mkey.
static inline void qrv_proto_atomic_remote(qrv_send_req_t *sreq, qrv_tl_send_spec_t *spec)
{
    spec->compare_add  = sreq->op.atomic.value;
    spec->remote_vaddr = sreq->op.atomic.remote_vaddr;
    spec->remote.key   = qrv_tl_channel_get_peer_atomic_rkey(sreq->base.conn->channel,
                                                             sreq->op.atomic.remote_mkey);
}

/* ---- hardware ---- */

int qrv_proto_rdma_atomic_fadd(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos,
                               qrv_tl_send_spec_t *spec) noexcept
{
    qrv_send_req_t *sreq = qrv_sreq_from_op(op);

    qrv_proto_atomic_remote(sreq, spec);
    // One scatter entry of operand width with no memory region. The transport supplies
    // sg_list[0].data, and that pointer is kept as tl_buffer so the release can read the fetched
    // old value from it.
    spec->num_sge                  = 1;
    spec->sg_list[0].length        = qrv_proto_atomic_size(sreq);
    spec->sg_list[0].mem_region    = nullptr;
    qrv_sreq_priv(sreq)->tl_buffer = spec->sg_list[0].data;   /* the old value lands here */
    return QRV_PROTO_PACKET_FLAG_LF;
}

static int qrv_proto_rdma_atomic_cswap(qrv_tl_send_op_t *op, qrv_tl_send_spec_t *spec)
{
    qrv_send_req_t *sreq = qrv_sreq_from_op(op);

    qrv_proto_atomic_remote(sreq, spec);
    spec->num_sge                  = 1;
    // Unlike fetch-and-add, the transport buffer first receives the swap operand. The length is
    // what was packed, so buffer-typed data shorter than the width gives a shorter entry.
    spec->sg_list[0].length        = qrv_proto_atomic_pack_operand(sreq, spec->sg_list[0].data);
    spec->sg_list[0].mem_region    = nullptr;
    qrv_sreq_priv(sreq)->tl_buffer = spec->sg_list[0].data;
    return QRV_PROTO_PACKET_FLAG_LF;
}

int qrv_proto_rdma_atomic_cswap_buf_inline(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos,
                                           qrv_tl_send_spec_t *spec) noexcept
{
    // The buffer, stream and iov entry points share one body; pack_operand picks the copy by the
    // request's data_type.
    return qrv_proto_rdma_atomic_cswap(op, spec);
}

int qrv_proto_rdma_atomic_cswap_stream_inline(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos,
                                              qrv_tl_send_spec_t *spec) noexcept
{
    return qrv_proto_rdma_atomic_cswap(op, spec);
}

int qrv_proto_rdma_atomic_cswap_iov_inline(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos,
                                           qrv_tl_send_spec_t *spec) noexcept
{
    return qrv_proto_rdma_atomic_cswap(op, spec);
}

/* Also after a failure: whatever the buffer holds, as a transport leaves it. */
void qrv_proto_rdma_release_atomic(qrv_tl_send_op_t *op, qrv_error_t status) noexcept
{
    qrv_send_req_t *sreq = qrv_sreq_from_op(op);
    qrv_frag_pos_t pos;

    // The old value is copied from offset zero of the request's data, one operand wide, before
    // qrv_req_send_done. The data therefore holds it by the time completion is reported.
    qrv_frag_pos_init(&pos);
    qrv_frag_copy_from_mem(&sreq->base, &pos, qrv_sreq_priv(sreq)->tl_buffer,
                           qrv_proto_atomic_size(sreq));
    qrv_req_send_done(sreq, status);
}

/* ---- software ---- */

size_t qrv_proto_send_atomic_add(qrv_tl_send_op_t *op, void *dest,
                                 qrv_tl_send_spec_t *spec) noexcept
{
    qrv_send_req_t *sreq = qrv_sreq_from_op(op);
    size_t size          = qrv_proto_atomic_size(sreq);
    qrv_proto_put_header_t puth;

    qrv_log(QRV_LOG_LEVEL_TRACE_FUNC, "%s(sreq=%p buffer=%p)", __func__, (void *)sreq, dest);
    // ATOMIC_ADD uses a put header with no transaction id: nothing answers it, so nothing has to
    // be matched.
    puth.protoh.type_flags = QRV_PROTO_PACKET_ATOMIC_ADD | QRV_PROTO_PACKET_FLAG_LF;
    puth.address           = sreq->op.atomic.remote_vaddr;
    memcpy(dest, &puth, sizeof(puth));
    /* The operand's low-order bytes on the supported (little-endian) hosts. */
    memcpy((char *)dest + sizeof(puth), &sreq->op.atomic.value, size);
    // For order 3 the packet is sizeof(puth) + 8 bytes.
    return sizeof(puth) + size;
}

/* {type, tid, address}: the header of the fetching kinds. */
static void qrv_proto_atomic_header(qrv_send_req_t *sreq, unsigned type, void *dest)
{
    qrv_proto_atomic_header_t atomh;

    // Any request whose data size differs from the operand width stops here. For example,
    // data_size 4 with order 3 (8 bytes) fails the check.
    qrv_assertv_always(qrv_sreq_priv(sreq)->data_size == qrv_proto_atomic_size(sreq),
                       "data_size=%zu order=%u", qrv_sreq_priv(sreq)->data_size,
                       (unsigned)sreq->op.atomic.order);
    // type and the LF flag share the single type_flags byte, hence the narrowing cast.
    atomh.txnh.protoh.type_flags = (uint8_t)(type | QRV_PROTO_PACKET_FLAG_LF);
    // The request's transaction id goes into the header, so the ATOMIC_RESP answer can be tied
    // back to this request.
    atomh.txnh.tid               = qrv_sreq_priv(sreq)->txn.tid;
    atomh.address                = sreq->op.atomic.remote_vaddr;
    memcpy(dest, &atomh, sizeof(atomh));
}

size_t qrv_proto_send_atomic_fadd(qrv_tl_send_op_t *op, void *dest,
                                  qrv_tl_send_spec_t *spec) noexcept
{
    qrv_send_req_t *sreq = qrv_sreq_from_op(op);
    size_t size          = qrv_proto_atomic_size(sreq);

    qrv_log(QRV_LOG_LEVEL_TRACE_FUNC, "%s(sreq=%p buffer=%p)", __func__, (void *)sreq, dest);
    qrv_proto_atomic_header(sreq, QRV_PROTO_PACKET_ATOMIC_FADD, dest);
    memcpy((char *)dest + sizeof(qrv_proto_atomic_header_t), &sreq->op.atomic.value, size);
    return sizeof(qrv_proto_atomic_header_t) + size;
}

static size_t qrv_proto_send_atomic_cswap(qrv_tl_send_op_t *op, void *dest)
{
    qrv_send_req_t *sreq = qrv_sreq_from_op(op);
    size_t size          = qrv_proto_atomic_size(sreq);
    // Layout: header, then the compare operand (value), then the swap operand (the request's
    // data), each size bytes wide. With order 3 that is header + 16.
    char *operands       = (char *)dest + sizeof(qrv_proto_atomic_header_t);

    qrv_proto_atomic_header(sreq, QRV_PROTO_PACKET_ATOMIC_CSWAP, dest);
    memcpy(operands, &sreq->op.atomic.value, size);   /* compare */
    qrv_proto_atomic_pack_operand(sreq, operands + size);   /* swap */
    return sizeof(qrv_proto_atomic_header_t) + 2 * size;
}

size_t qrv_proto_send_atomic_cswap_buf_inline(qrv_tl_send_op_t *op, void *dest,
                                              qrv_tl_send_spec_t *spec) noexcept
{
    qrv_log(QRV_LOG_LEVEL_TRACE_FUNC, "%s(sreq=%p buffer=%p)", __func__,
            (void *)qrv_sreq_from_op(op), dest);
    // The three cswap variants differ only in their trace line.
    return qrv_proto_send_atomic_cswap(op, dest);
}

size_t qrv_proto_send_atomic_cswap_stream_inline(qrv_tl_send_op_t *op, void *dest,
                                                 qrv_tl_send_spec_t *spec) noexcept
{
    qrv_log(QRV_LOG_LEVEL_TRACE_FUNC, "%s(sreq=%p buffer=%p)", __func__,
            (void *)qrv_sreq_from_op(op), dest);
    return qrv_proto_send_atomic_cswap(op, dest);
}

size_t qrv_proto_send_atomic_cswap_iov_inline(qrv_tl_send_op_t *op, void *dest,
                                              qrv_tl_send_spec_t *spec) noexcept
{
    qrv_log(QRV_LOG_LEVEL_TRACE_FUNC, "%s(sreq=%p buffer=%p)", __func__,
            (void *)qrv_sreq_from_op(op), dest);
    return qrv_proto_send_atomic_cswap(op, dest);
}
