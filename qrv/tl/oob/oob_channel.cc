// Out-of-band channel: the peer's address and the operations not yet handed
// to the endpoint. The endpoint owns every datagram once queued there.
#include <string.h>

#include "qrv/tl/oob/oob.h"
#include "qrv/util/debug/memtrack.h"

qrv_error_t qrv_oob_channel_create(qrv_tl_ep_t *tl_ep, qrv_proto_conn_t *conn,
                                   int is_replacement, qrv_stats_node_t *stats_parent,
                                   qrv_tl_channel_t **channel_p) noexcept
{
    qrv_oob_channel_t *channel;

    channel = (qrv_oob_channel_t *)qrv_calloc(1, sizeof(*channel), "oob channel");
    if (channel == nullptr) {
        return QRV_ERR_NO_MEMORY;
    }

    qrv_tl_channel_init(&channel->super, tl_ep, conn);
    channel->super.max_send = QRV_OOB_CHANNEL_MAX_SEND;
    channel->super.send     = qrv_oob_channel_send;
    *channel_p              = &channel->super;
    return QRV_OK;
}

void qrv_oob_channel_get_address(qrv_tl_channel_t *channel, void *address) noexcept
{
    qrv_oob_ep_get_address(channel->ep, address);
}

qrv_error_t qrv_oob_channel_connect(qrv_tl_channel_t *channel, const void *address) noexcept
{
    memcpy(&qrv_oob_channel(channel)->address, address, sizeof(qrv_oob_address_t));
    return QRV_OK;
}

/* Datagrams already handed to the endpoint keep going until acknowledged. */
void qrv_oob_channel_destroy(qrv_tl_channel_t *channel) noexcept
{
    qrv_tl_send_op_t *op;

    while (!queue_is_empty(&channel->txq)) {
        op = queue_pull_elem_non_empty(&channel->txq, qrv_tl_send_op_t, queue);
        op->send.release(op, QRV_ERR_CANCELED);
    }
    qrv_free(qrv_oob_channel(channel));
}

void qrv_oob_channel_cancel_sends(qrv_tl_channel_t *channel) noexcept
{
    qrv_oob_ep_cancel_channel_sends(qrv_oob_ep(channel->ep), channel);
}

/* Establishment packets are never kept as unexpected messages. */
void qrv_oob_channel_update_credits(qrv_tl_channel_t *channel) noexcept
{
}
