// Descriptor and options table of the out-of-band transport, and the text of
// its datagram header in packet traces.
#include <stdio.h>
#include <string.h>

#include "qrv/tl/oob/oob.h"

// The options record opens with the InfiniBand options that the IB_ entry fills from its nested
// table, so their offset must stay 0.
static_assert(offsetof(qrv_oob_ep_opts_t, ib) == 0, "InfiniBand options lead the record");

// Rows are looked up by name and a row with a null name ends the table; endpoint creation rejects
// an ACK_TIMEOUT that is not positive and a TIMEOUT that is not longer than it.
constinit const qrv_config_field_t qrv_oob_ep_opts_table[] = {
    {"IB_", "FIRST_SL=-1", "", offsetof(qrv_oob_ep_opts_t, ib),
     QRV_CONFIG_TYPE_TABLE(qrv_ib_ep_opts_table)},
    {"ACK_TIMEOUT", "100ms",
     "Timeout for getting an acknowledgment for sent packet.",
     offsetof(qrv_oob_ep_opts_t, ack_timeout), QRV_CONFIG_TYPE_TIME},
    {"TIMEOUT", "10s",
     "How long a packet may go unacknowledged before the peer is considered unreachable\n"
     "and the packet is handed back with an error.",
     offsetof(qrv_oob_ep_opts_t, timeout), QRV_CONFIG_TYPE_TIME},
    {nullptr, nullptr, nullptr, 0, {}},
};

// Writes the header's text into buf and moves *data_p and *size_p past the header; a null *data_p
// tells the caller no payload is left to trace. buf must hold max + 1 bytes, as snprintf is given
// that size.
void qrv_oob_dump_header(const void **data_p, size_t *size_p, char *buf, size_t max) noexcept
{
    char addr_str[64];
    qrv_oob_address_t sender_addr;
    qrv_oob_header_t hdr;

    buf[0] = '\0';
    // A datagram shorter than the header, say 10 bytes, is shown by its length alone and nothing
    // of it is read.
    if (*size_p < sizeof(hdr)) {
        snprintf(buf, max + 1, "OOB datagram of %zu bytes", *size_p);
        *data_p = nullptr;
        return;
    }

    memcpy(&hdr, *data_p, sizeof(hdr));
    sender_addr = hdr.sender_addr;
    qrv_ib_addr_to_str(&sender_addr.port_addr, addr_str, sizeof(addr_str));
    switch (hdr.packet_type) {
    case QRV_OOB_PACKET_SEND:
        snprintf(buf, max + 1, "OOB from [%s qpn %u] tid %d", addr_str,
                 qrv_oob_address_qpnum(&sender_addr), (int)hdr.tid);
        *data_p  = static_cast<const char *>(*data_p) + sizeof(hdr);
        *size_p -= sizeof(hdr);
        break;
    case QRV_OOB_PACKET_ACK:
        snprintf(buf, max + 1, "OOB ACK from [%s qpn %u] tid %d", addr_str,
                 qrv_oob_address_qpnum(&sender_addr), (int)hdr.tid);
        *data_p = nullptr;
        break;
    // An unknown type leaves buf empty and the data untouched.
    default:
        break;
    }
}

// address_len is the whole address record, the size every copy of an out-of-band address uses.
constinit const qrv_tl_t qrv_oob_tl = {
    .tl_id                   = QRV_TL_OOB,
    .address_len             = sizeof(qrv_oob_address_t),
    .reachability            = QRV_TL_PROXIMITY_FABRIC,
    .ep_create               = qrv_oob_ep_create,
    .ep_destroy              = qrv_oob_ep_destroy,
    .channel_create          = qrv_oob_channel_create,
    .channel_get_address     = qrv_oob_channel_get_address,
    .channel_connect         = qrv_oob_channel_connect,
    .channel_destroy         = qrv_oob_channel_destroy,
    .channel_update_credits  = qrv_oob_channel_update_credits,
    .dump_header             = qrv_oob_dump_header,
    .channel_get_remote_data = nullptr,
    .channel_sw_rdma_release = nullptr,
};
