// Options table of the loopback transport.
#include "qrv/tl/self/self_tl.h"

static_assert(offsetof(qrv_self_ep_opts_t, tl) == 0, "common options lead the record");

constinit const qrv_config_field_t qrv_self_ep_opts_table[] = {
    {"", "", "", offsetof(qrv_self_ep_opts_t, tl),
     QRV_CONFIG_TYPE_TABLE(qrv_tl_ep_opts_table)},
    {nullptr, nullptr, nullptr, 0, {}},
};
