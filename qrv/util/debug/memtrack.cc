#include "qrv/util/debug/memtrack.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <atomic>

#include "qrv/core/global_opts.h"
#include "qrv/util/debug/log.h"
#include "qrv/util/debug/memtrack_int.h"
#include "qrv/util/stats/stats.h"
#include "qrv/util/sys/compiler.h"
#include "qrv/util/sys/sys.h"

static_assert(sizeof(qrv_memtrack_buffer_t) == 32, "the header is 32 bytes");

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

namespace {

/* A release of something that is not a live tracked block: a second release
 * or a pointer the tracker never handed out. Called with the lock held. */
[[noreturn]] void qrv_memtrack_release_abort(const void *ptr, const char *why)
{
    pthread_mutex_unlock(&qrv_memtrack_context.lock);
    __qrv_abort(__FILE__, __LINE__, __func__, "Assertion `%s' failed: %p %s",
                "buffer->magic == 0x1ee7beefa880feed", ptr, why);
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


QRV_STATS_CLASS_DEFINE(qrv_memtrack_stats_class, "memtrack", QRV_MEMTRACK_STAT_LAST,
                       "alloc_cnt", "alloc_size");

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

void qrv_memtrack_inject_failures(unsigned count) noexcept
{
    qrv_memtrack_context.inject_failures.store(count, std::memory_order_relaxed);
}
