/*
 * The benchmark driver's state, shared by its parts: the command line and
 * TCP exchange (qrvbench.cc) and the endpoint steps (the library's
 * endpoints, connections and message queue).
 */
#ifndef QRV_TOOLS_PERF_QRVBENCH_H_
#define QRV_TOOLS_PERF_QRVBENCH_H_

#include <stddef.h>

#include <qrv/api/qrv_config.h>
#include <qrv/api/qrv_def.h>
#include <qrv/api/qrv_req.h>

#include "tools/perf/libperf.h"
#include "tools/perf/perf_exchange.h"

/* One run of the benchmark; zeroed at start. */
typedef struct perf_bench_ctx {
    qrv_h context;
    qrv_ep_h ep;
    qrv_mq_h mq;
    qrv_conn_h *conns; /* one per address slot */

    const char *server; /* null in server mode */
    int port;
    int loop; /* -l: serve one client after another */

    perf_test_params_t test_params; /* also sent on the wire */
    double latency_divisor;         /* 2 where a sample is a round trip */

    void *buffer; /* registered, for the peer's puts and gets */
    size_t buffer_len;

    perf_peer_info_t *local;
    perf_peer_info_t *remote;
    size_t oob_address_len; /* what follows the name in our addresses */
} perf_bench_ctx_t;

/*
 * The endpoint steps. create_ep makes the endpoint with one address slot per
 * connection and writes the address of each slot into the local peer
 * information; connect_eps connects slot i to the peer's slot i, creates the
 * message queue and wires the connections up; destroy_eps undoes what of
 * both was done. Failures are printed; they return -1.
 */
int create_ep(perf_bench_ctx_t *ctx, const qrv_ep_opts_t *ep_opts);
int connect_eps(perf_bench_ctx_t *ctx);
void destroy_eps(perf_bench_ctx_t *ctx);

#endif
