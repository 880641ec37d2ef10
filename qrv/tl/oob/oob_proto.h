/*
 * What the protocol may use of the out-of-band transport besides its
 * descriptor, and all it may include of it: the calls by name for the
 * endpoint's address, the set of transports advertised in it, the
 * reachability of a peer, a reply to the sender of a received datagram and
 * the cancellation of a torn-down connection's datagrams. The transport's
 * records stay its own (oob.h), so that a change of them recompiles no part
 * of the protocol.
 */
#ifndef QRV_TL_OOB_OOB_PROTO_H_
#define QRV_TL_OOB_OOB_PROTO_H_

#include "qrv/tl/tl/tl.h"

QRV_BEGIN_C_DECLS

/* The endpoint's address (the descriptor's address_len bytes). */
void qrv_oob_ep_get_address(qrv_tl_ep_t *tl_ep, void *address) QRV_NOEXCEPT;

/* The transports the endpoint created, advertised in its address; the queue
 * pair number is kept. Called once, before the address is given out. */
void qrv_oob_ep_set_tl_bitmap(qrv_tl_ep_t *tl_ep, qrv_tl_map_t tl_bitmap) QRV_NOEXCEPT;

/* Whether transport tl of this endpoint can reach the endpoint whose
 * out-of-band address is given: the peer must have created tl, and be at a
 * proximity that tl's reachability accepts. */
int qrv_oob_is_address_reachable(qrv_tl_ep_t *tl_ep, const void *address,
                                 const qrv_tl_t *tl) QRV_NOEXCEPT;

/* Sends op to the sender of seg, a received out-of-band segment that the
 * protocol still holds; posted by the progress pass that is running. An
 * operation that cannot be queued is released with the error. */
void qrv_oob_ep_send(qrv_tl_ep_t *tl_ep, qrv_tl_send_op_t *op,
                     qrv_proto_recv_seg_t *seg) QRV_NOEXCEPT;

/* Sends op to the endpoint of an out-of-band address (the descriptor's
 * address_len bytes, at any alignment); released with the error when it
 * cannot be queued. */
void qrv_oob_ep_send_to(qrv_tl_ep_t *tl_ep, qrv_tl_send_op_t *op,
                        const void *address) QRV_NOEXCEPT;

/* A connection torn down without its peer: the datagrams its out-of-band
 * channel gave the endpoint (they keep going until acknowledged otherwise)
 * are handed back with QRV_ERR_CANCELED now and never posted again. */
void qrv_oob_channel_cancel_sends(qrv_tl_channel_t *channel) QRV_NOEXCEPT;

QRV_END_C_DECLS

#endif
