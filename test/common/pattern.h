/* Seeded test data: bytes that differ between seeds and do not repeat
 * within a message, so that a misplaced, stale or shifted byte shows. */
#ifndef QRV_TEST_COMMON_PATTERN_H_
#define QRV_TEST_COMMON_PATTERN_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace qrv_test {

inline std::string Pattern(size_t length, unsigned seed)
{
    std::string bytes(length, '\0');
    uint32_t x = seed * 2654435761u + 7;
    /* By pointer: messages of megabytes are made, and an unoptimised build
     * calls the string's operator[] for every byte. */
    char *p    = bytes.data();

    for (size_t i = 0; i < length; ++i) {
        x    = x * 1664525u + 1013904223u;
        p[i] = (char)(x >> 24);
    }
    return bytes;
}

} // namespace qrv_test

#endif
