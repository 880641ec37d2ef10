/* Port-selection metrics: which usable port an endpoint takes. */
#include "qrv/comp/ib/ib.h"
#include "qrv/comp/ib/ib_ep_opts.h"

#include "qrv/util/debug/log.h"
#include "qrv/util/sys/compiler.h"

/* indexed by qrv_ib_map_mode_t */
static const qrv_ib_map_metric_t qrv_ib_map_metrics[] = {
    ib_map_metric_first,
    ib_map_metric_affinity,
    ib_map_metric_nearest,
    ib_map_metric_rr,
};
// The table is indexed by mode, so this check fails the build whenever a mode is added or removed
// without its metric, or the reverse.
static_assert(QRV_STATIC_ARRAY_SIZE(qrv_ib_map_metrics) == QRV_IB_MAP_LAST);

qrv_ib_map_metric_t qrv_ib_map_get_metric(unsigned map_mode) noexcept
{
    // A mode at or past QRV_IB_MAP_LAST stops the process here instead of reading past the end of
    // the table.
    qrv_assert_always(map_mode < QRV_IB_MAP_LAST);
    return qrv_ib_map_metrics[map_mode];
}
