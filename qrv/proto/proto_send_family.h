/*
 * Packet-send families: the xmit callbacks that turn a send request into
 * protocol packets without the transport's remote memory access. A family
 * (eager, synchronous eager, rendezvous data, put, synchronous put, active
 * message, atomic swap) has one member per data class; each is a header
 * writer of the family and a data step of the class: a copy into the
 * transport's buffer, the registered user buffer as a second gather element
 * (zero copy), or one fragment of a long message.
 *
 * A message of several packets is a first packet of the family's type
 * without LF and DATA packets, the last one with LF; an eager or synchronous
 * eager first packet that is not the last carries the total length.
 */
#ifndef QRV_PROTO_PROTO_SEND_FAMILY_H_
#define QRV_PROTO_PROTO_SEND_FAMILY_H_

#include "qrv/proto/proto_req.h"
#include "qrv/tl/tl/tl.h"

QRV_BEGIN_C_DECLS

#define QRV_PROTO_SEND_FAMILY_DECLARE(_family) \
    size_t qrv_proto_send_##_family##_buf_inline(qrv_tl_send_op_t *op, void *dest, \
                                                 qrv_tl_send_spec_t *spec) QRV_NOEXCEPT; \
    size_t qrv_proto_send_##_family##_stream_inline(qrv_tl_send_op_t *op, void *dest, \
                                                    qrv_tl_send_spec_t *spec) QRV_NOEXCEPT; \
    size_t qrv_proto_send_##_family##_iov_inline(qrv_tl_send_op_t *op, void *dest, \
                                                 qrv_tl_send_spec_t *spec) QRV_NOEXCEPT; \
    int qrv_proto_send_##_family##_buf_short(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos, \
                                             qrv_tl_send_spec_t *spec) QRV_NOEXCEPT; \
    int qrv_proto_send_##_family##_buf_short_zcopy(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos, \
                                                   qrv_tl_send_spec_t *spec) QRV_NOEXCEPT; \
    int qrv_proto_send_##_family##_stream_short(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos, \
                                                qrv_tl_send_spec_t *spec) QRV_NOEXCEPT; \
    int qrv_proto_send_##_family##_iov_short(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos, \
                                             qrv_tl_send_spec_t *spec) QRV_NOEXCEPT; \
    int qrv_proto_send_##_family##_buf_long(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos, \
                                            qrv_tl_send_spec_t *spec) QRV_NOEXCEPT; \
    int qrv_proto_send_##_family##_buf_long_zcopy(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos, \
                                                  qrv_tl_send_spec_t *spec) QRV_NOEXCEPT; \
    int qrv_proto_send_##_family##_stream_long(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos, \
                                               qrv_tl_send_spec_t *spec) QRV_NOEXCEPT; \
    int qrv_proto_send_##_family##_iov_long(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos, \
                                            qrv_tl_send_spec_t *spec) QRV_NOEXCEPT;

QRV_PROTO_SEND_FAMILY_DECLARE(eager)
QRV_PROTO_SEND_FAMILY_DECLARE(eager_sync)
QRV_PROTO_SEND_FAMILY_DECLARE(rndv_data)
QRV_PROTO_SEND_FAMILY_DECLARE(put)
QRV_PROTO_SEND_FAMILY_DECLARE(put_sync)
QRV_PROTO_SEND_FAMILY_DECLARE(am)

/* The software atomic swap: one packet, always inline. */
size_t qrv_proto_send_atomic_swap_buf_inline(qrv_tl_send_op_t *op, void *dest,
                                             qrv_tl_send_spec_t *spec) QRV_NOEXCEPT;
size_t qrv_proto_send_atomic_swap_stream_inline(qrv_tl_send_op_t *op, void *dest,
                                                qrv_tl_send_spec_t *spec) QRV_NOEXCEPT;
size_t qrv_proto_send_atomic_swap_iov_inline(qrv_tl_send_op_t *op, void *dest,
                                             qrv_tl_send_spec_t *spec) QRV_NOEXCEPT;

/*
 * Copies up to max bytes of I/O vector data from pos behind the h bytes
 * already in gather element 0, advancing pos; zero-length elements are
 * passed over. Returns QRV_PROTO_PACKET_FLAG_LF once the last element is
 * used up, else 0.
 */
int __qrv_proto_set_data_iov(qrv_send_req_t *sreq, qrv_tl_send_spec_t *spec, qrv_frag_pos_t *pos,
                             size_t h, size_t max) QRV_NOEXCEPT;

/*
 * Fills dest with the first min(max, length) bytes of a stream request,
 * calling its callback until they are there. A callback that hands over
 * nothing, or more than it was asked for, ends the fill early and marks the
 * request failed (its release completes it with QRV_ERR_IO_ERROR): the
 * message is sent short instead of the send looping or overrunning the
 * packet.
 */
size_t qrv_proto_stream_fill(void *dest, size_t max, qrv_send_req_t *sreq) QRV_NOEXCEPT;

QRV_END_C_DECLS

#endif
