/*
 * Rendezvous: a large tagged message announced by an RNDV_RTS whose data
 * the receiver reads, or the sender writes, once a receive matched it.
 */
#ifndef QRV_PROTO_PROTO_RNDV_H_
#define QRV_PROTO_PROTO_RNDV_H_

#include "qrv/proto/proto_conn.h"
#include "qrv/proto/proto_hdr.h"
#include "qrv/proto/proto_req.h"

QRV_BEGIN_C_DECLS

/* A receive (INPROGRESS, its completion set) matched the RTS tid of conn
 * announcing the sender's buffer sg. */
void qrv_proto_reply_to_rts(qrv_proto_conn_t *conn, qrv_recv_req_t *rreq, qrv_tid_t tid,
                            const qrv_proto_rndv_sge_t *sg) QRV_NOEXCEPT;
/* The receiver answered a send's RTS with its transaction rtid and buffer sg. */
void qrv_proto_send_rndv_data(qrv_proto_conn_t *conn, qrv_send_req_t *sreq, qrv_tid_t rtid,
                              const qrv_proto_rndv_sge_t *sg) QRV_NOEXCEPT;
/* The sender finished writing a rendezvous receive's buffer. */
void qrv_proto_complete_rndv_rdma_recv(qrv_recv_req_t *rreq) QRV_NOEXCEPT;

QRV_END_C_DECLS

#endif
