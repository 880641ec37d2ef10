/* "affinity": spread processes over the ports by the first CPU they may run on. */
#include "qrv/comp/ib/ib.h"

#include "qrv/util/debug/log.h"
#include "qrv/util/sys/sys.h"

unsigned ib_map_metric_affinity(unsigned index, unsigned count, qrv_ib_dev_t *ibdev,
                                unsigned port_num) noexcept
{
    int first_cpu = qrv_get_first_cpu();

    qrv_debug("CPU affinity detection: first_cpu: %i, device: %i/%i ", first_cpu,
              (int)ibdev->dev_index, (int)port_num);
    if (first_cpu < 0) {
        /* worse than any port that has a place in the rotation */
        return count;
    }
    return (index + (unsigned)first_cpu) % count;
}
