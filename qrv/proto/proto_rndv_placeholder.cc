// PLACEHOLDER until rendezvous lands: nothing sends an RTS yet, so only a
// forged one reaches a receive, which then ends with QRV_ERR_NOT_IMPLEMENTED
// instead of waiting for data that never comes. No rendezvous transaction
// exists, so the other two are never reached.
#include "qrv/proto/proto_rndv.h"

#include "qrv/util/debug/log.h"

void qrv_proto_reply_to_rts(qrv_proto_conn_t *conn, qrv_recv_req_t *rreq, qrv_tid_t tid,
                            const qrv_proto_rndv_sge_t *sg) noexcept
{
    qrv_error("conn %p: RTS %u of %lu bytes: rendezvous is not supported", (void *)conn,
              (unsigned)tid, (unsigned long)sg->length);
    qrv_req_recv_done(rreq, QRV_ERR_NOT_IMPLEMENTED);
}

void qrv_proto_send_rndv_data(qrv_proto_conn_t *conn, qrv_send_req_t *sreq, qrv_tid_t rtid,
                              const qrv_proto_rndv_sge_t *sg) noexcept
{
    qrv_fatal("conn %p: rendezvous reply %u for req %p (%lu bytes) without rendezvous",
              (void *)conn, (unsigned)rtid, (void *)sreq, (unsigned long)sg->length);
}

void qrv_proto_complete_rndv_rdma_recv(qrv_recv_req_t *rreq) noexcept
{
    qrv_fatal("rendezvous receive %p completed without rendezvous", (void *)rreq);
}
