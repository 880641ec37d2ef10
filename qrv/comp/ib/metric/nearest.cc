/* "nearest": prefer the ports of an adapter local to one of our CPUs. */
#include "qrv/comp/ib/ib.h"

#include "qrv/util/debug/log.h"

unsigned ib_map_metric_nearest(unsigned index, unsigned count, qrv_ib_dev_t *ibdev,
                               unsigned port_num) noexcept
{
    int is_local = qrv_ib_is_device_local(ibdev);

    qrv_debug("CPU nearest detection: is_local: %i, device: %i/%i ", is_local,
              (int)ibdev->dev_index, (int)port_num);
    return is_local ? 0 : 1;
}
