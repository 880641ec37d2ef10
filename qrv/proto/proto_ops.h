/*
 * Xmit callbacks of internal operations. The inline form writes the whole
 * packet and returns its length; the gather form fills the transport's
 * gather list (element 0 preset to the transport's buffer), advances the
 * position and returns nonzero on the last fragment.
 */
#ifndef QRV_PROTO_PROTO_OPS_H_
#define QRV_PROTO_PROTO_OPS_H_

#include "qrv/proto/proto_send.h"

QRV_BEGIN_C_DECLS

size_t qrv_proto_xmit_internal_op(qrv_tl_send_op_t *op, void *dest,
                                  qrv_tl_send_spec_t *spec) QRV_NOEXCEPT;
size_t qrv_proto_xmit_get_reply_inline(qrv_tl_send_op_t *op, void *dest,
                                       qrv_tl_send_spec_t *spec) QRV_NOEXCEPT;
int qrv_proto_xmit_get_reply_short(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos,
                                   qrv_tl_send_spec_t *spec) QRV_NOEXCEPT;
int qrv_proto_xmit_get_reply_short_zcopy(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos,
                                         qrv_tl_send_spec_t *spec) QRV_NOEXCEPT;
int qrv_proto_xmit_get_reply_long(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos,
                                  qrv_tl_send_spec_t *spec) QRV_NOEXCEPT;
int qrv_proto_xmit_get_reply_long_zcopy(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos,
                                        qrv_tl_send_spec_t *spec) QRV_NOEXCEPT;
int qrv_proto_xmit_establishment(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos,
                                 qrv_tl_send_spec_t *spec) QRV_NOEXCEPT;

QRV_END_C_DECLS

#endif
