/*
 * The UD zero-copy rendezvous. The receiver lends one of its dedicated UD
 * queue pairs to a transfer and posts one receive per MTU of a window
 * straight into the user's buffer; the sender sends the window's fragments
 * to that queue pair as datagrams with the fragment's serial number as
 * immediate data, outside the channel's sequence numbers. Windows are
 * confirmed by one control packet (RNDV_WIN_ACK), or cut at their valid
 * prefix and posted again (RNDV_WIN_NACK) after the sender's check
 * (RNDV_WIN_CHK).
 *
 * Both sides keep a handle in the endpoint's hash, keyed by the receiver's
 * queue pair number and, on the sender, its channel id (so that one
 * endpoint can send to and receive on the same number at once).
 */
#ifndef QRV_TL_UD_UD_ZCOPY_H_
#define QRV_TL_UD_UD_ZCOPY_H_

#include "qrv/tl/ud/ud.h"

QRV_BEGIN_C_DECLS

/* The channel id of a receive handle. */
#define QRV_UD_RNDV_RECV_CHANNEL_ID 0xffffffffu

/* Set-up limits: queue pairs of one endpoint. */
#define QRV_UD_RNDV_MAX_QPS 1024

/* Receive handle flags. */
enum {
    QRV_RNDV_FLAG_WIN_ACK           = 1,
    QRV_RNDV_FLAG_WIN_NACK          = 2,
    QRV_RNDV_FLAG_WIN_RESPONSE_MASK = 3,
    QRV_RNDV_FLAG_WIN_UNDER_FLUSH   = 4,   /* error state: posted receives drain */
    QRV_RNDV_FLAG_WIN_FLUSHED       = 8,   /* drained and reset: the sender's check is awaited */
    QRV_RNDV_FLAG_WIN_REPOST        = 16,  /* the rest of the window goes with the NACK */
    QRV_RNDV_FLAG_WIN_HAS_REQ       = 32,  /* the sender's check came during the flush */
    /* The transfer holds a reference on the progress chain. */
    QRV_RNDV_FLAG_PROGRESS_REF      = 64,
    /* Its channel is gone: once drained, the queue pair goes back idle. */
    QRV_RNDV_FLAG_RECLAIM           = 128
};

/* The head both sides share. */
struct qrv_ud_rndv_handle {
    qrv_ud_rndv_handle_t *next;         /* hash chain */
    uint32_t             qp_num;        /* the receiver's rendezvous queue pair */
    uint32_t             channel_id;    /* the sender's channel; all ones on the receiver */
    uint32_t             next_index;    /* next fragment slot of the current window */
    uint8_t              transaction;   /* attempt of the current window, modulo 256 */
};

typedef struct qrv_ud_rndv_window_buff {
    char   *addr;
    size_t len;
    int    index;   /* the fragment held, -1 when none */
} qrv_ud_rndv_window_buff_t;

struct qrv_ud_rndv_recv {
    qrv_ud_rndv_handle_t super;
    struct {
        size_t   offset;    /* bytes covered by posted windows */
        size_t   length;
        char     *address;
        uint32_t lkey;
    } buff;
    struct {
        struct {
            char          *buff;   /* 2 x port_mtu: the registered short-fragment slot, the spare */
            struct ibv_mr *mr;
        } tmp;
        int                       *indexes;   /* [f]: the slot holding fragment f, -1 when none */
        qrv_ud_rndv_window_buff_t *buffs;     /* win_size slots and the spare */
        size_t                    num_bytes;
        size_t                    offset;    /* of the window's first byte in the buffer */
        uint32_t                  base_sn;
        uint32_t                  start;
        uint32_t                  end;
    } recv_win;
    list_link_t      list;     /* in the owner's response list, or the free list */
    struct ibv_qp    *qp;
    uint32_t         flags;    /* QRV_RNDV_FLAG_* */
    uint32_t         ack_sn;
    uint32_t         num_to_flush;
    /* Receives posted and not completed: what a flush must drain. */
    uint32_t         num_posted;
    /* The channel the queue pair is lent to, and the key it got: a release
     * or a check of another channel, or of an older key, is not ours. */
    qrv_ud_channel_t *channel;
    uint64_t         rkey;
};

/* The remote key the receiver hands the sender for one transfer: its
 * rendezvous queue pair in bits 32-63, the serial number of the first
 * window in bits 0-31. */
typedef struct qrv_ud_rndv_key {
    uint32_t qp_num;
    uint32_t base_sn;
} qrv_ud_rndv_key_t;

static inline qrv_tl_rkey_t qrv_ud_rndv_key_pack(uint32_t qp_num, uint32_t base_sn)
{
    return ((qrv_tl_rkey_t)qp_num << 32) | base_sn;
}

static inline qrv_ud_rndv_key_t qrv_ud_rndv_key_unpack(qrv_tl_rkey_t key)
{
    qrv_ud_rndv_key_t unpacked = {.qp_num = (uint32_t)(key >> 32), .base_sn = (uint32_t)key};

    return unpacked;
}

struct qrv_ud_rndv_send {
    qrv_ud_rndv_handle_t super;
    struct {
        char     *address;
        size_t   bytes;
        uint32_t lkey;
        uint32_t base_sn;
        uint32_t start;
        uint32_t end;
        uint8_t  last;
    } send_win;
};

static_assert(offsetof(qrv_ud_rndv_recv_t, super) == 0, "the handle leads the receive side");
static_assert(offsetof(qrv_ud_rndv_send_t, super) == 0, "the handle leads the send side");

static inline int qrv_ud_rndv_enabled(const qrv_ud_ep_t *ep)
{
    return ep->rndv.num_qps != 0;
}

static inline unsigned qrv_ud_rndv_frags(size_t bytes, unsigned mtu)
{
    return (unsigned)((bytes + mtu - 1) / mtu);
}

/* ---- endpoint (ud_zcopy_ep.cc) ---- */
qrv_error_t qrv_ud_ep_prepare_rndv_struct(qrv_ud_ep_t *ep) QRV_NOEXCEPT;
void qrv_ud_ep_cleanup_rndv_struct(qrv_ud_ep_t *ep) QRV_NOEXCEPT;
void qrv_ud_channel_rndv_init(qrv_ud_channel_t *channel) QRV_NOEXCEPT;
/* Before a channel goes: its send handle is dropped and the queue pairs
 * lent through it come back once their receives have drained. */
void qrv_ud_channel_rndv_cleanup(qrv_ud_channel_t *channel) QRV_NOEXCEPT;
qrv_error_t qrv_ud_prepare_for_rdma(qrv_tl_channel_t *channel, qrv_mem_region_t *region,
                                    qrv_proto_rndv_sge_t *recv_sg) QRV_NOEXCEPT;
void qrv_ud_release_rdma(qrv_tl_channel_t *channel, uint64_t rkey) QRV_NOEXCEPT;
qrv_ud_rndv_handle_t *qrv_ud_rndv_hash_find(qrv_ud_ep_t *ep, uint32_t qp_num,
                                            uint32_t channel_id) QRV_NOEXCEPT;
void qrv_ud_rndv_hash_insert(qrv_ud_ep_t *ep, qrv_ud_rndv_handle_t *handle) QRV_NOEXCEPT;
void qrv_ud_rndv_hash_remove(qrv_ud_ep_t *ep, qrv_ud_rndv_handle_t *handle) QRV_NOEXCEPT;
void qrv_ud_ep_rndv_progress_ref(qrv_ud_ep_t *ep, qrv_ud_rndv_recv_t *handle) QRV_NOEXCEPT;
void qrv_ud_ep_rndv_progress_unref(qrv_ud_ep_t *ep, qrv_ud_rndv_recv_t *handle) QRV_NOEXCEPT;
/* The idle queue pair goes back to the free list. */
void qrv_ud_rndv_recv_put(qrv_ud_ep_t *ep, qrv_ud_rndv_recv_t *handle) QRV_NOEXCEPT;
/* Peer input that names nothing of ours: counted and logged, never fatal. */
void qrv_ud_ep_rndv_ignored(qrv_ud_ep_t *ep, const char *why, uint32_t value) QRV_NOEXCEPT;

/* ---- receiver (ud_zcopy_rx.cc) ---- */
void qrv_ud_post_rndv_zcopy_window(qrv_ud_ep_t *ep, qrv_ud_rndv_recv_t *handle) QRV_NOEXCEPT;
void qrv_ud_ep_rndv_zcopy_progress(void *arg) QRV_NOEXCEPT;
/* One completion of the rendezvous CQ. */
void qrv_ud_ep_rndv_recv_handle(qrv_ud_ep_t *ep, const struct ibv_wc *wc) QRV_NOEXCEPT;
/* Puts fragments in place; the count valid in order from base_sn. */
unsigned qrv_ud_rndv_validate_window_buffers(qrv_ud_ep_t *ep,
                                             qrv_ud_rndv_recv_t *handle) QRV_NOEXCEPT;
/* Starts draining the receives still posted (error state). */
void qrv_ud_rndv_recv_flush(qrv_ud_ep_t *ep, qrv_ud_rndv_recv_t *handle) QRV_NOEXCEPT;
void qrv_ud_channel_handle_rndv_win_check(qrv_ud_channel_t *channel,
                                          const qrv_ud_rndv_ctrl_t *ctrl) QRV_NOEXCEPT;
/* Takes a receive handle off its channel's response list. */
void qrv_ud_rndv_recv_drop_response(qrv_ud_rndv_recv_t *handle) QRV_NOEXCEPT;

/* Fills the answer of the first window on the response list; zero when
 * the list is empty. */
int qrv_ud_channel_rndv_fill_response(qrv_ud_channel_t *channel, qrv_ud_rndv_ctrl_t *ctrl,
                                      unsigned *type_p) QRV_NOEXCEPT;

/* ---- sender (ud_zcopy_tx.cc) ---- */
/* One fragment of the write at the head of the channel's queue. */
void qrv_ud_channel_tx_rndv(qrv_ud_channel_t *channel, qrv_ud_tx_elem_t *elem,
                            qrv_tl_send_op_t *op, qrv_time_t now) QRV_NOEXCEPT;
void qrv_ud_channel_handle_rndv_win_ack(qrv_ud_channel_t *channel,
                                        const qrv_ud_rndv_ctrl_t *ctrl) QRV_NOEXCEPT;
void qrv_ud_channel_handle_rndv_win_nack(qrv_ud_channel_t *channel,
                                         const qrv_ud_rndv_ctrl_t *ctrl) QRV_NOEXCEPT;
/* The window timeout of the slow timer. */
void qrv_ud_channel_rndv_timer(qrv_ud_channel_t *channel, qrv_time_t now) QRV_NOEXCEPT;
/* Clears RNDV_CTRL when no answer and no check is owed. */
void qrv_ud_channel_rndv_ctrl_done(qrv_ud_channel_t *channel) QRV_NOEXCEPT;
/* Rules 2 and 3 of the control choice into the control buffer skb: a
 * window's answer, or the sender's check; zero when neither is owed. */
int qrv_ud_channel_rndv_ctrl_message(qrv_ud_channel_t *channel, qrv_ud_send_skb_t *skb,
                                     qrv_time_t now) QRV_NOEXCEPT;
/* A received rendezvous control packet of length bytes. */
void qrv_ud_channel_handle_rndv_ctrl(qrv_ud_channel_t *channel, qrv_ud_recv_skb_t *skb,
                                     unsigned length) QRV_NOEXCEPT;

QRV_END_C_DECLS

#endif
