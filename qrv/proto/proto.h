/*
 * The protocol layer's part of a context (active-message handlers, the
 * queues of the progress pass); the entry points that transports call are
 * in proto_tl.h.
 */
#ifndef QRV_PROTO_PROTO_H_
#define QRV_PROTO_PROTO_H_

#include <stddef.h>

#include <qrv/api/qrv_def.h>
#include <qrv/api/qrv_req.h>
#include "qrv/proto/proto_tl.h"
#include "qrv/util/datatype/queue.h"

QRV_BEGIN_C_DECLS

#define QRV_PROTO_AM_HANDLERS_MAX 32

typedef struct qrv_am_handler_map {
    qrv_am_handler_t cb;      /* null when unset */
    unsigned         flags;
} qrv_am_handler_map_t;

/* A message queue (qrv_mq_h): the context, and the context id its
 * messages are matched by. */
typedef struct qrv_proto_mq {
    qrv_h       context;
    qrv_ctxid_t ctxid;
} qrv_proto_mq_t;

/* The library's part of qrv_req_base_t.reserved. */
typedef struct qrv_req_priv {
    queue_elem_t queue;   /* link on the context's ready queue */
} qrv_req_priv_t;

static_assert(sizeof(qrv_req_priv_t) <= sizeof(((qrv_req_base_t *)0)->reserved),
              "private area of a request");

/* A received segment (qrv/tl/tl/tl.h); its queue link is its first member. */
typedef struct qrv_proto_recv_seg qrv_proto_recv_seg_t;
typedef struct qrv_proto_ep       qrv_proto_ep_t;
typedef struct qrv_proto_conn     qrv_proto_conn_t;
typedef struct qrv_tl_channel     qrv_tl_channel_t;

/* Protocol state of a context: handler table, queues, endpoint list. */
qrv_error_t qrv_proto_init(qrv_h context) QRV_NOEXCEPT;
void qrv_proto_cleanup(qrv_h context) QRV_NOEXCEPT;

/* Runs the handler of one stored active message and releases the segment. */
void qrv_proto_call_am(qrv_proto_recv_seg_t *seg) QRV_NOEXCEPT;

static inline qrv_req_priv_t *qrv_req_priv(qrv_req_base_t *req)
{
    return (qrv_req_priv_t *)req->reserved;
}

QRV_END_C_DECLS

#endif
