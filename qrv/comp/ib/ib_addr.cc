#include "qrv/comp/ib/ib_addr.h"

#include <stdio.h>

#include "qrv/util/debug/log.h"

char *qrv_ib_addr_to_str(const qrv_ib_addr_t *addr, char *buf, size_t max) noexcept
{
    int n;

    if (max == 0) {
        return buf;
    }

    n = snprintf(buf, max, "lid %u", (unsigned)addr->lid);
    if (addr->is_global && (n >= 0) && ((size_t)n < max)) {
        snprintf(buf + n, max - n, "mac %02x:%02x:%02x:%02x:%02x:%02x", addr->gid[10],
                 addr->gid[11], addr->gid[12], addr->gid[13], addr->gid[14], addr->gid[15]);
    }
    buf[max - 1] = '\0';
    return buf;
}

unsigned qrv_ib_mtu_to_size(int ib_mtu) noexcept
{
    if ((ib_mtu >= 1) && (ib_mtu <= 5)) {
        return 128u << ib_mtu;
    }
    qrv_error("Invalid port MTU value: %d", ib_mtu);
    return 0;
}
