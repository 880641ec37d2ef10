/*
 * The UD transport's private records: the endpoint with its queue pair,
 * pools, transmit elements and run queue; the channel that turns datagrams
 * between two endpoints into a reliable, ordered stream; send and receive
 * buffers; and the driver table (direct trv5 queues or plain verbs).
 *
 * Everything here runs inside the context's async block: no locks, no
 * atomics.
 */
#ifndef QRV_TL_UD_UD_H_
#define QRV_TL_UD_UD_H_

#include <infiniband/verbs.h>

#include "qrv/comp/ib/ib_ep.h"
#include "qrv/comp/ib/trv5/trv5_exp.h"
#include "qrv/core/config.h"
#include "qrv/proto/proto_tl.h"
#include "qrv/tl/tl/tl.h"
#include "qrv/tl/ud/ud_tl.h"
#include "qrv/tl/ud/ud_wire.h"
#include "qrv/util/datatype/frag_list.h"
#include "qrv/util/datatype/list.h"
#include "qrv/util/datatype/ptr_array.h"
#include "qrv/util/debug/log_ratelimit.h"
#include "qrv/util/sys/compiler.h"
#include "qrv/util/time/timer_wheel.h"

QRV_BEGIN_C_DECLS

/* ---- pending work of a channel: send_flags, admitted by send_mask ---- */
enum {
    QRV_UD_CONN_FLAG_SEND_ACK       = 1,
    QRV_UD_CONN_FLAG_SEND_CHK       = 2,
    QRV_UD_CONN_FLAG_RESEND         = 4,
    QRV_UD_CONN_FLAG_SEND_OP        = 8,    /* the send queue holds operations */
    QRV_UD_CONN_FLAG_SEND_NAK       = 16,
    QRV_UD_CONN_FLAG_RNDV_CTRL      = 32,   /* a rendezvous control packet is owed */
    QRV_UD_CONN_FLAG_ON_RUNQ_SANITY = 128   /* on the endpoint's run queue */
};

enum {
    QRV_UD_CONN_SEND_MASK               = 63,
    QRV_UD_CONN_CTRL_SEND_MASK          = 55,   /* all but SEND_OP */
    QRV_UD_CONN_HIPRIO_SEND_MASK        = 36,
    QRV_UD_CONN_LOPRIO_SEND_MASK        = 19,
    QRV_UD_CONN_HIPRIO_AND_OP_SEND_MASK = 44
};

/* ---- what stops the transmit step (it runs only while none is set) ---- */
enum {
    QRV_UD_EP_FLAG_RUNQ_EMPTY     = 1,    /* no channel has work */
    QRV_UD_EP_FLAG_SKB_POOL_EMPTY = 2,    /* a transmit element lacks a buffer */
    QRV_UD_EP_FLAG_NO_WQE         = 4,    /* the send queue is full */
    QRV_UD_EP_FLAG_STOP           = 16    /* the endpoint is being destroyed */
};

/*
 * Send flags of a packet, kept beside the verbs flags (IBV_SEND_SIGNALED 2,
 * IBV_SEND_INLINE 8) in the work request's send_flags; the adapter ignores
 * these bits.
 */
enum {
    QRV_UD_SEND_FLAG_RELIABLE              = 0x1000,  /* kept in the window until acknowledged */
    QRV_UD_SEND_FLAG_RESEND_OP             = 0x2000,  /* gathers user memory: a resend asks the op */
    QRV_UD_SEND_FLAG_RELEASE_OP_AFTER_SEND = 0x4000,
    QRV_UD_SEND_FLAG_RELEASE_OP_AFTER_ACK  = 0x8000,
    QRV_UD_SEND_FLAG_RESEND                = 0x10000,
    QRV_UD_SEND_FLAG_MASK                  = 0x1f000
};

typedef enum qrv_ib_driver_type {
    QRV_IB_DRIVER_TRV5  = 0,
    QRV_IB_DRIVER_VERBS = 1,
    QRV_IB_DRIVER_LAST  = 2
} qrv_ib_driver_type_t;

/* ---- statistics ---- */
enum {
    QRV_UD_EP_STAT_TX_PACKETS, QRV_UD_EP_STAT_PROGRESS, QRV_UD_EP_STAT_TX_PROGRESS,
    QRV_UD_EP_STAT_TX_STOP, QRV_UD_EP_STAT_TX_RUNQ_EMPTY, QRV_UD_EP_STAT_TX_HAS_CONGESTION,
    QRV_UD_EP_STAT_TX_NO_SKB, QRV_UD_EP_STAT_TX_NO_WQE, QRV_UD_EP_STAT_TX_BATCHES,
    QRV_UD_EP_STAT_TX_SIGNAL, QRV_UD_EP_STAT_RX_DROPS, QRV_UD_EP_STAT_RX_OVR_WMARK,
    QRV_UD_EP_STAT_ASYNC_PROGRESS, QRV_UD_EP_STAT_ASYNC_DELAY, QRV_UD_EP_STAT_ARM_CQ,
    QRV_UD_EP_STAT_CQ_EVENTS, QRV_UD_EP_STAT_RNDV_POOL_EMPTY, QRV_UD_EP_STAT_RNDV_IGNORED,
    QRV_UD_EP_STAT_LAST
};

enum {
    QRV_UD_TRV5_EP_STAT_RX_POST, QRV_UD_TRV5_EP_STAT_RX_CQ_STALL, QRV_UD_TRV5_EP_STAT_RX_WQE_DROP,
    QRV_UD_TRV5_EP_STAT_TX_FREE_WQEBB, QRV_UD_TRV5_EP_STAT_TX_RGATE, QRV_UD_TRV5_EP_STAT_TX_WC_DB,
    QRV_UD_TRV5_EP_STAT_TX_UC_DB, QRV_UD_TRV5_EP_STAT_LAST
};

enum {
    QRV_UD_CONN_STAT_TX_SEND, QRV_UD_CONN_STAT_TX_RESEND, QRV_UD_CONN_STAT_TX_ACK,
    QRV_UD_CONN_STAT_TX_CHK, QRV_UD_CONN_STAT_TX_CHK_RSND, QRV_UD_CONN_STAT_TX_CHK_RTO,
    QRV_UD_CONN_STAT_TX_NAK, QRV_UD_CONN_STAT_TX_ECN, QRV_UD_CONN_STAT_TX_TIMEOUT,
    QRV_UD_CONN_STAT_TX_BYTES_BCOPY, QRV_UD_CONN_STAT_TX_BYTES_ZCOPY,
    QRV_UD_CONN_STAT_TX_BYTES_INLINE, QRV_UD_CONN_STAT_TX_WIN_SIZE,
    QRV_UD_CONN_STAT_TX_CONGESTION, QRV_UD_CONN_STAT_TX_RESEND_CONGESTION,
    QRV_UD_CONN_STAT_TX_IS_CONGESTED, QRV_UD_CONN_STAT_TX_RNDV_RESEND,
    QRV_UD_CONN_STAT_TX_RNDV_RESEND_FRAGS, QRV_UD_CONN_STAT_TX_LAST
};

enum {
    QRV_UD_CONN_STAT_RX_SEND, QRV_UD_CONN_STAT_RX_ACK, QRV_UD_CONN_STAT_RX_CHK,
    QRV_UD_CONN_STAT_RX_NAK, QRV_UD_CONN_STAT_RX_ECN, QRV_UD_CONN_STAT_RX_BYTES,
    QRV_UD_CONN_STAT_RX_OOO_KEEP, QRV_UD_CONN_STAT_RX_OOO_DROP, QRV_UD_CONN_STAT_RX_DUP,
    QRV_UD_CONN_STAT_RX_RNDV_MEMCOPY, QRV_UD_CONN_STAT_RX_RNDV_OOO,
    QRV_UD_CONN_STAT_RX_RNDV_UNEXPECTED, QRV_UD_CONN_STAT_RX_LAST
};

extern qrv_stats_class_t qrv_ud_ep_stats_class;
extern qrv_stats_class_t qrv_ud_trv5_ep_stats_class;
extern qrv_stats_class_t qrv_ud_channel_stats_class;
extern qrv_stats_class_t qrv_ud_channel_tx_stats_class;
extern qrv_stats_class_t qrv_ud_channel_rx_stats_class;

/* Counters and gauges of a node; nothing while statistics are off. */
static inline void qrv_ud_stat_add(qrv_stats_node_t *node, unsigned counter, uint64_t value)
{
    QRV_STATS_UPDATE_COUNTER(node, counter, value);
}

static inline void qrv_ud_stat_set(qrv_stats_node_t *node, unsigned counter, uint64_t value)
{
    QRV_STATS_SET_COUNTER(node, counter, value);
}

/* ---- buffers ---- */

/*
 * A send buffer: this descriptor, then the packet, whose network header
 * starts a cache line. Packets that gather user memory (RESEND_OP) keep the
 * operation's position instead of their length.
 */
typedef struct qrv_ud_send_skb {
    queue_elem_t     queue;    /* in a channel's window, or the control ring */
    qrv_tl_send_op_t *op;      /* while the op must still be released or asked again */
    uint32_t         flags;    /* QRV_UD_SEND_FLAG_* and verbs flags, as posted */
    uint32_t         lkey;     /* of the buffer's registered chunk; 0 for inline buffers */
    union {
        qrv_frag_pos_t pos;    /* RESEND_OP: the op's position before this packet */
        uint32_t       len;    /* the packet's length from the header on */
    };
} qrv_ud_send_skb_t;

static inline qrv_ud_net_header_t *qrv_ud_send_skb_neth(qrv_ud_send_skb_t *skb)
{
    return (qrv_ud_net_header_t *)(skb + 1);
}

/*
 * A receive buffer: the segment handed to the protocol (whose first fields
 * hold the fragment-list element while the packet waits out of order), the
 * buffer's key, then the routing header the adapter writes at +80, the
 * network header at +120 (a cache line) and the payload at +135.
 */
typedef struct qrv_ud_recv_skb {
    union {
        qrv_proto_recv_seg_t seg;
        qrv_frag_list_elem_t ooo;    /* overlays only fields the protocol owns */
    };
    uint32_t                 lkey;
} qrv_ud_recv_skb_t;

#define QRV_UD_RECV_SKB_GRH_OFFSET     80
#define QRV_UD_RECV_SKB_NETH_OFFSET    (QRV_UD_RECV_SKB_GRH_OFFSET + QRV_UD_GRH_LEN)
#define QRV_UD_RECV_SKB_PAYLOAD_OFFSET (QRV_UD_RECV_SKB_NETH_OFFSET + QRV_UD_NETH_LEN)

static_assert(sizeof(qrv_frag_list_elem_t) <= offsetof(qrv_proto_recv_seg_t, release),
              "the fragment-list element leaves the segment's data, len and release intact");
static_assert(sizeof(qrv_ud_recv_skb_t) <= QRV_UD_RECV_SKB_GRH_OFFSET, "receive buffer layout");
static_assert(QRV_UD_RECV_SKB_NETH_OFFSET == 120, "receive buffer layout");

static inline qrv_ud_net_header_t *qrv_ud_recv_skb_neth(qrv_ud_recv_skb_t *skb)
{
    return (qrv_ud_net_header_t *)((char *)skb + QRV_UD_RECV_SKB_NETH_OFFSET);
}

static inline qrv_ud_recv_skb_t *qrv_ud_recv_skb_of_seg(qrv_proto_recv_seg_t *seg)
{
    return qrv_container_of(seg, qrv_ud_recv_skb_t, seg);
}

static inline qrv_ud_recv_skb_t *qrv_ud_recv_skb_of_ooo(qrv_frag_list_elem_t *elem)
{
    return qrv_container_of(elem, qrv_ud_recv_skb_t, ooo);
}

/* The post-order link of a buffer posted to the direct driver's receive
 * queue: the segment's first word. */
static inline qrv_ud_recv_skb_t **qrv_ud_recv_skb_next_link(qrv_ud_recv_skb_t *skb)
{
    return (qrv_ud_recv_skb_t **)&skb->seg.queue.next;
}

typedef struct qrv_ud_channel qrv_ud_channel_t;
typedef struct qrv_ud_rndv_handle qrv_ud_rndv_handle_t;
typedef struct qrv_ud_rndv_recv qrv_ud_rndv_recv_t;
typedef struct qrv_ud_rndv_send qrv_ud_rndv_send_t;

/* Sender flags of a channel's zero-copy rendezvous (rndv.send.flags). */
enum {
    QRV_UD_RNDV_SEND_FLAG_WIN_NEW     = 1,  /* the next data turn asks the operation for a window */
    QRV_UD_RNDV_SEND_FLAG_WIN_WAIT    = 2,  /* every fragment is sent: the answer is awaited */
    QRV_UD_RNDV_SEND_FLAG_WIN_TIMEOUT = 4   /* a check is owed */
};

/* Buckets of an endpoint's hash of rendezvous handles. */
#define QRV_UD_RNDV_HASH_SIZE 512

/* One batch slot: the buffers and the work request of one packet. */
typedef struct qrv_ud_tx_elem {
    qrv_ud_channel_t   *channel;
    qrv_ud_send_skb_t  *inline_skb;
    qrv_ud_send_skb_t  *sg_skb;
    struct ibv_sge     sge[3];
    struct ibv_send_wr wr;        /* prepared once; chained to the next element's */
    uint32_t           rndv_qp;   /* a rendezvous fragment's destination queue pair, else 0 */
} __attribute__((aligned(QRV_CACHELINE_SIZE))) qrv_ud_tx_elem_t;

#define QRV_UD_TX_ELEM_MAX_SGE 3

/* ---- channel ---- */

struct qrv_ud_channel {
    qrv_tl_channel_t super;
    uint32_t         send_flags;       /* QRV_UD_CONN_FLAG_* */
    uint32_t         send_mask;        /* the pending work that may be served now */
    uint32_t         dest_channel_id;  /* the peer's id; QRV_UD_CHANNEL_ID_NULL until connect */
    list_link_t      list;             /* in the endpoint's circular run queue */
    uint32_t         id;
    struct {
        qrv_ud_psn_t    psn;           /* next to assign */
        qrv_ud_psn_t    max_psn;       /* from here on new data waits for the windows */
        queue_head_t    window;        /* sent, unacknowledged send buffers in psn order */
        qrv_frag_pos_t  curr_op_pos;   /* inside the operation being cut into packets */
        qrv_time_t      send_time;     /* of the last new packet or acknowledgement progress */
        qrv_ud_psn_t    acked_psn;     /* by the peer */
        qrv_ud_psn_t    rt_psn;        /* last resent */
        /* Next to resend: refers to the link in the packet that rt_psn names
         * (or the window head), so it never outlives that packet: the packet
         * is acknowledged only once acked_psn reaches rt_psn, which resets it. */
        queue_iter_t    rt_pos;
        int             rt_backoff;    /* slow timer, 1 up to its cap */
        qrv_wtimer_t    rt_timer;      /* fast timer, qrv_ud_chk_timer */
        int             rt_fast_backoff;
        qrv_time_t      rt_fast_to;
        qrv_time_t      resend_time;   /* of the last resend or CHK */
        /* The round trip as acknowledgements show it: the fast timeout is
         * never shorter than what the peer (and its scheduler) takes to
         * answer, or every answer would come after a CHK. */
        qrv_ud_psn_t    rtt_psn;       /* the packet being timed; its number is after acked_psn */
        qrv_time_t      rtt_start;     /* when it went; 0: none is timed */
        qrv_time_t      srtt;          /* smoothed round trip; 0 before the first sample */
        qrv_time_t      rttvar;        /* its mean deviation */
    } tx;
    struct {
        int32_t         wmax;          /* window at the last cut; 0 without congestion control */
        int32_t         cwnd;
        int             wlow;          /* additive increase below it */
    } ca_bic;
    struct {
        qrv_ud_psn_t    acked_psn;     /* ack_psn of the last header sent */
        qrv_frag_list_t ooo_pkts;      /* head number: last received in order */
        qrv_time_t      heard_time;    /* of the last packet of the peer; 0: none yet */
        int             ask_peer;      /* a CHK is due although nothing waits for an ACK */
        qrv_ud_psn_t    tick_psn;      /* head number at the last slow timer tick */
        uint8_t         sending;       /* counted in the endpoint's rx.senders */
    } rx;
    union {
        struct {
            uint32_t      dest_qpn;
            struct ibv_ah **ah;        /* one per local source path */
        } verbs;
        struct {
            struct trv5_wqe_av av;     /* prepared at connect */
            int                is_global;
        } trv5;
    };
    struct {
        list_link_t        resp_list;   /* receive handles that owe an answer on this channel */
        struct {
            qrv_ud_rndv_send_t *desc;   /* of the write in progress, or NULL */
            qrv_time_t         win_time;
            uint32_t           flags;   /* QRV_UD_RNDV_SEND_FLAG_* */
        } send;
    } rndv;
    qrv_stats_node_t *stats;
    qrv_stats_node_t *tx_stats;
    qrv_stats_node_t *rx_stats;
};

/* ---- direct-driver queue state ---- */

typedef struct qrv_trv5_wq {
    char              *qp_buf_start;
    char              *qp_buf_end;
    volatile uint32_t *qp_dbrec;     /* big-endian producer index */
    char              *cq_buf;
    unsigned          cq_ci;         /* consumer index: software only */
    unsigned          cq_length;
    unsigned          qp_pi;         /* producer index */
    unsigned          qp_mask;       /* entries - 1 */
} qrv_trv5_wq_t;

/* ---- endpoint ---- */

typedef struct qrv_ud_ep_init_param {
    unsigned ctrl_skb_count;
    unsigned min_tx_skbs;
    unsigned min_rx_skbs;
} qrv_ud_ep_init_param_t;

typedef struct qrv_ud_ep {
    qrv_ib_ep_t       super;
    qrv_ud_channel_t  *runqueue;     /* current channel of the circular run queue */
    struct ibv_qp     *qp;
    struct {
        struct ibv_cq *cq;
        qrv_mpool_h   sg_skb_mpool;
        qrv_mpool_h   inline_skb_mpool;
        size_t        max_inline;
        unsigned      stop_flags;    /* QRV_UD_EP_FLAG_*: transmission runs while 0 */
        unsigned      max_batch;
        union {
            struct {
                unsigned queue_len;
                unsigned sig_outstanding;
                unsigned curr_seq;
                unsigned max_seq;
                unsigned max_batch_seq;
            } verbs;
            struct {
                unsigned      max_batch_wqebb;
                qrv_trv5_wq_t wq;
                unsigned      hw_max_pi;
                unsigned      max_pi;
                char          *rgate_reg;      /* the Rapidgate half to write next */
                unsigned      rgate_size;
                unsigned      max_rgate_wqebb;
                unsigned      max_wqe_bb;     /* blocks of the largest entry */
                unsigned      sw_pi;          /* producer index inside a batch being written */
                char          *last_wqe;      /* of the batch being written */
            } trv5;
        };
    } tx;
    struct {
        struct ibv_cq *cq;
        qrv_mpool_h   skb_mpool;
        unsigned      outstanding;   /* posted receives */
        unsigned      thresh;        /* repost below this */
        unsigned      urgent;        /* ...at once; above it, in a pass that took none */
        union {
            struct {
                void     **dataq;    /* headers of posted buffers, for prefetching */
                unsigned dataq_head;
                unsigned dataq_tail;
                unsigned queue_len;
            } verbs;
            struct {
                qrv_ud_recv_skb_t *next_skb;     /* oldest posted, in post order */
                qrv_ud_recv_skb_t **p_tail_skb;  /* link to fill with the next posted */
                qrv_trv5_wq_t     wq;
                unsigned          cq_stall_loops;
            } trv5;
        };
        unsigned      senders;       /* channels whose data arrived lately: they share the queue */
        int           low_wmark;     /* completions per poll above which we are congested */
        uint8_t       congested;     /* 0 or QRV_UD_PACKET_FLAG_ECN */
        uint16_t      poll_batch;
    } rx;
    qrv_ptr_array_t   channels;
    unsigned          rx_drop_rate;
    unsigned          rand_seed;
    int               in_progress;
    int               in_progress_sends;
    int               tx_deferred;   /* a send was only scheduled during post-processing */
    int               cq_armed;      /* a completion queue was armed since the last drain */
    unsigned          congested_channels;
    qrv_ud_send_skb_t *ctrl_skbs;    /* next of the control ring */
    qrv_mpool_h       channels_mp;
    qrv_callback_t    timer_cb;
    qrv_ib_driver_type_t dev_driver;
    unsigned          port_mtu;
    int               window_size;
    qrv_time_t        ack_timeout;
    qrv_time_t        ack_fast_to;
    qrv_time_t        rt_slow_to;
    qrv_time_t        rt_fast_to;
    qrv_time_t        last_progress_time;
    qrv_time_t        timeout;       /* of a silent peer */
    qrv_twheel_t      hres_time;
    unsigned          last_path_index;
    unsigned          chk_max_size;
    int               rx_ooo;
    int               assert_send_time;
    qrv_ud_ca_t       ca;
    int               ca_low_window;
    qrv_log_ratelimit_t rx_drop_log;  /* lines about malformed datagrams */
    /* The zero-copy rendezvous (ud_zcopy*.cc); all zero without RNDV_ZCOPY. */
    struct {
        list_link_t          free_qps;      /* idle receive handles */
        void                 *grh_buff;     /* 40-byte scratch for routing headers */
        struct ibv_mr        *grh_mr;
        qrv_mpool_h          send_handles;
        qrv_ud_rndv_handle_t *handles[QRV_UD_RNDV_HASH_SIZE];
        struct ibv_cq        *cq;           /* receives of every lendable queue pair */
        qrv_ud_rndv_recv_t   *qps;
        qrv_time_t           timeout;       /* of a window's answer */
        unsigned             num_qps;
        unsigned             win_size;
        unsigned             frag_drop_rate;
        unsigned             frag_unexpected_rate;
        unsigned             progress_refs; /* held on the context's progress chain */
        qrv_log_ratelimit_t  ignored_log;   /* lines about ignored peer input */
    } rndv;
    qrv_stats_node_t  *drv_stats;
    qrv_stats_node_t  *stats;
    /* Room for the gather list of one packet, handed to xmit_sg. */
    alignas(8) char   send_spec[QRV_TL_SEND_SPEC_SIZE(QRV_UD_TX_ELEM_MAX_SGE)];
    qrv_ud_tx_elem_t  tx_elems[];
} qrv_ud_ep_t;

static_assert(offsetof(qrv_ud_channel_t, super) == 0, "the base leads the channel");
static_assert(offsetof(qrv_ud_ep_t, super) == 0, "the base leads the endpoint");

static inline qrv_ud_ep_t *qrv_ud_ep(qrv_tl_ep_t *tl_ep)
{
    return qrv_container_of(tl_ep, qrv_ud_ep_t, super.super);
}

static inline qrv_ud_channel_t *qrv_ud_channel(qrv_tl_channel_t *channel)
{
    return qrv_container_of(channel, qrv_ud_channel_t, super);
}

static inline qrv_ud_ep_t *qrv_ud_channel_ep(const qrv_ud_channel_t *channel)
{
    return qrv_ud_ep(channel->super.ep);
}

static inline const qrv_ud_ep_opts_t *qrv_ud_ep_opts(const qrv_ud_ep_t *ep)
{
    return &qrv_proto_ep_opts(ep->super.super.proto_ep)->ud;
}

/* A rendezvous window waits for its answer: no data goes meanwhile, whatever
 * the flow window allows. */
static inline int qrv_ud_channel_rndv_waits(const qrv_ud_channel_t *channel)
{
    return !!(channel->rndv.send.flags & QRV_UD_RNDV_SEND_FLAG_WIN_WAIT);
}

static inline int qrv_ud_channel_is_connected(const qrv_ud_channel_t *channel)
{
    return channel->dest_channel_id != QRV_UD_CHANNEL_ID_NULL;
}

static inline unsigned qrv_ud_channel_index(uint32_t channel_id)
{
    return channel_id & QRV_UD_CHANNEL_INDEX_MASK;
}

/* ---- driver table ---- */

typedef struct qrv_ud_driver {
    qrv_error_t (*ep_init)(qrv_ud_ep_t *ep, qrv_ud_ep_init_param_t *init_param);
    void        (*ep_cleanup)(qrv_ud_ep_t *ep);
    /* On the progress chain with the endpoint as argument. */
    void        (*ep_progress)(void *arg);
    qrv_error_t (*ep_arm_cq)(qrv_ud_ep_t *ep, int is_rx);
    void        (*channel_send)(qrv_tl_channel_t *channel);
    qrv_error_t (*channel_connect)(qrv_ud_channel_t *channel, const qrv_ud_channel_addr_t *addr);
    void        (*channel_clean)(qrv_ud_channel_t *channel);
} qrv_ud_driver_t;

extern const qrv_ud_driver_t qrv_ud_driver[QRV_IB_DRIVER_LAST];

static inline const qrv_ud_driver_t *qrv_ud_ep_driver(const qrv_ud_ep_t *ep)
{
    return &qrv_ud_driver[ep->dev_driver];
}

/* ---- descriptor operations ---- */
qrv_error_t qrv_ud_ep_create(qrv_proto_ep_t *proto_ep, qrv_stats_node_t *stats_parent,
                             qrv_tl_ep_t **tl_ep_p) QRV_NOEXCEPT;
void qrv_ud_ep_destroy(qrv_tl_ep_t *tl_ep) QRV_NOEXCEPT;
qrv_error_t qrv_ud_channel_create(qrv_tl_ep_t *tl_ep, qrv_proto_conn_t *conn, int is_replacement,
                                  qrv_stats_node_t *stats_parent,
                                  qrv_tl_channel_t **channel_p) QRV_NOEXCEPT;
void qrv_ud_channel_get_address(qrv_tl_channel_t *channel, void *address) QRV_NOEXCEPT;
qrv_error_t qrv_ud_channel_connect(qrv_tl_channel_t *channel, const void *address) QRV_NOEXCEPT;
void qrv_ud_channel_destroy(qrv_tl_channel_t *channel) QRV_NOEXCEPT;
void qrv_ud_channel_update_credits(qrv_tl_channel_t *channel) QRV_NOEXCEPT;
void qrv_ud_dump_header(const void **data_p, size_t *size_p, char *buf, size_t max) QRV_NOEXCEPT;

/* ---- endpoint (ud_ep.cc) ---- */

/* The endpoint's state from its options, without adapter resources: what the
 * reliability and congestion rules read. */
qrv_error_t qrv_ud_ep_init_state(qrv_ud_ep_t *ep, const qrv_ud_ep_opts_t *opts,
                                 unsigned max_batch) QRV_NOEXCEPT;
void qrv_ud_ep_cleanup_state(qrv_ud_ep_t *ep) QRV_NOEXCEPT;
/* The ring of count control buffers from the send-buffer pool. */
qrv_error_t qrv_ud_ep_create_ctrl_ring(qrv_ud_ep_t *ep, unsigned count) QRV_NOEXCEPT;
void qrv_ud_ep_destroy_ctrl_ring(qrv_ud_ep_t *ep) QRV_NOEXCEPT;
/* Prepares the work requests of the transmit elements, chained in order. */
void qrv_ud_ep_init_tx_elems(qrv_ud_ep_t *ep) QRV_NOEXCEPT;
/* Runs the driver's progress, then restores last_progress_time: progress
 * that the library runs itself is not the application's. */
void qrv_ud_ep_progress(qrv_ud_ep_t *ep) QRV_NOEXCEPT;
void qrv_ud_ep_async_event_handler(qrv_ib_ep_t *ib_ep) QRV_NOEXCEPT;
/* Counts, logs (rate-limited) and returns a received buffer that is dropped. */
void qrv_ud_ep_drop_rx(qrv_ud_ep_t *ep, qrv_ud_recv_skb_t *skb, const char *why) QRV_NOEXCEPT;

/* ---- channel (ud_channel.cc) ---- */

/* The channel's state for its endpoint and connection and its slot in the
 * endpoint's array; no progress registration, no addressing. */
qrv_error_t qrv_ud_channel_init_state(qrv_ud_channel_t *channel, qrv_ud_ep_t *ep,
                                      qrv_proto_conn_t *conn,
                                      qrv_stats_node_t *stats_parent) QRV_NOEXCEPT;
/* Undoes qrv_ud_channel_init_state; packets still held are released. */
void qrv_ud_channel_cleanup_state(qrv_ud_channel_t *channel) QRV_NOEXCEPT;
/* Stores the peer's channel id and the channel's size limits. */
qrv_error_t qrv_ud_channel_set_peer(qrv_ud_channel_t *channel,
                                    const qrv_ud_channel_addr_t *addr) QRV_NOEXCEPT;

/* ---- reliability (ud_reliable.cc) ---- */
void qrv_ud_channel_reliable_init(qrv_ud_channel_t *channel) QRV_NOEXCEPT;
void qrv_ud_channel_fill_neth(qrv_ud_channel_t *channel, qrv_ud_net_header_t *neth,
                              unsigned type, qrv_ud_psn_t psn, int req_ack) QRV_NOEXCEPT;
/* Whether a new data packet of this number asks for an acknowledgement: a
 * quarter of the way from the acknowledged number to the limit, and the
 * last packet the window allows. Inline: every data packet asks. */
static inline int qrv_ud_channel_data_req_ack(const qrv_ud_channel_t *channel, qrv_ud_psn_t psn)
{
    return (psn == (qrv_ud_psn_t)((3u * channel->tx.acked_psn + channel->tx.max_psn) >> 2)) ||
           (psn == channel->tx.max_psn - 1);
}
void qrv_ud_channel_process_ack(qrv_ud_channel_t *channel, qrv_ud_psn_t ack_psn,
                                unsigned window, int ecn, qrv_time_t now) QRV_NOEXCEPT;
/* One received packet of a connected channel; length counts from the
 * network header on. The buffer is handed up or returned. */
void qrv_ud_channel_rx_packet(qrv_ud_channel_t *channel, qrv_ud_recv_skb_t *skb,
                              unsigned length, qrv_time_t now) QRV_NOEXCEPT;
void qrv_ud_channel_handle_rx_ooo(qrv_ud_channel_t *channel, qrv_ud_recv_skb_t *skb,
                                  qrv_frag_list_ooo_type_t result) QRV_NOEXCEPT;
void qrv_ud_channel_rx_mismatch(qrv_ud_channel_t *channel, qrv_ud_recv_skb_t *skb) QRV_NOEXCEPT;
/* A received control packet (length from the network header on). */
void qrv_ud_channel_handle_control_rx(qrv_ud_channel_t *channel, qrv_ud_recv_skb_t *skb,
                                      unsigned length) QRV_NOEXCEPT;
/* A filled control buffer from the endpoint's ring, or NULL. */
qrv_ud_send_skb_t *qrv_ud_channel_get_ctrl_message(qrv_ud_channel_t *channel,
                                                   qrv_time_t now) QRV_NOEXCEPT;
void qrv_ud_channel_timer(qrv_ud_channel_t *channel, qrv_time_t now) QRV_NOEXCEPT;
void qrv_ud_chk_timer(qrv_callback_t *self) QRV_NOEXCEPT;
/* Arms the fast timer unless it is armed; nonzero when it armed it. */
int qrv_ud_channel_arm_fast_timer(qrv_ud_channel_t *channel) QRV_NOEXCEPT;
/* Times this new packet's round trip unless one is being timed already. */
void qrv_ud_channel_rtt_start(qrv_ud_channel_t *channel, qrv_ud_psn_t psn,
                              qrv_time_t now) QRV_NOEXCEPT;
/* Releases a send buffer that left the window. */
void qrv_ud_channel_release_skb(qrv_ud_channel_t *channel, qrv_ud_send_skb_t *skb,
                                qrv_error_t status) QRV_NOEXCEPT;

/* ---- congestion and flow control (ud_ca.cc) ---- */
void qrv_ud_channel_ca_init(qrv_ud_channel_t *channel) QRV_NOEXCEPT;
void qrv_ud_channel_ca_ack(qrv_ud_channel_t *channel) QRV_NOEXCEPT;
void qrv_ud_channel_ca_drop(qrv_ud_channel_t *channel) QRV_NOEXCEPT;
void qrv_ud_channel_ca_tx_timeout(qrv_ud_channel_t *channel) QRV_NOEXCEPT;
void qrv_ud_channel_update_window(qrv_ud_channel_t *channel, unsigned window) QRV_NOEXCEPT;
void qrv_ud_channel_congested(qrv_ud_channel_t *channel) QRV_NOEXCEPT;
/* Whether the channel's peer sends to us lately (slow timer); it then has
 * its share of the receive queue. */
void qrv_ud_channel_update_sending(qrv_ud_channel_t *channel, int sending) QRV_NOEXCEPT;

/* The window to advertise now; sets the connection's low-water mark. */
uint16_t qrv_ud_channel_advertise_window(qrv_ud_channel_t *channel) QRV_NOEXCEPT;

static inline int qrv_ud_channel_is_congested(const qrv_ud_channel_t *channel)
{
    return (int32_t)(channel->tx.psn - channel->tx.max_psn) >= 0;
}

/* ---- send path (ud_tx.cc, inline parts in ud_tx.h) ---- */
void __qrv_ud_channel_schedule(qrv_ud_channel_t *channel) QRV_NOEXCEPT;
/* Nonzero when the run queue became empty. */
int qrv_ud_channel_deschedule(qrv_ud_channel_t *channel) QRV_NOEXCEPT;
void qrv_ud_channel_add_send_flags(qrv_ud_channel_t *channel, uint32_t flags) QRV_NOEXCEPT;
void qrv_ud_channel_remove_send_flags(qrv_ud_channel_t *channel, uint32_t flags) QRV_NOEXCEPT;
void qrv_ud_channel_expand_send_mask(qrv_ud_channel_t *channel, uint32_t mask) QRV_NOEXCEPT;
void qrv_ud_ep_alloc_tx_skbs(qrv_ud_ep_t *ep) QRV_NOEXCEPT;
void qrv_ud_ep_free_tx_skbs(qrv_ud_ep_t *ep) QRV_NOEXCEPT;
/* Fills the element with one packet of the channel; nonzero when it did. */
int qrv_ud_channel_tx_fill(qrv_ud_channel_t *channel, qrv_ud_tx_elem_t *elem,
                           qrv_time_t now) QRV_NOEXCEPT;
void qrv_ud_ep_post_process_tx(qrv_ud_ep_t *ep, unsigned count) QRV_NOEXCEPT;
/* The traffic-score feed of a successful send completion. */
void qrv_ud_ep_tm_update(qrv_ud_ep_t *ep) QRV_NOEXCEPT;

static inline int qrv_ud_channel_has_work(const qrv_ud_channel_t *channel)
{
    return (channel->send_flags & channel->send_mask) != 0;
}

/* ---- receive path (ud_rx.cc) ---- */
/* One received buffer whose segment len holds the adapter's byte count. */
void qrv_ud_ep_handle_rx(qrv_ud_ep_t *ep, qrv_ud_recv_skb_t *skb, qrv_time_t now) QRV_NOEXCEPT;
void qrv_ud_ep_init_recv_skb(qrv_tl_ep_t *tl_ep, void *obj,
                             qrv_mem_region_t *region) QRV_NOEXCEPT;
/* ECN of the next headers from the completions one poll took. */
void qrv_ud_ep_rx_update_congestion(qrv_ud_ep_t *ep, unsigned count) QRV_NOEXCEPT;

/* ---- drivers (ud_driver.cc, ud_verbs.cc, ud_trv5*.cc) ---- */
qrv_error_t qrv_ud_ep_driver_init_common(qrv_ud_ep_t *ep, int tx_cq_len, int rx_cq_len,
                                         struct ibv_qp_cap *qp_cap) QRV_NOEXCEPT;
void qrv_ud_ep_driver_cleanup_common(qrv_ud_ep_t *ep) QRV_NOEXCEPT;
/* Receives posted at once (RX_BATCH, at least one). */
unsigned qrv_ud_ep_rx_batch(const qrv_ud_ep_t *ep) QRV_NOEXCEPT;
/* rx.thresh for a receive queue of this length: below it receives are
 * posted again, also for a queue no longer than the batch. */
unsigned qrv_ud_ep_rx_thresh(const qrv_ud_ep_t *ep, unsigned queue_len) QRV_NOEXCEPT;
/* rx.urgent for that threshold: one batch below it where the queue holds
 * two batches more, else the threshold itself. */
unsigned qrv_ud_ep_rx_urgent(const qrv_ud_ep_t *ep, unsigned thresh) QRV_NOEXCEPT;
/* Send entries to ask for: TX_QUEUE_LEN, raised to what can earn a
 * signalled completion. */
unsigned qrv_ud_ep_tx_queue_len(const qrv_ud_ep_t *ep) QRV_NOEXCEPT;

qrv_error_t qrv_ud_verbs_ep_init(qrv_ud_ep_t *ep, qrv_ud_ep_init_param_t *init_param) QRV_NOEXCEPT;
void qrv_ud_verbs_ep_cleanup(qrv_ud_ep_t *ep) QRV_NOEXCEPT;
void qrv_ud_verbs_ep_progress(void *arg) QRV_NOEXCEPT;
qrv_error_t qrv_ud_verbs_ep_arm_cq(qrv_ud_ep_t *ep, int is_rx) QRV_NOEXCEPT;
void qrv_ud_verbs_channel_send(qrv_tl_channel_t *channel) QRV_NOEXCEPT;
qrv_error_t qrv_ud_verbs_channel_connect(qrv_ud_channel_t *channel,
                                         const qrv_ud_channel_addr_t *addr) QRV_NOEXCEPT;
void qrv_ud_verbs_channel_clean(qrv_ud_channel_t *channel) QRV_NOEXCEPT;

qrv_error_t qrv_ud_trv5_ep_init(qrv_ud_ep_t *ep, qrv_ud_ep_init_param_t *init_param) QRV_NOEXCEPT;
void qrv_ud_trv5_ep_cleanup(qrv_ud_ep_t *ep) QRV_NOEXCEPT;
void qrv_ud_trv5_ep_progress(void *arg) QRV_NOEXCEPT;
qrv_error_t qrv_ud_trv5_ep_arm_cq(qrv_ud_ep_t *ep, int is_rx) QRV_NOEXCEPT;
void qrv_ud_trv5_channel_send(qrv_tl_channel_t *channel) QRV_NOEXCEPT;
qrv_error_t qrv_ud_trv5_channel_connect(qrv_ud_channel_t *channel,
                                        const qrv_ud_channel_addr_t *addr) QRV_NOEXCEPT;
void qrv_ud_trv5_channel_clean(qrv_ud_channel_t *channel) QRV_NOEXCEPT;

QRV_END_C_DECLS

#endif
