/*
 * The protocol benchmarks' setting: a context (poll mode unless a benchmark
 * asks for another async mode) whose endpoint has
 * the loopback transport only, connected to itself and wired up, and a
 * message queue of context id 1. No other transport runs, so a figure is
 * the protocol's own cost.
 */
#ifndef BENCH_PROTO_SELF_CONN_H_
#define BENCH_PROTO_SELF_CONN_H_

#include <qrv/api/qrv_config.h>

#include "common/mock_tl.h"
#include "qrv/core/qrv.h"
#include "qrv/tl/tl/tl.h"

class SelfConn {
public:
    explicit SelfConn(qrv_async_mode_t mode = QRV_ASYNC_MODE_POLL)
    {
        qrv_context_opts_t *ctx_opts;
        qrv_ep_opts_t *opts;
        char address[512];
        size_t length = sizeof(address);

        if (qrv_config_read_context_opts(&ctx_opts) != QRV_OK) {
            return;
        }
        ctx_opts->async_mode = mode;
        if (qrv_init(ctx_opts, &context_) != QRV_OK) {
            context_ = nullptr;
        }
        qrv_config_free_context_opts(ctx_opts);
        if ((context_ == nullptr) || (qrv_config_read_ep_opts(&opts) != QRV_OK)) {
            return;
        }
        opts->tl_bitmap = 1u << QRV_TL_SELF;
        if (qrv_ep_create(context_, opts, &ep_) != QRV_OK) {
            ep_ = nullptr;
        }
        qrv_config_free_ep_opts(opts);
        if ((ep_ == nullptr) || (qrv_ep_get_address(ep_, address, &length) != QRV_OK) ||
            (qrv_ep_connect(ep_, address, &conn_) != QRV_OK) ||
            (qrv_mq_create(context_, 1, &mq_) != QRV_OK) || (qrv_ep_wireup(ep_) != QRV_OK)) {
            return;
        }
        for (unsigned i = 0; (i < 100000) && !qrv_test::MockFabric::established(conn_); ++i) {
            qrv_progress(context_);
        }
    }

    ~SelfConn()
    {
        if (mq_ != nullptr) {
            qrv_mq_destroy(mq_);
        }
        if (ep_ != nullptr) {
            qrv_ep_destroy(ep_);
        }
        if (context_ != nullptr) {
            qrv_cleanup(context_);
        }
    }

    SelfConn(const SelfConn &)            = delete;
    SelfConn &operator=(const SelfConn &) = delete;

    bool ready() const { return (conn_ != nullptr) && qrv_test::MockFabric::established(conn_); }

    qrv_h      context_ = nullptr;
    qrv_ep_h   ep_      = nullptr;
    qrv_conn_h conn_    = nullptr;
    qrv_mq_h   mq_      = nullptr;
};

#endif
