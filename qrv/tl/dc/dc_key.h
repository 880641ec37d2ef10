/*
 * The DC access key: every DC target is created with it and every DC
 * initiator and work request carries it, and a target refuses a request
 * with another key, so every process of a job must run with the same value.
 * It is a setting, read once from QRV_IB_DC_KEY (default
 * QRV_DC_ACCESS_KEY_DEFAULT).
 */
#ifndef QRV_TL_DC_DC_KEY_H_
#define QRV_TL_DC_DC_KEY_H_

#include <stdint.h>

#include <qrv/api/qrv_def.h>

QRV_BEGIN_C_DECLS

#define QRV_DC_ACCESS_KEY_DEFAULT 0x1a2b3c4d5e6f7081ull
#define QRV_DC_ACCESS_KEY_ENV     "QRV_IB_DC_KEY"

/* The system's DC access key; a malformed value is refused with a warning
 * and the default is used. */
uint64_t qrv_dc_access_key(void) QRV_NOEXCEPT;

/* Parses a key setting: a whole 64-bit number (decimal, 0x hex or 0
 * octal); QRV_ERR_INVALID_PARAM otherwise. */
qrv_error_t qrv_dc_access_key_parse(const char *text, uint64_t *key_p) QRV_NOEXCEPT;

QRV_END_C_DECLS

#endif
