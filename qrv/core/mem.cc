/*
 * Memory regions of a context: registry of memory managers, region life,
 * allocation through the MEM_ALLOC chain, deferred unmaps and the public
 * mapping calls.
 */
#include "qrv/core/mem.h"

#include "qrv/util/debug/log.h"

const char *qrv_mem_stats_counter_names[QRV_MEM_STATS_LAST] = {
    "num_created",   "num_destroyed",   "max_regions",       "created_size",
    "destroyed_size", "peak_size",      "allocated_bytes",   "mapped_bytes",
    "merge",         "gc",              "tlb_hit",           "tlb_miss",
    "on_demand_map", "time_alloc",      "time_map",          "time_lookup_found",
    "time_lookup_notfound"};

void __qrv_mem_stat_add(qrv_mem_context_t *mem, unsigned counter, uint64_t value) noexcept
{
    /* The statistics tree does not give the region cache a node yet. */
    qrv_assert(counter < QRV_MEM_STATS_LAST);
    (void)mem;
    (void)value;
}
