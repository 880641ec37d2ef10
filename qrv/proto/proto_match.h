/*
 * Message queues and the matching state of connections: posted receives wait
 * on expected queues (a connection's, or the context's wildcard queue),
 * messages that came first on a connection's unexpected queue.
 */
#ifndef QRV_PROTO_PROTO_MATCH_H_
#define QRV_PROTO_PROTO_MATCH_H_

#include <qrv/api/qrv_req.h>
#include "qrv/proto/proto_conn.h"

QRV_BEGIN_C_DECLS

/* Drops a connection's matching state at its destruction: its unexpected
 * messages are released, its posted receives cancelled. */
void qrv_proto_conn_cleanup_match(qrv_proto_conn_t *conn) QRV_NOEXCEPT;

QRV_END_C_DECLS

#endif
