// Shared-memory send path: claiming an element of the peer's FIFO, writing
// the packet into it or into the buffer it names, publishing it, and the
// list of channels that wait for room.
#include "qrv/tl/shm/shm.h"

/* How far ahead of its claim a sender asks for an element's line: not the
 * next one, on which the receiver spins while it waits. */
#define QRV_SHM_PREFETCH_AHEAD 2

typedef enum {
    QRV_SHM_SEND_SENT,     /* a packet went out (or an RDMA fragment was handled) */
    QRV_SHM_SEND_RETRY,    /* another sender won the claim, or the element was unusable */
    QRV_SHM_SEND_BLOCKED   /* no room: wait on the pending list */
} qrv_shm_send_result_t;

/* Claims the next element of the peer's FIFO; *head_p is the claim number. */
static inline qrv_shm_send_result_t qrv_shm_channel_elem_to_write(qrv_shm_channel_t *channel,
                                                                  unsigned fifo_size,
                                                                  uint64_t *head_p)
{
    std::atomic_ref<uint64_t> head_ref(channel->fifo_ctl->head);
    uint64_t head = head_ref.load(std::memory_order_relaxed);
    /* Acquire: the receiver's reads of the elements behind the tail are done. */
    uint64_t tail = std::atomic_ref<uint64_t>(channel->fifo_ctl->tail)
                            .load(std::memory_order_acquire);

    /* Signed: a tail that another process moved past the head does not make
     * the FIFO look full for good. */
    if ((int64_t)(head - tail) >= (int64_t)fifo_size) {
        return QRV_SHM_SEND_BLOCKED;
    }
    if (!head_ref.compare_exchange_strong(head, head + 1, std::memory_order_relaxed)) {
        return QRV_SHM_SEND_RETRY;
    }
    *head_p = head;
    /* Every locked instruction waits for the stores before it, and the
     * stores into an element wait for its line, which the receiver read last
     * lap: a line asked for early is there when a later send writes it. */
    if ((int64_t)(head + QRV_SHM_PREFETCH_AHEAD - tail) < (int64_t)fifo_size) {
        qrv_shm_prefetch_for_write(
                &channel->fifo[(head + QRV_SHM_PREFETCH_AHEAD) & (fifo_size - 1)]);
    }
    return QRV_SHM_SEND_SENT;
}

/*
 * Where a medium packet goes: the payload of the buffer the receiver named
 * in the element, inside a segment attached by id. The write is bounded by
 * the segment's size as recorded at attach, whatever the element says.
 */
static void *qrv_shm_channel_medium_dest(qrv_shm_channel_t *channel,
                                         qrv_shm_fifo_element_t *elem)
{
    qrv_shm_ep_t *ep  = qrv_shm_channel_ep(channel);
    int32_t shmid     = qrv_shm_elem_read(elem, recv_skb_shmid);
    uint64_t offset   = qrv_shm_elem_read(elem, skb_offset);
    qrv_shm_base_address_t *seg = channel->last_base_address;

    /* The FIFO itself is no buffer: a packet written there would overwrite
     * the claims and elements of every sender. */
    if ((shmid < 0) || (shmid == channel->remote_shmid)) {
        qrv_shm_ep_log_drop(ep, segment, "the peer's element names segment %d", shmid);
        return nullptr;
    }
    if ((seg == nullptr) || (seg->shmid_key != shmid)) {
        seg = qrv_shm_channel_attach_remote_seg(channel, shmid);
        if (seg == nullptr) {
            return nullptr;
        }
        channel->last_base_address = seg;
    }
    if ((offset > seg->size) || (seg->size - offset < channel->super.max_send)) {
        qrv_shm_ep_log_drop(ep, offset,
                            "the peer's element names offset %lu in segment %d of %zu bytes",
                            (unsigned long)offset, shmid, seg->size);
        return nullptr;
    }
    return (char *)seg->address + offset;
}

static void qrv_shm_channel_op_done(qrv_shm_channel_t *channel, qrv_tl_send_op_t *op)
{
    queue_pull_non_empty(&channel->super.txq);
    qrv_frag_pos_init(&channel->tx.pos);
    op->send.release(op, QRV_OK);
}

/* One packet of the operation at the head of txq into the peer's FIFO. */
static qrv_shm_send_result_t qrv_shm_channel_send_packet(qrv_shm_channel_t *channel,
                                                        qrv_tl_send_op_t *op,
                                                        qrv_tl_send_spec_t *spec)
{
    qrv_shm_ep_t *ep = qrv_shm_channel_ep(channel);
    qrv_shm_fifo_element_t *elem;
    qrv_shm_send_result_t result;
    uint64_t head, length;
    uint8_t owner;
    void *dest;
    int last;

    result = qrv_shm_channel_elem_to_write(channel, ep->fifo_size, &head);
    if (result != QRV_SHM_SEND_SENT) {
        return result;
    }
    elem  = &channel->fifo[head & ep->fifo_mask];
    owner = qrv_shm_lap_owner(head, ep->fifo_shift);
    qrv_shm_elem_write(elem, sender, (uint8_t)channel->sender_index);

    if (op->send.opcode & QRV_TL_SEND_FLAG_INLINE) {
        length = op->send.xmit_inline(op, elem->data, spec);
        qrv_assertv_always(length <= channel->super.max_inline, "inline packet of %lu bytes",
                           (unsigned long)length);
        qrv_shm_elem_write(elem, length, length);
        qrv_tl_trace_tx(&qrv_shm_tl, &channel->super, elem->data, length, nullptr);
        qrv_shm_elem_publish(elem, owner | QRV_SHM_FIFO_ELEM_FLAG_INLINE);
        qrv_shm_channel_op_done(channel, op);
        return QRV_SHM_SEND_SENT;
    }

    dest = qrv_shm_channel_medium_dest(channel, elem);
    if (dest == nullptr) {
        /* The claim is spent: an empty packet, which the receiver drops, keeps
         * its read index moving; the operation takes the next element. */
        qrv_shm_elem_write(elem, length, (uint64_t)0);
        qrv_shm_elem_publish(elem, owner | QRV_SHM_FIFO_ELEM_FLAG_INLINE);
        return QRV_SHM_SEND_RETRY;
    }

    spec->num_sge               = 1;
    spec->sg_list[0].data       = dest;
    spec->sg_list[0].length     = 0;
    spec->sg_list[0].mem_region = nullptr;
    last = op->send.xmit_sg(op, &channel->tx.pos, spec);
    qrv_assertv_always((spec->num_sge == 1) && (spec->sg_list[0].data == dest) &&
                       (spec->sg_list[0].length <= channel->super.max_send),
                       "num_sge=%d data=%p (buffer %p) length=%zu", spec->num_sge,
                       spec->sg_list[0].data, dest, spec->sg_list[0].length);
    length = spec->sg_list[0].length;
    qrv_shm_elem_write(elem, length, length);
    qrv_tl_trace_tx(&qrv_shm_tl, &channel->super, dest, length, nullptr);
    qrv_shm_elem_publish(elem, owner);

    if (last) {
        qrv_shm_channel_op_done(channel, op);
    }
    return QRV_SHM_SEND_SENT;
}

void qrv_shm_channel_leave_pending(qrv_shm_channel_t *channel) noexcept
{
    if (channel->flags & QRV_SHM_CHANNEL_FLAG_IN_PENDING) {
        list_del(&channel->list_elem);
        channel->flags &= ~QRV_SHM_CHANNEL_FLAG_IN_PENDING;
    }
}

static void qrv_shm_channel_block(qrv_shm_channel_t *channel, int progressed)
{
    qrv_shm_ep_t *ep = qrv_shm_channel_ep(channel);

    if (!(channel->flags & QRV_SHM_CHANNEL_FLAG_IN_PENDING)) {
        list_insert_before(&ep->pending_channels_list, &channel->list_elem);
        channel->flags |= QRV_SHM_CHANNEL_FLAG_IN_PENDING;
        channel->blocked_since = qrv_get_time();
    } else if (progressed) {
        channel->blocked_since = qrv_get_time();
    }
}

void qrv_shm_channel_fail_sends(qrv_shm_channel_t *channel, qrv_error_t status) noexcept
{
    queue_head_t *txq = &channel->super.txq;
    qrv_tl_send_op_t *op;

    qrv_shm_channel_leave_pending(channel);
    qrv_shm_channel_knem_abort(channel, status);
    while (!queue_is_empty(txq)) {
        op = queue_pull_elem_non_empty(txq, qrv_tl_send_op_t, queue);
        qrv_frag_pos_init(&channel->tx.pos);
        op->send.release(op, status);
    }
}

void qrv_shm_channel_send(qrv_tl_channel_t *tl_channel) noexcept
{
    qrv_shm_channel_t *channel = qrv_shm_channel(tl_channel);
    qrv_shm_ep_t *ep           = qrv_shm_channel_ep(channel);
    queue_head_t *txq          = &tl_channel->txq;
    unsigned retries           = ep->write_retry_count;
    alignas(8) char spec_buf[QRV_TL_SEND_SPEC_SIZE(QRV_SHM_SPEC_MAX_SGE)];
    auto *spec                 = reinterpret_cast<qrv_tl_send_spec_t *>(spec_buf);
    qrv_shm_send_result_t result;
    qrv_tl_send_op_t *op;
    int progressed = 0;

    qrv_trace_func("channel=%p", (void *)channel);

    if (qrv_unlikely(channel->flags & QRV_SHM_CHANNEL_FLAG_PEER_GONE)) {
        qrv_shm_channel_fail_sends(channel, QRV_ERR_UNREACHABLE);
        return;
    }

    while (!queue_is_empty(txq)) {
        op = queue_head_elem_non_empty(txq, qrv_tl_send_op_t, queue);
        switch (op->send.opcode & QRV_TL_SEND_OP_MASK) {
        case QRV_TL_SEND_OP_SEND:
            result = qrv_shm_channel_send_packet(channel, op, spec);
            break;
        case QRV_TL_SEND_OP_RDMA_READ:
            qrv_assert_always(op->send.opcode & QRV_TL_SEND_FLAG_ZCOPY);
            qrv_assert_always(!(op->send.opcode & QRV_TL_SEND_FLAG_INLINE));
            result = qrv_shm_channel_rdma_with_knem(channel, op, spec, 0) ? QRV_SHM_SEND_SENT
                                                                          : QRV_SHM_SEND_BLOCKED;
            break;
        case QRV_TL_SEND_OP_RDMA_WRITE:
            qrv_assert_always(!(op->send.opcode & QRV_TL_SEND_FLAG_INLINE));
            result = qrv_shm_channel_rdma_with_knem(channel, op, spec, 1) ? QRV_SHM_SEND_SENT
                                                                          : QRV_SHM_SEND_BLOCKED;
            break;
        default:
            qrv_fatal("Unknown send opcode: %d", (int)(op->send.opcode & QRV_TL_SEND_OP_MASK));
        }

        if (result == QRV_SHM_SEND_SENT) {
            retries    = ep->write_retry_count;
            progressed = 1;
        } else if ((result == QRV_SHM_SEND_BLOCKED) || (--retries == 0)) {
            qrv_shm_channel_block(channel, progressed);
            return;
        }
    }
    qrv_shm_channel_leave_pending(channel);
}

/* The next link is taken before each call: a channel may leave the list
 * meanwhile. */
void qrv_shm_progress_pending_sends(qrv_shm_ep_t *ep) noexcept
{
    qrv_shm_channel_t *channel, *tmp;

    list_for_each_safe(channel, tmp, &ep->pending_channels_list, list_elem) {
        channel->super.send(&channel->super);
    }
}

/* A channel that waited a whole TIMER for room asks whether its peer still
 * lives, so that its sends fail instead of waiting forever. */
void qrv_shm_ep_check_blocked_peers(qrv_shm_ep_t *ep, qrv_time_t now) noexcept
{
    qrv_shm_channel_t *channel, *tmp;

    list_for_each_safe(channel, tmp, &ep->pending_channels_list, list_elem) {
        if (now - channel->blocked_since < ep->timer_interval) {
            continue;
        }
        channel->blocked_since = now;
        qrv_shm_channel_check_peer(channel);
    }
}
