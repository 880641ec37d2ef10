/*
 * Fatal-error handling, signal handling and call stacks.
 */
#ifndef QRV_UTIL_DEBUG_DEBUG_H_
#define QRV_UTIL_DEBUG_DEBUG_H_

#include <stddef.h>

#include <qrv/api/qrv_def.h>

QRV_BEGIN_C_DECLS

void qrv_debug_init(void) QRV_NOEXCEPT;
void qrv_debug_cleanup(void) QRV_NOEXCEPT;

/* Runs the configured error handling (call stack, freeze, debugger). */
void qrv_handle_error(const char *message) QRV_NOEXCEPT;

/* Name of the function at address, or "???"; written into buf (max bytes). */
const char *qrv_debug_get_symbol_name(void *address, char *buf, size_t max) QRV_NOEXCEPT;

QRV_END_C_DECLS

#endif
