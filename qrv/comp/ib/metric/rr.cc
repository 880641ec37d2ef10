/* "round-robin": the launcher's local rank picks the port. */
#include "qrv/comp/ib/ib.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>

unsigned qrv_ib_launcher_local_rank(void) noexcept
{
    const char *str = getenv("OMPI_COMM_WORLD_LOCAL_RANK");
    char *end;
    long value;

    if (str == nullptr) {
        return 0;
    }

    /* The environment is outside our control: anything but a whole
     * non-negative number counts as rank 0. */
    errno = 0;
    value = strtol(str, &end, 10);
    if ((errno != 0) || (end == str) || (*end != '\0') || (value < 0) || (value > INT_MAX)) {
        return 0;
    }
    return (unsigned)value;
}

unsigned ib_map_metric_rr(unsigned index, unsigned count, qrv_ib_dev_t *ibdev,
                          unsigned port_num) noexcept
{
    return (unsigned)(((unsigned long)index + qrv_ib_launcher_local_rank()) % count);
}
