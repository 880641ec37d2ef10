// Options table of the out-of-band transport.
#include "qrv/tl/oob/oob_tl.h"

static_assert(offsetof(qrv_oob_ep_opts_t, ib) == 0, "InfiniBand options lead the record");

constinit const qrv_config_field_t qrv_oob_ep_opts_table[] = {
    {"IB_", "FIRST_SL=-1", "", offsetof(qrv_oob_ep_opts_t, ib),
     QRV_CONFIG_TYPE_TABLE(qrv_ib_ep_opts_table)},
    {"ACK_TIMEOUT", "100ms",
     "Timeout for getting an acknowledgment for sent packet.",
     offsetof(qrv_oob_ep_opts_t, ack_timeout), QRV_CONFIG_TYPE_TIME},
    {nullptr, nullptr, nullptr, 0, {}},
};
