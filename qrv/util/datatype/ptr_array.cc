/*
 * Hands out small integer ids for pointers, storing each slot as a 64-bit word that either holds
 * the pointer or, with bit 0 set, a free-list link and a placeholder. Insert pops the head of the
 * free chain, growing the array first when the chain is empty; remove pushes the slot back with a
 * placeholder that the next insert of that slot returns. Growth doubles the storage, copies the
 * old slots, threads the new range in ascending order and appends it behind any free slots left.
 * Init must come before any other call; cleanup frees the storage and returns the array to its
 * initial state.
 */
#include "qrv/util/datatype/ptr_array.h"

#include <string.h>

#include "qrv/util/debug/log.h"
#include "qrv/util/debug/memtrack.h"

namespace {

// The first growth makes 8 slots; later ones double, to 16, 32 and so on.
constexpr uint32_t kPtrArrayInitialSize = 8;

uint32_t qrv_ptr_array_freelist_get_next(qrv_ptr_array_elem_t elem)
{
    // Only a free slot may be read as a link; a used slot holds pointer bits.
    qrv_assert(((uintptr_t)(elem) & ((unsigned long)0x01)));
    // Shifts off the flag and masks 31 bits: a stored word ending in 11 gives next 5.
    return (uint32_t)((elem >> QRV_PTR_ARRAY_NEXT_SHIFT) & QRV_PTR_ARRAY_SENTINEL);
}

uint32_t qrv_ptr_array_placeholder_get(qrv_ptr_array_elem_t elem)
{
    qrv_assert(((uintptr_t)(elem) & ((unsigned long)0x01)));
    // The placeholder lives in the upper 32 bits.
    return (uint32_t)(elem >> QRV_PTR_ARRAY_PLCHDR_SHIFT);
}

void qrv_ptr_array_freelist_element_set(qrv_ptr_array_elem_t *elem, uint32_t placeholder,
                                        uint64_t next)
{
    // Packs flag, next and placeholder: placeholder 3 and next 5 give (3<<32)|(5<<1)|1 =
    // 0x30000000B.
    qrv_assert(next <= (((1ull << (32)) - 1) & ~((1ull << (1)) - 1)));
    *elem = QRV_PTR_ARRAY_FLAG_FREE | ((qrv_ptr_array_elem_t)next << QRV_PTR_ARRAY_NEXT_SHIFT) |
            ((qrv_ptr_array_elem_t)placeholder << QRV_PTR_ARRAY_PLCHDR_SHIFT);
}

void qrv_ptr_array_freelist_set_next(qrv_ptr_array_elem_t *elem, uint32_t next)
{
    // Relinks the slot but keeps the placeholder it already holds.
    qrv_ptr_array_freelist_element_set(elem, qrv_ptr_array_placeholder_get(*elem), next);
}

void qrv_ptr_array_grow(qrv_ptr_array_t *ptr_array, const char *alloc_name, unsigned origin)
{
    qrv_ptr_array_elem_t *new_array;
    uint32_t curr_size, new_size, i, next;

    curr_size = ptr_array->size;
    if (curr_size == 0) {
        new_size = kPtrArrayInitialSize;
    } else {
        /* Indices are 31 bits wide and the all-ones index ends the free
         * list: doubling past that would hand out ids that alias it. */
        qrv_assert_always(curr_size <= QRV_PTR_ARRAY_MAX_SIZE / 2);
        new_size = curr_size * 2;
    }

    /* The owner has no way to report a lost insert, so running out of
     * memory here is fatal in every configuration. */
    new_array = static_cast<qrv_ptr_array_elem_t *>(
            qrv_memtrack_malloc(new_size * sizeof(qrv_ptr_array_elem_t), alloc_name, origin));
    qrv_assert_always(new_array != NULL);

    if (curr_size > 0) {
        // Copied slots keep their free links and pointers, so ids already handed out stay valid,
        // while pointers into the old storage do not.
        memcpy(new_array, ptr_array->start, curr_size * sizeof(qrv_ptr_array_elem_t));
    }

    for (i = curr_size; i < new_size; ++i) {
        // The last new slot ends the chain; growing from 8 to 16 links 8 to 9 and so on up to 15,
        // then the sentinel.
        next = (i + 1 < new_size) ? i + 1 : QRV_PTR_ARRAY_SENTINEL;
        qrv_ptr_array_freelist_element_set(&new_array[i], ptr_array->init_placeholder, next);
    }

    /* Append the new range behind the existing free entries. */
    if (ptr_array->freelist == QRV_PTR_ARRAY_SENTINEL) {
        // The free list was empty, which is the case whenever insert grows, so the new range
        // becomes the whole list.
        ptr_array->freelist = curr_size;
    } else {
        next = ptr_array->freelist;
        // Walks the existing free chain to its end, in the new copy, so that its last slot can
        // point at the new range.
        while (qrv_ptr_array_freelist_get_next(new_array[next]) != QRV_PTR_ARRAY_SENTINEL) {
            next = qrv_ptr_array_freelist_get_next(new_array[next]);
        }
        qrv_ptr_array_freelist_set_next(&new_array[next], curr_size);
    }

    qrv_memtrack_free(ptr_array->start);
    ptr_array->start = new_array;
    ptr_array->size  = new_size;
}

} // namespace

void qrv_ptr_array_init(qrv_ptr_array_t *ptr_array, uint32_t init_placeholder) noexcept
{
    ptr_array->init_placeholder = init_placeholder;
    // A null start, size 0 and the sentinel free list make the first insert grow the array.
    ptr_array->start            = NULL;
    ptr_array->size             = 0;
    ptr_array->freelist         = QRV_PTR_ARRAY_SENTINEL;
}

unsigned qrv_ptr_array_insert(qrv_ptr_array_t *ptr_array, void *value, uint32_t *placeholder_p,
                              const char *alloc_name, unsigned origin) noexcept
{
    qrv_ptr_array_elem_t *elem;
    unsigned index;

    // Bit 0 marks free slots, so a stored pointer must have it clear.
    qrv_assert(((uintptr_t)value & QRV_PTR_ARRAY_FLAG_FREE) == 0);

    if (ptr_array->freelist == QRV_PTR_ARRAY_SENTINEL) {
        qrv_ptr_array_grow(ptr_array, alloc_name, origin);
    }

    // Takes the most recently freed slot; its placeholder comes from remove, or from
    // init_placeholder if the slot was never used.
    index               = ptr_array->freelist;
    elem                = &ptr_array->start[index];
    ptr_array->freelist = qrv_ptr_array_freelist_get_next(*elem);
    *placeholder_p      = qrv_ptr_array_placeholder_get(*elem);
    *elem               = (uintptr_t)value;
    return index;
}

void qrv_ptr_array_remove(qrv_ptr_array_t *ptr_array, unsigned index,
                          uint32_t placeholder) noexcept
{
    // Removing a slot that is already free would link it into the free chain twice.
    qrv_assert(index < ptr_array->size);
    qrv_assert(!qrv_ptr_array_is_free(ptr_array, index));
    /* The slot freed last is reused first. */
    qrv_ptr_array_freelist_element_set(&ptr_array->start[index], placeholder,
                                       ptr_array->freelist);
    // The slot freed last is handed out first.
    ptr_array->freelist = index;
}

void qrv_ptr_array_cleanup(qrv_ptr_array_t *ptr_array) noexcept
{
    unsigned i, inuse = 0;

    // Counts used slots only for the warning; the objects they point to are not released.
    for (i = 0; i < ptr_array->size; ++i) {
        if (!qrv_ptr_array_is_free(ptr_array, i)) {
            ++inuse;
        }
    }
    if (inuse > 0) {
        qrv_warn("releasing ptr_array with %u used items", inuse);
    }

    qrv_memtrack_free(ptr_array->start);
    ptr_array->start    = NULL;
    ptr_array->size     = 0;
    // init_placeholder is kept, so the array can be filled again without another init.
    ptr_array->freelist = QRV_PTR_ARRAY_SENTINEL;
}

void qrv_ptr_array_dump(qrv_ptr_array_t *ptr_array) noexcept
{
    unsigned i;

    // Skips both walks unless trace-data logging is on.
    if (!qrv_log_is_enabled(QRV_LOG_LEVEL_TRACE_DATA)) {
        return;
    }

    qrv_trace_data("ptr_array start %p size %u", (void *)ptr_array->start, ptr_array->size);
    for (i = 0; i < ptr_array->size; ++i) {
        if (qrv_ptr_array_is_free(ptr_array, i)) {
            qrv_trace_data("[%u]=<free> (%u)", i,
                           qrv_ptr_array_placeholder_get(ptr_array->start[i]));
        } else {
            qrv_trace_data("[%u]=%p", i, (void *)(uintptr_t)ptr_array->start[i]);
        }
    }

    qrv_trace_data("freelist:");
    // Lists the free slots in the order inserts will take them.
    for (i = ptr_array->freelist; i != QRV_PTR_ARRAY_SENTINEL;
         i = qrv_ptr_array_freelist_get_next(ptr_array->start[i])) {
        qrv_trace_data("[%u] %p", i, (void *)&ptr_array->start[i]);
    }
}
