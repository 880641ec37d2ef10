// Descriptor and options table of the loopback transport.
#include <stdio.h>

#include "qrv/tl/self/self.h"

// The options table below places the common table at this offset, so the record may hold nothing
// before it.
static_assert(offsetof(qrv_self_ep_opts_t, tl) == 0, "common options lead the record");

// One unnamed entry splices the common transport options table in at the offset of tl. The
// all-null entry ends the table.
constinit const qrv_config_field_t qrv_self_ep_opts_table[] = {
    {"", "", "", offsetof(qrv_self_ep_opts_t, tl),
     QRV_CONFIG_TYPE_TABLE(qrv_tl_ep_opts_table)},
    {nullptr, nullptr, nullptr, 0, {}},
};

/* No header: the protocol packet starts at the first byte. */
void qrv_self_dump_header(const void **data_p, size_t *size_p, char *buf, size_t max) noexcept
{
    // Writes at most max characters plus the terminator, so buf must hold max + 1 bytes. data_p
    // and size_p stay as given because there is no header to skip.
    snprintf(buf, max + 1, "SEND");
}

// An address length of 0 matches get_address, which writes nothing. The two null hooks mean no
// remote data and no software RDMA.
constinit const qrv_tl_t qrv_self_tl = {
    .tl_id                   = QRV_TL_SELF,
    .address_len             = 0,
    .reachability            = QRV_TL_PROXIMITY_SELF,
    .ep_create               = qrv_self_ep_create,
    .ep_destroy              = qrv_self_ep_destroy,
    .channel_create          = qrv_self_channel_create,
    .channel_get_address     = qrv_self_channel_get_address,
    .channel_connect         = qrv_self_channel_connect,
    .channel_destroy         = qrv_self_channel_destroy,
    .channel_update_credits  = qrv_self_channel_update_credits,
    .dump_header             = qrv_self_dump_header,
    .channel_get_remote_data = nullptr,
    .channel_sw_rdma_release = nullptr,
};
