// Loopback endpoint: the pool of receive segments and the one channel.
#include "qrv/core/config.h"
#include "qrv/proto/proto_tl.h"
#include "qrv/tl/self/self.h"
#include "qrv/util/debug/memtrack.h"

// Every receive segment starts on a 64-byte boundary; the payload then follows the segment record
// directly.
#define QRV_SELF_SEG_ALIGNMENT       64
// These two go to the pool as its per-chunk and limit counts. When the pool can give no segment,
// the loopback delivery loop stops and waits for a release.
#define QRV_SELF_SEGS_PER_CHUNK      200
#define QRV_SELF_MAX_SEGS            1000

qrv_error_t qrv_self_ep_create(qrv_proto_ep_t *proto_ep, qrv_stats_node_t *stats_parent,
                               qrv_tl_ep_t **tl_ep_p) noexcept
{
    const qrv_tl_ep_opts_t *opts = &qrv_proto_ep_opts(proto_ep)->self.tl;
    qrv_self_ep_t *ep;
    qrv_error_t status;

    qrv_trace_func("proto_ep=%p", (void *)proto_ep);

    /* The segment is the channel's largest packet. */
    status = qrv_tl_check_max_send(&qrv_self_tl, opts->mss);
    // An MSS the transport rejects fails before anything is allocated, so this path only returns
    // the status.
    if (status != QRV_OK) {
        goto err;
    }

    ep = (qrv_self_ep_t *)qrv_calloc(1, sizeof(*ep), "self endpoint");
    if (ep == nullptr) {
        status = QRV_ERR_NO_MEMORY;
        goto err;
    }

    qrv_tl_ep_init(&ep->super, opts, proto_ep, &qrv_self_tl, nullptr, 0, 0, 0);
    ep->mss = opts->mss;

    // One element is the segment record followed by MSS payload bytes. The channel sets seg->data
    // to seg + 1, so an inline or gathered packet of up to MSS bytes fits behind the record.
    status = qrv_mpool_create("self_recv_seg", sizeof(qrv_proto_recv_seg_t) + ep->mss, 0,
                              QRV_SELF_SEG_ALIGNMENT, QRV_SELF_SEGS_PER_CHUNK, QRV_SELF_MAX_SEGS,
                              nullptr, qrv_mpool_chunk_malloc, qrv_mpool_chunk_free, nullptr,
                              nullptr, &ep->recv_seg_mpool);
    if (status != QRV_OK) {
        goto err_free_ep;
    }

    // The embedded channel starts bound to no connection; channel_create binds it to the first
    // loopback connection it is given.
    qrv_tl_channel_init(&ep->channel.super, &ep->super, nullptr);
    ep->channel.super.send      = qrv_self_channel_send;
    ep->channel.inprogress      = 0;
    ep->channel.retry_scheduled = 0;
    qrv_frag_pos_init(&ep->channel.pos);

    *tl_ep_p = &ep->super;
    return QRV_OK;

// Only the endpoint record exists at this point, so freeing it undoes everything.
err_free_ep:
    qrv_free(ep);
err:
    return status;
}

void qrv_self_ep_destroy(qrv_tl_ep_t *tl_ep) noexcept
{
    qrv_self_ep_t *ep = qrv_self_ep(tl_ep);

    qrv_trace_func("ep=%p", (void *)ep);
    // The channel must already be unbound by channel_destroy, which also takes its retry off the
    // progress chain.
    qrv_assert(ep->channel.super.conn == nullptr);
    qrv_mpool_destroy(ep->recv_seg_mpool);
    qrv_free(ep);
}
