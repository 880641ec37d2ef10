// The DC access key setting, read once per process.
#include "qrv/tl/dc/dc_key.h"

#include <errno.h>
#include <stdlib.h>

#include "qrv/util/debug/log.h"

qrv_error_t qrv_dc_access_key_parse(const char *text, uint64_t *key_p) noexcept
{
    unsigned long long value;
    char *end;

    // strtoull would skip leading whitespace and accept a sign (turning "-1" into the largest
    // value), so a first character of '-', '+' or space is refused before parsing.
    if ((text == nullptr) || (*text == '\0') || (*text == '-') || (*text == '+') ||
        (*text == ' ')) {
        return QRV_ERR_INVALID_PARAM;
    }
    // strtoull sets ERANGE on overflow but never clears errno, so it is zeroed first;
    // "18446744073709551616" then fails rather than becoming the maximum.
    errno = 0;
    value = strtoull(text, &end, 0);
    // A non-NUL end means trailing text: "12abc" stops at 'a' and is refused.
    if ((errno != 0) || (*end != '\0')) {
        return QRV_ERR_INVALID_PARAM;
    }
    *key_p = (uint64_t)value;
    return QRV_OK;
}

uint64_t qrv_dc_access_key(void) noexcept
{
    // The function-local static is initialized once, so later changes to the environment are not
    // seen.
    static const uint64_t key = []() noexcept {
        const char *text = getenv(QRV_DC_ACCESS_KEY_ENV);
        uint64_t value   = QRV_DC_ACCESS_KEY_DEFAULT;

        if ((text != nullptr) && (qrv_dc_access_key_parse(text, &value) != QRV_OK)) {
            qrv_warn("invalid %s value '%.32s' (a 64-bit number is needed), using 0x%llx",
                     QRV_DC_ACCESS_KEY_ENV, text, (unsigned long long)QRV_DC_ACCESS_KEY_DEFAULT);
            value = QRV_DC_ACCESS_KEY_DEFAULT;
        }
        return value;
    }();

    return key;
}
