/*
 * The loopback transport: a connection of an address slot to itself. No
 * wire, no header, no memory manager: the send hook copies each packet into
 * a receive segment and hands it to the receive path in the caller's stack.
 */
#ifndef QRV_TL_SELF_SELF_H_
#define QRV_TL_SELF_SELF_H_

#include "qrv/tl/self/self_tl.h"
#include "qrv/tl/tl/tl.h"
#include "qrv/util/sys/compiler.h"

QRV_BEGIN_C_DECLS

/* Gather elements of one packet, and the inline limit (kept within MSS). */
#define QRV_SELF_MAX_SEND_SGE 16
#define QRV_SELF_MAX_INLINE   256

typedef struct qrv_self_channel {
    qrv_tl_channel_t super;
    qrv_frag_pos_t   pos;              /* inside the operation at the head of txq */
    int              inprogress;       /* a send from a receive handler only queues */
    int              retry_scheduled;  /* on the progress chain while the pool is dry */
} qrv_self_channel_t;

typedef struct qrv_self_ep {
    qrv_tl_ep_t        super;
    qrv_mpool_h        recv_seg_mpool;  /* segment record, then MSS bytes of payload */
    size_t             mss;
    qrv_self_channel_t channel;         /* the one channel, bound to one connection */
} qrv_self_ep_t;

static_assert(offsetof(qrv_self_channel_t, super) == 0, "the base leads the channel");
static_assert(offsetof(qrv_self_ep_t, super) == 0, "the base leads the endpoint");

static inline qrv_self_ep_t *qrv_self_ep(qrv_tl_ep_t *tl_ep)
{
    return qrv_container_of(tl_ep, qrv_self_ep_t, super);
}

static inline qrv_self_channel_t *qrv_self_channel(qrv_tl_channel_t *channel)
{
    return qrv_container_of(channel, qrv_self_channel_t, super);
}

qrv_error_t qrv_self_ep_create(qrv_proto_ep_t *proto_ep, qrv_stats_node_t *stats_parent,
                               qrv_tl_ep_t **tl_ep_p) QRV_NOEXCEPT;
void qrv_self_ep_destroy(qrv_tl_ep_t *tl_ep) QRV_NOEXCEPT;

qrv_error_t qrv_self_channel_create(qrv_tl_ep_t *tl_ep, qrv_proto_conn_t *conn,
                                    int is_replacement, qrv_stats_node_t *stats_parent,
                                    qrv_tl_channel_t **channel_p) QRV_NOEXCEPT;
void qrv_self_channel_get_address(qrv_tl_channel_t *channel, void *address) QRV_NOEXCEPT;
qrv_error_t qrv_self_channel_connect(qrv_tl_channel_t *channel,
                                     const void *address) QRV_NOEXCEPT;
void qrv_self_channel_destroy(qrv_tl_channel_t *channel) QRV_NOEXCEPT;
void qrv_self_channel_update_credits(qrv_tl_channel_t *channel) QRV_NOEXCEPT;
void qrv_self_channel_send(qrv_tl_channel_t *channel) QRV_NOEXCEPT;
void qrv_self_dump_header(const void **data_p, size_t *size_p, char *buf,
                          size_t max) QRV_NOEXCEPT;

QRV_END_C_DECLS

#endif
