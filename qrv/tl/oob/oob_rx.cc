// Out-of-band receive side: the buffer pool, posting receives, and what a
// received datagram becomes (a segment handed up and acknowledged, or the
// end of a send's wait).
#include <string.h>

#include "qrv/proto/proto_tl.h"
#include "qrv/tl/oob/oob.h"

/* The datagram room of a buffer, on a cache line behind the record. */
static inline char *qrv_oob_recv_skb_room(qrv_oob_recv_skb_t *skb)
{
    return reinterpret_cast<char *>(skb + 1);
}

/* The datagram, behind the routing header: the out-of-band header first. */
static inline char *qrv_oob_recv_skb_datagram(qrv_oob_recv_skb_t *skb)
{
    return qrv_oob_recv_skb_room(skb) + QRV_OOB_GRH_LEN;
}

static void qrv_oob_rx_completion(qrv_oob_completion_t *self, qrv_oob_ep_t *ep,
                                  struct ibv_wc *wc);

static void qrv_oob_ep_init_recv_skb(qrv_tl_ep_t *tl_ep, void *obj, qrv_mem_region_t *region)
{
    auto *skb = static_cast<qrv_oob_recv_skb_t *>(obj);

    skb->lkey            = qrv_tl_ep_get_lkey(tl_ep, region);
    skb->completion.func = qrv_oob_rx_completion;
    skb->seg.release     = qrv_mpool_put;
}

qrv_error_t qrv_oob_ep_create_rx_mpool(qrv_oob_ep_t *ep) noexcept
{
    qrv_error_t status;

    status = qrv_tl_mpool_create(&ep->super.super, "oob_recv_skb",
                                 sizeof(qrv_oob_recv_skb_t) + QRV_OOB_RECV_ROOM,
                                 sizeof(qrv_oob_recv_skb_t), ep->qp_cap.max_recv_wr,
                                 ep->qp_cap.max_recv_wr, qrv_oob_ep_init_recv_skb, &ep->rx_mpool);
    if (status != QRV_OK) {
        qrv_error("failed to create recv skb pool");
    }
    return status;
}

/* Stops quietly when the pool is dry: buffers the protocol holds come back
 * through their release and are posted by a later pass. */
qrv_error_t qrv_oob_ep_post_receives(qrv_oob_ep_t *ep) noexcept
{
    struct ibv_recv_wr wr, *bad_wr;
    struct ibv_sge sge;
    qrv_oob_recv_skb_t *skb;

    while (ep->rx_outstanding < ep->qp_cap.max_recv_wr) {
        skb = static_cast<qrv_oob_recv_skb_t *>(qrv_mpool_get(ep->rx_mpool));
        if (skb == nullptr) {
            break;
        }

        sge.addr   = (uintptr_t)qrv_oob_recv_skb_room(skb);
        sge.length = QRV_OOB_RECV_ROOM;
        sge.lkey   = skb->lkey;
        wr.wr_id   = (uintptr_t)&skb->completion;
        wr.next    = nullptr;
        wr.sg_list = &sge;
        wr.num_sge = 1;
        if (ibv_post_recv(ep->qp, &wr, &bad_wr) != 0) {
            qrv_mpool_put(skb);
            qrv_error("post_recv failed: %m");
            return QRV_ERR_IO_ERROR;
        }
        ++ep->rx_outstanding;
    }
    return QRV_OK;
}

static void qrv_oob_ep_drop_recv(qrv_oob_ep_t *ep, qrv_oob_recv_skb_t *skb)
{
    ++ep->rx_dropped;
    qrv_mpool_put(skb);
}

/*
 * Every SEND is handed up and acknowledged, a repeat too (its first ACK may
 * have been lost): the protocol's handshake filters repeats by its own ids.
 * The header is copied first: the protocol may release the buffer at once.
 */
static void qrv_oob_ep_process_send(qrv_oob_ep_t *ep, qrv_oob_recv_skb_t *skb)
{
    qrv_oob_address_t sender_addr;
    qrv_oob_header_t hdr;

    memcpy(&hdr, qrv_oob_recv_skb_datagram(skb), sizeof(hdr));
    sender_addr = hdr.sender_addr;
    if (ep->flushing) {
        qrv_mpool_put(skb);
        return;
    }

    skb->seg.data = static_cast<char *>(skb->seg.data) + sizeof(hdr);
    skb->seg.len -= (uint32_t)sizeof(hdr);
    qrv_proto_ep_process_receive(ep->super.super.proto_ep, &skb->seg);
    qrv_oob_ep_send_ack(ep, hdr.tid, &sender_addr);
}

static void qrv_oob_ep_process_recv(qrv_oob_ep_t *ep, qrv_oob_recv_skb_t *skb)
{
    qrv_oob_address_t sender_addr;
    qrv_oob_header_t hdr;

    /* The length is the peer's word: nothing shorter than the header is read. */
    if (skb->seg.len < sizeof(hdr)) {
        qrv_log_ratelimited(&ep->drop_log.short_datagram, QRV_LOG_LEVEL_ERROR,
                            "dropping OOB datagram of %u bytes, shorter than its %zu-byte header",
                            skb->seg.len, sizeof(hdr));
        qrv_oob_ep_drop_recv(ep, skb);
        return;
    }

    qrv_tl_trace_rx(&qrv_oob_tl, nullptr, skb->seg.data, skb->seg.len, nullptr);

    memcpy(&hdr, skb->seg.data, sizeof(hdr));
    switch (hdr.packet_type) {
    case QRV_OOB_PACKET_SEND:
        qrv_oob_ep_process_send(ep, skb);
        break;
    case QRV_OOB_PACKET_ACK:
        sender_addr = hdr.sender_addr;
        qrv_oob_ep_process_ack(ep, hdr.tid, &sender_addr);
        qrv_mpool_put(skb);
        break;
    default:
        qrv_log_ratelimited(&ep->drop_log.bad_type, QRV_LOG_LEVEL_ERROR,
                            "invalid OOB packet type: %d", (int)hdr.packet_type);
        qrv_oob_ep_drop_recv(ep, skb);
        break;
    }
}

static void qrv_oob_rx_completion(qrv_oob_completion_t *self, qrv_oob_ep_t *ep,
                                  struct ibv_wc *wc)
{
    qrv_oob_recv_skb_t *skb = qrv_container_of(self, qrv_oob_recv_skb_t, completion);

    --ep->rx_outstanding;
    if (wc->status != IBV_WC_SUCCESS) {
        if (wc->status != IBV_WC_WR_FLUSH_ERR) {
            ++ep->rx_dropped; /* too long for the room; the error line is the poll's */
        }
        qrv_mpool_put(skb);
        return;
    }

    if (wc->byte_len < QRV_OOB_GRH_LEN) {
        qrv_log_ratelimited(&ep->drop_log.short_datagram, QRV_LOG_LEVEL_ERROR,
                            "dropping OOB receive of %u bytes, shorter than the routing header",
                            wc->byte_len);
        qrv_oob_ep_drop_recv(ep, skb);
        return;
    }

    skb->seg.data = qrv_oob_recv_skb_datagram(skb);
    skb->seg.len  = qrv_min(wc->byte_len, (uint32_t)QRV_OOB_RECV_ROOM) - QRV_OOB_GRH_LEN;
    qrv_oob_ep_process_recv(ep, skb);
}

/* The sender's address lies in the datagram header in front of the packet,
 * in the same buffer, whatever the protocol did with the segment's fields. */
void qrv_oob_ep_send(qrv_tl_ep_t *tl_ep, qrv_tl_send_op_t *op,
                     qrv_proto_recv_seg_t *seg) noexcept
{
    qrv_oob_recv_skb_t *skb = qrv_container_of(seg, qrv_oob_recv_skb_t, seg);
    qrv_oob_address_t sender_addr;

    memcpy(&sender_addr,
           qrv_oob_recv_skb_datagram(skb) + offsetof(qrv_oob_header_t, sender_addr),
           sizeof(sender_addr));
    qrv_oob_ep_queue_op(qrv_oob_ep(tl_ep), op, nullptr, &sender_addr);
}

void qrv_oob_ep_send_to(qrv_tl_ep_t *tl_ep, qrv_tl_send_op_t *op, const void *address) noexcept
{
    qrv_oob_address_t dest_addr;

    memcpy(&dest_addr, address, sizeof(dest_addr));
    qrv_oob_ep_queue_op(qrv_oob_ep(tl_ep), op, nullptr, &dest_addr);
}
