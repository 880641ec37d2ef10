// Software put, get and atomics: a peer reads and writes this process's
// memory at the addresses its packets name, only inside memory that the
// application mapped (qrv_mem_map), never the library's own buffers.
#include <string.h>

#include <atomic>

#include "qrv/core/mem_lookup.h"
#include "qrv/core/qrv.h"
#include "qrv/proto/proto_recv.h"
#include "qrv/proto/proto_send.h"
#include "qrv/util/debug/log.h"

/*
 * The memory at [address, address + length) when it lies inside one region
 * the application mapped, and is aligned to `align` bytes; null (with a
 * line, and *refusal set to what the requester is told) otherwise. The end
 * is computed without wrapping around.
 */
static void *qrv_proto_sw_access(qrv_proto_conn_t *conn, unsigned type, uint64_t address,
                                 uint64_t length, size_t align, qrv_error_t *refusal)
{
    qrv_h context = qrv_proto_conn_context(conn);
    qrv_mem_region_t *region;

    if ((address % align) != 0) {
        qrv_proto_drop(conn->ep, bad_access, "%s at 0x%lx of %lu bytes is misaligned",
                       qrv_proto_packet_type_str(type), (unsigned long)address,
                       (unsigned long)length);
        *refusal = QRV_ERR_INVALID_PARAM;
        return nullptr;
    }

    if (address + length >= address) {
        region = qrv_mem_region_lookup(context, (void *)(uintptr_t)address);
        if ((region != nullptr) && (region->flags & QRV_MEM_REGION_FLAG_APP) &&
            (address >= (uintptr_t)region->start) &&
            (address + length <= (uintptr_t)region->end)) {
            return (void *)(uintptr_t)address;
        }
    }

    qrv_proto_drop(conn->ep, bad_access,
                   "%s at 0x%lx of %lu bytes is outside the memory mapped for peers",
                   qrv_proto_packet_type_str(type), (unsigned long)address,
                   (unsigned long)length);
    *refusal = QRV_ERR_OUT_OF_RANGE;
    return nullptr;
}

/*
 * Stores a put's bytes at address; a refused piece of a put still arriving
 * drops the rest of it. A synchronous put (sync, with its requester's tid)
 * is answered once: SYNC_RESP after its last byte, or TXN_NAK with the
 * reason at its first refused piece.
 */
static void qrv_proto_sw_put(qrv_proto_conn_t *conn, unsigned type, uint64_t address,
                             const void *data, size_t length, int last, int sync,
                             qrv_tid_t tid)
{
    qrv_error_t refusal;
    void *dest;

    /* An empty put (a NOP that flushes a channel) touches nothing. */
    if (length != 0) {
        dest = qrv_proto_sw_access(conn, type, address, length, 1, &refusal);
        if (dest == nullptr) {
            if (!last) {
                conn->ongoing_recv = QRV_PROTO_CONN_RECV_CANCELED;
            }
            if (sync) {
                qrv_proto_send_txn_nak(conn, tid, refusal);
            }
            return;
        }
        memcpy(dest, data, length);
    }
    if (!last) {
        conn->ongoing_recv = QRV_PROTO_CONN_RECV_PUT;
        conn->put.address  = address + length;
        conn->put.sync     = sync;
        conn->put.tid      = tid;
    } else if (sync) {
        qrv_proto_send_transaction(conn, QRV_PROTO_PACKET_SYNC_RESP, tid);
    }
}

void qrv_proto_handle_sw_put(qrv_proto_conn_t *conn, qrv_proto_recv_seg_t *seg) noexcept
{
    const auto *hdr = static_cast<const qrv_proto_put_header_t *>(seg->data);

    qrv_proto_sw_put(conn, QRV_PROTO_PACKET_PUT, hdr->address, hdr + 1, seg->len - sizeof(*hdr),
                     qrv_proto_packet_is_last(hdr), 0, 0);
    seg->release(seg);
}

void qrv_proto_handle_sw_put_sync(qrv_proto_conn_t *conn, qrv_proto_recv_seg_t *seg) noexcept
{
    const auto *hdr = static_cast<const qrv_proto_put_sync_header_t *>(seg->data);

    qrv_proto_sw_put(conn, QRV_PROTO_PACKET_PUT_SYNC, hdr->address, hdr + 1,
                     seg->len - sizeof(*hdr), qrv_proto_packet_is_last(hdr), 1, hdr->tid);
    seg->release(seg);
}

void qrv_proto_handle_sw_put_data(qrv_proto_conn_t *conn, qrv_proto_recv_seg_t *seg,
                                  int last) noexcept
{
    qrv_proto_sw_put(conn, QRV_PROTO_PACKET_DATA, conn->put.address,
                     (const uint8_t *)seg->data + 1, seg->len - 1, last, conn->put.sync,
                     conn->put.tid);
    seg->release(seg);
}

void qrv_proto_handle_sw_get(qrv_proto_conn_t *conn, qrv_proto_recv_seg_t *seg) noexcept
{
    const auto *hdr  = static_cast<const qrv_proto_get_header_t *>(seg->data);
    qrv_tid_t tid    = hdr->txnh.tid;
    uint64_t address = hdr->address;
    uint64_t length  = hdr->length;
    qrv_error_t refusal;

    seg->release(seg);
    if ((length != 0) && (qrv_proto_sw_access(conn, QRV_PROTO_PACKET_GET_REQ, address, length,
                                              1, &refusal) == nullptr)) {
        qrv_proto_send_txn_nak(conn, tid, refusal);
        return;
    }
    qrv_proto_send_get_response(conn, tid, (void *)(uintptr_t)address, length);
}

/* The old value of one full-barrier atomic operation on a naturally sized
 * integer; the operands are read from the packet. */
template <typename T>
static uint64_t qrv_proto_sw_atomic_op(unsigned type, void *address, const uint8_t *operands)
{
    std::atomic_ref<T> value(*static_cast<T *>(address));
    T operand, swap;

    memcpy(&operand, operands, sizeof(T));
    switch (type) {
    case QRV_PROTO_PACKET_ATOMIC_ADD:
    case QRV_PROTO_PACKET_ATOMIC_FADD:
        return value.fetch_add(operand, std::memory_order_seq_cst);
    case QRV_PROTO_PACKET_ATOMIC_SWAP:
        return value.exchange(operand, std::memory_order_seq_cst);
    default:
        memcpy(&swap, operands + sizeof(T), sizeof(T));
        value.compare_exchange_strong(operand, swap, std::memory_order_seq_cst);
        return operand; /* the value found, equal or not */
    }
}

void qrv_proto_handle_sw_atomic(qrv_proto_conn_t *conn, qrv_proto_recv_seg_t *seg) noexcept
{
    const uint8_t *packet = static_cast<const uint8_t *>(seg->data);
    unsigned type         = qrv_proto_packet_type(packet);
    const qrv_proto_atomic_header_t *atomich;
    const uint8_t *operands;
    uint64_t address, old;
    size_t payload, width;
    const char *name;
    qrv_error_t refusal = QRV_ERR_INVALID_PARAM;
    qrv_tid_t tid       = 0;
    void *target;

    if (type == QRV_PROTO_PACKET_ATOMIC_ADD) {
        address  = reinterpret_cast<const qrv_proto_put_header_t *>(packet)->address;
        operands = packet + sizeof(qrv_proto_put_header_t);
        payload  = seg->len - sizeof(qrv_proto_put_header_t);
        width    = payload;
        name     = "add";
    } else {
        atomich  = reinterpret_cast<const qrv_proto_atomic_header_t *>(packet);
        tid      = atomich->txnh.tid;
        address  = atomich->address;
        operands = packet + sizeof(*atomich);
        payload  = seg->len - sizeof(*atomich);
        width    = (type == QRV_PROTO_PACKET_ATOMIC_CSWAP) ? (payload / 2) : payload;
        name     = (type == QRV_PROTO_PACKET_ATOMIC_FADD)   ? "fetch-add"
                   : (type == QRV_PROTO_PACKET_ATOMIC_SWAP) ? "swap"
                                                            : "compare-swap";
    }

    if ((width != 1) && (width != 2) && (width != 4) && (width != 8)) {
        qrv_log_ratelimited(&conn->ep->drop_log.bad_length, QRV_LOG_LEVEL_ERROR,
                            "invalid atomic %s payload size (%zu)", name, payload);
        goto out_refuse;
    }

    target = qrv_proto_sw_access(conn, type, address, width, width, &refusal);
    if (target == nullptr) {
        goto out_refuse;
    }

    switch (width) {
    case 1:
        old = qrv_proto_sw_atomic_op<uint8_t>(type, target, operands);
        break;
    case 2:
        old = qrv_proto_sw_atomic_op<uint16_t>(type, target, operands);
        break;
    case 4:
        old = qrv_proto_sw_atomic_op<uint32_t>(type, target, operands);
        break;
    default:
        old = qrv_proto_sw_atomic_op<uint64_t>(type, target, operands);
        break;
    }
    if (type != QRV_PROTO_PACKET_ATOMIC_ADD) {
        qrv_proto_send_atomic_response(conn, tid, old, width);
    }
    seg->release(seg);
    return;

out_refuse:
    /* A fetching atomic's requester waits for an answer; an add has none. */
    if (type != QRV_PROTO_PACKET_ATOMIC_ADD) {
        qrv_proto_send_txn_nak(conn, tid, refusal);
    }
    seg->release(seg);
}
