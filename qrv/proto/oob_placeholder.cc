// PLACEHOLDER until the out-of-band transport lands in qrv/tl/oob. Nothing
// reaches these: without an out-of-band descriptor in qrv_tls, endpoint
// creation fails with QRV_ERR_NO_DEVICE before any of them is called.
#include "qrv/proto/oob_placeholder.h"

#include "qrv/util/debug/log.h"

void qrv_oob_ep_get_address(qrv_tl_ep_t *tl_ep, void *address) noexcept
{
    qrv_fatal("out-of-band transport is not built (endpoint %p)", (void *)tl_ep);
}

void qrv_oob_ep_set_tl_bitmap(qrv_tl_ep_t *tl_ep, qrv_tl_map_t tl_bitmap) noexcept
{
    qrv_fatal("out-of-band transport is not built (endpoint %p)", (void *)tl_ep);
}

int qrv_oob_is_address_reachable(qrv_tl_ep_t *tl_ep, const void *address,
                                 const qrv_tl_t *tl) noexcept
{
    qrv_fatal("out-of-band transport is not built (endpoint %p)", (void *)tl_ep);
}

void qrv_oob_ep_send(qrv_tl_ep_t *tl_ep, qrv_tl_send_op_t *op, qrv_proto_recv_seg_t *seg) noexcept
{
    qrv_fatal("out-of-band transport is not built (endpoint %p)", (void *)tl_ep);
}
