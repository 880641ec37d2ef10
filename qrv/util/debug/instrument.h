// Minimal interface; extended by its owner.
#ifndef QRV_UTIL_DEBUG_INSTRUMENT_H_
#define QRV_UTIL_DEBUG_INSTRUMENT_H_

#include <qrv/api/qrv_def.h>

QRV_BEGIN_C_DECLS

void qrv_instrument_init(void) QRV_NOEXCEPT;
void qrv_instrument_cleanup(void) QRV_NOEXCEPT;

QRV_END_C_DECLS

#endif
