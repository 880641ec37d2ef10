// Descriptor and options table of the RC transport.
#include "qrv/tl/rc/rc.h"

// The engine options must sit at offset 0, the offset that the table's one nested entry uses.
static_assert(offsetof(qrv_rc_ep_opts_t, wyn) == 0, "engine options lead the record");
// Both sides copy exactly 40 bytes, the transport's address_len, with memcpy in get_address and
// connect.
static_assert(sizeof(qrv_rc_channel_addr_t) == 40, "RC channel address");

// One entry brings in the engine's whole table under the prefix "WYN_"; the all-null row ends the
// table.
constinit const qrv_config_field_t qrv_rc_ep_opts_table[] = {
    {"WYN_", "", "", offsetof(qrv_rc_ep_opts_t, wyn),
     QRV_CONFIG_TYPE_TABLE(qrv_wyn_ep_opts_table)},
    {nullptr, nullptr, nullptr, 0, {}},
};

// RC uses the engine's header dump, and no per-channel credits are returned.
constinit const qrv_tl_t qrv_rc_tl = {
    .tl_id                   = QRV_TL_RC,
    .address_len             = sizeof(qrv_rc_channel_addr_t),
    .reachability            = QRV_TL_PROXIMITY_FABRIC,
    .ep_create               = qrv_rc_ep_create,
    .ep_destroy              = qrv_rc_ep_destroy,
    .channel_create          = qrv_rc_channel_create,
    .channel_get_address     = qrv_rc_channel_get_address,
    .channel_connect         = qrv_rc_channel_connect,
    .channel_destroy         = qrv_rc_channel_destroy,
    .channel_update_credits  = qrv_rc_channel_update_credits,
    .dump_header             = qrv_wyn_dump_header,
    /* Rendezvous goes by hardware RDMA: no software remote write. */
    .channel_get_remote_data = nullptr,
    .channel_sw_rdma_release = nullptr,
};
