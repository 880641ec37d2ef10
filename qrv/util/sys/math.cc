/*
 * Holds the shared table of large primes and a table-driven CRC-32: a 256-entry table built at
 * compile time gives the effect of each byte value, so qrv_calc_crc32 folds a buffer in one lookup
 * per byte.
 */
#include "qrv/util/sys/math.h"

#include <array>

const uint64_t qrv_large_primes[QRV_LARGE_PRIMES_COUNT] = {
    14476643271716824181ull, 12086978239110065677ull, 15386586898367453843ull,
    17958312454893560653ull, 32416188191ull,          32416188793ull,
    32416189381ull,          32416190071ull,          9929050057ull,
    9929050081ull,           9929050097ull,           9929050111ull,
    9929050121ull,           9929050133ull,           9929050139ull,
    9929050163ull,           9929050207ull,           9929050217ull,
    9929050249ull,           9929050253ull,
};

namespace {

constexpr std::array<uint32_t, 256> qrv_crc32_make_table()
{
    std::array<uint32_t, 256> table{};

    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) {
            // Eight shift steps, low bit first, XOR in the polynomial whenever the bit shifted out
            // is 1.
            c = (c & 1) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
        }
        table[i] = c;
    }
    return table;
}

constinit const std::array<uint32_t, 256> qrv_crc32_table = qrv_crc32_make_table();

} // namespace

uint32_t qrv_calc_crc32(uint32_t crc, const void *buf, size_t size) noexcept
{
    const uint8_t *p = static_cast<const uint8_t *>(buf);

    /* The register is kept inverted between calls, so that continuing from a
     * previous result gives the checksum of the concatenation. */
    crc = ~crc;
    while (size-- > 0) {
        // The low register byte XOR the data byte picks the entry, and the other 24 bits shift
        // down.
        crc = qrv_crc32_table[(crc ^ *p++) & 0xff] ^ (crc >> 8);
    }
    return ~crc;
}
