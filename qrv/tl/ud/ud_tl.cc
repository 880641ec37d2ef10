// Descriptor, options table, statistics classes and packet dump of the UD
// transport.
#include <stdio.h>
#include <string.h>

#include "qrv/tl/ud/ud.h"
#include "qrv/tl/ud/ud_zcopy.h"

// Listed in the order of qrv_ud_ca_t, so "none" sits at QRV_USE_CA_NONE and "bic" at
// QRV_USE_CA_BIC; the nullptr ends the list for the CA_ALGO enum entry.
const char *ud_ca_names[] = {"none", "bic", nullptr};

// With ib first, the record's address is also the address of its qrv_ib_ep_opts_t, and the "IB_"
// entry below nests the InfiniBand table at offset zero.
static_assert(offsetof(qrv_ud_ep_opts_t, ib) == 0, "InfiniBand options lead the record");

// Each entry gives a name, a default, help text, the field's offset in qrv_ud_ep_opts_t and its
// parser, and the all-null entry ends the table. The "IB_" entry nests the InfiniBand table under
// that prefix, and its default string replaces several of that table's defaults. Times are parsed
// into the record's doubles in seconds, so ACK_TIMEOUT's 300ms becomes 0.3. "MTU" has no default
// and writes ib.tl.mss directly.
constinit const qrv_config_field_t qrv_ud_ep_opts_table[] = {
    {"IB_", "MSS=65536;RNDV_THRESH=256k;HARD_ZCOPY_THRESH=64k;TX_QUEUE_LEN=128;TX_MAX_BUFS=-1", "", offsetof(qrv_ud_ep_opts_t, ib),
     QRV_CONFIG_TYPE_TABLE(qrv_ib_ep_opts_table)},
    {"ACK_TIMEOUT", "300ms",
     "Timeout for getting an acknowledgment for sent packet.",
     offsetof(qrv_ud_ep_opts_t, ack_timeout), QRV_CONFIG_TYPE_TIME},
    {"FAST_ACK_TIMEOUT", "1024us",
     "Timeout for getting an acknowledgment for sent packet.",
     offsetof(qrv_ud_ep_opts_t, fast_ack_timeout), QRV_CONFIG_TYPE_TIME},
    {"FAST_TIMER_RESOLUTION", "64us",
     "Resolution of ud fast timer.The value is treated as a recommendation only. Real resolution may differ\nas qrv rounds up to power of two.\n",
     offsetof(qrv_ud_ep_opts_t, fast_timer_res), QRV_CONFIG_TYPE_TIME},
    {"WINDOW_SIZE", "1024",
     "How many un-acknowledged packets can be on the fly.",
     offsetof(qrv_ud_ep_opts_t, window_size), QRV_CONFIG_TYPE_UINT},
    {"CA_ALGO", "bic",
     "Use congestion avoidance algorithm to dynamically adjust send window size.Possible values are:\n none  - no congestion avoidance\n bic   - binary increase\n",
     offsetof(qrv_ud_ep_opts_t, ca), QRV_CONFIG_TYPE_ENUM(ud_ca_names)},
    {"CA_LOW_WIN", "0",
     "Use additive increase multiplicative decrease congestion avoidance\nwhen current window is below this threshold.\n",
     offsetof(qrv_ud_ep_opts_t, ca_low_window), QRV_CONFIG_TYPE_UINT},
    {"CHK_MAX_SIZE", "512",
     "Re-send last data packet as CHK message, if it is smaller than this size.",
     offsetof(qrv_ud_ep_opts_t, chk_max_size), QRV_CONFIG_TYPE_UINT},
    {"TIMEOUT", "10m",
     "If a channel does not receive acknowledgments within this period (or, while a\nrequest waits for a reply, no packet at all), its connection fails: its\nrequests end with an error.",
     offsetof(qrv_ud_ep_opts_t, timeout), QRV_CONFIG_TYPE_TIME},
    {"RX_DROP_RATE", "0",
     "If nonzero, network packet loss will be simulated by randomly ignoring\none of every X received UD packets.",
     offsetof(qrv_ud_ep_opts_t, rx.drop_rate), QRV_CONFIG_TYPE_UINT},
    {"RX_OOO", "y",
     "If enabled, keep packets received out of order instead of discarding them.\nMust be enabled if network allows out of order packet delivery. For example\nAdaptive Routing is enabled",
     offsetof(qrv_ud_ep_opts_t, rx.ooo_pkts), QRV_CONFIG_TYPE_BOOL},
    {"MTU", nullptr, "", offsetof(qrv_ud_ep_opts_t, ib.tl.mss), QRV_CONFIG_TYPE_MEMUNITS},
    {"RNDV_ZCOPY_WIN_SIZE", "1024",
     "Window size for UD RNDV recv zcopy protocol",
     offsetof(qrv_ud_ep_opts_t, zcopy_rndv.win_size), QRV_CONFIG_TYPE_UINT},
    {"RNDV_ZCOPY_NUM_QPS", "64",
     "Num of UD QPs for RNDV recv zcopy protocol",
     offsetof(qrv_ud_ep_opts_t, zcopy_rndv.num_qps), QRV_CONFIG_TYPE_UINT},
    {"RNDV_ZCOPY_WIN_TIMEOUT", "1800ms",
     "Timeout for getting window acknowledgment from a remote peer",
     offsetof(qrv_ud_ep_opts_t, zcopy_rndv.win_timeout), QRV_CONFIG_TYPE_TIME},
    {"RNDV_ZCOPY", "n",
     "Enable UD RNDV recv zcopy protocol",
     offsetof(qrv_ud_ep_opts_t, zcopy_rndv.enable), QRV_CONFIG_TYPE_BOOL},
    {"RNDV_ZCOPY_FRAG_DROP_RATE", "0",
     "The same meaning as RX_DROP_RATE applying to RNDV fragments.",
     offsetof(qrv_ud_ep_opts_t, zcopy_rndv.frag_drop_rate), QRV_CONFIG_TYPE_UINT},
    {"RNDV_ZCOPY_FRAG_UNEXPECTED_RATE", "0",
     "For rndv unexpected fragments simulation.",
     offsetof(qrv_ud_ep_opts_t, zcopy_rndv.frag_unexpected_rate), QRV_CONFIG_TYPE_UINT},
    {"ASSERT_SEND_TIME", "n",
     "Enable assert check that packet send time actually happened in the past",
     offsetof(qrv_ud_ep_opts_t, assert_send_time), QRV_CONFIG_TYPE_BOOL},
    {nullptr, nullptr, nullptr, 0, {}},
};

/* ---- descriptor ---- */

constinit const qrv_tl_t qrv_ud_tl = {
    .tl_id                   = QRV_TL_UD,
    .address_len             = sizeof(qrv_ud_channel_addr_t),
    .reachability            = QRV_TL_PROXIMITY_FABRIC,
    .ep_create               = qrv_ud_ep_create,
    .ep_destroy              = qrv_ud_ep_destroy,
    .channel_create          = qrv_ud_channel_create,
    .channel_get_address     = qrv_ud_channel_get_address,
    .channel_connect         = qrv_ud_channel_connect,
    .channel_destroy         = qrv_ud_channel_destroy,
    .channel_update_credits  = qrv_ud_channel_update_credits,
    .dump_header             = qrv_ud_dump_header,
    /* Called only while the endpoint offers software remote write
     * (RNDV_ZCOPY, rndv_sw_rdma_mask 1). */
    .channel_get_remote_data = qrv_ud_prepare_for_rdma,
    .channel_sw_rdma_release = qrv_ud_release_rdma,
};

/* ---- statistics classes ---- */

QRV_STATS_CLASS_DEFINE(qrv_ud_ep_stats_class, "ud_ep", QRV_UD_EP_STAT_LAST,
                       "tx_packets", "progress", "tx_progress", "tx_stop", "tx_runq_empty",
                       "tx_has_congestion", "tx_no_skb", "tx_no_wqe", "tx_batches", "tx_signal",
                       "rx_drops", "rx_ovr_wmark", "async_progress", "async_delay", "arm_cq",
                       "cq_events", "rndv_pool_empty", "rndv_ignored");

// Names follow the QRV_UD_TRV5_EP_STAT_* indices in order. In ud_trv5.cc rx_post counts posting
// batches, rx_cq_stall adds the stall loops, rx_wqe_drop adds the adapter's drop count from each
// completion, tx_free_wqebb is set rather than added, and one of tx_rgate, tx_wc_db and tx_uc_db
// counts each doorbell written through the Rapidgate register.
QRV_STATS_CLASS_DEFINE(qrv_ud_trv5_ep_stats_class, "trv5", QRV_UD_TRV5_EP_STAT_LAST,
                       "rx_post", "rx_cq_stall", "rx_wqe_drop", "tx_free_wqebb", "tx_rgate",
                       "tx_wc_db", "tx_uc_db");

/* A channel's own node only holds its tx and rx children. */
qrv_stats_class_t qrv_ud_channel_stats_class = {"ud_channel", 0, nullptr};

// Names follow the QRV_UD_CONN_STAT_TX_* indices in order and form the "tx" child of a channel's
// node.
QRV_STATS_CLASS_DEFINE(qrv_ud_channel_tx_stats_class, "tx", QRV_UD_CONN_STAT_TX_LAST,
                       "send", "resend", "ack", "chk", "chk_rsnd", "chk_rto", "nak", "ecn",
                       "timeout", "bytes_bcopy", "bytes_zcopy", "bytes_inline", "win_size",
                       "congestion", "resend_congestion", "is_congested", "rndv_resend",
                       "rndv_resend_frags");

// The same for the "rx" child, in QRV_UD_CONN_STAT_RX_* order.
QRV_STATS_CLASS_DEFINE(qrv_ud_channel_rx_stats_class, "rx", QRV_UD_CONN_STAT_RX_LAST,
                       "send", "ack", "chk", "nak", "ecn", "bytes", "ooo_keep", "ooo_drop", "dup",
                       "rndv_memcopy", "rndv_ooo", "rndv_unexpected");

/* ---- packet dump ---- */

void qrv_ud_dump_header(const void **data_p, size_t *size_p, char *buf, size_t max) noexcept
{
    // Copied out with memcpy so the fields are read whatever the alignment of the wire bytes.
    qrv_ud_net_header_t neth;
    unsigned type;
    // Holds the common part; snprintf truncates anything past 127 characters.
    char hdr[128];

    /* Bytes from the wire: a datagram shorter than the header has none. */
    if (*size_p < sizeof(neth)) {
        // buf must hold max + 1 bytes: max characters and the terminator.
        snprintf(buf, max + 1, "short packet of %zu bytes", *size_p);
        *data_p = nullptr;
        return;
    }

    memcpy(&neth, *data_p, sizeof(neth));
    // Index and generation of the channel id, the two sequence numbers, the window, then 'a' for a
    // packet that asks for an ack and 'e' for one marked ECN; a packet with only ECN set shows
    // "-e".
    snprintf(hdr, sizeof(hdr), "chan %d(%d) psn %u apsn %u win %d %c%c",
             (int)qrv_ud_channel_index(neth.channel_id),
             (int)(neth.channel_id >> QRV_UD_CHANNEL_GEN_SHIFT), neth.psn, neth.ack_psn,
             (int)neth.window, (neth.type_flags & QRV_UD_PACKET_FLAG_REQ_ACK) ? 'a' : '-',
             (neth.type_flags & QRV_UD_PACKET_FLAG_ECN) ? 'e' : '-');

    // The flag bits are masked off, leaving the packet type.
    type = neth.type_flags & QRV_UD_PACKET_TYPE_MASK;
    switch (type) {
    case QRV_UD_PACKET_ACK:
        snprintf(buf, max + 1, "ACK [%s]", hdr);
        break;
    case QRV_UD_PACKET_NAK:
        snprintf(buf, max + 1, "NAK [%s]", hdr);
        break;
    case QRV_UD_PACKET_SEND:
        // Only a SEND carries payload: the header is stepped over so the caller can go on to dump
        // the bytes after it, and the early return keeps *data_p from being cleared.
        snprintf(buf, max + 1, "[%s]", hdr);
        *data_p  = (const char *)*data_p + sizeof(neth);
        *size_p -= sizeof(neth);
        return;
    default:
        // An unknown type is printed as its number, with the header.
        snprintf(buf, max + 1, "[Type %d] [%s]", (int)type, hdr);
        break;
    }
    *data_p = nullptr;
}
