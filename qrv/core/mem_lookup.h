/*
 * Inline region look-up of the region cache, used on the data path by the
 * transports and the protocol layer.
 */
#ifndef QRV_CORE_MEM_LOOKUP_H_
#define QRV_CORE_MEM_LOOKUP_H_

#include "qrv/core/mem.h"
#include "qrv/core/pgtable.h"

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

#endif
