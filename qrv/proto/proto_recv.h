/*
 * The receive path: every segment a transport hands up is checked against
 * its packet type before any field is read, establishment packets go to the
 * handshake, the others to the connection's data receive.
 */
#ifndef QRV_PROTO_PROTO_RECV_H_
#define QRV_PROTO_PROTO_RECV_H_

#include "qrv/proto/proto_conn.h"

QRV_BEGIN_C_DECLS

/* The largest channel address an establishment packet carries: what fits an
 * out-of-band datagram (128 bytes of packet) behind the header. Endpoint
 * creation refuses transports with larger addresses. */
#define QRV_PROTO_CHANNEL_ADDRESS_MAX (128 - sizeof(qrv_proto_conn_estb_header_t))

/* A well-formed data packet (not an establishment packet) of a connection;
 * the receive path owns the segment. */
void qrv_proto_conn_process_data(qrv_proto_conn_t *conn, qrv_proto_recv_seg_t *seg) QRV_NOEXCEPT;

/* Releases a kept message with the fragments chained behind it. */
void qrv_proto_release_recv_seg(qrv_proto_conn_t *conn, qrv_proto_recv_seg_t *seg) QRV_NOEXCEPT;

/* Drops the stored active messages of a connection being destroyed. */
void qrv_proto_conn_release_am_segs(qrv_proto_conn_t *conn) QRV_NOEXCEPT;

QRV_END_C_DECLS

#endif
