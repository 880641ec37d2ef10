/*
 * softdev remote atomics, run by the target's engine with the CPU's own
 * atomic instructions on the target word, so that they are atomic against
 * the target's CPU, other processes mapping the same memory and other
 * requesters. Operands wider than the word are cut to it; the value returned
 * is the one found before the operation.
 *
 * Masked fetch-and-add: the boundary mask H has a bit set at the top of every
 * field, and no carry crosses from one field into the next:
 *     new = ((old & ~H) + (add & ~H)) ^ ((old ^ add) & H)
 * Masked compare-and-swap: the fields of compare_mask are compared, those of
 * swap_mask replaced:
 *     if ((old ^ compare) & compare_mask) == 0: new = (old & ~swap_mask) | (swap & swap_mask)
 */
#include "sd.h"

uint64_t sd_atomic_compute(uint64_t old, unsigned size, uint8_t opcode, const sd_atomic_args *a,
                           bool *write)
{
    const uint64_t width = size == 4 ? 0xffffffffull : ~0ull;
    uint64_t v = old, next = old;
    *write = true;
    switch (opcode) {
    case TRV5_OPCODE_ATOMIC_CS:
        *write = v == (a->compare & width);
        next   = a->swap_add;
        break;
    case TRV5_OPCODE_ATOMIC_FA:
        next = v + a->swap_add;
        break;
    case TRV5_OPCODE_ATOMIC_MASKED_CS:
        *write = ((v ^ a->compare) & a->compare_mask & width) == 0;
        next   = (v & ~a->swap_mask) | (a->swap_add & a->swap_mask);
        break;
    case TRV5_OPCODE_ATOMIC_MASKED_FA: {
        uint64_t h = a->swap_mask;
        next       = ((v & ~h) + (a->swap_add & ~h)) ^ ((v ^ a->swap_add) & h);
        break;
    }
    default:
        *write = false;
        break;
    }
    return next & width;
}

template <typename T>
static T sd_atomic_loop(T *p, unsigned size, uint8_t opcode, const sd_atomic_args *a)
{
    T old = __atomic_load_n(p, __ATOMIC_RELAXED);
    for (;;) {
        bool write;
        T next = (T)sd_atomic_compute(old, size, opcode, a, &write);
        if (!write) {
            return old;
        }
        if (__atomic_compare_exchange_n(p, &old, next, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
            return old;
        }
    }
}

uint64_t sd_atomic_run(void *word, unsigned size, uint8_t opcode, const sd_atomic_args *a)
{
    sd_dma_scope dma;

    if (size == 8) {
        uint64_t *p = (uint64_t *)word;
        /* The plain forms are single instructions. */
        if (opcode == TRV5_OPCODE_ATOMIC_FA) {
            return __atomic_fetch_add(p, a->swap_add, __ATOMIC_SEQ_CST);
        }
        if (opcode == TRV5_OPCODE_ATOMIC_CS) {
            uint64_t expected = a->compare;
            __atomic_compare_exchange_n(p, &expected, a->swap_add, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST);
            return expected;
        }
        return sd_atomic_loop<uint64_t>(p, 8, opcode, a);
    }
    return sd_atomic_loop<uint32_t>((uint32_t *)word, 4, opcode, a);
}
