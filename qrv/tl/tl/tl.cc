// The transport table and the parts every transport shares: endpoint and
// channel bases, and pools of transport buffers in registered memory.
#include "qrv/tl/tl/tl.h"

#include <iterator>

#include "qrv/core/mem_lookup.h"
#include "qrv/core/qrv.h"
#include "qrv/util/debug/log.h"

/* A transport joins the table when it is built into the library. */
constinit const qrv_tl_t *const qrv_tls[QRV_TL_LAST + 1] = {
    &qrv_self_tl,   /* QRV_TL_SELF */
    &qrv_shm_tl,    /* QRV_TL_SHM */
    &qrv_rc_tl,     /* QRV_TL_RC */
    &qrv_dc_tl,     /* QRV_TL_DC */
    &qrv_ud_tl,     /* QRV_TL_UD */
    &qrv_oob_tl,    /* QRV_TL_OOB */
    nullptr,
};

static_assert(std::size(qrv_tls) == QRV_TL_LAST + 1);

// Fills the endpoint base for one transport. With a memory manager, the local and remote key
// offsets are moved past the manager's mapping object, so qrv_tl_ep_get_lkey and
// qrv_tl_ep_get_rkey can read keys straight from a region record. Thresholds come from the
// options, RDMA limits start at 0, and alignment starts at 1 until the transport changes them.
void qrv_tl_ep_init(qrv_tl_ep_t *ep, const qrv_tl_ep_opts_t *opts, qrv_proto_ep_t *proto_ep,
                    const qrv_tl_t *tl, const qrv_mm_t *mm, unsigned mapping_lkey_offset,
                    unsigned mapping_rkey_offset, unsigned flags) noexcept
{
    // Stays 0 without a manager, so the key offsets are then just the offsets the caller passed.
    size_t mapping_offset = 0;

    ep->proto_ep = proto_ep;
    ep->tl       = tl;
    ep->reg_mm   = nullptr;
    if (mm != nullptr) {
        /* The components register their managers when the context is made. */
        ep->reg_mm = qrv_find_registered_mm(qrv_proto_ep_context(proto_ep), mm->name);
        // A manager that is not registered in the context stops the process, because no region
        // record would have room for its keys.
        qrv_assertv_always(ep->reg_mm != nullptr, "memory manager %s is not registered",
                           mm->name);
        /* The mapping objects follow the region record. */
        mapping_offset = ep->reg_mm->map_obj_offset + sizeof(qrv_mem_region_t);
    }

    ep->zcopy_thresh       = opts->zcopy_thresh;
    ep->hard_zcopy_thresh  = opts->hard_zcopy_thresh;
    ep->rndv_thresh        = opts->rndv_thresh;
    ep->rndv_wakeup_thresh = opts->rndv_wakeup_thresh;
    ep->max_bcopy_rdma     = 0;
    ep->max_zcopy_rdma     = 0;
    ep->max_odp_size       = 0;
    // Example: map_obj_offset 16, a region record of 64 bytes and mapping_lkey_offset 4 give
    // lkey_offset 84, counted from the start of the region record.
    ep->lkey_offset        = mapping_lkey_offset + (unsigned)mapping_offset;
    ep->rkey_offset        = mapping_rkey_offset + (unsigned)mapping_offset;
    ep->alignment          = 1;
    ep->mtu                = 0;
    ep->flags              = flags;
    ep->rndv_sw_rdma_mask  = 0;

    // The rendezvous mode from the options overrides the caller's RDMA_WRITE bit; any other mode
    // keeps the flags exactly as passed.
    switch (opts->rndv_mode) {
    case QRV_RNDV_MODE_READ:
        ep->flags &= ~QRV_TL_EP_FLAG_RNDV_RDMA_WRITE;
        break;
    case QRV_RNDV_MODE_WRITE:
        ep->flags |= QRV_TL_EP_FLAG_RNDV_RDMA_WRITE;
        break;
    default:
        break;
    }

    /* Zero copy needs keys, and keys come from a memory manager. */
    qrv_assert_always(!((ep->flags & (QRV_TL_EP_FLAG_ZCOPY_SEND|QRV_TL_EP_FLAG_ZCOPY_RDMA)) &&
                        (ep->reg_mm == ((void *)0))));
}

void qrv_tl_channel_init(qrv_tl_channel_t *channel, qrv_tl_ep_t *ep,
                         qrv_proto_conn_t *conn) noexcept
{
    // The limits start at 0, so the transport must set them. peer_rkey_offset,
    // peer_atomic_rkey_offset and the send hook are left untouched here.
    channel->ep           = ep;
    channel->conn         = conn;
    channel->max_send_sge = 0;
    channel->max_inline   = 0;
    channel->max_send     = 0;
    queue_head_init(&channel->txq);
}

qrv_error_t qrv_tl_check_max_send(const qrv_tl_t *tl, size_t max_send) noexcept
{
    // Settings that give a largest packet of 767 bytes are refused; 768 passes.
    if (max_send < QRV_TL_MIN_MAX_SEND) {
        qrv_error("%s: the largest packet (%zu bytes) is below the protocol's minimum of %d bytes",
                  qrv_tl_name(tl), max_send, QRV_TL_MIN_MAX_SEND);
        return QRV_ERR_INVALID_PARAM;
    }
    return QRV_OK;
}

/* ---- pools of transport buffers ---- */

static void *qrv_tl_mp_alloc_chunk(size_t *size, void *mp_context, const char *alloc_name,
                                   unsigned origin)
{
    // mp_context is the endpoint that qrv_tl_mpool_create passed to the pool.
    qrv_tl_ep_t *tl_ep = static_cast<qrv_tl_ep_t *>(mp_context);
    qrv_mem_region_t *region;

    region = qrv_mem_region_alloc(qrv_proto_ep_context(tl_ep->proto_ep), *size, tl_ep->reg_mm,
                                  alloc_name, origin);
    // A null return lets the pool's get return nothing, which callers treat as a temporary
    // shortage.
    if (region == nullptr) {
        qrv_error("failed to allocate memory with %s",
                  (tl_ep->reg_mm != nullptr) ? tl_ep->reg_mm->mm->name : "no memory manager");
        return nullptr;
    }
    *size = (char *)region->end - (char *)region->start;
    return region->start;
}

static void qrv_tl_mp_free_chunk(void *chunk, void *mp_context)
{
    qrv_tl_ep_t *tl_ep = static_cast<qrv_tl_ep_t *>(mp_context);
    qrv_h context      = qrv_proto_ep_context(tl_ep->proto_ep);
    qrv_mem_region_t *region;

    // The chunk's start address finds its region; a chunk without one is fatal.
    region = qrv_mem_region_lookup(context, chunk);
    qrv_assertv_always(region != nullptr, "no region holds pool chunk %p", chunk);
    qrv_mem_region_free(context, region);
}

static void qrv_tl_mp_init_obj(void *obj, void *chunk, void *mp_context, void *init_obj_arg)
{
    qrv_tl_ep_t *tl_ep = static_cast<qrv_tl_ep_t *>(mp_context);
    // The transport's callback travels through the pool's opaque argument; this hook is installed
    // only when a callback was given.
    auto init_obj_cb   = reinterpret_cast<qrv_tl_mpool_init_obj_cb_t>(init_obj_arg);
    qrv_mem_region_t *region;

    // Each object is looked up separately, so the callback gets the region that holds it and can
    // store that region's local key.
    region = qrv_mem_region_lookup(qrv_proto_ep_context(tl_ep->proto_ep), obj);
    qrv_assertv_always(region != nullptr, "no region holds pool object %p", obj);
    init_obj_cb(tl_ep, obj, region);
}

qrv_error_t qrv_tl_mpool_create(qrv_tl_ep_t *tl_ep, const char *name, size_t elem_size,
                                size_t align_offset, unsigned elems_per_chunk,
                                unsigned max_elems, qrv_tl_mpool_init_obj_cb_t init_obj_cb,
                                qrv_mpool_h *mpp) noexcept
{
    // Buffers are aligned to a cache line, with align_offset shifting the point that is aligned.
    return qrv_mpool_create(name, elem_size, align_offset, QRV_CACHELINE_SIZE, elems_per_chunk,
                            max_elems, tl_ep, qrv_tl_mp_alloc_chunk, qrv_tl_mp_free_chunk,
                            (init_obj_cb != nullptr) ? qrv_tl_mp_init_obj : nullptr,
                            reinterpret_cast<void *>(init_obj_cb), mpp);
}
