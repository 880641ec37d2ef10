/* Seeded test data: bytes that differ between seeds and do not repeat
 * within a message, so that a misplaced, stale or shifted byte shows. */
#ifndef QRV_TEST_COMMON_PATTERN_H_
#define QRV_TEST_COMMON_PATTERN_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

namespace qrv_test {

/* The bytes of a seed in order: each one is the top byte of the generator's
 * next state. Taken eight at a time, since messages of megabytes are made
 * and checked and a sanitized build checks every access, a byte's as dearly
 * as a word's. */
class PatternBytes {
public:
    explicit PatternBytes(unsigned seed) : x_(seed * 2654435761u + 7) {}

    /* The next eight bytes, the first of them in the low bits. */
    uint64_t next_word()
    {
        static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
                      "byte k of a word is bits 8k..8k+7");
        uint64_t word = 0;
        for (unsigned k = 0; k < 8; ++k) {
            x_ = x_ * 1664525u + 1013904223u;
            word |= (uint64_t)(x_ >> 24) << (8 * k);
        }
        return word;
    }

    /* The test programs may be unoptimised: next_word steps the state
     * itself rather than call this eight times. */
    char next_byte()
    {
        x_ = x_ * 1664525u + 1013904223u;
        return (char)(x_ >> 24);
    }

private:
    uint32_t x_;
};

/* Writes the first `length` bytes of the seed's pattern to `dst`. */
inline void FillPattern(void *dst, size_t length, unsigned seed)
{
    PatternBytes bytes(seed);
    char *p  = static_cast<char *>(dst);
    size_t i = 0;

    for (; i + 8 <= length; i += 8) {
        const uint64_t word = bytes.next_word();
        memcpy(p + i, &word, 8);
    }
    for (; i < length; ++i) {
        p[i] = bytes.next_byte();
    }
}

inline std::string Pattern(size_t length, unsigned seed)
{
    std::string data(length, '\0');
    FillPattern(data.data(), length, seed);
    return data;
}

/* Where `data` first differs from the seed's pattern of `length` bytes, or
 * `length` where all match: a receiver checks megabytes in place, without
 * making the bytes it expects, and a failure names the offset. A pattern's
 * bytes do not depend on its length, so a prefix is checked alike. */
inline size_t PatternDifference(const void *data, size_t length, unsigned seed)
{
    PatternBytes bytes(seed);
    const char *p = static_cast<const char *>(data);
    size_t i      = 0;

    for (; i + 8 <= length; i += 8) {
        const uint64_t want = bytes.next_word();
        uint64_t got;
        memcpy(&got, p + i, 8);
        if (got != want) {
            return i + (size_t)__builtin_ctzll(got ^ want) / 8;
        }
    }
    for (; i < length; ++i) {
        if (p[i] != bytes.next_byte()) {
            return i;
        }
    }
    return length;
}

} // namespace qrv_test

#endif
