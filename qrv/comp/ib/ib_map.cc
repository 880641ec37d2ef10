/* Port-selection metrics: which usable port an endpoint takes. */
#include "qrv/comp/ib/ib.h"

#include "qrv/util/debug/log.h"
#include "qrv/util/sys/compiler.h"

enum {
    QRV_IB_MAP_MODE_FIRST    = 0,
    QRV_IB_MAP_MODE_AFFINITY = 1,
    QRV_IB_MAP_MODE_NEAREST  = 2,
    QRV_IB_MAP_MODE_RR       = 3,
    QRV_IB_MAP_MODE_LAST
};

static const qrv_ib_map_metric_t qrv_ib_map_metrics[] = {
    ib_map_metric_first,
    ib_map_metric_affinity,
    ib_map_metric_nearest,
    ib_map_metric_rr,
};
static_assert(QRV_STATIC_ARRAY_SIZE(qrv_ib_map_metrics) == QRV_IB_MAP_MODE_LAST);

qrv_ib_map_metric_t qrv_ib_map_get_metric(unsigned map_mode) noexcept
{
    qrv_assertv_always(map_mode < QRV_IB_MAP_MODE_LAST, "map_mode < QRV_IB_MAP_LAST");
    return qrv_ib_map_metrics[map_mode];
}
