/*
 * Atomic sends: hardware fetch-and-add, swap and compare-and-swap (the old
 * value lands in a transport buffer that the release unpacks into the
 * request's data), and the software ATOMIC_ADD, ATOMIC_FADD and
 * ATOMIC_CSWAP packets, whose fetching kinds are answered by ATOMIC_RESP.
 * Operands travel as the low-order 1 << order bytes of the u64 value, in
 * host byte order. Hardware operations take no transaction.
 */
#ifndef QRV_PROTO_PROTO_AMO_H_
#define QRV_PROTO_PROTO_AMO_H_

#include "qrv/proto/proto_send.h"

QRV_BEGIN_C_DECLS

/* Hardware: ATOMIC_ADD (old value dropped) and ATOMIC_FADD. */
int qrv_proto_rdma_atomic_fadd(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos,
                               qrv_tl_send_spec_t *spec) QRV_NOEXCEPT;
/* Hardware ATOMIC_SWAP and ATOMIC_CSWAP (the word decides): the swap
 * operand is the request's data. */
int qrv_proto_rdma_atomic_cswap_buf_inline(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos,
                                           qrv_tl_send_spec_t *spec) QRV_NOEXCEPT;
int qrv_proto_rdma_atomic_cswap_stream_inline(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos,
                                              qrv_tl_send_spec_t *spec) QRV_NOEXCEPT;
int qrv_proto_rdma_atomic_cswap_iov_inline(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos,
                                           qrv_tl_send_spec_t *spec) QRV_NOEXCEPT;
/* Unpacks the old value into the request's data, then completes. */
void qrv_proto_rdma_release_atomic(qrv_tl_send_op_t *op, qrv_error_t status) QRV_NOEXCEPT;

/* Software: {type, [tid,] address, operand(s)}. */
size_t qrv_proto_send_atomic_add(qrv_tl_send_op_t *op, void *dest,
                                 qrv_tl_send_spec_t *spec) QRV_NOEXCEPT;
size_t qrv_proto_send_atomic_fadd(qrv_tl_send_op_t *op, void *dest,
                                  qrv_tl_send_spec_t *spec) QRV_NOEXCEPT;
size_t qrv_proto_send_atomic_cswap_buf_inline(qrv_tl_send_op_t *op, void *dest,
                                              qrv_tl_send_spec_t *spec) QRV_NOEXCEPT;
size_t qrv_proto_send_atomic_cswap_stream_inline(qrv_tl_send_op_t *op, void *dest,
                                                 qrv_tl_send_spec_t *spec) QRV_NOEXCEPT;
size_t qrv_proto_send_atomic_cswap_iov_inline(qrv_tl_send_op_t *op, void *dest,
                                              qrv_tl_send_spec_t *spec) QRV_NOEXCEPT;

QRV_END_C_DECLS

#endif
