/*
 * Copies memory with SSE4.1 streaming loads where the CPU offers them, and with plain memcpy
 * otherwise. A head copied by memcpy brings the source to 64-byte alignment, whole 64-byte blocks
 * are streamed if the destination is then aligned too, and memcpy copies the tail.
 */
#include "qrv/util/sys/memops.h"

#include <stdint.h>
#include <string.h>
#include <immintrin.h>

#include "qrv/util/sys/compiler.h"

#define QRV_MEMOPS_BLOCK 64

__attribute__((target("sse4.1")))
static void qrv_memcpy_stream_blocks(char *dst, const char *src, size_t blocks)
{
    __m128i *d = reinterpret_cast<__m128i *>(dst);
    __m128i *s = reinterpret_cast<__m128i *>(const_cast<char *>(src));
    __m128i x0, x1, x2, x3;

    // Each block moves four aligned 16-byte registers while the next block is prefetched.
    for (size_t i = 0; i < blocks; ++i, d += 4, s += 4) {
        _mm_prefetch(reinterpret_cast<const char *>(s + 4), _MM_HINT_NTA);
        x0 = _mm_stream_load_si128(s + 0);
        x1 = _mm_stream_load_si128(s + 1);
        x2 = _mm_stream_load_si128(s + 2);
        x3 = _mm_stream_load_si128(s + 3);
        _mm_store_si128(d + 0, x0);
        _mm_store_si128(d + 1, x1);
        _mm_store_si128(d + 2, x2);
        _mm_store_si128(d + 3, x3);
    }
    /* Streaming loads are weakly ordered: nothing after the copy may see an
     * older view of the copied data. */
    _mm_mfence();
}

/* Streaming loads need SSE4.1, which the x86-64 baseline does not promise. */
static bool qrv_memcpy_stream_supported(void)
{
    // Function-local static: the CPU check runs once, on first use.
    static const bool supported = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("sse4.1") != 0;
    }();
    return supported;
}

void qrv_memcpy_optimized(void *dst, const void *src, size_t size) noexcept
{
    char *d       = static_cast<char *>(dst);
    const char *s = static_cast<const char *>(src);
    size_t misalign, head, blocks;

    if (!qrv_memcpy_stream_supported()) {
        memcpy(dst, src, size);
        return;
    }

    // Example: a source 40 bytes into its 64-byte line gets a 24-byte head, and a copy shorter
    // than that ends in the head.
    misalign = (uintptr_t)s % QRV_MEMOPS_BLOCK;
    if (misalign != 0) {
        head = qrv_min((size_t)(QRV_MEMOPS_BLOCK - misalign), size);
        memcpy(d, s, head);
        d    += head;
        s    += head;
        size -= head;
    }

    // When source and destination lie at different offsets within 64 bytes, everything after the
    // head goes to the final memcpy.
    if (((uintptr_t)d % QRV_MEMOPS_BLOCK) == 0) {
        blocks = size / QRV_MEMOPS_BLOCK;
        if (blocks > 0) {
            qrv_memcpy_stream_blocks(d, s, blocks);
            d    += blocks * QRV_MEMOPS_BLOCK;
            s    += blocks * QRV_MEMOPS_BLOCK;
            size -= blocks * QRV_MEMOPS_BLOCK;
        }
    }

    memcpy(d, s, size);
}
