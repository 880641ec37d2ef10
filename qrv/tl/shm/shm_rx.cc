// Shared-memory receive path: reading the FIFO, handing packets up, placing
// medium buffers, and moving the tail that lets senders reuse elements.
#include <string.h>

#include "qrv/proto/proto_tl.h"
#include "qrv/tl/shm/shm.h"
#include "qrv/util/datatype/mpool.h"

/* TIMER periods a claimed element may stay unwritten before the receiver
 * looks for a sender that died in between. */
#define QRV_SHM_HOLE_TIMERS 2

/* The element's buffer fields, which senders read after their claim. */
static inline void qrv_shm_elem_name_skb(qrv_shm_fifo_element_t *elem,
                                         const qrv_shm_recv_medium_skb_t *skb)
{
    uintptr_t payload = (uintptr_t)skb->payload;

    qrv_shm_elem_write(elem, recv_skb_shmid, skb->mkey.shmid);
    qrv_shm_elem_write(elem, skb_offset, (uint64_t)(payload - skb->mkey.base_address));
}

/* Names a fresh medium buffer in the element; false when the pool has none. */
int qrv_shm_medium_skb_to_fifo_elem(qrv_shm_ep_t *ep, unsigned index) noexcept
{
    qrv_shm_fifo_element_t *elem = &ep->recv_fifo_elements[index];
    qrv_shm_recv_medium_skb_t *skb;

    skb = static_cast<qrv_shm_recv_medium_skb_t *>(qrv_mpool_get(ep->shm_recv_medium_skb_mpool));
    if (skb == nullptr) {
        return 0;
    }
    qrv_shm_elem_name_skb(elem, skb);
    ep->fifo_slots[index].skb = skb;
    return 1;
}

/* Elements whose buffer went up with no fresh one to replace it stay busy;
 * once buffers come back they are placed and the tail may pass again. */
void qrv_shm_ep_refill_starving(qrv_shm_ep_t *ep) noexcept
{
    unsigned placed = 0;

    for (unsigned i = 0; (i < ep->fifo_size) && (ep->num_starving > 0); ++i) {
        if (ep->fifo_slots[i].skb != nullptr) {
            continue;
        }
        if (!qrv_shm_medium_skb_to_fifo_elem(ep, i)) {
            break;
        }
        --ep->num_starving;
        ++placed;
    }
    if (placed > 0) {
        qrv_debug("shm: placed %u medium buffers that were missing, %u still missing", placed,
                  ep->num_starving);
        qrv_shm_progress_fifo_tail(ep);
    }
}

/*
 * Releases the elements behind the read index, every (release mask + 1)
 * reads. Packets are copied out of the FIFO as they are read, so only an
 * element still waiting for a medium buffer stops the tail.
 */
void qrv_shm_progress_fifo_tail(qrv_shm_ep_t *ep) noexcept
{
    qrv_shm_fifo_ctl_t *ctl = ep->recv_fifo_ctl;
    /* The own copy: another process may write the shared one. */
    uint64_t tail           = ep->tail;
    uint64_t start          = tail;
    uint64_t head;

    while ((tail < ep->read_index) &&
           !qrv_shm_fifo_slot_busy(&ep->fifo_slots[tail & ep->fifo_mask])) {
        ++tail;
    }
    if (tail == start) {
        return;
    }

    /* An element published without a claim (another process wrote the FIFO
     * out of turn) was read already; the tail never passes the head, or
     * senders would take the FIFO for full for good. */
    head = std::atomic_ref<uint64_t>(ctl->head).load(std::memory_order_relaxed);
    if (qrv_unlikely(tail > head)) {
        qrv_warn("shm: %lu elements of the FIFO were published without a claim",
                 (unsigned long)(tail - head));
        tail = qrv_max(head, start);
    }
    /* Release: senders that see the tail see every read of the elements
     * behind it done. */
    ep->tail = tail;
    std::atomic_ref<uint64_t>(ctl->tail).store(tail, std::memory_order_release);
}

static inline void qrv_shm_fifo_tail_move_batched(qrv_shm_ep_t *ep)
{
    if ((ep->read_index & ep->fifo_release_factor_mask) == 0) {
        qrv_shm_progress_fifo_tail(ep);
    }
}

/* A dropped element keeps its buffer; its buffer fields are written again in
 * case another process overwrote them. */
static void qrv_shm_ep_drop_elem(qrv_shm_ep_t *ep, qrv_shm_fifo_element_t *elem, unsigned index)
{
    qrv_shm_recv_medium_skb_t *skb = ep->fifo_slots[index].skb;

    if (skb != nullptr) {
        qrv_shm_elem_name_skb(elem, skb);
    }
}

/* The first payload word of an eager packet, for trace lines; 0 for a
 * packet too short to have one (the rest of the buffer is stale). */
static int32_t qrv_shm_trace_word(const void *data, uint32_t length)
{
    if (length < QRV_PROTO_EAGER_PAYLOAD_OFFSET + sizeof(int32_t)) {
        return 0;
    }
    return qrv_shm_read_once<int32_t>(static_cast<const char *>(data) +
                                      QRV_PROTO_EAGER_PAYLOAD_OFFSET);
}

static void qrv_shm_ep_handle_inline(qrv_shm_channel_t *channel, unsigned index,
                                     uint32_t length, qrv_shm_recv_seg_t *seg)
{
    seg->super.data    = seg->data;
    seg->super.len     = length;
    seg->super.release = qrv_mpool_put;

    qrv_tl_trace_rx(&qrv_shm_tl, &channel->super, seg->data, length, "idx %d data=%d", index,
                    qrv_shm_trace_word(seg->data, length));
    qrv_proto_conn_process_receive(channel->super.conn, &seg->super, seg->super.data);
}

static void qrv_shm_ep_handle_medium(qrv_shm_ep_t *ep, qrv_shm_channel_t *channel,
                                     unsigned index, uint32_t length)
{
    qrv_shm_fifo_slot_t *slot      = &ep->fifo_slots[index];
    qrv_shm_recv_medium_skb_t *skb = slot->skb;

    skb->super.data = qrv_shm_medium_skb_payload(skb);
    skb->super.len  = length;
    slot->skb       = nullptr;

    qrv_tl_trace_rx(&qrv_shm_tl, &channel->super, skb->super.data, length, "idx %d data=%d",
                    index, qrv_shm_trace_word(skb->super.data, length));
    qrv_proto_conn_process_receive(channel->super.conn, &skb->super, skb->super.data);

    /* The buffer just handed up may stay with the protocol: the element must
     * name another before a sender may write into it again. */
    if (!qrv_shm_medium_skb_to_fifo_elem(ep, index)) {
        ++ep->num_starving;
        qrv_log_ratelimited(&ep->log_limits.starving, QRV_LOG_LEVEL_ERROR,
                            "Failed to allocate a shmem medium receive skb");
    }
}

/*
 * The FIFO element parser: decides from the receiver's copy of a published
 * element's header what it carries. Every field came from another process:
 * the flags must be ones a sender publishes, the sender byte must name a
 * channel, the length must fit where the packet lies (the element's data or
 * the medium buffer), and a medium packet needs the element to name a
 * buffer. Drops are logged at most once a second per kind.
 */
qrv_shm_elem_kind_t qrv_shm_ep_parse_elem(qrv_shm_ep_t *ep, const qrv_shm_fifo_elem_hdr_t *hdr,
                                          unsigned index, qrv_shm_channel_t **channel_p) noexcept
{
    qrv_shm_channel_t *channel;

    if (hdr->flags & ~QRV_SHM_FIFO_ELEM_FLAGS_SENT) {
        qrv_shm_ep_log_drop(ep, flags, "index %u has flags 0x%x", index, (unsigned)hdr->flags);
        return QRV_SHM_ELEM_DROP;
    }
    channel = ep->channels[hdr->sender];
    if (channel == nullptr) {
        qrv_trace("drop packet: can't find the channel");
        return QRV_SHM_ELEM_DROP;
    }
    if (hdr->length == 0) {
        qrv_shm_ep_log_drop(ep, empty, "index %u from channel %u has length 0", index,
                            (unsigned)hdr->sender);
        return QRV_SHM_ELEM_DROP;
    }

    if (hdr->flags & QRV_SHM_FIFO_ELEM_FLAG_INLINE) {
        if (hdr->length > QRV_SHM_FIFO_ELEM_DATA) {
            qrv_shm_ep_log_drop(ep, inline_length,
                                "inline length %lu at index %u is over the element's %d bytes",
                                (unsigned long)hdr->length, index, QRV_SHM_FIFO_ELEM_DATA);
            return QRV_SHM_ELEM_DROP;
        }
        *channel_p = channel;
        return QRV_SHM_ELEM_INLINE;
    }

    if (hdr->length > ep->mss) {
        qrv_shm_ep_log_drop(ep, medium_length,
                            "medium length %lu at index %u is over the buffer's %zu bytes",
                            (unsigned long)hdr->length, index, ep->mss);
        return QRV_SHM_ELEM_DROP;
    }
    if (ep->fifo_slots[index].skb == nullptr) {
        qrv_shm_ep_log_drop(ep, no_buffer, "medium packet at index %u, which names no buffer",
                            index);
        return QRV_SHM_ELEM_DROP;
    }
    *channel_p = channel;
    return QRV_SHM_ELEM_MEDIUM;
}

/*
 * One published element, read once: its header (and an inline packet's
 * data, into seg) are copied into this process's memory, the OWNER bit as
 * first seen stands, and everything after looks at the copies only. seg is
 * the inline record taken before the element was claimed, so an inline
 * packet is never lost for want of one; it is returned when not used.
 */
static void qrv_shm_ep_handle_recv(qrv_shm_ep_t *ep, qrv_shm_fifo_element_t *elem,
                                   unsigned index, uint8_t flags, qrv_shm_recv_seg_t *seg)
{
    qrv_shm_channel_t *channel = nullptr;
    qrv_shm_fifo_elem_hdr_t hdr;

    qrv_trace_func("ep=%p", (void *)ep);

    qrv_shm_copy_once(&hdr, &elem->hdr);
    hdr.flags = flags;
    if (seg != nullptr) {
        qrv_shm_copy_once(&seg->data, elem->data);
    }

    switch (qrv_shm_ep_parse_elem(ep, &hdr, index, &channel)) {
    case QRV_SHM_ELEM_INLINE:
        qrv_shm_ep_handle_inline(channel, index, (uint32_t)hdr.length, seg);
        return;
    case QRV_SHM_ELEM_MEDIUM:
        qrv_shm_ep_handle_medium(ep, channel, index, (uint32_t)hdr.length);
        break;
    default:
        qrv_shm_ep_drop_elem(ep, elem, index);
        break;
    }
    if (seg != nullptr) {
        qrv_mpool_put(seg);
    }
}

/*
 * Which side copies a rendezvous that this packet may ask for. Each copy by
 * the knem device is one system call plus the copy, on the CPU of the side
 * that issues it; the receiver's read is the default. When the last look at
 * the FIFO found a packet too, packets are queueing and the receiver is the
 * busier side: the protocol then answers by offering its buffer to the
 * sender's write (the endpoint's rendezvous flag, read at the time of the
 * answer), so that the two processes copy on their two CPUs at once and a
 * receiver fed by many senders hands them the copies. A receiver that found
 * the FIFO empty before this packet reads, as one fed by a sender that serves
 * many should. The receiver's own record of its last look costs no access
 * to the shared FIFO on the way to the answer.
 */
static inline void qrv_shm_ep_choose_rndv_side(qrv_shm_ep_t *ep)
{
    if (ep->rx_found_empty) {
        ep->super.flags &= ~QRV_TL_EP_FLAG_RNDV_RDMA_WRITE;
    } else {
        ep->super.flags |= QRV_TL_EP_FLAG_RNDV_RDMA_WRITE;
    }
    ep->rx_found_empty = 0;
}

/* Claims read index r for this thread; with SINGLE_THREAD no other thread
 * reads the FIFO. */
static inline int qrv_shm_progress_read_index(qrv_shm_ep_t *ep, uint64_t r)
{
    if (ep->single_thread) {
        qrv_assert(ep->read_index == r);
        ep->read_index = r + 1;
        return 1;
    }
    return std::atomic_ref<uint64_t>(ep->read_index)
            .compare_exchange_strong(r, r + 1, std::memory_order_relaxed);
}

int qrv_shm_ep_poll_recv_queue(qrv_shm_ep_t *ep) noexcept
{
    unsigned retries = ep->read_retry_count;
    qrv_shm_recv_seg_t *seg;
    qrv_shm_fifo_element_t *elem;
    uint64_t r;
    uint8_t flags;

    for (;;) {
        r     = std::atomic_ref<uint64_t>(ep->read_index).load(std::memory_order_relaxed);
        elem  = qrv_shm_ep_elem(ep, r);
        flags = qrv_shm_elem_flags(elem);
        if (!qrv_shm_ep_elem_published(ep, r, flags)) {
            ep->rx_found_empty = 1;
            return 0; /* nothing new */
        }

        seg = nullptr;
        if (flags & QRV_SHM_FIFO_ELEM_FLAG_INLINE) {
            seg = static_cast<qrv_shm_recv_seg_t *>(qrv_mpool_get(ep->shm_recv_seg_mpool));
            if (seg == nullptr) {
                /* The element stays unread until the protocol gives records back. */
                return 0;
            }
        }

        if (qrv_shm_progress_read_index(ep, r)) {
            break;
        }
        if (seg != nullptr) {
            qrv_mpool_put(seg);
        }
        if (--retries == 0) {
            return 0;
        }
    }

    if (ep->rndv_write_on_backlog) {
        qrv_shm_ep_choose_rndv_side(ep);
    }
    qrv_shm_ep_handle_recv(ep, elem, (unsigned)(r & ep->fifo_mask), flags, seg);
    qrv_shm_fifo_tail_move_batched(ep);
    return 1;
}

/*
 * A sender that died between its claim and its publication leaves an element
 * that is never written, and every packet behind it waits. When the element
 * at the read index stays claimed and unwritten for a few TIMER periods and
 * a peer process of this endpoint is found gone, it is skipped.
 */
void qrv_shm_ep_watch_hole(qrv_shm_ep_t *ep, qrv_time_t now) noexcept
{
    uint64_t r = ep->read_index;
    uint64_t head;
    int dead = 0;

    head = std::atomic_ref<uint64_t>(ep->recv_fifo_ctl->head).load(std::memory_order_acquire);
    if ((head <= r) ||
        qrv_shm_ep_elem_published(ep, r, qrv_shm_elem_flags(qrv_shm_ep_elem(ep, r)))) {
        ep->hole.since = 0; /* nothing claimed and unwritten */
        return;
    }
    if ((ep->hole.since == 0) || (ep->hole.read_index != r)) {
        ep->hole.read_index = r;
        ep->hole.since      = now;
        return;
    }
    if (now - ep->hole.since < QRV_SHM_HOLE_TIMERS * ep->timer_interval) {
        return;
    }

    for (unsigned i = 0; i < QRV_SHM_MAX_CHANNELS; ++i) {
        if ((ep->channels[i] != nullptr) && !qrv_shm_channel_check_peer(ep->channels[i])) {
            dead = 1;
        }
    }
    if (!dead) {
        return; /* a live sender is only slow */
    }

    qrv_shm_ep_log_drop(ep, hole, "index %u was claimed by a process that died before writing it",
                        (unsigned)(r & ep->fifo_mask));
    ep->read_index = r + 1;
    ep->hole.since = 0;
    qrv_shm_progress_fifo_tail(ep);
}
