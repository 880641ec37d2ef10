/*
 * The global options record: read once when the library loads, then only
 * read (the tuning service may change values in place).
 */
#ifndef QRV_CORE_GLOBAL_OPTS_H_
#define QRV_CORE_GLOBAL_OPTS_H_

#include <stddef.h>

#include <qrv/api/qrv_def.h>

QRV_BEGIN_C_DECLS

typedef enum {
    QRV_HANDLE_ERROR_NONE      = 0,
    QRV_HANDLE_ERROR_BACKTRACE = 1,
    QRV_HANDLE_ERROR_FREEZE    = 2,
    QRV_HANDLE_ERROR_DEBUG     = 3,
    QRV_HANDLE_ERROR_LAST
} qrv_handle_error_t;

typedef struct qrv_global_opts {
    qrv_log_level_t    log_level;
    char               *log_file;
    size_t             log_buffer_size;
    size_t             log_data_size;
    qrv_handle_error_t handle_errors;
    struct {
        int            *signals;
        unsigned       count;
    } error_signals;
    char               *gdb_command;
    unsigned           debug_signo;
    char               *instrument_file;
    size_t             instrument_max_size;
    double             async_interval;     /* seconds */
    char               *stats_dest;
    char               *stats_trigger;
    char               *tuning_path;       /* no option row: from QRV_TUNE_PATH */
    size_t             perf_stall_loops;
    unsigned           async_signo;
    char               *memtrack_dest;
} qrv_global_opts_t;

QRV_API extern qrv_global_opts_t qrv_global_opts;

/*
 * Template of the tuning pipes' path (%p, %h, ... as in file names), read
 * when the library loads. Unset or empty: no tuning service.
 */
#define QRV_TUNE_PATH_ENV "QRV_TUNE_PATH"

/* Fills qrv_global_opts from the defaults and the environment; fatal on error. */
/* Exported: the library constructor looks it up through the dynamic linker. */
QRV_API void qrv_config_global_opts_init(void) QRV_NOEXCEPT;

QRV_END_C_DECLS

#endif
