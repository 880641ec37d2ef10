// The registry of tracked blocks: an open-addressing table keyed by the
// address handed to the caller.
#include <stdlib.h>

#include "qrv/util/debug/memtrack_int.h"
#include "qrv/util/sys/compiler.h"

static size_t qrv_memtrack_registry_home(uintptr_t key, size_t capacity)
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

static void qrv_memtrack_registry_put(qrv_memtrack_registry_t *reg, uintptr_t key,
                                      uintptr_t value)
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
static void qrv_memtrack_live_add(size_t n)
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
static void qrv_memtrack_registry_remove_at(qrv_memtrack_registry_t *reg, size_t i)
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
