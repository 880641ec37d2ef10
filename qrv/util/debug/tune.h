/*
 * Tuning hooks: the library constructor calls qrv_tune_init() last and the
 * destructor calls qrv_tune_cleanup() first. The library's own are empty; a
 * program that defines both (the parameter tool) replaces them, since the
 * calls go through the dynamic linker.
 */
#ifndef QRV_UTIL_DEBUG_TUNE_H_
#define QRV_UTIL_DEBUG_TUNE_H_

#include <qrv/api/qrv_def.h>

QRV_BEGIN_C_DECLS

QRV_API void qrv_tune_init(void) QRV_NOEXCEPT;
QRV_API void qrv_tune_cleanup(void) QRV_NOEXCEPT;

QRV_END_C_DECLS

#endif
