/*
 * The send-function table: every send request carries one send function
 * (opcode word, xmit, release) copied from a constant table at its xmit
 * code, which names the request's opcode, whether the transport's remote
 * memory access is used, and the class of its data (buffer, stream or I/O
 * vector; inline, one packet or several; copied or zero copy). Also the
 * header lengths that decide between one packet and several, and the
 * releases that complete a send request.
 */
#ifndef QRV_PROTO_PROTO_SEND_TABLE_H_
#define QRV_PROTO_PROTO_SEND_TABLE_H_

#include <stdint.h>

#include <array>

#include "qrv/proto/proto_req.h"
#include "qrv/proto/proto_send.h"
#include "qrv/tl/tl/tl.h"

QRV_BEGIN_C_DECLS

/* Data classes: bits 5-8 of an xmit code. */
typedef enum qrv_proto_data_class {
    QRV_PROTO_DATA_buf_inline      = 0,
    QRV_PROTO_DATA_buf_short       = 1,
    QRV_PROTO_DATA_buf_short_zcopy = 2,
    QRV_PROTO_DATA_buf_long        = 3,
    QRV_PROTO_DATA_buf_long_zcopy  = 4,
    QRV_PROTO_DATA_stream_inline   = 5,
    QRV_PROTO_DATA_stream_short    = 6,
    QRV_PROTO_DATA_stream_long     = 7,
    QRV_PROTO_DATA_iov_inline      = 8,
    QRV_PROTO_DATA_iov_short       = 9,
    QRV_PROTO_DATA_iov_long        = 10,
    QRV_PROTO_DATA_LAST            = 16
} qrv_proto_data_class_t;

/* Opcodes of the xmit code beyond the public ones. */
enum {
    QRV_REQ_OP_RNDV          = 10,   /* the request-to-send of a rendezvous */
    QRV_REQ_OP_RNDV_DATA     = 11,   /* its data phase sent as messages */
    QRV_REQ_OP_INTERNAL_LAST = 12
};

#define QRV_PROTO_XMIT_OPCODE_MASK 0xfu
#define QRV_PROTO_XMIT_RDMA        0x10u   /* the send uses the transport's remote access */
#define QRV_PROTO_XMIT_CLASS_SHIFT 5

/* 11 classes of 32; the last one ends at RNDV_DATA with the RDMA bit. */
#define QRV_PROTO_SEND_FUNCS_COUNT \
    ((QRV_PROTO_DATA_iov_long << QRV_PROTO_XMIT_CLASS_SHIFT) + QRV_PROTO_XMIT_RDMA + \
     QRV_REQ_OP_RNDV_DATA + 1)
#define QRV_PROTO_HEADER_SIZES_COUNT (QRV_PROTO_XMIT_RDMA + QRV_REQ_OP_INTERNAL_LAST)

static_assert(QRV_PROTO_SEND_FUNCS_COUNT == 348, "send-function table size");
static_assert(QRV_PROTO_HEADER_SIZES_COUNT == 28, "header-size table size");

static constexpr inline unsigned qrv_proto_xmit_code(unsigned data_class, unsigned rdma, unsigned opcode)
{
    return (data_class << QRV_PROTO_XMIT_CLASS_SHIFT) | rdma | opcode;
}

static constexpr inline unsigned qrv_proto_xmit_class(unsigned xmit_code)
{
    return xmit_code >> QRV_PROTO_XMIT_CLASS_SHIFT;
}

/* Whether a send function was given (an empty entry is all zero). */
static constexpr inline int qrv_proto_send_func_is_empty(const qrv_tl_send_t *func)
{
    return func->release == nullptr;
}

/* ---- releases ---- */

/* Completes the request with status. */
void qrv_proto_send_release(qrv_tl_send_op_t *op, qrv_error_t status) QRV_NOEXCEPT;
/* Gives back the zero-copy region, then completes. */
void qrv_proto_send_release_zcopy(qrv_tl_send_op_t *op, qrv_error_t status) QRV_NOEXCEPT;
/* The transport is done: completes only if the reply came already. */
void qrv_proto_send_release_txn(qrv_tl_send_op_t *op, qrv_error_t status) QRV_NOEXCEPT;
void qrv_proto_send_release_zcopy_txn(qrv_tl_send_op_t *op, qrv_error_t status) QRV_NOEXCEPT;

QRV_END_C_DECLS

/* Indexed by xmit code. */
extern const std::array<qrv_tl_send_t, QRV_PROTO_SEND_FUNCS_COUNT> qrv_proto_send_funcs;
/* Indexed by opcode | RDMA bit: the header in front of the data of a
 * one-packet send. */
extern const std::array<uint64_t, QRV_PROTO_HEADER_SIZES_COUNT> qrv_proto_header_sizes;

#endif
