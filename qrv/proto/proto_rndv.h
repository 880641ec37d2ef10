/*
 * Rendezvous: a large tagged send first offers its buffer in a
 * request-to-send (RTS); the data moves once the receiver has matched it.
 *
 *   S: RTS{tid, match, sender's buffer}                        -> R
 *   R: RDMA read of S's buffer, then RNDV_RECV_DONE(tid)       -> S
 *   or R: RNDV_RESP{tid, rtid, R's buffer: hardware key,
 *         software key or none}                                -> S
 *      S: RDMA write, then RNDV_SEND_DONE(rtid)                -> R
 *      or software RDMA write, then RNDV_SW_RDMA_DONE(rtid,
 *         key, the unaligned head bytes)                       -> R
 *      or RNDV_DATA(rtid) messages                             -> R
 *
 * Every step runs inside the context's async block. The sender's request
 * carries its own operation through both phases (RTS, then data); the
 * receiver's replies and its RDMA read are internal operations.
 */
#ifndef QRV_PROTO_PROTO_RNDV_H_
#define QRV_PROTO_PROTO_RNDV_H_

#include "qrv/proto/proto_send.h"

QRV_BEGIN_C_DECLS

/* Opcode words of the rendezvous' internal operations. */
constexpr unsigned QRV_PROTO_OP_WORD_RNDV_RDMA_READ =
        (unsigned)QRV_PROTO_SEND_FLAG_INTERNAL | QRV_TL_SEND_FLAG_SYNC | QRV_TL_SEND_FLAG_ZCOPY |
        QRV_TL_SEND_FLAG_SIGNAL | QRV_TL_SEND_OP_RDMA_READ;
static_assert(QRV_PROTO_OP_WORD_RNDV_RDMA_READ == 0x200d2, "rendezvous read word");

/* Data phase by RDMA write: index = data type (+ 4 for a buffer whose region
 * serves hardware RDMA); 7 is the software write of a registered buffer. */
#define QRV_PROTO_RNDV_RDMA_WRITE_ZCOPY 4
#define QRV_PROTO_RNDV_SW_RDMA_WRITE    7
extern const qrv_tl_send_t qrv_proto_rndv_rdma_write_funcs[8];

/* ---- sender ---- */

/* The RTS (inline): 39 bytes, the buffer offered for remote access when its
 * region allows it. */
size_t qrv_proto_send_rndv_req(qrv_tl_send_op_t *op, void *dest,
                               qrv_tl_send_spec_t *spec) QRV_NOEXCEPT;

/* The RTS was posted: the request waits for the receiver's answer. One
 * that could not be sent ends with the error and forgets its transaction,
 * since no answer will come. */
void qrv_proto_send_release_rts(qrv_tl_send_op_t *op, qrv_error_t status) QRV_NOEXCEPT;

/* After RNDV_RESP (its transaction removed, ON_TXN cleared): chooses the
 * data path from the receiver's offer and queues the request again. */
void qrv_proto_send_rndv_data(qrv_proto_conn_t *conn, qrv_send_req_t *sreq, qrv_tid_t rtid,
                              const qrv_proto_rndv_sge_t *recv_sg) QRV_NOEXCEPT;

int qrv_proto_rndv_rdma_write_buf_long(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos,
                                       qrv_tl_send_spec_t *spec) QRV_NOEXCEPT;
int qrv_proto_rndv_rdma_write_buf_long_zcopy(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos,
                                             qrv_tl_send_spec_t *spec) QRV_NOEXCEPT;
int qrv_proto_rndv_rdma_write_stream_long(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos,
                                          qrv_tl_send_spec_t *spec) QRV_NOEXCEPT;
int qrv_proto_rndv_rdma_write_iov_long(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos,
                                       qrv_tl_send_spec_t *spec) QRV_NOEXCEPT;
int qrv_proto_rndv_sw_rdma_write_buf_long_zcopy(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos,
                                                qrv_tl_send_spec_t *spec) QRV_NOEXCEPT;

/* Releases of the data phase by RDMA write. A failed write ends the send
 * with its error and tells the receiver nothing. */
void qrv_proto_send_release_rndv_rdma_write(qrv_tl_send_op_t *op,
                                            qrv_error_t status) QRV_NOEXCEPT;
void qrv_proto_send_release_rndv_rdma_write_zcopy(qrv_tl_send_op_t *op,
                                                  qrv_error_t status) QRV_NOEXCEPT;
void qrv_proto_send_release_sw_rndv_rdma_write_zcopy(qrv_tl_send_op_t *op,
                                                     qrv_error_t status) QRV_NOEXCEPT;

/* RNDV_SW_RDMA_DONE with the head bytes the software write skipped; the
 * send completes when it is released. */
void qrv_proto_send_sw_rdma_write_done(qrv_send_req_t *sreq) QRV_NOEXCEPT;
void qrv_proto_fill_sw_rdma_write_done(qrv_proto_internal_op_t *op) QRV_NOEXCEPT;
int qrv_proto_xmit_sw_rdma_write_done(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos,
                                      qrv_tl_send_spec_t *spec) QRV_NOEXCEPT;
void qrv_proto_release_sw_rndv_rdma_write_done(qrv_tl_send_op_t *op,
                                               qrv_error_t status) QRV_NOEXCEPT;

/* ---- receiver ---- */

/* An RTS matched with rreq (completion.source and sender_len filled): reads
 * the sender's buffer, or answers RNDV_RESP with what it may write to. */
void qrv_proto_reply_to_rts(qrv_proto_conn_t *conn, qrv_recv_req_t *rreq, qrv_tid_t tid,
                            const qrv_proto_rndv_sge_t *send_sg) QRV_NOEXCEPT;

void qrv_proto_fill_rts_response(qrv_proto_internal_op_t *op, qrv_tid_t tid, int wakeup,
                                 qrv_recv_req_t *rreq) QRV_NOEXCEPT;
void qrv_proto_send_rts_response(qrv_proto_conn_t *conn, qrv_tid_t tid, qrv_recv_req_t *rreq,
                                 const qrv_proto_rndv_sge_t *send_sg,
                                 const qrv_proto_rndv_sge_t *recv_sg) QRV_NOEXCEPT;
void qrv_proto_internal_op_reset_rts_response(qrv_proto_conn_t *conn,
                                              qrv_proto_internal_op_t *op) QRV_NOEXCEPT;

void qrv_proto_send_rndv_rdma_read(qrv_proto_conn_t *conn, qrv_tid_t tid, qrv_recv_req_t *rreq,
                                   const qrv_proto_rndv_sge_t *send_sg) QRV_NOEXCEPT;
int qrv_proto_xmit_rndv_rdma_read(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos,
                                  qrv_tl_send_spec_t *spec) QRV_NOEXCEPT;
/* Answers RNDV_RECV_DONE whatever the status, and ends the receive with it. */
void qrv_proto_release_rndv_rdma_read(qrv_tl_send_op_t *op, qrv_error_t status) QRV_NOEXCEPT;
void qrv_proto_internal_op_reset_rndv_rdma_read(qrv_proto_conn_t *conn,
                                                qrv_proto_internal_op_t *op) QRV_NOEXCEPT;

/* A receive filled by remote reads or writes is complete (truncated when
 * its buffer is shorter than the message). */
void qrv_proto_complete_rndv_rdma_recv(qrv_recv_req_t *rreq) QRV_NOEXCEPT;

QRV_END_C_DECLS

#endif
