/*
 * Radix page table of the region cache: insertion and removal of region
 * blocks, range search, slow look-up and dump.
 */
#include "qrv/core/pgtable.h"

#include <limits.h>
#include <string.h>

#include "qrv/util/debug/log.h"
#include "qrv/util/debug/memtrack.h"

/* The root may have to cover the whole address space, which takes a shift of
 * 66 (11 levels of 6 bits): plain shifts by 64 or more are undefined, so every
 * shift by a page-table level goes through these two. */
static inline unsigned long qrv_pt_shr(unsigned long value, unsigned shift)
{
    // Any shift of 64 or more gives 0, so with shift 66 and pgtable.value 0 every address matches
    // the root.
    return (shift >= sizeof(value) * CHAR_BIT) ? 0 : (value >> shift);
}

static inline unsigned long qrv_pt_shl(unsigned long value, unsigned shift)
{
    // qrv_pt_shl(1, 66) is 0, and 0 - 1 is all ones: that is the mask and window size the callers
    // use for a root covering everything.
    return (shift >= sizeof(value) * CHAR_BIT) ? 0 : (value << shift);
}

static inline int qrv_pt_entry_is_empty(const qrv_pt_entry_t *pte)
{
    // The kind of an entry is kept in the QRV_PT_ENTRY_MASK bits of the same word as the pointer;
    // the other bits hold the region or directory address.
    return (pte->value & QRV_PT_ENTRY_MASK) == QRV_PT_ENTRY_EMPTY;
}

static inline int qrv_pt_entry_is_region(const qrv_pt_entry_t *pte)
{
    return (pte->value & QRV_PT_ENTRY_MASK) == QRV_PT_ENTRY_REGION;
}

static inline int qrv_pt_entry_is_dir(const qrv_pt_entry_t *pte)
{
    return (pte->value & QRV_PT_ENTRY_MASK) == QRV_PT_ENTRY_DIR;
}

static inline qrv_mem_region_t *qrv_pt_entry_region(const qrv_pt_entry_t *pte)
{
    // Clearing the tag bits gives back the pointer that insert stored with the tag ORed in.
    return (qrv_mem_region_t *)(pte->value & ~QRV_PT_ENTRY_MASK);
}

static inline qrv_pt_dir_t *qrv_pt_entry_dir(const qrv_pt_entry_t *pte)
{
    return (qrv_pt_dir_t *)(pte->value & ~QRV_PT_ENTRY_MASK);
}

static inline unsigned qrv_pt_index(unsigned long address, unsigned dir_shift)
{
    /* Entry of a directory that covers 2^dir_shift bytes. */
    return qrv_pt_shr(address, dir_shift - QRV_PT_ENTRY_SHIFT) & (QRV_PT_ENTRIES - 1);
}

void qrv_mem_tlb_clear(qrv_mem_context_t *mem) noexcept
{
    // Every way becomes address 0 with no region, which the cache look-up never counts as a hit.
    memset(mem->tlb, 0, sizeof(mem->tlb));
}

void qrv_mem_pgtable_init(qrv_mem_context_t *mem) noexcept
{
    // Shift 0 and value 0 are also the state that shrink restores once the root is empty; the
    // first insert widens the window from here.
    mem->pgtable.root.value = QRV_PT_ENTRY_EMPTY;
    mem->pgtable.shift      = 0;
    mem->pgtable.value      = 0;
    qrv_mem_tlb_clear(mem);
}

int qrv_mem_pgtable_is_empty(const qrv_mem_context_t *mem) noexcept
{
    // Removal frees empty directories and shrink resets an empty root, so an empty root means the
    // table holds no block.
    return qrv_pt_entry_is_empty(&mem->pgtable.root);
}

unsigned qrv_mem_pgtable_block_order(unsigned long address, unsigned long end) noexcept
{
    unsigned long length = end - address;
    unsigned long size;

    qrv_assert(end > address);
    /* The largest power of two that both divides the address and fits. */
    size = (address == 0) ? length : qrv_min(address & -address, length);
    // Rounding down to a multiple of 6 keeps the block aligned and within the range: 2^11 gives
    // order 6, so the block is 0x1000 to 0x1040.
    return ((63 - __builtin_clzl(size)) / QRV_PT_ENTRY_SHIFT) * QRV_PT_ENTRY_SHIFT;
}

void qrv_mem_pgtable_window(const qrv_mem_context_t *mem, unsigned long *from_p,
                            unsigned long *to_p) noexcept
{
    unsigned shift = mem->pgtable.shift;

    *from_p = qrv_pt_shl(mem->pgtable.value, shift);
    *to_p   = *from_p + (qrv_pt_shl(1, shift) - 1);  /* shift >= 64: all ones */
}

static qrv_pt_dir_t *qrv_mem_pgtable_dir_alloc()
{
    qrv_pt_dir_t *dir;

    // The allocation is 64-byte aligned; a failure ends the process, so callers never see null.
    dir = (qrv_pt_dir_t *)qrv_memtrack_memalign(64, sizeof(*dir), "pte", __LINE__);
    if (dir == nullptr) {
        qrv_fatal("failed to allocate a page table directory");
    }
    // The new directory's count starts at 0; insert and expand raise it for each entry they fill.
    memset(dir, 0, sizeof(*dir));
    return dir;
}

/* One level more above the root: the old root becomes one entry of it. */
static void qrv_mem_pgtable_expand(qrv_mem_context_t *mem)
{
    qrv_pt_dir_t *dir;

    // An empty root needs no directory: only the window widens.
    if (!qrv_pt_entry_is_empty(&mem->pgtable.root)) {
        dir = qrv_mem_pgtable_dir_alloc();
        // The low 6 bits of the old value pick the slot, and the shift below drops them. For
        // example, shift 12 and value 5 become shift 18, value 0, with the old root in entry 5.
        dir->entries[mem->pgtable.value & (QRV_PT_ENTRIES - 1)] = mem->pgtable.root;
        dir->count                = 1;
        mem->pgtable.root.value   = (unsigned long)dir | QRV_PT_ENTRY_DIR;
    }
    mem->pgtable.shift += QRV_PT_ENTRY_SHIFT;
    mem->pgtable.value >>= QRV_PT_ENTRY_SHIFT;
}

/* Drops root levels that hold a single entry, so look-ups stay short. */
static void qrv_mem_pgtable_shrink(qrv_mem_context_t *mem)
{
    qrv_pt_dir_t *dir;
    unsigned index;

    for (;;) {
        if (qrv_pt_entry_is_empty(&mem->pgtable.root)) {
            mem->pgtable.shift = 0;
            mem->pgtable.value = 0;
            return;
        }
        if (!qrv_pt_entry_is_dir(&mem->pgtable.root)) {
            return;
        }
        dir = qrv_pt_entry_dir(&mem->pgtable.root);
        if (dir->count != 1) {
            return;
        }
        // A count of 1 means exactly one entry is non-empty, so this scan stops within the
        // directory.
        for (index = 0; qrv_pt_entry_is_empty(&dir->entries[index]); ++index) {
        }
        mem->pgtable.root  = dir->entries[index];
        mem->pgtable.shift -= QRV_PT_ENTRY_SHIFT;
        // This undoes expand: shift 18, value 0 with the entry at index 5 becomes shift 12, value
        // 5.
        mem->pgtable.value  = (mem->pgtable.value << QRV_PT_ENTRY_SHIFT) | index;
        qrv_memtrack_free(dir);
    }
}

static void qrv_mem_pgtable_insert(qrv_mem_context_t *mem, unsigned long address,
                                   unsigned order, qrv_mem_region_t *region)
{
    qrv_pt_entry_t *pte;
    qrv_pt_dir_t *dir;
    unsigned shift;

    qrv_assert((order % 6) == 0);
    qrv_assertv((address & (qrv_pt_shl(1, order) - 1)) == 0, "address=0x%lx order=%u",
                address, order);

    // The root must cover at least 2^order bytes before the block can sit in an entry.
    while (mem->pgtable.shift < order) {
        qrv_mem_pgtable_expand(mem);
    }
    if (!qrv_pt_entry_is_empty(&mem->pgtable.root)) {
        // Each expand widens the window 64 times; by shift 66 both sides are 0, so the loop ends.
        while (qrv_pt_shr(address, mem->pgtable.shift) != mem->pgtable.value) {
            qrv_mem_pgtable_expand(mem);
        }
    } else {
        // An empty root needs no levels: the window is moved onto the address instead.
        mem->pgtable.value = qrv_pt_shr(address, mem->pgtable.shift);
    }

    pte   = &mem->pgtable.root;
    dir   = nullptr;
    shift = mem->pgtable.shift;
    while (shift > order) {
        qrv_assertv(!qrv_pt_entry_is_region(pte), "address=0x%lx order=%u overlaps %s", address,
                    order, qrv_mem_region_short_desc(qrv_pt_entry_region(pte)));
        // Shift and order are both multiples of 6 and shift > order, so the walk is at least one
        // whole level above the block.
        qrv_assert(shift >= 6 + order);
        if (qrv_pt_entry_is_empty(pte)) {
            pte->value = (unsigned long)qrv_mem_pgtable_dir_alloc() | QRV_PT_ENTRY_DIR;
            // A directory created here fills an entry of its parent, so the parent's count grows;
            // the root has no parent.
            if (dir != nullptr) {
                ++dir->count;
            }
        }
        dir   = qrv_pt_entry_dir(pte);
        pte   = &dir->entries[qrv_pt_index(address, shift)];
        shift -= QRV_PT_ENTRY_SHIFT;
    }

    // Blocks of different regions never share an entry, so a filled slot means an overlap.
    qrv_assertv(qrv_pt_entry_is_empty(pte), "address=0x%lx order=%u already present", address,
                order);
    pte->value = (unsigned long)region | QRV_PT_ENTRY_REGION;
    // dir->count counts the non-empty entries, which removal needs to know when a directory can be
    // freed.
    if (dir != nullptr) {
        ++dir->count;
    }
}

static void qrv_mem_pgtable_not_present(unsigned long address, unsigned order)
{
    qrv_fatal("address 0x%lx order %u not present in the page table", address, order);
}

static void qrv_mem_pgtable_remove(qrv_mem_context_t *mem, unsigned long address,
                                   unsigned order)
{
    /* The path from the root: the entries walked and the directories that hold them. */
    qrv_pt_entry_t *ptes[16];
    // With shift at most 66 the walk goes at most 11 levels below the root, so the path fits in 16
    // slots.
    qrv_pt_dir_t *dirs[16];
    unsigned depth, shift;

    if ((mem->pgtable.shift < order) ||
        (qrv_pt_shr(address, mem->pgtable.shift) != mem->pgtable.value)) {
        qrv_mem_pgtable_not_present(address, order);
    }

    depth   = 0;
    ptes[0] = &mem->pgtable.root;
    dirs[0] = nullptr;
    shift   = mem->pgtable.shift;
    // The walk stops at the block's level or at the first region or empty entry, whichever comes
    // first.
    while ((shift > order) && qrv_pt_entry_is_dir(ptes[depth])) {
        qrv_pt_dir_t *dir = qrv_pt_entry_dir(ptes[depth]);

        ++depth;
        dirs[depth] = dir;
        ptes[depth] = &dir->entries[qrv_pt_index(address, shift)];
        shift      -= QRV_PT_ENTRY_SHIFT;
    }

    if (!qrv_pt_entry_is_region(ptes[depth])) {
        qrv_mem_pgtable_not_present(address, order);
    }
    // A region found above the block's level belongs to a larger block, so this remove call does
    // not match how the region was added.
    qrv_assertv_always(shift == order, "shift=%u order=%u", shift, order);

    /* Clear the entry, then free the directories that it leaves empty. */
    ptes[depth]->value = QRV_PT_ENTRY_EMPTY;
    // Going back up, each directory loses one entry. The first one still holding entries stops the
    // loop; an emptied one is freed and its slot in the parent cleared. Depth 0 is the root, which
    // has no directory.
    for (; depth > 0; --depth) {
        qrv_pt_dir_t *dir = dirs[depth];

        qrv_assert(dir->count > 0);
        if (--dir->count > 0) {
            break;
        }
        qrv_memtrack_free(dir);
        ptes[depth - 1]->value = QRV_PT_ENTRY_EMPTY;
    }

    // Removal can leave single-entry root levels, which shrink folds away.
    qrv_mem_pgtable_shrink(mem);
}

/* Calls cb(mem, address, order, arg) for each block of [from, to). */
template <typename F>
static void qrv_mem_pgtable_for_each_block(unsigned long from, unsigned long to, F &&cb)
{
    unsigned long address = from;
    unsigned order;

    // For [0x1000, 0x3040) the blocks are 0x1000 with order 12, 0x2000 with order 12 and 0x3000
    // with order 6.
    while (address < to) {
        order = qrv_mem_pgtable_block_order(address, to);
        cb(address, order);
        if (address + qrv_pt_shl(1, order) < address) {
            break; /* the block reaches the top of the address space */
        }
        address += qrv_pt_shl(1, order);
    }
}

void qrv_mem_region_pgtable_add(qrv_mem_context_t *mem, qrv_mem_region_t *region) noexcept
{
    qrv_trace("add region %s", qrv_mem_region_short_desc(region));
    qrv_assert(region->end > region->start);
    // The flag tells whether the blocks are present; qrv_mem_region_put returns early while it is
    // set.
    qrv_assert(!(region->flags & QRV_MEM_REGION_FLAG_PGTABLE));

    qrv_mem_pgtable_for_each_block((unsigned long)region->start, (unsigned long)region->end,
                                   [&](unsigned long address, unsigned order) {
                                       qrv_mem_pgtable_insert(mem, address, order, region);
                                   });
    // The flag is set only after every block has been inserted.
    region->flags |= QRV_MEM_REGION_FLAG_PGTABLE;
}

void qrv_mem_region_pgtable_remove(qrv_mem_context_t *mem, qrv_mem_region_t *region) noexcept
{
    qrv_trace("remove region %s", qrv_mem_region_short_desc(region));
    qrv_assert(region->flags & QRV_MEM_REGION_FLAG_PGTABLE);

    qrv_mem_pgtable_for_each_block((unsigned long)region->start, (unsigned long)region->end,
                                   [&](unsigned long address, unsigned order) {
                                       qrv_mem_pgtable_remove(mem, address, order);
                                   });
    // Once the flag is clear, the last qrv_mem_region_put destroys the region.
    region->flags &= ~QRV_MEM_REGION_FLAG_PGTABLE;
    /* The cache may name this region under any of its addresses. */
    qrv_mem_tlb_clear(mem);
}

static void qrv_mem_regions_search_append(qrv_mem_region_t *region, unsigned long address,
                                          unsigned order, list_link_t *list)
{
    qrv_mem_region_t *last_region;

    // Blocks are visited in rising address order, so a region spanning several blocks arrives
    // consecutively; checking only the tail keeps each region once.
    if (!list_is_empty(list)) {
        last_region = list_tail_elem(list, qrv_mem_region_t, list);
        if (last_region == region) {
            return;
        }
        // Regions are disjoint and arrive in order, so a new one starts at or after the end of the
        // last.
        qrv_assertv(region->start >= last_region->end, "region->start >= last_region->end: %p, %p",
                    region->start, last_region->end);
    }
    qrv_assertv(((unsigned long)region->start < address + qrv_pt_shl(1, order)) &&
                ((unsigned long)region->end > address),
                "region %s does not overlap block 0x%lx order %u",
                qrv_mem_region_short_desc(region), address, order);
    // Inserting before the head puts the region at the tail of the circular list.
    list_insert_before(list, &region->list);
}

/* `shift`: the size (log2) that the entry `pte` covers. */
static void qrv_mem_regions_search_entry(const qrv_pt_entry_t *pte, unsigned shift,
                                         unsigned long address, unsigned order,
                                         list_link_t *list)
{
    const qrv_pt_dir_t *dir;
    unsigned index;

    if (qrv_pt_entry_is_region(pte)) {
        qrv_mem_regions_search_append(qrv_pt_entry_region(pte), address, order, list);
    } else if (qrv_pt_entry_is_dir(pte)) {
        dir = qrv_pt_entry_dir(pte);
        // A block at least as large as this entry's span holds all of it, so every child is
        // searched; otherwise only the child containing the block's address can overlap.
        if (order >= shift) {
            for (index = 0; index < QRV_PT_ENTRIES; ++index) {
                qrv_mem_regions_search_entry(&dir->entries[index], shift - QRV_PT_ENTRY_SHIFT,
                                             address, order, list);
            }
        } else {
            qrv_mem_regions_search_entry(&dir->entries[qrv_pt_index(address, shift)],
                                         shift - QRV_PT_ENTRY_SHIFT, address, order, list);
        }
    }
}

void qrv_mem_regions_search(qrv_mem_context_t *mem, unsigned long from, unsigned long to,
                            list_link_t *list) noexcept
{
    unsigned shift = mem->pgtable.shift;
    unsigned long window_from, window_to;

    // An empty root holds no region, and its window would be meaningless.
    if (qrv_pt_entry_is_empty(&mem->pgtable.root)) {
        return;
    }

    qrv_mem_pgtable_window(mem, &window_from, &window_to);
    (void)window_to;
    qrv_mem_pgtable_for_each_block(from, to, [&](unsigned long address, unsigned order) {
        /* Two aligned power-of-two ranges intersect only when one holds the other. */
        if ((order >= shift) ? (qrv_pt_shr(address, order) == qrv_pt_shr(window_from, order))
                             : (qrv_pt_shr(address, shift) == mem->pgtable.value)) {
            qrv_mem_regions_search_entry(&mem->pgtable.root, shift, address, order, list);
        }
    });
}

qrv_mem_region_t *qrv_mem_region_lookup_slow(qrv_mem_context_t *mem, unsigned long address,
                                             qrv_tlb_entry_t *last_tle) noexcept
{
    // Both outcomes record the time taken under their own statistic.
    qrv_time_t start = qrv_mem_stat_time_start(mem);
    const qrv_pt_entry_t *pte;
    qrv_mem_region_t *region;
    unsigned shift;

    shift = mem->pgtable.shift;
    // An address outside the root's window cannot be in any block.
    if (qrv_pt_shr(address, shift) != mem->pgtable.value) {
        goto not_found;
    }

    pte = &mem->pgtable.root;
    while (qrv_pt_entry_is_dir(pte)) {
        pte    = &qrv_pt_entry_dir(pte)->entries[qrv_pt_index(address, shift)];
        shift -= QRV_PT_ENTRY_SHIFT;
    }
    if (!qrv_pt_entry_is_region(pte)) {
        goto not_found;
    }

    region = qrv_pt_entry_region(pte);
    if (last_tle != nullptr) {
        // The new region goes in way 0, the former way 0 moves to way 1, and the former way 1 is
        // dropped. A null bucket only skips the cache.
        last_tle[1]         = last_tle[0];
        last_tle[0].address = address;
        last_tle[0].region  = region;
    }
    qrv_mem_stat_time_add(mem, QRV_MEM_STATS_TIME_LOOKUP_FOUND, start);
    return region;

not_found:
    qrv_trace_data("address %p not found", (void *)address);
    qrv_mem_stat_time_add(mem, QRV_MEM_STATS_TIME_LOOKUP_NOTFOUND, start);
    return nullptr;
}

static void qrv_mem_pgtable_dump_dir(const qrv_pt_dir_t *dir, unsigned indent,
                                     qrv_log_level_t log_level)
{
    const qrv_pt_entry_t *pte;
    size_t index;

    // Each nesting level is indented by two more spaces.
    for (index = 0; index < QRV_PT_ENTRIES; ++index) {
        pte = &dir->entries[index];
        if (qrv_pt_entry_is_region(pte)) {
            qrv_log(log_level, "%*s[%3zu] region %s", (int)indent, "", index,
                    qrv_mem_region_short_desc(qrv_pt_entry_region(pte)));
        } else if (qrv_pt_entry_is_dir(pte)) {
            qrv_log(log_level, "%*s[%3zu] dir, count %u", (int)indent, "", index,
                    qrv_pt_entry_dir(pte)->count);
            qrv_mem_pgtable_dump_dir(qrv_pt_entry_dir(pte), indent + 2, log_level);
        } else {
            qrv_log(log_level, "%*s[%3zu] not present", (int)indent, "", index);
        }
    }
}

void qrv_mem_pgtable_dump(const qrv_mem_context_t *mem, qrv_log_level_t log_level) noexcept
{
    const qrv_pt_entry_t *root = &mem->pgtable.root;

    // Disabled levels skip the whole recursive walk.
    if (!qrv_log_is_enabled(log_level)) {
        return;
    }

    // The base address is the start of the root's window.
    qrv_log(log_level, "page table: base address 0x%016lx shift %d",
            qrv_pt_shl(mem->pgtable.value, mem->pgtable.shift), (int)mem->pgtable.shift);
    if (qrv_pt_entry_is_region(root)) {
        qrv_log(log_level, "region %s", qrv_mem_region_short_desc(qrv_pt_entry_region(root)));
    } else if (qrv_pt_entry_is_dir(root)) {
        qrv_mem_pgtable_dump_dir(qrv_pt_entry_dir(root), 0, log_level);
    }
}

const char *qrv_mem_region_short_desc(const qrv_mem_region_t *region) noexcept
{
    // Every call writes the same static buffer, so a result is valid only until the next call.
    static char buf[200];

    // 'l' marks a locked region and 't' one present in the page table.
    snprintf(buf, sizeof(buf), "{ addr %p len %zu ref %u %c%c }", region->start,
             (size_t)((char *)region->end - (char *)region->start), (unsigned)region->refcount,
             (region->flags & QRV_MEM_REGION_FLAG_LOCKED) ? 'l' : '-',
             (region->flags & QRV_MEM_REGION_FLAG_PGTABLE) ? 't' : '-');
    return buf;
}
