/*
 * What the parts of the allocation tracker share: its state, the registry of
 * tracked blocks (memtrack_registry.cc) and the per-name figures
 * (memtrack_entries.cc).
 */
#ifndef QRV_UTIL_DEBUG_MEMTRACK_INT_H_
#define QRV_UTIL_DEBUG_MEMTRACK_INT_H_

#include <pthread.h>
#include <stdio.h>

#include <atomic>

#include "qrv/util/debug/log.h"
#include "qrv/util/debug/memtrack.h"
#include "qrv/util/stats/stats.h"
#include "qrv/util/sys/compiler.h"

constexpr size_t   kHeaderSize   = sizeof(qrv_memtrack_buffer_t);
constexpr unsigned kNumBuckets   = 128;
constexpr size_t   kRegistryMin  = 64;
/* Registry values of mappings whose header is kept aside, not in the mapping. */
constexpr uintptr_t kAsideTag    = 1;

/*
 * Every block that carries a header is registered by the address handed to
 * the caller. Releases find the header through the registry, never by
 * reading in front of an arbitrary pointer, so that:
 *  - blocks allocated before tracking started (statistics are set up first)
 *    are registered as plain (kPlain) and released as plain blocks whenever
 *    that happens; once tracking is known to stay off they are forgotten and
 *    allocation is the bare system call;
 *  - blocks allocated while tracking was on and released after it stopped
 *    (at unload, statistics are cleaned up last) are still freed from their
 *    real start;
 *  - while tracking is on, a second release is caught without touching
 *    released memory: a released address keeps a mark (kReleased) until the
 *    address is handed out again; and a pointer the registry does not know
 *    (foreign, or inside a block) is refused.
 * Open addressing with linear probing, keyed by address.
 */
struct qrv_memtrack_registry_t {
    uintptr_t *keys;      /* 0 marks an empty slot */
    uintptr_t *values;    /* header address (kAsideTag set when kept aside), kPlain or kReleased */
    size_t    capacity;   /* power of 2 */
    size_t    count;      /* used slots, released marks included */
};

constexpr uintptr_t kReleased = 2;
constexpr uintptr_t kPlain    = 4;   /* a block without a header */

struct qrv_memtrack_context_t {
    int                     enabled;   /* read without the lock (atomic_ref) */
    pthread_mutex_t         lock;      /* entries, headers and the registry */
    qrv_memtrack_entry_t    *entries[kNumBuckets];
    qrv_stats_node_t        *stats;    /* null while statistics are off */
    qrv_memtrack_registry_t registry;
    std::atomic<size_t>     live;      /* registered blocks not released */
    std::atomic<int>        tag_plain; /* while off: register plain blocks, since
                                        * tracking may still start */
    std::atomic<unsigned>   inject_failures;
};

extern qrv_memtrack_context_t qrv_memtrack_context;

/* An assertion that fails with the tracker's lock held releases it first,
 * so that the fatal path may still allocate. */
#define qrv_memtrack_assert_locked(_expr) \
    do { \
        if (qrv_unlikely(!(_expr))) { \
            pthread_mutex_unlock(&qrv_memtrack_context.lock); \
            __qrv_abort(__FILE__, __LINE__, __func__, "Assertion `%s' failed", #_expr); \
        } \
    } while (0)

static inline int qrv_memtrack_enabled_flag()
{
    return std::atomic_ref<int>(qrv_memtrack_context.enabled).load(std::memory_order_relaxed);
}

/* Registry */
bool qrv_memtrack_registry_reserve(qrv_memtrack_registry_t *reg);
size_t qrv_memtrack_registry_find(const qrv_memtrack_registry_t *reg, uintptr_t key);
bool qrv_memtrack_registry_add(qrv_memtrack_registry_t *reg, uintptr_t key, uintptr_t value);
void qrv_memtrack_registry_trim(qrv_memtrack_registry_t *reg);
size_t qrv_memtrack_registry_sweep(qrv_memtrack_registry_t *reg, uintptr_t value);
uintptr_t qrv_memtrack_registry_release(qrv_memtrack_registry_t *reg, uintptr_t key);
qrv_memtrack_buffer_t *qrv_memtrack_registry_header(uintptr_t value);
void qrv_memtrack_live_sub(size_t n);

/* Entries and figures; *_locked with the tracker's lock held */
void qrv_memtrack_entry_add(qrv_memtrack_entry_t *entry, size_t size);
void qrv_memtrack_record_alloc_locked(qrv_memtrack_buffer_t *buffer, size_t size,
                                      const char *alloc_name, unsigned origin);
qrv_memtrack_entry_t *qrv_memtrack_record_dealloc_locked(qrv_memtrack_buffer_t *buffer);
void qrv_memtrack_dump_locked(FILE *stream);

#endif
