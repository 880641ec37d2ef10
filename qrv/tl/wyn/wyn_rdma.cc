// Eager RDMA rings: a busy channel gets registered slots that its peer fills
// with whole packets by RDMA write. Each message ends at the end of its
// slot, behind a footer {size, flag}; this side polls the flag byte of the
// next slot, hands the packet to the in-order receive path in place, and
// returns slots to the writer as credits, in ring order, once the protocol
// released them.
//
// What keeps a freed ring from a late write of its old peer: each ring's
// slots have a registration of their own, made with the ring and
// deregistered before the memory goes back to the pool. The peer learns the
// ring's key from the ring request alone, so once the ring is gone a write
// still aimed at it fails at the peer's adapter with a remote access error
// (and ends the peer's channel) instead of landing in whatever ring takes
// the memory next. That matters on DC, where the endpoint's one target
// takes every channel's writes: the protocol's switch handshake stops the
// peer's writes before either end destroys its channel, but an end that
// gives up on a silent peer (a teardown past its deadline) destroys its
// channel while the peer may still hold tokens for the ring. Over RC the
// channel's queue pair goes in the same call as well. Ring creation clears
// every flag, so whatever the memory held before is never taken for a new
// message.
#include <string.h>

#include <atomic>

#include "qrv/core/qrv.h"
#include "qrv/proto/proto_tl.h"
#include "qrv/tl/wyn/wyn.h"
#include "qrv/util/debug/memtrack.h"

/* The flag is read before the bytes in front of it: they were placed
 * before it (in-order placement), and must be read after it. */
static inline uint8_t qrv_wyn_rdma_flag_acquire(const qrv_wyn_rdma_buff_t *buff)
{
    return std::atomic_ref<uint8_t>(*const_cast<uint8_t *>(buff->rdma_flag))
            .load(std::memory_order_acquire);
}

static inline void qrv_wyn_rdma_flag_clear(qrv_wyn_rdma_buff_t *buff)
{
    std::atomic_ref<uint8_t>(*const_cast<uint8_t *>(buff->rdma_flag))
            .store(0, std::memory_order_relaxed);
}

/* ---- preparation ---- */

static void qrv_wyn_rdma_off(qrv_wyn_ep_t *ep)
{
    memset(&ep->eager_rdma, 0, sizeof(ep->eager_rdma));
}

/* The limits, corrected with a warning where an option asks for more than
 * the ring format carries. */
static void qrv_wyn_rdma_set_limits(qrv_wyn_ep_t *ep, const qrv_wyn_ep_opts_t *opts)
{
    unsigned buffs_num = opts->eager_rdma.buffs_per_channel;
    size_t buff_length = opts->eager_rdma.buff_size;

    ep->eager_rdma.max_channels = opts->eager_rdma.max_channels;
    if (ep->eager_rdma.max_channels > QRV_WYN_RDMA_MAX_CHANNELS) {
        qrv_warn("MAX_RDMA_CHANNELS value cannot be greater than %d", QRV_WYN_RDMA_MAX_CHANNELS);
        ep->eager_rdma.max_channels = QRV_WYN_RDMA_MAX_CHANNELS;
    }

    /* The test is for equality with the count after an increment. */
    ep->eager_rdma.threshold = (unsigned)qrv_min(opts->eager_rdma.threshold, (size_t)UINT_MAX);
    if (ep->eager_rdma.threshold == 0) {
        qrv_warn("The min value for EAGER_RDMA_THRESHOLD is %d.", 1);
        ep->eager_rdma.threshold = 1;
    }

    if (buffs_num > QRV_WYN_RDMA_MAX_BUFFS) {
        qrv_warn("EAGER_RDMA_BUFFS_NUM value cannot be greater than %u", QRV_WYN_RDMA_MAX_BUFFS);
        buffs_num = QRV_WYN_RDMA_MAX_BUFFS;
    } else if (buffs_num == 0) {
        qrv_warn("The min value for EAGER_RDMA_BUFFS_NUM is %d.", 1);
        buffs_num = 1;
    }
    ep->eager_rdma.buffs_num = (uint16_t)buffs_num;

    if (buff_length < QRV_WYN_RDMA_MIN_BUFF_LEN) {
        qrv_warn("EAGER_RDMA_BUFF_LEN value cannot be less than %d", QRV_WYN_RDMA_MIN_BUFF_LEN);
        buff_length = QRV_WYN_RDMA_MIN_BUFF_LEN;
    } else if (buff_length > UINT32_MAX) {
        qrv_warn("EAGER_RDMA_BUFF_LEN value cannot be greater than %u", UINT32_MAX);
        buff_length = UINT32_MAX;
    }
    ep->eager_rdma.buff_length = (unsigned)buff_length;
    ep->eager_rdma.rd_win      = qrv_max(1u, buffs_num >> 1);
}

static qrv_error_t qrv_wyn_rdma_create_pools(qrv_wyn_ep_t *ep)
{
    unsigned per_chunk  = qrv_min(4u, ep->eager_rdma.max_channels);
    size_t record_size  = sizeof(qrv_wyn_rdma_pool_t) +
                          ep->eager_rdma.buffs_num * sizeof(qrv_wyn_rdma_buff_t);
    size_t slots_size   = (size_t)ep->eager_rdma.buffs_num * ep->eager_rdma.buff_length;
    qrv_error_t status;

    status = qrv_mpool_create("wyn_rdma_rings", record_size, 0, QRV_CACHELINE_SIZE, per_chunk,
                              ep->eager_rdma.max_channels, nullptr, qrv_mpool_chunk_malloc,
                              qrv_mpool_chunk_free, nullptr, nullptr, &ep->eager_rdma.rings);
    if (status != QRV_OK) {
        qrv_error("failed to create rdma rings pool");
        goto err;
    }

    /* Not registered as a pool: each ring registers its slots itself. */
    status = qrv_mpool_create("wyn_rdma_chunks", slots_size, 0, QRV_CACHELINE_SIZE, per_chunk,
                              ep->eager_rdma.max_channels, nullptr, qrv_mpool_hugetlb_malloc,
                              qrv_mpool_hugetlb_free, nullptr, nullptr, &ep->eager_rdma.chunks);
    if (status != QRV_OK) {
        qrv_error("failed to create rdma chunks pool");
        goto err_destroy_rings;
    }

    status = qrv_mpool_create("wyn_rdma_recv_buffs", ep->eager_rdma.buff_length -
                                                             QRV_WYN_EAGER_OVERHEAD,
                              0, QRV_CACHELINE_SIZE, 1024, UINT_MAX, nullptr,
                              qrv_mpool_hugetlb_malloc, qrv_mpool_hugetlb_free, nullptr, nullptr,
                              &ep->eager_rdma.recv_buffs);
    if (status != QRV_OK) {
        qrv_error("failed to create rdma recv buffs memory pool");
        goto err_destroy_chunks;
    }

    status = qrv_mpool_create("wyn_rdma_recv_segs", sizeof(qrv_wyn_rdma_recv_seg_t), 0,
                              QRV_CACHELINE_SIZE, 1024, UINT_MAX, nullptr,
                              qrv_mpool_hugetlb_malloc, qrv_mpool_hugetlb_free, nullptr, nullptr,
                              &ep->eager_rdma.recv_segs);
    if (status != QRV_OK) {
        qrv_error("failed to create rdma recv segs memory pool");
        goto err_destroy_buffs;
    }
    return QRV_OK;

err_destroy_buffs:
    qrv_mpool_destroy(ep->eager_rdma.recv_buffs);
err_destroy_chunks:
    qrv_mpool_destroy(ep->eager_rdma.chunks);
err_destroy_rings:
    qrv_mpool_destroy(ep->eager_rdma.rings);
err:
    return status;
}

qrv_error_t qrv_wyn_rdma_prepare_channels(qrv_wyn_ep_t *ep, const qrv_wyn_ep_opts_t *opts) noexcept
{
    qrv_error_t status;

    qrv_wyn_rdma_off(ep);
    if (!opts->eager_rdma.enable || (opts->eager_rdma.max_channels == 0)) {
        return QRV_OK;
    }
    /* A poller that sees the flag must see the whole message: with
     * out-of-order placement the flag may land first. Without rings of its
     * own the endpoint never writes into a peer's ring either. */
    if (qrv_wyn_ep_ooo_placement(ep, opts)) {
        qrv_debug("%s: out-of-order RDMA placement: no eager RDMA rings",
                  qrv_tl_name(ep->super.super.tl));
        return QRV_OK;
    }

    qrv_wyn_rdma_set_limits(ep, opts);
    ep->eager_rdma.channels = (qrv_wyn_rdma_pool_t **)qrv_calloc(
            ep->eager_rdma.max_channels, sizeof(qrv_wyn_rdma_pool_t *), "wyn rdma channel");
    if (ep->eager_rdma.channels == nullptr) {
        qrv_error("Memory allocation fails");
        qrv_wyn_rdma_off(ep);
        return QRV_ERR_NO_MEMORY;
    }

    status = qrv_wyn_rdma_create_pools(ep);
    if (status != QRV_OK) {
        qrv_free(ep->eager_rdma.channels);
        qrv_wyn_rdma_off(ep);
        return status;
    }

    ep->ctrls[QRV_WYN_EP_CONTROL_RDMA_REQ].pack     = qrv_wyn_rdma_channel_request_pack;
    ep->ctrls[QRV_WYN_EP_CONTROL_RDMA_CREDITS].pack = qrv_wyn_channel_credits_pack;
    return QRV_OK;
}

/* ---- creation ---- */

static size_t qrv_wyn_rdma_slots_size(const qrv_wyn_ep_t *ep)
{
    return (size_t)ep->eager_rdma.buffs_num * ep->eager_rdma.buff_length;
}

/* The ring's own key: the only one that reaches its slots, and only for as
 * long as the ring lives. */
static int qrv_wyn_rdma_register(qrv_wyn_ep_t *ep, qrv_wyn_rdma_pool_t *rpool)
{
    rpool->mr = ibv_reg_mr(ep->super.ibdev->pd, rpool->slots, qrv_wyn_rdma_slots_size(ep),
                           IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE);
    if (rpool->mr == nullptr) {
        qrv_error("%s: failed to register %zu bytes of eager RDMA slots: %m",
                  qrv_tl_name(ep->super.super.tl), qrv_wyn_rdma_slots_size(ep));
        return 0;
    }
    rpool->rkey = rpool->mr->rkey;
    return 1;
}

/* Once this returns, a write aimed at the ring fails at the writer's
 * adapter. If the key cannot be taken back, the memory is never used again:
 * a peer may still write into it. */
static int qrv_wyn_rdma_deregister(qrv_wyn_rdma_pool_t *rpool)
{
    if (ibv_dereg_mr(rpool->mr) != 0) {
        qrv_error("failed to deregister eager RDMA slots %p: %m; their memory is not reused",
                  (void *)rpool->slots);
        return 0;
    }
    rpool->mr = nullptr;
    return 1;
}

void qrv_wyn_rdma_channel_connect(qrv_wyn_channel_t *channel) noexcept
{
    qrv_wyn_ep_t *ep = qrv_wyn_channel_ep(channel);
    qrv_wyn_rdma_pool_t *rpool;
    qrv_wyn_rdma_recv_seg_t *seg;
    qrv_wyn_rdma_buff_t *buff;
    unsigned buff_length = ep->eager_rdma.buff_length;

    qrv_assert_always(ep->eager_rdma.connected < ep->eager_rdma.max_channels);
    rpool = (qrv_wyn_rdma_pool_t *)qrv_mpool_get(ep->eager_rdma.rings);
    if (rpool == nullptr) {
        qrv_fatal("Cannot get item from RDMA buffs pool.");
    }
    rpool->slots = (uint8_t *)qrv_mpool_get(ep->eager_rdma.chunks);
    if (rpool->slots == nullptr) {
        qrv_fatal("Cannot get item from RDMA buffs pool.");
    }
    /* Without a key the channel goes on through the shared receive queue. */
    if (!qrv_wyn_rdma_register(ep, rpool)) {
        qrv_mpool_put(rpool->slots);
        qrv_mpool_put(rpool);
        return;
    }
    rpool->head    = 0;
    rpool->tail    = 0;
    rpool->held    = 0;
    rpool->credits = 0;
    rpool->channel = channel;

    for (unsigned i = 0; i < ep->eager_rdma.buffs_num; ++i) {
        buff            = &qrv_wyn_rdma_buffs(rpool)[i];
        buff->addr      = rpool->slots + (size_t)i * buff_length;
        buff->rdma_flag = qrv_wyn_rdma_slot_footer(buff->addr, buff_length) +
                          offsetof(qrv_wyn_rdma_footer_t, flag);
        buff->rpool     = rpool;
        buff->free      = 1;
        qrv_wyn_rdma_flag_clear(buff);
        seg = (qrv_wyn_rdma_recv_seg_t *)qrv_mpool_get(ep->eager_rdma.recv_segs);
        if (seg == nullptr) {
            qrv_fatal("Cannot get item from recv segs pool.");
        }
        seg->recv_elem     = buff;
        seg->super.release = qrv_wyn_rdma_buff_release;
        buff->recv_seg     = seg;
    }

    channel->eager_rdma_channel                     = rpool;
    ep->eager_rdma.channels[ep->eager_rdma.connected] = rpool;
    qrv_wyn_channel_send_ctrl(channel, QRV_WYN_EP_CONTROL_RDMA_REQ);
    qrv_debug("%s: connect eager rdma channel %d",
              qrv_proto_ep_name(ep->super.super.proto_ep), (int)ep->eager_rdma.connected);
    ++ep->eager_rdma.connected;
    qrv_notifier_chain_add(&qrv_wyn_ep_context(ep)->progress_chain, qrv_wyn_rdma_poll_channels,
                           ep);
}

void qrv_wyn_rdma_channel_request_pack(qrv_wyn_channel_t *channel, void *header,
                                       size_t *length_p) noexcept
{
    qrv_wyn_rdma_pool_t *rpool = channel->eager_rdma_channel;
    qrv_wyn_rdma_req_t req;

    qrv_assert_always(nullptr != rpool);
    req.header.type_credits = (uint16_t)((qrv_wyn_rdma_take_credits(channel)
                                          << QRV_WYN_PACKET_CREDITS_SHIFT) |
                                         QRV_WYN_PACKET_RDMA_RQ);
    req.header.psn          = channel->tx_psn;
    req.base                = (uintptr_t)rpool->slots;
    req.rkey                = rpool->rkey;
    memcpy(header, &req, sizeof(req));
    *length_p = sizeof(req);
}

uint16_t qrv_wyn_rdma_take_credits(qrv_wyn_channel_t *channel) noexcept
{
    qrv_wyn_rdma_pool_t *rpool = channel->eager_rdma_channel;
    uint16_t credits;

    if (rpool == nullptr) {
        return 0;
    }
    credits        = rpool->credits;
    rpool->credits = 0;
    return credits;
}

/* ---- polling ---- */

/* A footer whose size would put the message outside its slot, or leave no
 * room for the header, is not believed. */
static int qrv_wyn_rdma_footer_size(const qrv_wyn_ep_t *ep, const qrv_wyn_rdma_buff_t *buff,
                                    uint32_t *size_p)
{
    qrv_wyn_rdma_footer_t footer;

    memcpy(&footer, qrv_wyn_rdma_slot_footer(buff->addr, ep->eager_rdma.buff_length),
           sizeof(footer));
    *size_p = footer.size;
    return (footer.size >= sizeof(qrv_wyn_net_header_t)) &&
           (footer.size <= ep->eager_rdma.buff_length - sizeof(footer));
}

static void qrv_wyn_rdma_drop(qrv_wyn_ep_t *ep, qrv_wyn_rdma_pool_t *rpool, uint32_t size)
{
    unsigned dropped = ++ep->eager_rdma.dropped;

    /* Once per power of two: a broken peer fills every slot it may. */
    if ((dropped & (dropped - 1)) == 0) {
        qrv_tl_channel_log(QRV_LOG_LEVEL_ERROR, &rpool->channel->super,
                           "dropped an eager RDMA slot whose footer size is %u (slots of %u "
                           "bytes; %u dropped so far)",
                           size, ep->eager_rdma.buff_length, ep->eager_rdma.dropped);
    }
}

/* Slots that arrived at head, at most max_batch; a filled slot that the
 * protocol still holds means the writer had no token for it and is not
 * taken. */
static unsigned qrv_wyn_rdma_count_arrived(qrv_wyn_ep_t *ep, qrv_wyn_rdma_pool_t *rpool)
{
    unsigned index = rpool->head;
    unsigned count = 0;
    qrv_wyn_rdma_buff_t *buff;

    while ((count < ep->tx.max_batch) && (rpool->held + count < ep->eager_rdma.buffs_num)) {
        buff = &qrv_wyn_rdma_buffs(rpool)[index];
        if (!buff->free || (qrv_wyn_rdma_flag_acquire(buff) == 0)) {
            break;
        }
        ++count;
        if (++index == ep->eager_rdma.buffs_num) {
            index = 0;
        }
    }
    return count;
}

static void qrv_wyn_rdma_process_recv(qrv_wyn_ep_t *ep, qrv_wyn_rdma_pool_t *rpool)
{
    qrv_wyn_rdma_buff_t *buff = &qrv_wyn_rdma_buffs(rpool)[rpool->head];
    qrv_wyn_rdma_recv_seg_t *seg = buff->recv_seg;
    qrv_wyn_net_header_t *header;
    uint32_t size;
    int valid;

    valid = qrv_wyn_rdma_footer_size(ep, buff, &size);
    buff->free = 0;
    qrv_wyn_rdma_flag_clear(buff);
    ++rpool->held;
    if (++rpool->head == ep->eager_rdma.buffs_num) {
        rpool->head = 0;
    }
    if (!valid) {
        qrv_wyn_rdma_drop(ep, rpool, size);
        /* The writer spent a token on it: it comes back as a credit. */
        qrv_wyn_rdma_buff_release(seg);
        return;
    }

    header = (qrv_wyn_net_header_t *)qrv_wyn_rdma_slot_unpack(buff->addr,
                                                              ep->eager_rdma.buff_length, size);
    seg->super.data = header;
    seg->super.len  = size;
    qrv_wyn_process_recv_packet(rpool->channel, header, &seg->super);
}

void qrv_wyn_rdma_poll_channels(void *arg) noexcept
{
    qrv_wyn_ep_t *ep   = static_cast<qrv_wyn_ep_t *>(arg);
    unsigned connected = ep->eager_rdma.connected;
    qrv_wyn_rdma_pool_t *rpool;
    unsigned count;

    for (unsigned i = 0; i < connected; ++i) {
        rpool = ep->eager_rdma.channels[i];
        count = qrv_wyn_rdma_count_arrived(ep, rpool);
        /* A delivery may destroy a channel (and move the table's last ring
         * into this entry): stop at the first ring that changed. */
        while ((count-- > 0) && (ep->eager_rdma.channels[i] == rpool) &&
               (i < ep->eager_rdma.connected)) {
            qrv_wyn_rdma_process_recv(ep, rpool);
        }
        if (ep->eager_rdma.connected != connected) {
            break;
        }
    }
}

/* ---- release ---- */

void qrv_wyn_rdma_buff_release(void *obj) noexcept
{
    qrv_wyn_rdma_recv_seg_t *seg = static_cast<qrv_wyn_rdma_recv_seg_t *>(obj);
    qrv_wyn_rdma_buff_t *buff    = static_cast<qrv_wyn_rdma_buff_t *>(seg->recv_elem);
    qrv_wyn_rdma_pool_t *rpool   = buff->rpool;
    qrv_wyn_rdma_buff_t *buffs   = qrv_wyn_rdma_buffs(rpool);
    qrv_wyn_ep_t *ep             = qrv_wyn_channel_ep(rpool->channel);

    buff->free = 1;
    /* In ring order: a slot freed early waits for the older ones. */
    while ((rpool->held > 0) && buffs[rpool->tail].free) {
        ++rpool->credits;
        --rpool->held;
        if (++rpool->tail == ep->eager_rdma.buffs_num) {
            rpool->tail = 0;
        }
    }
    if (rpool->credits > ep->eager_rdma.rd_win) {
        qrv_wyn_channel_send_ctrl(rpool->channel, QRV_WYN_EP_CONTROL_RDMA_CREDITS);
    }
}

void qrv_wyn_rdma_temp_buff_release(void *obj) noexcept
{
    qrv_wyn_rdma_recv_seg_t *seg = static_cast<qrv_wyn_rdma_recv_seg_t *>(obj);

    qrv_mpool_put(seg->recv_elem);
    qrv_mpool_put(seg);
}

/* ---- destruction ---- */

/* A slot the protocol still holds moves to a copy, so that its segment
 * stays valid after the ring is gone. */
static void qrv_wyn_rdma_copy_totemp(qrv_wyn_ep_t *ep, qrv_wyn_rdma_recv_seg_t *seg)
{
    void *copy = qrv_mpool_get(ep->eager_rdma.recv_buffs);

    if (copy == nullptr) {
        qrv_fatal("Cannot get item from recv buffs memory pool.");
    }
    qrv_assert_always(seg->super.len <= ep->eager_rdma.buff_length - QRV_WYN_EAGER_OVERHEAD);
    memcpy(copy, seg->super.data, seg->super.len);
    seg->super.data    = copy;
    seg->recv_elem     = copy;
    seg->super.release = qrv_wyn_rdma_temp_buff_release;
}

static void qrv_wyn_rdma_pool_cleanup(qrv_wyn_ep_t *ep, qrv_wyn_rdma_pool_t *rpool)
{
    qrv_wyn_rdma_buff_t *buff;

    for (unsigned i = 0; i < ep->eager_rdma.buffs_num; ++i) {
        buff = &qrv_wyn_rdma_buffs(rpool)[i];
        if (buff->free) {
            qrv_mpool_put(buff->recv_seg);
        } else {
            qrv_wyn_rdma_copy_totemp(ep, buff->recv_seg);
        }
        buff->recv_seg = nullptr;
    }
}

void qrv_wyn_rdma_channel_destroy(qrv_wyn_rdma_pool_t *rpool) noexcept
{
    qrv_wyn_ep_t *ep = qrv_wyn_channel_ep(rpool->channel);
    int reusable;
    unsigned i;

    qrv_assert_always(ep->eager_rdma.connected > 0);
    for (i = 0; i < ep->eager_rdma.connected; ++i) {
        if (ep->eager_rdma.channels[i] == rpool) {
            break;
        }
    }
    qrv_assert_always(i < ep->eager_rdma.connected);
    --ep->eager_rdma.connected;
    qrv_debug("%s: destroy eager rdma channel %d",
              qrv_proto_ep_name(ep->super.super.proto_ep), (int)i);
    ep->eager_rdma.channels[i] = ep->eager_rdma.channels[ep->eager_rdma.connected];
    ep->eager_rdma.channels[ep->eager_rdma.connected] = nullptr;

    rpool->channel->eager_rdma_channel = nullptr;
    rpool->channel                     = nullptr;
    /* The fence first: from here on nothing lands in the slots, which the
     * copy-out reads and the next ring takes. */
    reusable = qrv_wyn_rdma_deregister(rpool);
    qrv_wyn_rdma_pool_cleanup(ep, rpool);
    if (reusable) {
        qrv_mpool_put(rpool->slots);
    }
    qrv_mpool_put(rpool);
    qrv_notifier_chain_remove(&qrv_wyn_ep_context(ep)->progress_chain,
                              qrv_wyn_rdma_poll_channels, ep);
}

void qrv_wyn_rdma_destroy_channels(qrv_wyn_ep_t *ep) noexcept
{
    if (ep->eager_rdma.max_channels == 0) {
        return;
    }
    while (ep->eager_rdma.connected > 0) {
        qrv_wyn_rdma_channel_destroy(ep->eager_rdma.channels[ep->eager_rdma.connected - 1]);
    }
    qrv_mpool_destroy(ep->eager_rdma.recv_segs);
    qrv_mpool_destroy(ep->eager_rdma.recv_buffs);
    qrv_mpool_destroy(ep->eager_rdma.chunks);
    qrv_mpool_destroy(ep->eager_rdma.rings);
    qrv_free(ep->eager_rdma.channels);
    qrv_wyn_rdma_off(ep);
}
