// Out-of-band send side: tracked sends with their two references, posting
// from txq, the in-flight table that acknowledgements are looked up in, and
// the resend of datagrams whose acknowledgement is overdue.
#include <string.h>

#include "qrv/tl/oob/oob.h"
#include "qrv/util/debug/memtrack.h"

// Each send's completion record points at this handler, so a send completion found through a work
// request's wr_id comes back to the send that posted it.
static void qrv_oob_tx_completion(qrv_oob_completion_t *self, qrv_oob_ep_t *ep,
                                  struct ibv_wc *wc);

/* ---- in-flight table ---- */

uint32_t qrv_oob_send_hash(const qrv_oob_send_t *send) noexcept
{
    const qrv_ib_addr_t *port_addr = &send->dest_addr.port_addr;
    uint32_t p = port_addr->lid;
    uint32_t gid_words[4];

    // Only a global route folds in the GID, and the comparison ignores the GID for local routes,
    // so keys that compare equal always hash equal and a lookup only has to search one bucket.
    if (port_addr->is_global) {
        // Copies the first 16 bytes of the GID into words instead of reading them in place, so no
        // alignment of the GID bytes is assumed.
        memcpy(gid_words, port_addr->gid, sizeof(gid_words));
        p ^= gid_words[0] ^ gid_words[1] ^ gid_words[2] ^ gid_words[3];
    }
    // Each field gets its own odd multiplier and the sum wraps modulo 2^32; for example tid 1,
    // queue pair 2 and local lid 3 give 25457 + 23942 + 183423 = 232822.
    return (send->tid * 25457u) + (qrv_oob_address_qpnum(&send->dest_addr) * 11971u) +
           (p * 61141u);
}

/* Ordered by tid, queue pair, lid, route kind and GID; 0 when equal. */
int qrv_oob_send_compare(const qrv_oob_send_t *a, const qrv_oob_send_t *b) noexcept
{
    const qrv_ib_addr_t *pa = &a->dest_addr.port_addr;
    const qrv_ib_addr_t *pb = &b->dest_addr.port_addr;
    uint32_t qpn_a          = qrv_oob_address_qpnum(&a->dest_addr);
    uint32_t qpn_b          = qrv_oob_address_qpnum(&b->dest_addr);

    if (a->tid != b->tid) {
        return (a->tid < b->tid) ? -1 : 1;
    }
    if (qpn_a != qpn_b) {
        return (qpn_a < qpn_b) ? -1 : 1;
    }
    if (pa->lid != pb->lid) {
        return (pa->lid < pb->lid) ? -1 : 1;
    }
    if (pa->is_global != pb->is_global) {
        return (pa->is_global < pb->is_global) ? -1 : 1;
    }
    return pa->is_global ? memcmp(pa->gid, pb->gid, sizeof(pa->gid)) : 0;
}

static qrv_oob_send_t **qrv_oob_inflight_find(qrv_oob_ep_t *ep, const qrv_oob_send_t *key)
{
    // Returns the link that points at the match, or the bucket's closing null link, so a caller
    // can unlink a send with one assignment and needs no pointer to the previous node.
    qrv_oob_send_t **link = &ep->inflight[qrv_oob_send_hash(key) % QRV_OOB_INFLIGHT_HASH];

    while ((*link != nullptr) && (qrv_oob_send_compare(*link, key) != 0)) {
        link = &(*link)->next;
    }
    return link;
}

static void qrv_oob_inflight_add(qrv_oob_ep_t *ep, qrv_oob_send_t *send)
{
    qrv_oob_send_t **bucket = &ep->inflight[qrv_oob_send_hash(send) % QRV_OOB_INFLIGHT_HASH];

    // Two tracked sends with the same tid and destination could not be told apart when an
    // acknowledgement arrives, so a duplicate key is fatal.
    if (*qrv_oob_inflight_find(ep, send) != nullptr) {
        qrv_fatal("failed to add out-of-band send to in-flight hash (tid %d)", (int)send->tid);
    }
    send->next = *bucket;
    *bucket    = send;
    ++ep->num_inflight;
    // The table holds its own reference, dropped when an acknowledgement, a give-up or a cancel
    // unlinks the send.
    ++send->refcount;
}

/* ---- references ---- */

/* The last reference hands the operation back, with the first error that
 * any reference met. */
static void qrv_oob_release_send(qrv_oob_send_t *send, qrv_error_t status)
{
    // A later success never overwrites the first error, so the operation is handed back with that
    // error.
    if (send->status == QRV_OK) {
        send->status = status;
    }
    // The count covers table membership, txq membership and an outstanding post; the operation,
    // the address handle and the record outlive every one of them.
    if (--send->refcount > 0) {
        return;
    }
    if (send->op != nullptr) {
        send->op->send.release(send->op, send->status);
    }
    ibv_destroy_ah(send->ah);
    qrv_free(send);
}

static void qrv_oob_ep_push_send(qrv_oob_ep_t *ep, qrv_oob_send_t *send)
{
    // pending marks txq membership; resend and acknowledgement processing rely on it to know
    // whether a queued post can still be pulled.
    qrv_assertv_always(!send->pending, "tid %u is in txq already", send->tid);
    send->pending = 1;
    // This reference is not dropped when the send is posted: it becomes the post's reference, and
    // the send completion releases it.
    ++send->refcount;
    list_insert_before(&ep->txq, &send->list);
}

static void qrv_oob_ep_pull_send(qrv_oob_send_t *send, qrv_error_t status)
{
    list_del(&send->list);
    send->pending = 0;
    qrv_oob_release_send(send, status);
}

/* ---- queueing ---- */

qrv_error_t qrv_oob_ep_add_send(qrv_oob_ep_t *ep, qrv_tl_send_op_t *op,
                                qrv_tl_channel_t *channel, const qrv_oob_address_t *dest_addr,
                                uint32_t tid) noexcept
{
    qrv_oob_send_t *send;
    qrv_error_t status;

    send = (qrv_oob_send_t *)qrv_malloc(sizeof(*send), "oob send request");
    if (send == nullptr) {
        return QRV_ERR_NO_MEMORY;
    }

    // Each send has its own address handle, made with the first source path bit, and the handle is
    // destroyed with the record.
    status = qrv_ib_ep_create_ah(&ep->super, &dest_addr->port_addr, &send->ah,
                                 ep->super.src_path.bits[0]);
    if (status != QRV_OK) {
        qrv_free(send);
        return status;
    }

    send->op              = op;
    send->channel         = channel;
    send->dest_addr       = *dest_addr;
    send->tid             = tid;
    // Starts at zero: a tracked send ends with two references (table and txq), an acknowledgement
    // with one; acknowledgements stay out of the table, so they are posted once and never resent.
    send->refcount        = 0;
    send->pending         = 0;
    send->retry_count     = 0;
    send->send_time       = 0;
    send->first_send_time = 0;
    send->status          = QRV_OK;
    send->next            = nullptr;
    send->completion.func = qrv_oob_tx_completion;

    if (op != nullptr) {
        qrv_oob_inflight_add(ep, send);
    }
    qrv_oob_ep_push_send(ep, send);
    return QRV_OK;
}

void qrv_oob_ep_queue_op(qrv_oob_ep_t *ep, qrv_tl_send_op_t *op, qrv_tl_channel_t *channel,
                         const qrv_oob_address_t *dest_addr) noexcept
{
    // The tid is used up even when queuing fails or the endpoint is flushing; it wraps at 2^32.
    uint32_t tid = ep->next_tid++;
    qrv_error_t status;

    /* Destroy is handing back what it holds: nothing new is taken. */
    status = ep->flushing ? QRV_ERR_CANCELED
                          : qrv_oob_ep_add_send(ep, op, channel, dest_addr, tid);
    // On a flush or a failed allocation the operation goes straight back to its owner with the
    // status and is not tracked.
    if (status != QRV_OK) {
        qrv_error("failed to queue out-of-band send (tid %u) to qpn 0x%x: %s", tid,
                  qrv_oob_address_qpnum(dest_addr), qrv_error_string(status));
        op->send.release(op, status);
    }
}

void qrv_oob_ep_send_ack(qrv_oob_ep_t *ep, uint32_t tid,
                         const qrv_oob_address_t *dest_addr) noexcept
{
    // With no operation, the send is a header-only ACK that repeats the peer's tid, and it is
    // freed after its single post completes.
    qrv_error_t status = qrv_oob_ep_add_send(ep, nullptr, nullptr, dest_addr, tid);

    if (status != QRV_OK) {
        /* The sender repeats the datagram, and this ACK with it. The address
         * is the datagram's word: a peer may send many we cannot answer. */
        qrv_log_ratelimited(&ep->drop_log.ack_failure, QRV_LOG_LEVEL_ERROR,
                            "failed to acknowledge tid %u to qpn 0x%x: %s", tid,
                            qrv_oob_address_qpnum(dest_addr), qrv_error_string(status));
    }
}

void qrv_oob_channel_send(qrv_tl_channel_t *channel) noexcept
{
    qrv_oob_channel_t *oob_channel = qrv_oob_channel(channel);
    qrv_oob_ep_t *ep               = qrv_oob_ep(channel->ep);
    qrv_tl_send_op_t *op;

    // Moves the channel's operations to the endpoint's txq in order, then posts as many as the
    // queue pair has room for.
    while (!queue_is_empty(&channel->txq)) {
        op = queue_pull_elem_non_empty(&channel->txq, qrv_tl_send_op_t, queue);
        qrv_oob_ep_queue_op(ep, op, channel, &oob_channel->address);
    }
    qrv_oob_ep_progress_sends(ep);
}

/* ---- posting ---- */

/* Header and packet into buffer; the protocol packet is built anew for every
 * post. Returns the datagram's length. */
static size_t qrv_oob_ep_pack_send(qrv_oob_ep_t *ep, qrv_oob_send_t *send, char *buffer)
{
    // Room for a send spec with one scatter entry, on the stack, because the spec only lives for
    // this one pack.
    alignas(8) char spec_buf[QRV_TL_SEND_SPEC_SIZE(1)];
    auto *spec = reinterpret_cast<qrv_tl_send_spec_t *>(spec_buf);
    char *packet = buffer + sizeof(qrv_oob_header_t);
    qrv_tl_send_op_t *op = send->op;
    qrv_oob_header_t hdr;
    qrv_frag_pos_t pos;
    size_t length;
    int last;

    hdr.packet_type = (op != nullptr) ? QRV_OOB_PACKET_SEND : QRV_OOB_PACKET_ACK;
    hdr.tid         = send->tid;
    hdr.sender_addr = ep->address;
    memcpy(buffer, &hdr, sizeof(hdr));

    // An ACK is the header alone, 37 bytes.
    if (op == nullptr) {
        return sizeof(hdr);
    }

    // An inline operation writes its packet straight behind the header; otherwise a single scatter
    // entry pointing there receives it.
    if (op->send.opcode & QRV_TL_SEND_FLAG_INLINE) {
        length = op->send.xmit_inline(op, packet, spec);
    } else {
        qrv_frag_pos_init(&pos);
        spec->num_sge               = 1;
        spec->sg_list[0].data       = packet;
        spec->sg_list[0].mem_region = nullptr;
        last   = op->send.xmit_sg(op, &pos, spec);
        length = spec->sg_list[0].length;
        // The operation must finish in one pass into one entry, because the datagram has no
        // fragments.
        qrv_assertv_always(last && (spec->num_sge == 1),
                           "an out-of-band operation is one packet (last=%d num_sge=%d)", last,
                           spec->num_sge);
    }

    /* The peer's receive room holds no more; the protocol never builds more. */
    length += sizeof(hdr);
    // A packet of 128 bytes gives 165, the largest datagram; it must also fit the queue pair's
    // inline limit, since every post is inline.
    qrv_assertv_always((length <= QRV_OOB_MAX_DATAGRAM) && (length <= ep->qp_cap.max_inline),
                       "out-of-band datagram of %zu bytes", length);
    return length;
}

void qrv_oob_ep_progress_sends(qrv_oob_ep_t *ep) noexcept
{
    // One stack buffer serves every post in the loop, because an inline post copies the data when
    // it is posted.
    alignas(8) char buffer[sizeof(qrv_oob_header_t) + QRV_OOB_CHANNEL_MAX_SEND];
    struct ibv_send_wr wr, *bad_wr;
    struct ibv_sge sge;
    qrv_oob_send_t *send;

    // Stops when txq is empty or every send slot is taken; send completions lower tx_outstanding
    // and a later call posts the rest.
    while (!list_is_empty(&ep->txq) && (ep->tx_outstanding < ep->qp_cap.max_send_wr)) {
        send = list_head_elem(&ep->txq, qrv_oob_send_t, list);

        sge.addr   = (uintptr_t)buffer;
        sge.length = (uint32_t)qrv_oob_ep_pack_send(ep, send, buffer);
        // An inline send does not read the data through a memory region, so no local key is
        // needed.
        sge.lkey   = 0;

        // retry_count counts every post, the first included; first_send_time is set only at the
        // first post and starts the give-up timer.
        ++send->retry_count;
        send->send_time = qrv_get_time();
        if (send->retry_count == 1) {
            send->first_send_time = send->send_time;
        }
        qrv_tl_trace_tx(&qrv_oob_tl, nullptr, buffer, sge.length, "retry: %u",
                        send->retry_count);

        /* Inline: the buffer is reused at once. */
        memset(&wr, 0, sizeof(wr));
        wr.wr_id             = (uintptr_t)&send->completion;
        wr.sg_list           = &sge;
        wr.num_sge           = 1;
        wr.opcode            = IBV_WR_SEND;
        wr.send_flags        = IBV_SEND_SIGNALED | IBV_SEND_INLINE;
        wr.wr.ud.ah          = send->ah;
        wr.wr.ud.remote_qpn  = qrv_oob_address_qpnum(&send->dest_addr);
        wr.wr.ud.remote_qkey = qrv_ib_ud_qkey();
        // After a failed post the send stays queued and pending, but its retry count and send time
        // have already moved on.
        if (ibv_post_send(ep->qp, &wr, &bad_wr) != 0) {
            qrv_error("post_send failed: %m");
            return; /* stays first in txq for the next pass */
        }

        // From here the txq reference belongs to the outstanding post.
        ++ep->tx_outstanding;
        list_del(&send->list);
        send->pending = 0;
    }
}

static void qrv_oob_tx_completion(qrv_oob_completion_t *self, qrv_oob_ep_t *ep,
                                  struct ibv_wc *wc)
{
    qrv_oob_send_t *send = qrv_container_of(self, qrv_oob_send_t, completion);

    // Frees a send slot for progress_sends and drops the post's reference; the send's status is
    // not changed here.
    --ep->tx_outstanding;
    qrv_oob_release_send(send, QRV_OK);
}

/* ---- acknowledgements and resends ---- */

void qrv_oob_ep_process_ack(qrv_oob_ep_t *ep, uint32_t tid,
                            const qrv_oob_address_t *sender_addr) noexcept
{
    qrv_oob_send_t key, **link, *send;

    // Only tid and dest_addr are set, the only fields that hashing and comparing read.
    key.tid       = tid;
    key.dest_addr = *sender_addr;
    link          = qrv_oob_inflight_find(ep, &key);
    if (*link == nullptr) {
        qrv_debug("ignoring ACK");   /* a repeat, or for a send already flushed */
        return;
    }

    // Unlinks the send from its bucket and drops the table's count; the table's reference is
    // released below.
    send  = *link;
    *link = send->next;
    --ep->num_inflight;
    /* Waiting for a repeat post that is no longer needed. */
    if (send->pending) {
        // A resend that is only queued is pulled with its reference; a post already on the wire
        // keeps its reference until it completes.
        qrv_oob_ep_pull_send(send, QRV_OK);
    }
    qrv_oob_release_send(send, QRV_OK);
}

/* A peer whose endpoint is gone never acknowledges: without a limit its
 * datagrams would be posted again for ever and whoever waits for their
 * release (a connection, a teardown) with them. */
static int qrv_oob_send_given_up(qrv_oob_ep_t *ep, const qrv_oob_send_t *send, qrv_time_t now)
{
    // retry_count above zero means at least one post, so first_send_time is set; with a timeout of
    // 10 s and a first post at time 100, the send is given up once now passes 110.
    return (send->retry_count > 0) && (send->first_send_time + ep->timeout < now);
}

void qrv_oob_ep_resend_overdue(qrv_oob_ep_t *ep, qrv_time_t now) noexcept
{
    qrv_oob_send_t **link, *send;

    for (unsigned i = 0; i < QRV_OOB_INFLIGHT_HASH; ++i) {
        for (link = &ep->inflight[i]; (send = *link) != nullptr;) {
            // Skips sends that are already queued and sends whose last post is recent: with
            // ack_timeout 0.5 and send_time 100.0, a resend comes only once now passes 100.5.
            if (send->pending || !(send->send_time + ep->ack_timeout < now)) {
                link = &send->next;
                continue;
            }
            if (!qrv_oob_send_given_up(ep, send, now)) {
                // Only queues the resend; it goes out on the next call to progress_sends.
                qrv_oob_ep_push_send(ep, send);
                link = &send->next;
                continue;
            }
            // Unlinking drops the table's reference with UNREACHABLE, which sticks as the first
            // error; an outstanding post keeps the record until its completion.
            qrv_debug("oob ep %p: tid %u to qpn 0x%x unacknowledged after %u posts, giving up",
                      (void *)ep, send->tid, qrv_oob_address_qpnum(&send->dest_addr),
                      send->retry_count);
            *link = send->next;
            --ep->num_inflight;
            qrv_oob_release_send(send, QRV_ERR_UNREACHABLE);
        }
    }
}

void qrv_oob_ep_cancel_channel_sends(qrv_oob_ep_t *ep, qrv_tl_channel_t *channel) noexcept
{
    qrv_oob_send_t **link, *send;
    qrv_tl_send_op_t *op;

    for (unsigned i = 0; i < QRV_OOB_INFLIGHT_HASH; ++i) {
        for (link = &ep->inflight[i]; (send = *link) != nullptr;) {
            if (send->channel != channel) {
                link = &send->next;
                continue;
            }
            /* A post still outstanding keeps the record, not the operation. */
            *link    = send->next;
            // The operation is detached, so the last reference frees only the record, and the
            // operation is handed back below exactly once, canceled.
            op       = send->op;
            send->op = nullptr;
            --ep->num_inflight;
            if (send->pending) {
                qrv_oob_ep_pull_send(send, QRV_ERR_CANCELED);
            }
            qrv_oob_release_send(send, QRV_ERR_CANCELED);
            op->send.release(op, QRV_ERR_CANCELED);
        }
    }
}

void qrv_oob_ep_cancel_sends(qrv_oob_ep_t *ep) noexcept
{
    qrv_oob_send_t *send;

    for (unsigned i = 0; i < QRV_OOB_INFLIGHT_HASH; ++i) {
        // Drops every table reference, then pulls every queued send, ACKs included; records with a
        // post outstanding are freed by their completions.
        while ((send = ep->inflight[i]) != nullptr) {
            ep->inflight[i] = send->next;
            --ep->num_inflight;
            qrv_oob_release_send(send, QRV_ERR_CANCELED);
        }
    }
    while (!list_is_empty(&ep->txq)) {
        qrv_oob_ep_pull_send(list_head_elem(&ep->txq, qrv_oob_send_t, list), QRV_ERR_CANCELED);
    }
}
