/*
 * Memory regions of a context: registry of memory managers, region life,
 * allocation through the MEM_ALLOC chain, deferred unmaps and the public
 * mapping calls.
 */
#include "qrv/core/mem.h"

#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/shm.h>

#include <atomic>
#include <climits>

#include <qrv/api/qrv_req.h>
#include "qrv/core/async.h"
#include "qrv/core/mem_lookup.h"
#include "qrv/core/pgtable.h"
#include "qrv/core/qrv.h"
#include "qrv/util/debug/log.h"
#include "qrv/util/debug/memtrack.h"
#include "qrv/util/sys/sys.h"

const qrv_mem_key_t qrv_empty_mem_key = {};

// Seventeen counter names, in the order of the QRV_MEM_STATS_* indices used in this file, from
// num_created through time_lookup_notfound.
QRV_STATS_CLASS_DEFINE(qrv_mem_stats_class, "mem", QRV_MEM_STATS_LAST,
                       "num_created", "num_destroyed", "max_regions", "created_size",
                       "destroyed_size", "peak_size", "allocated_bytes", "mapped_bytes", "merge",
                       "gc", "tlb_hit", "tlb_miss", "on_demand_map", "time_alloc", "time_map",
                       "time_lookup_found", "time_lookup_notfound");

// Turns an allocator into text for debug messages. The names follow the allocator values from libc
// at 0 to user at QRV_ALLOCATOR_USER, and any other value prints "?".
static const char *qrv_mem_allocator_name(int allocator)
{
    static const char *names[] = {"libc", "hugetlb", "cpages", "mmap", "sysv", "user"};

    return ((allocator >= 0) && (allocator <= QRV_ALLOCATOR_USER)) ? names[allocator] : "?";
}

// end is exclusive, so a region from 0x1000 to 0x3000 has a length of 0x2000 bytes.
static size_t qrv_mem_region_length(const qrv_mem_region_t *region)
{
    return (char *)region->end - (char *)region->start;
}

/* ---- Registry ---- */

qrv_registered_mm_t *qrv_find_registered_mm(qrv_h context, const char *name) noexcept
{
    qrv_registered_mm_t *reg_mm;

    // Linear search by name with strcmp. Returns the first match, or nullptr when no manager has
    // that name; qrv_register_mm uses this to refuse duplicate names.
    list_for_each(reg_mm, &context->mms, list) {
        if (!strcmp(reg_mm->mm->name, name)) {
            return reg_mm;
        }
    }
    return nullptr;
}

// Appends a manager and gives it the next slice of each region's mapping area and of the memory
// key. Offsets add up: if managers with mapping sizes 16 and 8 sit at offsets 0 and 16, the next
// one starts at 24. A duplicate name fails with INVALID_PARAM.
qrv_error_t qrv_register_mm(qrv_h context, const qrv_mm_t *mm) noexcept
{
    qrv_registered_mm_t *reg_mm, *last;
    size_t map_obj_offset = 0, mem_key_offset = 0;

    if (qrv_find_registered_mm(context, mm->name) != nullptr) {
        qrv_error("mm %p is already registered", mm);
        return QRV_ERR_INVALID_PARAM;
    }

    /* Every key slice is written into the application's 48-byte key: a
     * manager that does not fit must never be registered, in any build. */
    qrv_assert_always(mm->mem_key_size <= 24);
    // A full registry aborts in every build instead of returning an error. So does a key slice
    // that would run past QRV_MEM_KEY_SIZE, which is checked below.
    qrv_assert_always(list_length(&context->mms) < QRV_MEM_MAX_MMS);

    reg_mm = (qrv_registered_mm_t *)qrv_calloc(1, sizeof(*reg_mm), "memory manager");
    if (reg_mm == nullptr) {
        return QRV_ERR_NO_MEMORY;
    }

    // The tail's offset plus its size is the first free byte, because each new manager is linked
    // as the new tail. With no managers, both offsets stay 0.
    if (!list_is_empty(&context->mms)) {
        last           = list_tail_elem(&context->mms, qrv_registered_mm_t, list);
        map_obj_offset = last->map_obj_offset + last->mm->map_obj_size;
        mem_key_offset = last->mem_key_offset + last->mm->mem_key_size;
    }
    qrv_assert_always(mem_key_offset + mm->mem_key_size <= QRV_MEM_KEY_SIZE);

    reg_mm->mm             = mm;
    reg_mm->map_obj_offset = map_obj_offset;
    reg_mm->mem_key_offset = mem_key_offset;
    list_insert_before(&context->mms, &reg_mm->list);
    qrv_debug("registered mm %s: mapping at %zu, key slice at %zu", mm->name, map_obj_offset,
              mem_key_offset);
    return QRV_OK;
}

// Matches by pointer, not by name. The remaining managers keep their offsets, so the layout of
// existing region records does not change.
void qrv_unregister_mm(qrv_h context, const qrv_mm_t *mm) noexcept
{
    qrv_registered_mm_t *reg_mm, *tmp;

    list_for_each_safe(reg_mm, tmp, &context->mms, list) {
        if (reg_mm->mm == mm) {
            list_del(&reg_mm->list);
            qrv_free(reg_mm);
        }
    }
}

void qrv_mm_list_all(qrv_h context, qrv_mm_list_t *list) noexcept
{
    qrv_registered_mm_t *reg_mm;

    // The count is reset first, so the list holds only the managers registered right now, in
    // registration order.
    list->count = 0;
    list_for_each(reg_mm, &context->mms, list) {
        list->mms[list->count++] = reg_mm;
    }
}

/* ---- Region records ---- */

static size_t qrv_mem_region_size(qrv_h context)
{
    qrv_registered_mm_t *last;

    // A record is the region header followed by every manager's mapping object, at the offsets
    // chosen when each manager registered. With no managers it is just the header.
    if (list_is_empty(&context->mms)) {
        return sizeof(qrv_mem_region_t);
    }
    last = list_tail_elem(&context->mms, qrv_registered_mm_t, list);
    return sizeof(qrv_mem_region_t) + last->map_obj_offset + last->mm->map_obj_size;
}

qrv_mem_region_t *qrv_mem_region_create(qrv_h context) noexcept
{
    qrv_mem_region_t *region;

    /* Zeroed whole: every mapping object starts in state 0 with no stale
     * bytes, since key slices are copied from them to other processes. */
    region = (qrv_mem_region_t *)qrv_calloc(1, qrv_mem_region_size(context), "memory region");
    if (region == nullptr) {
        return nullptr;
    }
    // Counts records rather than mapped regions. Each path that frees a record decrements it:
    // qrv_mem_region_destroy, and the failed-allocation exit of __qrv_mm_alloc.
    ++context->mem.regs_count;
    return region;
}

/* The maxima follow the live count and size: created minus destroyed. */
static void qrv_mem_stats_created(qrv_h context, qrv_mem_region_t *region)
{
    qrv_stats_node_t *stats = context->mem.stats;

    qrv_mem_stat_add(&context->mem, QRV_MEM_STATS_NUM_CREATED, 1);
    qrv_mem_stat_add(&context->mem, QRV_MEM_STATS_CREATED_SIZE, qrv_mem_region_length(region));
    // Only when stats are compiled in and the node exists. For example, 5 created and 2 destroyed
    // raises max_regions to 3 if it was lower.
    if (QRV_ENABLE_STATS && (stats != nullptr)) {
        QRV_STATS_MAX_COUNTER(stats, QRV_MEM_STATS_MAX_REGIONS,
                              stats->counters[QRV_MEM_STATS_NUM_CREATED] -
                                      stats->counters[QRV_MEM_STATS_NUM_DESTROYED]);
        QRV_STATS_MAX_COUNTER(stats, QRV_MEM_STATS_PEAK_SIZE,
                              stats->counters[QRV_MEM_STATS_CREATED_SIZE] -
                                      stats->counters[QRV_MEM_STATS_DESTROYED_SIZE]);
    }
}

// Teardown runs in this order: counters, local unmapping, returning the memory to whoever
// allocated it, then freeing the record.
void qrv_mem_region_destroy(qrv_h context, qrv_mem_region_t *region) noexcept
{
    qrv_registered_mm_t *reg_mm;
    qrv_mm_mapping_t *mapping;
    qrv_time_t start;

    qrv_trace("destroy region %s", qrv_mem_region_desc(context, region));
    qrv_mem_stat_add(&context->mem, QRV_MEM_STATS_NUM_DESTROYED, 1);
    qrv_mem_stat_add(&context->mem, QRV_MEM_STATS_DESTROYED_SIZE, qrv_mem_region_length(region));

    // Unmaps every mapping except the allocating manager's. That mapping is released together with
    // the memory by the free callback below.
    __qrv_mm_unmap_local(context, region);
    // Callers must drop every reference and take the region out of the page table first;
    // qrv_mem_region_remove does both before it calls this.
    qrv_assertv(region->refcount == 0, "region %s", qrv_mem_region_short_desc(region));
    qrv_assert(!(region->flags & QRV_MEM_REGION_FLAG_PGTABLE));

    /* The memory goes back to whoever allocated it. */
    list_for_each(reg_mm, &context->mms, list) {
        mapping = qrv_get_region_mapping(reg_mm, region);
        // VALID|ALLOCATED is set only by __qrv_mm_alloc, on the manager that produced the memory.
        // That manager frees it, and the jump skips the library's own release.
        if ((mapping->use_count & (QRV_MM_MAPPING_VALID | QRV_MM_MAPPING_ALLOCATED)) ==
            (QRV_MM_MAPPING_VALID | QRV_MM_MAPPING_ALLOCATED)) {
            start = qrv_mem_stat_time_start(&context->mem);
            reg_mm->mm->free(context, (qrv_allocator_t)region->allocator, region->start, mapping);
            qrv_mem_stat_time_add(&context->mem, QRV_MEM_STATS_TIME_ALLOC, start);
            goto out_free;
        }
    }

    // Otherwise the allocator recorded by __qrv_mm_alloc chooses the release. Hugetlb and System V
    // share the segment free, and mmap needs the length, which matches the mapped size because end
    // was set from the rounded length.
    switch (region->allocator) {
    case QRV_ALLOCATOR_LIBC:
        qrv_memtrack_free(region->start);
        break;
    case QRV_ALLOCATOR_HUGETLB:
    case QRV_ALLOCATOR_SYSV:
        qrv_sysv_free(region->start);
        break;
    case QRV_ALLOCATOR_MMAP:
        if (qrv_memtrack_munmap(region->start, qrv_mem_region_length(region)) != 0) {
            qrv_warn("failed to unmap %p..%p: %m", region->start, region->end);
        }
        break;
    default:
        break; /* the application's memory */
    }

out_free:
    qrv_free(region);
    --context->mem.regs_count;
}

// Takes a region out of lookup. A locked region is refused with a warning. Any other region leaves
// the page table and is destroyed at once if unreferenced, or else is counted as stale.
void qrv_mem_region_remove(qrv_h context, qrv_mem_region_t *region) noexcept
{
    if (region->flags & QRV_MEM_REGION_FLAG_LOCKED) {
        qrv_warn("cannot destroy a locked region %s", qrv_mem_region_short_desc(region));
        return;
    }

    if (!(region->flags & QRV_MEM_REGION_FLAG_PGTABLE)) {
        return; /* already stale: its last put destroys it */
    }

    qrv_mem_region_pgtable_remove(&context->mem, region);
    if (region->refcount == 0) {
        qrv_mem_region_destroy(context, region);
    } else {
        qrv_debug("region %s becoming stale", qrv_mem_region_short_desc(region));
        // qrv_mem_cleanup warns about any regions still counted here.
        ++context->mem.stale_count;
    }
}

void qrv_mem_region_lock(qrv_mem_region_t *region) noexcept
{
    // Locking twice aborts in every build. The lock holds one reference, so a removal cannot
    // destroy the region while it is locked.
    qrv_assert_always(!(region->flags & QRV_MEM_REGION_FLAG_LOCKED));
    region->flags |= QRV_MEM_REGION_FLAG_LOCKED;
    qrv_mem_region_hold(region);
}

void qrv_mem_region_unlock(qrv_h context, qrv_mem_region_t *region) noexcept
{
    qrv_assert_always(region->flags & QRV_MEM_REGION_FLAG_LOCKED);
    // The APP mark is cleared together with the lock. The put then drops the lock's reference and
    // may destroy the region if it had already become stale.
    region->flags &= ~(QRV_MEM_REGION_FLAG_LOCKED | QRV_MEM_REGION_FLAG_APP);
    qrv_mem_region_put(context, region);
}

/* ---- Overlap and new regions ---- */

/*
 * Makes room for [*start_p, *end_p): fails if a locked region overlaps it,
 * else removes every overlapping region. With `expand`, the range grows over
 * the removed regions whose memory is still mapped read-write.
 */
static qrv_error_t qrv_mem_check_existing_regions(qrv_h context, void **start_p, void **end_p,
                                                  int expand, int *atomic_access_p)
{
    qrv_mem_region_t *region, *tmp;
    list_link_t found;
    unsigned prot;
    int locked = 0;

    // Queued unmaps are applied first, so a range the application has already released does not
    // count as an overlap.
    qrv_mem_purge(context);

    list_head_init(&found);
    qrv_mem_regions_search(&context->mem, (unsigned long)*start_p, (unsigned long)*end_p, &found);

    // Every overlap is checked for a lock before any is removed, so a refusal leaves the cache
    // unchanged.
    list_for_each(region, &found, list) {
        if (region->flags & QRV_MEM_REGION_FLAG_LOCKED) {
            qrv_trace("found overlap of new region %p..%p with existing locked region %s",
                      *start_p, *end_p, qrv_mem_region_short_desc(region));
            locked = 1;
        }
    }
    if (locked) {
        return QRV_ERR_ALREADY_EXISTS;
    }

    list_for_each_safe(region, tmp, &found, list) {
        list_del(&region->list);
        if (expand) {
            // The pages are checked again instead of relying on the region record, so memory that
            // was unmapped or made read-only is removed but not merged.
            prot = qrv_get_mem_prot(region->start, region->end);
            if ((prot & (QRV_MEM_PROT_READ | QRV_MEM_PROT_WRITE)) ==
                (QRV_MEM_PROT_READ | QRV_MEM_PROT_WRITE)) {
                // Example: a new range 0x2000..0x3000 overlapping a read-write region
                // 0x1000..0x2800 grows to 0x1000..0x3000. The atomic-access flag is also carried
                // over.
                qrv_debug("merge %p..%p with %p..%p", *start_p, *end_p, region->start,
                          region->end);
                *start_p = qrv_min(*start_p, region->start);
                *end_p   = qrv_max(*end_p, region->end);
                if (region->flags & QRV_MEM_REGION_ATOMIC_ACCESS) {
                    *atomic_access_p = 1;
                }
                qrv_mem_stat_add(&context->mem, QRV_MEM_STATS_MERGE, 1);
            }
        }
        // Each overlap is removed whether or not it was merged. A referenced overlap turns stale
        // and stays alive until its last put.
        qrv_mem_region_remove(context, region);
    }
    return QRV_OK;
}

// Registers application memory. Overlaps are cleared, or merged when allow_expand is set, and then
// a USER record is added to the page table. No manager maps it here.
qrv_error_t qrv_mem_region_new(qrv_h context, void *address, size_t length, int allow_expand,
                               int atomic_access, qrv_mem_region_t **region_p) noexcept
{
    void *start = address, *end = (char *)address + length;
    qrv_mem_region_t *region;
    qrv_error_t status;

    qrv_trace("track address %p length %zu", address, length);
    // The range must be non-empty and must not wrap around; qrv_mem_map checks both before it
    // calls this.
    qrv_assert(end > start);

    status = qrv_mem_check_existing_regions(context, &start, &end, allow_expand, &atomic_access);
    if (status != QRV_OK) {
        return status;
    }

    region = qrv_mem_region_create(context);
    if (region == nullptr) {
        return QRV_ERR_NO_MEMORY;
    }

    // USER makes qrv_mem_region_destroy release nothing, because the memory belongs to the
    // application.
    region->allocator = QRV_ALLOCATOR_USER;
    region->start     = start;
    region->end       = end;
    if (atomic_access) {
        region->flags |= QRV_MEM_REGION_ATOMIC_ACCESS;
    }
    qrv_mem_region_pgtable_add(&context->mem, region);
    qrv_mem_stats_created(context, region);
    *region_p = region;
    return QRV_OK;
}

/* ---- Mappings ---- */

static void qrv_mm_mapping_set_state(qrv_mm_mapping_t *mapping, uint32_t state)
{
    // Replaces only the four state bits and keeps the rest of use_count. A mapping moved from
    // FAILED to VALID loses FAILED and keeps its other bits.
    mapping->use_count = (mapping->use_count & ~(QRV_MM_MAPPING_VALID | QRV_MM_MAPPING_FAILED |
                                                 QRV_MM_MAPPING_ALLOCATED | QRV_MM_MAPPING_ODP)) |
                         state;
}

qrv_error_t __qrv_mem_region_map_with_mm(qrv_h context, qrv_mem_region_t *region,
                                         qrv_registered_mm_t *reg_mm, int use_odp) noexcept
{
    qrv_mm_mapping_t *mapping = qrv_get_region_mapping(reg_mm, region);
    qrv_error_t status;
    qrv_time_t start;

    // Only VALID is forbidden, so a mapping left FAILED by an earlier attempt may be tried again.
    qrv_assert(!(mapping->use_count & QRV_MM_MAPPING_VALID));

    start  = qrv_mem_stat_time_start(&context->mem);
    status = reg_mm->mm->map_local(context, region->start, qrv_mem_region_length(region), mapping,
                                   use_odp, !!(region->flags & QRV_MEM_REGION_ATOMIC_ACCESS));
    qrv_mem_stat_time_add(&context->mem, QRV_MEM_STATS_TIME_MAP, start);
    if (status != QRV_OK) {
        qrv_debug("failed to map on %s", reg_mm->mm->name);
        // The FAILED mark makes qrv_mem_region_desc show "map failed". Because the mapping is not
        // VALID, unmapping passes it by.
        qrv_mm_mapping_set_state(mapping, QRV_MM_MAPPING_FAILED);
        return status;
    }

    qrv_mm_mapping_set_state(mapping, QRV_MM_MAPPING_VALID | (use_odp ? QRV_MM_MAPPING_ODP : 0));
    qrv_trace("map region %s", qrv_mem_region_desc(context, region));
    return QRV_OK;
}

void __qrv_mm_unmap_local(qrv_h context, qrv_mem_region_t *region) noexcept
{
    qrv_registered_mm_t *reg_mm;
    qrv_mm_mapping_t *mapping;
    qrv_time_t start;

    list_for_each(reg_mm, &context->mms, list) {
        mapping = qrv_get_region_mapping(reg_mm, region);
        // The allocating manager's mapping is skipped, because its memory and mapping are released
        // together by qrv_mem_region_destroy.
        if ((mapping->use_count & QRV_MM_MAPPING_VALID) &&
            !(mapping->use_count & QRV_MM_MAPPING_ALLOCATED)) {
            start = qrv_mem_stat_time_start(&context->mem);
            reg_mm->mm->unmap(context, mapping);
            qrv_mem_stat_time_add(&context->mem, QRV_MEM_STATS_TIME_MAP, start);
            // Clears VALID and ODP and leaves every other bit, so the mapping reads as "unmapped".
            mapping->use_count &= ~(QRV_MM_MAPPING_VALID | QRV_MM_MAPPING_ODP);
        }
    }
}

// Maps the region on each listed manager except the allocating one, whose alloc call already
// mapped it. UNSUPPORTED is tolerated. Any other error unmaps the region's non-allocating mappings
// and is returned.
qrv_error_t __qrv_mm_map_local(qrv_h context, qrv_mem_region_t *region,
                               const qrv_mm_list_t *mm_list, qrv_registered_mm_t *allocated_mm,
                               int use_odp) noexcept
{
    qrv_error_t status;
    unsigned i;

    for (i = 0; i < mm_list->count; ++i) {
        if (mm_list->mms[i] == allocated_mm) {
            continue;
        }
        status = __qrv_mem_region_map_with_mm(context, region, mm_list->mms[i], use_odp);
        if (status == QRV_ERR_UNSUPPORTED) {
            continue; /* this manager cannot map it: its mapping stays FAILED */
        } else if (status != QRV_OK) {
            __qrv_mm_unmap_local(context, region);
            return status;
        }
    }
    return QRV_OK;
}

qrv_mem_region_t *qrv_mem_region_map(qrv_h context, qrv_mem_region_t *region,
                                     qrv_registered_mm_t *reg_mm, int use_odp) noexcept
{
    qrv_registered_mm_t *other;
    unsigned prot;
    int was_mapped = 0;

    // If the pages are no longer read-write, the region is removed and nullptr is returned, so a
    // caller never maps memory that has gone away.
    prot = qrv_get_mem_prot(region->start, region->end);
    if ((prot & (QRV_MEM_PROT_READ | QRV_MEM_PROT_WRITE)) !=
        (QRV_MEM_PROT_READ | QRV_MEM_PROT_WRITE)) {
        qrv_debug("region %s became invalid", qrv_mem_region_short_desc(region));
        qrv_mem_region_remove(context, region);
        return nullptr;
    }

    // was_mapped records whether any manager already held a valid mapping. mapped_bytes then
    // counts a region's bytes once, however many managers map it.
    list_for_each(other, &context->mms, list) {
        if (qrv_get_region_mapping(other, region)->use_count & QRV_MM_MAPPING_VALID) {
            was_mapped = 1;
        }
    }

    if (__qrv_mem_region_map_with_mm(context, region, reg_mm, use_odp) != QRV_OK) {
        return nullptr;
    }
    if (!was_mapped) {
        qrv_mem_stat_add(&context->mem, QRV_MEM_STATS_MAPPED_BYTES, qrv_mem_region_length(region));
    }
    return region;
}

/* ---- Allocation ---- */

/* The allocators of the library itself, tried when no manager objected.
 * QRV_OK with *address_p set, or the error to remember. */
static qrv_error_t qrv_mem_builtin_alloc(qrv_allocator_t allocator, size_t *length_p,
                                         void **address_p, const char *alloc_name,
                                         unsigned origin)
{
    qrv_error_t status;
    void *address;
    size_t length;
    int shmid;

    switch (allocator) {
    case QRV_ALLOCATOR_LIBC:
        address = qrv_memtrack_malloc(*length_p, alloc_name, origin);
        if (address == nullptr) {
            qrv_debug("Failed to allocate with malloc(), falling back");
            // Failures of malloc and mmap return UNSUPPORTED, which the caller never keeps as its
            // error. A System V error is returned as it is, and the caller keeps it.
            return QRV_ERR_UNSUPPORTED;
        }
        *address_p = address;
        return QRV_OK;
    case QRV_ALLOCATOR_HUGETLB:
    case QRV_ALLOCATOR_SYSV:
        length = *length_p;
        // qrv_sysv_alloc can change the length. The new value is passed back so that the region
        // covers the whole segment.
        status = qrv_sysv_alloc(&length, address_p,
                                (allocator == QRV_ALLOCATOR_HUGETLB) ? SHM_HUGETLB : 0, &shmid);
        if (status != QRV_OK) {
            qrv_debug((allocator == QRV_ALLOCATOR_HUGETLB) ?
                      "Failed to allocate with hugetlb, falling back" :
                      "Failed to allocate with system V, falling back");
            return status;
        }
        *length_p = length;
        return QRV_OK;
    case QRV_ALLOCATOR_MMAP:
        // Rounded up to whole pages: with 4096-byte pages, a request of 5000 bytes maps 8192.
        length  = qrv_align_up(*length_p, qrv_get_page_size());
        address = qrv_memtrack_mmap(nullptr, length, PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0, alloc_name, origin);
        if (address == MAP_FAILED) {
            qrv_debug("Failed to allocate with mmap(ANON): %m, falling back");
            return QRV_ERR_UNSUPPORTED;
        }
        *length_p  = length;
        *address_p = address;
        return QRV_OK;
    default:
        return QRV_ERR_UNSUPPORTED; /* contiguous pages: only a manager has them */
    }
}

// Tries each configured allocator in order. For each one, every listed manager is asked first; if
// no manager returned a hard error, the library's own allocator is tried. The first success wins.
// Overlaps are then cleared, the other managers map the memory, and the region enters the page
// table.
qrv_error_t __qrv_mm_alloc(qrv_h context, size_t length, const qrv_mm_list_t *mm_list,
                           int use_odp, qrv_mem_region_t **region_p, const char *alloc_name,
                           unsigned origin) noexcept
{
    const qrv_context_opts_t *opts = &context->opts;
    qrv_registered_mm_t *allocated_mm = nullptr;
    qrv_error_t status, last_error = QRV_ERR_NO_MEMORY;
    qrv_allocator_t allocator = QRV_ALLOCATOR_LIBC;
    qrv_mm_mapping_t *mapping;
    qrv_mem_region_t *region;
    void *address = nullptr;
    size_t alloc_length;
    qrv_time_t start;
    unsigned i, j;
    int fallback;

    qrv_mem_purge(context);

    // The record exists before any allocation, so a manager's alloc can fill in its mapping object
    // inside it.
    region = qrv_mem_region_create(context);
    if (region == nullptr) {
        return QRV_ERR_NO_MEMORY;
    }

    // Requests below 8 bytes are raised to 8, so a zero length still gives end > start.
    length = qrv_max(length, 8ul);
    for (i = 0; i < opts->mem.allocators.count; ++i) {
        allocator = opts->mem.allocators.allocs[i];
        fallback  = 1;

        for (j = 0; j < mm_list->count; ++j) {
            qrv_registered_mm_t *reg_mm = mm_list->mms[j];

            mapping      = qrv_get_region_mapping(reg_mm, region);
            alloc_length = length;
            start        = qrv_mem_stat_time_start(&context->mem);
            status       = reg_mm->mm->alloc(context, allocator, &alloc_length, &address,
                                             mapping, alloc_name, origin);
            qrv_mem_stat_time_add(&context->mem, QRV_MEM_STATS_TIME_ALLOC, start);
            if (status == QRV_OK) {
                qrv_mm_mapping_set_state(mapping, QRV_MM_MAPPING_VALID | QRV_MM_MAPPING_ALLOCATED |
                                                  (use_odp ? QRV_MM_MAPPING_ODP : 0));
                allocated_mm = reg_mm;
                length       = alloc_length;
                goto allocated;
            } else if (status == QRV_ERR_UNSUPPORTED) {
                qrv_debug("Failed to allocate with %s (%s), falling back", reg_mm->mm->name,
                          qrv_mem_allocator_name(allocator));
            } else {
                qrv_debug("Failed to allocate with %s (%s): %s, no fall back", reg_mm->mm->name,
                          qrv_mem_allocator_name(allocator), qrv_error_string(status));
                last_error = status;
                fallback   = 0;
            }
        }

        if (fallback) {
            alloc_length = length;
            status = qrv_mem_builtin_alloc(allocator, &alloc_length, &address, alloc_name, origin);
            if (status == QRV_OK) {
                length = alloc_length;
                goto allocated;
            } else if (((allocator == QRV_ALLOCATOR_HUGETLB) ||
                        (allocator == QRV_ALLOCATOR_SYSV)) &&
                       (status != QRV_ERR_UNSUPPORTED)) {
                last_error = status;
            }
        }
    }

    /* Nothing allocated: the record goes, and no longer counts. */
    qrv_free(region);
    --context->mem.regs_count;
    // NO_MEMORY, unless a hard error was recorded along the way.
    return last_error;

allocated:
    region->start     = address;
    region->end       = (char *)address + length;
    region->allocator = allocator;
    qrv_trace("allocated with %s: %s", qrv_mem_allocator_name(allocator),
              qrv_mem_region_short_desc(region));

    // Fresh memory can still overlap stale records of a reused range; those are removed, and a
    // locked overlap fails the call. With expand 0, fallback serves only as the atomic-access
    // output and is never set.
    status = qrv_mem_check_existing_regions(context, &region->start, &region->end, 0, &fallback);
    if (status != QRV_OK) {
        qrv_error("Failed to add memory region %s - it overlaps with existing regions",
                  qrv_mem_region_short_desc(region));
        // The region is not yet in the page table, as destroy requires. The memory goes back
        // through the allocating manager or the built-in release.
        qrv_mem_region_destroy(context, region);
        return status;
    }

    status = __qrv_mm_map_local(context, region, mm_list, allocated_mm, use_odp);
    if (status != QRV_OK) {
        qrv_error("Failed to map memory region %s", qrv_mem_region_short_desc(region));
        qrv_mem_region_destroy(context, region);
        return status;
    }

    qrv_mem_region_pgtable_add(&context->mem, region);
    qrv_mem_stats_created(context, region);
    // Counts the length actually obtained, which may be larger than requested after page or
    // segment rounding.
    qrv_mem_stat_add(&context->mem, QRV_MEM_STATS_ALLOCATED_BYTES, length);
    *region_p = region;
    return QRV_OK;
}

// Allocation for the library's own use: at most one manager and no ODP. The region is returned
// locked, so it lasts until qrv_mem_region_free.
qrv_mem_region_t *qrv_mem_region_alloc(qrv_h context, size_t length, qrv_registered_mm_t *reg_mm,
                                       const char *alloc_name, unsigned origin) noexcept
{
    // With no manager given, the list is empty and only the built-in allocators are tried.
    qrv_mm_list_t mm_list = {};
    qrv_mem_region_t *region;

    if (reg_mm != nullptr) {
        mm_list.mms[mm_list.count++] = reg_mm;
    }
    if (__qrv_mm_alloc(context, length, &mm_list, 0, &region, alloc_name, origin) != QRV_OK) {
        return nullptr;
    }
    qrv_mem_region_lock(region);
    return region;
}

// Unlocking drops the lock's reference. The removal then destroys the region at once, or leaves it
// stale while other references remain.
void qrv_mem_region_free(qrv_h context, qrv_mem_region_t *region) noexcept
{
    qrv_mem_region_unlock(context, region);
    qrv_mem_region_remove(context, region);
}

/* ---- Unmapping and the deferred list ---- */

qrv_error_t qrv_mem_unmap_internal(qrv_h context, void *address, size_t length,
                                   int unlock) noexcept
{
    qrv_mem_region_t *region, *tmp;
    unsigned long from = (unsigned long)address;
    unsigned long to   = from + length;
    list_link_t found;

    qrv_trace("unmap address %p length %zu%s", address, length, unlock ? " unlock" : "");

    list_head_init(&found);
    // from + length overflowed, so the search is clamped at the highest address.
    if (to < from) {
        to = ~0ul; /* the range runs to the top of the address space */
    }
    qrv_mem_regions_search(&context->mem, from, to, &found);
    // NO_ELEM when no region overlaps; a deferred unmap through __qrv_mem_purge ignores this
    // result.
    if (list_is_empty(&found)) {
        return QRV_ERR_NO_ELEM;
    }

    list_for_each_safe(region, tmp, &found, list) {
        list_del(&region->list);
        // With unlock set, locked regions are unlocked first so that the removal goes through.
        // Without it, qrv_mem_region_remove refuses them with a warning.
        if (unlock && (region->flags & QRV_MEM_REGION_FLAG_LOCKED)) {
            qrv_mem_region_unlock(context, region);
        }
        qrv_mem_region_remove(context, region);
    }
    return QRV_OK;
}

void __qrv_mem_purge(qrv_h context) noexcept
{
    qrv_mem_context_t *mem = &context->mem;
    qrv_mem_gc_entry_t *entry, *tmp;
    list_link_t local;

    // Entries move to a local list under the spin lock, are processed without the lock, and go
    // back to the pool under the lock. The loop repeats until one pass finds the queue empty,
    // which catches entries queued in the meantime.
    for (;;) {
        list_head_init(&local);
        qrv_spin_lock(&mem->gc_lock);
        list_splice_tail(&local, &mem->gc_list);
        list_head_init(&mem->gc_list);
        // An atomic store, because qrv_mem_unmap raises the count with an atomic add.
        std::atomic_ref<unsigned>(mem->gc_count).store(0, std::memory_order_relaxed);
        qrv_spin_unlock(&mem->gc_lock);

        if (list_is_empty(&local)) {
            return;
        }

        /* Without the lock: other threads may queue more meanwhile. */
        list_for_each(entry, &local, list) {
            // unlock is set, so a deferred unmap also releases regions that qrv_mem_map locked.
            qrv_mem_unmap_internal(context, entry->address, entry->length, 1);
            qrv_mem_stat_add(mem, QRV_MEM_STATS_GC, 1);
        }

        qrv_spin_lock(&mem->gc_lock);
        // Returned under the lock, because qrv_mem_unmap takes entries from the same pool while
        // holding it.
        list_for_each_safe(entry, tmp, &local, list) {
            qrv_mpool_put(entry);
        }
        qrv_spin_unlock(&mem->gc_lock);
    }
}

/* Whether this thread may take the async block for an unmap. Only thread
 * mode's lock excludes other threads; the block of signal and poll modes is
 * a plain counter of the creating thread (or nothing), so another thread
 * that "took" it would run concurrently with the owner. */
static int qrv_mem_unmap_may_block(qrv_h context)
{
    return (context->async.mode == QRV_ASYNC_MODE_THREAD) ||
           pthread_equal(pthread_self(), context->async.main_thread);
}

/* ---- Public calls ---- */

/*
 * The async block of signal and poll modes keeps the background work out, but
 * not a second application thread: two threads inside the region cache at
 * once, a use the library does not allow, would corrupt it silently. The
 * public calls mark it in use, and a call that finds it so is refused.
 */
static int qrv_mem_try_enter(qrv_h context)
{
    int expected = 0;

    // A single 0-to-1 exchange. Acquire pairs with the release store in qrv_mem_leave, so the next
    // holder sees the previous holder's changes to the region cache.
    return std::atomic_ref<int>(context->mem.busy)
        .compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                 std::memory_order_relaxed);
}

static int qrv_mem_enter(qrv_h context, const char *func)
{
    if (!qrv_mem_try_enter(context)) {
        qrv_error("%s() called while another thread uses the memory regions of context %p",
                  func, (void *)context);
        return 0;
    }
    return 1;
}

static void qrv_mem_leave(qrv_h context)
{
    std::atomic_ref<int>(context->mem.busy).store(0, std::memory_order_release);
}

// With *address_p set, registers the application's range. With *address_p nullptr, allocates
// *length_p bytes and returns the real address and length. Either way, every manager maps the
// region and it is locked with the APP mark until it is unmapped.
qrv_error_t qrv_mem_map(qrv_h context, void **address_p, size_t *length_p, int flags,
                        qrv_mem_key_t *remote_mkey, size_t offset) noexcept
{
    qrv_mem_region_t *region;
    qrv_mm_list_t all_mms;
    qrv_error_t status;
    int use_odp;

    if ((address_p == nullptr) || (length_p == nullptr)) {
        return QRV_ERR_INVALID_PARAM;
    }

    qrv_trace_func("*address_p=%p, *length_p=%zu, flags=%d, remote_mkey=%p offset=%zu",
                   *address_p, *length_p, flags, remote_mkey, offset);
    // ODP is used only when the context option is enabled and the caller asks for it.
    use_odp = context->opts.mem.enable_odp && (flags & QRV_MEM_MAP_ODP_REG);

    // The async block is taken first and the busy flag second; every exit releases them in reverse
    // order.
    qrv_async_block(&context->async);
    if (!qrv_mem_enter(context, __func__)) {
        qrv_async_unblock(&context->async);
        return QRV_ERR_BUSY;
    }

    if (remote_mkey != nullptr) {
        status = QRV_ERR_UNSUPPORTED;
        goto out;
    }

    qrv_mm_list_all(context, &all_mms);
    if (*address_p != nullptr) {
        // A zero length returns OK with no region, and nothing is locked.
        if (*length_p == 0) {
            status = QRV_OK;
            goto out;
        }
        // Example: an address near the top of the address space plus a length that wraps to a low
        // value is refused here.
        if ((uintptr_t)*address_p + *length_p < (uintptr_t)*address_p) {
            status = QRV_ERR_INVALID_PARAM; /* the range wraps around */
            goto out;
        }

        status = qrv_mem_region_new(context, *address_p, *length_p, 0, 1, &region);
        if (status != QRV_OK) {
            goto out;
        }
        status = __qrv_mm_map_local(context, region, &all_mms, nullptr, use_odp);
        if (status != QRV_OK) {
            // The new record is unreferenced, so removing it destroys it at once.
            qrv_mem_region_remove(context, region);
            goto out;
        }
        qrv_mem_stat_add(&context->mem, QRV_MEM_STATS_MAPPED_BYTES, *length_p);
    } else {
        status = __qrv_mm_alloc(context, *length_p, &all_mms, use_odp, &region,
                                "user-allocated buffer", __LINE__);
        if (status != QRV_OK) {
            goto out;
        }
        *address_p = region->start;
        *length_p  = qrv_mem_region_length(region);
    }
    // The lock's reference keeps the region until an unmap with unlock, either immediate or
    // deferred.
    qrv_mem_region_lock(region);
    region->flags |= QRV_MEM_REGION_FLAG_APP;

out:
    qrv_mem_leave(context);
    qrv_async_unblock(&context->async);
    return status;
}

qrv_error_t qrv_mem_unmap(qrv_h context, void *address, size_t length, int flags) noexcept
{
    qrv_mem_context_t *mem = &context->mem;
    qrv_mem_gc_entry_t *entry;
    qrv_error_t status;

    // The unmap runs at once only when the caller did not ask for MARK_INVALID, this thread may
    // block, the async block is free, and no other thread is inside. Otherwise the range is queued
    // for the next purge. Queuing returns OK even when no region overlaps, so NO_ELEM can only
    // come from the immediate path.
    if (!(flags & QRV_MEM_UNMAP_MARK_INVALID) && qrv_mem_unmap_may_block(context) &&
        qrv_async_try_block(&context->async)) {
        if (qrv_mem_try_enter(context)) {
            // Earlier queued unmaps run first, so ranges are released in the order they were
            // requested.
            qrv_mem_purge(context);
            status = qrv_mem_unmap_internal(context, address, length, 1);
            qrv_mem_leave(context);
            qrv_async_unblock(&context->async);
            return status;
        }
        qrv_async_unblock(&context->async); /* in use: deferred like any other */
    }

    qrv_trace("mark invalid address %p length %zu", address, length);
    qrv_spin_lock(&mem->gc_lock);
    entry = (qrv_mem_gc_entry_t *)qrv_mpool_get(mem->gc_mpool);
    // An entry that cannot be taken from the pool aborts the process rather than losing the unmap.
    qrv_assert_always(entry != nullptr);
    entry->address = address;
    entry->length  = length;
    entry->flags   = (unsigned)flags;
    list_insert_before(&mem->gc_list, &entry->list);
    std::atomic_ref<unsigned>(mem->gc_count).fetch_add(1, std::memory_order_release);
    qrv_spin_unlock(&mem->gc_lock);
    return QRV_OK;
}

qrv_error_t qrv_mem_get_key(qrv_h context, void *address, qrv_mem_key_t *mkey) noexcept
{
    qrv_registered_mm_t *reg_mm;
    qrv_mem_region_t *region;
    qrv_error_t status;

    qrv_async_block(&context->async);
    if (!qrv_mem_enter(context, __func__)) {
        qrv_async_unblock(&context->async);
        return QRV_ERR_BUSY;
    }

    /* A deferred unmap of this range must not leave its old key behind. */
    qrv_mem_purge(context);
    region = qrv_mem_region_lookup(context, address);
    if (region == nullptr) {
        status = QRV_ERR_NO_ELEM;
        goto out;
    }

    /* The key goes to other processes: no byte of it may be left unwritten. */
    memset(mkey, 0, sizeof(*mkey));
    list_for_each(reg_mm, &context->mms, list) {
        // Each manager writes into its own slice of the key, at the offset chosen in
        // qrv_register_mm, so the slices never overlap.
        reg_mm->mm->get_mkey(context, qrv_get_region_mapping(reg_mm, region),
                             qrv_mem_get_mm_mkey(reg_mm, mkey));
    }
    status = QRV_OK;

out:
    qrv_mem_leave(context);
    qrv_async_unblock(&context->async);
    return status;
}

/* ---- Life of the cache ---- */

qrv_error_t qrv_mem_init(qrv_h context) noexcept
{
    qrv_mem_context_t *mem = &context->mem;
    qrv_error_t status;

    status = qrv_mpool_create("gc_entries", sizeof(qrv_mem_gc_entry_t), 0, 8, 1024, UINT_MAX,
                              nullptr, qrv_mpool_chunk_mmap, qrv_mpool_chunk_munmap, nullptr,
                              nullptr, &mem->gc_mpool);
    if (status != QRV_OK) {
        qrv_error("failed to create GC mpool");
        return status;
    }

    // The steps fail in order: pool, stats node, spin lock. The labels below undo only the steps
    // that succeeded, in reverse.
    status = qrv_stats_node_alloc(&mem->stats, &qrv_mem_stats_class, context->stats, "%s", "");
    if (status != QRV_OK) {
        goto err_destroy_mpool;
    }

    status = qrv_spinlock_init(&mem->gc_lock);
    if (status != QRV_OK) {
        goto err_free_stats;
    }

    list_head_init(&mem->gc_list);
    // Counters and flags are reset only after every step that can fail has succeeded.
    mem->gc_count    = 0;
    mem->busy        = 0;
    mem->stale_count = 0;
    mem->regs_count  = 0;
    qrv_mem_pgtable_init(mem);
    return QRV_OK;

err_free_stats:
    qrv_stats_node_free(mem->stats);
err_destroy_mpool:
    qrv_mpool_destroy(mem->gc_mpool);
    return status;
}

void qrv_mem_cleanup(qrv_h context) noexcept
{
    qrv_mem_context_t *mem = &context->mem;
    qrv_mem_region_t *region, *tmp;
    unsigned long from, to;
    unsigned leftover = 0;
    list_link_t found;

    // Queued unmaps run first, so the regions they would release are already gone before the
    // sweep.
    qrv_mem_purge(context);

    list_head_init(&found);
    qrv_mem_pgtable_window(mem, &from, &to);
    if (!qrv_mem_pgtable_is_empty(mem)) {
        // The window's upper bound is inclusive while the search's is exclusive, hence the +1. For
        // example, 0x1fff becomes 0x2000, except at the very top of the address space.
        qrv_mem_regions_search(mem, from, (to == ~0ul) ? to : to + 1, &found);
    }
    list_for_each_safe(region, tmp, &found, list) {
        list_del(&region->list);
        /* Mapped by the application and never unmapped: released here, or the
         * page table (and the memory it allocated) would outlive the context. */
        if (region->flags & QRV_MEM_REGION_FLAG_LOCKED) {
            // Each still-locked region is counted and unlocked, so that the removal can destroy
            // it.
            ++leftover;
            qrv_mem_region_unlock(context, region);
        }
        qrv_mem_region_remove(context, region);
    }
    if (leftover > 0) {
        qrv_warn("%u memory regions were still mapped and are released now", leftover);
    }

    // After the sweep the page table must be empty and back in its initial state.
    qrv_assert(qrv_mem_pgtable_is_empty(mem));
    qrv_assert(mem->pgtable.shift == 0);
    qrv_assert(mem->pgtable.value == 0);

    qrv_stats_node_free(mem->stats);
    if (mem->stale_count != 0) {
        qrv_warn("%zu stale regions were not released", mem->stale_count);
    }
    pthread_spin_destroy(&mem->gc_lock.lock);
    qrv_mpool_destroy(mem->gc_mpool);
}

/* ---- Texts ---- */

const char *qrv_mem_region_desc(qrv_h context, qrv_mem_region_t *region) noexcept
{
    // A static buffer: each call overwrites the text of the previous one, and all threads share
    // it.
    static char buf[200];
    qrv_registered_mm_t *reg_mm;
    qrv_mm_mapping_t *mapping;
    char *p = buf, *endp = buf + sizeof(buf);

    // For example "{ addr 0x1000 len 4096 ref 1 lt", where l means locked and t means in the page
    // table.
    p += snprintf(p, endp - p, "{ addr %p len %zu ref %u %c%c", region->start,
                  qrv_mem_region_length(region), (unsigned)region->refcount,
                  (region->flags & QRV_MEM_REGION_FLAG_LOCKED) ? 'l' : '-',
                  (region->flags & QRV_MEM_REGION_FLAG_PGTABLE) ? 't' : '-');
    list_for_each(reg_mm, &context->mms, list) {
        // snprintf returns the untruncated length, so p can pass the end after a cut. These checks
        // stop before anything more is written from there.
        if (p >= endp - 1) {
            break;
        }
        mapping = qrv_get_region_mapping(reg_mm, region);
        p += snprintf(p, endp - p, " %s <", reg_mm->mm->name);
        if (p >= endp - 1) {
            break;
        }
        if (mapping->use_count & QRV_MM_MAPPING_VALID) {
            // The manager writes its own description into the remaining space, and strlen moves p
            // past it.
            reg_mm->mm->mapping_desc(context, mapping, p, endp - p);
            p += strlen(p);
        } else {
            p += snprintf(p, endp - p, "%s",
                          (mapping->use_count & QRV_MM_MAPPING_FAILED) ? "map failed" : "unmapped");
        }
        if (p < endp - 1) {
            p += snprintf(p, endp - p, ">");
        }
    }
    if (p < endp - 1) {
        snprintf(p, endp - p, " }");
    }
    return buf;
}
