/*
 * Message queues and the matching state of connections: posted receives wait
 * on expected queues (a connection's, or the context's wildcard queue),
 * messages that came first on a connection's unexpected queue. A message
 * goes to the earliest-posted matching receive among those of its
 * connection and the wildcard ones; posting order is a sequence number
 * shared by both queues.
 */
#ifndef QRV_PROTO_PROTO_MATCH_H_
#define QRV_PROTO_PROTO_MATCH_H_

#include <qrv/api/qrv_req.h>
#include "qrv/proto/proto.h"
#include "qrv/proto/proto_conn.h"
#include "qrv/proto/proto_req.h"

QRV_BEGIN_C_DECLS

/* Whether a receive takes a message of ctxid and tag: the same context id,
 * and the tags agree in every bit of the receive's mask. */
static inline int qrv_req_test_match(const qrv_recv_req_t *rreq, qrv_ctxid_t ctxid,
                                     qrv_tag_t tag)
{
    return (rreq->base.mq->ctxid == ctxid) && (((tag ^ rreq->tag) & rreq->tag_mask) == 0);
}

static inline qrv_recv_req_t *qrv_rreq_from_queue(queue_elem_t *elem)
{
    return qrv_container_of((char *)qrv_container_of(elem, qrv_rreq_priv_t, queue),
                            qrv_recv_req_t, reserved);
}

/*
 * Finds and takes off its queue the earliest-posted receive for a message of
 * conn (its own expected queue merged with the wildcard queue by sequence
 * number), or null. Counts the match.
 */
qrv_recv_req_t *__qrv_proto_match_exp(qrv_proto_conn_t *conn, qrv_ctxid_t ctxid,
                                      qrv_tag_t tag) QRV_NOEXCEPT;

/* A tagged first packet whose match data are set in the segment: delivered
 * to a posted receive, or queued as unexpected. */
void qrv_proto_match_recv_seg(qrv_proto_conn_t *conn, qrv_proto_recv_seg_t *seg) QRV_NOEXCEPT;

/* Queues a tagged first packet that no receive took as unexpected. */
void qrv_proto_queue_unexp(qrv_proto_conn_t *conn, qrv_proto_recv_seg_t *seg) QRV_NOEXCEPT;

/* Drops a connection's matching state at its destruction: its unexpected
 * messages are released, its posted receives cancelled. */
void qrv_proto_conn_cleanup_match(qrv_proto_conn_t *conn) QRV_NOEXCEPT;
/* The receives posted for conn end with status (its peer is lost); its
 * unexpected messages stay for later receives. */
void qrv_proto_conn_end_receives(qrv_proto_conn_t *conn, qrv_error_t status) QRV_NOEXCEPT;

QRV_END_C_DECLS

#endif
