/*
 * PLACEHOLDER until the out-of-band transport lands in qrv/tl/oob: the four
 * calls that the protocol layer makes to it by name. Its header replaces
 * this one.
 */
#ifndef QRV_PROTO_OOB_PLACEHOLDER_H_
#define QRV_PROTO_OOB_PLACEHOLDER_H_

#include "qrv/tl/tl/tl.h"

QRV_BEGIN_C_DECLS

/* Copies the endpoint's out-of-band address (address_len bytes). */
void qrv_oob_ep_get_address(qrv_tl_ep_t *tl_ep, void *address) QRV_NOEXCEPT;
/* The set of transports the endpoint created, carried in its address. */
void qrv_oob_ep_set_tl_bitmap(qrv_tl_ep_t *tl_ep, qrv_tl_map_t tl_bitmap) QRV_NOEXCEPT;
/* Whether transport tl of this endpoint reaches the endpoint whose
 * out-of-band address is given. */
int qrv_oob_is_address_reachable(qrv_tl_ep_t *tl_ep, const void *address,
                                 const qrv_tl_t *tl) QRV_NOEXCEPT;
/* Sends op to the sender of a received out-of-band segment still held. */
void qrv_oob_ep_send(qrv_tl_ep_t *tl_ep, qrv_tl_send_op_t *op,
                     qrv_proto_recv_seg_t *seg) QRV_NOEXCEPT;

QRV_END_C_DECLS

#endif
