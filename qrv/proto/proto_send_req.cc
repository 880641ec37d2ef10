// The send entry: validation, the choice of a request's send function,
// queueing, cancellation, and the re-posting of requests after their
// connection moved to another transport.
#include <stdio.h>
#include <string.h>

#include "qrv_build_config.h"
#include "qrv/core/mem_lookup.h"
#include "qrv/core/qrv.h"
#include "qrv/proto/proto_send.h"
#include "qrv/proto/proto_send_table.h"
#include "qrv/util/debug/instrument.h"
#include "qrv/util/debug/log.h"

// Size of the trace description buffer; an I/O vector's description stops once the buffer is full.
#define QRV_SREQ_DATA_DESC_MAX 1024

// Read on each call, since a transport switch replaces the connection's channel.
static inline qrv_tl_ep_t *qrv_proto_conn_tl_ep(const qrv_proto_conn_t *conn)
{
    return conn->channel->ep;
}

// Atomic opcodes are those strictly between QRV_REQ_OP_AM and QRV_REQ_OP_LAST.
static inline int qrv_req_op_is_atomic(unsigned opcode)
{
    return (opcode > QRV_REQ_OP_AM) && (opcode < QRV_REQ_OP_LAST);
}

static inline int qrv_req_op_may_rndv(unsigned opcode)
{
    return (opcode == QRV_REQ_OP_SEND) || (opcode == QRV_REQ_OP_SEND_SYNC);
}

// The table is indexed by an xmit code built from data class, RDMA bit and opcode. An entry may be
// empty, which callers test with qrv_proto_send_func_is_empty.
static inline const qrv_tl_send_t *qrv_proto_send_func(unsigned xmit_code)
{
    return &qrv_proto_send_funcs[xmit_code];
}

/* ---- statistics and the trace line ---- */

static void qrv_stat_sreq(qrv_send_req_t *sreq)
{
    // One counter per opcode, in opcode order; the four atomic opcodes share one counter.
    static constexpr unsigned counters[QRV_REQ_OP_LAST] = {
        QRV_PROTO_CONN_STAT_SEND,   QRV_PROTO_CONN_STAT_SEND_SYNC, QRV_PROTO_CONN_STAT_PUT,
        QRV_PROTO_CONN_STAT_PUT_SYNC, QRV_PROTO_CONN_STAT_GET,     QRV_PROTO_CONN_STAT_AM,
        QRV_PROTO_CONN_STAT_ATOMIC, QRV_PROTO_CONN_STAT_ATOMIC,    QRV_PROTO_CONN_STAT_ATOMIC,
        QRV_PROTO_CONN_STAT_ATOMIC};

    // Runs before qrv_send_req_check, so an out-of-range opcode is skipped here instead of
    // indexing past the table.
    if ((unsigned)sreq->opcode < QRV_REQ_OP_LAST) {
        qrv_proto_conn_stat_add(sreq->base.conn, counters[sreq->opcode], 1);
    }
}

static void qrv_sreq_data_desc(qrv_send_req_t *sreq, char *buf, size_t max)
{
    size_t used;

    // buf stays empty unless a known data type fills it.
    buf[0] = '\0';
    switch (sreq->base.data_type) {
    case QRV_REQ_DATA_BUFFER:
        snprintf(buf, max, "buffer ptr %p len %zu", sreq->base.data.buffer.ptr,
                 sreq->base.data.buffer.length);
        break;
    case QRV_REQ_DATA_STREAM:
        snprintf(buf, max, "stream cb %p len %zu", (void *)sreq->base.data.stream.cb,
                 sreq->base.data.stream.length);
        break;
    case QRV_REQ_DATA_IOV:
        // snprintf returns the length it wanted, so used can pass max once the buffer is full; the
        // loop test then stops appending.
        used = (size_t)snprintf(buf, max, "iov:");
        for (unsigned i = 0; (i < sreq->base.data.iov.count) && (used < max); ++i) {
            used += (size_t)snprintf(buf + used, max - used, " (%p, %zu)",
                                     sreq->base.data.iov.vector[i].ptr,
                                     sreq->base.data.iov.vector[i].length);
        }
        break;
    default:
        break;
    }
}

static void qrv_sreq_debug_dump(qrv_send_req_t *sreq)
{
    char data[QRV_SREQ_DATA_DESC_MAX];
    const char *peer = sreq->base.conn->peer_name;
    // Read for every opcode but used only in the atomic cases.
    unsigned order   = sreq->op.atomic.order;
    uint64_t value   = sreq->op.atomic.value;

    // Returns before any formatting when request tracing is off.
    if (!qrv_log_is_enabled(QRV_LOG_LEVEL_TRACE_REQ)) {
        return;
    }
    qrv_sreq_data_desc(sreq, data, sizeof(data));
    // Order 0 keeps the low 8 bits (0xff), order 1 keeps 16 and order 2 keeps 32. Order 3 is left
    // whole, since its shift would be 64.
    if (order < 3) {
        value &= (1ull << (8u << order)) - 1;   /* the operand's width */
    }

    switch (sreq->opcode) {
    case QRV_REQ_OP_SEND:
    case QRV_REQ_OP_SEND_SYNC:
        qrv_trace_req("send %s %p to %s mq %u tag 0x%08x imm %u, %s",
                      (sreq->opcode == QRV_REQ_OP_SEND) ? "OP_SEND" : "OP_SEND_SYNC",
                      (void *)sreq, peer, (unsigned)sreq->base.mq->ctxid, sreq->op.send.tag,
                      sreq->op.send.imm_data, data);
        break;
    case QRV_REQ_OP_PUT:
    case QRV_REQ_OP_PUT_SYNC:
    case QRV_REQ_OP_GET:
        qrv_trace_req("send %s %p to %s remote_addr 0x%016lx, %s",
                      (sreq->opcode == QRV_REQ_OP_PUT)        ? "OP_PUT"
                      : (sreq->opcode == QRV_REQ_OP_PUT_SYNC) ? "OP_PUT_SYNC"
                                                              : "OP_GET",
                      (void *)sreq, peer, (unsigned long)sreq->op.mem.remote_vaddr, data);
        break;
    case QRV_REQ_OP_AM:
        qrv_trace_req("send OP_AM %p to %s hid %d imm %u, %s", (void *)sreq, peer,
                      (int)sreq->op.am.hid, sreq->op.am.imm_data, data);
        break;
    case QRV_REQ_OP_ATOMIC_ADD:
        qrv_trace_req("send OP_ATOMIC_ADD %p to %s order %u value %lu remote_addr 0x%016lx",
                      (void *)sreq, peer, order, (unsigned long)value,
                      (unsigned long)sreq->op.atomic.remote_vaddr);
        break;
    case QRV_REQ_OP_ATOMIC_FADD:
    case QRV_REQ_OP_ATOMIC_CSWAP:
        qrv_trace_req("send %s %p to %s order %u value %lu remote_addr 0x%016lx, %s",
                      (sreq->opcode == QRV_REQ_OP_ATOMIC_FADD) ? "OP_ATOMIC_FADD"
                                                               : "OP_ATOMIC_CSWAP",
                      (void *)sreq, peer, order, (unsigned long)value,
                      (unsigned long)sreq->op.atomic.remote_vaddr, data);
        break;
    case QRV_REQ_OP_ATOMIC_SWAP:
        qrv_trace_req("send OP_ATOMIC_SWAP %p to %s order %u remote_addr 0x%016lx, %s",
                      (void *)sreq, peer, order, (unsigned long)sreq->op.atomic.remote_vaddr,
                      data);
        break;
    default:
        break;
    }
}

/* ---- validation ---- */

/* The bytes of the request's data; the sum of an I/O vector's lengths. */
static size_t qrv_sreq_data_size(qrv_send_req_t *sreq)
{
    size_t size = 0;

    switch (sreq->base.data_type) {
    case QRV_REQ_DATA_BUFFER:
        return sreq->base.data.buffer.length;
    case QRV_REQ_DATA_STREAM:
        return sreq->base.data.stream.length;
    case QRV_REQ_DATA_IOV:
        // For example, lengths 4, 0 and 12 give 16.
        for (unsigned i = 0; i < sreq->base.data.iov.count; ++i) {
            size += sreq->base.data.iov.vector[i].length;
        }
        return size;
    default:
        qrv_fatal("invalid data type %d", (int)sreq->base.data_type);
    }
}

// Returns 1 when the request may be classified, or 0 after logging the first problem found.
static int qrv_send_req_check(qrv_send_req_t *sreq, size_t data_size)
{
    unsigned order = sreq->op.atomic.order;

    // repost sets the state back to NEW before sending again, so it passes this test.
    if (sreq->base.state != QRV_REQ_NEW) {
        qrv_error("send request state must be NEW");
        return 0;
    }
    if ((unsigned)sreq->opcode >= QRV_REQ_OP_LAST) {
        qrv_error("invalid send opcode: %d", (int)sreq->opcode);
        return 0;
    }
    // Order 0 to 3 selects operand widths of 1, 2, 4 and 8 bytes.
    if (qrv_req_op_is_atomic(sreq->opcode) && (order > 3)) {
        qrv_error("invalid atomic order %d, expected a value in 0..3", (int)order);
        return 0;
    }
    if (((sreq->opcode == QRV_REQ_OP_PUT) || (sreq->opcode == QRV_REQ_OP_PUT_SYNC) ||
         (sreq->opcode == QRV_REQ_OP_GET)) &&
        (sreq->op.mem.remote_mkey == nullptr)) {
        qrv_error("remote memory key cannot be NULL");
        return 0;
    }
    // These opcodes carry an operand of exactly 1 << order bytes, so order 2 requires 4 bytes.
    // ATOMIC_ADD is not checked here.
    if (((sreq->opcode == QRV_REQ_OP_ATOMIC_FADD) || (sreq->opcode == QRV_REQ_OP_ATOMIC_SWAP) ||
         (sreq->opcode == QRV_REQ_OP_ATOMIC_CSWAP)) &&
        (data_size != (1ul << order))) {
        qrv_error("invalid data size %zu, expected %d", data_size, 1 << order);
        return 0;
    }
    return 1;
}

/* ---- the choice of send function ---- */

static void qrv_proto_check_zcopy(qrv_proto_conn_t *conn, qrv_send_req_t *sreq, size_t size)
{
    // On success this stores a registered region and the endpoint's zero-copy flags in priv. On
    // any early return priv is untouched and the data is copied.
    qrv_tl_ep_t *tl_ep    = qrv_proto_conn_tl_ep(conn);
    qrv_sreq_priv_t *priv = qrv_sreq_priv(sreq);
    qrv_h context         = qrv_proto_conn_context(conn);
    void *address         = sreq->base.data.buffer.ptr;
    // The same three conditions qrv_proto_send_set_op tests for a rendezvous, minus the check for
    // a rendezvous send function.
    int may_rndv          = (size >= tl_ep->rndv_thresh) &&
                            !(sreq->flags & QRV_REQ_SEND_FLAG_NO_RNDV) &&
                            qrv_req_op_may_rndv(sreq->opcode);
    qrv_mem_region_t *region;

    qrv_assert(sreq->base.data_type == QRV_REQ_DATA_BUFFER);
    // Below the zero-copy threshold, or without a registration manager, nothing is registered.
    if ((size < tl_ep->zcopy_thresh) || (tl_ep->reg_mm == nullptr)) {
        return;
    }
    /* A waiting sender's buffer is only worth registering for a rendezvous. */
    if ((sreq->flags & QRV_REQ_SEND_FLAG_WAIT) &&
        ((size < tl_ep->rndv_thresh) || !qrv_req_op_may_rndv(sreq->opcode))) {
        return;
    }

    /* A manager without on-demand paging registers through the cache. */
    if (((tl_ep->flags & QRV_TL_EP_FLAG_ZCOPY_RDMA) && may_rndv) || (size > tl_ep->max_odp_size) ||
        (tl_ep->reg_mm->mm->map_odp_region == nullptr)) {
        // The last argument tells the lookup whether the size is still within the on-demand paging
        // limit.
        region = qrv_mem_find_mapped_region(context, address, size, tl_ep->reg_mm,
                                            tl_ep->hard_zcopy_thresh,
                                            tl_ep->max_odp_size >= size);
    } else {
        region = tl_ep->reg_mm->mm->map_odp_region(context, tl_ep, address, size);
    }
    // Without a region the request stays a copying send.
    if (region == nullptr) {
        return;
    }

    // A returned region must have a valid mapping for this manager, checked even without debug
    // asserts.
    qrv_assertv_always(qrv_get_region_mapping(tl_ep->reg_mm, region)->use_count &
                           QRV_MM_MAPPING_VALID,
                       "region=%s", qrv_mem_region_short_desc(region));
    priv->mem_region  = region;
    // Only the two zero-copy bits are taken. The short and long class choices test ZCOPY_SEND, and
    // qrv_proto_send_set_op tests ZCOPY_RDMA for a rendezvous hold.
    priv->flags      |= tl_ep->flags & (QRV_TL_EP_FLAG_ZCOPY_SEND | QRV_TL_EP_FLAG_ZCOPY_RDMA);
    qrv_trace_req("req %p is zcopy with mem region %s flags %u", (void *)sreq,
                  qrv_mem_region_short_desc(region),
                  priv->flags & (QRV_TL_EP_FLAG_ZCOPY_SEND | QRV_TL_EP_FLAG_ZCOPY_RDMA));
}

/*
 * The transport's remote access is used only where a send function for it
 * exists; otherwise the operation goes as protocol packets, which every
 * transport carries.
 */
static unsigned qrv_proto_send_rdma_bit(qrv_proto_conn_t *conn, qrv_send_req_t *sreq)
{
    unsigned opcode = sreq->opcode;
    unsigned order  = sreq->op.atomic.order;

    // No RDMA on the connection, or no RDMA buf_inline function for this opcode, gives 0 at once.
    if (!conn->rdma_flag ||
        qrv_proto_send_func_is_empty(qrv_proto_send_func(
            qrv_proto_xmit_code(QRV_PROTO_DATA_buf_inline, QRV_PROTO_XMIT_RDMA, opcode)))) {
        return 0;
    }
    if (!qrv_req_op_is_atomic(opcode)) {
        return QRV_PROTO_XMIT_RDMA;
    }
    /* A hardware atomic needs the operand width, the operation and an
     * aligned target; any other goes as a software atomic. */
    if ((conn->atomic_flags & (1u << order)) && (conn->atomic_flags & (1u << (opcode + 2))) &&
        !(sreq->op.atomic.remote_vaddr & ((1ull << order) - 1))) {
        return QRV_PROTO_XMIT_RDMA;
    }
    return 0;
}

// Any type other than buffer or stream is taken as an I/O vector.
static qrv_proto_data_class_t qrv_proto_inline_class(qrv_req_data_type_t type)
{
    return (type == QRV_REQ_DATA_BUFFER)   ? QRV_PROTO_DATA_buf_inline
           : (type == QRV_REQ_DATA_STREAM) ? QRV_PROTO_DATA_stream_inline
                                           : QRV_PROTO_DATA_iov_inline;
}

static qrv_proto_data_class_t qrv_proto_short_class(qrv_send_req_t *sreq)
{
    switch (sreq->base.data_type) {
    case QRV_REQ_DATA_BUFFER:
        return (qrv_sreq_priv(sreq)->flags & QRV_TL_EP_FLAG_ZCOPY_SEND)
                   ? QRV_PROTO_DATA_buf_short_zcopy
                   : QRV_PROTO_DATA_buf_short;
    case QRV_REQ_DATA_STREAM:
        return QRV_PROTO_DATA_stream_short;
    default:
        return QRV_PROTO_DATA_iov_short;
    }
}

static qrv_proto_data_class_t qrv_proto_long_class(qrv_send_req_t *sreq)
{
    switch (sreq->base.data_type) {
    case QRV_REQ_DATA_BUFFER:
        return (qrv_sreq_priv(sreq)->flags & QRV_TL_EP_FLAG_ZCOPY_SEND)
                   ? QRV_PROTO_DATA_buf_long_zcopy
                   : QRV_PROTO_DATA_buf_long;
    case QRV_REQ_DATA_STREAM:
        return QRV_PROTO_DATA_stream_long;
    default:
        return QRV_PROTO_DATA_iov_long;
    }
}

/*
 * Chooses the request's send function for the connection's current channel.
 * A request for which no send function exists is refused here, before
 * anything is queued or held: QRV_ERR_UNSUPPORTED for an operation this
 * library does not send yet, QRV_ERR_INVALID_PARAM for an atomic whose data
 * does not fit the channel's inline room.
 */
static qrv_error_t qrv_proto_send_set_op(qrv_send_req_t *sreq, qrv_proto_conn_t *conn,
                                         size_t size)
{
    qrv_sreq_priv_t *priv = qrv_sreq_priv(sreq);
    qrv_tl_ep_t *tl_ep    = qrv_proto_conn_tl_ep(conn);
    unsigned opcode       = sreq->opcode;
    unsigned rdma         = qrv_proto_send_rdma_bit(conn, sreq);
    int may_rndv          = 1;
    unsigned xmit_code, rndv_code;
    qrv_proto_data_class_t data_class;
    size_t max_short;

    // Reset on each classification, so a re-posted request starts from nothing.
    priv->mem_region = nullptr;
    priv->flags      = 0;
    priv->data_size  = size;

    if (size <= conn->max_inline_data) {
        data_class = qrv_proto_inline_class(sreq->base.data_type);
        /* Buffer and I/O-vector data of inline size never go by rendezvous. */
        may_rndv   = (sreq->base.data_type == QRV_REQ_DATA_STREAM);
    } else {
        // While the connection's transport is not marked valid, an oversized atomic is not refused
        // here and continues to the short or long classes.
        if (qrv_req_op_is_atomic(opcode) &&
            (conn->switch_status & QRV_PROTO_CONN_TRANSPORT_VALID)) {
            qrv_error("atomic data of %zu bytes exceeds the inline limit %zu of %s", size,
                      conn->max_inline_data, conn->peer_name);
            return QRV_ERR_INVALID_PARAM;
        }
        /* The data of a GET comes back as GET_RESP packets: an I/O vector
         * is filled only from one. */
        if ((opcode == QRV_REQ_OP_GET) && (sreq->base.data_type == QRV_REQ_DATA_IOV) &&
            (size > conn->channel->max_send - sizeof(qrv_proto_txn_header_t))) {
            qrv_error("a GET into an I/O vector is limited to %zu bytes, not %zu",
                      conn->channel->max_send - sizeof(qrv_proto_txn_header_t), size);
            return QRV_ERR_INVALID_PARAM;
        }
        // Only buffer data is registered; stream and I/O-vector data are always copied.
        if (sreq->base.data_type == QRV_REQ_DATA_BUFFER) {
            qrv_proto_check_zcopy(conn, sreq, size);
        }
        // Header sizes are indexed by opcode with the RDMA bit ORed in. With max_send 8192 and a
        // 24-byte header, 8168 bytes are short and 8169 are long.
        max_short  = conn->channel->max_send - qrv_proto_header_sizes[opcode | rdma];
        data_class = (size <= max_short) ? qrv_proto_short_class(sreq)
                                         : qrv_proto_long_class(sreq);
        may_rndv   = (size > max_short);
    }
    xmit_code = qrv_proto_xmit_code(data_class, rdma, opcode);

    /* The rendezvous is taken where this library has its send function. */
    rndv_code = qrv_proto_xmit_code(data_class, rdma, QRV_REQ_OP_RNDV);
    // Every condition must hold. A table without a rendezvous function for this class keeps the
    // direct send even above rndv_thresh.
    if (may_rndv && (size >= tl_ep->rndv_thresh) && qrv_req_op_may_rndv(opcode) &&
        !(sreq->flags & QRV_REQ_SEND_FLAG_NO_RNDV) &&
        !qrv_proto_send_func_is_empty(qrv_proto_send_func(rndv_code))) {
        priv->flags               |= QRV_PROTO_SREQ_FLAG_RNDV;
        // Kept for the data phase, which is sent later under this code.
        priv->rndv.xmit_data_code  = qrv_proto_xmit_code(data_class, rdma, QRV_REQ_OP_RNDV_DATA);
        xmit_code                  = rndv_code;
    }

    if (qrv_proto_send_func_is_empty(qrv_proto_send_func(xmit_code))) {
        qrv_error("no send function for opcode %u of %s (xmit code 0x%x)", opcode,
                  conn->peer_name, xmit_code);
        // Cleared so nothing refers to the region after a refusal; no reference has been taken yet
        // at this point.
        priv->flags      = 0;
        priv->mem_region = nullptr;
        return QRV_ERR_UNSUPPORTED;
    }

    /* The region references the request holds: one for a zero-copy class,
     * or one for a rendezvous whose region is usable for RDMA only. */
    if ((priv->flags & QRV_TL_EP_FLAG_ZCOPY_SEND) ||
        ((priv->flags & QRV_PROTO_SREQ_FLAG_RNDV) && (priv->flags & QRV_TL_EP_FLAG_ZCOPY_RDMA))) {
        qrv_mem_region_hold(priv->mem_region);
    }

    // The table entry is copied into the request, so the flag changes below and in qrv_req_send
    // alter only this copy.
    priv->op.send = *qrv_proto_send_func(xmit_code);
    // Rendezvous sends at or above rndv_wakeup_thresh also set the transport's wakeup flag.
    if ((priv->flags & QRV_PROTO_SREQ_FLAG_RNDV) && (size >= tl_ep->rndv_wakeup_thresh)) {
        priv->op.send.opcode |= QRV_TL_SEND_FLAG_WAKEUP;
    }
    return QRV_OK;
}

/* ---- the entry ---- */

qrv_error_t qrv_req_send(qrv_send_req_t *sreq) noexcept
{
    qrv_h context          = sreq->base.mq->context;
    qrv_proto_conn_t *conn = sreq->base.conn;
    qrv_sreq_priv_t *priv  = qrv_sreq_priv(sreq);
    qrv_error_t status;
    size_t size;

    // Everything up to queueing runs under the async block. Every path, failed or not, leaves
    // through out, which releases it.
    qrv_async_block(&context->async);

    // Computed once and passed to both the check and the classification.
    size = qrv_sreq_data_size(sreq);
    // Statistics and the trace line are produced only in builds with parameter checks.
    if (QRV_ENABLE_PARAMS_CHECK) {
        qrv_stat_sreq(sreq);
        qrv_sreq_debug_dump(sreq);
    }
    /* In every configuration: a few comparisons, and what they catch would
     * otherwise pick an internal send function (an opcode of 10 or more),
     * move more bytes than the request's data holds (an atomic's order or
     * size) or follow a null remote key. */
    if (!qrv_send_req_check(sreq, size)) {
        status = QRV_ERR_INVALID_PARAM;
        goto out;
    }

    status = qrv_proto_send_set_op(sreq, conn, size);
    if (status != QRV_OK) {
        goto out;
    }

    sreq->base.error = QRV_OK;   /* a reply that comes before the release is kept here */
    sreq->base.state = QRV_REQ_INPROGRESS;
    // The transaction is created before queueing, so a header writer that reads txn.tid finds it
    // assigned.
    if (priv->op.send.opcode & QRV_PROTO_SEND_FLAG_CREATE_TXN) {
        qrv_proto_sreq_set_txn(conn->ep, sreq);
    }
    if (sreq->flags & QRV_REQ_SEND_FLAG_FENCE) {
        priv->op.send.opcode |= QRV_TL_SEND_FLAG_FENCE;
    }
    // A lazy send asks for no signalled completion; qrv_req_cancel_send sends a NOP for such a
    // request.
    if (sreq->flags & QRV_REQ_SEND_FLAG_LAZY) {
        priv->op.send.opcode &= ~QRV_TL_SEND_FLAG_SIGNAL;
    }
    QRV_INSTRUMENT_RECORD(sreq, 0);
    qrv_proto_conn_send_op(conn, &priv->op);

out:
    qrv_async_unblock(&context->async);
    return status;
}

qrv_error_t qrv_req_cancel_send(qrv_send_req_t *sreq) noexcept
{
    qrv_h context         = sreq->base.mq->context;
    qrv_sreq_priv_t *priv = qrv_sreq_priv(sreq);
    qrv_error_t status    = QRV_OK;

    qrv_log(QRV_LOG_LEVEL_TRACE_FUNC, "%s(req=%p)", __func__, (void *)sreq);
    // The state is read and acted on under the async block.
    qrv_async_block(&context->async);

    switch (sreq->base.state) {
    case QRV_REQ_INPROGRESS:
    case QRV_REQ_SENT:
        // A send that is neither a rendezvous nor SEND_SYNC waits for no reply.
        if (!(priv->flags & QRV_PROTO_SREQ_FLAG_RNDV) && (sreq->opcode != QRV_REQ_OP_SEND_SYNC)) {
            /* Nothing waits for the peer: the transport finishes it. */
            qrv_trace_req("not canceling send request %p - it will complete", (void *)sreq);
            if (sreq->flags & QRV_REQ_SEND_FLAG_LAZY) {
                /* The NOP's signalled completion makes the transport report
                 * the lazy send too. */
                qrv_proto_send_nop(sreq);
                status = QRV_ERR_NO_PROGRESS;
            }
        } else if (priv->flags & QRV_PROTO_SREQ_FLAG_ON_TXN) {
            qrv_trace_req("canceling send request %p tid %u", (void *)sreq, priv->txn.tid);
            qrv_proto_send_cancel(sreq);
            status = QRV_ERR_NO_PROGRESS;
        } else {
            qrv_trace_req("not canceling send request %p - it will complete", (void *)sreq);
        }
        break;
    // A finished request needs nothing done and returns QRV_OK.
    case QRV_REQ_READY:
    case QRV_REQ_COMPLETED:
        qrv_trace_req("canceling already completed send request %p", (void *)sreq);
        break;
    // Any other state, such as NEW, is a caller error.
    default:
        qrv_error("cannot cancel send request %p - invalid request state %d", (void *)sreq,
                  (int)sreq->base.state);
        status = QRV_ERR_INVALID_PARAM;
        break;
    }

    qrv_async_unblock(&context->async);
    return status;
}

/* ---- re-posting after a transport switch ---- */

/* The rest of a rendezvous data phase goes as RNDV_DATA messages, copied. */
static void qrv_proto_reset_rndv_data(qrv_proto_conn_t *conn, qrv_send_req_t *sreq)
{
    // Indexed by the request's data type, so the entries follow that enum's order.
    static constexpr qrv_proto_data_class_t long_class[] = {
        QRV_PROTO_DATA_buf_long, QRV_PROTO_DATA_stream_long, QRV_PROTO_DATA_iov_long};
    qrv_sreq_priv_t *priv = qrv_sreq_priv(sreq);

    qrv_trace_req("resetting rndv_data sreq: %p", (void *)sreq);
    qrv_assert_always(priv->flags & QRV_PROTO_SREQ_FLAG_RNDV);
    // The copied classes use no region, so the region from the old channel is dropped first.
    qrv_proto_sreq_clear_mem_region(sreq);
    // RDMA bit 0 selects copied packets, which every channel carries.
    priv->op.send = *qrv_proto_send_func(
        qrv_proto_xmit_code(long_class[sreq->base.data_type], 0, QRV_REQ_OP_RNDV_DATA));
    // Keeps the marker, so a further switch takes this path again.
    priv->op.send.opcode |= QRV_PROTO_SEND_FLAG_RNDV_DATA;
}

void qrv_proto_sreq_repost(qrv_proto_conn_t *conn, qrv_send_req_t *sreq) noexcept
{
    qrv_sreq_priv_t *priv = qrv_sreq_priv(sreq);
    qrv_error_t status;

    // A request in its rendezvous data phase is only re-pointed at copying functions and queued.
    // Its state and transaction are left as they are.
    if (priv->op.send.opcode & QRV_PROTO_SEND_FLAG_RNDV_DATA) {
        qrv_proto_reset_rndv_data(conn, sreq);
        qrv_proto_conn_send_op(conn, &priv->op);
        return;
    }

    /* Classified again for the new channel: class, transaction, zero copy. */
    qrv_proto_conn_reset_pending_send(sreq);
    // qrv_send_req_check accepts only NEW, so the state is set back before sending again.
    sreq->base.state = QRV_REQ_NEW;
    status           = qrv_req_send(sreq);
    if (status != QRV_OK) {
        /* The new channel cannot carry it: it ends, as on a failed switch. */
        qrv_req_send_done(sreq, status);
    }
}
