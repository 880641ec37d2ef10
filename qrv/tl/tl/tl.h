/*
 * The interface that every transport implements for the protocol layer: a
 * static descriptor per transport, a transport endpoint per protocol
 * endpoint, a channel per connection, send operations that the protocol owns
 * and the transport only queues and calls, and received segments that the
 * transport fills and the protocol gives back.
 *
 * Sending: the protocol appends an operation to the channel's txq and calls
 * the channel's send hook. The hook takes operations from the head, in order,
 * while it has resources; per packet it calls xmit_inline (INLINE operations,
 * always one packet, at most max_inline bytes) or xmit_sg with the channel's
 * one fragment position (at most max_send bytes through gather element 0).
 * After the last packet it resets the position and, once the operation is
 * done by the transport's own rules, calls release exactly once. The hook
 * never fails toward the protocol: problems come back through release.
 *
 * Receiving: per packet the transport fills data, len and release of a
 * segment and hands it to qrv_proto_conn_process_receive (out-of-band:
 * qrv_proto_ep_process_receive). The protocol owns the segment until it calls
 * release. It counts the segments it keeps per connection (unexp_nsegs) and
 * calls channel_update_credits whenever that count falls below the mark the
 * transport set (unexp_low_wmark); 0 means no call.
 *
 * Every call into a transport runs inside the context's async block.
 */
#ifndef QRV_TL_TL_TL_H_
#define QRV_TL_TL_TL_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <qrv/api/qrv_def.h>
#include <qrv/api/qrv_req.h>
#include "qrv/core/mem.h"
#include "qrv/tl/tl/tl_opts.h"
#include "qrv/util/datatype/frag.h"
#include "qrv/util/datatype/mpool.h"
#include "qrv/util/datatype/queue.h"
#include "qrv/util/debug/log.h"
#include "qrv/util/stats/stats.h"

QRV_BEGIN_C_DECLS

typedef struct qrv_proto_ep       qrv_proto_ep_t;
typedef struct qrv_proto_conn     qrv_proto_conn_t;
typedef struct qrv_proto_rndv_sge qrv_proto_rndv_sge_t;
typedef struct qrv_proto_recv_seg qrv_proto_recv_seg_t;

typedef struct qrv_tl            qrv_tl_t;
typedef struct qrv_tl_ep         qrv_tl_ep_t;
typedef struct qrv_tl_channel    qrv_tl_channel_t;
typedef struct qrv_tl_send_op    qrv_tl_send_op_t;
typedef struct qrv_tl_send_spec  qrv_tl_send_spec_t;

/* A set of transports: bit n = qrv_tl_id_t n. */
typedef uint8_t qrv_tl_map_t;

/*
 * How close a peer is; each value contains the smaller ones. A transport
 * whose reachability is R serves a peer at proximity P when (R & P) == R.
 */
typedef enum qrv_tl_proximity {
    QRV_TL_PROXIMITY_NONE    = 0,
    QRV_TL_PROXIMITY_FABRIC  = 1,
    QRV_TL_PROXIMITY_MACHINE = 3,
    QRV_TL_PROXIMITY_SELF    = 7
} qrv_tl_proximity_t;

static inline int qrv_tl_proximity_reaches(qrv_tl_proximity_t reachability,
                                           qrv_tl_proximity_t proximity)
{
    return ((unsigned)reachability & (unsigned)proximity) == (unsigned)reachability;
}

typedef uint32_t qrv_tl_lkey_t;
typedef uint64_t qrv_tl_rkey_t;

/* The protocol requires a channel's largest packet (max_send) to be at least
 * this long; a transport refuses settings that give less. */
#define QRV_TL_MIN_MAX_SEND 768

/* Capability flags of a transport endpoint (bits 8 and up: the atomic size
 * map of the InfiniBand base). */
enum {
    QRV_TL_EP_FLAG_ZCOPY_SEND           = 0x1,   /* gather elements may point into registered user memory */
    QRV_TL_EP_FLAG_BCOPY_RDMA           = 0x2,   /* RDMA from the transport's own buffers */
    QRV_TL_EP_FLAG_ZCOPY_RDMA           = 0x4,   /* zero-copy RDMA on registered memory */
    QRV_TL_EP_FLAG_ATOMIC               = 0x8,   /* hardware atomics */
    QRV_TL_EP_FLAG_NEED_LKEY            = 0x10,  /* gather elements carry local keys */
    QRV_TL_EP_FLAG_ON_DEMAND_PAGING     = 0x20,  /* on-demand-paging regions allowed */
    QRV_TL_EP_FLAG_RELATIVE_REMOTE_ADDR = 0x40,  /* rendezvous addresses are region offsets */
    QRV_TL_EP_FLAG_RNDV_RDMA_WRITE      = 0x80   /* rendezvous by remote write, not read */
};

#define QRV_TL_EP_ATOMIC_MAP_SHIFT 8

/*
 * The opcode word of a send operation: the operation in bits 0-2, transport
 * flags above. Bits 16 and up belong to the protocol and are ignored here.
 */
enum {
    QRV_TL_SEND_OP_MASK        = 7,
    QRV_TL_SEND_OP_SEND        = 1,
    QRV_TL_SEND_OP_RDMA_READ   = 2,
    QRV_TL_SEND_OP_ATOMIC_FADD = 3,
    QRV_TL_SEND_OP_ATOMIC_CAS  = 4,
    QRV_TL_SEND_OP_ATOMIC_SWAP = 5,
    QRV_TL_SEND_OP_RDMA_WRITE  = 6,

    QRV_TL_SEND_FLAG_INLINE    = 0x8,    /* the callback is xmit_inline */
    QRV_TL_SEND_FLAG_SIGNAL    = 0x10,   /* the protocol wants the completion reported */
    QRV_TL_SEND_FLAG_FENCE     = 0x20,
    QRV_TL_SEND_FLAG_ZCOPY     = 0x40,   /* release only once user memory is no longer read */
    QRV_TL_SEND_FLAG_SYNC      = 0x80,
    QRV_TL_SEND_FLAG_FLUSH     = 0x100,  /* report this completion, never fold it into a later one */
    QRV_TL_SEND_FLAG_WAKEUP    = 0x200,  /* wake the receiver with this packet */

    QRV_TL_SEND_FLAGS_TL_MASK  = 0xffff
};

/* Writes the whole packet (at most the channel's max_inline bytes) at dest
 * and returns its length. */
typedef size_t (*qrv_tl_op_inline_xmit_func_t)(qrv_tl_send_op_t *op, void *dest,
                                               qrv_tl_send_spec_t *spec);
/* Fills spec for the next packet, advancing pos; nonzero on the last one. */
typedef int (*qrv_tl_op_sg_xmit_func_t)(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos,
                                        qrv_tl_send_spec_t *spec);
/* Hands the operation back, exactly once; the transport then forgets it. */
typedef void (*qrv_tl_op_release_func_t)(qrv_tl_send_op_t *op, qrv_error_t status);

typedef struct qrv_tl_send {
    unsigned                         opcode;
    union {
        qrv_tl_op_sg_xmit_func_t     xmit_sg;
        qrv_tl_op_inline_xmit_func_t xmit_inline;
    };
    qrv_tl_op_release_func_t         release;
} qrv_tl_send_t;

/* Embedded in a protocol request or internal operation, which owns it. */
struct qrv_tl_send_op {
    queue_elem_t  queue;   /* in one send queue at a time */
    qrv_tl_send_t send;
};

/* One gather element; mem_region is null for data in the transport's buffer. */
typedef struct __attribute__((packed)) qrv_tl_sge {
    size_t           length;
    void             *data;
    qrv_mem_region_t *mem_region;
} qrv_tl_sge_t;

/* Packed, so that the gather list follows the count directly. */
struct __attribute__((packed)) qrv_tl_send_spec {
    qrv_vaddr_t      remote_vaddr;   /* RDMA and atomics */
    union {
        qrv_tl_rkey_t key;
        uint32_t      data[2];
    } remote;
    uint64_t         compare_add;    /* atomic operand; compare value of CAS */
    int              num_sge;
    qrv_tl_sge_t     sg_list[];
};

static_assert(sizeof(qrv_tl_sge_t) == 24, "gather element layout");
static_assert(offsetof(qrv_tl_send_spec_t, remote) == 8, "send spec layout");
static_assert(offsetof(qrv_tl_send_spec_t, compare_add) == 16, "send spec layout");
static_assert(offsetof(qrv_tl_send_spec_t, num_sge) == 24, "send spec layout");
static_assert(offsetof(qrv_tl_send_spec_t, sg_list) == 28, "the list follows the count");

/* Bytes of a send record with room for n gather elements. */
#define QRV_TL_SEND_SPEC_SIZE(_n) (sizeof(qrv_tl_send_spec_t) + (_n) * sizeof(qrv_tl_sge_t))

/* Gives a received segment back to the transport that filled it; it has the
 * pool put's type, so a pool put serves as the release directly. */
typedef void (*qrv_proto_recv_seg_release_func_t)(void *seg);

/*
 * A received packet. The transport fills data, len and release; the other
 * fields are the protocol's while it keeps the segment. Aligned so that the
 * links inside stay naturally aligned; the payload room of a transport buffer
 * usually follows directly.
 */
struct __attribute__((packed, aligned(8))) qrv_proto_recv_seg {
    union {
        queue_elem_t     queue;
        qrv_proto_conn_t *probed_conn;
    };
    union {
        struct {
            qrv_proto_recv_seg_t *next;
            qrv_tag_t            tag;
            qrv_ctxid_t          ctxid;
        } match;
        struct {
            qrv_conn_h conn;
            size_t     offset;
            qrv_imm_t  imm;
            qrv_hid_t  hid;
        } am;
        uint32_t seq;
    };
    qrv_proto_recv_seg_release_func_t release;
    void                              *data;   /* first byte of the protocol packet */
    uint32_t                          len;     /* bytes of the protocol packet, header included */
};

static_assert(offsetof(qrv_proto_recv_seg_t, queue) == 0, "the queue link leads the segment");
static_assert(offsetof(qrv_proto_recv_seg_t, release) == 32, "received segment layout");
static_assert(offsetof(qrv_proto_recv_seg_t, data) == 40, "received segment layout");
static_assert(offsetof(qrv_proto_recv_seg_t, len) == 48, "received segment layout");
static_assert(sizeof(qrv_proto_recv_seg_t) == 56, "received segment layout");

/* The channel's send hook: takes operations from its txq. */
typedef void (*qrv_proto_channel_send_func_t)(qrv_tl_channel_t *channel);

/* A transport's descriptor: one static instance per transport. */
struct qrv_tl {
    qrv_tl_id_t        tl_id;
    size_t             address_len;    /* of a channel address */
    qrv_tl_proximity_t reachability;   /* proximity a peer must have */

    /* On QRV_OK *tl_ep_p is set, on any error it stays null.
     * QRV_ERR_UNSUPPORTED: the protocol endpoint goes on without it. */
    qrv_error_t (*ep_create)(qrv_proto_ep_t *proto_ep, qrv_stats_node_t *stats_parent,
                             qrv_tl_ep_t **tl_ep_p);
    /* Its channels are destroyed already. */
    void (*ep_destroy)(qrv_tl_ep_t *tl_ep);
    /* is_replacement: the transport manager swaps transports between
     * connections. The send hook and limits are set here or by connect. */
    qrv_error_t (*channel_create)(qrv_tl_ep_t *tl_ep, qrv_proto_conn_t *conn,
                                  int is_replacement, qrv_stats_node_t *stats_parent,
                                  qrv_tl_channel_t **channel_p);
    /* Writes address_len bytes that let the peer connect to this channel. */
    void (*channel_get_address)(qrv_tl_channel_t *channel, void *address);
    /* A loopback connection connects a channel to its own address. */
    qrv_error_t (*channel_connect)(qrv_tl_channel_t *channel, const void *address);
    /* Called only with an empty txq. */
    void (*channel_destroy)(qrv_tl_channel_t *channel);
    /* The protocol released kept segments below the channel's mark. */
    void (*channel_update_credits)(qrv_tl_channel_t *channel);
    /* Writes the text of the transport header at *data_p (buf has room for
     * max + 1 bytes) and moves *data_p and *size_p past it to the protocol
     * packet; sets *data_p to null when no protocol packet follows. */
    void (*dump_header)(const void **data_p, size_t *size_p, char *buf, size_t max);
    /* A receive buffer for a software remote write of rendezvous data. */
    qrv_error_t (*channel_get_remote_data)(qrv_tl_channel_t *channel, qrv_mem_region_t *region,
                                           qrv_proto_rndv_sge_t *sge);
    void (*channel_sw_rdma_release)(qrv_tl_channel_t *channel, uint64_t rkey);
};

/* Every transport endpoint begins with this record. */
struct qrv_tl_ep {
    qrv_proto_ep_t      *proto_ep;
    const qrv_tl_t      *tl;
    qrv_registered_mm_t *reg_mm;            /* null without a memory manager */
    size_t              zcopy_thresh;       /* smallest buffer send tried by zero copy */
    size_t              hard_zcopy_thresh;  /* for the region finder's decision to register */
    size_t              rndv_thresh;        /* messages from this size go by rendezvous */
    size_t              rndv_wakeup_thresh; /* rendezvous that asks to wake the receiver */
    size_t              max_bcopy_rdma;     /* 0: none */
    size_t              max_zcopy_rdma;     /* 0: none */
    size_t              max_odp_size;       /* 0: on-demand paging never serves a buffer */
    unsigned            rkey_offset;        /* of the 64-bit remote key in a region record */
    unsigned            lkey_offset;        /* of the 32-bit local key in a region record */
    unsigned            alignment;          /* kept by RDMA fragments on the remote side */
    unsigned            mtu;                /* of RDMA fragments */
    unsigned            flags;              /* QRV_TL_EP_FLAG_* and the atomic map */
    unsigned            rndv_sw_rdma_mask;  /* request flags offered software remote write */
};

/* Every channel begins with this record. */
struct qrv_tl_channel {
    qrv_tl_ep_t                   *ep;
    qrv_proto_conn_t              *conn;
    queue_head_t                  txq;
    unsigned                      peer_rkey_offset;         /* BCOPY_RDMA transports only */
    unsigned                      peer_atomic_rkey_offset;  /* BCOPY_RDMA transports only */
    unsigned                      max_send_sge;
    unsigned                      max_inline;
    unsigned                      max_send;
    qrv_proto_channel_send_func_t send;
};

/* Descriptors in id order; a transport not built into the library has a null
 * entry, which endpoint creation skips with a warning. */
extern const qrv_tl_t *const qrv_tls[QRV_TL_LAST + 1];
extern const qrv_tl_t qrv_self_tl;
extern const qrv_tl_t qrv_shm_tl;
extern const qrv_tl_t qrv_oob_tl;
extern const qrv_tl_t qrv_rc_tl;
extern const qrv_tl_t qrv_dc_tl;
extern const qrv_tl_t qrv_ud_tl;

static inline const char *qrv_tl_name(const qrv_tl_t *tl)
{
    return qrv_tl_names[tl->tl_id];
}

/* What the layers under the protocol (the transport bases, the InfiniBand
 * endpoint) need of their protocol endpoint, defined by the protocol layer:
 * the context it belongs to, and the identity of one of its address slots. */
qrv_h qrv_proto_ep_context(const qrv_proto_ep_t *ep) QRV_NOEXCEPT;
uint64_t qrv_proto_ep_slot_uuid(const qrv_proto_ep_t *ep, unsigned slot) QRV_NOEXCEPT;

/*
 * Fills the endpoint base from the common options: with a memory manager,
 * the key offsets are taken inside its mapping object (the manager must be
 * registered in the context). Transports may change fields afterwards.
 */
void qrv_tl_ep_init(qrv_tl_ep_t *ep, const qrv_tl_ep_opts_t *opts, qrv_proto_ep_t *proto_ep,
                    const qrv_tl_t *tl, const qrv_mm_t *mm, unsigned mapping_lkey_offset,
                    unsigned mapping_rkey_offset, unsigned flags) QRV_NOEXCEPT;

/* Limits 0 and an empty txq; the peer key offsets and the send hook are the
 * transport's. */
void qrv_tl_channel_init(qrv_tl_channel_t *channel, qrv_tl_ep_t *ep,
                         qrv_proto_conn_t *conn) QRV_NOEXCEPT;

/* QRV_ERR_INVALID_PARAM, with an error line, when a transport's settings give
 * channels a largest packet below QRV_TL_MIN_MAX_SEND. */
qrv_error_t qrv_tl_check_max_send(const qrv_tl_t *tl, size_t max_send) QRV_NOEXCEPT;

/* Stores the local key and the release in a transport buffer. */
typedef void (*qrv_tl_mpool_init_obj_cb_t)(qrv_tl_ep_t *tl_ep, void *obj,
                                           qrv_mem_region_t *region);

/*
 * A pool of transport buffers whose chunks are memory regions allocated
 * through the transport's memory manager, so every buffer has keys. A chunk
 * that cannot be allocated is logged; the pool's get then returns nothing,
 * which transports treat as a temporary lack of buffers.
 */
qrv_error_t qrv_tl_mpool_create(qrv_tl_ep_t *tl_ep, const char *name, size_t elem_size,
                                size_t align_offset, unsigned elems_per_chunk,
                                unsigned max_elems, qrv_tl_mpool_init_obj_cb_t init_obj_cb,
                                qrv_mpool_h *mpp) QRV_NOEXCEPT;

static inline qrv_tl_lkey_t qrv_tl_ep_get_lkey(const qrv_tl_ep_t *ep,
                                               const qrv_mem_region_t *region)
{
    return *(const qrv_tl_lkey_t *)((const char *)region + ep->lkey_offset);
}

static inline qrv_tl_rkey_t qrv_tl_ep_get_rkey(const qrv_tl_ep_t *ep,
                                               const qrv_mem_region_t *region)
{
    return *(const qrv_tl_rkey_t *)((const char *)region + ep->rkey_offset);
}

static inline qrv_tl_rkey_t qrv_tl_channel_get_peer_rkey(const qrv_tl_channel_t *channel,
                                                         const qrv_mem_key_t *mkey)
{
    qrv_tl_rkey_t rkey;

    memcpy(&rkey, (const char *)mkey + channel->peer_rkey_offset, sizeof(rkey));
    return rkey;
}

static inline qrv_tl_rkey_t qrv_tl_channel_get_peer_atomic_rkey(const qrv_tl_channel_t *channel,
                                                                const qrv_mem_key_t *mkey)
{
    qrv_tl_rkey_t rkey;

    memcpy(&rkey, (const char *)mkey + channel->peer_atomic_rkey_offset, sizeof(rkey));
    return rkey;
}

/* Channel log lines: category CONN, prefixed "[<transport>:<peer>] " (no
 * prefix without a channel). */
void __qrv_tl_channel_log(const qrv_tl_channel_t *channel, const char *file, unsigned line,
                          const char *function, qrv_log_level_t level, const char *format,
                          ...) QRV_NOEXCEPT __attribute__((format(printf, 6, 7)));

/* The transport header's text, a blank and the protocol packet's text; buf
 * has room for max + 1 bytes and is always terminated. */
void __qrv_tl_packet_to_str(const qrv_tl_t *tl, qrv_tl_channel_t *channel, const void *data,
                            size_t size, char *buf, size_t max) QRV_NOEXCEPT;

/* "TX: %s" / "RX: %s", or with a comment (printf-style, may be null)
 * "TX: %s (%s)"; data and size cover the transport header too. */
void __qrv_tl_channel_log_tx(const char *file, unsigned line, const char *function,
                             qrv_log_level_t level, const qrv_tl_t *tl,
                             qrv_tl_channel_t *channel, const void *data, size_t size,
                             const char *comment, ...) QRV_NOEXCEPT
    __attribute__((format(printf, 9, 10)));
void __qrv_tl_channel_log_rx(const char *file, unsigned line, const char *function,
                             qrv_log_level_t level, const qrv_tl_t *tl,
                             qrv_tl_channel_t *channel, const void *data, size_t size,
                             const char *comment, ...) QRV_NOEXCEPT
    __attribute__((format(printf, 9, 10)));

QRV_END_C_DECLS

#define qrv_tl_channel_log(_level, _channel, _fmt, ...) \
    do { \
        if (qrv_log_is_enabled(_level)) { \
            __qrv_tl_channel_log((_channel), __FILE__, __LINE__, __func__, \
                                 (qrv_log_level_t)(_level), _fmt, ##__VA_ARGS__); \
        } \
    } while (0)

/* Packet traces of every packet sent or received, at the data-trace level. */
#define qrv_tl_trace_tx(_tl, _channel, _data, _size, ...) \
    do { \
        if (qrv_log_is_enabled(QRV_LOG_LEVEL_TRACE_DATA)) { \
            __qrv_tl_channel_log_tx(__FILE__, __LINE__, __func__, QRV_LOG_LEVEL_TRACE_DATA, \
                                    (_tl), (_channel), (_data), (_size), __VA_ARGS__); \
        } \
    } while (0)

#define qrv_tl_trace_rx(_tl, _channel, _data, _size, ...) \
    do { \
        if (qrv_log_is_enabled(QRV_LOG_LEVEL_TRACE_DATA)) { \
            __qrv_tl_channel_log_rx(__FILE__, __LINE__, __func__, QRV_LOG_LEVEL_TRACE_DATA, \
                                    (_tl), (_channel), (_data), (_size), __VA_ARGS__); \
        } \
    } while (0)

#endif
