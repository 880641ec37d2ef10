/*
 * The shared-memory transport: processes of one machine. Each endpoint owns
 * a receive FIFO in a System V segment (shm_wire.h) that every process with
 * a channel to it attaches and writes. A short packet goes into the FIFO
 * element itself (inline); a longer one straight into a receive buffer that
 * the receiver placed in shared memory and named in the element (medium).
 * With the knem device, remote reads and writes of registered memory are
 * single kernel copies (shm_knem.cc).
 *
 * Everything here runs inside the context's async block; only the FIFO is
 * shared with other processes, and every field read from it is checked.
 */
#ifndef QRV_TL_SHM_SHM_H_
#define QRV_TL_SHM_SHM_H_

#include <sys/types.h>

#include "qrv/comp/shm/knem_io.h"
#include "qrv/comp/shm/shm_mm.h"
#include "qrv/tl/shm/shm_tl.h"
#include "qrv/tl/shm/shm_wire.h"
#include "qrv/tl/tl/tl.h"
#include "qrv/util/datatype/callback.h"
#include "qrv/util/datatype/list.h"
#include "qrv/util/debug/log_ratelimit.h"
#include "qrv/util/sys/compiler.h"
#include "qrv/util/time/time.h"

/* Channels of one endpoint: the sender byte of an element indexes them. */
#define QRV_SHM_MAX_CHANNELS        256
/* Gather elements a channel takes, and room in the send record. */
#define QRV_SHM_CHANNEL_MAX_SEND_SGE 2
#define QRV_SHM_SPEC_MAX_SGE        16
/* Buckets of a channel's table of attached peer buffer segments. */
#define QRV_SHM_BASE_ADDRESS_HASH   64
/* A channel's sender index before it is connected. */
#define QRV_SHM_SENDER_INDEX_NONE   UINT32_MAX

typedef struct qrv_shm_ep qrv_shm_ep_t;

enum {
    QRV_SHM_CHANNEL_FLAG_IN_PENDING = 1,  /* on the endpoint's pending list */
    QRV_SHM_CHANNEL_FLAG_PEER_GONE  = 2   /* the peer process died: sends fail */
};

/* A peer's medium-buffer segment that a channel has attached. */
typedef struct qrv_shm_base_address {
    void                        *address;
    int                         shmid_key;
    size_t                      size;   /* of the segment, recorded at attach: bounds every write */
    struct qrv_shm_base_address *next;
} qrv_shm_base_address_t;

/* An RDMA operation of the asynchronous knem path, from its first submitted
 * fragment until its last status slot is reaped. */
typedef struct qrv_shm_knem_op {
    qrv_tl_send_op_t *op;
    unsigned         inflight;   /* status slots submitted and not yet reaped */
    qrv_error_t      status;     /* QRV_ERR_IO_ERROR once any fragment failed */
    int              submitted;  /* no further fragment will be submitted */
} qrv_shm_knem_op_t;

typedef struct qrv_shm_channel {
    qrv_tl_channel_t       super;
    uint32_t               sender_index;   /* the peer's index for us, in every element sent */
    qrv_shm_fifo_ctl_t     *fifo_ctl;      /* the peer's FIFO, attached by connect */
    qrv_shm_fifo_element_t *fifo;
    list_link_t            list_elem;      /* on the endpoint's pending list */
    int                    remote_shmid;
    pid_t                  peer_pid;       /* made the peer's FIFO, and so its buffers */
    unsigned               flags;          /* QRV_SHM_CHANNEL_FLAG_* */
    qrv_time_t             blocked_since;  /* while on the pending list */
    qrv_shm_base_address_t *base_addresses_hash[QRV_SHM_BASE_ADDRESS_HASH];
    qrv_shm_base_address_t *last_base_address; /* one segment usually serves many sends */
    unsigned               index;          /* own slot in the endpoint's channel table */
    struct {
        qrv_frag_pos_t     pos;
        qrv_shm_knem_op_t  *knem_op;       /* the asynchronous RDMA operation being submitted */
    } tx;
} qrv_shm_channel_t;

/* An inline packet handed up: a copy of the element's data, so nothing the
 * protocol reads lies in memory that other processes write. */
typedef struct qrv_shm_recv_seg {
    qrv_proto_recv_seg_t super;
    uint8_t              data[QRV_SHM_FIFO_ELEM_DATA];
} qrv_shm_recv_seg_t;

/*
 * A medium receive buffer. The record lives in this process's memory; only
 * its payload (MSS bytes, 64-byte aligned) lies in a System V segment that
 * senders attach. A sender that writes anywhere in that segment reaches
 * packet bytes, never a pointer, a callback or a pool link of the receiver.
 */
typedef struct qrv_shm_recv_medium_skb {
    qrv_proto_recv_seg_t super;
    qrv_shm_ep_t         *ep;
    void                 *payload;
    qrv_shm_mem_key_t    mkey;  /* shmid and base address of the payload's segment */
} qrv_shm_recv_medium_skb_t;

/*
 * The receiver's own state of one FIFO element. It lives in private memory:
 * a sender could overwrite anything in the FIFO, and the receiver must not
 * follow a pointer or a busy mark another process wrote.
 */
typedef struct qrv_shm_fifo_slot {
    qrv_shm_recv_medium_skb_t *skb;  /* the buffer named in the element; null while none
                                        could be had after a medium delivery */
} qrv_shm_fifo_slot_t;

/* The element may not be passed by the tail: it names no fresh buffer yet,
 * and a sender would write into one the protocol holds. */
static inline int qrv_shm_fifo_slot_busy(const qrv_shm_fifo_slot_t *slot)
{
    return slot->skb == nullptr;
}

/* Lines a peer can cause over and over: each kind at most once a second. */
typedef struct qrv_shm_log_limits {
    qrv_log_ratelimit_t flags;          /* bits no sender publishes */
    qrv_log_ratelimit_t inline_length;  /* inline length over the element's room */
    qrv_log_ratelimit_t medium_length;  /* medium length over the buffer */
    qrv_log_ratelimit_t empty;          /* length 0 */
    qrv_log_ratelimit_t no_buffer;      /* a medium packet in an element without a buffer */
    qrv_log_ratelimit_t segment;        /* sender: a buffer segment that cannot be attached */
    qrv_log_ratelimit_t offset;         /* sender: a buffer offset outside its segment */
    qrv_log_ratelimit_t hole;           /* a claim left unwritten by a dead process */
    qrv_log_ratelimit_t starving;       /* no fresh medium buffer */
} qrv_shm_log_limits_t;

struct qrv_shm_ep {
    qrv_tl_ep_t             super;
    uint8_t                 fifo_shift;    /* log2 of the FIFO size */
    uint64_t                fifo_mask;
    unsigned                fifo_size;
    unsigned                elem_size;
    size_t                  mss;           /* payload of a medium buffer */
    int                     recv_fifo_shmid;
    qrv_shm_fifo_ctl_t      *recv_fifo_ctl;
    void                    *recv_fifo;    /* start of the own FIFO segment */
    qrv_shm_fifo_element_t  *recv_fifo_elements;
    uint64_t                read_index;    /* claim number of the next element to read */
    uint64_t                tail;          /* own copy of the FIFO's tail: never read back */
    list_link_t             pending_channels_list;
    qrv_h                   context;
    qrv_mpool_h             shm_recv_seg_mpool;
    qrv_mpool_h             shm_recv_medium_skb_mpool;
    qrv_shm_fifo_slot_t     *fifo_slots;   /* FIFO size entries */
    unsigned                num_starving;  /* elements waiting for a fresh medium buffer */
    qrv_shm_channel_t       *channels[QRV_SHM_MAX_CHANNELS];
    unsigned                num_channels;
    uint64_t                fifo_release_factor_mask;
    int                     single_thread;
    /* RNDV_MODE "default" with knem: the rendezvous goes by the sender's
     * write while packets queue in the FIFO (shm_rx.cc). */
    int                     rndv_write_on_backlog;
    int                     rx_found_empty;  /* the last look found nothing new */
    unsigned                write_retry_count;
    unsigned                read_retry_count;
    qrv_callback_t          timer_cb;
    qrv_time_t              timer_interval;
    unsigned                progress_count;
    qrv_time_t              last_slow_progress;
    struct {
        uint64_t            read_index;    /* claimed and unwritten at the last look */
        qrv_time_t          since;
    } hole;
    qrv_shm_log_limits_t    log_limits;

    /* knem copies (shm_knem.cc); knem_fd -1 without the device. */
    int                     knem_fd;
    uint32_t                knem_flags;    /* of every command of this endpoint */
    unsigned                knem_max_simultaneous;
    knem_status_t           *knem_status_array;  /* the device writes it; null: synchronous */
    int                     knem_array_curr_location;
    int                     knem_array_first_used;
    int                     knem_array_num_used;
    qrv_shm_knem_op_t       **rdma_pending_ops_array;  /* by status slot */
    qrv_mpool_h             knem_op_mpool;
};

static_assert(offsetof(qrv_shm_ep_t, super) == 0, "the base leads the endpoint");
static_assert(offsetof(qrv_shm_channel_t, super) == 0, "the base leads the channel");
static_assert(offsetof(qrv_shm_recv_seg_t, super) == 0, "the segment leads the record");
static_assert(offsetof(qrv_shm_recv_medium_skb_t, super) == 0, "the segment leads the record");

static inline qrv_shm_ep_t *qrv_shm_ep(qrv_tl_ep_t *tl_ep)
{
    return qrv_container_of(tl_ep, qrv_shm_ep_t, super);
}

static inline qrv_shm_channel_t *qrv_shm_channel(qrv_tl_channel_t *channel)
{
    return qrv_container_of(channel, qrv_shm_channel_t, super);
}

static inline qrv_shm_ep_t *qrv_shm_channel_ep(qrv_shm_channel_t *channel)
{
    return qrv_shm_ep(channel->super.ep);
}

static inline void *qrv_shm_medium_skb_payload(qrv_shm_recv_medium_skb_t *skb)
{
    return skb->payload;
}

#define qrv_shm_ep_log_drop(_ep, _kind, _fmt, ...) \
    qrv_log_ratelimited(&(_ep)->log_limits._kind, QRV_LOG_LEVEL_WARN, \
                        "shm: dropping FIFO element: " _fmt, ##__VA_ARGS__)

/* Descriptor slots. */
qrv_error_t qrv_shm_ep_create(qrv_proto_ep_t *proto_ep, qrv_stats_node_t *stats_parent,
                              qrv_tl_ep_t **tl_ep_p) QRV_NOEXCEPT;
void qrv_shm_ep_destroy(qrv_tl_ep_t *tl_ep) QRV_NOEXCEPT;
qrv_error_t qrv_shm_channel_create(qrv_tl_ep_t *tl_ep, qrv_proto_conn_t *conn,
                                   int is_replacement, qrv_stats_node_t *stats_parent,
                                   qrv_tl_channel_t **channel_p) QRV_NOEXCEPT;
void qrv_shm_channel_get_address(qrv_tl_channel_t *channel, void *address) QRV_NOEXCEPT;
qrv_error_t qrv_shm_channel_connect(qrv_tl_channel_t *channel,
                                    const void *address) QRV_NOEXCEPT;
void qrv_shm_channel_destroy(qrv_tl_channel_t *channel) QRV_NOEXCEPT;
void qrv_shm_channel_update_credits(qrv_tl_channel_t *channel) QRV_NOEXCEPT;
void qrv_shm_dump_header(const void **data_p, size_t *size_p, char *buf,
                         size_t max) QRV_NOEXCEPT;

/* Progress: one packet from the FIFO, the blocked channels, knem completions. */
void qrv_shm_ep_progress(void *arg) QRV_NOEXCEPT;

/* Receiving (shm_rx.cc). */
typedef enum {
    QRV_SHM_ELEM_DROP,    /* malformed: dropped with a line */
    QRV_SHM_ELEM_INLINE,  /* a packet in the element's data */
    QRV_SHM_ELEM_MEDIUM   /* a packet in the element's medium buffer */
} qrv_shm_elem_kind_t;

int qrv_shm_ep_poll_recv_queue(qrv_shm_ep_t *ep) QRV_NOEXCEPT;

static inline qrv_shm_fifo_element_t *qrv_shm_ep_elem(qrv_shm_ep_t *ep, uint64_t index)
{
    return &ep->recv_fifo_elements[index & ep->fifo_mask];
}

/* Whether the element of read index r, whose flags these are, was published
 * in r's lap of the ring: its owner bit flips every lap. */
static inline int qrv_shm_ep_elem_published(const qrv_shm_ep_t *ep, uint64_t r, uint8_t flags)
{
    return (flags & QRV_SHM_FIFO_ELEM_FLAG_OWNER) == qrv_shm_lap_owner(r, ep->fifo_shift);
}

/* Whether the element at the read index is still unpublished: the one look
 * an idle progress pass makes, inline, so that a pass that finds nothing
 * costs a load and a compare rather than the whole read's call. */
static inline int qrv_shm_ep_rx_empty(qrv_shm_ep_t *ep)
{
    uint64_t r = std::atomic_ref<uint64_t>(ep->read_index).load(std::memory_order_relaxed);

    return !qrv_shm_ep_elem_published(ep, r, qrv_shm_elem_flags(qrv_shm_ep_elem(ep, r)));
}

/* What a published element carries, from the receiver's copy of its header;
 * *channel_p is set unless it is dropped. */
qrv_shm_elem_kind_t qrv_shm_ep_parse_elem(qrv_shm_ep_t *ep, const qrv_shm_fifo_elem_hdr_t *hdr,
                                          unsigned index,
                                          qrv_shm_channel_t **channel_p) QRV_NOEXCEPT;
void qrv_shm_progress_fifo_tail(qrv_shm_ep_t *ep) QRV_NOEXCEPT;
int qrv_shm_medium_skb_to_fifo_elem(qrv_shm_ep_t *ep, unsigned index) QRV_NOEXCEPT;
void qrv_shm_ep_refill_starving(qrv_shm_ep_t *ep) QRV_NOEXCEPT;
void qrv_shm_ep_watch_hole(qrv_shm_ep_t *ep, qrv_time_t now) QRV_NOEXCEPT;

/* Sending (shm_tx.cc). */
void qrv_shm_channel_send(qrv_tl_channel_t *channel) QRV_NOEXCEPT;
void qrv_shm_progress_pending_sends(qrv_shm_ep_t *ep) QRV_NOEXCEPT;
void qrv_shm_channel_leave_pending(qrv_shm_channel_t *channel) QRV_NOEXCEPT;
void qrv_shm_channel_fail_sends(qrv_shm_channel_t *channel, qrv_error_t status) QRV_NOEXCEPT;
void qrv_shm_ep_check_blocked_peers(qrv_shm_ep_t *ep, qrv_time_t now) QRV_NOEXCEPT;

/* Channels (shm_channel.cc). */
qrv_shm_base_address_t *qrv_shm_channel_attach_remote_seg(qrv_shm_channel_t *channel,
                                                          int shmid) QRV_NOEXCEPT;
void qrv_shm_channel_detach_remote_segs(qrv_shm_channel_t *channel) QRV_NOEXCEPT;
/* False when the process that made the channel's peer FIFO is gone; then the
 * channel is marked and its queued sends fail. */
int qrv_shm_channel_check_peer(qrv_shm_channel_t *channel) QRV_NOEXCEPT;

/* knem copies (shm_knem.cc). */
qrv_error_t qrv_shm_ep_knem_init(qrv_shm_ep_t *ep, const qrv_shm_ep_opts_t *opts) QRV_NOEXCEPT;
void qrv_shm_ep_knem_cleanup(qrv_shm_ep_t *ep) QRV_NOEXCEPT;
/* The remote key offset and flags the endpoint base gets. */
void qrv_shm_ep_knem_caps(qrv_h context, unsigned *rkey_offset_p, unsigned *flags_p) QRV_NOEXCEPT;
/* Sends one fragment of the RDMA operation at the head of txq; false when
 * the channel must wait for free status slots. */
int qrv_shm_channel_rdma_with_knem(qrv_shm_channel_t *channel, qrv_tl_send_op_t *op,
                                   qrv_tl_send_spec_t *spec, int is_write) QRV_NOEXCEPT;
void qrv_shm_progress_knem_status_array(qrv_shm_ep_t *ep) QRV_NOEXCEPT;
/* Ends the submission of the channel's partly submitted asynchronous RDMA
 * operation with status; it is released once its copies in flight end. */
void qrv_shm_channel_knem_abort(qrv_shm_channel_t *channel, qrv_error_t status) QRV_NOEXCEPT;

#endif
