/*
 * The transport manager: traffic scores of connections, and the swap of
 * transports between a busy connection and a quiet one.
 */
#ifndef QRV_PROTO_PROTO_TM_H_
#define QRV_PROTO_PROTO_TM_H_

#include <stdint.h>

#include "qrv/proto/proto_conn.h"

QRV_BEGIN_C_DECLS

/* Adds the bytes of a signalled send to the connection's traffic score. A
 * weak reference until the manager is built into the library. */
void qrv_proto_tm_update(qrv_proto_conn_t *conn, uint64_t score) QRV_NOEXCEPT
    __attribute__((weak));

/* The score and transport that a peer's CREQ carries. */
void qrv_proto_tm_update_peer(qrv_proto_conn_t *conn, uint64_t peer_score,
                              qrv_tl_id_t tl_id) QRV_NOEXCEPT;

QRV_END_C_DECLS

#endif
