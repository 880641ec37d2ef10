/*
 * Instrumentation records: a low-cost event trace. Instrumentation points
 * append a fixed-size record (time stamp, code location, two parameters) to
 * an in-memory ring that keeps the newest records; at unload the ring goes
 * to the file named by INSTRUMENT behind a header that identifies the
 * library image and the process. Compiled out of release.
 */
#ifndef QRV_UTIL_DEBUG_INSTRUMENT_H_
#define QRV_UTIL_DEBUG_INSTRUMENT_H_

#include <stddef.h>
#include <stdint.h>

#include <qrv/api/qrv_def.h>
#include "qrv/util/time/time.h"
#include "qrv_build_config.h"

QRV_BEGIN_C_DECLS

#define QRV_INSTRUMENT_API_VERSION   0x03070000u   /* the library version 3.7 */
#define QRV_INSTRUMENT_PATH_MAX      1024
#define QRV_INSTRUMENT_CMDLINE_MAX   1024
#define QRV_INSTRUMENT_HOSTNAME_MAX  40

typedef struct qrv_instrument_record {
    uint64_t timestamp;   /* time-stamp-counter ticks */
    uint64_t lparam;      /* usually the request concerned */
    uint32_t wparam;
    uint32_t location;    /* low 32 bits of the instrumentation point's address */
} qrv_instrument_record_t;

/* The file's header; integers in the host's (little-endian) byte order. */
typedef struct qrv_instrument_header {
    struct {
        uint32_t api_version;
        char     path[QRV_INSTRUMENT_PATH_MAX];   /* the library's file, absolute */
        uint32_t chksum;                          /* CRC-32 of that file, 0 when unknown */
        uint64_t base;                            /* its load address */
    } lib;
    struct {
        char     cmdline[QRV_INSTRUMENT_CMDLINE_MAX];    /* NUL-separated arguments */
        int32_t  pid;
        char     hostname[QRV_INSTRUMENT_HOSTNAME_MAX];
    } app;
    uint64_t num_records;     /* records that follow, oldest first */
    uint64_t record_offset;   /* records made before the first one that follows */
    uint64_t start_time;
    uint64_t one_second;      /* ticks per second */
} qrv_instrument_header_t;

/*
 * The ring: `count` records were made since the start; record n sits at
 * start[n % capacity]. Several threads may record at once: each takes its
 * index from `count` atomically, so none overwrites another's record.
 */
typedef struct qrv_instrument_context {
    int                     enable;   /* read at every instrumentation point */
    qrv_time_t              start_time;
    qrv_instrument_record_t *start;
    qrv_instrument_record_t *end;
    uint64_t                count;    /* atomic */
    int                     fd;
} qrv_instrument_context_t;

QRV_API extern qrv_instrument_context_t qrv_instr_ctx;

void qrv_instrument_init(void) QRV_NOEXCEPT;
void qrv_instrument_cleanup(void) QRV_NOEXCEPT;
void __qrv_instrument_record(uint64_t location, uint64_t lparam, uint32_t wparam) QRV_NOEXCEPT;

QRV_END_C_DECLS

#if QRV_ENABLE_INSTRUMENTATION
/* Records the point's own code address with the two parameters. */
#define QRV_INSTRUMENT_RECORD(_lparam, _wparam) \
    do { \
        if (qrv_instr_ctx.enable) { \
            __label__ _qrv_instr_here; \
        _qrv_instr_here: \
            __qrv_instrument_record((uint64_t)(uintptr_t)&&_qrv_instr_here, \
                                    (uint64_t)(_lparam), (uint32_t)(_wparam)); \
        } \
    } while (0)
#else
#define QRV_INSTRUMENT_RECORD(_lparam, _wparam) \
    do { \
        (void)sizeof(_lparam); \
        (void)sizeof(_wparam); \
    } while (0)
#endif

#endif
