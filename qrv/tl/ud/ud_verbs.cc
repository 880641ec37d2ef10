// The UD verbs driver: plain verbs calls for set-up, posting, polling and
// addressing through one address handle per local source path.
#include <string.h>

#include "qrv/core/qrv.h"
#include "qrv/tl/ud/ud.h"
#include "qrv/tl/ud/ud_tx.h"
#include "qrv/util/debug/memtrack.h"

/* Completions taken by one poll call. */
#define QRV_UD_VERBS_POLL_MAX       16
/* Receives posted by one post call. */
#define QRV_UD_VERBS_RX_POST_MAX    64
/* One send in this many is signalled. */
#define QRV_UD_VERBS_SIGNAL_PERIOD  64
/* The smallest inline capacity: a control packet always fits. */
#define QRV_UD_MIN_INLINE           55

/* ---- transmit step ---- */

struct qrv_ud_verbs_tx {
    static void check(qrv_ud_ep_t *ep)
    {
        // The sequence counters are unsigned and wrap, so each limit is compared through the
        // signed difference. The step needs room for at least one element below the batch limit,
        // and at least one free send queue entry (max_seq is the first sequence number not yet
        // free).
        qrv_assertv((int)(ep->tx.verbs.curr_seq - ep->tx.verbs.max_batch_seq) < 0,
                    "curr_seq=%u max_batch_seq=%u", ep->tx.verbs.curr_seq,
                    ep->tx.verbs.max_batch_seq);
        qrv_assert(ep->tx.verbs.max_seq != ep->tx.verbs.curr_seq);
    }

    static void write(qrv_ud_ep_t *ep, qrv_ud_tx_elem_t *elem)
    {
        qrv_ud_channel_t *channel = elem->channel;

        // The path index belongs to the endpoint, not the channel, so paths rotate over every
        // packet the endpoint sends. With two paths, consecutive packets use ah[0], ah[1], ah[0]
        // and so on, whichever channels they come from.
        elem->wr.wr.ud.ah         = channel->verbs.ah[qrv_ud_ep_next_path(ep)];
        // A rendezvous element goes to the receiver's rendezvous queue pair; every other element
        // goes to the peer endpoint's UD queue pair.
        elem->wr.wr.ud.remote_qpn = (elem->rndv_qp != 0) ? elem->rndv_qp :
                                                           channel->verbs.dest_qpn;
    }

    static bool full(qrv_ud_ep_t *ep, unsigned count)
    {
        // The batch limit was set by the last post or send completion and never lies past the free
        // entries. Example: curr_seq 100 and max_batch_seq 104 make a batch of 4 full.
        return ep->tx.verbs.curr_seq + count == ep->tx.verbs.max_batch_seq;
    }

    static void post(qrv_ud_ep_t *ep, unsigned count)
    {
        unsigned seq = ep->tx.verbs.curr_seq;
        struct ibv_send_wr *last, *saved, *bad_wr;
        unsigned free_count;
        int ret;

        // Element i carries sequence number curr_seq + i. The loop leaves seq at curr_seq + count,
        // the first number of the next batch.
        for (unsigned i = 0; i < count; ++i, ++seq) {
            // Sequence numbers 63, 127, 191 and so on are signalled, so each signalled completion
            // stands for 64 entries, which tx_poll credits back. Example: curr_seq 60 and count 8
            // cover 60..67, and element 3 (seq 63) is signalled.
            if ((seq % QRV_UD_VERBS_SIGNAL_PERIOD) == QRV_UD_VERBS_SIGNAL_PERIOD - 1) {
                ep->tx_elems[i].wr.send_flags |= IBV_SEND_SIGNALED;
                ++ep->tx.verbs.sig_outstanding;
                qrv_ud_stat_add(ep->stats, QRV_UD_EP_STAT_TX_SIGNAL, 1);
            }
            qrv_ud_stat_add(ep->stats, QRV_UD_EP_STAT_TX_PACKETS, 1);
        }
        // After the loop the batch must not pass its limit and must have advanced, so a post with
        // count 0 is rejected here.
        qrv_assertv_always((int)(seq - ep->tx.verbs.max_batch_seq) <= 0,
                           "seq=%u max_batch_seq=%u", seq, ep->tx.verbs.max_batch_seq);
        qrv_assertv_always((int)(seq - ep->tx.verbs.curr_seq) > 0, "seq=%u curr_seq=%u", seq,
                           ep->tx.verbs.curr_seq);

        // The elements stay chained through wr.next. The chain is cut after the last filled
        // element so that exactly count requests are posted, then restored so the next batch finds
        // the array linked again.
        last       = &ep->tx_elems[count - 1].wr;
        saved      = last->next;
        last->next = nullptr;
        ret        = ibv_post_send(ep->qp, &ep->tx_elems[0].wr, &bad_wr);
        last->next = saved;
        // A failed post is fatal, so curr_seq is only advanced for requests that were really
        // posted.
        qrv_assertv_always(ret == 0, "ibv_post_send() returned %d: %s", ret, strerror(ret));

        ep->tx.verbs.curr_seq = seq;
        free_count            = ep->tx.verbs.max_seq - seq;
        // With no free entries left, NO_WQE stops the send loop in the channel send hook until a
        // send completion clears it.
        if (free_count == 0) {
            ep->tx.stop_flags |= QRV_UD_EP_FLAG_NO_WQE;
        }
        // Example: seq 120, max_seq 128 and max_batch 16 give a free count of 8 and a next limit
        // of 128.
        ep->tx.verbs.max_batch_seq = seq + qrv_min(free_count, ep->tx.max_batch);
    }
};

void qrv_ud_verbs_channel_send(qrv_tl_channel_t *channel) noexcept
{
    // The verbs driver's send hook is the shared send path compiled with this driver's transmit
    // functions.
    qrv_ud_channel_send_common<qrv_ud_verbs_tx>(channel);
}

/* ---- completions ---- */

/* One signalled send completion: 64 more entries are free. */
static void qrv_ud_verbs_ep_tx_poll(qrv_ud_ep_t *ep)
{
    struct ibv_wc wc;
    int ret;

    // At most one completion is taken per call, so one progress call frees at most 64 entries.
    ret = ibv_poll_cq(ep->tx.cq, 1, &wc);
    if (ret <= 0) {
        if (ret < 0) {
            qrv_error("error polling CQ: %m");
        }
        return;
    }

    if (wc.status != IBV_WC_SUCCESS) {
        // Flushed sends are expected while the endpoint stops. They are dropped without crediting
        // entries, and any other error is fatal.
        if ((wc.status == IBV_WC_WR_FLUSH_ERR) && (ep->tx.stop_flags & QRV_UD_EP_FLAG_STOP)) {
            return;
        }
        qrv_fatal("Send completion with error: %s, vendor syndrome: 0x%x",
                  ibv_wc_status_str(wc.status), wc.vendor_err);
    }

    // The batch limit is recomputed the same way post computes it, now with 64 more free entries.
    ep->tx.verbs.max_seq      += QRV_UD_VERBS_SIGNAL_PERIOD;
    ep->tx.verbs.max_batch_seq = ep->tx.verbs.curr_seq +
                                 qrv_min(ep->tx.max_batch,
                                         ep->tx.verbs.max_seq - ep->tx.verbs.curr_seq);
    if (!(ep->tx.stop_flags & QRV_UD_EP_FLAG_STOP)) {
        // While the endpoint stops, flushed sends earn no credit and the counts can stray, so the
        // bound is only checked otherwise.
        qrv_assertv(ep->tx.verbs.max_seq - ep->tx.verbs.curr_seq <= ep->tx.verbs.queue_len,
                    "max_seq=%u curr_seq=%u queue_len=%u", ep->tx.verbs.max_seq,
                    ep->tx.verbs.curr_seq, ep->tx.verbs.queue_len);
    }
    // max_seq has just grown by 64, so the queue is no longer full.
    ep->tx.stop_flags &= ~QRV_UD_EP_FLAG_NO_WQE;
    --ep->tx.verbs.sig_outstanding;
    qrv_ud_ep_tm_update(ep);
}

static void qrv_ud_verbs_ep_rx_poll(qrv_ud_ep_t *ep, qrv_time_t now)
{
    struct ibv_wc wc[QRV_UD_VERBS_POLL_MAX];
    qrv_ud_recv_skb_t *skb;
    unsigned taken = 0;
    int count, asked;

    /* A poll that returns fewer than it asked for found the queue empty:
     * polling again at once would find only what arrived while the packets
     * were handled, at the price of a whole poll on every message (the next
     * pass finds those). */
    do {
        // dataq_tail holds the network header address of the oldest posted receive, the next one
        // to complete.
        __builtin_prefetch(ep->rx.verbs.dataq[ep->rx.verbs.dataq_tail]);
        // Example: with poll_batch 40, the calls ask for 16, 16 and then 8.
        asked = (int)qrv_min(ep->rx.poll_batch - taken, (unsigned)QRV_UD_VERBS_POLL_MAX);
        count = ibv_poll_cq(ep->rx.cq, asked, wc);
        if (count <= 0) {
            if (count < 0) {
                qrv_error("error polling CQ: %m");
            }
            break;
        }
        taken += (unsigned)count;
        qrv_ud_ep_rx_update_congestion(ep, (unsigned)count);

        for (int i = 0; i < count; ++i) {
            if (i + 1 < count) {
                // Fetches the next completion's network header while the current packet is
                // handled.
                __builtin_prefetch((char *)(uintptr_t)wc[i + 1].wr_id +
                                   QRV_UD_RECV_SKB_NETH_OFFSET);
            }
            skb = (qrv_ud_recv_skb_t *)(uintptr_t)wc[i].wr_id;
            if (wc[i].status != IBV_WC_SUCCESS) {
                if (wc[i].status != IBV_WC_WR_FLUSH_ERR) {
                    qrv_warn("receive completion with error: %s",
                             ibv_wc_status_str(wc[i].status));
                }
                // A failed receive returns its buffer to the pool. Flush errors are expected when
                // the queue pair stops, so only other errors are warned about.
                qrv_mpool_put(skb);
                continue;
            }
            skb->seg.len = wc[i].byte_len;
            qrv_ud_ep_handle_rx(ep, skb, now);
        }

        // Failed completions are counted too, since their receives are consumed. Receive
        // completions on a queue pair come in posting order, so advancing the tail by count keeps
        // dataq aligned with the next receive.
        ep->rx.outstanding      -= (unsigned)count;
        ep->rx.verbs.dataq_tail  = (ep->rx.verbs.dataq_tail + (unsigned)count) %
                                  ep->rx.verbs.queue_len;
    } while ((count == asked) && (taken < ep->rx.poll_batch));
}

static void qrv_ud_verbs_ep_rx_post(qrv_ud_ep_t *ep)
{
    unsigned count = qrv_min(ep->rx.verbs.queue_len - ep->rx.outstanding,
                             qrv_ud_ep_rx_batch(ep));
    struct ibv_recv_wr wrs[QRV_UD_VERBS_RX_POST_MAX], *bad_wr;
    struct ibv_sge sges[QRV_UD_VERBS_RX_POST_MAX];
    qrv_ud_recv_skb_t *skb;
    unsigned posted;
    int ret;

    count = qrv_min(count, (unsigned)QRV_UD_VERBS_RX_POST_MAX);
    for (posted = 0; posted < count; ++posted) {
        skb = (qrv_ud_recv_skb_t *)qrv_mpool_get(ep->rx.skb_mpool);
        if (skb == nullptr) {
            // An empty pool ends the batch early, and whatever was gathered is still posted.
            break;
        }
        // The adapter writes the 40-byte routing header before the datagram, so the buffer starts
        // at the GRH offset and holds MTU + 40 bytes.
        sges[posted].addr   = (uintptr_t)skb + QRV_UD_RECV_SKB_GRH_OFFSET;
        sges[posted].length = ep->port_mtu + QRV_UD_GRH_LEN;
        sges[posted].lkey   = skb->lkey;
        wrs[posted].wr_id   = (uintptr_t)skb;
        wrs[posted].sg_list = &sges[posted];
        wrs[posted].num_sge = 1;
        wrs[posted].next    = &wrs[posted + 1];
        // The head advances in posting order, mirroring how rx_poll advances the tail.
        ep->rx.verbs.dataq[ep->rx.verbs.dataq_head] = (char *)skb + QRV_UD_RECV_SKB_NETH_OFFSET;
        ep->rx.verbs.dataq_head = (ep->rx.verbs.dataq_head + 1) % ep->rx.verbs.queue_len;
    }
    if (posted == 0) {
        return;
    }

    wrs[posted - 1].next = nullptr;
    qrv_trace_data("posting %u receives (outstanding: %u thresh: %u)", posted,
                   ep->rx.outstanding, ep->rx.thresh);
    ret = ibv_post_recv(ep->qp, wrs, &bad_wr);
    if (ret != 0) {
        // errno is set so that %m prints the text for the returned code.
        errno = ret;
        qrv_fatal("ibv_post_recv() returned %d: %m", ret);
    }
    // outstanding grows only after a successful post.
    ep->rx.outstanding += posted;
}

/* The transmit step's driver with the progress call's three functions. */
struct qrv_ud_verbs_driver : qrv_ud_verbs_tx {
    static void rx_poll(qrv_ud_ep_t *ep, qrv_time_t now) { qrv_ud_verbs_ep_rx_poll(ep, now); }

    /* Only a signalled send completes: none outstanding, nothing to poll. */
    static void tx_poll(qrv_ud_ep_t *ep)
    {
        // Unsignalled sends produce no completion, so the queue is polled only while a signalled
        // send is outstanding.
        if (ep->tx.verbs.sig_outstanding != 0) {
            qrv_ud_verbs_ep_tx_poll(ep);
        }
    }

    static void rx_post(qrv_ud_ep_t *ep) { qrv_ud_verbs_ep_rx_post(ep); }
};

void qrv_ud_verbs_ep_progress(void *arg) noexcept
{
    // The progress callback gets its endpoint through the untyped argument.
    qrv_ud_ep_progress_with<qrv_ud_verbs_driver>(static_cast<qrv_ud_ep_t *>(arg));
}

qrv_error_t qrv_ud_verbs_ep_arm_cq(qrv_ud_ep_t *ep, int is_rx) noexcept
{
    return qrv_ib_arm_cq(is_rx ? ep->rx.cq : ep->tx.cq, 0);
}

/* ---- set-up ---- */

qrv_error_t qrv_ud_verbs_ep_init(qrv_ud_ep_t *ep, qrv_ud_ep_init_param_t *init_param) noexcept
{
    const qrv_ib_ep_opts_t *opts = &qrv_ud_ep_opts(ep)->ib;
    unsigned tx_queue_len        = qrv_ud_ep_tx_queue_len(ep);
    // The receive queue has at least one entry.
    unsigned rx_queue_len        = qrv_max(opts->rx.queue_len, 1u);
    struct ibv_qp_cap cap;
    qrv_error_t status;

    memset(&cap, 0, sizeof(cap));
    /* An inline packet is one datagram: more than the MTU never goes. */
    cap.max_inline_data = (uint32_t)qrv_min(qrv_max(opts->tx.max_inline,
                                                    (size_t)QRV_UD_MIN_INLINE),
                                            (size_t)ep->port_mtu);
    // At least two send scatter entries are requested.
    cap.max_send_sge    = qrv_max(opts->tx.num_sge, 2u);
    cap.max_recv_sge    = 1;
    cap.max_send_wr     = tx_queue_len;
    cap.max_recv_wr     = rx_queue_len;

    status = qrv_ud_ep_driver_init_common(ep, (int)tx_queue_len, (int)rx_queue_len, &cap);
    if (status != QRV_OK) {
        return status;
    }

    ep->tx.verbs.queue_len = tx_queue_len;
    ep->rx.verbs.queue_len = rx_queue_len;
    // If this allocation fails, the common resources set up above are released before returning.
    ep->rx.verbs.dataq = (void **)qrv_malloc(rx_queue_len * sizeof(void *), "ud rx data queue");
    if (ep->rx.verbs.dataq == nullptr) {
        qrv_error("failed to allocate rx data queue");
        qrv_ud_ep_driver_cleanup_common(ep);
        return QRV_ERR_NO_MEMORY;
    }
    for (unsigned i = 0; i < rx_queue_len; ++i) {
        // Each slot starts out pointing at itself, so rx_poll's prefetch reads valid memory before
        // the first receive is posted.
        ep->rx.verbs.dataq[i] = &ep->rx.verbs.dataq[i];
    }

    // Clamps max_inline to the MTU. Example: a configured 0 with MTU 4096 was raised to 55 above;
    // a configured 8192 was cut to 4096.
    ep->tx.max_inline             = qrv_min((size_t)cap.max_inline_data, (size_t)ep->port_mtu);
    ep->tx.verbs.sig_outstanding  = 0;
    ep->tx.verbs.curr_seq         = 0;
    // At start every send entry is free, up to sequence number tx_queue_len.
    ep->tx.verbs.max_seq          = tx_queue_len;
    ep->tx.verbs.max_batch_seq    = qrv_min(ep->tx.max_batch, tx_queue_len);
    ep->rx.verbs.dataq_head       = 0;
    ep->rx.verbs.dataq_tail       = 0;
    ep->rx.thresh                 = qrv_ud_ep_rx_thresh(ep, rx_queue_len);
    ep->rx.urgent                 = qrv_ud_ep_rx_urgent(ep, ep->rx.thresh);

    init_param->ctrl_skb_count = tx_queue_len;
    // The transmit pool is asked for a full send queue plus one batch.
    init_param->min_tx_skbs    = tx_queue_len + ep->tx.max_batch;
    init_param->min_rx_skbs    = rx_queue_len;

    qrv_debug("ep %p: verbs tx [wq_len %u max_batch %u max_inline %zu] rx [wq_len %u]",
              (void *)ep, tx_queue_len, ep->tx.max_batch, ep->tx.max_inline, rx_queue_len);
    return QRV_OK;
}

void qrv_ud_verbs_ep_cleanup(qrv_ud_ep_t *ep) noexcept
{
    qrv_free(ep->rx.verbs.dataq);
    // The pointer is cleared so a later cleanup does not free it again.
    ep->rx.verbs.dataq = nullptr;
    qrv_ud_ep_driver_cleanup_common(ep);
}

/* ---- addressing ---- */

qrv_error_t qrv_ud_verbs_channel_connect(qrv_ud_channel_t *channel,
                                         const qrv_ud_channel_addr_t *addr) noexcept
{
    qrv_ud_ep_t *ep = qrv_ud_channel_ep(channel);
    unsigned count  = ep->super.src_path.count;
    qrv_error_t status;

    channel->verbs.dest_qpn = addr->qp_num;
    // There is one address handle per local source path, indexed as write selects it. The array is
    // zeroed, so clean can skip handles that were never created.
    channel->verbs.ah = (struct ibv_ah **)qrv_calloc(count, sizeof(struct ibv_ah *),
                                                     "UD channel AHs array");
    if (channel->verbs.ah == nullptr) {
        qrv_error("Failed to allocate memory for UD channel AHs array.");
        return QRV_ERR_NO_MEMORY;
    }

    for (unsigned i = 0; i < count; ++i) {
        status = qrv_ib_ep_create_ah(&ep->super, &addr->port_addr, &channel->verbs.ah[i],
                                     ep->super.src_path.bits[i]);
        if (status != QRV_OK) {
            // On a partial failure the handles already made are destroyed and the array is freed,
            // which leaves ah null.
            qrv_ud_verbs_channel_clean(channel);
            return status;
        }
    }
    return QRV_OK;
}

void qrv_ud_verbs_channel_clean(qrv_ud_channel_t *channel) noexcept
{
    unsigned count = qrv_ud_channel_ep(channel)->super.src_path.count;

    // Cleaning a channel that was never connected, or was already cleaned, does nothing.
    if (channel->verbs.ah == nullptr) {
        return;
    }
    for (unsigned i = 0; i < count; ++i) {
        // A failed destroy is only warned about, and the remaining handles are still destroyed.
        if ((channel->verbs.ah[i] != nullptr) && (ibv_destroy_ah(channel->verbs.ah[i]) != 0)) {
            qrv_warn("failed to destroy address handle: %m");
        }
    }
    qrv_free(channel->verbs.ah);
    channel->verbs.ah = nullptr;
}
