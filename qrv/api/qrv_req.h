/*
 * Requests: records that the application allocates, fills and owns, and
 * their states. The library keeps its per-request state in the reserved
 * bytes, so posting a request allocates nothing.
 */
#ifndef QRV_API_QRV_REQ_H_
#define QRV_API_QRV_REQ_H_

#include <stddef.h>
#include <stdint.h>

#include <qrv/api/qrv_def.h>

QRV_BEGIN_C_DECLS

typedef uint32_t qrv_tag_t;
typedef uint32_t qrv_imm_t;
typedef uint16_t qrv_ctxid_t;
typedef uint8_t  qrv_hid_t;
typedef uint64_t qrv_vaddr_t;

/* A message queue: its context and context id. */
typedef struct qrv_proto_mq *qrv_mq_h;

/* A connection of an endpoint. */
typedef struct qrv_proto_conn *qrv_conn_h;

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
    qrv_mq_h            mq;
    qrv_conn_h          conn;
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

QRV_END_C_DECLS

#endif
