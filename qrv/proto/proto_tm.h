/*
 * The transport manager's entry point that the UD send path feeds. A weak
 * reference, like the receive entry points: the library links while the
 * manager is not built into it, and the transport tests provide their own.
 */
#ifndef QRV_PROTO_PROTO_TM_H_
#define QRV_PROTO_PROTO_TM_H_

#include <stdint.h>

#include <qrv/api/qrv_def.h>

QRV_BEGIN_C_DECLS

typedef struct qrv_proto_conn qrv_proto_conn_t;

/* Adds the bytes of a signalled send to the connection's traffic score. */
void qrv_proto_tm_update(qrv_proto_conn_t *conn, uint64_t score) QRV_NOEXCEPT
    __attribute__((weak));

QRV_END_C_DECLS

#endif
