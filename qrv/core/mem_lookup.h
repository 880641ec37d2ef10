/*
 * Inline helpers of the region cache, used on the data path by the
 * transports and the protocol layer: look-up, references, mappings and key
 * slices.
 */
#ifndef QRV_CORE_MEM_LOOKUP_H_
#define QRV_CORE_MEM_LOOKUP_H_

#include <atomic>

#include "qrv/core/mem.h"
#include "qrv/core/pgtable.h"
#include "qrv/core/qrv.h"
#include "qrv/util/debug/log.h"

/* Bucket of the look-up cache: the XOR of the address's eight bytes. */
static inline qrv_tlb_entry_t *qrv_mem_tlb_bucket(qrv_mem_context_t *mem, unsigned long address)
{
    unsigned long hash = address;

    hash ^= hash >> 32;
    hash ^= hash >> 16;
    hash ^= hash >> 8;
    return &mem->tlb[(hash & (QRV_MEM_TLB_BUCKETS - 1)) * QRV_MEM_TLB_WAYS];
}

/* The region holding `address`, or null. Caches exact addresses only: the
 * common case is the same buffer again, found with one hash and two compares. */
static inline qrv_mem_region_t *qrv_mem_cache_lookup(qrv_mem_context_t *mem, unsigned long address)
{
    qrv_tlb_entry_t *tle = qrv_mem_tlb_bucket(mem, address);

    /* An empty way holds address 0 and no region: never a hit. */
    if (qrv_likely((tle[0].address == address) && (tle[0].region != nullptr))) {
        qrv_mem_stat_add(mem, QRV_MEM_STATS_TLB_HIT, 1);
        return tle[0].region;
    }
    if ((tle[1].address == address) && (tle[1].region != nullptr)) {
        qrv_mem_stat_add(mem, QRV_MEM_STATS_TLB_HIT, 1);
        return tle[1].region;
    }
    qrv_mem_stat_add(mem, QRV_MEM_STATS_TLB_MISS, 1);
    return qrv_mem_region_lookup_slow(mem, address, tle);
}

static inline qrv_mem_region_t *qrv_mem_region_lookup(qrv_h context, void *address)
{
    return qrv_mem_cache_lookup(&context->mem, (unsigned long)address);
}

/* A manager's mapping object inside a region. */
static inline qrv_mm_mapping_t *qrv_get_region_mapping(const qrv_registered_mm_t *reg_mm,
                                                       qrv_mem_region_t *region)
{
    return (qrv_mm_mapping_t *)((char *)(region + 1) + reg_mm->map_obj_offset);
}

/* A manager's slice of a memory key. */
static inline void *qrv_mem_get_mm_mkey(const qrv_registered_mm_t *reg_mm, void *mkey)
{
    return (char *)mkey + reg_mm->mem_key_offset;
}

static inline void qrv_mem_region_hold(qrv_mem_region_t *region)
{
    ++region->refcount;
    qrv_trace_data("hold region %s", qrv_mem_region_short_desc(region));
}

/* Drops one reference; a region that has left the page table (stale) is
 * destroyed by its last put. */
static inline void qrv_mem_region_put(qrv_h context, qrv_mem_region_t *region)
{
    qrv_assert(region->refcount > 0);
    --region->refcount;
    qrv_trace_data("put region %s", qrv_mem_region_short_desc(region));
    if (region->flags & (QRV_MEM_REGION_FLAG_PGTABLE | QRV_MEM_REGION_GLOBAL)) {
        return;
    }
    if (region->refcount == 0) {
        --context->mem.stale_count;
        qrv_mem_region_destroy(context, region);
    }
}

/* Runs the deferred unmaps, if any. Other threads append to the list under
 * gc_lock; the count tells, without the lock, whether there is anything. */
static inline void qrv_mem_purge(qrv_h context)
{
    if (std::atomic_ref<unsigned>(context->mem.gc_count).load(std::memory_order_acquire) != 0) {
        __qrv_mem_purge(context);
    }
}

/* Whether the caller must (re)register: no region, a region that ends before
 * `end`, or one mapped with on-demand paging when that is not wanted. */
static inline int __remap_mem_region(qrv_mem_region_t *region, const qrv_registered_mm_t *reg_mm,
                                     void *end, int use_odp)
{
    return (region == nullptr) || (region->end < end) ||
           (!use_odp && (qrv_get_region_mapping(reg_mm, region)->use_count & QRV_MM_MAPPING_ODP));
}

/* The use count in the low bits of a mapping's use_count, below its state bits. */
#define QRV_MM_MAPPING_USE_COUNT_MASK (QRV_MM_MAPPING_ODP - 1)

/*
 * A region covering [address, address + length) whose mapping for reg_mm is
 * valid, or null; takes no reference. A missing region is created only when
 * the context maps on demand (or on-demand paging is asked and allowed) and
 * holds fewer than MEM_MAX_MAPPED_REGS regions; an unregistered range is
 * registered only once it has been asked for often enough that the
 * registration pays off (use count x length reaching hard_zcopy_thresh).
 */
static inline qrv_mem_region_t *qrv_mem_find_mapped_region(qrv_h context, void *address,
                                                           size_t length,
                                                           qrv_registered_mm_t *reg_mm,
                                                           size_t hard_zcopy_thresh, int use_odp)
{
    void *end = (char *)address + length;
    qrv_mem_region_t *region;
    qrv_mm_mapping_t *mapping;

    qrv_mem_purge(context);
    region = qrv_mem_region_lookup(context, address);
    if (__remap_mem_region(region, reg_mm, end, use_odp)) {
        if (!(context->opts.mem.on_demand_map || (use_odp && context->opts.mem.enable_odp)) ||
            (context->mem.regs_count >= context->opts.mem.max_mapped_regs)) {
            return nullptr;
        }
        if (qrv_mem_region_new(context, address, length, 1, 0, &region) != QRV_OK) {
            return nullptr;
        }
    }

    qrv_assert_always(address >= region->start);
    qrv_assert_always((char *)address + length <= (char *)region->end);

    mapping = qrv_get_region_mapping(reg_mm, region);
    if (mapping->use_count & QRV_MM_MAPPING_VALID) {
        return region;
    }
    if (mapping->use_count & QRV_MM_MAPPING_FAILED) {
        return nullptr;
    }

    ++mapping->use_count;
    if ((mapping->use_count & QRV_MM_MAPPING_USE_COUNT_MASK) * length < hard_zcopy_thresh) {
        return nullptr;
    }
    qrv_mem_stat_add(&context->mem, QRV_MEM_STATS_ON_DEMAND_MAP, 1);
    return qrv_mem_region_map(context, region, reg_mm, use_odp);
}

#endif
