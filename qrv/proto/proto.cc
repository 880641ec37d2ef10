// The protocol state of a context: handler table, queues and endpoint list.
#include "qrv/proto/proto.h"

#include <string.h>

#include "qrv/core/qrv.h"
#include "qrv/util/debug/log.h"

qrv_error_t qrv_proto_init(qrv_h context) noexcept
{
    memset(context->amh_map, 0, sizeof(context->amh_map));
    queue_head_init(&context->am_q);
    queue_head_init(&context->ready_q);
    queue_head_init(&context->wild_exp_q);
    queue_head_init(&context->unexp_conns_q);
    list_head_init(&context->ep_list);
    context->exp_seq = 1;
    return QRV_OK;
}

void qrv_proto_cleanup(qrv_h context) noexcept
{
    if (!list_is_empty(&context->ep_list)) {
        qrv_warn("qrv is destroyed but not all endpoints have been destroyed");
    }
    if (!queue_is_empty(&context->wild_exp_q)) {
        qrv_warn("qrv is destroyed but still has pending receive requests");
    }
    qrv_assert(queue_is_empty(&context->am_q));
}

/* Placeholder until the receive path lands: nothing stores active messages
 * before it exists. */
void qrv_proto_call_am(qrv_proto_recv_seg_t *seg) noexcept
{
    qrv_fatal("stored active message %p without a receive path", (void *)seg);
}
