// The global options: one record for the whole process, read from the
// environment by the library constructor before anything else uses it.
#include "qrv/core/config.h"

#include <signal.h>
#include <stdlib.h>

#include "qrv/util/debug/log.h"
#include "qrv_build_config.h"

/*
 * Values in force until qrv_config_global_opts_init reads the table (the log
 * is used before that). The table's defaults replace them without releasing
 * them.
 */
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

// Listed in the order of the qrv_handle_error_t values: none=0, bt=1, freeze=2, debug=3. The
// HANDLE_ERRORS row stores the position of the matched name, and the nullptr entry ends the list.
const char *handle_error_modes[] = {"none", "bt", "freeze", "debug", nullptr};

// The ERROR_SIGNALS row writes its field through the generic qrv_config_array_field_t at the
// field's offset. The inline {signals, count} struct must therefore have the same size, or the
// build stops here.
static_assert(sizeof(qrv_global_opts.error_signals) == sizeof(qrv_config_array_field_t),
              "an array option has the layout of qrv_config_array_field_t");

// Each row holds an option name, the default text, the help text, the offset of the target field
// in qrv_global_opts_t, and the parser type. The default is text parsed by that type:
// ASYNC_INTERVAL "50ms" as a TIME gives 0.05 seconds, the same as the initializer above. In
// release builds the rows under QRV_DEBUG_BUILD are absent, so their fields keep the initializer
// values. constinit makes the table exist before any constructor runs. The all-null row ends the
// table.
constinit const qrv_config_field_t qrv_global_opts_table[] = {
    {"LOG_LEVEL", "warn",
     "QRV logging level. Messages with a level higher or equal to the selected will be printed.\nPossible values are: fatal, error, warn, info, debug, trace, data, func, poll.",
     offsetof(qrv_global_opts_t, log_level), QRV_CONFIG_TYPE_ENUM(qrv_log_level_names)},
    {"LOG_FILE", "",
     "If not empty, QRV will print log messages to the specified file instead of stdout.\nThe following substitutions are performed on this string:\n  %p - Replaced with process ID\n  %h - Replaced with host name\n",
     offsetof(qrv_global_opts_t, log_file), QRV_CONFIG_TYPE_STRING},
    {"LOG_BUFFER", "1024",
     "Buffer size for a single log message.",
     offsetof(qrv_global_opts_t, log_buffer_size), QRV_CONFIG_TYPE_MEMUNITS},
    {"LOG_DATA_SIZE", "0",
     "How much packet payload to print, at most, in data mode.",
     offsetof(qrv_global_opts_t, log_data_size), QRV_CONFIG_TYPE_ULONG},
    {"HANDLE_ERRORS", "bt",
     "Error handling mode. Possible values are: 'none' (no error handling), 'bt' (print\nbacktrace), 'freeze' (freeze and wait for a debugger), 'debug' (attach debugger)",
     offsetof(qrv_global_opts_t, handle_errors), QRV_CONFIG_TYPE_ENUM(handle_error_modes)},
    {"ERROR_SIGNALS", "SIGILL,SIGSEGV,SIGBUS,SIGFPE",
     "Signals which are considered an error indication and trigger error handling.",
     offsetof(qrv_global_opts_t, error_signals), QRV_CONFIG_TYPE_ARRAY(qrv_array_signo)},
    {"GDB_COMMAND", "gdb",
     "If non-empty, attaches a gdb to the process in case of error, using the provided command.",
     offsetof(qrv_global_opts_t, gdb_command), QRV_CONFIG_TYPE_STRING},
    {"DEBUG_SIGNO", "SIGHUP",
     "Signal number which causes QRV to enter debug mode. Set to 0 to disable.",
     offsetof(qrv_global_opts_t, debug_signo), QRV_CONFIG_TYPE_SIGNAL},
    {"ASYNC_INTERVAL", "50ms",
     "Interval of asynchronous progress. Lower values may make the network\nmore responsive, in the cost of higher CPU load.",
     offsetof(qrv_global_opts_t, async_interval), QRV_CONFIG_TYPE_TIME},
    {"ASYNC_SIGNO", "SIGALRM",
     "Signal number used for async signaling.",
     offsetof(qrv_global_opts_t, async_signo), QRV_CONFIG_TYPE_SIGNAL},
    /* the release configuration has only the rows above */
#if QRV_DEBUG_BUILD
    {"STATS_DEST", "",
     "Destination to send statistics to. If the value is empty, statistics are\nnot reported. Possible values are:\n  udp:<host>[:<port>]   - send over UDP to the given host:port.\n  stdout                - print to standard output.\n  stderr                - print to standard error.\n  file:<filename>[:bin] - save to a file (%h: host, %p: pid, %c: cpu, %t: time, %u: user, %e: exe)",
     offsetof(qrv_global_opts_t, stats_dest), QRV_CONFIG_TYPE_STRING},
    {"STATS_TRIGGER", "exit",
     "Trigger to dump statistics:\n  exit              - dump just before program exits.\n  signal:<signo>    - dump when process is signaled.\n  timer:<interval>  - dump in specified intervals (in seconds).",
     offsetof(qrv_global_opts_t, stats_trigger), QRV_CONFIG_TYPE_STRING},
    {"MEMTRACK_DEST", "",
     "Destination to output memory tracking report to. If the value is empty,\nresults are not reported. Possible values are:\n  file:<filename>   - save to a file (%h: host, %p: pid, %c: cpu, %t: time, %u: user, %e: exe)\n  stdout            - print to standard output.\n  stderr            - print to standard error.\n",
     offsetof(qrv_global_opts_t, memtrack_dest), QRV_CONFIG_TYPE_STRING},
    {"INSTRUMENT", "",
     "File name to dump instrumentation records to.\nSubstitutions: %h: host, %p: pid, %c: cpu, %t: time, %u: user, %e: exe.\n",
     offsetof(qrv_global_opts_t, instrument_file), QRV_CONFIG_TYPE_STRING},
    {"INSTRUMENT_SIZE", "1048576",
     "Maximal size of instrumentation data. New records will replace old records.",
     offsetof(qrv_global_opts_t, instrument_max_size), QRV_CONFIG_TYPE_MEMUNITS},
    {"PERF_STALL_LOOPS", "0",
     "How many performance stall loops to perform. Can be used to normalize profilermeasurements to packet rate.",
     offsetof(qrv_global_opts_t, perf_stall_loops), QRV_CONFIG_TYPE_ULONG},
#endif
    {nullptr, nullptr, nullptr, 0, {}},
};

// The library constructor calls this after qrv_log_early_init and before qrv_log_init. This order
// puts the LOG_* fields in place before the log is fully set up.
void qrv_config_global_opts_init(void) noexcept
{
    // Parses every row into the field at that row's offset, taking each value from the environment
    // or from the row's default text. Any parse error comes back as a status and is fatal just
    // below.
    qrv_error_t status = qrv_config_parser_fill_opts(&qrv_global_opts, qrv_global_opts_table,
                                                     nullptr);
    if (status != QRV_OK) {
        // Fatal rather than returned, because the constructor that calls this has no way to report
        // a failure.
        qrv_fatal("Failed to parse global options: %s", qrv_error_string(status));
    }

    /* No row reads the tuning path, so that the environment of a process
     * names its pipes only through this one variable; a program that filled
     * the field before the library loaded keeps its value. */
    const char *tune_path = getenv(QRV_TUNE_PATH_ENV);
    // The variable is read only when the field is still nullptr and the variable is set. The
    // string is copied into new storage, and a failed copy is reported as out of memory. A set but
    // empty variable is still copied; only an unset variable leaves the field nullptr.
    if ((qrv_global_opts.tuning_path == nullptr) && (tune_path != nullptr) &&
        !qrv_config_sscanf_string(tune_path, &qrv_global_opts.tuning_path, nullptr)) {
        qrv_fatal("Failed to parse global options: %s", qrv_error_string(QRV_ERR_NO_MEMORY));
    }
}
