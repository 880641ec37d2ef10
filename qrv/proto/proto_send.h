/*
 * Sends of the protocol layer: the queueing step every protocol send uses,
 * the replay of pending operations after a transport switch, and the
 * internal operations that carry the protocol's own packets (replies,
 * notifications, the NOP, establishment packets, CNR) through a channel
 * exactly like a request.
 */
#ifndef QRV_PROTO_PROTO_SEND_H_
#define QRV_PROTO_PROTO_SEND_H_

#include <stdint.h>

#include "qrv/proto/proto_conn.h"
#include "qrv/proto/proto_hdr.h"
#include "qrv/proto/proto_req.h"
#include "qrv/tl/tl/tl.h"

QRV_BEGIN_C_DECLS

/* Protocol bits of an opcode word (bits 16 and up; transports ignore them). */
enum {
    QRV_PROTO_SEND_FLAG_CREATE_TXN = 0x10000,  /* the request gets a transaction before queueing */
    QRV_PROTO_SEND_FLAG_INTERNAL   = 0x20000,  /* an internal operation, not a request */
    QRV_PROTO_SEND_FLAG_IOV        = 0x40000,
    QRV_PROTO_SEND_FLAG_RNDV_DATA  = 0x80000   /* the data phase of a rendezvous */
};

/* Opcode words of internal operations. */
constexpr unsigned QRV_PROTO_OP_WORD_PREPARED  = (unsigned)QRV_PROTO_SEND_FLAG_INTERNAL |
                                                 QRV_TL_SEND_FLAG_INLINE | QRV_TL_SEND_OP_SEND;
constexpr unsigned QRV_PROTO_OP_WORD_NOP       = QRV_PROTO_OP_WORD_PREPARED |
                                                 QRV_TL_SEND_FLAG_SYNC | QRV_TL_SEND_FLAG_SIGNAL;
constexpr unsigned QRV_PROTO_OP_WORD_COPIED    = (unsigned)QRV_PROTO_SEND_FLAG_INTERNAL |
                                                 QRV_TL_SEND_OP_SEND;
constexpr unsigned QRV_PROTO_OP_WORD_ZCOPY     = QRV_PROTO_OP_WORD_COPIED | QRV_TL_SEND_FLAG_SYNC |
                                                 QRV_TL_SEND_FLAG_ZCOPY | QRV_TL_SEND_FLAG_SIGNAL;
constexpr unsigned QRV_PROTO_OP_WORD_CNR       = QRV_PROTO_OP_WORD_COPIED | QRV_TL_SEND_FLAG_SYNC |
                                                 QRV_TL_SEND_FLAG_FENCE | QRV_TL_SEND_FLAG_SIGNAL;
constexpr unsigned QRV_PROTO_OP_WORD_ESTB      = QRV_PROTO_OP_WORD_CNR | QRV_TL_SEND_FLAG_WAKEUP;
constexpr unsigned QRV_PROTO_OP_WORD_ESTB_ADDR = QRV_PROTO_OP_WORD_ESTB | QRV_TL_SEND_FLAG_FLUSH;

static_assert(QRV_PROTO_OP_WORD_PREPARED == 0x20009, "prepared-packet word");
static_assert(QRV_PROTO_OP_WORD_NOP == 0x20099, "NOP word");
static_assert(QRV_PROTO_OP_WORD_COPIED == 0x20001, "copied reply word");
static_assert(QRV_PROTO_OP_WORD_ZCOPY == 0x200d1, "zero-copy reply word");
static_assert(QRV_PROTO_OP_WORD_CNR == 0x200b1, "CNR word");
static_assert(QRV_PROTO_OP_WORD_ESTB == 0x202b1, "establishment word");
static_assert(QRV_PROTO_OP_WORD_ESTB_ADDR == 0x203b1, "CREQ and CREP word");

typedef struct qrv_proto_internal_op qrv_proto_internal_op_t;

#define QRV_PROTO_INTERNAL_OP_RAW_MAX 56

/* The inline room every data channel must have: the protocol's prepared
 * packets (replies, notifications, the NOP) always go inline, and a
 * software atomic's operand must fit the inline data limit. */
#define QRV_PROTO_MIN_MAX_INLINE QRV_PROTO_INTERNAL_OP_RAW_MAX

static_assert(QRV_PROTO_MIN_MAX_INLINE >= QRV_PROTO_MAX_INLINE_HEADER + sizeof(uint64_t),
              "an atomic operand fits the inline data of every data channel");

/* Rebuilds an operation for the connection's new channel before it is
 * queued again after a transport switch. */
typedef void (*qrv_proto_internal_op_reset_func_t)(qrv_proto_conn_t *conn,
                                                   qrv_proto_internal_op_t *op);

/* A protocol-generated packet, from the endpoint's pool. */
struct qrv_proto_internal_op {
    qrv_tl_send_op_t                   super;   /* what channels queue and hand back */
    qrv_proto_internal_op_reset_func_t reset;
    union {
        struct {                                /* a packet prepared in full */
            size_t size;
            union {
                uint8_t                     raw_data[QRV_PROTO_INTERNAL_OP_RAW_MAX];
                struct __attribute__((packed)) {
                    qrv_proto_txn_header_t  txnh;
                    uint64_t                atomic_data;
                };
                qrv_proto_put_header_t      puth;
                qrv_proto_rts_resp_header_t rtsresph;
            };
            const qrv_send_req_t            *cancel_sreq;   /* a CANCEL's request, compared
                                                               only: it may be gone */
        } generic;
        struct {                                /* GET_RESP */
            qrv_proto_conn_t *conn;
            qrv_tid_t        tid;
            void             *address;          /* where to read */
            size_t           length;
            qrv_mem_region_t *mem_region;       /* held by a zero-copy reply */
        } get_reply;
        struct {                                /* CREQ to CNR */
            qrv_proto_conn_t             *conn; /* null for a CNR */
            qrv_proto_conn_estb_header_t estbh;
            struct {
                void   *base;                   /* channel address of a CREQ or CREP */
                size_t length;
            } address;
        } establishment;
        struct {                                /* the receiver's rendezvous read */
            qrv_proto_conn_t     *conn;
            qrv_recv_req_t       *rreq;
            qrv_tid_t            txn_id;        /* the sender's */
            qrv_proto_rndv_sge_t send_sg;
        } rndv_rdma_read;
        struct {                                /* RNDV_SW_RDMA_DONE */
            qrv_proto_sw_rdma_done_header_t hdr;
            size_t                          remainder;
            void                            *address;
            qrv_send_req_t                  *sreq;
        } sw_rdma_done;
    };
};

static_assert(offsetof(qrv_proto_internal_op_t, super) == 0, "the base leads the operation");

static inline qrv_proto_internal_op_t *qrv_proto_internal_op(qrv_tl_send_op_t *op)
{
    return qrv_container_of(op, qrv_proto_internal_op_t, super);
}

static inline int qrv_proto_op_is_internal(const qrv_tl_send_op_t *op)
{
    return (op->send.opcode & QRV_PROTO_SEND_FLAG_INTERNAL) != 0;
}

/* ---- queueing ---- */

/* Appends op to the connection's current queue and calls its send hook. */
void qrv_proto_conn_send_op(qrv_proto_conn_t *conn, qrv_tl_send_op_t *op) QRV_NOEXCEPT;

/*
 * Replays a pending operation when the connection's sends resume: QRV_OK
 * queues it on the new channel (an internal operation rebuilt by its reset
 * hook, a request posted again); another status ends it with that status.
 */
void qrv_proto_op_resend(qrv_proto_conn_t *conn, qrv_tl_send_op_t *op,
                         qrv_error_t status) QRV_NOEXCEPT;

/* Posts a request again on the connection's new channel: classified anew,
 * or, in the data phase of a rendezvous, sent on as RNDV_DATA messages. */
void qrv_proto_sreq_repost(qrv_proto_conn_t *conn, qrv_send_req_t *sreq) QRV_NOEXCEPT;

/* A request's sending state forgotten before it ends or is posted again:
 * its region given back, its transaction removed. */
void qrv_proto_conn_reset_pending_send(qrv_send_req_t *sreq) QRV_NOEXCEPT;

/* Gives back the region reference a send request took for zero copy. */
void qrv_proto_sreq_clear_mem_region(qrv_send_req_t *sreq) QRV_NOEXCEPT;
/* Gives back a receive request's region reference, if any. */
void qrv_proto_rreq_release_mem_region(qrv_proto_conn_t *conn, qrv_recv_req_t *rreq) QRV_NOEXCEPT;

/* ---- internal operations ---- */

/* Taken from the endpoint's pool; running out of memory is fatal. */
qrv_proto_internal_op_t *qrv_proto_internal_op_get(qrv_proto_ep_t *ep) QRV_NOEXCEPT;

/* A prepared-packet operation: word opcode_flags | 0x20009, released to
 * its pool, valid on any channel. */
void qrv_proto_fill_simple_internal_op(qrv_proto_internal_op_t *op,
                                       unsigned opcode_flags) QRV_NOEXCEPT;

/* A NOP on the request's connection: its signalled completion makes the
 * transport report the lazy sends queued before it. */
void qrv_proto_send_nop(qrv_send_req_t *sreq) QRV_NOEXCEPT;
/* SYNC_RESP, CANCEL, CANCEL_ACK, RNDV_SEND_DONE, RNDV_RECV_DONE. */
/* A CANCEL of a synchronous or rendezvous send that waits for its reply.
 * Queued behind its request's re-send after a transport switch, it names
 * the transaction the request has by then. */
void qrv_proto_send_cancel(qrv_send_req_t *sreq) QRV_NOEXCEPT;
void qrv_proto_send_transaction(qrv_proto_conn_t *conn, uint8_t packet_type,
                                qrv_tid_t tid) QRV_NOEXCEPT;
/* The old value of a software fetching atomic, byte_len of 1, 2, 4 or 8. */
void qrv_proto_send_atomic_response(qrv_proto_conn_t *conn, qrv_tid_t tid, uint64_t data,
                                    size_t byte_len) QRV_NOEXCEPT;
/* The refusal of a software get or fetching atomic: the requester's
 * request of tid completes with status. */
void qrv_proto_send_txn_nak(qrv_proto_conn_t *conn, qrv_tid_t tid,
                            qrv_error_t status) QRV_NOEXCEPT;
/* The answer to a GET_REQ; the caller has checked that the range may be read. */
void qrv_proto_fill_get_response(qrv_proto_internal_op_t *op, qrv_proto_conn_t *conn,
                                 qrv_tid_t tid, void *address, size_t length) QRV_NOEXCEPT;
void qrv_proto_send_get_response(qrv_proto_conn_t *conn, qrv_tid_t tid, void *address,
                                 size_t length) QRV_NOEXCEPT;
/*
 * CREQ, CREP, CREJ, CSTART or CSTART_ACK on send_channel, bypassing the
 * connection's queue (they go out while sends are postponed). Each holds
 * the connection until its release; CREQ and CREP carry channel's address.
 */
void qrv_proto_send_establishment(qrv_proto_conn_t *conn, uint8_t packet_type, qrv_tid_t txn_id,
                                  qrv_tl_id_t tl_id, qrv_error_t status,
                                  qrv_tl_channel_t *channel,
                                  qrv_tl_channel_t *send_channel) QRV_NOEXCEPT;
/* The answer to a CREQ for which the endpoint has no connection, to the
 * sender of the out-of-band segment seg. */
void qrv_proto_conn_send_cnr(qrv_proto_ep_t *ep, qrv_proto_recv_seg_t *seg, qrv_tid_t txn_id,
                             qrv_tl_id_t tl_id, qrv_proto_ep_uuid_t dst_uuid) QRV_NOEXCEPT;
/* The close notice of a connection on its out-of-band channel, sent
 * without holding the connection, which is torn down at once. */
void qrv_proto_conn_send_close_notice(qrv_proto_conn_t *conn) QRV_NOEXCEPT;
/* The same in a given transaction: one that the peer may still be in. */
void qrv_proto_conn_send_close_notice_txn(qrv_proto_conn_t *conn, qrv_tid_t txn_id) QRV_NOEXCEPT;
/* The same notice straight to the peer's out-of-band address, whatever
 * channel the connection is on (a data channel that failed). */
void qrv_proto_conn_send_loss_notice(qrv_proto_conn_t *conn) QRV_NOEXCEPT;
/* The close notice, in place of a CNR, to a peer slot whose connection this
 * endpoint closed: the peer's sends end instead of asking again. */
void qrv_proto_ep_send_close_notice(qrv_proto_ep_t *ep, qrv_proto_recv_seg_t *seg,
                                    qrv_tid_t txn_id, qrv_proto_ep_uuid_t dst_uuid) QRV_NOEXCEPT;

/* Releases of internal operations. */
void qrv_proto_release_internal_op(qrv_tl_send_op_t *op, qrv_error_t status) QRV_NOEXCEPT;
void qrv_proto_release_get_response_with_mkey(qrv_tl_send_op_t *op,
                                              qrv_error_t status) QRV_NOEXCEPT;
void qrv_proto_release_establishment(qrv_tl_send_op_t *op, qrv_error_t status) QRV_NOEXCEPT;
/* CREJ, CSTART, CSTART_ACK: gives the connection's hold back first. */
void qrv_proto_release_establishment_held(qrv_tl_send_op_t *op, qrv_error_t status) QRV_NOEXCEPT;

/* Reset hooks: valid on any channel; rebuilt for the new channel; never to
 * be reset (runs the configured error handling). */
void qrv_proto_internal_op_reset_none(qrv_proto_conn_t *conn,
                                      qrv_proto_internal_op_t *op) QRV_NOEXCEPT;
void qrv_proto_internal_op_reset_get_reply(qrv_proto_conn_t *conn,
                                           qrv_proto_internal_op_t *op) QRV_NOEXCEPT;
void qrv_proto_internal_op_reset_error(qrv_proto_conn_t *conn,
                                       qrv_proto_internal_op_t *op) QRV_NOEXCEPT;

QRV_END_C_DECLS

#endif
