// The tracker's figures: one entry per (name, origin), their totals and
// the report.
#include <stdlib.h>
#include <string.h>

#include "qrv/util/debug/memtrack_int.h"
#include "qrv/util/sys/compiler.h"

// Bumps the allocation count for every recorded block, but adds to the size counter only when
// there are bytes to add, so a zero-size allocation counts as one allocation of no size.
static void qrv_memtrack_stats_count(size_t size)
{
    QRV_STATS_UPDATE_COUNTER(qrv_memtrack_context.stats, QRV_MEMTRACK_STAT_ALLOCATION_COUNT, 1);
    if (size != 0) {
        QRV_STATS_UPDATE_COUNTER(qrv_memtrack_context.stats, QRV_MEMTRACK_STAT_ALLOCATION_SIZE,
                                 size);
    }
}

// Finds the entry for this exact (name, origin) pair, or creates it on first use. Both must match,
// so one name used at two origins gets two entries. Returns null only when memory for a new entry
// or its name copy runs out.
static qrv_memtrack_entry_t *qrv_memtrack_entry_get(const char *alloc_name, unsigned origin)
{
    // kNumBuckets is a power of two, so masking keeps the low bits of origin as the bucket index:
    // origin 300 lands in bucket 300 & 127 = 44.
    qrv_memtrack_entry_t **bucket = &qrv_memtrack_context.entries[origin & (kNumBuckets - 1)];
    qrv_memtrack_entry_t *entry;

    for (entry = *bucket; entry != nullptr; entry = entry->next) {
        if ((entry->origin == origin) && (strcmp(entry->alloc_name, alloc_name) == 0)) {
            return entry;
        }
    }

    // calloc leaves every size and count at zero, which the first entry_add and its peak
    // comparison rely on.
    entry = static_cast<qrv_memtrack_entry_t *>(calloc(1, sizeof(*entry)));
    if (entry == nullptr) {
        return nullptr;
    }
    // The name is copied, so the caller's string need not outlive the entry.
    entry->alloc_name = strdup(alloc_name);
    if (entry->alloc_name == nullptr) {
        free(entry);
        return nullptr;
    }
    entry->origin = origin;
    entry->next   = *bucket;
    *bucket       = entry;
    return entry;
}

// Peaks only rise, and dealloc lowers current but never peak, so they keep the high-water mark.
// Example: 100 then 50 bytes give current 150 and peak 150; releasing the 100 leaves current 50
// and peak 150.
void qrv_memtrack_entry_add(qrv_memtrack_entry_t *entry, size_t size)
{
    entry->current_size += size;
    entry->peak_size     = qrv_max(entry->peak_size, entry->current_size);
    entry->current_count += 1;
    entry->peak_count     = qrv_max(entry->peak_count, entry->current_count);
    qrv_memtrack_stats_count(size);
}

void qrv_memtrack_record_alloc_locked(qrv_memtrack_buffer_t *buffer, size_t size,
                                      const char *alloc_name, unsigned origin)
{
    /* A block whose entry cannot be made keeps its header but is not counted. */
    qrv_memtrack_entry_t *entry =
            qrv_memtrack_enabled_flag() ? qrv_memtrack_entry_get(alloc_name, origin) : nullptr;

    // The header is filled even when entry is null, so a later release finds its mark and only
    // skips the figures.
    buffer->magic  = QRV_MEMTRACK_MAGIC_ALLOCATED;
    buffer->length = size;
    buffer->offset = 0;
    buffer->entry  = entry;
    if (entry != nullptr) {
        qrv_memtrack_entry_add(entry, size);
    }
}

// Marks the header released and takes its length and one count off its entry. Returns that entry,
// or null for a block that was never counted.
qrv_memtrack_entry_t *qrv_memtrack_record_dealloc_locked(qrv_memtrack_buffer_t *buffer)
{
    qrv_memtrack_entry_t *res;

    qrv_memtrack_assert_locked(buffer->magic == 0x1ee7beefa880feed);
    buffer->magic = QRV_MEMTRACK_MAGIC_RELEASED;

    res = buffer->entry;
    if (res != nullptr) {
        // Both counters are unsigned. These checks stop a mismatched header from wrapping them
        // below zero, and the macro drops the lock before aborting.
        qrv_memtrack_assert_locked(res->current_size >= buffer->length);
        qrv_memtrack_assert_locked(res->current_count >= 1);
        res->current_size  -= buffer->length;
        res->current_count -= 1;
    }
    return res;
}

// Sums every entry. Per-entry peaks may be reached at different times, so TOTAL's peak can exceed
// any size that was really live at once.
static void qrv_memtrack_total_locked(qrv_memtrack_entry_t *total)
{
    const qrv_memtrack_entry_t *entry;

    total->current_size  = 0;
    total->peak_size     = 0;
    total->current_count = 0;
    total->peak_count    = 0;
    for (auto *bucket : qrv_memtrack_context.entries) {
        for (entry = bucket; entry != nullptr; entry = entry->next) {
            total->current_size  += entry->current_size;
            total->peak_size     += entry->peak_size;
            total->current_count += entry->current_count;
            total->peak_count    += entry->peak_count;
        }
    }
}

static void qrv_memtrack_print_entry(FILE *stream, const char *name,
                                     const qrv_memtrack_entry_t *entry)
{
    fprintf(stream, "%22s: size: %9lu / %9lu\tcount: %9lu / %9lu\n", name,
            (unsigned long)entry->current_size, (unsigned long)entry->peak_size,
            (unsigned long)entry->current_count, (unsigned long)entry->peak_count);
}

// Compares rather than subtracts: peak sizes are size_t, and their difference neither keeps its
// sign nor fits an int.
static int qrv_memtrack_entry_compare(const void *a, const void *b)
{
    const auto *ea = *static_cast<const qrv_memtrack_entry_t *const *>(a);
    const auto *eb = *static_cast<const qrv_memtrack_entry_t *const *>(b);

    /* Largest peak first. */
    return (ea->peak_size < eb->peak_size) ? 1 : (ea->peak_size > eb->peak_size) ? -1 : 0;
}

// The lock is held throughout, so the count from the first pass still matches the entries gathered
// in the second.
void qrv_memtrack_dump_locked(FILE *stream)
{
    qrv_memtrack_entry_t total = {}, *entry, **sorted;
    size_t count = 0, i = 0;

    fprintf(stream, "%31s current / peak  %16s current / peak\n", "", "");
    qrv_memtrack_total_locked(&total);
    qrv_memtrack_print_entry(stream, "TOTAL", &total);

    for (auto *bucket : qrv_memtrack_context.entries) {
        for (entry = bucket; entry != nullptr; entry = entry->next) {
            ++count;
        }
    }
    sorted = static_cast<qrv_memtrack_entry_t **>(malloc(count * sizeof(*sorted) + 1));
    for (auto *bucket : qrv_memtrack_context.entries) {
        for (entry = bucket; entry != nullptr; entry = entry->next) {
            if (sorted != nullptr) {
                sorted[i++] = entry;
            } else {
                /* Out of memory: the lines at least, unsorted. */
                qrv_memtrack_print_entry(stream, entry->alloc_name, entry);
            }
        }
    }
    if (sorted != nullptr) {
        // qsort is not stable, so entries with equal peaks appear in no fixed order.
        qsort(sorted, count, sizeof(*sorted), qrv_memtrack_entry_compare);
        for (i = 0; i < count; ++i) {
            qrv_memtrack_print_entry(stream, sorted[i]->alloc_name, sorted[i]);
        }
        free(sorted);
    }
    fflush(stream);
}

void qrv_memtrack_record_alloc(qrv_memtrack_buffer_t *buffer, size_t size,
                               const char *alloc_name, unsigned origin) noexcept
{
    qrv_assert_always(buffer != ((void *)0));
    qrv_assert_always(alloc_name != ((void *)0));
    // Each public call takes the tracker's mutex around its *_locked twin, which assumes the lock
    // is held.
    pthread_mutex_lock(&qrv_memtrack_context.lock);
    qrv_memtrack_record_alloc_locked(buffer, size, alloc_name, origin);
    pthread_mutex_unlock(&qrv_memtrack_context.lock);
}

qrv_memtrack_entry_t *qrv_memtrack_record_dealloc(qrv_memtrack_buffer_t *buffer) noexcept
{
    qrv_memtrack_entry_t *res;

    pthread_mutex_lock(&qrv_memtrack_context.lock);
    res = qrv_memtrack_record_dealloc_locked(buffer);
    pthread_mutex_unlock(&qrv_memtrack_context.lock);
    return res;
}

void qrv_memtrack_total(qrv_memtrack_entry_t *total) noexcept
{
    pthread_mutex_lock(&qrv_memtrack_context.lock);
    qrv_memtrack_total_locked(total);
    pthread_mutex_unlock(&qrv_memtrack_context.lock);
}

void qrv_memtrack_dump(FILE *output_stream) noexcept
{
    pthread_mutex_lock(&qrv_memtrack_context.lock);
    qrv_memtrack_dump_locked(output_stream);
    pthread_mutex_unlock(&qrv_memtrack_context.lock);
}
