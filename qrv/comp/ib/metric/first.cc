/* "first": every endpoint takes the first usable port. */
#include "qrv/comp/ib/ib.h"

unsigned ib_map_metric_first(unsigned index, unsigned count, qrv_ib_dev_t *ibdev,
                             unsigned port_num) noexcept
{
    return (index == 0) ? 0 : 1;
}
