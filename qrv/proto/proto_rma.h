/*
 * One-sided sends: GET as a GET_REQ packet or as an RDMA read, and PUT and
 * PUT_SYNC as RDMA writes into the peer's registered memory. Each function
 * is an xmit or release callback of a send function: the inline form writes
 * into the transport's inline room and returns the bytes written, the
 * gather form fills the send record and returns LF on the last
 * fragment. Remote keys come from the request's memory key, at the
 * channel's offsets.
 */
#ifndef QRV_PROTO_PROTO_RMA_H_
#define QRV_PROTO_PROTO_RMA_H_

#include "qrv/proto/proto_send.h"

QRV_BEGIN_C_DECLS

/* GET_REQ (21 bytes); the GET_RESP data and the release complete it. */
size_t qrv_proto_send_get_req(qrv_tl_send_op_t *op, void *dest,
                              qrv_tl_send_spec_t *spec) QRV_NOEXCEPT;
/* An RDMA read into a transport buffer, copied out by the release. */
int qrv_proto_rdma_read_get_buf_short(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos,
                                      qrv_tl_send_spec_t *spec) QRV_NOEXCEPT;
void qrv_proto_send_release_get_rdma(qrv_tl_send_op_t *op, qrv_error_t status) QRV_NOEXCEPT;
/* An RDMA read into the registered buffer, one fragment per call. */
int qrv_proto_rdma_read_get_buf_long_zcopy(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos,
                                           qrv_tl_send_spec_t *spec) QRV_NOEXCEPT;

/* The PUT and PUT_SYNC members by RDMA write, one per data class. A
 * PUT_SYNC that copies its data is SENT once the last byte is copied. */
#define QRV_PROTO_RDMA_WRITE_PUT_DECLARE(_sync) \
    size_t qrv_proto_rdma_write_put##_sync##_buf_inline(qrv_tl_send_op_t *op, void *dest, \
                                                        qrv_tl_send_spec_t *spec) QRV_NOEXCEPT; \
    size_t qrv_proto_rdma_write_put##_sync##_stream_inline(qrv_tl_send_op_t *op, void *dest, \
                                                           qrv_tl_send_spec_t *spec) QRV_NOEXCEPT; \
    size_t qrv_proto_rdma_write_put##_sync##_iov_inline(qrv_tl_send_op_t *op, void *dest, \
                                                        qrv_tl_send_spec_t *spec) QRV_NOEXCEPT; \
    int qrv_proto_rdma_write_put##_sync##_buf_short(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos, \
                                                    qrv_tl_send_spec_t *spec) QRV_NOEXCEPT; \
    int qrv_proto_rdma_write_put##_sync##_buf_short_zcopy( \
            qrv_tl_send_op_t *op, qrv_frag_pos_t *pos, qrv_tl_send_spec_t *spec) QRV_NOEXCEPT; \
    int qrv_proto_rdma_write_put##_sync##_stream_short( \
            qrv_tl_send_op_t *op, qrv_frag_pos_t *pos, qrv_tl_send_spec_t *spec) QRV_NOEXCEPT; \
    int qrv_proto_rdma_write_put##_sync##_iov_short(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos, \
                                                    qrv_tl_send_spec_t *spec) QRV_NOEXCEPT; \
    int qrv_proto_rdma_write_put##_sync##_buf_long(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos, \
                                                   qrv_tl_send_spec_t *spec) QRV_NOEXCEPT; \
    int qrv_proto_rdma_write_put##_sync##_buf_long_zcopy( \
            qrv_tl_send_op_t *op, qrv_frag_pos_t *pos, qrv_tl_send_spec_t *spec) QRV_NOEXCEPT; \
    int qrv_proto_rdma_write_put##_sync##_stream_long( \
            qrv_tl_send_op_t *op, qrv_frag_pos_t *pos, qrv_tl_send_spec_t *spec) QRV_NOEXCEPT; \
    int qrv_proto_rdma_write_put##_sync##_iov_long(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos, \
                                                   qrv_tl_send_spec_t *spec) QRV_NOEXCEPT;

QRV_PROTO_RDMA_WRITE_PUT_DECLARE()
QRV_PROTO_RDMA_WRITE_PUT_DECLARE(_sync)

QRV_END_C_DECLS

#endif
