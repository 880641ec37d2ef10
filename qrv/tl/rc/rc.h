/*
 * The RC transport: one reliable-connected queue pair per channel on the
 * connected engine (qrv/tl/wyn). The endpoint is the engine's endpoint; a
 * channel is the engine's channel followed by its own send queue record.
 */
#ifndef QRV_TL_RC_RC_H_
#define QRV_TL_RC_RC_H_

#include "qrv/core/config.h"
#include "qrv/proto/proto_tl.h"
#include "qrv/tl/rc/rc_tl.h"
#include "qrv/tl/wyn/wyn.h"

QRV_BEGIN_C_DECLS

typedef qrv_wyn_ep_t           qrv_rc_ep_t;
typedef qrv_wyn_channel_addr_t qrv_rc_channel_addr_t;

typedef struct qrv_rc_channel {
    qrv_wyn_channel_t    super;
    qrv_wyn_channel_tx_t tx;
} qrv_rc_channel_t;

static_assert(offsetof(qrv_rc_channel_t, super) == 0, "the base leads the channel");

static inline qrv_rc_channel_t *qrv_rc_channel(qrv_tl_channel_t *channel)
{
    return qrv_container_of(channel, qrv_rc_channel_t, super.super);
}

static inline const qrv_rc_ep_opts_t *qrv_rc_ep_opts(const qrv_rc_ep_t *ep)
{
    return &qrv_proto_ep_opts(ep->super.super.proto_ep)->rc;
}

/* The connected engine's operations for RC. */
extern const qrv_wyn_ops_t qrv_rc_ep_ops;

qrv_error_t qrv_rc_ep_create(qrv_proto_ep_t *proto_ep, qrv_stats_node_t *stats_parent,
                             qrv_tl_ep_t **tl_ep_p) QRV_NOEXCEPT;
void qrv_rc_ep_destroy(qrv_tl_ep_t *tl_ep) QRV_NOEXCEPT;
qrv_error_t qrv_rc_ep_qp_create(qrv_rc_ep_t *ep, struct ibv_qp **qp_p,
                                struct ibv_qp_cap *qp_cap) QRV_NOEXCEPT;

/* Whether one more channel may take a queue pair of its own. */
int qrv_rc_ep_below_qp_limit(const qrv_rc_ep_t *ep, int is_replacement) QRV_NOEXCEPT;

qrv_error_t qrv_rc_channel_create(qrv_tl_ep_t *tl_ep, qrv_proto_conn_t *conn, int is_replacement,
                                  qrv_stats_node_t *stats_parent,
                                  qrv_tl_channel_t **channel_p) QRV_NOEXCEPT;
void qrv_rc_channel_get_address(qrv_tl_channel_t *tl_channel, void *address) QRV_NOEXCEPT;
qrv_error_t qrv_rc_channel_connect(qrv_tl_channel_t *tl_channel,
                                   const void *address) QRV_NOEXCEPT;
void qrv_rc_channel_destroy(qrv_tl_channel_t *tl_channel) QRV_NOEXCEPT;
uint32_t qrv_rc_channel_get_hash_val_cb(const qrv_wyn_net_header_t *header,
                                        const struct ibv_wc *wc) QRV_NOEXCEPT;
void qrv_rc_channel_update_credits(qrv_tl_channel_t *tl_channel) QRV_NOEXCEPT;

QRV_END_C_DECLS

#endif
