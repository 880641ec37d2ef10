/*
 * Formats port addresses for log lines, turns IB MTU codes into byte counts, and reads the
 * system's UD Q_Key from the environment once per process, falling back to the default when the
 * value is malformed.
 */
#include "qrv/comp/ib/ib_addr.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include "qrv/util/debug/log.h"

char *qrv_ib_addr_to_str(const qrv_ib_addr_t *addr, char *buf, size_t max) noexcept
{
    int n;

    if (max == 0) {
        return buf;
    }

    n = snprintf(buf, max, "lid %u", (unsigned)addr->lid);
    // The mac part is appended only when the lid text fit whole; it is taken from the last six gid
    // bytes.
    if (addr->is_global && (n >= 0) && ((size_t)n < max)) {
        snprintf(buf + n, max - n, "mac %02x:%02x:%02x:%02x:%02x:%02x", addr->gid[10],
                 addr->gid[11], addr->gid[12], addr->gid[13], addr->gid[14], addr->gid[15]);
    }
    buf[max - 1] = '\0';
    return buf;
}

unsigned qrv_ib_mtu_to_size(int ib_mtu) noexcept
{
    if ((ib_mtu >= 1) && (ib_mtu <= 5)) {
        // Code 1 is 256 bytes and code 5 is 4096.
        return 128u << ib_mtu;
    }
    qrv_error("Invalid port MTU value: %d", ib_mtu);
    return 0;
}

qrv_error_t qrv_ib_ud_qkey_parse(const char *text, uint32_t *qkey_p) noexcept
{
    unsigned long value;
    char *end;

    // A leading '-' is refused because strtoul would accept and negate it; base 0 also takes hex
    // and octal, and "0x80000000" fails the bit-31 limit.
    if ((text == nullptr) || (*text == '\0') || (*text == '-')) {
        return QRV_ERR_INVALID_PARAM;
    }
    errno = 0;
    value = strtoul(text, &end, 0);
    if ((errno != 0) || (*end != '\0') || (value > 0x7ffffffful)) {
        return QRV_ERR_INVALID_PARAM;
    }
    *qkey_p = (uint32_t)value;
    return QRV_OK;
}

uint32_t qrv_ib_ud_qkey(void) noexcept
{
    // The lambda runs once, on the first call; every later call returns the same value.
    static const uint32_t qkey = []() noexcept {
        const char *text = getenv(QRV_IB_UD_QKEY_ENV);
        uint32_t value   = QRV_IB_UD_QKEY_DEFAULT;

        if ((text != nullptr) && (qrv_ib_ud_qkey_parse(text, &value) != QRV_OK)) {
            qrv_warn("invalid %s value '%.32s' (a number below 2^31 is needed), using 0x%x",
                     QRV_IB_UD_QKEY_ENV, text, QRV_IB_UD_QKEY_DEFAULT);
            value = QRV_IB_UD_QKEY_DEFAULT;
        }
        return value;
    }();

    return qkey;
}
