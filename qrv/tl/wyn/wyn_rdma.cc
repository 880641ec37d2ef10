// Where eager RDMA rings plug into the connected engine. Rings are not built
// yet: every endpoint takes the "off" branch (no rings, no pools, buffs_num
// 0), so it never announces a ring, records a peer's announcement with 0
// tokens and therefore never writes into a peer's ring either; every packet
// goes through the shared receive queue. The ring implementation replaces
// the bodies below and keeps their contracts:
//   prepare_channels  limits, pools and control packers at endpoint init
//   channel_connect   create a channel's ring once it passed the threshold
//   poll_channels     deliver ring slots (progress chain, timer, handler)
//   channel_destroy   destroy one ring with its channel
//   destroy_channels  destroy every ring and the pools at endpoint destroy
//   take_credits      credits of the channel's own ring for the next header
#include "qrv/core/qrv.h"
#include "qrv/tl/wyn/wyn.h"

qrv_error_t qrv_wyn_rdma_prepare_channels(qrv_wyn_ep_t *ep, const qrv_wyn_ep_opts_t *opts) noexcept
{
    ep->eager_rdma.chunks       = nullptr;
    ep->eager_rdma.recv_segs    = nullptr;
    ep->eager_rdma.recv_buffs   = nullptr;
    ep->eager_rdma.channels     = nullptr;
    ep->eager_rdma.connected    = 0;
    ep->eager_rdma.max_channels = 0;
    ep->eager_rdma.threshold    = 0;
    ep->eager_rdma.rd_win       = 0;
    ep->eager_rdma.buff_length  = 0;
    ep->eager_rdma.buffs_num    = 0;
    if (opts->eager_rdma.enable && (opts->eager_rdma.max_channels > 0)) {
        qrv_debug("%s: eager RDMA rings are not available, small messages use the shared "
                  "receive queue", qrv_tl_name(ep->super.super.tl));
    }
    return QRV_OK;
}

void qrv_wyn_rdma_channel_connect(qrv_wyn_channel_t *channel) noexcept
{
    /* Never reached while max_channels is 0. */
    qrv_assert_always(qrv_wyn_channel_ep(channel)->eager_rdma.max_channels > 0);
}

void qrv_wyn_rdma_poll_channels(void *arg) noexcept
{
}

void qrv_wyn_rdma_channel_destroy(qrv_wyn_rdma_pool_t *rpool) noexcept
{
    qrv_assert_always(nullptr == rpool);
}

void qrv_wyn_rdma_destroy_channels(qrv_wyn_ep_t *ep) noexcept
{
}

uint16_t qrv_wyn_rdma_take_credits(qrv_wyn_channel_t *channel) noexcept
{
    return 0;
}
