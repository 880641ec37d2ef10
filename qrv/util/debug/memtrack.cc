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

qrv_memtrack_context_t qrv_memtrack_context = {
    .enabled         = 0,
    .lock            = PTHREAD_MUTEX_INITIALIZER,
    .entries         = {},
    .stats           = nullptr,
    .registry        = {nullptr, nullptr, 0, 0},
    .live            = 0,
    .tag_plain       = 1,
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

/* A release of something that is not a live tracked block: a second release
 * or a pointer the tracker never handed out. Called with the lock held. */
[[noreturn]] void qrv_memtrack_release_abort(const void *ptr, const char *why)
{
    pthread_mutex_unlock(&qrv_memtrack_context.lock);
    __qrv_abort(__FILE__, __LINE__, __func__, "Assertion `%s' failed: %p %s",
                "buffer->magic == 0x1ee7beefa880feed", ptr, why);
}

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

/* Changed under the lock, read without it. */
void qrv_memtrack_live_add(size_t n)
{
    qrv_memtrack_context.live.fetch_add(n, std::memory_order_relaxed);
}

void qrv_memtrack_live_sub(size_t n)
{
    qrv_memtrack_context.live.fetch_sub(n, std::memory_order_relaxed);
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
    qrv_memtrack_live_add(1);
    return true;
}

/* Empties slot i. Only entries behind i (in probe order) move, and only
 * into i or later holes, so a sweep from the start may stay on i. */
void qrv_memtrack_registry_remove_at(qrv_memtrack_registry_t *reg, size_t i)
{
    size_t j, home, mask;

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

/* Once tracking is off and no registered block is left, nothing is kept. */
void qrv_memtrack_registry_trim(qrv_memtrack_registry_t *reg)
{
    if (qrv_memtrack_enabled_flag() ||
        (qrv_memtrack_context.live.load(std::memory_order_relaxed) > 0)) {
        return;
    }
    free(reg->keys);
    free(reg->values);
    *reg = {nullptr, nullptr, 0, 0};
}

/* Forgets every entry whose value is value; returns how many went. */
size_t qrv_memtrack_registry_sweep(qrv_memtrack_registry_t *reg, uintptr_t value)
{
    size_t i = 0, n = 0;

    while (i < reg->capacity) {
        if ((reg->keys[i] != 0) && (reg->values[i] == value)) {
            qrv_memtrack_registry_remove_at(reg, i);   /* a follower may now be in i */
            ++n;
        } else {
            ++i;
        }
    }
    return n;
}

/* Returns the value of key (0 when it is not there, kReleased when it was
 * released already) and releases a live block: while tracking is on its
 * address keeps a mark until it is handed out again, so that a second
 * release is always caught. While tracking is off, blocks handed out are
 * plain and may take any released address, so no mark is kept. */
uintptr_t qrv_memtrack_registry_release(qrv_memtrack_registry_t *reg, uintptr_t key)
{
    size_t i = qrv_memtrack_registry_find(reg, key);
    uintptr_t value;

    if (i == SIZE_MAX) {
        return 0;
    }
    value = reg->values[i];
    if (value == kReleased) {
        return kReleased;
    }
    qrv_memtrack_live_sub(1);

    if (qrv_memtrack_enabled_flag()) {
        reg->values[i] = kReleased;
    } else {
        qrv_memtrack_registry_remove_at(reg, i);
        qrv_memtrack_registry_trim(reg);
    }
    return value;
}

qrv_memtrack_buffer_t *qrv_memtrack_registry_header(uintptr_t value)
{
    return reinterpret_cast<qrv_memtrack_buffer_t *>(value & ~kAsideTag);
}

/* Entries and figures */

QRV_STATS_CLASS_DEFINE(qrv_memtrack_stats_class, "memtrack", QRV_MEMTRACK_STAT_LAST,
                       "alloc_cnt", "alloc_size");

void qrv_memtrack_stats_count(size_t size)
{
    QRV_STATS_UPDATE_COUNTER(qrv_memtrack_context.stats, QRV_MEMTRACK_STAT_ALLOCATION_COUNT, 1);
    if (size != 0) {
        QRV_STATS_UPDATE_COUNTER(qrv_memtrack_context.stats, QRV_MEMTRACK_STAT_ALLOCATION_SIZE,
                                 size);
    }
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

/* A system block (or MAP_FAILED / null) that the caller gets as it is:
 * registered as plain while tracking may still start, so that releasing it
 * once tracking is on is told apart from releasing a foreign pointer.
 * length is that of a mapping, 0 for a heap block (mappings are never empty). */
void *qrv_memtrack_plain_block(void *ptr, size_t length)
{
    bool registered;

    if (!QRV_ENABLE_MEMTRACK || (ptr == nullptr) || (ptr == MAP_FAILED) ||
        !qrv_memtrack_context.tag_plain.load(std::memory_order_relaxed)) {
        return ptr;
    }
    pthread_mutex_lock(&qrv_memtrack_context.lock);
    registered = qrv_memtrack_registry_add(&qrv_memtrack_context.registry, (uintptr_t)ptr,
                                           kPlain);
    pthread_mutex_unlock(&qrv_memtrack_context.lock);
    if (registered) {
        return ptr;
    }
    if (length != 0) {
        munmap(ptr, length);
        errno = ENOMEM;
        return MAP_FAILED;
    }
    free(ptr);
    errno = ENOMEM;
    return nullptr;
}

/* The tail of every heap allocation with tracking on: the system block, if
 * there is one, gets its header and registration, or goes back. */
void *qrv_memtrack_alloc_tail(void *block, size_t offset, size_t size, const char *alloc_name,
                              unsigned origin)
{
    void *ptr;

    if (block == nullptr) {
        return nullptr;
    }
    ptr = qrv_memtrack_track(block, offset, size, alloc_name, origin);
    if (ptr == nullptr) {
        free(block);
    }
    return ptr;
}

/* Finds the registry value of ptr with the lock held (and with release,
 * releases it): a header (with kAsideTag for a file mapping), kPlain, or 0
 * for a pointer unknown while tracking is off (a plain block). A second
 * release, and an unknown pointer while tracking is on, are fatal. */
uintptr_t qrv_memtrack_lookup_locked(void *ptr, bool release)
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
        qrv_memtrack_release_abort(ptr, "was released already");
    }
    if ((value == 0) && qrv_memtrack_enabled_flag()) {
        qrv_memtrack_release_abort(ptr, "was not allocated by the tracker");
    }
    return value;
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
        return qrv_memtrack_plain_block(qrv_memtrack_sys_mmap64(addr, length, prot, flags, fd,
                                                                offset),
                                        length);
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

/* Tracking stays off: plain blocks need no registration any more, and the
 * ones made so far are forgotten. */
void qrv_memtrack_stay_off()
{
    qrv_memtrack_registry_t *reg = &qrv_memtrack_context.registry;

    pthread_mutex_lock(&qrv_memtrack_context.lock);
    qrv_memtrack_context.tag_plain.store(0, std::memory_order_relaxed);
    if (reg->capacity != 0) {
        qrv_memtrack_live_sub(qrv_memtrack_registry_sweep(reg, kPlain));
        qrv_memtrack_registry_trim(reg);
    }
    pthread_mutex_unlock(&qrv_memtrack_context.lock);
}

} // namespace

void qrv_memtrack_init(void) noexcept
{
    qrv_stats_node_t *stats;

    qrv_assert(qrv_memtrack_context.enabled == 0);

    if (!QRV_ENABLE_MEMTRACK || (qrv_global_opts.memtrack_dest == nullptr) ||
        (qrv_global_opts.memtrack_dest[0] == '\0')) {
        qrv_memtrack_stay_off();
        qrv_trace("memtrack disabled");
        return;
    }

    /* Allocated while tracking is still off: a plain block. */
    if (qrv_stats_node_alloc(&stats, &qrv_memtrack_stats_class, nullptr, "%s", "") != QRV_OK) {
        qrv_memtrack_stay_off();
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
     * released correctly later; they are no longer counted. Released marks
     * go: with tracking off any address may be handed out plain. Plain
     * blocks made from now on are registered again, as tracking may restart. */
    if (reg->capacity != 0) {
        qrv_memtrack_registry_sweep(reg, kReleased);
        for (i = 0; i < reg->capacity; ++i) {
            if ((reg->keys[i] != 0) && (reg->values[i] != kPlain)) {
                qrv_memtrack_registry_header(reg->values[i])->entry = nullptr;
            }
        }
        qrv_memtrack_registry_trim(reg);
    }
    qrv_memtrack_context.tag_plain.store(1, std::memory_order_relaxed);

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
    if (!qrv_memtrack_headers_on()) {
        return qrv_memtrack_plain_block(qrv_memtrack_sys_malloc(size), 0);
    }
    if (size > SIZE_MAX - kHeaderSize) {
        errno = ENOMEM;
        return nullptr;
    }
    return qrv_memtrack_alloc_tail(qrv_memtrack_sys_malloc(size + kHeaderSize), 0, size,
                                   alloc_name, origin);
}

void *qrv_memtrack_calloc(size_t nmemb, size_t size, const char *alloc_name,
                          unsigned origin) noexcept
{
    size_t total;

    if (__builtin_mul_overflow(nmemb, size, &total)) {
        errno = ENOMEM;
        return nullptr;
    }
    if (!qrv_memtrack_headers_on()) {
        return qrv_memtrack_plain_block(qrv_memtrack_sys_calloc(nmemb, size), 0);
    }
    if (total > SIZE_MAX - kHeaderSize) {
        errno = ENOMEM;
        return nullptr;
    }
    return qrv_memtrack_alloc_tail(qrv_memtrack_sys_calloc(1, total + kHeaderSize), 0, total,
                                   alloc_name, origin);
}

void *qrv_memtrack_memalign(size_t boundary, size_t size, const char *alloc_name,
                            unsigned origin) noexcept
{
    size_t offset;

    if (!qrv_memtrack_headers_on()) {
        return qrv_memtrack_plain_block(qrv_memtrack_sys_memalign(boundary, size), 0);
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
    return qrv_memtrack_alloc_tail(qrv_memtrack_sys_memalign(boundary, size + offset + kHeaderSize),
                                   offset, size, alloc_name, origin);
}

void *qrv_memtrack_realloc(void *ptr, size_t size) noexcept
{
    qrv_memtrack_registry_t *reg = &qrv_memtrack_context.registry;
    qrv_memtrack_buffer_t *buffer, *new_buffer;
    qrv_memtrack_entry_t *entry;
    size_t old_length;
    uintptr_t value;
    void *new_ptr;
    bool added;
    /* The caller's block as an address: once realloc has run, the pointer
     * itself may no longer be used, not even to compare it. */
    const uintptr_t old_addr = (uintptr_t)ptr;

    if (ptr == nullptr) {
        return qrv_memtrack_malloc(size, "realloc", 0);
    }
    if (!qrv_memtrack_lookup_needed()) {
        return qrv_memtrack_sys_realloc(ptr, size);
    }

    pthread_mutex_lock(&qrv_memtrack_context.lock);
    value = qrv_memtrack_lookup_locked(ptr, false);
    if (value == 0) {
        pthread_mutex_unlock(&qrv_memtrack_context.lock);
        return qrv_memtrack_sys_realloc(ptr, size);
    }
    if (value & kAsideTag) {
        qrv_memtrack_release_abort(ptr, "is a file mapping");
    }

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

    if (value == kPlain) {
        /* Never size 0, which would release the block and return null. */
        new_ptr = qrv_memtrack_sys_realloc(ptr, qrv_max(size, (size_t)1));
        if ((new_ptr != nullptr) && ((uintptr_t)new_ptr != old_addr)) {
            added = qrv_memtrack_registry_add(reg, (uintptr_t)new_ptr, kPlain);
            qrv_memtrack_assert_locked(added);
            qrv_memtrack_registry_release(reg, old_addr);
        }
        pthread_mutex_unlock(&qrv_memtrack_context.lock);
        return new_ptr;
    }

    buffer = qrv_memtrack_registry_header(value);
    qrv_memtrack_assert_locked(buffer->magic == 0x1ee7beefa880feed);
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

    if ((uintptr_t)(new_buffer + 1) != old_addr) {
        added = qrv_memtrack_registry_add(reg, (uintptr_t)(new_buffer + 1),
                                          (uintptr_t)new_buffer);
        qrv_memtrack_assert_locked(added);
        qrv_memtrack_registry_release(reg, old_addr);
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
    uintptr_t value;

    if (ptr == nullptr) {
        return;
    }
    if (!qrv_memtrack_lookup_needed()) {
        free(ptr);
        return;
    }

    pthread_mutex_lock(&qrv_memtrack_context.lock);
    value = qrv_memtrack_lookup_locked(ptr, true);
    if ((value == 0) || (value == kPlain)) {
        pthread_mutex_unlock(&qrv_memtrack_context.lock);
        free(ptr);
        return;
    }
    if (value & kAsideTag) {
        qrv_memtrack_release_abort(ptr, "is a file mapping");
    }
    buffer = qrv_memtrack_registry_header(value);
    qrv_memtrack_record_dealloc_locked(buffer);
    pthread_mutex_unlock(&qrv_memtrack_context.lock);
    free(reinterpret_cast<char *>(buffer) - buffer->offset);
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
    qrv_memtrack_buffer_t *buffer;
    uintptr_t value;
    size_t offset;
    int ret;

    if (!qrv_memtrack_lookup_needed()) {
        return munmap(addr, length);
    }

    pthread_mutex_lock(&qrv_memtrack_context.lock);
    value = qrv_memtrack_lookup_locked(addr, true);
    if ((value == 0) || (value == kPlain)) {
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
