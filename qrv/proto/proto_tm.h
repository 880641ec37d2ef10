/*
 * The transport manager: traffic scores of connections, and the swap of
 * transports between a busy connection and a quiet one. Transports are
 * ranked by id (a lower id is better); each endpoint keeps its connections
 * roughly ordered by score in conn_list, and a connection that is clearly
 * busier than one on a better transport ahead of it takes that transport
 * over, the other one taking its own. Everything runs inside the context's
 * async block.
 */
#ifndef QRV_PROTO_PROTO_TM_H_
#define QRV_PROTO_PROTO_TM_H_

#include <stdint.h>

#include "qrv/proto/proto_conn.h"
#include "qrv/proto/proto_tl.h"   /* qrv_proto_tm_update, the transports' feed */

QRV_BEGIN_C_DECLS

/* The score and transport that a peer's CREQ carries: a busier peer lends
 * the connection its score, and its transport may become the candidate. */
void qrv_proto_tm_update_peer(qrv_proto_conn_t *conn, uint64_t peer_score,
                              qrv_tl_id_t tl_id) QRV_NOEXCEPT;

/* Moves the connection ahead of the quieter ones in its endpoint's list and
 * queues a swap with the passed connection on the best transport of
 * valid_tls (a subset of the connection's valid_tl_bitmap), if any. */
void qrv_proto_tm_conn_promote(qrv_proto_conn_t *conn, qrv_tl_map_t valid_tls) QRV_NOEXCEPT;

/* The deferred swap: demoted takes promoted's transport and promoted takes
 * demoted's, if both may still switch and promoted is still clearly busier. */
void qrv_proto_tm_switch(qrv_proto_conn_t *promoted, qrv_proto_conn_t *demoted) QRV_NOEXCEPT;

QRV_END_C_DECLS

#endif
