/* Seeded test data: bytes that differ between seeds and do not repeat
 * within a message, so that a misplaced, stale or shifted byte shows. */
#ifndef QRV_TEST_COMMON_PATTERN_H_
#define QRV_TEST_COMMON_PATTERN_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

namespace qrv_test {

inline std::string Pattern(size_t length, unsigned seed)
{
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "byte k of a word is bits 8k..8k+7");
    std::string bytes(length, '\0');
    uint32_t x = seed * 2654435761u + 7;
    char *p    = bytes.data();
    size_t i   = 0;

    /* Each byte is the top one of the next state; stored eight at a time,
     * since messages of megabytes are made and a sanitized build checks
     * every store, a byte's as dearly as a word's. */
    for (; i + 8 <= length; i += 8) {
        uint64_t word = 0;
        for (unsigned k = 0; k < 8; ++k) {
            x = x * 1664525u + 1013904223u;
            word |= (uint64_t)(x >> 24) << (8 * k);
        }
        memcpy(p + i, &word, 8);
    }
    for (; i < length; ++i) {
        x    = x * 1664525u + 1013904223u;
        p[i] = (char)(x >> 24);
    }
    return bytes;
}

} // namespace qrv_test

#endif
