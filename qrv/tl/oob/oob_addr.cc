// The out-of-band address: the endpoint address's transport part, the set of
// transports it advertises, and how close a peer is judged from it.
#include <string.h>

#include "qrv/tl/oob/oob.h"

void qrv_oob_ep_get_address(qrv_tl_ep_t *tl_ep, void *address) noexcept
{
    memcpy(address, &qrv_oob_ep(tl_ep)->address, sizeof(qrv_oob_address_t));
}

void qrv_oob_ep_set_tl_bitmap(qrv_tl_ep_t *tl_ep, qrv_tl_map_t tl_bitmap) noexcept
{
    qrv_oob_address_t *address = &qrv_oob_ep(tl_ep)->address;

    address->tlmap_qpnum = ((uint32_t)tl_bitmap << QRV_OOB_TLMAP_SHIFT) |
                           (address->tlmap_qpnum & QRV_OOB_QPNUM_MASK);
}

static int qrv_oob_port_addr_equal(const qrv_ib_addr_t *a, const qrv_ib_addr_t *b)
{
    return (a->is_global == b->is_global) && (a->lid == b->lid) &&
           (!a->is_global || !memcmp(a->gid, b->gid, sizeof(a->gid)));
}

/* Another machine is reachable over the fabric only by the same kind of
 * route (both global or both local). */
static qrv_tl_proximity_t qrv_oob_proximity(const qrv_oob_address_t *local,
                                            const qrv_oob_address_t *remote)
{
    if (local->machine_guid != remote->machine_guid) {
        return (local->port_addr.is_global == remote->port_addr.is_global)
                       ? QRV_TL_PROXIMITY_FABRIC : QRV_TL_PROXIMITY_NONE;
    }
    if (qrv_oob_port_addr_equal(&local->port_addr, &remote->port_addr) &&
        (qrv_oob_address_qpnum(local) == qrv_oob_address_qpnum(remote))) {
        return QRV_TL_PROXIMITY_SELF;
    }
    return QRV_TL_PROXIMITY_MACHINE;
}

int qrv_oob_is_address_reachable(qrv_tl_ep_t *tl_ep, const void *address,
                                 const qrv_tl_t *tl) noexcept
{
    const qrv_oob_address_t *local = &qrv_oob_ep(tl_ep)->address;
    qrv_oob_address_t remote;
    qrv_tl_proximity_t proximity;

    memcpy(&remote, address, sizeof(remote));
    if (!(qrv_oob_address_tl_bitmap(&remote) & (1u << tl->tl_id))) {
        qrv_trace("remote tl bitmap rejected tl %s", qrv_tl_name(tl));
        return 0;
    }

    proximity = qrv_oob_proximity(local, &remote);
    qrv_debug("tl %s proximity: %d, reachability: %d", qrv_tl_name(tl), (int)proximity,
              (int)tl->reachability);
    return qrv_tl_proximity_reaches(tl->reachability, proximity);
}
