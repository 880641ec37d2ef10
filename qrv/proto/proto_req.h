/*
 * The library's private areas inside the application's requests, the
 * transaction record that pairs a request with the reply it waits for, and
 * the one way every request completes.
 */
#ifndef QRV_PROTO_PROTO_REQ_H_
#define QRV_PROTO_PROTO_REQ_H_

#include <stdint.h>

#include <qrv/api/qrv_req.h>
#include "qrv/core/mem.h"
#include "qrv/proto/proto.h"
#include "qrv/proto/proto_hdr.h"
#include "qrv/tl/tl/tl.h"
#include "qrv/util/datatype/frag.h"
#include "qrv/util/sys/compiler.h"

QRV_BEGIN_C_DECLS

/*
 * What a transaction waits for. A reply is taken only by a transaction of a
 * kind that waits for it, so a reply with the id of another kind of request
 * never writes into it (a GET_RESP never lands in a send's source buffer or
 * in a receive).
 */
typedef enum qrv_proto_txn_kind {
    QRV_PROTO_TXN_SEND_SYNC,   /* send request: SYNC_RESP or CANCEL_ACK */
    QRV_PROTO_TXN_GET,         /* send request: GET_RESP */
    QRV_PROTO_TXN_ATOMIC,      /* send request: ATOMIC_RESP */
    QRV_PROTO_TXN_RNDV_SEND,   /* send request: RNDV_RESP, RNDV_RECV_DONE or CANCEL_ACK */
    QRV_PROTO_TXN_RNDV_RECV,   /* receive request: RNDV_DATA, RNDV_SEND_DONE or RNDV_SW_RDMA_DONE */
    QRV_PROTO_TXN_PUT_SYNC,    /* send request: SYNC_RESP or TXN_NAK */
    QRV_PROTO_TXN_LAST
} qrv_proto_txn_kind_t;

/* An entry of the endpoint's transaction table, embedded in a request. */
typedef struct qrv_proto_txn {
    struct qrv_proto_txn *next;   /* in its chain of the table */
    qrv_tid_t            tid;
    uint32_t             kind;    /* qrv_proto_txn_kind_t */
} qrv_proto_txn_t;

/* Send private flags; bits 0 and 2 are the transport endpoint's
 * QRV_TL_EP_FLAG_ZCOPY_SEND and _ZCOPY_RDMA, copied when the data was found
 * in a region usable for zero copy. */
enum {
    QRV_PROTO_SREQ_FLAG_SENT   = 0x100,  /* the transport released the send operation */
    QRV_PROTO_SREQ_FLAG_ON_TXN = 0x200,  /* a reply is still awaited */
    QRV_PROTO_SREQ_FLAG_RNDV   = 0x400,  /* the send goes by rendezvous */
    QRV_PROTO_SREQ_FLAG_DATA_ERROR = 0x800   /* the stream callback gave less than asked */
};

/* In qrv_send_req_t.reserved. */
typedef struct qrv_sreq_priv {
    qrv_tl_send_op_t op;                /* what a channel's queue holds; first */
    size_t           data_size;         /* bytes of the request's data */
    qrv_mem_region_t *mem_region;       /* held while sent by zero copy, else null */
    union {
        qrv_proto_txn_t txn;            /* while a reply is awaited */
        void            *tl_buffer;     /* result of a hardware atomic or RDMA-read get */
        struct {                        /* transfers into remote memory */
            qrv_vaddr_t   remote_address;
            qrv_tl_rkey_t rkey;
        };
    };
    uint32_t         flags;             /* QRV_PROTO_SREQ_FLAG_* and the zero-copy bits */
    union {
        qrv_tid_t    rtid;              /* the receiver's transaction of a rendezvous */
        uint32_t     xmit_data_code;    /* send function of a rendezvous data phase */
    } rndv;
} qrv_sreq_priv_t;

/* In qrv_recv_req_t.reserved. */
typedef struct qrv_rreq_priv {
    union {
        queue_elem_t     queue;         /* on an expected queue */
        qrv_proto_txn_t  txn;           /* the receiver's side of a rendezvous */
    };
    union {
        uint64_t         seq;           /* posting order while queued */
        qrv_mem_region_t *mem_region;   /* receive buffer of a zero-copy rendezvous */
    };
    qrv_frag_pos_t       pos;           /* where the next received bytes go */
} qrv_rreq_priv_t;

static_assert(offsetof(qrv_sreq_priv_t, op) == 0, "the send operation leads the area");
static_assert(sizeof(qrv_sreq_priv_t) == sizeof(((qrv_send_req_t *)0)->reserved),
              "private area of a send request");
static_assert(sizeof(qrv_rreq_priv_t) <= sizeof(((qrv_recv_req_t *)0)->reserved),
              "private area of a receive request");

static inline qrv_sreq_priv_t *qrv_sreq_priv(qrv_send_req_t *sreq)
{
    return (qrv_sreq_priv_t *)sreq->reserved;
}

static inline qrv_rreq_priv_t *qrv_rreq_priv(qrv_recv_req_t *rreq)
{
    return (qrv_rreq_priv_t *)rreq->reserved;
}

/* The request whose send operation a transport hands back. */
static inline qrv_send_req_t *qrv_sreq_from_op(qrv_tl_send_op_t *op)
{
    return qrv_container_of((char *)op, qrv_send_req_t, reserved);
}

static inline qrv_send_req_t *qrv_sreq_from_txn(qrv_proto_txn_t *txn)
{
    qrv_assert(txn->kind != QRV_PROTO_TXN_RNDV_RECV);
    return qrv_container_of((char *)qrv_container_of(txn, qrv_sreq_priv_t, txn), qrv_send_req_t,
                            reserved);
}

static inline qrv_recv_req_t *qrv_rreq_from_txn(qrv_proto_txn_t *txn)
{
    qrv_assert(txn->kind == QRV_PROTO_TXN_RNDV_RECV);
    return qrv_container_of((char *)qrv_container_of(txn, qrv_rreq_priv_t, txn), qrv_recv_req_t,
                            reserved);
}

/*
 * Completes a request: it must be neither READY nor COMPLETED. It becomes
 * COMPLETED; with a callback that is deferred it becomes READY on the
 * context's ready queue instead (the progress pass completes it), without
 * deferral the callback runs now.
 */
void qrv_req_complete(qrv_h context, qrv_req_base_t *req, int defer) QRV_NOEXCEPT;

/* A send request's end: its callback is deferred with
 * QRV_REQ_SEND_FLAG_DEFER_CB or inside background work of the context. */
void qrv_req_send_done(qrv_send_req_t *sreq, qrv_error_t status) QRV_NOEXCEPT;

/* A receive request's end: its callback always runs from progress. */
void qrv_req_recv_done(qrv_recv_req_t *rreq, qrv_error_t status) QRV_NOEXCEPT;

/*
 * The two events that end a request waiting for a reply (synchronous send,
 * get, fetching atomic; also a cancelled send's CANCEL_ACK): the transport
 * releasing its send operation (qrv_proto_sreq_txn_sent, which sets SENT)
 * and the reply arriving (qrv_proto_sreq_release_txn, which clears ON_TXN).
 * Whichever comes second completes the request. A reply that comes first
 * keeps its status in base.error; the release then completes with it unless
 * the transport failed the send. A zero-copy region is the release's to
 * drop, since the transport reads the buffer until then: an end of the
 * transaction that comes first (a connection that failed included) leaves
 * it alone.
 */
void qrv_proto_sreq_txn_sent(qrv_send_req_t *sreq, qrv_error_t status) QRV_NOEXCEPT;
void qrv_proto_sreq_release_txn(qrv_send_req_t *sreq, qrv_error_t status) QRV_NOEXCEPT;

QRV_END_C_DECLS

#endif
