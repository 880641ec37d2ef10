/*
 * Memory copy with streaming loads, for large copies from memory that the
 * copying CPU will not read again soon.
 */
#ifndef QRV_UTIL_SYS_MEMOPS_H_
#define QRV_UTIL_SYS_MEMOPS_H_

#include <stddef.h>

#include <qrv/api/qrv_def.h>

QRV_BEGIN_C_DECLS

QRV_API void qrv_memcpy_optimized(void *dst, const void *src, size_t size) QRV_NOEXCEPT;

QRV_END_C_DECLS

#endif
