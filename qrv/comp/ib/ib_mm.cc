/*
 * The "ib" memory manager: every region is registered on every open adapter,
 * so that any endpoint of the context, whichever adapter it uses, finds its
 * keys at the same place.
 */
#include "qrv/comp/ib/ib_mm.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>

#include "qrv/comp/ib/ib_ep.h"
#include "qrv/comp/ib/ib_exp_bind.h"
#include "qrv/core/qrv.h"
#include "qrv/util/debug/log.h"
#include "qrv/util/debug/memtrack.h"

// Every adapter's registration gets these rights; only adapter 0 can be given more, through
// dev0_extra_access_flags.
#define QRV_IB_MM_BASE_ACCESS \
    (IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ | \
     IBV_ACCESS_REMOTE_ATOMIC)

// Written into every field of the exchanged key for an absent adapter or registration.
#define QRV_IB_KEY_NONE 0xffffffffu

// Steps back from the embedded base to the manager's mapping; super sits at offset 0, so both
// point to the same address.
static inline qrv_ib_mm_mapping_t *qrv_ib_mm_mapping(qrv_mm_mapping_t *mapping)
{
    return qrv_container_of(mapping, qrv_ib_mm_mapping_t, super);
}

// Nulls both pointer arrays for the open adapters only, so the error paths of qrv_ib_mem_register
// can call __dereg_mrs on a mapping whose later slots were never filled. Slots at or past
// num_devices keep their contents.
void __clear_mrs(qrv_ib_context_t *ibctx, qrv_ib_mm_mapping_t *ib_mapping) noexcept
{
    for (unsigned i = 0; i < ibctx->num_devices; ++i) {
        ib_mapping->mrs[i]         = nullptr;
        ib_mapping->atomic_umrs[i] = nullptr;
    }
}

// Plain registrations are released first, then the offset keys. A failed deregistration is logged
// and its slot is still set to null, so the call never fails, and a second call finds only null
// slots and does nothing.
void __dereg_mrs(qrv_ib_context_t *ibctx, qrv_ib_mm_mapping_t *ib_mapping) noexcept
{
    for (unsigned i = 0; i < ibctx->num_devices; ++i) {
        if ((ib_mapping->mrs[i] != nullptr) && (ibv_dereg_mr(ib_mapping->mrs[i]) != 0)) {
            qrv_error("ibv_dereg_mr() failed: %m");
        }
        ib_mapping->mrs[i] = nullptr;
    }
    for (unsigned i = 0; i < ibctx->num_devices; ++i) {
        if ((ib_mapping->atomic_umrs[i] != nullptr) &&
            (ibv_dereg_mr(ib_mapping->atomic_umrs[i]) != 0)) {
            qrv_error("ibv_dereg_mr() failed: %m");
        }
        ib_mapping->atomic_umrs[i] = nullptr;
    }
}

// Registers the same range on each open adapter in index order and records each adapter's lkey and
// rkey. On any failure, every registration made so far is released and the mapping is left all
// null, so the caller sees either a full mapping or none.
qrv_error_t qrv_ib_mem_register(qrv_ib_context_t *ibctx, void *address, size_t length,
                                qrv_ib_mm_mapping_t *ib_mapping,
                                uint64_t dev0_extra_access_flags, int use_odp,
                                int atomic_access) noexcept
{
    struct ibv_exp_reg_mr_in args;
    qrv_ib_dev_t *ibdev;
    struct ibv_mr *mr;
    uint64_t extra;

    qrv_trace_func("ibctx=%p address=%p length=%zu", ibctx, address, length);

    // The slots must start null because every failure path below releases the mapping through
    // __dereg_mrs.
    __clear_mrs(ibctx, ib_mapping);

    for (unsigned i = 0; i < ibctx->num_devices; ++i) {
        ibdev = &ibctx->devices[i];
        // Only adapter 0 receives the extra flags. For an allocation these are
        // IBV_EXP_ACCESS_ALLOCATE_MR, so the driver allocates the buffer once and the other
        // adapters then register that buffer.
        extra = (i == 0) ? dev0_extra_access_flags : 0;

        memset(&args, 0, sizeof(args));
        args.pd         = ibdev->pd;
        args.addr       = address;
        args.length     = length;
        args.exp_access = QRV_IB_MM_BASE_ACCESS | extra;
        // On-demand registration is decided per adapter: it applies only where the caller asked
        // for it and the adapter reports general ODP support. Other adapters get an ordinary
        // registration of the same range.
        if (use_odp && (ibdev->dev_attr.odp_caps.general_odp_caps & IBV_EXP_ODP_SUPPORT)) {
            // The limit is checked before each on-demand registration. For example, a length of
            // 0x10000000 passes and 0x10000001 fails with QRV_ERR_INVALID_PARAM, after the earlier
            // adapters' registrations are released.
            if (length > QRV_IB_ODP_MAX_REG) {
                qrv_error("on-demand registration of %zu bytes exceeds the limit of %lu",
                          length, QRV_IB_ODP_MAX_REG);
                __dereg_mrs(ibctx, ib_mapping);
                return QRV_ERR_INVALID_PARAM;
            }
            args.exp_access |= IBV_EXP_ACCESS_ON_DEMAND | IBV_EXP_ACCESS_RELAXED;
        }

        mr = QRV_IB_EXP_CALL_PTR(ibv_exp_reg_mr, &args);
        if (mr == nullptr) {
            qrv_error("ibv_exp_reg_mr(address=%p length=%zu flags=0x%x flags_extra=0x%lx "
                      "args.exp_access 0x%lx args.comp_mask 0x%x) failed: %m",
                      address, length, QRV_IB_MM_BASE_ACCESS, (unsigned long)extra,
                      (unsigned long)args.exp_access, args.comp_mask);
            // EINVAL is the errno that prompts the huge-page hint; other failures only log the
            // call.
            if (errno == EINVAL) {
                qrv_error("If huge pages are being used, consider setting QRV_HUGETLB_SAFE=y.");
            }
            __dereg_mrs(ibctx, ib_mapping);
            return QRV_ERR_IO_ERROR;
        }

        ib_mapping->mrs[i]   = mr;
        ib_mapping->lkeys[i] = mr->lkey;
        ib_mapping->rkeys[i] = mr->rkey;

        /* The driver placed adapter 0's memory: the others register that. */
        if (address == nullptr) {
            address = mr->addr;
        }

        // An offset key for atomics is built only when the adapter has a non-zero atomic_va_offset
        // and the caller asked for atomic access. It is filled on this adapter's UMR queue pair,
        // so that pair must already have been set up by qrv_ib_dev_create_umr_qp.
        if ((ibdev->atomic_va_offset != 0) && atomic_access) {
            ib_mapping->atomic_umrs[i] =
                qrv_ib_create_offset_umr(ibdev, mr, ibdev->atomic_va_offset);
            if (ib_mapping->atomic_umrs[i] == nullptr) {
                __dereg_mrs(ibctx, ib_mapping);
                return QRV_ERR_IO_ERROR;
            }
        }
    }
    return QRV_OK;
}

// Registers memory the caller already owns, with no extra access. On failure it checks
// RLIMIT_MEMLOCK, the limit on locked memory, and suggests raising it unless the limit is already
// infinite. The hint is also printed when the limit cannot be read.
static qrv_error_t qrv_ib_mm_map_local(qrv_h context, void *address, size_t length,
                                       qrv_mm_mapping_t *mapping, int use_odp,
                                       int atomic_access) noexcept
{
    struct rlimit limit;
    qrv_error_t status;

    // A null address belongs to the allocation path, where the driver chooses where the buffer
    // goes.
    qrv_assert_always(address != ((void *)0));

    status = qrv_ib_mem_register(qrv_ib_context(context), address, length,
                                 qrv_ib_mm_mapping(mapping), 0, use_odp, atomic_access);
    if (status != QRV_OK) {
        if (getrlimit(RLIMIT_MEMLOCK, &limit) != 0) {
            qrv_error("getrlimit() failed: %m. Please increase the ulimit -l value to unlimited");
        } else if (limit.rlim_cur != RLIM_INFINITY) {
            qrv_error("Please increase the ulimit -l value to unlimited");
        }
    }
    return status;
}

// Releases both the plain registrations and the offset keys on every open adapter.
static void qrv_ib_mm_unmap(qrv_h context, qrv_mm_mapping_t *mapping) noexcept
{
    __dereg_mrs(qrv_ib_context(context), qrv_ib_mm_mapping(mapping));
}

// Only the QRV_ALLOCATOR_CPAGES allocator is served, and only when adapter 0 can allocate memory
// itself. When memory tracking is on, a tracking header of H bytes is prepended: a request for N
// bytes registers N+H. The caller then receives the driver's buffer address plus H, and the
// driver's reported length minus H.
static qrv_error_t qrv_ib_mm_alloc(qrv_h context, qrv_allocator_t allocator, size_t *length_p,
                                   void **address_p, qrv_mm_mapping_t *mapping,
                                   const char *alloc_name, unsigned origin) noexcept
{
    qrv_ib_context_t *ibctx         = qrv_ib_context(context);
    qrv_ib_mm_mapping_t *ib_mapping = qrv_ib_mm_mapping(mapping);
    size_t header = qrv_memtrack_is_enabled() ? sizeof(qrv_memtrack_buffer_t) : 0;
    qrv_error_t status;
    struct ibv_mr *mr;

    if (allocator != QRV_ALLOCATOR_CPAGES) {
        return QRV_ERR_UNSUPPORTED;
    }

    // num_devices is tested first so that devices[0] is never read when no adapter is open.
    if ((ibctx->num_devices == 0) ||
        !(ibctx->devices[0].dev_attr.exp_device_cap_flags & IBV_EXP_DEVICE_MR_ALLOCATE)) {
        qrv_trace("T-pages not available on %s",
                  (ibctx->num_devices == 0) ? "-" : qrv_ib_device_name(&ibctx->devices[0]));
        return QRV_ERR_UNSUPPORTED;
    }

    // A null address together with the allocate flag lets adapter 0's driver place the buffer. The
    // buffer is registered without on-demand paging, and atomic offset keys are built wherever the
    // adapter supports them.
    status = qrv_ib_mem_register(ibctx, nullptr, *length_p + header, ib_mapping,
                                 IBV_EXP_ACCESS_ALLOCATE_MR, 0, 1);
    if (status != QRV_OK) {
        return status;
    }

    // Adapter 0's registration describes the buffer the driver allocated; the other adapters
    // registered that same buffer.
    mr = ib_mapping->mrs[0];
    if (header != 0) {
        qrv_memtrack_record_alloc((qrv_memtrack_buffer_t *)mr->addr, mr->length - header,
                                  alloc_name, origin);
        *address_p = (char *)mr->addr + header;
        *length_p  = mr->length - header;
    } else {
        *address_p = mr->addr;
        *length_p  = mr->length;
    }
    return QRV_OK;
}

static void qrv_ib_mm_free(qrv_h context, qrv_allocator_t allocator, void *address,
                           qrv_mm_mapping_t *mapping) noexcept
{
    // The tracking header sits right before the address handed out by qrv_ib_mm_alloc. Memory
    // tracking must therefore be in the same state at free as it was at allocation.
    if (qrv_memtrack_is_enabled()) {
        qrv_memtrack_record_dealloc(
            (qrv_memtrack_buffer_t *)((char *)address - sizeof(qrv_memtrack_buffer_t)));
    }
    // For other allocators the registrations are left in place.
    if (allocator == QRV_ALLOCATOR_CPAGES) {
        /* deregistration releases the driver's memory */
        __dereg_mrs(qrv_ib_context(context), qrv_ib_mm_mapping(mapping));
    }
}

// Fills all QRV_IB_MAX_DEVICES slots, not just the open adapters, so the exchanged slice is fully
// defined. A slot gets 0xffffffff in every field when the mapping lacks QRV_MM_MAPPING_VALID, when
// the adapter is not open, or when it has no registration. The atomic key alone is 0xffffffff when
// no offset key was built.
static void qrv_ib_mm_get_mkey(qrv_h context, qrv_mm_mapping_t *mapping, void *key) noexcept
{
    qrv_ib_context_t *ibctx         = qrv_ib_context(context);
    qrv_ib_mm_mapping_t *ib_mapping = qrv_ib_mm_mapping(mapping);
    qrv_ib_mem_key_t *ib_key        = (qrv_ib_mem_key_t *)key;
    int valid                       = !!(mapping->use_count & QRV_MM_MAPPING_VALID);

    for (unsigned i = 0; i < QRV_IB_MAX_DEVICES; ++i) {
        if (valid && (i < ibctx->num_devices) && (ib_mapping->mrs[i] != nullptr)) {
            ib_key->rkeys[i]        = ib_mapping->mrs[i]->rkey;
            ib_key->mr_handles[i]   = ib_mapping->mrs[i]->handle;
            ib_key->atomic_rkeys[i] = (ib_mapping->atomic_umrs[i] != nullptr) ?
                                              ib_mapping->atomic_umrs[i]->rkey :
                                              QRV_IB_KEY_NONE;
        } else {
            ib_key->rkeys[i]        = QRV_IB_KEY_NONE;
            ib_key->mr_handles[i]   = QRV_IB_KEY_NONE;
            ib_key->atomic_rkeys[i] = QRV_IB_KEY_NONE;
        }
    }
}

// Writes "device:handle:lkey:rkey" for each open adapter, joined by commas, for example
// "a:5:0x10:0x20,b:7:0x11:0x21". Handle 0 stands for an adapter without a registration.
static void qrv_ib_mapping_desc(qrv_h context, qrv_mm_mapping_t *mapping, char *buf,
                                size_t max) noexcept
{
    qrv_ib_context_t *ibctx         = qrv_ib_context(context);
    qrv_ib_mm_mapping_t *ib_mapping = qrv_ib_mm_mapping(mapping);
    size_t used                     = 0;
    struct ibv_mr *mr;
    int n;

    if (max == 0) {
        return;
    }
    buf[0] = '\0';
    // snprintf returns the length it would have written. Once an entry is cut short, used reaches
    // max and the loop stops. For example, with max 16 and a first entry of 20 characters, 15
    // characters are written, used becomes 20, and no second entry is attempted.
    for (unsigned i = 0; (i < ibctx->num_devices) && (used < max); ++i) {
        mr = ib_mapping->mrs[i];
        n  = snprintf(buf + used, max - used, "%s%s:%u:0x%x:0x%x", (i == 0) ? "" : ",",
                      qrv_ib_device_name(&ibctx->devices[i]), (mr != nullptr) ? mr->handle : 0,
                      ib_mapping->lkeys[i], (unsigned)ib_mapping->rkeys[i]);
        if (n < 0) {
            break;
        }
        used += (size_t)n;
    }
    // Guarantees the terminating character however the loop ended.
    buf[max - 1] = '\0';
}

// Describes an exchanged key, so it works on keys received from peers as well. Uses the same
// layout as the mapping description but without the lkey; absent slots print handle 4294967295 and
// key 0xffffffff.
static void qrv_ib_mem_key_desc(qrv_h context, const void *key, char *buf, size_t max) noexcept
{
    qrv_ib_context_t *ibctx        = qrv_ib_context(context);
    const qrv_ib_mem_key_t *ib_key = (const qrv_ib_mem_key_t *)key;
    size_t used                    = 0;
    int n;

    if (max == 0) {
        return;
    }
    buf[0] = '\0';
    for (unsigned i = 0; (i < ibctx->num_devices) && (used < max); ++i) {
        n = snprintf(buf + used, max - used, "%s%s:%u:0x%x", (i == 0) ? "" : ",",
                     qrv_ib_device_name(&ibctx->devices[i]), ib_key->mr_handles[i],
                     ib_key->rkeys[i]);
        if (n < 0) {
            break;
        }
        used += (size_t)n;
    }
    buf[max - 1] = '\0';
}

static qrv_mem_region_t *qrv_ib_map_odp_region(qrv_h context, void *odp_context, void *addr,
                                               size_t length) noexcept
{
    // Transfers longer than QRV_IB_ODP_MAX_REGION (0x8000000 bytes) get no region, so the caller
    // must handle null.
    if (length > QRV_IB_ODP_MAX_REGION) {
        return nullptr;
    }
    // odp_context must be a transport endpoint of this component. The prefetch threshold comes
    // from the context options.
    return qrv_ib_map_local_odp(qrv_ib_ep(static_cast<qrv_tl_ep_t *>(odp_context)), addr, length,
                                context->opts.ib.odp.prefetch_thresh);
}

// map_obj_size tells the core how much room to reserve for this manager's mapping in each region;
// the header asserts that the mapping fits.
const qrv_mm_t qrv_ib_mm = {
    .name           = "ib",
    .map_obj_size   = QRV_IB_MM_MAP_OBJ_SIZE,
    .mem_key_size   = sizeof(qrv_ib_mem_key_t),
    .alloc          = qrv_ib_mm_alloc,
    .free           = qrv_ib_mm_free,
    .map_local      = qrv_ib_mm_map_local,
    .unmap          = qrv_ib_mm_unmap,
    .get_mkey       = qrv_ib_mm_get_mkey,
    .mapping_desc   = qrv_ib_mapping_desc,
    .mem_key_desc   = qrv_ib_mem_key_desc,
    .map_odp_region = qrv_ib_map_odp_region,
};
