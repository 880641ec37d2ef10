/*
 * The out-of-band transport: a small reliable datagram service over one UD
 * queue pair per endpoint. It carries connection establishment: every
 * connection starts on an out-of-band channel. Each SEND datagram carries a
 * transaction id and the sender's address; the receiver hands it up and
 * answers with an ACK of the same id; the sender posts it again every
 * ACK_TIMEOUT until that ACK arrives. Delivery is at least once: a SEND whose
 * ACK was lost is handed up again, and the protocol's handshake filters
 * repeats by its own transaction ids.
 *
 * Besides its descriptor the protocol calls it by name for the endpoint's
 * address, the set of transports advertised in it, the reachability of a
 * peer and a reply to the sender of a received datagram.
 */
#ifndef QRV_TL_OOB_OOB_H_
#define QRV_TL_OOB_OOB_H_

#include <infiniband/verbs.h>

#include "qrv/comp/ib/ib_ep.h"
#include "qrv/tl/oob/oob_tl.h"
#include "qrv/tl/oob/oob_wire.h"
#include "qrv/tl/tl/tl.h"
#include "qrv/util/datatype/list.h"
#include "qrv/util/debug/log_ratelimit.h"
#include "qrv/util/sys/compiler.h"
#include "qrv/util/time/time.h"

QRV_BEGIN_C_DECLS

typedef struct qrv_oob_ep         qrv_oob_ep_t;
typedef struct qrv_oob_completion qrv_oob_completion_t;

/* Every work request's id is the address of one of these, so one completion
 * queue serves sends and receives. */
struct qrv_oob_completion {
    void (*func)(qrv_oob_completion_t *self, qrv_oob_ep_t *ep, struct ibv_wc *wc);
};

/*
 * A datagram the endpoint owns until it is done: a SEND (op set) waits in
 * the in-flight table for its ACK and is posted again every ACK_TIMEOUT; an
 * ACK (op null) lives until its post completes. Two references: the post's
 * (from the push onto txq until the send completion) and the table's (until
 * the ACK); the operation is handed back when both are gone.
 */
typedef struct qrv_oob_send {
    struct ibv_ah        *ah;
    qrv_tl_send_op_t     *op;           /* null for an acknowledgement */
    qrv_tl_channel_t     *channel;      /* that queued it; null without one */
    list_link_t          list;          /* in txq while pending */
    int                  pending;       /* waiting in txq for a post */
    uint32_t             tid;
    int                  refcount;
    qrv_oob_completion_t completion;
    unsigned             retry_count;   /* posts so far */
    qrv_error_t          status;        /* the first error of a reference, handed back */
    qrv_oob_address_t    dest_addr;
    qrv_time_t           send_time;     /* of the last post */
    qrv_time_t           first_send_time; /* of the first post: the give-up clock */
    struct qrv_oob_send  *next;         /* in-flight hash chain */
} qrv_oob_send_t;

/*
 * A receive buffer: the segment handed to the protocol leads it (so the pool
 * put serves as the segment's release), the datagram room follows on a
 * cache line: the routing header, the out-of-band header, the packet.
 */
typedef struct qrv_oob_recv_skb {
    qrv_proto_recv_seg_t seg;
    qrv_oob_completion_t completion;
    uint32_t             lkey;
} qrv_oob_recv_skb_t;

/* The channel's largest packet: the protocol's minimum, although it carries
 * only establishment packets (at most QRV_OOB_MAX_PACKET bytes). */
#define QRV_OOB_CHANNEL_MAX_SEND QRV_TL_MIN_MAX_SEND
#define QRV_OOB_RECV_ROOM     (QRV_OOB_GRH_LEN + QRV_OOB_MAX_DATAGRAM)
#define QRV_OOB_INFLIGHT_HASH 997
#define QRV_OOB_MAX_WR        4096

static_assert(offsetof(qrv_oob_recv_skb_t, seg) == 0, "the pool put releases the segment");

/* What the created queue pair was granted (work requests capped at what was
 * asked, which also sized the completion queue). */
typedef struct qrv_oob_qp_cap {
    unsigned max_send_wr;
    unsigned max_recv_wr;
    unsigned max_send_sge;
    unsigned max_recv_sge;
    unsigned max_inline;
} qrv_oob_qp_cap_t;

struct qrv_oob_ep {
    qrv_ib_ep_t          super;
    qrv_oob_address_t    address;
    qrv_oob_qp_cap_t     qp_cap;
    struct ibv_qp        *qp;
    struct ibv_cq        *cq;           /* sends and receives */
    unsigned             tx_outstanding;
    unsigned             rx_outstanding;
    qrv_mpool_h          rx_mpool;
    qrv_time_t           ack_timeout;
    qrv_time_t           timeout;       /* unacknowledged this long: given up */
    /* The completion channel wakes the async engine: armed and drained on
     * every pass. In poll mode every progress pass runs the endpoint anyway,
     * and events would only cost system calls. */
    int                  wakeup;
    qrv_callback_t       timer_cb;
    list_link_t          txq;           /* sends waiting to be posted */
    unsigned             num_inflight;
    qrv_oob_send_t       *inflight[QRV_OOB_INFLIGHT_HASH];
    uint32_t             next_tid;
    int                  flushing;      /* destroy: nothing is handed up any more */
    unsigned long        rx_dropped;    /* datagrams dropped as malformed */
    struct {                            /* error lines of dropped datagrams */
        qrv_log_ratelimit_t  wc_error;
        qrv_log_ratelimit_t  short_datagram;
        qrv_log_ratelimit_t  bad_type;
        qrv_log_ratelimit_t  ack_failure;   /* a sender address we cannot answer */
    } drop_log;
};

typedef struct qrv_oob_channel {
    qrv_tl_channel_t  super;
    qrv_oob_address_t address;          /* the peer's */
} qrv_oob_channel_t;

static_assert(offsetof(qrv_oob_ep_t, super) == 0, "the base leads the endpoint");
static_assert(offsetof(qrv_oob_channel_t, super) == 0, "the base leads the channel");

static inline qrv_oob_ep_t *qrv_oob_ep(qrv_tl_ep_t *tl_ep)
{
    return qrv_container_of(tl_ep, qrv_oob_ep_t, super.super);
}

static inline qrv_oob_channel_t *qrv_oob_channel(qrv_tl_channel_t *channel)
{
    return qrv_container_of(channel, qrv_oob_channel_t, super);
}

static inline uint32_t qrv_oob_address_qpnum(const qrv_oob_address_t *address)
{
    return address->tlmap_qpnum & QRV_OOB_QPNUM_MASK;
}

static inline qrv_tl_map_t qrv_oob_address_tl_bitmap(const qrv_oob_address_t *address)
{
    return (qrv_tl_map_t)(address->tlmap_qpnum >> QRV_OOB_TLMAP_SHIFT);
}

/* ---- calls by name, for the protocol endpoint and its connections ---- */

/* The endpoint's address (the descriptor's address_len bytes). */
void qrv_oob_ep_get_address(qrv_tl_ep_t *tl_ep, void *address) QRV_NOEXCEPT;

/* The transports the endpoint created, advertised in its address; the queue
 * pair number is kept. Called once, before the address is given out. */
void qrv_oob_ep_set_tl_bitmap(qrv_tl_ep_t *tl_ep, qrv_tl_map_t tl_bitmap) QRV_NOEXCEPT;

/* Whether transport tl of this endpoint can reach the endpoint whose
 * out-of-band address is given: the peer must have created tl, and be at a
 * proximity that tl's reachability accepts. */
int qrv_oob_is_address_reachable(qrv_tl_ep_t *tl_ep, const void *address,
                                 const qrv_tl_t *tl) QRV_NOEXCEPT;

/* Sends op to the sender of seg, a received out-of-band segment that the
 * protocol still holds; posted by the progress pass that is running. An
 * operation that cannot be queued is released with the error. */
void qrv_oob_ep_send(qrv_tl_ep_t *tl_ep, qrv_tl_send_op_t *op,
                     qrv_proto_recv_seg_t *seg) QRV_NOEXCEPT;

/* Sends op to the endpoint of an out-of-band address (the descriptor's
 * address_len bytes, at any alignment); released with the error when it
 * cannot be queued. */
void qrv_oob_ep_send_to(qrv_tl_ep_t *tl_ep, qrv_tl_send_op_t *op,
                        const void *address) QRV_NOEXCEPT;

/* A connection torn down without its peer: the datagrams its out-of-band
 * channel gave the endpoint (they keep going until acknowledged otherwise)
 * are handed back with QRV_ERR_CANCELED now and never posted again. */
void qrv_oob_channel_cancel_sends(qrv_tl_channel_t *channel) QRV_NOEXCEPT;

/* ---- descriptor slots ---- */

qrv_error_t qrv_oob_ep_create(qrv_proto_ep_t *proto_ep, qrv_stats_node_t *stats_parent,
                              qrv_tl_ep_t **tl_ep_p) QRV_NOEXCEPT;
void qrv_oob_ep_destroy(qrv_tl_ep_t *tl_ep) QRV_NOEXCEPT;
qrv_error_t qrv_oob_channel_create(qrv_tl_ep_t *tl_ep, qrv_proto_conn_t *conn,
                                   int is_replacement, qrv_stats_node_t *stats_parent,
                                   qrv_tl_channel_t **channel_p) QRV_NOEXCEPT;
void qrv_oob_channel_get_address(qrv_tl_channel_t *channel, void *address) QRV_NOEXCEPT;
qrv_error_t qrv_oob_channel_connect(qrv_tl_channel_t *channel,
                                    const void *address) QRV_NOEXCEPT;
void qrv_oob_channel_destroy(qrv_tl_channel_t *channel) QRV_NOEXCEPT;
void qrv_oob_channel_update_credits(qrv_tl_channel_t *channel) QRV_NOEXCEPT;
void qrv_oob_dump_header(const void **data_p, size_t *size_p, char *buf,
                         size_t max) QRV_NOEXCEPT;

/* ---- inside the transport ---- */

void qrv_oob_channel_send(qrv_tl_channel_t *channel) QRV_NOEXCEPT;

/* Polls, posts receives and sends, re-arms the completion queue. */
void qrv_oob_ep_progress(qrv_oob_ep_t *ep) QRV_NOEXCEPT;
void qrv_oob_ep_timer_cb(qrv_callback_t *self) QRV_NOEXCEPT;
void qrv_oob_ep_async_cb(qrv_ib_ep_t *ib_ep) QRV_NOEXCEPT;

/* Send side (oob_tx). */
qrv_error_t qrv_oob_ep_add_send(qrv_oob_ep_t *ep, qrv_tl_send_op_t *op,
                                qrv_tl_channel_t *channel, const qrv_oob_address_t *dest_addr,
                                uint32_t tid) QRV_NOEXCEPT;
/* Queues op, from channel or from none, with the next tid; releases it with
 * the error when it cannot. */
void qrv_oob_ep_queue_op(qrv_oob_ep_t *ep, qrv_tl_send_op_t *op, qrv_tl_channel_t *channel,
                         const qrv_oob_address_t *dest_addr) QRV_NOEXCEPT;
/* Hands back every datagram of channel still in flight or waiting. */
void qrv_oob_ep_cancel_channel_sends(qrv_oob_ep_t *ep, qrv_tl_channel_t *channel) QRV_NOEXCEPT;
void qrv_oob_ep_send_ack(qrv_oob_ep_t *ep, uint32_t tid,
                         const qrv_oob_address_t *dest_addr) QRV_NOEXCEPT;
void qrv_oob_ep_progress_sends(qrv_oob_ep_t *ep) QRV_NOEXCEPT;
void qrv_oob_ep_process_ack(qrv_oob_ep_t *ep, uint32_t tid,
                            const qrv_oob_address_t *sender_addr) QRV_NOEXCEPT;
/* Pushes every in-flight send whose ACK is overdue again; gives up (hands
 * back with QRV_ERR_UNREACHABLE) those unacknowledged for TIMEOUT. */
void qrv_oob_ep_resend_overdue(qrv_oob_ep_t *ep, qrv_time_t now) QRV_NOEXCEPT;
/* Destroy: hands back every send still held with QRV_ERR_CANCELED. */
void qrv_oob_ep_cancel_sends(qrv_oob_ep_t *ep) QRV_NOEXCEPT;
uint32_t qrv_oob_send_hash(const qrv_oob_send_t *send) QRV_NOEXCEPT;
int qrv_oob_send_compare(const qrv_oob_send_t *a, const qrv_oob_send_t *b) QRV_NOEXCEPT;

/* Receive side (oob_rx). */
qrv_error_t qrv_oob_ep_create_rx_mpool(qrv_oob_ep_t *ep) QRV_NOEXCEPT;
qrv_error_t qrv_oob_ep_post_receives(qrv_oob_ep_t *ep) QRV_NOEXCEPT;

QRV_END_C_DECLS

#endif
