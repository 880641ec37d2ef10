/*
 * Arithmetic helpers: CRC-32 and the table of large primes used as
 * multipliers of unique ids and hashes.
 */
#ifndef QRV_UTIL_SYS_MATH_H_
#define QRV_UTIL_SYS_MATH_H_

#include <stddef.h>
#include <stdint.h>

#include <qrv/api/qrv_def.h>

QRV_BEGIN_C_DECLS

#define QRV_LARGE_PRIMES_COUNT 20

QRV_API extern const uint64_t qrv_large_primes[QRV_LARGE_PRIMES_COUNT];

/* CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320) continued from crc;
 * start a new checksum with 0. */
uint32_t qrv_calc_crc32(uint32_t crc, const void *buf, size_t size) QRV_NOEXCEPT;

static inline uint64_t qrv_get_prime(unsigned index)
{
    return qrv_large_primes[index % QRV_LARGE_PRIMES_COUNT];
}

QRV_END_C_DECLS

#endif
