/*
 * Tracked allocation: every library object is allocated through these calls,
 * each naming the allocation and its origin (usually the calling line).
 *
 * With tracking on (MEMTRACK_DEST set) every block carries a 32-byte header
 * in front of the caller's data and figures are kept per (name, origin); the
 * report is written when the library unloads. With tracking off each call is
 * the plain system call.
 */
#ifndef QRV_UTIL_DEBUG_MEMTRACK_H_
#define QRV_UTIL_DEBUG_MEMTRACK_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include <qrv/api/qrv_def.h>
#include "qrv_build_config.h"

QRV_BEGIN_C_DECLS

#define QRV_MEMTRACK_MAGIC_ALLOCATED 0x1ee7beefa880feedull
#define QRV_MEMTRACK_MAGIC_RELEASED  0x1ee7beefa880feeeull

/* Statistics counters of the "memtrack" class. */
enum {
    QRV_MEMTRACK_STAT_ALLOCATION_COUNT = 0,
    QRV_MEMTRACK_STAT_ALLOCATION_SIZE  = 1,
    QRV_MEMTRACK_STAT_LAST
};

/* Figures of one (name, origin). */
typedef struct qrv_memtrack_entry {
    char                      *alloc_name;   /* owned copy */
    uint32_t                  origin;
    size_t                    current_size;
    size_t                    peak_size;
    size_t                    current_count;
    size_t                    peak_count;
    struct qrv_memtrack_entry *next;         /* bucket link */
} qrv_memtrack_entry_t;

/* Placed right in front of the caller's data while tracking is on. */
typedef struct qrv_memtrack_buffer {
    uint64_t             magic;    /* allocated or released */
    uint64_t             length;   /* size the caller asked for */
    uint64_t             offset;   /* system block start to header (aligned blocks) */
    qrv_memtrack_entry_t *entry;   /* null when the block is not counted */
} qrv_memtrack_buffer_t;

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

/* Mappings must be writable and not MAP_FIXED (the header may move the
 * caller's view); refused and failed requests both give MAP_FAILED. */
void *qrv_memtrack_mmap(void *addr, size_t length, int prot, int flags, int fd,
                        off_t offset, const char *alloc_name, unsigned origin) QRV_NOEXCEPT;
void *qrv_memtrack_mmap64(void *addr, size_t length, int prot, int flags, int fd,
                          off64_t offset, const char *alloc_name, unsigned origin) QRV_NOEXCEPT;
int   qrv_memtrack_munmap(void *addr, size_t length) QRV_NOEXCEPT;

/* Bookkeeping for allocators that place the header themselves. */
void qrv_memtrack_record_alloc(qrv_memtrack_buffer_t *buffer, size_t size,
                               const char *alloc_name, unsigned origin) QRV_NOEXCEPT;
qrv_memtrack_entry_t *qrv_memtrack_record_dealloc(qrv_memtrack_buffer_t *buffer) QRV_NOEXCEPT;

/* Sums of every entry's figures (the peaks are sums of per-entry peaks). */
void qrv_memtrack_total(qrv_memtrack_entry_t *total) QRV_NOEXCEPT;
void qrv_memtrack_dump(FILE *output_stream) QRV_NOEXCEPT;

/* Makes the next count system allocations of this unit fail, in builds with
 * fault injection (tests); elsewhere it has no effect. */
void qrv_memtrack_inject_failures(unsigned count) QRV_NOEXCEPT;

QRV_END_C_DECLS

/* Call-site forms that fill in the origin with the calling line. */
#define qrv_malloc(_size, _name)          qrv_memtrack_malloc((_size), (_name), __LINE__)
#define qrv_calloc(_n, _size, _name)      qrv_memtrack_calloc((_n), (_size), (_name), __LINE__)
#define qrv_memalign(_align, _size, _name) \
    qrv_memtrack_memalign((_align), (_size), (_name), __LINE__)
#define qrv_realloc(_ptr, _size)          qrv_memtrack_realloc((_ptr), (_size))
#define qrv_free(_ptr)                    qrv_memtrack_free(_ptr)
#define qrv_mmap(_addr, _len, _prot, _flags, _fd, _off, _name) \
    qrv_memtrack_mmap((_addr), (_len), (_prot), (_flags), (_fd), (_off), (_name), __LINE__)
#define qrv_munmap(_addr, _len)           qrv_memtrack_munmap((_addr), (_len))

#endif
