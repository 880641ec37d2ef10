/*
 * Tracked allocation: every library object is allocated through these calls,
 * each naming the allocation and its origin (usually the calling line).
 */
#ifndef QRV_UTIL_DEBUG_MEMTRACK_H_
#define QRV_UTIL_DEBUG_MEMTRACK_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include <qrv/api/qrv_def.h>

QRV_BEGIN_C_DECLS

void qrv_memtrack_init(void) QRV_NOEXCEPT;
void qrv_memtrack_cleanup(void) QRV_NOEXCEPT;
int  qrv_memtrack_is_enabled(void) QRV_NOEXCEPT;

void *qrv_memtrack_malloc(size_t size, const char *alloc_name, unsigned origin) QRV_NOEXCEPT;
void *qrv_memtrack_calloc(size_t nmemb, size_t size, const char *alloc_name,
                          unsigned origin) QRV_NOEXCEPT;
void *qrv_memtrack_memalign(size_t boundary, size_t size, const char *alloc_name,
                            unsigned origin) QRV_NOEXCEPT;
void *qrv_memtrack_realloc(void *ptr, size_t size) QRV_NOEXCEPT;
void  qrv_memtrack_free(void *ptr) QRV_NOEXCEPT;
void *qrv_memtrack_mmap(void *addr, size_t length, int prot, int flags, int fd,
                        off_t offset, const char *alloc_name, unsigned origin) QRV_NOEXCEPT;
void *qrv_memtrack_mmap64(void *addr, size_t length, int prot, int flags, int fd,
                          off64_t offset, const char *alloc_name, unsigned origin) QRV_NOEXCEPT;
int   qrv_memtrack_munmap(void *addr, size_t length) QRV_NOEXCEPT;

void qrv_memtrack_dump(FILE *output_stream) QRV_NOEXCEPT;

QRV_END_C_DECLS

/* Call-site forms that fill in the origin with the calling line. */
#define qrv_malloc(_size, _name)          qrv_memtrack_malloc((_size), (_name), __LINE__)
#define qrv_calloc(_n, _size, _name)      qrv_memtrack_calloc((_n), (_size), (_name), __LINE__)
#define qrv_memalign(_align, _size, _name) \
    qrv_memtrack_memalign((_align), (_size), (_name), __LINE__)
#define qrv_realloc(_ptr, _size)          qrv_memtrack_realloc((_ptr), (_size))
#define qrv_free(_ptr)                    qrv_memtrack_free(_ptr)

#endif
