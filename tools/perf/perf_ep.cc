/*
 * qrvbench's endpoint steps: one endpoint with an address slot per
 * connection, slot i connected to the peer's slot i, the message queue the
 * tests match on, and their tear-down.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tools/perf/qrvbench.h"

/* The message queue's context id; both sides use the same. */
#define PERF_MQ_CTXID 0x1337

int create_ep(perf_bench_ctx_t *ctx, const qrv_ep_opts_t *ep_opts)
{
    const unsigned slots = ctx->test_params.connections;
    qrv_error_t status;
    size_t addrlen, name_len;
    char *address;

    status = qrv_ep_create_internal(ctx->context, ep_opts, slots, &ctx->ep);
    if (status != QRV_OK) {
        fprintf(stderr, "Failed to create endpoint: %s\n", qrv_error_string(status));
        ctx->ep = nullptr;
        return -1;
    }

    for (unsigned i = 0; i < slots; ++i) {
        address = perf_peer_info_address(ctx->local, i);
        addrlen = PERF_ADDR_FIELD;
        status  = qrv_ep_get_address_internal(ctx->ep, i, address, &addrlen);
        if (status != QRV_OK) {
            fprintf(stderr, "Failed to get endpoint address of slot #%i: %s\n", (int)i,
                    qrv_error_string(status));
            return -1;
        }
        if (i == 0) {
            /* The slot id, the name with its NUL, then the out-of-band
             * address: the peer's addresses are checked for the same room. */
            name_len             = strnlen(address + sizeof(uint64_t), addrlen - sizeof(uint64_t));
            ctx->oob_address_len = addrlen - sizeof(uint64_t) - name_len - 1;
        }
    }
    return 0;
}

int connect_eps(perf_bench_ctx_t *ctx)
{
    const unsigned count = ctx->test_params.connections;
    qrv_error_t status;

    ctx->conns = static_cast<qrv_conn_h *>(calloc(count, sizeof(*ctx->conns)));
    if (ctx->conns == nullptr) {
        fprintf(stderr, "Failed to allocate memory for connections.\n");
        return -1;
    }

    for (unsigned i = 0; i < count; ++i) {
        status = qrv_ep_connect_internal(ctx->ep, i, perf_peer_info_address(ctx->remote, i),
                                         &ctx->conns[i]);
        if (status != QRV_OK) {
            fprintf(stderr, "qrv_ep_connect_internal() failed on slot #%i: %s.\n", (int)i,
                    qrv_error_string(status));
            ctx->conns[i] = nullptr;
            goto err;
        }
    }

    status = qrv_mq_create(ctx->context, PERF_MQ_CTXID, &ctx->mq);
    if (status != QRV_OK) {
        fprintf(stderr, "Failed to create MQ: %s.\n", qrv_error_string(status));
        ctx->mq = nullptr;
        goto err;
    }

    status = qrv_ep_wireup(ctx->ep);
    if (status != QRV_OK) {
        fprintf(stderr, "Failed to wire-up all connections: %s.\n", qrv_error_string(status));
        goto err;
    }
    return 0;

err:
    destroy_eps(ctx);
    return -1;
}

void destroy_eps(perf_bench_ctx_t *ctx)
{
    if (ctx->mq != nullptr) {
        qrv_mq_destroy(ctx->mq);
        ctx->mq = nullptr;
    }
    if (ctx->conns != nullptr) {
        for (unsigned i = 0; i < ctx->test_params.connections; ++i) {
            if (ctx->conns[i] != nullptr) {
                qrv_ep_disconnect(ctx->conns[i]);
            }
        }
        free(ctx->conns);
        ctx->conns = nullptr;
    }
    if (ctx->ep != nullptr) {
        qrv_ep_destroy(ctx->ep);
        ctx->ep = nullptr;
    }
}
