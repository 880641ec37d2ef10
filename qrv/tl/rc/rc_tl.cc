// Options table of the RC transport.
#include "qrv/tl/rc/rc_tl.h"

static_assert(offsetof(qrv_rc_ep_opts_t, wyn) == 0, "engine options lead the record");

constinit const qrv_config_field_t qrv_rc_ep_opts_table[] = {
    {"WYN_", "", "", offsetof(qrv_rc_ep_opts_t, wyn),
     QRV_CONFIG_TYPE_TABLE(qrv_wyn_ep_opts_table)},
    {nullptr, nullptr, nullptr, 0, {}},
};
