/*
 * The receive path: every segment a transport hands up is checked against
 * its packet type before any field is read, establishment packets go to the
 * handshake, the others to the connection's data receive.
 */
#ifndef QRV_PROTO_PROTO_RECV_H_
#define QRV_PROTO_PROTO_RECV_H_

#include "qrv/proto/proto_conn.h"
#include "qrv/util/debug/log_ratelimit.h"

QRV_BEGIN_C_DECLS

/* The largest channel address an establishment packet carries: what fits an
 * out-of-band datagram (128 bytes of packet) behind the header. Endpoint
 * creation refuses transports with larger addresses. */
#define QRV_PROTO_CHANNEL_ADDRESS_MAX (128 - sizeof(qrv_proto_conn_estb_header_t))

/* A line about a packet dropped on ep: at most one of a kind per second. */
#define qrv_proto_drop(_ep, _kind, _fmt, ...) \
    qrv_log_ratelimited(&(_ep)->drop_log._kind, QRV_LOG_LEVEL_ERROR, "dropped packet: " _fmt, \
                        ##__VA_ARGS__)

/* A well-formed data packet (not an establishment packet) of a connection;
 * the receive path owns the segment. */
void qrv_proto_conn_process_data(qrv_proto_conn_t *conn, qrv_proto_recv_seg_t *seg) QRV_NOEXCEPT;

/*
 * Delivers a tagged message to a receive: its first segment and the
 * fragments already chained behind it are stored (an EAGER_SYNC is answered,
 * an RNDV_RTS starts the rendezvous); a message still arriving makes the
 * receive INPROGRESS and the connection's later fragments go straight in.
 */
void qrv_proto_recv_matched(qrv_proto_conn_t *conn, qrv_proto_recv_seg_t *seg,
                            qrv_recv_req_t *rreq) QRV_NOEXCEPT;

/* Fills a receive's completion from a waiting message, which stays. */
void qrv_proto_recv_probed(qrv_proto_conn_t *conn, const qrv_proto_recv_seg_t *seg,
                           qrv_recv_req_t *rreq) QRV_NOEXCEPT;

/* Stores a piece of a message at the receive's copy position (a receive
 * shorter than the message keeps what fits); the last piece completes it.
 * Releases the segment. */
void qrv_proto_conn_progress_recv(qrv_proto_conn_t *conn, qrv_recv_req_t *rreq,
                                  qrv_proto_recv_seg_t *seg, const void *data, size_t length,
                                  int last) QRV_NOEXCEPT;

/* Software put, get and atomics on the application's mapped memory. */
void qrv_proto_handle_sw_put(qrv_proto_conn_t *conn, qrv_proto_recv_seg_t *seg) QRV_NOEXCEPT;
void qrv_proto_handle_sw_put_sync(qrv_proto_conn_t *conn, qrv_proto_recv_seg_t *seg) QRV_NOEXCEPT;
void qrv_proto_handle_sw_put_data(qrv_proto_conn_t *conn, qrv_proto_recv_seg_t *seg,
                                  int last) QRV_NOEXCEPT;
void qrv_proto_handle_sw_get(qrv_proto_conn_t *conn, qrv_proto_recv_seg_t *seg) QRV_NOEXCEPT;
void qrv_proto_handle_sw_atomic(qrv_proto_conn_t *conn, qrv_proto_recv_seg_t *seg) QRV_NOEXCEPT;

/* Releases a kept message with the fragments chained behind it. */
void qrv_proto_release_recv_seg(qrv_proto_conn_t *conn, qrv_proto_recv_seg_t *seg) QRV_NOEXCEPT;

/* Drops the stored active messages of a connection being destroyed. */
void qrv_proto_conn_release_am_segs(qrv_proto_conn_t *conn) QRV_NOEXCEPT;

QRV_END_C_DECLS

#endif
