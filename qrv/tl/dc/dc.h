/*
 * The DC transport on the connected engine (qrv/tl/wyn): one DC target per
 * endpoint receives every peer's packets into the endpoint's shared receive
 * queue, and a fixed pool of DC initiators carries every channel's sends.
 * A channel owns no queue pair: before each send or control it is handed an
 * initiator by the endpoint's policy, and every work request names the
 * peer's address handle, target and the system's DC access key. A SEND
 * carries the peer channel's key as immediate data, which is how the peer
 * finds the channel of a receive.
 *
 * A channel changes initiators only once everything it posted on the old
 * one has completed (the old one is idle, or a NOP posted after the channel
 * took it has completed), so its requests are never in flight on two
 * initiators at once.
 */
#ifndef QRV_TL_DC_DC_H_
#define QRV_TL_DC_DC_H_

#include "qrv/core/config.h"
#include "qrv/proto/proto_tl.h"
#include "qrv/tl/dc/dc_key.h"
#include "qrv/tl/dc/dc_tl.h"
#include "qrv/tl/wyn/wyn.h"
#include "qrv/util/datatype/list.h"
#include "qrv/util/stats/stats.h"

QRV_BEGIN_C_DECLS

typedef struct qrv_dc_ep         qrv_dc_ep_t;
typedef struct qrv_dc_channel    qrv_dc_channel_t;
typedef struct qrv_dc_channel_tx qrv_dc_channel_tx_t;

/* A work request as it was posted, with its own gather list. */
typedef struct qrv_dc_wr_copy {
    struct ibv_exp_send_wr wr;
    struct ibv_sge         sge[QRV_WYN_MAX_SGE];
} qrv_dc_wr_copy_t;

/* No channel has this key: a receive without immediate data (which no DC
 * peer sends) finds no channel and is dropped. */
#define QRV_DC_NO_CHANNEL_KEY UINT32_MAX

enum {
    QRV_DC_STATS_DCI_REUSE,
    QRV_DC_STATS_DCI_RDMA_REUSE,
    QRV_DC_STATS_LAST
};

/* One initiator. */
struct qrv_dc_channel_tx {
    qrv_wyn_channel_tx_t super;
    list_link_t          list;             /* "lru": its place in the use order */
    queue_elem_t         queue;            /* "dcs": its place among the idle ones */
    qrv_dc_ep_t          *ep;
    qrv_dc_channel_t     *dc_channel;      /* "dcs": the holder; null once it left */
    uint64_t             nops_completed;
    uint64_t             nops_outstanded;
    int                  is_rdma;          /* reserved for RDMA reads and writes */
    int                  in_use;           /* "dcs": counted in num_qps_inuse */
    /* Shared policies: copies of the last wrs_num requests posted (a ring,
     * the next at posted_next), and the flushed requests of healthy
     * channels, in posting order, to post again once it is reset. */
    qrv_dc_wr_copy_t     *posted_wrs;
    qrv_dc_wr_copy_t     *kept_wrs;
    unsigned             wrs_num;
    unsigned             posted_next;
    unsigned             kept_num;
};

static_assert(offsetof(qrv_dc_channel_tx_t, super) == 0, "the base leads the initiator");

/* The DC channel address: the connected address, then the sender channel's
 * key, which the peer sends back as immediate data. */
typedef struct __attribute__((packed)) qrv_dc_channel_addr {
    qrv_wyn_channel_addr_t super;         /* qp_num: the endpoint's DC target */
    uint32_t               send_index;
    uint8_t                pad[4];
} qrv_dc_channel_addr_t;

static_assert(sizeof(qrv_dc_channel_addr_t) == 48, "DC channel address");
static_assert(offsetof(qrv_dc_channel_addr_t, send_index) == 40, "DC channel address");
static_assert(offsetof(qrv_wyn_channel_addr_t, port_addr) == 0, "an address starts with the port");

struct qrv_dc_ep {
    qrv_wyn_ep_t super;
    struct ibv_qp_cap qp_cap;              /* granted to the initiators */
    struct {
        queue_head_t        idle_qps;
        qrv_dc_channel_tx_t null_tx;       /* no queue pair, no free slot */
        double              dci_variable;  /* the allowance, kept fractional */
        unsigned            num_qps_inuse;
        unsigned            max_qps_inuse;
        unsigned            cnaks;         /* connection NAKs seen */
    } dcs;
    list_link_t          tx_lru;           /* "lru": least recent first */
    list_link_t          tx_rdma_lru;
    struct ibv_exp_dct   *dct_qp;
    qrv_dc_channel_tx_t  *txs;
    qrv_dc_channel_tx_t  *rdma_txs;
    unsigned             txs_num;
    unsigned             rdma_txs_num;
    unsigned             rand_seed;
    unsigned             next_sender;
    qrv_dc_tx_policy_t   tx_policy;
    int                  use_nop;
    int                  cc_enable;
    double               dci_increment;
    unsigned             reposted;         /* flushed requests posted again */
    qrv_stats_node_t     *stats;
};

struct qrv_dc_channel {
    qrv_wyn_channel_t super;
    struct ibv_ah     *dest_ah;
    uint64_t          nops_count;   /* the initiator's NOP count when last taken or kept */
    uint64_t          dlid_hashv;
    uint32_t          dest_qp_num;  /* the peer's target */
    unsigned          kept;         /* its flushed requests waiting to be posted again */
};

static_assert(offsetof(qrv_dc_ep_t, super) == 0, "the base leads the endpoint");
static_assert(offsetof(qrv_dc_channel_t, super) == 0, "the base leads the channel");

static inline qrv_dc_ep_t *qrv_dc_ep(qrv_tl_ep_t *tl_ep)
{
    return qrv_container_of(tl_ep, qrv_dc_ep_t, super.super.super);
}

static inline qrv_dc_ep_t *qrv_dc_channel_ep(const qrv_dc_channel_t *channel)
{
    return qrv_dc_ep(channel->super.super.ep);
}

static inline qrv_dc_channel_t *qrv_dc_channel(qrv_tl_channel_t *channel)
{
    return qrv_container_of(channel, qrv_dc_channel_t, super.super);
}

static inline qrv_dc_channel_tx_t *qrv_dc_tx(qrv_wyn_channel_tx_t *tx)
{
    return qrv_container_of(tx, qrv_dc_channel_tx_t, super);
}

static inline const qrv_dc_ep_opts_t *qrv_dc_ep_opts(const qrv_dc_ep_t *ep)
{
    return &qrv_proto_ep_opts(ep->super.super.super.proto_ep)->dc;
}

/* Idle: every slot free, so everything posted on it has completed. */
static inline int qrv_dc_tx_is_idle(const qrv_dc_ep_t *ep, const qrv_dc_channel_tx_t *tx)
{
    return tx->super.max_send_wr == ep->super.tx.max_send_wr;
}

extern qrv_stats_class_t qrv_dc_stats_class;

/* The connected engine's operations for DC: an initiator lent to one
 * channel at a time ("dcs"), or shared by channels, whose flushed requests
 * are then kept and posted again. */
extern const qrv_wyn_ops_t qrv_dc_dcs_ep_ops;
extern const qrv_wyn_ops_t qrv_dc_shared_ep_ops;

/* ---- endpoint (dc_ep.cc) ---- */

qrv_error_t qrv_dc_ep_create(qrv_proto_ep_t *proto_ep, qrv_stats_node_t *stats_parent,
                             qrv_tl_ep_t **tl_ep_p) QRV_NOEXCEPT;
void qrv_dc_ep_destroy(qrv_tl_ep_t *tl_ep) QRV_NOEXCEPT;
qrv_error_t qrv_dc_ep_ini_qp_create(qrv_dc_ep_t *ep, struct ibv_qp **qp_p,
                                    struct ibv_qp_cap *qp_cap) QRV_NOEXCEPT;
qrv_error_t qrv_dc_qp_connect(qrv_dc_ep_t *ep, struct ibv_qp *qp) QRV_NOEXCEPT;
qrv_error_t qrv_dc_ep_tgt_qp_create(qrv_dc_ep_t *ep, struct ibv_exp_dct **dct_p) QRV_NOEXCEPT;
/* Resets a drained initiator that went to error and connects it again. */
void qrv_dc_tx_recover(qrv_dc_ep_t *ep, qrv_dc_channel_tx_t *tx) QRV_NOEXCEPT;
/* The number of initiators QP_LIMIT asks for, capped by the adapter;
 * QRV_ERR_UNSUPPORTED (DC is not offered) below 1. */
qrv_error_t qrv_dc_ep_qp_count(int qp_limit, int adapter_max_qp, unsigned *count_p) QRV_NOEXCEPT;

/* ---- channels (dc_channel.cc) ---- */

qrv_error_t qrv_dc_channel_create(qrv_tl_ep_t *tl_ep, qrv_proto_conn_t *conn, int is_replacement,
                                  qrv_stats_node_t *stats_parent,
                                  qrv_tl_channel_t **channel_p) QRV_NOEXCEPT;
void qrv_dc_channel_get_address(qrv_tl_channel_t *tl_channel, void *address) QRV_NOEXCEPT;
qrv_error_t qrv_dc_channel_connect(qrv_tl_channel_t *tl_channel,
                                   const void *address) QRV_NOEXCEPT;
void qrv_dc_channel_destroy(qrv_tl_channel_t *tl_channel) QRV_NOEXCEPT;
/* The send hooks of a channel under "dcs" and under the shared policies. */
void qrv_dc_dcs_channel_send(qrv_tl_channel_t *tl_channel) QRV_NOEXCEPT;
void qrv_dc_shared_channel_send(qrv_tl_channel_t *tl_channel) QRV_NOEXCEPT;
void qrv_dc_channel_update_credits(qrv_tl_channel_t *tl_channel) QRV_NOEXCEPT;
uint32_t qrv_dc_channel_get_hash_val_cb(const qrv_wyn_net_header_t *header,
                                        const struct ibv_wc *wc) QRV_NOEXCEPT;
void qrv_dc_channel_prepare_send_wr(qrv_wyn_channel_t *channel,
                                    struct ibv_exp_send_wr *wr) QRV_NOEXCEPT;

/* ---- initiator dispensing (dc_dispense.cc) ---- */

/* Gives the channel an initiator before a send or a control, under "dcs"
 * or under one of the shared policies. */
void qrv_dc_dcs_dispense(qrv_wyn_channel_t *channel, int opcode) QRV_NOEXCEPT;
void qrv_dc_shared_dispense(qrv_wyn_channel_t *channel, int opcode) QRV_NOEXCEPT;
/* The initiator a new channel starts with (no NOP is posted). */
qrv_dc_channel_tx_t *qrv_dc_first_tx(qrv_dc_channel_t *channel, uint16_t dlid) QRV_NOEXCEPT;
void qrv_dc_release_nop(qrv_wyn_send_skb_t *skb, qrv_error_t status) QRV_NOEXCEPT;
/* An initiator became idle: one in error is reset; under "dcs" it goes back
 * to the pool, under the shared policies its kept requests go again. */
void qrv_dc_dcs_release_tx(qrv_wyn_channel_tx_t *tx) QRV_NOEXCEPT;
void qrv_dc_shared_release_tx(qrv_wyn_channel_tx_t *tx) QRV_NOEXCEPT;
/* "dcs": the channel gives back the initiator it holds (it goes to the idle
 * pool now when idle, else when it becomes idle). */
void qrv_dc_dcs_leave(qrv_dc_channel_t *channel) QRV_NOEXCEPT;

/* ---- flushed requests posted again (dc_repost.cc) ---- */

/* Shared policies: room for the copies of an initiator of wrs_num slots. */
qrv_error_t qrv_dc_tx_copies_init(qrv_dc_channel_tx_t *tx, unsigned wrs_num) QRV_NOEXCEPT;
/* Releases what is still kept (canceled) and frees the copies. */
void qrv_dc_tx_copies_cleanup(qrv_dc_ep_t *ep, qrv_dc_channel_tx_t *tx) QRV_NOEXCEPT;
/* Copies the chain of posted requests from wr up to bad_wr (null: all). */
void qrv_dc_tx_copy_posted(qrv_dc_channel_tx_t *tx, const struct ibv_exp_send_wr *wr,
                           const struct ibv_exp_send_wr *bad_wr) QRV_NOEXCEPT;
/* The endpoint's post under shared policies: posts and copies. */
int qrv_dc_post_send_copied(struct ibv_qp *qp, struct ibv_exp_send_wr *wr,
                            struct ibv_exp_send_wr **bad_wr) QRV_NOEXCEPT;
int qrv_dc_keep_flushed(qrv_wyn_channel_tx_t *wyn_tx, qrv_wyn_send_skb_t *skb) QRV_NOEXCEPT;
/* After the reset: the kept requests go again, in order (or fail their
 * channels when the initiator is still in error). */
void qrv_dc_tx_repost_kept(qrv_dc_ep_t *ep, qrv_dc_channel_tx_t *tx) QRV_NOEXCEPT;
/* A channel that goes away takes its kept requests with it (canceled). */
void qrv_dc_channel_drop_kept(qrv_dc_channel_t *channel) QRV_NOEXCEPT;

QRV_END_C_DECLS

#endif
