// Descriptor, statistics class and options table of the DC transport.
#include "qrv/tl/dc/dc.h"

// The index of each name gives its qrv_dc_tx_policy_t value, and the nullptr ends the list for the
// enum parser.
const char *qrv_dc_tx_policies[] = {"random", "lru", "hash_conn", "hash_dlid", "dcs", nullptr};

// Putting the engine options at offset 0 makes a pointer to the whole record also a pointer to
// them.
static_assert(offsetof(qrv_dc_ep_opts_t, wyn) == 0, "engine options lead the record");

// The "WYN_" entry nests the engine's own table under that prefix, and its default string
// overrides several of the engine's defaults, for example IB_TX_QUEUE_LEN=2 and QP_LIMIT=24.
// RECV_INLINE has no default of its own and writes wyn.ib.rx.max_inline, the same field the nested
// IB_RX_MAX_INLINE=128 sets. The entry of all nulls ends the table.
constinit const qrv_config_field_t qrv_dc_ep_opts_table[] = {
    {"WYN_", "IB_NUM_SLS=1;IB_RX_MAX_INLINE=128;QP_LIMIT=24;IB_TX_QUEUE_LEN=2;IB_CQ_MODERATION=1;IB_FIRST_SL=1;TIMEOUT=22", "", offsetof(qrv_dc_ep_opts_t, wyn),
     QRV_CONFIG_TYPE_TABLE(qrv_wyn_ep_opts_table)},
    {"USE_NOP", "y",
     "Make use of NOP work request to get completions sooner, if supported.",
     offsetof(qrv_dc_ep_opts_t, use_nop), QRV_CONFIG_TYPE_BOOL},
    {"RNDV_QP_LIMIT", "8",
     "Amount of QPs allocated for RDMA, must be >= 0 and < QRV_DC_QP_LIMIT.",
     offsetof(qrv_dc_ep_opts_t, rdma_qp_limit), QRV_CONFIG_TYPE_UINT},
    {"RECV_INLINE", nullptr, "", offsetof(qrv_dc_ep_opts_t, wyn.ib.rx.max_inline), QRV_CONFIG_TYPE_MEMUNITS},
    {"TX_POLICY", "dcs",
     "DC TX usage policy. Possible values are: random, lru, hash, dcs.\n",
     offsetof(qrv_dc_ep_opts_t, tx_policy), QRV_CONFIG_TYPE_ENUM(qrv_dc_tx_policies)},
    {"DCI_INCREMENT", "0.00001",
     "Controls the adaptive DC connection control algorithm - increase the number of used DCIs by this value for each send completion. Used when TX_POLICY=dcs",
     offsetof(qrv_dc_ep_opts_t, dcs.dci_increment), QRV_CONFIG_TYPE_DOUBLE},
    {"CC_ENABLE", "y",
     "Enable an adaptive connection-control algorithm to limit the number of used DCIs. Used when TX_POLICY=dcs",
     offsetof(qrv_dc_ep_opts_t, dcs.cc_enable), QRV_CONFIG_TYPE_BOOL},
    {nullptr, nullptr, nullptr, 0, {}},
};

// Each channel's address is a qrv_dc_channel_addr_t, and DC channels reach peers anywhere on the
// fabric.
constinit const qrv_tl_t qrv_dc_tl = {
    .tl_id                   = QRV_TL_DC,
    .address_len             = sizeof(qrv_dc_channel_addr_t),
    .reachability            = QRV_TL_PROXIMITY_FABRIC,
    .ep_create               = qrv_dc_ep_create,
    .ep_destroy              = qrv_dc_ep_destroy,
    .channel_create          = qrv_dc_channel_create,
    .channel_get_address     = qrv_dc_channel_get_address,
    .channel_connect         = qrv_dc_channel_connect,
    .channel_destroy         = qrv_dc_channel_destroy,
    .channel_update_credits  = qrv_dc_channel_update_credits,
    .dump_header             = qrv_wyn_dump_header,
    /* Rendezvous goes by hardware RDMA: no software remote write. */
    .channel_get_remote_data = nullptr,
    .channel_sw_rdma_release = nullptr,
};

// The class is named "dc" and sized by QRV_DC_STATS_LAST, and the two counter names follow.
QRV_STATS_CLASS_DEFINE(qrv_dc_stats_class, "dc", QRV_DC_STATS_LAST, "dci_reused",
                       "rdma_dci_reused");
