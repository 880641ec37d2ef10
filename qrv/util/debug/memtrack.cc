#include "qrv/util/debug/memtrack.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <atomic>

#include "qrv/core/global_opts.h"
#include "qrv/util/debug/log.h"
#include "qrv/util/stats/stats.h"
#include "qrv/util/sys/compiler.h"
#include "qrv/util/sys/sys.h"

static_assert(sizeof(qrv_memtrack_buffer_t) == 32, "the header is 32 bytes");

namespace {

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
 *    are released as plain blocks whenever that happens;
 *  - blocks allocated while tracking was on and released after it stopped
 *    (at unload, statistics are cleaned up last) are still freed from their
 *    real start;
 *  - a second release is caught without touching released memory: a
 *    released address stays in the registry, marked, until kReleasedKept
 *    later releases have passed or the address is handed out again.
 * Open addressing with linear probing, keyed by address.
 */
struct qrv_memtrack_registry_t {
    uintptr_t *keys;      /* 0 marks an empty slot */
    uintptr_t *values;    /* header address (kAsideTag set when kept aside), or kReleased */
    size_t    capacity;   /* power of 2 */
    size_t    count;      /* used slots, released marks included */
};

constexpr uintptr_t kReleased     = 2;
constexpr size_t    kReleasedKept = 1024;

struct qrv_memtrack_context_t {
    int                     enabled;   /* read without the lock (atomic_ref) */
    pthread_mutex_t         lock;      /* entries, headers and the registry */
    qrv_memtrack_entry_t    *entries[kNumBuckets];
    qrv_stats_node_t        *stats;    /* null while statistics are off */
    qrv_memtrack_registry_t registry;
    uintptr_t               released[kReleasedKept];   /* ring of marked addresses */
    size_t                  released_pos;
    std::atomic<size_t>     live;      /* registered blocks not released */
    std::atomic<unsigned>   inject_failures;
};

qrv_memtrack_context_t qrv_memtrack_context = {
    .enabled         = 0,
    .lock            = PTHREAD_MUTEX_INITIALIZER,
    .entries         = {},
    .stats           = nullptr,
    .registry        = {nullptr, nullptr, 0, 0},
    .released        = {},
    .released_pos    = 0,
    .live            = 0,
    .inject_failures = 0,
};

/* An assertion that fails with the tracker's lock held releases it first,
 * so that the fatal path may still allocate. */
#define qrv_memtrack_assert_locked(_expr) \
    do { \
        if (qrv_unlikely(!(_expr))) { \
            pthread_mutex_unlock(&qrv_memtrack_context.lock); \
            __qrv_abort(__FILE__, __LINE__, __func__, "Assertion `%s' failed", #_expr); \
        } \
    } while (0)

int qrv_memtrack_enabled_flag()
{
    return std::atomic_ref<int>(qrv_memtrack_context.enabled).load(std::memory_order_relaxed);
}

void qrv_memtrack_set_enabled(int enabled)
{
    std::atomic_ref<int>(qrv_memtrack_context.enabled).store(enabled, std::memory_order_relaxed);
}

/* New blocks get a header. */
bool qrv_memtrack_headers_on()
{
    return QRV_ENABLE_MEMTRACK && qrv_memtrack_enabled_flag();
}

/* A released pointer may carry a header. */
bool qrv_memtrack_lookup_needed()
{
    return QRV_ENABLE_MEMTRACK &&
           (qrv_memtrack_enabled_flag() ||
            (qrv_memtrack_context.live.load(std::memory_order_relaxed) > 0));
}

bool qrv_memtrack_fail_injected()
{
#if QRV_ENABLE_FAULT_INJECTION
    unsigned n = qrv_memtrack_context.inject_failures.load(std::memory_order_relaxed);
    while (n > 0) {
        if (qrv_memtrack_context.inject_failures.compare_exchange_weak(
                    n, n - 1, std::memory_order_relaxed)) {
            errno = ENOMEM;
            return true;
        }
    }
#endif
    return false;
}

void *qrv_memtrack_sys_malloc(size_t size)
{
    return qrv_memtrack_fail_injected() ? nullptr : malloc(size);
}

void *qrv_memtrack_sys_calloc(size_t nmemb, size_t size)
{
    return qrv_memtrack_fail_injected() ? nullptr : calloc(nmemb, size);
}

void *qrv_memtrack_sys_realloc(void *ptr, size_t size)
{
    return qrv_memtrack_fail_injected() ? nullptr : realloc(ptr, size);
}

void *qrv_memtrack_sys_memalign(size_t boundary, size_t size)
{
    void *ptr = nullptr;
    int ret;

    if (qrv_memtrack_fail_injected()) {
        return nullptr;
    }
    /* posix_memalign wants at least pointer alignment; any power of 2 is
     * also aligned to the smaller ones. */
    ret = posix_memalign(&ptr, qrv_max(boundary, sizeof(void *)), size);
    if (ret != 0) {
        errno = ret;
        return nullptr;
    }
    return ptr;
}

void *qrv_memtrack_sys_mmap64(void *addr, size_t length, int prot, int flags, int fd,
                              off64_t offset)
{
    return qrv_memtrack_fail_injected() ? MAP_FAILED
                                        : mmap64(addr, length, prot, flags, fd, offset);
}

/* Registry */

size_t qrv_memtrack_registry_home(uintptr_t key, size_t capacity)
{
    uint64_t h = (uint64_t)key * 0x9e3779b97f4a7c15ull;
    return (size_t)(h ^ (h >> 32)) & (capacity - 1);
}

size_t qrv_memtrack_registry_find(const qrv_memtrack_registry_t *reg, uintptr_t key)
{
    size_t i;

    if (reg->count == 0) {
        return SIZE_MAX;
    }
    for (i = qrv_memtrack_registry_home(key, reg->capacity); reg->keys[i] != 0;
         i = (i + 1) & (reg->capacity - 1)) {
        if (reg->keys[i] == key) {
            return i;
        }
    }
    return SIZE_MAX;
}

void qrv_memtrack_registry_put(qrv_memtrack_registry_t *reg, uintptr_t key, uintptr_t value)
{
    size_t i = qrv_memtrack_registry_home(key, reg->capacity);

    while (reg->keys[i] != 0) {
        i = (i + 1) & (reg->capacity - 1);
    }
    reg->keys[i]   = key;
    reg->values[i] = value;
}

/* Makes room for one more key; false when the table cannot grow. */
bool qrv_memtrack_registry_reserve(qrv_memtrack_registry_t *reg)
{
    qrv_memtrack_registry_t grown;
    size_t i;

    /* At most half full, so probes stay short. */
    if ((reg->count + 1) * 2 <= reg->capacity) {
        return true;
    }
    grown.capacity = qrv_max(kRegistryMin, reg->capacity * 2);
    grown.count    = reg->count;
    grown.keys     = static_cast<uintptr_t *>(calloc(grown.capacity, sizeof(uintptr_t)));
    grown.values   = static_cast<uintptr_t *>(calloc(grown.capacity, sizeof(uintptr_t)));
    if ((grown.keys == nullptr) || (grown.values == nullptr)) {
        free(grown.keys);
        free(grown.values);
        return false;
    }
    for (i = 0; i < reg->capacity; ++i) {
        if (reg->keys[i] != 0) {
            qrv_memtrack_registry_put(&grown, reg->keys[i], reg->values[i]);
        }
    }
    free(reg->keys);
    free(reg->values);
    *reg = grown;
    return true;
}

void qrv_memtrack_live_update(ssize_t delta)
{
    size_t live = qrv_memtrack_context.live.load(std::memory_order_relaxed);
    qrv_memtrack_context.live.store(live + delta, std::memory_order_relaxed);
}

/* Registers a live block; a released mark of the same address is replaced. */
bool qrv_memtrack_registry_add(qrv_memtrack_registry_t *reg, uintptr_t key, uintptr_t value)
{
    size_t i = qrv_memtrack_registry_find(reg, key);

    if (i != SIZE_MAX) {
        reg->values[i] = value;
    } else {
        if (!qrv_memtrack_registry_reserve(reg)) {
            return false;
        }
        qrv_memtrack_registry_put(reg, key, value);
        ++reg->count;
    }
    qrv_memtrack_live_update(1);
    return true;
}

/* Forgets key entirely. */
void qrv_memtrack_registry_remove(qrv_memtrack_registry_t *reg, uintptr_t key)
{
    size_t i = qrv_memtrack_registry_find(reg, key);
    size_t j, home, mask;

    if (i == SIZE_MAX) {
        return;
    }
    mask = reg->capacity - 1;

    /* Shift followers back into the hole unless that would move one in
     * front of its home slot, so that no probe sequence is broken. */
    for (j = (i + 1) & mask; reg->keys[j] != 0; j = (j + 1) & mask) {
        home = qrv_memtrack_registry_home(reg->keys[j], reg->capacity);
        if ((i <= j) ? ((i < home) && (home <= j)) : ((i < home) || (home <= j))) {
            continue;
        }
        reg->keys[i]   = reg->keys[j];
        reg->values[i] = reg->values[j];
        i              = j;
    }
    reg->keys[i] = 0;
    --reg->count;
}

/* Once tracking is off and no tracked block is left, nothing is kept. */
void qrv_memtrack_registry_trim(qrv_memtrack_registry_t *reg)
{
    if (qrv_memtrack_enabled_flag() ||
        (qrv_memtrack_context.live.load(std::memory_order_relaxed) > 0)) {
        return;
    }
    free(reg->keys);
    free(reg->values);
    *reg = {nullptr, nullptr, 0, 0};
    memset(qrv_memtrack_context.released, 0, sizeof(qrv_memtrack_context.released));
    qrv_memtrack_context.released_pos = 0;
}

/* Drops every released mark; each one has its address in the ring. */
void qrv_memtrack_registry_drop_marks(qrv_memtrack_registry_t *reg)
{
    size_t i;

    for (auto &key : qrv_memtrack_context.released) {
        if (key != 0) {
            i = qrv_memtrack_registry_find(reg, key);
            if ((i != SIZE_MAX) && (reg->values[i] == kReleased)) {
                qrv_memtrack_registry_remove(reg, key);
            }
            key = 0;
        }
    }
    qrv_memtrack_context.released_pos = 0;
}

/* Returns the value of key (0 when it is not there, kReleased when it was
 * released already) and releases a live block: while tracking is on its
 * address keeps a mark, to catch a second release. While tracking is off,
 * blocks handed out are plain and may take any released address, so no mark
 * is kept. */
uintptr_t qrv_memtrack_registry_release(qrv_memtrack_registry_t *reg, uintptr_t key)
{
    size_t i = qrv_memtrack_registry_find(reg, key);
    uintptr_t value, oldest;
    size_t pos;

    if (i == SIZE_MAX) {
        return 0;
    }
    value = reg->values[i];
    if (value == kReleased) {
        return kReleased;
    }
    qrv_memtrack_live_update(-1);

    if (!qrv_memtrack_enabled_flag()) {
        qrv_memtrack_registry_remove(reg, key);
        qrv_memtrack_registry_trim(reg);
        return value;
    }

    /* Keep a bounded number of marks: the oldest one goes, unless its
     * address was handed out again since (as key itself is, until marked
     * below). Removal moves entries, so key is looked up again. */
    pos    = qrv_memtrack_context.released_pos;
    oldest = qrv_memtrack_context.released[pos];
    if (oldest != 0) {
        i = qrv_memtrack_registry_find(reg, oldest);
        if ((i != SIZE_MAX) && (reg->values[i] == kReleased)) {
            qrv_memtrack_registry_remove(reg, oldest);
        }
    }
    reg->values[qrv_memtrack_registry_find(reg, key)] = kReleased;
    qrv_memtrack_context.released[pos] = key;
    qrv_memtrack_context.released_pos  = (pos + 1) % kReleasedKept;
    return value;
}

qrv_memtrack_buffer_t *qrv_memtrack_registry_header(uintptr_t value)
{
    return reinterpret_cast<qrv_memtrack_buffer_t *>(value & ~kAsideTag);
}

/* Entries and figures */

qrv_stats_class_t qrv_memtrack_stats_class = {
    .name          = "memtrack",
    .num_counters  = QRV_MEMTRACK_STAT_LAST,
    .counter_names = {"alloc_cnt", "alloc_size"},
};

void qrv_memtrack_stats_count(size_t size)
{
    if (qrv_memtrack_context.stats == nullptr) {
        return;
    }
    /* Raises "alloc_cnt" by one and "alloc_size" by size once the statistics
     * tree offers counter updates; until then no node is handed out. */
}

qrv_memtrack_entry_t *qrv_memtrack_entry_get(const char *alloc_name, unsigned origin)
{
    qrv_memtrack_entry_t **bucket = &qrv_memtrack_context.entries[origin & (kNumBuckets - 1)];
    qrv_memtrack_entry_t *entry;

    for (entry = *bucket; entry != nullptr; entry = entry->next) {
        if ((entry->origin == origin) && (strcmp(entry->alloc_name, alloc_name) == 0)) {
            return entry;
        }
    }

    entry = static_cast<qrv_memtrack_entry_t *>(calloc(1, sizeof(*entry)));
    if (entry == nullptr) {
        return nullptr;
    }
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

    buffer->magic  = QRV_MEMTRACK_MAGIC_ALLOCATED;
    buffer->length = size;
    buffer->offset = 0;
    buffer->entry  = entry;
    if (entry != nullptr) {
        qrv_memtrack_entry_add(entry, size);
    }
}

qrv_memtrack_entry_t *qrv_memtrack_record_dealloc_locked(qrv_memtrack_buffer_t *buffer)
{
    qrv_memtrack_entry_t *res;

    qrv_memtrack_assert_locked(buffer->magic == 0x1ee7beefa880feed);
    buffer->magic = QRV_MEMTRACK_MAGIC_RELEASED;

    res = buffer->entry;
    if (res != nullptr) {
        qrv_memtrack_assert_locked(res->current_size >= buffer->length);
        qrv_memtrack_assert_locked(res->current_count >= 1);
        res->current_size  -= buffer->length;
        res->current_count -= 1;
    }
    return res;
}

/* Gives a new system block its header and registers it; the caller's data
 * starts behind the header, offset bytes into the block. Null when it cannot
 * be registered (the caller then releases the block). */
void *qrv_memtrack_track(void *block, size_t offset, size_t size, const char *alloc_name,
                         unsigned origin)
{
    qrv_memtrack_buffer_t *buffer =
            reinterpret_cast<qrv_memtrack_buffer_t *>(static_cast<char *>(block) + offset);
    bool registered;

    qrv_assert_always(alloc_name != ((void *)0));
    pthread_mutex_lock(&qrv_memtrack_context.lock);
    registered = qrv_memtrack_registry_add(&qrv_memtrack_context.registry,
                                           (uintptr_t)(buffer + 1), (uintptr_t)buffer);
    if (registered) {
        qrv_memtrack_record_alloc_locked(buffer, size, alloc_name, origin);
        buffer->offset = offset;
    }
    pthread_mutex_unlock(&qrv_memtrack_context.lock);
    if (!registered) {
        errno = ENOMEM;
        return nullptr;
    }
    return buffer + 1;
}

/* Finds the header of ptr with the lock held (and with release, marks the
 * block released). Null for a block that was allocated while tracking was
 * off; fatal for a block that was released already. */
qrv_memtrack_buffer_t *qrv_memtrack_lookup_locked(void *ptr, bool release)
{
    qrv_memtrack_registry_t *reg = &qrv_memtrack_context.registry;
    uintptr_t value;
    size_t i;

    if (release) {
        value = qrv_memtrack_registry_release(reg, (uintptr_t)ptr);
    } else {
        i     = qrv_memtrack_registry_find(reg, (uintptr_t)ptr);
        value = (i == SIZE_MAX) ? 0 : reg->values[i];
    }

    if (value == kReleased) {
        pthread_mutex_unlock(&qrv_memtrack_context.lock);
        __qrv_abort(__FILE__, __LINE__, __func__, "Assertion `%s' failed: %p was released",
                    "buffer->magic == 0x1ee7beefa880feed", ptr);
    }
    return (value == 0) ? nullptr : qrv_memtrack_registry_header(value);
}

void qrv_memtrack_total_locked(qrv_memtrack_entry_t *total)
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

void qrv_memtrack_print_entry(FILE *stream, const char *name, const qrv_memtrack_entry_t *entry)
{
    fprintf(stream, "%22s: size: %9lu / %9lu\tcount: %9lu / %9lu\n", name,
            (unsigned long)entry->current_size, (unsigned long)entry->peak_size,
            (unsigned long)entry->current_count, (unsigned long)entry->peak_count);
}

int qrv_memtrack_entry_compare(const void *a, const void *b)
{
    const auto *ea = *static_cast<const qrv_memtrack_entry_t *const *>(a);
    const auto *eb = *static_cast<const qrv_memtrack_entry_t *const *>(b);

    /* Largest peak first. */
    return (ea->peak_size < eb->peak_size) ? 1 : (ea->peak_size > eb->peak_size) ? -1 : 0;
}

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
        qsort(sorted, count, sizeof(*sorted), qrv_memtrack_entry_compare);
        for (i = 0; i < count; ++i) {
            qrv_memtrack_print_entry(stream, sorted[i]->alloc_name, sorted[i]);
        }
        free(sorted);
    }
    fflush(stream);
}

void *qrv_memtrack_mmap_common(void *addr, size_t length, int prot, int flags, int fd,
                               off64_t offset, const char *alloc_name, unsigned origin)
{
    qrv_memtrack_buffer_t *buffer;
    void *ptr;
    bool registered;

    /* The header must be writable, and the caller's view may move by it. */
    if ((flags & MAP_FIXED) || !(prot & PROT_WRITE)) {
        errno = EINVAL;
        return MAP_FAILED;
    }

    if (!qrv_memtrack_headers_on()) {
        return qrv_memtrack_sys_mmap64(addr, length, prot, flags, fd, offset);
    }

    if (!(flags & MAP_ANONYMOUS)) {
        /* A file mapping keeps its header aside: the caller sees the file
         * from its first byte, and nothing of ours is written into it. */
        buffer = static_cast<qrv_memtrack_buffer_t *>(malloc(sizeof(*buffer)));
        if (buffer == nullptr) {
            errno = ENOMEM;
            return MAP_FAILED;
        }
        ptr = qrv_memtrack_sys_mmap64(addr, length, prot, flags, fd, offset);
        if (ptr == MAP_FAILED) {
            free(buffer);
            return MAP_FAILED;
        }
        pthread_mutex_lock(&qrv_memtrack_context.lock);
        registered = qrv_memtrack_registry_add(&qrv_memtrack_context.registry, (uintptr_t)ptr,
                                               (uintptr_t)buffer | kAsideTag);
        if (registered) {
            qrv_memtrack_record_alloc_locked(buffer, length, alloc_name, origin);
        }
        pthread_mutex_unlock(&qrv_memtrack_context.lock);
        if (!registered) {
            munmap(ptr, length);
            free(buffer);
            errno = ENOMEM;
            return MAP_FAILED;
        }
        return ptr;
    }

    if (length > SIZE_MAX - kHeaderSize) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    ptr = qrv_memtrack_sys_mmap64(addr, length + kHeaderSize, prot, flags, fd, offset);
    if (ptr == MAP_FAILED) {
        return MAP_FAILED;
    }
    buffer = static_cast<qrv_memtrack_buffer_t *>(qrv_memtrack_track(ptr, 0, length, alloc_name,
                                                                     origin));
    if (buffer == nullptr) {
        munmap(ptr, length + kHeaderSize);
        return MAP_FAILED;
    }
    return buffer;
}

} // namespace

void qrv_memtrack_init(void) noexcept
{
    qrv_stats_node_t *stats;

    qrv_assert(qrv_memtrack_context.enabled == 0);

    if (!QRV_ENABLE_MEMTRACK || (qrv_global_opts.memtrack_dest == nullptr) ||
        (qrv_global_opts.memtrack_dest[0] == '\0')) {
        qrv_trace("memtrack disabled");
        return;
    }

    /* Allocated while tracking is still off: a plain block. */
    if (qrv_stats_node_alloc(&stats, &qrv_memtrack_stats_class, nullptr, "%s", "") != QRV_OK) {
        qrv_error("failed to allocate memtrack statistics node, memtrack disabled");
        return;
    }

    pthread_mutex_lock(&qrv_memtrack_context.lock);
    for (auto &bucket : qrv_memtrack_context.entries) {
        bucket = nullptr;
    }
    qrv_memtrack_context.stats = stats;
    qrv_memtrack_set_enabled(1);
    pthread_mutex_unlock(&qrv_memtrack_context.lock);
    qrv_debug("memtrack enabled");
}

void qrv_memtrack_cleanup(void) noexcept
{
    qrv_memtrack_registry_t *reg = &qrv_memtrack_context.registry;
    qrv_memtrack_entry_t *entry, *next;
    qrv_stats_node_t *stats;
    const char *next_token;
    FILE *stream;
    int need_close = 0;
    size_t i;

    if (!qrv_memtrack_enabled_flag()) {
        return;
    }

    /* A destination that cannot be opened means no report. */
    if (qrv_open_output_stream(qrv_global_opts.memtrack_dest, &stream, &need_close,
                               &next_token) != QRV_OK) {
        stream     = nullptr;
        need_close = 0;
    }

    pthread_mutex_lock(&qrv_memtrack_context.lock);
    if (stream != nullptr) {
        qrv_memtrack_dump_locked(stream);
    }
    qrv_memtrack_set_enabled(0);
    stats                      = qrv_memtrack_context.stats;
    qrv_memtrack_context.stats = nullptr;

    /* Blocks still allocated keep their header and registration, so they are
     * released correctly later; they are no longer counted. */
    qrv_memtrack_registry_drop_marks(reg);
    for (i = 0; i < reg->capacity; ++i) {
        if (reg->keys[i] != 0) {
            qrv_memtrack_registry_header(reg->values[i])->entry = nullptr;
        }
    }
    qrv_memtrack_registry_trim(reg);

    for (auto &bucket : qrv_memtrack_context.entries) {
        for (entry = bucket; entry != nullptr; entry = next) {
            next = entry->next;
            free(entry->alloc_name);
            free(entry);
        }
        bucket = nullptr;
    }
    pthread_mutex_unlock(&qrv_memtrack_context.lock);

    /* Outside the lock: releasing the node goes through this tracker. */
    qrv_stats_node_free(stats);
    if (need_close) {
        fclose(stream);
    }
}

int qrv_memtrack_is_enabled(void) noexcept
{
    return qrv_memtrack_enabled_flag();
}

void qrv_memtrack_record_alloc(qrv_memtrack_buffer_t *buffer, size_t size,
                               const char *alloc_name, unsigned origin) noexcept
{
    qrv_assert_always(buffer != ((void *)0));
    qrv_assert_always(alloc_name != ((void *)0));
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

void *qrv_memtrack_malloc(size_t size, const char *alloc_name, unsigned origin) noexcept
{
    void *block, *ptr;

    if (!qrv_memtrack_headers_on()) {
        return qrv_memtrack_sys_malloc(size);
    }
    if (size > SIZE_MAX - kHeaderSize) {
        errno = ENOMEM;
        return nullptr;
    }
    block = qrv_memtrack_sys_malloc(size + kHeaderSize);
    if (block == nullptr) {
        return nullptr;
    }
    ptr = qrv_memtrack_track(block, 0, size, alloc_name, origin);
    if (ptr == nullptr) {
        free(block);
    }
    return ptr;
}

void *qrv_memtrack_calloc(size_t nmemb, size_t size, const char *alloc_name,
                          unsigned origin) noexcept
{
    void *block, *ptr;
    size_t total;

    if (__builtin_mul_overflow(nmemb, size, &total)) {
        errno = ENOMEM;
        return nullptr;
    }
    if (!qrv_memtrack_headers_on()) {
        return qrv_memtrack_sys_calloc(nmemb, size);
    }
    if (total > SIZE_MAX - kHeaderSize) {
        errno = ENOMEM;
        return nullptr;
    }
    block = qrv_memtrack_sys_calloc(1, total + kHeaderSize);
    if (block == nullptr) {
        return nullptr;
    }
    ptr = qrv_memtrack_track(block, 0, total, alloc_name, origin);
    if (ptr == nullptr) {
        free(block);
    }
    return ptr;
}

void *qrv_memtrack_memalign(size_t boundary, size_t size, const char *alloc_name,
                            unsigned origin) noexcept
{
    size_t offset;
    void *block, *ptr;

    if (!qrv_memtrack_headers_on()) {
        return qrv_memtrack_sys_memalign(boundary, size);
    }
    if (boundary == 0) {
        errno = EINVAL;
        return nullptr;
    }

    /* The caller's data, behind the header, starts on the boundary. */
    if (boundary > kHeaderSize) {
        offset = boundary - kHeaderSize;
    } else {
        offset = (boundary - kHeaderSize % boundary) % boundary;
    }
    if (size > SIZE_MAX - kHeaderSize - offset) {
        errno = ENOMEM;
        return nullptr;
    }
    block = qrv_memtrack_sys_memalign(boundary, size + offset + kHeaderSize);
    if (block == nullptr) {
        return nullptr;
    }
    ptr = qrv_memtrack_track(block, offset, size, alloc_name, origin);
    if (ptr == nullptr) {
        free(block);
    }
    return ptr;
}

void *qrv_memtrack_realloc(void *ptr, size_t size) noexcept
{
    qrv_memtrack_registry_t *reg = &qrv_memtrack_context.registry;
    qrv_memtrack_buffer_t *buffer, *new_buffer;
    qrv_memtrack_entry_t *entry;
    size_t old_length;
    bool added;

    if (ptr == nullptr) {
        return qrv_memtrack_malloc(size, "realloc", 0);
    }
    if (!qrv_memtrack_lookup_needed()) {
        return qrv_memtrack_sys_realloc(ptr, size);
    }

    pthread_mutex_lock(&qrv_memtrack_context.lock);
    buffer = qrv_memtrack_lookup_locked(ptr, false);
    if (buffer == nullptr) {
        pthread_mutex_unlock(&qrv_memtrack_context.lock);
        return qrv_memtrack_sys_realloc(ptr, size);
    }
    qrv_memtrack_assert_locked(buffer->magic == 0x1ee7beefa880feed);

    /* Until the new block exists, the caller's block stays valid and
     * recorded: a failed resize changes nothing. */
    if (size > SIZE_MAX - kHeaderSize) {
        pthread_mutex_unlock(&qrv_memtrack_context.lock);
        errno = ENOMEM;
        return nullptr;
    }
    /* The new block's registration cannot fail once the old one is gone. */
    if (!qrv_memtrack_registry_reserve(reg)) {
        pthread_mutex_unlock(&qrv_memtrack_context.lock);
        errno = ENOMEM;
        return nullptr;
    }
    old_length = buffer->length;
    if (buffer->offset == 0) {
        new_buffer = static_cast<qrv_memtrack_buffer_t *>(
                qrv_memtrack_sys_realloc(buffer, size + kHeaderSize));
        if (new_buffer == nullptr) {
            pthread_mutex_unlock(&qrv_memtrack_context.lock);
            return nullptr;
        }
    } else {
        /* An aligned block has its data behind the offset: resizing the
         * system block in place would leave it there, so the data moves to
         * a plain block like the one realloc gives. */
        new_buffer = static_cast<qrv_memtrack_buffer_t *>(
                qrv_memtrack_sys_malloc(size + kHeaderSize));
        if (new_buffer == nullptr) {
            pthread_mutex_unlock(&qrv_memtrack_context.lock);
            return nullptr;
        }
        *new_buffer        = *buffer;
        new_buffer->offset = 0;
        memcpy(new_buffer + 1, ptr, qrv_min(old_length, size));
        buffer->magic = QRV_MEMTRACK_MAGIC_RELEASED;
        free(reinterpret_cast<char *>(buffer) - buffer->offset);
    }

    if ((new_buffer + 1) != ptr) {
        added = qrv_memtrack_registry_add(reg, (uintptr_t)(new_buffer + 1),
                                          (uintptr_t)new_buffer);
        qrv_memtrack_assert_locked(added);
        qrv_memtrack_registry_release(reg, (uintptr_t)ptr);
    }

    entry = new_buffer->entry;
    if (entry != nullptr) {
        qrv_memtrack_assert_locked(entry->current_size >= old_length);
        entry->current_size -= old_length;
        entry->current_count -= 1;
        qrv_memtrack_entry_add(entry, size);
    }
    new_buffer->length = size;
    pthread_mutex_unlock(&qrv_memtrack_context.lock);
    return new_buffer + 1;
}

void qrv_memtrack_free(void *ptr) noexcept
{
    qrv_memtrack_buffer_t *buffer;

    if (ptr == nullptr) {
        return;
    }
    if (!qrv_memtrack_lookup_needed()) {
        free(ptr);
        return;
    }

    pthread_mutex_lock(&qrv_memtrack_context.lock);
    buffer = qrv_memtrack_lookup_locked(ptr, true);
    if (buffer != nullptr) {
        qrv_memtrack_record_dealloc_locked(buffer);
    }
    pthread_mutex_unlock(&qrv_memtrack_context.lock);

    if (buffer == nullptr) {
        free(ptr);
    } else {
        free(reinterpret_cast<char *>(buffer) - buffer->offset);
    }
}

void *qrv_memtrack_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset,
                        const char *alloc_name, unsigned origin) noexcept
{
    return qrv_memtrack_mmap_common(addr, length, prot, flags, fd, offset, alloc_name, origin);
}

void *qrv_memtrack_mmap64(void *addr, size_t length, int prot, int flags, int fd,
                          off64_t offset, const char *alloc_name, unsigned origin) noexcept
{
    return qrv_memtrack_mmap_common(addr, length, prot, flags, fd, offset, alloc_name, origin);
}

int qrv_memtrack_munmap(void *addr, size_t length) noexcept
{
    qrv_memtrack_registry_t *reg = &qrv_memtrack_context.registry;
    qrv_memtrack_buffer_t *buffer;
    uintptr_t value;
    size_t offset;
    int ret;

    if (!qrv_memtrack_lookup_needed()) {
        return munmap(addr, length);
    }

    pthread_mutex_lock(&qrv_memtrack_context.lock);
    value = qrv_memtrack_registry_release(reg, (uintptr_t)addr);
    if (value == kReleased) {
        pthread_mutex_unlock(&qrv_memtrack_context.lock);
        __qrv_abort(__FILE__, __LINE__, __func__, "Assertion `%s' failed: %p was unmapped",
                    "buffer->magic == 0x1ee7beefa880feed", addr);
    }
    if (value == 0) {
        /* Mapped while tracking was off. */
        pthread_mutex_unlock(&qrv_memtrack_context.lock);
        return munmap(addr, length);
    }
    buffer = qrv_memtrack_registry_header(value);
    qrv_memtrack_assert_locked(buffer->length == length);
    qrv_memtrack_record_dealloc_locked(buffer);
    pthread_mutex_unlock(&qrv_memtrack_context.lock);

    if (value & kAsideTag) {
        ret = munmap(addr, length);
        free(buffer);
        return ret;
    }
    offset = buffer->offset;
    return munmap(reinterpret_cast<char *>(buffer) - offset, length + offset + kHeaderSize);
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

void qrv_memtrack_inject_failures(unsigned count) noexcept
{
    qrv_memtrack_context.inject_failures.store(count, std::memory_order_relaxed);
}
