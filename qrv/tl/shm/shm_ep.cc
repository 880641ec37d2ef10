// Shared-memory endpoint: the receive FIFO, its buffer pools, the timer and
// the progress function.
#include <sys/shm.h>

#include "qrv/core/config.h"
#include "qrv/core/mem_lookup.h"
#include "qrv/core/qrv.h"
#include "qrv/proto/proto_tl.h"
#include "qrv/tl/shm/shm.h"
#include "qrv/util/datatype/mpool.h"
#include "qrv/util/debug/memtrack.h"
#include "qrv/util/sys/sys.h"

#define QRV_SHM_RECV_SEG_ALIGNMENT       64
#define QRV_SHM_RECV_SEGS_PER_CHUNK      256
#define QRV_SHM_MEDIUM_SKBS_PER_CHUNK    1024
#define QRV_SHM_MEDIUM_PAYLOAD_ALIGNMENT 64
/* The records of medium buffers hold no data: pointer alignment will do,
 * and keeps the pool's stride the record size (see qrv_shm_skb_chunk_alloc). */
#define QRV_SHM_MEDIUM_SKB_ALIGNMENT     8

/*
 * A chunk of medium buffers comes in two parts: the records, in this
 * process's memory (what the pool carves), and their payloads, in one
 * segment of the "shm" memory manager that senders attach. The header in
 * front of the records names that segment and hands its payloads out to the
 * records as the pool carves them.
 */
typedef struct qrv_shm_skb_chunk {
    qrv_mem_region_t *region;  /* the payloads */
    size_t           next;     /* offset of the next payload to hand out */
} qrv_shm_skb_chunk_t;

static_assert(sizeof(qrv_shm_skb_chunk_t) % 16 == 0, "the records keep the heap's alignment");
static_assert(sizeof(qrv_shm_recv_medium_skb_t) % QRV_SHM_MEDIUM_SKB_ALIGNMENT == 0,
              "records are carved without padding");

/* Progress calls between two looks at the clock for the slow work. */
#define QRV_SHM_SLOW_PROGRESS_CALLS 1024

/* A peer that dies while a request waits for its reply would leave the
 * request waiting for ever: nothing else of shared memory notices it. Only
 * such channels are looked at, to keep the cost off idle connections. */
static void qrv_shm_ep_check_awaited_peers(qrv_shm_ep_t *ep)
{
    qrv_shm_channel_t *channel;

    for (unsigned i = 0; i < QRV_SHM_MAX_CHANNELS; ++i) {
        channel = ep->channels[i];
        if ((channel != nullptr) && !(channel->flags & QRV_SHM_CHANNEL_FLAG_PEER_GONE) &&
            qrv_proto_conn_awaits_reply(channel->super.conn)) {
            qrv_shm_channel_check_peer(channel);
        }
    }
}

/* Looks for peers that died, at most once per TIMER: from the timer, and
 * from progress as well, since in poll mode the timer runs only when the
 * application drives the asynchronous engine. Out of line: inlined, it made
 * every progress pass save and restore five registers. */
__attribute__((noinline)) static void qrv_shm_ep_slow_progress(qrv_shm_ep_t *ep, qrv_time_t now)
{
    if (now - ep->last_slow_progress < ep->timer_interval) {
        return;
    }
    ep->last_slow_progress = now;
    qrv_shm_ep_check_blocked_peers(ep, now);
    qrv_shm_ep_check_awaited_peers(ep);
    qrv_shm_ep_watch_hole(ep, now);
}

static void qrv_shm_ep_timer(qrv_callback_t *self)
{
    qrv_shm_ep_t *ep = qrv_container_of(self, qrv_shm_ep_t, timer_cb);

    qrv_shm_ep_progress(ep);
    qrv_shm_ep_slow_progress(ep, qrv_get_time());
}

void qrv_shm_ep_progress(void *arg) noexcept
{
    qrv_shm_ep_t *ep = static_cast<qrv_shm_ep_t *>(arg);

    qrv_trace_poll("%s(ep=%p)", __func__, arg);
    if (qrv_unlikely((++ep->progress_count % QRV_SHM_SLOW_PROGRESS_CALLS) == 0)) {
        qrv_shm_ep_slow_progress(ep, qrv_get_time());
    }
    if (qrv_shm_ep_rx_empty(ep)) {
        ep->rx_found_empty = 1;
    } else {
        qrv_shm_ep_poll_recv_queue(ep);
    }
    if (qrv_unlikely(ep->num_starving > 0)) {
        qrv_shm_ep_refill_starving(ep);
    }
    /* Reaped slots serve the channels that wait for them in the same pass. */
    if (ep->knem_array_num_used > 0) {
        qrv_shm_progress_knem_status_array(ep);
    }
    if (!list_is_empty(&ep->pending_channels_list)) {
        qrv_shm_progress_pending_sends(ep);
    }
}

static qrv_error_t qrv_shm_ep_check_opts(const qrv_shm_ep_opts_t *opts)
{
    if ((opts->fifo_size < 2) || ((opts->fifo_size & (opts->fifo_size - 1)) != 0)) {
        qrv_error("The SHMEM fifo size must be a power of two and bigger than 1.");
        return QRV_ERR_INVALID_PARAM;
    }
    /* Written so that NaN fails too. */
    if (!((opts->release_fifo_factor >= 0) && (opts->release_fifo_factor < 1))) {
        qrv_error("The SHMEM release fifo factor must be: (0 =< factor < 1).");
        return QRV_ERR_INVALID_PARAM;
    }
    if ((opts->write_retry_count == 0) || (opts->read_retry_count == 0)) {
        qrv_error("The number of SHMEM write/read retries must be higher than zero.");
        return QRV_ERR_INVALID_PARAM;
    }
    /* The element's sender byte and the receiver's length checks rely on it. */
    return qrv_tl_check_max_send(&qrv_shm_tl, opts->tl.mss);
}

/* The tail moves every (mask + 1) reads: the largest power of two not above
 * FIFO_SIZE * RELEASE_FIFO_FACTOR (at least 1). */
static uint64_t qrv_shm_release_mask(const qrv_shm_ep_opts_t *opts)
{
    unsigned every = qrv_max((unsigned)(opts->fifo_size * opts->release_fifo_factor), 1u);

    return (UINT64_C(1) << (63 - __builtin_clzll(every))) - 1;
}

static qrv_error_t qrv_shm_ep_alloc_fifo(qrv_shm_ep_t *ep, qrv_ternary_value_t hugetlb_mode)
{
    size_t size = qrv_shm_fifo_bytes(ep->fifo_size);
    qrv_error_t status;

    if (hugetlb_mode != QRV_NO) {
        status = qrv_sysv_alloc(&size, &ep->recv_fifo, SHM_HUGETLB, &ep->recv_fifo_shmid);
        if ((status == QRV_OK) || (hugetlb_mode == QRV_YES)) {
            goto out;
        }
        size = qrv_shm_fifo_bytes(ep->fifo_size);
    }
    status = qrv_sysv_alloc(&size, &ep->recv_fifo, 0, &ep->recv_fifo_shmid);
out:
    if (status != QRV_OK) {
        qrv_error("Failed to allocate memory for shm: %m");
    }
    return status;
}

static size_t qrv_shm_medium_payload_stride(const qrv_shm_ep_t *ep)
{
    return qrv_align_up(ep->mss, QRV_SHM_MEDIUM_PAYLOAD_ALIGNMENT);
}

static qrv_shm_skb_chunk_t *qrv_shm_skb_chunk(void *records)
{
    return static_cast<qrv_shm_skb_chunk_t *>(records) - 1;
}

static void *qrv_shm_skb_chunk_alloc(size_t *size, void *mp_context, const char *alloc_name,
                                     unsigned origin)
{
    qrv_shm_ep_t *ep = static_cast<qrv_shm_ep_t *>(mp_context);
    /* The pool carves at most this many records from *size bytes: each
     * takes its own size and the pool's element header. */
    size_t count = *size / (sizeof(qrv_shm_recv_medium_skb_t) + sizeof(qrv_mpool_elem_t));
    qrv_shm_skb_chunk_t *chunk;

    chunk = static_cast<qrv_shm_skb_chunk_t *>(
            qrv_memtrack_malloc(sizeof(*chunk) + *size, alloc_name, origin));
    if (chunk == nullptr) {
        return nullptr;
    }
    chunk->region = qrv_mem_region_alloc(ep->context, count * qrv_shm_medium_payload_stride(ep),
                                         ep->super.reg_mm, alloc_name, origin);
    if (chunk->region == nullptr) {
        qrv_error("failed to allocate the shared payloads of %zu medium buffers with %s", count,
                  ep->super.reg_mm->mm->name);
        qrv_free(chunk);
        return nullptr;
    }
    chunk->next = 0;
    return chunk + 1;
}

static void qrv_shm_skb_chunk_free(void *records, void *mp_context)
{
    qrv_shm_ep_t *ep           = static_cast<qrv_shm_ep_t *>(mp_context);
    qrv_shm_skb_chunk_t *chunk = qrv_shm_skb_chunk(records);

    qrv_mem_region_free(ep->context, chunk->region);
    qrv_free(chunk);
}

/* Gives the record the next payload of its chunk's segment, and the id and
 * base address by which senders find it. */
static void qrv_shm_ep_init_recv_medium_skb(void *obj, void *records, void *mp_context,
                                            void *init_obj_arg)
{
    qrv_shm_ep_t *ep               = static_cast<qrv_shm_ep_t *>(mp_context);
    qrv_shm_recv_medium_skb_t *skb = static_cast<qrv_shm_recv_medium_skb_t *>(obj);
    qrv_shm_skb_chunk_t *chunk     = qrv_shm_skb_chunk(records);
    qrv_mem_region_t *region       = chunk->region;
    size_t stride                  = qrv_shm_medium_payload_stride(ep);
    qrv_shm_mm_mapping_t *mapping  =
            qrv_shm_mm_mapping(qrv_get_region_mapping(ep->super.reg_mm, region));

    qrv_assert_always(qrv_shm_mem_key_has_segment(&mapping->shm_mkey));
    qrv_assertv_always(chunk->next + stride <= (size_t)((char *)region->end - (char *)region->start),
                       "payload %zu of a segment of %zu bytes", chunk->next,
                       (size_t)((char *)region->end - (char *)region->start));
    skb->ep            = ep;
    skb->payload       = (char *)region->start + chunk->next;
    skb->mkey          = mapping->shm_mkey;
    skb->super.data    = skb->payload;
    skb->super.release = qrv_mpool_put;
    chunk->next       += stride;
}

static qrv_error_t qrv_shm_ep_create_pools(qrv_shm_ep_t *ep, const qrv_shm_ep_opts_t *opts)
{
    unsigned max_segs = qrv_max(opts->rx.max_bufs, ep->fifo_size);
    unsigned max_skbs = qrv_max(opts->rx.max_medium_bufs, ep->fifo_size);
    qrv_error_t status;

    status = qrv_mpool_create("shm_recv_seg", sizeof(qrv_shm_recv_seg_t), 0,
                              QRV_SHM_RECV_SEG_ALIGNMENT,
                              qrv_min(max_segs, (unsigned)QRV_SHM_RECV_SEGS_PER_CHUNK), max_segs,
                              nullptr, qrv_mpool_chunk_malloc, qrv_mpool_chunk_free, nullptr,
                              nullptr, &ep->shm_recv_seg_mpool);
    if (status != QRV_OK) {
        qrv_error("shm: failed to create a shm recv seg pool");
        goto err;
    }

    /* Senders attach the payloads by segment id; the records stay here. */
    status = qrv_mpool_create("shm_recv_medium_skb", sizeof(qrv_shm_recv_medium_skb_t), 0,
                              QRV_SHM_MEDIUM_SKB_ALIGNMENT,
                              qrv_min(max_skbs, (unsigned)QRV_SHM_MEDIUM_SKBS_PER_CHUNK),
                              max_skbs, ep, qrv_shm_skb_chunk_alloc, qrv_shm_skb_chunk_free,
                              qrv_shm_ep_init_recv_medium_skb, nullptr,
                              &ep->shm_recv_medium_skb_mpool);
    if (status != QRV_OK) {
        qrv_error("shm: failed to create recv medium skb pool");
        goto err_destroy_seg_pool;
    }

    ep->fifo_slots = static_cast<qrv_shm_fifo_slot_t *>(
            qrv_calloc(ep->fifo_size, sizeof(*ep->fifo_slots), "shm skb array"));
    if (ep->fifo_slots == nullptr) {
        qrv_error("failed to allocate an skbs fifo at shm tl");
        status = QRV_ERR_NO_MEMORY;
        goto err_destroy_skb_pool;
    }
    return QRV_OK;

err_destroy_skb_pool:
    qrv_mpool_destroy(ep->shm_recv_medium_skb_mpool);
err_destroy_seg_pool:
    qrv_mpool_destroy(ep->shm_recv_seg_mpool);
err:
    return status;
}

static void qrv_shm_ep_destroy_pools(qrv_shm_ep_t *ep)
{
    for (unsigned i = 0; i < ep->fifo_size; ++i) {
        if (ep->fifo_slots[i].skb != nullptr) {
            qrv_mpool_put(ep->fifo_slots[i].skb);
        }
    }
    qrv_free(ep->fifo_slots);
    qrv_mpool_destroy(ep->shm_recv_medium_skb_mpool);
    qrv_mpool_destroy(ep->shm_recv_seg_mpool);
}

/* Every element starts free in the first lap (OWNER 1 is the second lap's
 * parity) and names a buffer of its own. */
static qrv_error_t qrv_shm_ep_init_fifo_elements(qrv_shm_ep_t *ep)
{
    ep->recv_fifo_ctl->head = 0;
    ep->recv_fifo_ctl->tail = 0;
    ep->tail                = 0;
    ep->read_index          = 0;
    for (unsigned i = 0; i < ep->fifo_size; ++i) {
        memset(&ep->recv_fifo_elements[i], 0, sizeof(ep->recv_fifo_elements[i]));
        ep->recv_fifo_elements[i].hdr.flags = QRV_SHM_FIFO_ELEM_FLAG_OWNER;
        if (!qrv_shm_medium_skb_to_fifo_elem(ep, i)) {
            return QRV_ERR_NO_MEMORY;
        }
    }
    return QRV_OK;
}

qrv_error_t qrv_shm_ep_create(qrv_proto_ep_t *proto_ep, qrv_stats_node_t *stats_parent,
                              qrv_tl_ep_t **tl_ep_p) noexcept
{
    const qrv_shm_ep_opts_t *opts = &qrv_proto_ep_opts(proto_ep)->shm;
    qrv_h context                 = qrv_proto_ep_context(proto_ep);
    unsigned rkey_offset, flags;
    qrv_shm_ep_t *ep;
    qrv_error_t status;

    qrv_trace_func("context=%p proto_ep=%p", (void *)context, (void *)proto_ep);

    status = qrv_shm_ep_check_opts(opts);
    if (status != QRV_OK) {
        goto err;
    }

    ep = static_cast<qrv_shm_ep_t *>(qrv_calloc(1, sizeof(*ep), "shm endpoint"));
    if (ep == nullptr) {
        status = QRV_ERR_NO_MEMORY;
        goto err;
    }

    qrv_shm_ep_knem_caps(context, &rkey_offset, &flags);
    qrv_tl_ep_init(&ep->super, &opts->tl, proto_ep, &qrv_shm_tl, &qrv_shm_mm, 0, rkey_offset,
                   flags);
    ep->context = context;
    list_head_init(&ep->pending_channels_list);

    status = qrv_shm_ep_knem_init(ep, opts);
    if (status != QRV_OK) {
        goto err_free_ep;
    }

    ep->elem_size                = QRV_SHM_FIFO_ELEM_SIZE;
    ep->super.max_bcopy_rdma     = 0;
    ep->mss                      = opts->tl.mss;
    ep->fifo_size                = opts->fifo_size;
    ep->fifo_mask                = opts->fifo_size - 1;
    ep->fifo_shift               = (uint8_t)__builtin_ctz(opts->fifo_size);
    ep->fifo_release_factor_mask = qrv_shm_release_mask(opts);
    ep->write_retry_count        = opts->write_retry_count;
    ep->read_retry_count         = opts->read_retry_count;
    ep->single_thread            = context->opts.is_thread_single;
    /* The flag changes under the protocol's feet: only one thread may read
     * the FIFO and decide. */
    ep->rndv_write_on_backlog    = ep->single_thread &&
                                   (opts->tl.rndv_mode == QRV_RNDV_MODE_DEFAULT) &&
                                   (ep->super.flags & QRV_TL_EP_FLAG_ZCOPY_RDMA);
    ep->rx_found_empty           = 1;

    status = qrv_shm_ep_alloc_fifo(ep, opts->hugetlb_mode);
    if (status != QRV_OK) {
        goto err_knem_cleanup;
    }
    ep->recv_fifo_ctl      = static_cast<qrv_shm_fifo_ctl_t *>(ep->recv_fifo);
    ep->recv_fifo_elements = reinterpret_cast<qrv_shm_fifo_element_t *>(ep->recv_fifo_ctl + 1);

    status = qrv_shm_ep_create_pools(ep, opts);
    if (status != QRV_OK) {
        goto err_free_fifo;
    }

    ep->timer_cb.func  = qrv_shm_ep_timer;
    ep->timer_interval = qrv_time_from_sec(opts->tl.timer);
    status = qrv_timer_add(&context->timerq, &ep->timer_cb, ep->timer_interval);
    if (status != QRV_OK) {
        goto err_destroy_pools;
    }

    status = qrv_shm_ep_init_fifo_elements(ep);
    if (status != QRV_OK) {
        qrv_error("Failed to allocate a shmem medium receive skb");
        goto err_remove_timer;
    }

    qrv_debug("Created shm EP. My shmid: %d", ep->recv_fifo_shmid);
    *tl_ep_p = &ep->super;
    return QRV_OK;

err_remove_timer:
    qrv_timer_remove(&context->timerq, &ep->timer_cb);
err_destroy_pools:
    qrv_shm_ep_destroy_pools(ep);
err_free_fifo:
    qrv_sysv_free(ep->recv_fifo);
err_knem_cleanup:
    qrv_shm_ep_knem_cleanup(ep);
err_free_ep:
    qrv_free(ep);
err:
    return status;
}

static void qrv_shm_ep_free_channels(qrv_shm_ep_t *ep)
{
    for (unsigned i = 0; i < QRV_SHM_MAX_CHANNELS; ++i) {
        if (ep->channels[i] != nullptr) {
            qrv_warn("shm channel %p still exists", (void *)ep->channels[i]);
            qrv_shm_channel_destroy(&ep->channels[i]->super);
        }
    }
}

void qrv_shm_ep_destroy(qrv_tl_ep_t *tl_ep) noexcept
{
    qrv_shm_ep_t *ep = qrv_shm_ep(tl_ep);

    qrv_debug("destroying ep %p", (void *)ep);
    qrv_timer_remove(&ep->context->timerq, &ep->timer_cb);
    qrv_shm_ep_free_channels(ep);
    /* In-flight copies write into the status array and the protocol's
     * buffers: they end before anything they touch goes away. */
    qrv_shm_ep_knem_cleanup(ep);
    qrv_shm_ep_destroy_pools(ep);
    qrv_sysv_free(ep->recv_fifo);
    qrv_free(ep);
}
