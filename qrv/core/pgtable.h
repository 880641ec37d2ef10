/*
 * The region cache's radix page table and its look-up cache.
 *
 * A region [start, end) is entered as aligned power-of-two blocks whose order
 * is a multiple of 6, so that every block sits in exactly one entry of one
 * level; each level consumes 6 address bits. The root covers only the
 * addresses whose bits from `shift` upward equal `value`, so a few regions
 * close together need few levels whatever their absolute address.
 */
#ifndef QRV_CORE_PGTABLE_H_
#define QRV_CORE_PGTABLE_H_

#include "qrv/core/mem.h"

QRV_BEGIN_C_DECLS

void qrv_mem_pgtable_init(qrv_mem_context_t *mem) QRV_NOEXCEPT;

/* Order (log2 of the size) of the block that starts at `address` when the
 * range to cover ends at `end` (exclusive, above `address`). */
unsigned qrv_mem_pgtable_block_order(unsigned long address, unsigned long end) QRV_NOEXCEPT;

/* Range of addresses the root covers: [*from_p, *to_p], both inclusive, so
 * that the top of the address space needs no overflowing bound. */
void qrv_mem_pgtable_window(const qrv_mem_context_t *mem, unsigned long *from_p,
                            unsigned long *to_p) QRV_NOEXCEPT;

int qrv_mem_pgtable_is_empty(const qrv_mem_context_t *mem) QRV_NOEXCEPT;

void qrv_mem_region_pgtable_add(qrv_mem_context_t *mem, qrv_mem_region_t *region) QRV_NOEXCEPT;
void qrv_mem_region_pgtable_remove(qrv_mem_context_t *mem, qrv_mem_region_t *region) QRV_NOEXCEPT;

/* Appends to `list` (through region->list), in address order and once each,
 * every region that overlaps [from, to). */
void qrv_mem_regions_search(qrv_mem_context_t *mem, unsigned long from, unsigned long to,
                            list_link_t *list) QRV_NOEXCEPT;

/* Page-table walk behind the cache; a found region is entered into the
 * cache bucket `last_tle` (the bucket's two ways). */
qrv_mem_region_t *qrv_mem_region_lookup_slow(qrv_mem_context_t *mem, unsigned long address,
                                             qrv_tlb_entry_t *last_tle) QRV_NOEXCEPT;

void qrv_mem_tlb_clear(qrv_mem_context_t *mem) QRV_NOEXCEPT;

void qrv_mem_pgtable_dump(const qrv_mem_context_t *mem, qrv_log_level_t log_level) QRV_NOEXCEPT;

QRV_END_C_DECLS

#endif
