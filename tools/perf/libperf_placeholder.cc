/*
 * PLACEHOLDER until the library's requests and messaging calls land: the
 * engine's messaging half (the send window's requests and the tests) answers
 * that it cannot run. Its replacement fills the window with send requests
 * and runs the commands.
 */
#include "tools/perf/libperf_int.h"

qrv_error_t qrv_perf_window_create(qrv_perf_state_t *perf)
{
    perf->sreqs            = nullptr;
    perf->sreq_window_size = perf->params.window;
    perf->sreq_head        = 0;
    perf->sreq_outstanding = 0;
    return QRV_OK;
}

void qrv_perf_window_destroy(qrv_perf_state_t *perf)
{
}

qrv_error_t qrv_perf_run_test(qrv_perf_state_t *perf)
{
    return QRV_ERR_NOT_IMPLEMENTED;
}
