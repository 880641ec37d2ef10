// Hard defaults of the global options until the option tables read them.
#include "qrv/core/global_opts.h"

#include <signal.h>

// Same starting values as the record in global_opts.cc. Code that reads qrv_global_opts sees the
// same settings whichever of the two units is linked.
qrv_global_opts_t qrv_global_opts = {
    .log_level           = QRV_LOG_LEVEL_WARN,
    .log_file            = const_cast<char *>(""),
    .log_buffer_size     = 1024,
    .log_data_size       = 0,
    .handle_errors       = QRV_HANDLE_ERROR_BACKTRACE,
    .error_signals       = {nullptr, 0},
    .gdb_command         = const_cast<char *>("gdb"),
    .debug_signo         = SIGHUP,
    .instrument_file     = const_cast<char *>(""),
    .instrument_max_size = 1048576,
    .async_interval      = 0.05,
    .stats_dest          = const_cast<char *>(""),
    .stats_trigger       = const_cast<char *>("exit"),
    .tuning_path         = nullptr,
    .perf_stall_loops    = 0,
    .async_signo         = SIGALRM,
    .memtrack_dest       = const_cast<char *>(""),
};

// Empty: this unit reads no environment, so the values above stay as they are.
void qrv_config_global_opts_init(void) noexcept {}
