/*
 * The connected engine that RC and DC share: one endpoint with a send and a
 * receive completion queue and a shared receive queue, channels found by a
 * 32-bit key, send queues whose posted buffers are released by later
 * signalled completions, pending queues for channels that ran out of send
 * resources, and in-order delivery of received packets.
 *
 * The transports differ only through their operation table (qrv_wyn_ops_t),
 * given to qrv_wyn_ep_init, and through their queue pairs. A busy channel also gets
 * an eager RDMA ring (wyn_rdma.cc): registered slots that its peer fills by
 * RDMA write and that this side polls, so that small packets bypass the
 * shared receive queue.
 *
 * Everything runs inside the context's async block.
 */
#ifndef QRV_TL_WYN_WYN_H_
#define QRV_TL_WYN_WYN_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "qrv/comp/ib/ib.h"
#include "qrv/comp/ib/ib_ep.h"
#include "qrv/comp/ib/ib_exp_bind.h"
#include "qrv/tl/tl/tl.h"
#include "qrv/tl/wyn/wyn_opts.h"
#include "qrv/tl/wyn/wyn_wire.h"
#include "qrv/util/datatype/callback.h"
#include "qrv/util/datatype/list.h"
#include "qrv/util/datatype/frag.h"
#include "qrv/util/datatype/mpool.h"
#include "qrv/util/datatype/queue.h"

QRV_BEGIN_C_DECLS

typedef struct qrv_wyn_ep         qrv_wyn_ep_t;
typedef struct qrv_wyn_channel    qrv_wyn_channel_t;
typedef struct qrv_wyn_channel_tx qrv_wyn_channel_tx_t;
typedef struct qrv_wyn_send_skb   qrv_wyn_send_skb_t;
typedef struct qrv_wyn_rdma_pool  qrv_wyn_rdma_pool_t;
typedef struct qrv_wyn_rdma_buff  qrv_wyn_rdma_buff_t;
typedef struct qrv_wyn_rdma_recv_seg qrv_wyn_rdma_recv_seg_t;

#define QRV_WYN_HASH_SIZE          1024
#define QRV_WYN_HASH_MASK          (QRV_WYN_HASH_SIZE - 1)
#define QRV_WYN_RECV_PORTION       64   /* prepared receive requests, one post each */
#define QRV_WYN_POLL_MAX           64   /* completions polled at once */
#define QRV_WYN_MAX_SGE            3    /* gather elements of one send request */
#define QRV_WYN_MIN_SEG_SIZE       128
#define QRV_WYN_MIN_SRQ_FILL       16
#define QRV_WYN_SRQ_LIMIT_MAX      32
/* Below this fill the refill threshold is half the fill, not fill - 64. */
#define QRV_WYN_REFILL_SLACK       64
/* An eager ring write carries the header (4) and the footer (5). */
#define QRV_WYN_EAGER_OVERHEAD     9
/* Rings per endpoint at most. */
#define QRV_WYN_RDMA_MAX_CHANNELS  32
/* Slots per ring at most: a header reports credits in 14 bits, so a ring
 * whose every slot came back at once must still fit the field. */
#define QRV_WYN_RDMA_MAX_BUFFS     ((1u << (16 - QRV_WYN_PACKET_CREDITS_SHIFT)) - 1)
#define QRV_WYN_RDMA_MIN_BUFF_LEN  256
/* How long teardown waits for posted work to complete or flush. */
#define QRV_WYN_DRAIN_TIMEOUT_SEC  2.0
/* Queue-pair error events waiting for progress at most. */
#define QRV_WYN_QP_ERRORS_MAX      16
/* How often a peer whose reply is awaited over an idle queue is probed. */
#define QRV_WYN_PROBE_INTERVAL_SEC 1.0

/* Channel flags. */
enum {
    QRV_WYN_CHANNEL_FLUSH           = 1,  /* a flushing operation was posted: no more controls */
    QRV_WYN_CHANNEL_PENDING_FLAG    = 2,  /* on a pending queue */
    QRV_WYN_CHANNEL_PENDING_SENDS   = 4,  /* txq to resume */
    QRV_WYN_CHANNEL_PENDING_CONTROL = 8,  /* ctrls_pending to resume */
    QRV_WYN_CHANNEL_FAILED          = 16, /* its queue pair reported an error */
    QRV_WYN_CHANNEL_CLOSING         = 32  /* being destroyed: its flushes are its own */
};

/* Send buffer flags. */
enum {
    QRV_WYN_SEND_RELEASE_OP       = 1,  /* carries its operation's last packet, release due */
    QRV_WYN_COMPLETION_NONEEDED   = 2,  /* the operation may be released once posted */
    QRV_WYN_SEND_POSTED           = 4   /* on its send queue's posted list */
};

/* Prepared controls. */
enum {
    QRV_WYN_EP_CONTROL_NOP          = 0,
    QRV_WYN_EP_CONTROL_RDMA_REQ     = 1,
    QRV_WYN_EP_CONTROL_RDMA_CREDITS = 2,
    QRV_WYN_EP_CONTROL_LAST         = 3
};

typedef void (*qrv_wyn_tx_elem_release_t)(qrv_wyn_send_skb_t *skb, qrv_error_t status);
typedef void (*qrv_wyn_dispense_tx_t)(qrv_wyn_channel_t *channel, int opcode);
typedef uint32_t (*qrv_wyn_get_hash_val_t)(const qrv_wyn_net_header_t *header,
                                           const struct ibv_wc *wc);
typedef void (*qrv_wyn_prepare_wr_t)(qrv_wyn_channel_t *channel, struct ibv_exp_send_wr *wr);
typedef void (*qrv_wyn_nop_release_t)(qrv_wyn_send_skb_t *skb, qrv_error_t status);
typedef void (*qrv_wyn_tx_release_t)(qrv_wyn_channel_tx_t *tx);
typedef void (*qrv_wyn_ctrl_pkt_t)(qrv_wyn_channel_t *channel, void *header, size_t *length_p);
/* A flushed request that the transport takes to post again once its queue
 * pair is back: nonzero when it took it (then it is not released). */
typedef int (*qrv_wyn_tx_keep_t)(qrv_wyn_channel_tx_t *tx, qrv_wyn_send_skb_t *skb);
/* The one call that posts send work: tests record what would be posted. */
typedef int (*qrv_wyn_post_send_t)(struct ibv_qp *qp, struct ibv_exp_send_wr *wr,
                                   struct ibv_exp_send_wr **bad_wr);

/*
 * What a transport adds to the engine: one constant row per variant, chosen
 * once when the endpoint is created and never changed afterwards. Slots the
 * transport has no use for point to the engine's stubs (qrv_wyn_no_*), so
 * that callers never test them; prepare_wr alone may be null, because it
 * runs for every request (qrv_wyn_prepare_wr).
 */
typedef struct qrv_wyn_ops {
    qrv_wyn_get_hash_val_t get_hash;      /* the key of a receive's channel */
    qrv_wyn_prepare_wr_t   prepare_wr;    /* patches each request; null: none */
    qrv_wyn_dispense_tx_t  dispense;      /* gives the channel a send queue before a control */
    /* Releases a completed NOP of the engine's pool; null: the endpoint
     * keeps no NOP pool and no NOP control (nothing posts one). */
    qrv_wyn_nop_release_t  release_nop;
    qrv_wyn_tx_release_t   release_tx;    /* a send queue became idle */
    qrv_wyn_tx_keep_t      keep_flushed;  /* takes a flushed request to post again */
    qrv_wyn_post_send_t    post_send;
    /* Every request asks for a completion, whatever the moderation. */
    int                    signal_all;
    /* Each channel's queue pair is its own (RC): a queue pair's error is
     * its channel's. */
    int                    qp_per_channel;
} qrv_wyn_ops_t;

/* Channels waiting for send resources. */
typedef struct qrv_wyn_ep_pending {
    queue_head_t queue;   /* of channels, through their pending link */
    size_t       length;
} qrv_wyn_ep_pending_t;

/*
 * A send buffer; its payload follows the descriptor. Posted buffers stay on
 * their send queue's posted list until a signalled completion covers them.
 */
struct qrv_wyn_send_skb {
    qrv_wyn_channel_tx_t      *tx;
    qrv_tl_send_op_t          *op;
    qrv_wyn_send_skb_t        *next;
    qrv_wyn_tx_elem_release_t release;
    unsigned                  flags;
    uint32_t                  lkey;
    /* On a signalled request: the requests of its send queue its completion
     * accounts for. As wide as the queue, so no count is ever lost. */
    uint32_t                  completions;
    /* The channel that posted it: a shared queue pair's error completion
     * names no channel of its own. */
    uint32_t                  channel_key;
} __attribute__((aligned(8)));

static inline void *qrv_wyn_skb_data(qrv_wyn_send_skb_t *skb)
{
    return skb + 1;
}

/* A receive buffer: the segment, then the 4-byte header and the packet. */
typedef struct qrv_wyn_recv_skb {
    qrv_proto_recv_seg_t seg;
    uint32_t             lkey;
    uint32_t             reserved;
} qrv_wyn_recv_skb_t;

static_assert(sizeof(qrv_wyn_recv_skb_t) == 64, "payload of a receive buffer stays aligned");

static inline void *qrv_wyn_recv_skb_data(qrv_wyn_recv_skb_t *skb)
{
    return skb + 1;
}

typedef struct qrv_wyn_ep_ctrl {
    struct ibv_sge         sge;
    struct ibv_exp_send_wr send_wr;   /* wr_id: the control's current buffer */
    qrv_wyn_ctrl_pkt_t     pack;
} qrv_wyn_ep_ctrl_t;

/* A control waiting for send resources. */
typedef struct qrv_wyn_send_ctrl {
    queue_elem_t pending;
    uint8_t      id;
} qrv_wyn_send_ctrl_t;

/* A send queue: an RC channel owns one, a DC endpoint one per initiator. */
struct qrv_wyn_channel_tx {
    qrv_wyn_ep_pending_t pending;      /* channels waiting for a slot of this queue */
    struct ibv_qp        *qp;          /* null: DC's null queue */
    qrv_wyn_send_skb_t   *posted_head;
    qrv_wyn_send_skb_t   **posted_ptail;
    uint32_t             max_send_wr;  /* free slots */
    uint32_t             signal;       /* requests since the last signalled one */
    int                  qp_failed;    /* an error completion came: the queue pair is in error */
};

/* A layer send record: room for QRV_WYN_MAX_SGE gather elements. */
typedef struct qrv_wyn_send_spec {
    alignas(8) uint8_t room[QRV_TL_SEND_SPEC_SIZE(QRV_WYN_MAX_SGE)];
} qrv_wyn_send_spec_t;

static inline qrv_tl_send_spec_t *qrv_wyn_send_spec(qrv_wyn_send_spec_t *spec)
{
    return reinterpret_cast<qrv_tl_send_spec_t *>(spec->room);
}

struct qrv_wyn_ep {
    qrv_ib_ep_t super;

    struct {
        qrv_wyn_ep_pending_t   pending;     /* waiting for completion-queue credits */
        qrv_mpool_h            sg_mpool;
        qrv_mpool_h            inline_mpool;
        qrv_mpool_h            atomic_mpool;
        qrv_mpool_h            ctrl_mpool;
        qrv_mpool_h            nop_mpool;
        struct ibv_sge         *sge_array;  /* max_batch groups of QRV_WYN_MAX_SGE */
        struct ibv_exp_send_wr *send_wr;    /* max_batch, chained in index order */
        qrv_wyn_send_skb_t     **batch_skbs; /* the buffer of each send_wr of the batch */
        qrv_wyn_send_skb_t     *send_skbs;
        qrv_wyn_send_skb_t     *inline_skbs;
        qrv_wyn_send_skb_t     *atomic_skbs;
        unsigned               sd_credits;
        unsigned               total_sig_outstand;
        unsigned               send_skbs_count;
        unsigned               inline_skbs_count;
        unsigned               atomic_skbs_count;
        unsigned               queue_len;
        unsigned               max_inline;   /* inline bytes asked of each queue pair */
        unsigned               num_sge;      /* gather entries asked of each queue pair */
        unsigned               max_batch;
        unsigned               elem_signaled;
        unsigned               progress_count;
        unsigned               inline_room;  /* payload bytes of an inline buffer */
        uint32_t               max_send_wr;
        unsigned               errors;       /* send completions with an error status */
        /* Completions that named no buffer on their queue's posted list
         * (a failed request whose buffer went back at post time): nothing
         * of them is released or credited. */
        unsigned               ignored;
        /* Channels with successful completions that progress has not yet
         * credited to their connections (their tm_link). */
        list_link_t            tm_channels;
    } tx;

    struct {
        struct ibv_sge      sge[QRV_WYN_RECV_PORTION];
        struct ibv_recv_wr  recv_wr[QRV_WYN_RECV_PORTION];
        qrv_mpool_h         skb_mpool;
        void                **dataq;
        std::atomic<int>    srq_need_resize;   /* set by the adapter's event handler */
        unsigned            queue_len;
        unsigned            outstanding;
        unsigned            thresh;
        unsigned            srq_limit;
        unsigned            srq_fill_size;
        unsigned            dataq_head;
        unsigned            dataq_tail;
        unsigned            poll_batch;
        unsigned            unknown_key;        /* completions of no channel, dropped */
        unsigned            stale_psn;          /* data packets already delivered, dropped */
        int                 pool_dry;           /* the last refill found no buffer */
        double              srq_resize_factor;
    } rx;

    struct {
        qrv_mpool_h          rings;            /* ring records, in private memory */
        qrv_mpool_h          chunks;           /* ring slots, registered by each ring */
        qrv_mpool_h          recv_segs;
        qrv_mpool_h          recv_buffs;
        qrv_wyn_rdma_pool_t  **channels;
        unsigned             connected;
        unsigned             max_channels;
        unsigned             threshold;
        unsigned             rd_win;
        unsigned             buff_length;
        uint16_t             buffs_num;        /* 0: no rings */
        unsigned             dropped;          /* slots whose footer was not believed */
    } eager_rdma;

    struct {
        unsigned min_rnr_timer;
        unsigned max_rdma_dst_ops;
        unsigned timeout;
        unsigned retry_count;
        unsigned rnr_retry;
    } config;

    qrv_wyn_channel_t       *channels[QRV_WYN_HASH_SIZE];
    qrv_wyn_ep_ctrl_t       ctrls[QRV_WYN_EP_CONTROL_LAST];
    const qrv_wyn_ops_t     *ops;
    qrv_callback_t          timer_cb;
    qrv_time_t              probe_time;      /* of the last look for silent peers */
    const qrv_wyn_ep_opts_t *opts;
    struct ibv_srq          *srq;
    struct ibv_cq           *recv_cq;
    struct ibv_cq           *send_cq;
    size_t                  seg_size;
    enum ibv_mtu            path_mtu;
    unsigned                num_channels;
    /* Queue pairs of error events, from the adapter's event handler (which
     * may not touch channels) to progress: a ring of one writer and one
     * reader. */
    struct {
        std::atomic<uint32_t> qp_num[QRV_WYN_QP_ERRORS_MAX];
        std::atomic<unsigned> head;     /* written by the event handler */
        unsigned              tail;     /* read by progress */
    } qp_errors;
    int                     qp_handler_added;
    int                     timer_added;
    int                     srq_handler_added;
};

struct qrv_wyn_channel {
    qrv_tl_channel_t super;
    struct {
        uint64_t base;
        uint32_t rkey;
        uint16_t head;
        uint16_t tokens;
    } eager_rdma_remote;
    struct {
        queue_head_t  pending;   /* segments held until their psn is due */
        qrv_wyn_psn_t psn;
    } rx;
    queue_head_t         ctrls_pending;
    queue_elem_t         pending;
    qrv_frag_pos_t       curr_op_pos;
    qrv_wyn_channel_tx_t *tx;
    qrv_wyn_channel_t    *next;
    qrv_wyn_rdma_pool_t  *eager_rdma_channel;
    uint64_t             peer_atomic_va_offset;
    unsigned             eager_recv_count;
    unsigned             flags;
    qrv_wyn_psn_t        tx_psn;
    uint32_t             hash_index;
    uint32_t             peer_hash;
    unsigned             inline_granted;  /* inline bytes its queue pairs accept */
    /* For the transport manager: the bytes of the first request of its
     * latest batch, its successful completions not yet credited, and its
     * link in the endpoint's tx.tm_channels while there are some. */
    uint64_t             tm_bytes;
    unsigned             tm_completions;
    list_link_t          tm_link;
    qrv_wyn_ep_pending_t *pending_queue;   /* the queue it waits on, while PENDING_FLAG */
};

/*
 * Eager RDMA rings. A ring's slots live in registered memory that the peer
 * may write; everything this side relies on (the slot descriptors, the
 * indices) lives in a separate record that no remote key reaches.
 */
struct qrv_wyn_rdma_buff {
    uint8_t                 *addr;        /* first byte of the slot */
    qrv_wyn_rdma_pool_t     *rpool;
    qrv_wyn_rdma_recv_seg_t *recv_seg;    /* hands the slot's packet up; null when copied out */
    volatile uint8_t        *rdma_flag;   /* last byte of the slot */
    uint8_t                 free;         /* 1: the protocol does not hold the slot */
};

struct qrv_wyn_rdma_pool {
    qrv_wyn_channel_t *channel;   /* null once the ring is being destroyed */
    uint8_t           *slots;     /* buffs_num slots of buff_length bytes */
    struct ibv_mr     *mr;        /* the slots' own registration, gone with the ring */
    unsigned          head;       /* next slot to poll */
    unsigned          tail;       /* oldest slot not yet given back */
    /* Slots delivered and not yet given back. When all of them are held
     * head equals tail, just as when none is: the count tells the two
     * apart. */
    unsigned          held;
    uint32_t          rkey;
    uint16_t          credits;    /* given back, not yet reported to the writer */
};

/* The slot descriptors follow the ring record. */
static inline qrv_wyn_rdma_buff_t *qrv_wyn_rdma_buffs(qrv_wyn_rdma_pool_t *rpool)
{
    return reinterpret_cast<qrv_wyn_rdma_buff_t *>(rpool + 1);
}

/* The segment of a slot (or, after a copy-out, of its copy). */
struct qrv_wyn_rdma_recv_seg {
    qrv_proto_recv_seg_t super;
    void                 *recv_elem;   /* the slot descriptor, or the copy buffer */
};

static_assert(offsetof(qrv_wyn_rdma_recv_seg_t, super) == 0, "the base leads the segment");
static_assert(sizeof(qrv_wyn_rdma_recv_seg_t) == 64, "a slot segment fills its pool element");
static_assert(sizeof(qrv_wyn_rdma_pool_t) % alignof(qrv_wyn_rdma_buff_t) == 0,
              "the slot descriptors follow the ring record aligned");

static_assert(QRV_WYN_EAGER_OVERHEAD == sizeof(qrv_wyn_net_header_t) +
                                              sizeof(qrv_wyn_rdma_footer_t),
              "a ring write adds the header and the footer");

static_assert(offsetof(qrv_wyn_ep_t, super) == 0, "the base leads the endpoint");
static_assert(offsetof(qrv_wyn_channel_t, super) == 0, "the base leads the channel");

static inline qrv_wyn_ep_t *qrv_wyn_ep(qrv_tl_ep_t *tl_ep)
{
    return qrv_container_of(tl_ep, qrv_wyn_ep_t, super.super);
}

static inline qrv_wyn_channel_t *qrv_wyn_channel(qrv_tl_channel_t *channel)
{
    return qrv_container_of(channel, qrv_wyn_channel_t, super);
}

static inline qrv_wyn_ep_t *qrv_wyn_channel_ep(const qrv_wyn_channel_t *channel)
{
    return qrv_wyn_ep(channel->super.ep);
}

static inline qrv_h qrv_wyn_ep_context(const qrv_wyn_ep_t *ep)
{
    return qrv_ib_ep_context(&ep->super);
}

static inline unsigned qrv_wyn_channel_hash(const qrv_wyn_channel_t *channel)
{
    return channel->hash_index & QRV_WYN_HASH_MASK;
}

static inline int qrv_wyn_channel_compare(const qrv_wyn_channel_t *a, const qrv_wyn_channel_t *b)
{
    return (int)(a->hash_index - b->hash_index);
}

/* The transport's patch of a request about to be posted: the one test of
 * the hook on the per-request path. */
static inline void qrv_wyn_prepare_wr(const qrv_wyn_ops_t *ops, qrv_wyn_channel_t *channel,
                                      struct ibv_exp_send_wr *wr)
{
    if (ops->prepare_wr != nullptr) {
        ops->prepare_wr(channel, wr);
    }
}

/* What a post is for, to qrv_wyn_tx_may_post. */
typedef enum {
    /* Work for the peer: a queue pair in error would only flush it. */
    QRV_WYN_POST_WORK,
    /* A NOP that draws a report of the requests ahead of it when a queue
     * is drained: in error it is flushed, and its flush is that report
     * (an unsignalled request that completed before the error reports
     * nothing of its own). */
    QRV_WYN_POST_DRAIN
} qrv_wyn_post_kind_t;

/*
 * Whether the send queue may take one more request now: a completion credit
 * of the endpoint, a queue pair (DC's null queue has none), a free slot, and
 * unless it drains a queue pair not in error. The channel's own state
 * (flushing, failed) is its caller's to test.
 */
static inline int qrv_wyn_tx_may_post(const qrv_wyn_ep_t *ep, const qrv_wyn_channel_tx_t *tx,
                                      qrv_wyn_post_kind_t kind)
{
    return (ep->tx.sd_credits > 0) && (tx != nullptr) && (tx->qp != nullptr) &&
           (tx->max_send_wr > 0) && ((kind == QRV_WYN_POST_DRAIN) || !tx->qp_failed);
}

/* Takes a token and the peer's next ring slot for a write of len bytes (the
 * message and its footer): the remote address the write starts at. */
static inline uint64_t qrv_wyn_channel_take_eager_slot(qrv_wyn_channel_t *channel,
                                                       const qrv_wyn_ep_t *ep, size_t len)
{
    uint64_t addr = qrv_wyn_rdma_slot_pack(channel->eager_rdma_remote.base,
                                           ep->eager_rdma.buff_length,
                                           channel->eager_rdma_remote.head, len);

    --channel->eager_rdma_remote.tokens;
    if (++channel->eager_rdma_remote.head == ep->eager_rdma.buffs_num) {
        channel->eager_rdma_remote.head = 0;
    }
    return addr;
}

/* The refill threshold of a fill size, without wrapping below 64. */
static inline unsigned qrv_wyn_refill_thresh(unsigned fill)
{
    return (fill > QRV_WYN_REFILL_SLACK) ? fill - QRV_WYN_REFILL_SLACK : fill / 2;
}

/* The SRQ limit of a fill size: at most half of it, 0 (none armed) when
 * that leaves nothing. */
static inline unsigned qrv_wyn_srq_limit(unsigned fill)
{
    unsigned half = fill / 2;
    return (half < QRV_WYN_SRQ_LIMIT_MAX) ? half : QRV_WYN_SRQ_LIMIT_MAX;
}

/* ---- endpoint (wyn_ep.cc) ---- */

qrv_error_t qrv_wyn_ep_init(qrv_wyn_ep_t *ep, const qrv_wyn_ep_opts_t *opts,
                            qrv_proto_ep_t *proto_ep, const qrv_tl_t *tl, unsigned port_flags,
                            unsigned ep_flags, const qrv_wyn_ops_t *ops,
                            qrv_stats_node_t *stats_parent) QRV_NOEXCEPT;
void qrv_wyn_ep_destroy(qrv_tl_ep_t *tl_ep) QRV_NOEXCEPT;
qrv_error_t qrv_wyn_ep_skb_pools_create(qrv_wyn_ep_t *ep, const qrv_wyn_ep_opts_t *opts) QRV_NOEXCEPT;
void qrv_wyn_ep_skb_pools_destroy(qrv_wyn_ep_t *ep) QRV_NOEXCEPT;
void qrv_wyn_ep_prepare_skbs(qrv_wyn_ep_t *ep) QRV_NOEXCEPT;
void qrv_wyn_ep_set_srq_limit(qrv_wyn_ep_t *ep) QRV_NOEXCEPT;
enum ibv_mtu qrv_wyn_ep_get_path_mtu(qrv_wyn_ep_t *ep, qrv_ib_mtu_t option) QRV_NOEXCEPT;
/* The attributes of every queue pair of the endpoint, at the sizes that its
 * creation tried on the adapter: the transport adds the queues. */
void qrv_wyn_ep_qp_init_attr(const qrv_wyn_ep_t *ep,
                             struct ibv_exp_qp_init_attr *init_attr) QRV_NOEXCEPT;
void qrv_wyn_ep_async_event_handler(qrv_ib_ep_t *ib_ep) QRV_NOEXCEPT;
void qrv_wyn_ep_srq_event_handler(void *arg) QRV_NOEXCEPT;
void qrv_wyn_ep_qp_error_handler(void *arg) QRV_NOEXCEPT;
/* Fails the channels whose queue pairs reported an error event. */
void qrv_wyn_ep_fail_qp_errors(qrv_wyn_ep_t *ep) QRV_NOEXCEPT;
/* Polls the send completion queue until last (null: every request) has
 * left the send queue's posted list or the deadline passes; nonzero when it
 * left. A queue that others go on posting to is waited for up to last. */
int qrv_wyn_ep_wait_posted(qrv_wyn_ep_t *ep, qrv_wyn_channel_tx_t *tx,
                           const qrv_wyn_send_skb_t *last, double timeout_sec) QRV_NOEXCEPT;
/* Releases what is still on the send queue's posted list with status,
 * without a completion: the queue pair no longer writes to those buffers. */
void qrv_wyn_channel_tx_abandon(qrv_wyn_ep_t *ep, qrv_wyn_channel_tx_t *tx,
                                qrv_error_t status) QRV_NOEXCEPT;

/* ---- channels and send path (wyn_channel.cc, wyn_tx.cc) ---- */

void qrv_wyn_channel_tx_init(qrv_wyn_ep_t *ep, struct ibv_qp *qp, uint32_t max_send_wr,
                             qrv_wyn_channel_tx_t *tx) QRV_NOEXCEPT;
qrv_error_t qrv_wyn_channel_create(qrv_tl_ep_t *tl_ep, qrv_proto_conn_t *conn,
                                   qrv_wyn_channel_tx_t *channel_tx,
                                   const struct ibv_qp_cap *qp_cap,
                                   qrv_stats_node_t *stats_parent,
                                   qrv_wyn_channel_t *channel) QRV_NOEXCEPT;
qrv_error_t qrv_wyn_channel_connect(qrv_wyn_channel_t *channel,
                                    const qrv_wyn_channel_addr_t *dest_addr) QRV_NOEXCEPT;
/* The common teardown; the transport frees the channel's memory. */
void qrv_wyn_channel_destroy(qrv_tl_channel_t *tl_channel) QRV_NOEXCEPT;
qrv_wyn_channel_t *qrv_wyn_ep_find_channel(qrv_wyn_ep_t *ep, uint32_t hash_index) QRV_NOEXCEPT;
void qrv_wyn_channel_send(qrv_tl_channel_t *tl_channel) QRV_NOEXCEPT;
void qrv_wyn_dump_header(const void **data_p, size_t *size_p, char *buf, size_t max) QRV_NOEXCEPT;
/* Traces a posted request at the data level; callers test the level first. */
void qrv_wyn_channel_log_tx(qrv_wyn_channel_t *channel,
                            const struct ibv_exp_send_wr *wr) QRV_NOEXCEPT;
void qrv_wyn_channel_get_address(qrv_wyn_channel_t *channel, uint32_t qp_num,
                                 qrv_wyn_channel_addr_t *addr) QRV_NOEXCEPT;
/* Stubs for the slots of qrv_wyn_ops_t that a transport does not use. */
void qrv_wyn_no_dispense(qrv_wyn_channel_t *channel, int opcode) QRV_NOEXCEPT;
void qrv_wyn_no_release_tx(qrv_wyn_channel_tx_t *tx) QRV_NOEXCEPT;
int qrv_wyn_no_keep_flushed(qrv_wyn_channel_tx_t *tx, qrv_wyn_send_skb_t *skb) QRV_NOEXCEPT;
int qrv_wyn_post_send_verbs(struct ibv_qp *qp, struct ibv_exp_send_wr *wr,
                            struct ibv_exp_send_wr **bad_wr) QRV_NOEXCEPT;
/* Puts the channel on a pending queue (the send queue's while completion
 * credits last and it has a queue pair, else the endpoint's). */
void qrv_wyn_channel_pend(qrv_wyn_channel_t *channel, unsigned what) QRV_NOEXCEPT;

/* ---- controls, pending queues, send completions (wyn_ctrl.cc) ---- */

void qrv_wyn_ep_pending_init(qrv_wyn_ep_pending_t *pending) QRV_NOEXCEPT;
void qrv_wyn_ep_pending_add(qrv_wyn_channel_t *channel, qrv_wyn_ep_pending_t *pending) QRV_NOEXCEPT;
void qrv_wyn_ep_pending_remove(qrv_wyn_channel_t *channel) QRV_NOEXCEPT;
qrv_wyn_channel_t *qrv_wyn_channel_pending_get(qrv_wyn_ep_pending_t *pending) QRV_NOEXCEPT;
void qrv_wyn_progress_pending_sends(qrv_wyn_ep_t *ep, qrv_wyn_ep_pending_t *pending) QRV_NOEXCEPT;
void qrv_wyn_channel_send_ctrl(qrv_wyn_channel_t *channel, unsigned ctrl_indx) QRV_NOEXCEPT;
void qrv_wyn_progress_pending_controls(qrv_wyn_channel_t *channel) QRV_NOEXCEPT;
/* Probes the peers of idle channels whose connection awaits a reply, at
 * most once per QRV_WYN_PROBE_INTERVAL_SEC: a peer that died answers
 * nothing, and only a request in flight lets the adapter find that out. */
void qrv_wyn_ep_probe_awaited_peers(qrv_wyn_ep_t *ep, qrv_time_t now) QRV_NOEXCEPT;
/* A signalled NOP of the endpoint's pool on the channel's send queue: it
 * completes after everything posted before it. */
qrv_error_t qrv_wyn_channel_post_nop(qrv_wyn_channel_t *channel) QRV_NOEXCEPT;
/* Has the channel's last request report itself before the channel goes
 * away (see wyn_ctrl.cc); QRV_OK when a NOP was posted for that. */
qrv_error_t qrv_wyn_channel_post_drain_nop(qrv_wyn_channel_t *channel) QRV_NOEXCEPT;
void qrv_wyn_channel_credits_pack(qrv_wyn_channel_t *channel, void *header,
                                  size_t *length_p) QRV_NOEXCEPT;
void qrv_wyn_ep_prepare_ctrls(qrv_wyn_ep_t *ep) QRV_NOEXCEPT;
void qrv_wyn_ep_release_ctrls(qrv_wyn_ep_t *ep) QRV_NOEXCEPT;
unsigned qrv_wyn_ep_poll_tx(qrv_wyn_ep_t *ep) QRV_NOEXCEPT;
void qrv_ep_release_send(qrv_wyn_send_skb_t *skb, qrv_error_t status) QRV_NOEXCEPT;
void qrv_ep_release_atomic_be(qrv_wyn_send_skb_t *skb, qrv_error_t status) QRV_NOEXCEPT;
/* Adds the sampled request's bytes, once per successful send completion
 * since the last call, to its connection's traffic score. From progress
 * only: a drain polls completions while a connection is being torn down. */
void qrv_wyn_ep_tm_update(qrv_wyn_ep_t *ep) QRV_NOEXCEPT;
/* Cuts the posted list after last and runs the releases of the cut run. */
void qrv_wyn_tx_complete(qrv_wyn_ep_t *ep, qrv_wyn_send_skb_t *last,
                         qrv_error_t status) QRV_NOEXCEPT;
/* The channel can send no more: it posts nothing, and its connection (if
 * the channel is still the connection's) is lost with status. */
void qrv_wyn_channel_fail(qrv_wyn_channel_t *channel, qrv_error_t status) QRV_NOEXCEPT;
/* Posts a kept request (see keep_flushed) again as it was, onto the send
 * queue's posted list; its completion credit was held meanwhile. */
qrv_error_t qrv_wyn_tx_post_kept(qrv_wyn_ep_t *ep, qrv_wyn_channel_tx_t *tx,
                                 struct ibv_exp_send_wr *wr) QRV_NOEXCEPT;
/* Releases a kept request that will not be posted again, with status. */
void qrv_wyn_tx_drop_kept(qrv_wyn_ep_t *ep, qrv_wyn_send_skb_t *skb,
                          qrv_error_t status) QRV_NOEXCEPT;

/* ---- receive path and progress (wyn_rx.cc) ---- */

void qrv_wyn_ep_progress(void *arg) QRV_NOEXCEPT;
void qrv_wyn_ep_post_receives(qrv_wyn_ep_t *ep) QRV_NOEXCEPT;
void qrv_wyn_ep_srq_resize(qrv_wyn_ep_t *ep) QRV_NOEXCEPT;
void qrv_wyn_process_recv_packet(qrv_wyn_channel_t *channel, qrv_wyn_net_header_t *header,
                                 qrv_proto_recv_seg_t *seg) QRV_NOEXCEPT;
unsigned qrv_wyn_ep_poll_rx(qrv_wyn_ep_t *ep) QRV_NOEXCEPT;

/* ---- eager RDMA rings: the plug points (wyn_rdma.cc) ---- */

qrv_error_t qrv_wyn_rdma_prepare_channels(qrv_wyn_ep_t *ep,
                                          const qrv_wyn_ep_opts_t *opts) QRV_NOEXCEPT;
void qrv_wyn_rdma_channel_connect(qrv_wyn_channel_t *channel) QRV_NOEXCEPT;
void qrv_wyn_rdma_poll_channels(void *arg) QRV_NOEXCEPT;
void qrv_wyn_rdma_channel_destroy(qrv_wyn_rdma_pool_t *rpool) QRV_NOEXCEPT;
void qrv_wyn_rdma_destroy_channels(qrv_wyn_ep_t *ep) QRV_NOEXCEPT;
/* Credits of the channel's own ring to report, which then become 0. */
uint16_t qrv_wyn_rdma_take_credits(qrv_wyn_channel_t *channel) QRV_NOEXCEPT;
void qrv_wyn_rdma_channel_request_pack(qrv_wyn_channel_t *channel, void *header,
                                       size_t *length_p) QRV_NOEXCEPT;
void qrv_wyn_rdma_buff_release(void *seg) QRV_NOEXCEPT;
void qrv_wyn_rdma_temp_buff_release(void *seg) QRV_NOEXCEPT;
/* Whether the endpoint's queue pairs place RDMA writes out of order: then a
 * slot's flag may land before the bytes in front of it. */
int qrv_wyn_ep_ooo_placement(const qrv_wyn_ep_t *ep, const qrv_wyn_ep_opts_t *opts) QRV_NOEXCEPT;

QRV_END_C_DECLS

#endif
