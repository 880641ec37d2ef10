/*
 * Requests: records that the application allocates, fills and owns, and
 * their states; message queues and active-message handlers. The library
 * keeps its per-request state in the reserved bytes, so posting a request
 * allocates nothing.
 */
#ifndef QRV_API_QRV_REQ_H_
#define QRV_API_QRV_REQ_H_

#include <stddef.h>
#include <stdint.h>

#include <qrv/api/qrv_def.h>

QRV_BEGIN_C_DECLS

#ifdef __cplusplus
#define QRV_REQ_STATIC_ASSERT(_expr, _msg) static_assert(_expr, _msg)
#else
#define QRV_REQ_STATIC_ASSERT(_expr, _msg) _Static_assert(_expr, _msg)
#endif

typedef uint32_t qrv_tag_t;
typedef uint32_t qrv_imm_t;
typedef uint16_t qrv_ctxid_t;
typedef uint8_t  qrv_hid_t;
typedef uint64_t qrv_vaddr_t;

/* A message queue: its context and context id. */
typedef struct qrv_proto_mq *qrv_mq_h;

/* A probed message, taken off its unexpected queue (qrv_req_mprobe). */
typedef struct qrv_proto_recv_seg *qrv_message_h;

/* Request states, one bit each, so that qrv_wait can wait for a set. */
typedef enum {
    QRV_REQ_NEW        = 1,   /* filled by the application, not posted */
    QRV_REQ_EXPECTED   = 2,   /* receive queued, waiting for a message */
    QRV_REQ_INPROGRESS = 4,   /* posted and being worked on */
    QRV_REQ_SENT       = 8,   /* synchronous: last packet handed over, waiting for the ack */
    QRV_REQ_READY      = 16,  /* finished; the callback waits on the ready queue */
    QRV_REQ_COMPLETED  = 32   /* finished; the application may reuse the request */
} qrv_req_state_t;

typedef enum {
    QRV_REQ_DATA_BUFFER = 0,
    QRV_REQ_DATA_STREAM = 1,
    QRV_REQ_DATA_IOV    = 2
} qrv_req_data_type_t;

typedef struct qrv_req_buffer {
    void   *ptr;
    size_t length;
    void   *memh;    /* reserved for a memory handle; not read by the library */
} qrv_req_buffer_t;

/* Fills (send) or consumes (receive) length bytes at offset of a message;
 * returns the number of bytes handled. */
typedef size_t (*qrv_stream_cb_t)(void *buffer, size_t length, size_t offset, void *context);

/* The part every request begins with. */
typedef struct qrv_req_base {
    qrv_req_state_t     state;
    qrv_mq_h            mq;                       /* names the context and the context id */
    qrv_conn_h          conn;                     /* receive: null for any connection */
    qrv_req_data_type_t data_type;
    union {
        qrv_req_buffer_t buffer;
        struct {
            qrv_stream_cb_t cb;
            size_t          length;
        } stream;
        struct {
            unsigned         count;
            qrv_req_buffer_t *vector;
        } iov;
    } data;
    void                *context;                 /* passed to completed_cb and stream callbacks */
    void                (*completed_cb)(void *context);
    qrv_error_t         error;                    /* valid once the request is completed */
    char                reserved[8] __attribute__((aligned(8)));  /* the library's */
} qrv_req_base_t;

/* Names registered memory for a peer: filled by qrv_mem_get_key, opaque to
 * the application, which passes it on by its own means. */
struct qrv_mem_key {
    char reserved[48];
};

/* What a send request does. */
typedef enum {
    QRV_REQ_OP_SEND         = 0,
    QRV_REQ_OP_SEND_SYNC    = 1,
    QRV_REQ_OP_PUT          = 2,
    QRV_REQ_OP_PUT_SYNC     = 3,
    QRV_REQ_OP_GET          = 4,
    QRV_REQ_OP_AM           = 5,
    QRV_REQ_OP_ATOMIC_ADD   = 6,
    QRV_REQ_OP_ATOMIC_FADD  = 7,
    QRV_REQ_OP_ATOMIC_SWAP  = 8,
    QRV_REQ_OP_ATOMIC_CSWAP = 9,
    QRV_REQ_OP_LAST         = 10
} qrv_req_opcode_t;

/* Send request flags. */
enum {
    QRV_REQ_SEND_FLAG_WAIT     = 0x1,   /* zero copy only when the send goes by rendezvous */
    QRV_REQ_SEND_FLAG_LAZY     = 0x10,  /* no completion signal asked of the transport */
    QRV_REQ_SEND_FLAG_FENCE    = 0x20,  /* fenced behind earlier sends */
    QRV_REQ_SEND_FLAG_DEFER_CB = 0x40,  /* the callback always runs from progress */
    QRV_REQ_SEND_FLAG_NO_RNDV  = 0x80   /* never by rendezvous */
};

typedef struct qrv_send_req {
    qrv_req_base_t   base;
    qrv_req_opcode_t opcode;
    unsigned         flags;
    union {
        struct {                            /* SEND, SEND_SYNC */
            qrv_tag_t tag;
            qrv_imm_t imm_data;
        } send;
        struct {                            /* PUT, PUT_SYNC, GET */
            qrv_vaddr_t   remote_vaddr;
            qrv_mem_key_t *remote_mkey;     /* the peer's key of that memory */
        } mem;
        struct {                            /* AM */
            qrv_hid_t hid;
            qrv_imm_t imm_data;
        } am;
        struct {                            /* ATOMIC_* */
            qrv_vaddr_t   remote_vaddr;
            qrv_mem_key_t *remote_mkey;
            uint64_t      value;            /* the operand; for CSWAP the value compared */
            uint8_t       order;            /* operand of 1 << order bytes, 0 to 3 */
        } atomic;
    } op;
    char             reserved[72] __attribute__((aligned(8)));  /* the library's */
} qrv_send_req_t;

/* What a receive reports. */
typedef struct qrv_recv_completion {
    qrv_conn_h source;       /* the connection the message came on */
    qrv_tag_t  sender_tag;
    qrv_imm_t  sender_imm;
    size_t     sender_len;   /* what the sender sent */
    size_t     actual_len;   /* what was stored in the request's data */
} qrv_recv_completion_t;

typedef struct qrv_recv_req {
    qrv_req_base_t        base;
    qrv_tag_t             tag;
    qrv_tag_t             tag_mask;   /* bits of tag that must match */
    qrv_recv_completion_t completion;
    char                  reserved[48] __attribute__((aligned(8)));  /* the library's */
} qrv_recv_req_t;

/* The reserved areas are part of the records' layout: their sizes stay. */
QRV_REQ_STATIC_ASSERT(sizeof(((qrv_req_base_t *)0)->reserved) == 8, "base reserved area");
QRV_REQ_STATIC_ASSERT(sizeof(((qrv_send_req_t *)0)->reserved) == 72, "send reserved area");
QRV_REQ_STATIC_ASSERT(sizeof(((qrv_recv_req_t *)0)->reserved) == 48, "receive reserved area");
QRV_REQ_STATIC_ASSERT(sizeof(qrv_mem_key_t) == 48, "memory key");
QRV_REQ_STATIC_ASSERT(sizeof(qrv_req_base_t) == 88, "request base layout");
QRV_REQ_STATIC_ASSERT(sizeof(qrv_send_req_t) == 200, "send request layout");
QRV_REQ_STATIC_ASSERT(sizeof(qrv_recv_req_t) == 176, "receive request layout");

/*
 * Receives. A receive request (state QRV_REQ_NEW) names a message queue, a
 * tag and tag mask, and a connection or null for any. It takes the first
 * matching message already waiting (of its connection; for any connection,
 * of the first connection that got a matching message unexpected), else it
 * waits, and messages go to the earliest-posted receive that matches them.
 * Always QRV_OK.
 */
QRV_API qrv_error_t qrv_req_recv(qrv_recv_req_t *req) QRV_NOEXCEPT;
/* Whether a matching message waits, after one progress pass: QRV_OK with
 * req's completion filled, else QRV_ERR_NO_MESSAGE. The message stays queued. */
QRV_API qrv_error_t qrv_req_probe(qrv_recv_req_t *req) QRV_NOEXCEPT;
/* As qrv_req_probe; with msgp the message is also taken off its queue and
 * returned, for qrv_message_recv or qrv_message_release. A message neither
 * received nor released when its connection is destroyed is freed with it;
 * its handle is invalid from then on. */
QRV_API qrv_error_t qrv_req_mprobe(qrv_recv_req_t *req, qrv_message_h *msgp) QRV_NOEXCEPT;
/* Receives a probed message into a QRV_REQ_NEW request. */
QRV_API qrv_error_t qrv_message_recv(qrv_recv_req_t *req, qrv_message_h msg) QRV_NOEXCEPT;
/* Discards a probed message; its sender is not told. */
QRV_API qrv_error_t qrv_message_release(qrv_message_h msg) QRV_NOEXCEPT;
/* Withdraws a waiting receive: it completes with QRV_ERR_CANCELED and an
 * empty completion. QRV_ERR_NO_PROGRESS while a message is being stored in
 * it, QRV_OK for a finished one, QRV_ERR_INVALID_PARAM for one never posted. */
QRV_API qrv_error_t qrv_req_cancel_recv(qrv_recv_req_t *req) QRV_NOEXCEPT;

/* A message queue of a context; queues of one context id match the same
 * messages. */
QRV_API qrv_error_t qrv_mq_create(qrv_h context, qrv_ctxid_t ctxid, qrv_mq_h *mqp) QRV_NOEXCEPT;
/* Completes the receives still waiting on the queue with QRV_ERR_CANCELED,
 * then frees it. */
QRV_API void qrv_mq_destroy(qrv_mq_h mq) QRV_NOEXCEPT;

/*
 * An active-message handler: called with the connection the message came
 * on, the sender's immediate value, this fragment's data and length, its
 * offset inside the message, and last = 128 on the message's last fragment
 * (0 on the others).
 */
typedef void (*qrv_am_handler_t)(qrv_conn_h conn, qrv_imm_t imm, void *data, size_t length,
                                 size_t offset, unsigned last);

/* Handler flags: only a context-safe handler runs from inside the receive
 * path; the others run from the next progress pass. */
enum {
    QRV_AM_FLAG_DEFAULT      = 0,
    QRV_AM_FLAG_THREAD_SAFE  = 2,
    QRV_AM_FLAG_CONTEXT_SAFE = 6
};

/* Handler ids 0 to 31; a null cb removes the handler. */
QRV_API qrv_error_t qrv_set_am_handler(qrv_h context, qrv_hid_t hid, qrv_am_handler_t cb,
                                       unsigned flags) QRV_NOEXCEPT;

/*
 * Posts a send request filled by the application (state QRV_REQ_NEW, its
 * connection, message queue, data and the fields of its opcode). QRV_OK
 * once it is queued: it completes with its error set, through its callback;
 * its callback may run before this returns unless QRV_REQ_SEND_FLAG_DEFER_CB
 * is set. QRV_ERR_INVALID_PARAM for a request that breaks the rules of its
 * opcode, QRV_ERR_UNSUPPORTED for an operation the connection cannot carry;
 * the request is then left as it was.
 */
QRV_API qrv_error_t qrv_req_send(qrv_send_req_t *sreq) QRV_NOEXCEPT;

/*
 * Asks a posted send to end early. A synchronous send still waiting for its
 * peer is cancelled there: QRV_ERR_NO_PROGRESS, and the request completes
 * later (QRV_ERR_CANCELED when the peer had not matched it). Other sends
 * complete on their own: QRV_OK, or QRV_ERR_NO_PROGRESS for a lazy send,
 * whose completion is then asked of the transport. QRV_ERR_INVALID_PARAM
 * for a request that was never posted.
 */
QRV_API qrv_error_t qrv_req_cancel_send(qrv_send_req_t *sreq) QRV_NOEXCEPT;

QRV_END_C_DECLS

#endif
