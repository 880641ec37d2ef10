/*
 * Bodies of functions whose real implementation has not landed yet, one
 * block per owner. An owner deletes its block when landing the real code.
 */
#include <stddef.h>
#include <string.h>

#include <qrv/api/qrv_config.h>
#include "qrv/core/async.h"
#include "qrv/core/mem.h"
#include "qrv/core/qrv.h"
#include "qrv/util/debug/instrument.h"
#include "qrv/util/debug/log.h"
#include "qrv/util/stats/stats.h"
#include "qrv/util/sys/config_parser.h"


/* ---- stubs of statistics: always off ---- */

void qrv_stats_init(void) noexcept {}
void qrv_stats_cleanup(void) noexcept {}

qrv_error_t qrv_stats_node_alloc(qrv_stats_node_t **p_node, qrv_stats_class_t *cls,
                                 qrv_stats_node_t *parent, const char *name, ...) noexcept
{
    *p_node = nullptr;
    return QRV_OK;
}

void qrv_stats_node_free(qrv_stats_node_t *node) noexcept {}

/* ---- end of statistics ---- */

/* ---- stubs of instrumentation: always off ---- */

void qrv_instrument_init(void) noexcept {}
void qrv_instrument_cleanup(void) noexcept {}

/* ---- end of instrumentation ---- */
