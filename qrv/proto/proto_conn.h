/*
 * A connection: one address slot of a local endpoint linked to one slot of a
 * peer. It starts on an out-of-band channel; the first send (a wire-up, a
 * receive posted on it) chooses a data transport and runs the four-message
 * handshake with the peer: CREQ and CREP over the current channel, CSTART
 * and CSTART_ACK over the new one. Sends wait on the pending queue until the
 * new channel is connected at both ends. The same handshake moves the
 * connection between data transports and back to the out-of-band channel.
 *
 * Transports reach it only through proto_tl.h.
 */
#ifndef QRV_PROTO_PROTO_CONN_H_
#define QRV_PROTO_PROTO_CONN_H_

#include <stdint.h>

#include <qrv/api/qrv_def.h>
#include "qrv/proto/proto_ep.h"
#include "qrv/proto/proto_hdr.h"
#include "qrv/proto/proto_req.h"
#include "qrv/proto/proto_tl.h"
#include "qrv/tl/tl/tl.h"
#include "qrv/util/datatype/list.h"
#include "qrv/util/datatype/queue.h"
#include "qrv/util/stats/stats.h"
#include "qrv/util/time/time.h"

QRV_BEGIN_C_DECLS

/* The fragmented message being received on a connection (one at a time). */
typedef enum qrv_proto_recv_type {
    QRV_PROTO_CONN_RECV_NONE     = 0,
    QRV_PROTO_CONN_RECV_SEND     = 1,   /* EAGER or EAGER_SYNC */
    QRV_PROTO_CONN_RECV_PUT      = 2,
    QRV_PROTO_CONN_RECV_GET_RESP = 3,
    QRV_PROTO_CONN_RECV_AM       = 4,
    QRV_PROTO_CONN_RECV_RNDV_DATA = 5,
    QRV_PROTO_CONN_RECV_CANCELED = 6    /* the rest of the message is dropped */
} qrv_proto_recv_type_t;

/* Switch status bits: (name, value, text of the status string). */
#define QRV_PROTO_CONN_SWITCH_BITS(_X) \
    _X(SWITCH_STARTED,       0x1,       "sw")      /* a switch to a new channel began */ \
    _X(LOCAL_CONNECTED,      0x2,       "lc")      /* new channel connected to the peer's */ \
    _X(REMOTE_CONNECTED,     0x4,       "rc")      /* the peer's connected to our new one */ \
    _X(TRANSPORT_VALID,      0x8,       "vld")     /* the current channel is a data channel */ \
    _X(CREQ_SENT,            0x10,      "rq_sent") \
    _X(CREQ_COMPLETED,       0x20,      "rq_cmpl") \
    _X(CREQ_RCVD,            0x40,      "rq_rcvd") \
    _X(CREQ_IGNORED,         0x80,      "rq_ign") \
    _X(CREP_SENT,            0x100,     "rp_sent") \
    _X(CREP_COMPLETED,       0x200,     "rp_cmpl") \
    _X(CREP_RCVD,            0x400,     "rp_rcvd") \
    _X(CREP_IGNORED,         0x800,     "rp_ign") \
    _X(CREJ_SENT,            0x1000,    "rj_sent") \
    _X(CREJ_COMPLETED,       0x2000,    "rj_cmpl") \
    _X(CREJ_RCVD,            0x4000,    "rj_rcvd") \
    _X(CREJ_IGNORED,         0x8000,    "rj_ign") \
    _X(CSTART_SENT,          0x10000,   "s_sent") \
    _X(CSTART_COMPLETED,     0x20000,   "s_cmpl") \
    _X(CSTART_RCVD,          0x40000,   "s_rcvd") \
    _X(CSTART_IGNORED,       0x80000,   "s_ign") \
    _X(CSTART_ACK_SENT,      0x100000,  "sa_sent") \
    _X(CSTART_ACK_RCVD,      0x200000,  "sa_rcvd") \
    _X(CSTART_ACK_COMPLETED, 0x400000,  "sa_cmpl") \
    _X(CSTART_ACK_IGNORED,   0x800000,  "sa_ign") \
    _X(CNR_IGNORED,          0x1000000, "cnr_ign")

#define QRV_PROTO_CONN_SWITCH_BIT_ENUM(_name, _value, _text) QRV_PROTO_CONN_##_name = _value,
typedef enum qrv_proto_switch_status_bits {
    QRV_PROTO_CONN_SWITCH_BITS(QRV_PROTO_CONN_SWITCH_BIT_ENUM)
} qrv_proto_switch_status_bits_t;
#undef QRV_PROTO_CONN_SWITCH_BIT_ENUM

typedef uint32_t qrv_proto_switch_status_t;

/* Counters of the connection's statistics node ("conn"). */
enum {
    QRV_PROTO_CONN_STAT_SEND,
    QRV_PROTO_CONN_STAT_SEND_SYNC,
    QRV_PROTO_CONN_STAT_PUT,
    QRV_PROTO_CONN_STAT_PUT_SYNC,
    QRV_PROTO_CONN_STAT_GET,
    QRV_PROTO_CONN_STAT_AM,
    QRV_PROTO_CONN_STAT_ATOMIC,
    QRV_PROTO_CONN_STAT_RNDV_SEND,
    QRV_PROTO_CONN_STAT_RNDV_RDMA_READ,
    QRV_PROTO_CONN_STAT_RNDV_RDMA_WRITE,
    QRV_PROTO_CONN_STAT_TM_SCORE,
    QRV_PROTO_CONN_STAT_TL_SWITCH_TRAFFIC,
    QRV_PROTO_CONN_STAT_TL_SWITCH_PROMOTE,
    QRV_PROTO_CONN_STAT_TL_SWITCH_DEMOTE,
    QRV_PROTO_CONN_STAT_TL_SWITCH_PEER_REQ,
    QRV_PROTO_CONN_STAT_TL_SWITCH_REJECT,
    QRV_PROTO_CONN_STAT_TL_SWITCH_ABORT,
    QRV_PROTO_CONN_STAT_REPLAY,
    QRV_PROTO_CONN_STAT_EXP_Q_LEN,
    QRV_PROTO_CONN_STAT_UNEXP_Q_LEN,
    QRV_PROTO_CONN_STAT_UNEXP_RECVS,
    QRV_PROTO_CONN_STAT_EXP_SPECIFIC_MATCHES,
    QRV_PROTO_CONN_STAT_UNEXP_SPECIFIC_MATCHES,
    QRV_PROTO_CONN_STAT_EXP_WILD_MATCHES,
    QRV_PROTO_CONN_STAT_UNEXP_WILD_MATCHES,
    QRV_PROTO_CONN_STAT_LAST
};

extern qrv_stats_class_t qrv_proto_conn_stats_class;

struct qrv_proto_conn {
    qrv_tl_channel_t              *channel;          /* the current channel */
    queue_head_t                  *current_txq;      /* takes new send operations */
    qrv_proto_channel_send_func_t channel_send;      /* called after an operation was queued */
    size_t                        max_inline_data;   /* largest inline data; 0 on out-of-band */
    unsigned                      rdma_flag;         /* RDMA bit of the send-function index */

    /* matching */
    queue_head_t                  exp_q;             /* receives posted for this connection */
    queue_head_t                  unexp_q;           /* messages no receive matched yet */
    qrv_proto_recv_seg_t          **probed;          /* messages taken by mprobe, not yet */
    unsigned                      num_probed;        /*   received or released, */
    unsigned                      max_probed;        /*   freed with the connection */
    queue_elem_t                  queue;             /* on context->unexp_conns_q */
    int                           on_queue;
    int                           unexp_nsegs;       /* received segments the protocol keeps */
    int                           unexp_low_wmark;   /* set by the channel's transport: below it,
                                                        channel_update_credits (0: never) */
    void                          *ucontext;         /* the application's */
    qrv_proto_ep_t                *ep;

    /* the fragmented message being received */
    qrv_proto_recv_type_t         ongoing_recv;
    union {
        struct {
            qrv_recv_req_t       *rreq;              /* once matched */
            qrv_proto_recv_seg_t *tail_seg;          /* last kept fragment while unmatched */
        } eager;
        struct {
            qrv_recv_req_t       *rreq;
        } rndv;
        struct {
            qrv_send_req_t       *sreq;
            qrv_frag_pos_t       pos;
            uint64_t             received;           /* bytes of the reply so far */
        } getresp;
        struct {
            size_t               offset;
            qrv_imm_t            imm;
            qrv_hid_t            hid;
        } am;
        struct {
            qrv_vaddr_t          address;            /* of the next fragment */
            qrv_tid_t            tid;                /* of a synchronous put, answered at its end */
            int                  sync;
        } put;
    };

    qrv_stats_node_t              *stats;
    uint64_t                      tm_score;          /* traffic score */
    unsigned                      tm_backoff_count;  /* ep's backoff counter at the last update */
    list_link_t                   list;              /* in ep->conn_list */

    /* establishment */
    qrv_tl_channel_t              *next_channel;     /* being established, else null */
    queue_head_t                  pending_txq;       /* operations waiting for a channel */
    qrv_proto_switch_status_t     switch_status;
    qrv_tid_t                     switch_txn_id;     /* both ends advance it in step */
    qrv_time_t                    start_time;        /* of the current switch */
    qrv_proto_ep_uuid_t           peer_uuid;         /* of the peer's slot: the table's key */
    qrv_proto_conn_t              *next;             /* chain of ep->conn_hash */
    qrv_tl_map_t                  valid_tl_bitmap;   /* transports that reach the peer */
    unsigned                      slot_index;        /* the local slot: ep->uuids[slot_index] */
    unsigned                      refcount;          /* establishment sends, deferred calls */
    unsigned                      creqs_inprogress;  /* CREQ sends not released yet */
    uint16_t                      atomic_flags;      /* transport endpoint flags >> 8 */
    uint8_t                       tl_channel_errors[QRV_TL_LAST];  /* last failure or reject */
    qrv_error_t                   failed;            /* the peer is lost: what every request
                                                        ends with; QRV_OK while it is not */
    qrv_error_t                   lost;              /* a transport found the peer gone: the
                                                        status the next progress fails it with */
    qrv_proto_conn_t              *lost_next;        /* in ep->lost_conns while lost is set */
    unsigned                      txns_waiting;      /* requests waiting for a peer's packet */
    qrv_time_t                    switch_heard_time; /* the peer's last packet or acknowledgement
                                                        in the switch under way: its wait for
                                                        the peer is bounded from here */
    /* The peer's out-of-band address (unaligned, allocated with the
     * connection): a connection whose data channel failed tells the peer
     * there, whatever channel it is on. */
    void                          *peer_oob_address;
    char                          peer_name[];       /* allocated with the connection */
};

/* Establishment packet names, indexed by packet type (CREQ to CNR). */
const char *qrv_proto_conn_estbh_packet_name(unsigned type) QRV_NOEXCEPT;

qrv_error_t qrv_proto_conn_create(qrv_proto_ep_t *ep, unsigned slot_index,
                                  qrv_proto_ep_uuid_t peer_uuid, const char *peer_name,
                                  const void *oob_address, qrv_proto_conn_t **conn_p) QRV_NOEXCEPT;
/* Starts the search for a data transport over all transports. */
void qrv_proto_conn_create_channel(qrv_proto_conn_t *conn) QRV_NOEXCEPT;
/* Starts moving the connection to tl_id (is_replacement: the transport
 * manager takes over another connection's channel on that transport). */
qrv_error_t qrv_proto_conn_switch_transport(qrv_proto_conn_t *conn, qrv_tl_id_t tl_id,
                                            int is_replacement, const char *reason) QRV_NOEXCEPT;

/* Handshake steps, with the fields of a received establishment header. */
void qrv_proto_conn_handle_creq(qrv_proto_conn_t *conn, qrv_tid_t txn_id, qrv_tl_id_t tl_id,
                                uint64_t tm_score, const void *address) QRV_NOEXCEPT;
void qrv_proto_conn_handle_crep(qrv_proto_conn_t *conn, qrv_tid_t txn_id, qrv_tl_id_t tl_id,
                                const void *address) QRV_NOEXCEPT;
void qrv_proto_conn_handle_crej(qrv_proto_conn_t *conn, qrv_tid_t txn_id, qrv_tl_id_t tl_id,
                                qrv_error_t status) QRV_NOEXCEPT;
void qrv_proto_conn_handle_cstart(qrv_proto_conn_t *conn, qrv_tid_t txn_id,
                                  qrv_tl_id_t tl_id) QRV_NOEXCEPT;
void qrv_proto_conn_handle_cstart_ack(qrv_proto_conn_t *conn, qrv_tid_t txn_id,
                                      qrv_tl_id_t tl_id) QRV_NOEXCEPT;
void qrv_proto_conn_handle_cnr(qrv_proto_conn_t *conn, qrv_tid_t txn_id,
                               qrv_tl_id_t tl_id) QRV_NOEXCEPT;

/* Releases of the CREQ and CREP sends. */
void qrv_proto_release_creq(qrv_tl_send_op_t *op, qrv_error_t status) QRV_NOEXCEPT;
void qrv_proto_release_crep(qrv_tl_send_op_t *op, qrv_error_t status) QRV_NOEXCEPT;

/* QRV_ERR_NO_PROGRESS while a switch or a deferred call holds the
 * connection; starts the move back to the out-of-band channel. */
qrv_error_t qrv_proto_conn_flush(qrv_proto_conn_t *conn) QRV_NOEXCEPT;
/* Drives progress until the connection is back on its out-of-band channel,
 * ends what it still holds and frees it. */
void qrv_proto_conn_destroy(qrv_proto_conn_t *conn) QRV_NOEXCEPT;

/*
 * A connection whose peer is lost (it closed its end, it never answers):
 * the switch under way and everything queued or waiting for the peer (sync
 * sends, rendezvous at both ends, gets, fetching atomics) end with status,
 * and so does every later send, at once. Received packets are still taken.
 */
void qrv_proto_conn_fail(qrv_proto_conn_t *conn, qrv_error_t status,
                         const char *reason) QRV_NOEXCEPT;
/* Requests of the connection that wait for a packet of the peer end with
 * status (or with the release of their send, when it is still to come). */
void qrv_proto_conn_end_requests(qrv_proto_conn_t *conn, qrv_error_t status) QRV_NOEXCEPT;

/*
 * The close notice, a CREJ for the out-of-band transport with this status
 * (no CREQ asks for that transport, so no genuine reject looks like it): a
 * connection whose peer closed its end, or a CREQ refused by an endpoint
 * that closed its connection to the sender. A peer that does not know it
 * ignores it as a CREJ for a transport it did not ask for.
 */
#define QRV_PROTO_CONN_CLOSED_STATUS QRV_ERR_UNREACHABLE

/* 1 when the CREJ is a close notice (the connection is failed then). */
int qrv_proto_conn_handle_close_notice(qrv_proto_conn_t *conn, qrv_tid_t txn_id,
                                       qrv_tl_id_t tl_id, qrv_error_t status) QRV_NOEXCEPT;

/* The graceful part of a teardown: back to the out-of-band channel with the
 * peer's help before the endpoint's DISCONNECT_TIMEOUT, then the close
 * notice sent. 1 when done; 0 when the connection failed instead. */
int qrv_proto_conn_end_gracefully(qrv_proto_conn_t *conn) QRV_NOEXCEPT;

/* Text of the connection's state, in a buffer of the calling thread. */
const char *qrv_proto_conn_switch_status_str(const qrv_proto_conn_t *conn) QRV_NOEXCEPT;

static inline void qrv_proto_conn_hold(qrv_proto_conn_t *conn)
{
    ++conn->refcount;
}

static inline void qrv_proto_conn_put(qrv_proto_conn_t *conn)
{
    qrv_assert_always(conn->refcount > 0);
    --conn->refcount;
}

static inline qrv_tl_id_t qrv_proto_channel_tl_id(const qrv_tl_channel_t *channel)
{
    return channel->ep->tl->tl_id;
}

static inline qrv_h qrv_proto_conn_context(const qrv_proto_conn_t *conn)
{
    return conn->ep->context;
}

/* The credit check of the receive path: after unexp_nsegs was lowered, the
 * transport learns when the count fell below its mark. */
static inline void qrv_proto_conn_check_credits(qrv_proto_conn_t *conn)
{
    qrv_assert(conn->unexp_nsegs >= 0);
    if (conn->unexp_nsegs < conn->unexp_low_wmark) {
        conn->channel->ep->tl->channel_update_credits(conn->channel);
    }
}

/* Counted only where the connection has a statistics node. */
static inline void qrv_proto_conn_stat_add(qrv_proto_conn_t *conn, unsigned counter,
                                           uint64_t value)
{
    QRV_STATS_UPDATE_COUNTER(conn->stats, counter, value);
}

QRV_END_C_DECLS

/* Log lines about a connection: "conn %p [peer] txn_id status" and the text. */
#define qrv_proto_conn_log(_level, _conn, _fmt, ...) \
    do { \
        if (qrv_log_is_enabled(_level)) { \
            qrv_log(_level, "conn %p [%s] %d %s " _fmt, (void *)(_conn), (_conn)->peer_name, \
                    (int)(_conn)->switch_txn_id, qrv_proto_conn_switch_status_str(_conn), \
                    ##__VA_ARGS__); \
        } \
    } while (0)

#define qrv_proto_conn_trace(_conn, _fmt, ...) \
    qrv_proto_conn_log(QRV_LOG_LEVEL_TRACE, _conn, _fmt, ##__VA_ARGS__)
#define qrv_proto_conn_error(_conn, _fmt, ...) \
    qrv_proto_conn_log(QRV_LOG_LEVEL_ERROR, _conn, _fmt, ##__VA_ARGS__)

#endif
