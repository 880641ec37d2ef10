/*
 * PLACEHOLDER until the library's endpoint calls land: qrvbench cannot make
 * its endpoint, and says so where the endpoint is created. Its replacement
 * creates the endpoint with qrv_ep_create_internal, writes the slot addresses
 * with qrv_ep_get_address_internal, connects and tears down.
 */
#include <stdio.h>

#include "tools/perf/qrvbench.h"

int create_ep(perf_bench_ctx_t *ctx, const qrv_ep_opts_t *ep_opts)
{
    fprintf(stderr, "Failed to create endpoint: %s\n", qrv_error_string(QRV_ERR_NOT_IMPLEMENTED));
    return -1;
}

int connect_eps(perf_bench_ctx_t *ctx)
{
    fprintf(stderr, "qrv_ep_connect_internal() failed on slot #%i: %s.\n", 0,
            qrv_error_string(QRV_ERR_NOT_IMPLEMENTED));
    return -1;
}

void destroy_eps(perf_bench_ctx_t *ctx)
{
}
