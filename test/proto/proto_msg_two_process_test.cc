/*
 * The messaging body between two processes over each transport that
 * connects them (common/msg_two_process.h):
 * - shared memory: with the knem stand-in large messages go by rendezvous
 *   as single copies (the receiver reads the sender's buffer), without it
 *   as RNDV_DATA messages;
 * - RC through softdev: rendezvous by RDMA read and by RDMA write, the
 *   adapter's extended (masked) atomics and plain ones, software atomics,
 *   and queues small enough that channels wait for send resources and the
 *   shared receive queue grows;
 * - UD through softdev, with each driver on each side, and once under
 *   injected loss, duplication and reordering. Processes of one host share
 *   a machine id, so shared memory would win wherever it is allowed: RC
 *   and UD run alone. Large messages go by rendezvous with RNDV_DATA messages.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include "common/msg_two_process.h"
#include "common/stats_on.h"
#include "qrv/comp/ib/ib.h"
#include "qrv/proto/proto_conn.h"
#include "qrv/tl/dc/dc.h"
#include "qrv/tl/rc/rc.h"
#include "qrv/tl/ud/ud.h"

using qrv_test::MsgEnd;
using qrv_test::MsgTransport;

namespace {

/* The rendezvous path the sender took: buffer to buffer read in place with
 * knem, by messages without it (and always for data of other types). */
void CheckShmPaths(MsgEnd &end, const MsgTransport &transport)
{
    const qrv_stats_node_t *stats = end.conn()->stats;
    long long reads  = qrv_test::StatsCounter(stats, QRV_PROTO_CONN_STAT_RNDV_RDMA_READ);
    long long writes = qrv_test::StatsCounter(stats, QRV_PROTO_CONN_STAT_RNDV_RDMA_WRITE);
    long long sends  = qrv_test::StatsCounter(stats, QRV_PROTO_CONN_STAT_RNDV_SEND);
    const char *mode = getenv("QRV_SHM_RNDV_MODE");
    const qrv_tl_channel_t *channel = end.conn()->channel;
    const unsigned in_place         = qrv_test::BufferToBufferRendezvous(channel->max_send,
                                                                         channel->ep->rndv_thresh);

    if ((reads < 0) || !end.is_sender()) {
        return;
    }
    EXPECT_GT(sends, 0) << "no rendezvous by messages";
    if (!transport.knem) {
        EXPECT_EQ(0, reads + writes);
        return;
    }
    /* By default the receiver reads, or hands the copy to the sender while
     * packets wait behind the request. */
    EXPECT_GE(reads + writes, (long long)in_place) << "buffer to buffer not copied in place";
    if ((mode != nullptr) && (strcmp(mode, "read") == 0)) {
        EXPECT_EQ(0, writes);
    } else if ((mode != nullptr) && (strcmp(mode, "write") == 0)) {
        EXPECT_EQ(0, reads);
    }
}

/* UD with the driver this side asked for, and, under injection, losses
 * repaired by resends and duplicates seen. */
void CheckUdSide(MsgEnd &end, const MsgTransport &transport)
{
    qrv_ud_channel_t *channel = qrv_ud_channel(end.conn()->channel);
    const char *direct        = getenv("QRV_UD_EXP_ZENTRIXIB");

    if (direct != nullptr) {
        EXPECT_EQ((strcmp(direct, "y") == 0) ? QRV_IB_DRIVER_TRV5 : QRV_IB_DRIVER_VERBS,
                  qrv_ud_channel_ep(channel)->dev_driver);
    }
    if (transport.inject == nullptr) {
        return;
    }
    long long resent = qrv_test::StatsCounter(channel->tx_stats, QRV_UD_CONN_STAT_TX_RESEND);
    long long dups   = qrv_test::StatsCounter(channel->rx_stats, QRV_UD_CONN_STAT_RX_DUP);
    if (resent >= 0) {
        EXPECT_GT(resent, 0) << "nothing resent under 5% loss";
        EXPECT_GT(dups, 0) << "no duplicate seen under 5% duplication";
    }
}

/* Every send completion of this side came back without an error, and no
 * receive completion named a channel the endpoint does not know. */
void CheckRcSide(MsgEnd &end, const MsgTransport &)
{
    const qrv_wyn_ep_t *ep = qrv_wyn_ep(end.conn()->channel->ep);

    EXPECT_EQ(0u, ep->tx.errors);
    EXPECT_EQ(0u, ep->rx.unknown_key);
}

/* Buffer to buffer above UD's rendezvous threshold (1 and 4 MiB, sent
 * and sent synchronously, and the truncated 1 MiB), the rendezvous writes
 * into the receiver's buffer through a lent UD queue pair. */
void CheckUdZeroCopy(MsgEnd &end, const MsgTransport &transport)
{
    long long writes = qrv_test::StatsCounter(end.conn()->stats,
                                              QRV_PROTO_CONN_STAT_RNDV_RDMA_WRITE);

    CheckUdSide(end, transport);
    if ((writes >= 0) && end.is_sender()) {
        EXPECT_GE(writes, 5) << "buffer to buffer not written in place";
    }
}

const qrv_test::EnvList kUdZeroCopy = {{"QRV_TLS", "ud"},
                                       {"QRV_UD_RNDV_ZCOPY", "y"},
                                       {"QRV_MEM_ON_DEMAND_MAP", "y"}};

/* Large buffers are registered on first use, so that the peer can read them
 * in place. */
const qrv_test::EnvList kShm = {{"QRV_TLS", "shm"}, {"QRV_MEM_ON_DEMAND_MAP", "y"}};

/* The test's loss is far above a fabric's: repair quickly. */
const qrv_test::EnvList kUdLossy = {{"QRV_TLS", "ud"},
                                    {"QRV_UD_FAST_ACK_TIMEOUT", "256us"},
                                    {"QRV_UD_ACK_TIMEOUT", "20ms"}};

qrv_test::EnvList With(qrv_test::EnvList env, const qrv_test::EnvList &more)
{
    env.insert(env.end(), more.begin(), more.end());
    return env;
}

const qrv_test::EnvList kRcEnv = {{"QRV_TLS", "rc"}};

/* Send queues of 4, a completion every request, a 64-entry send completion
 * queue, a shared receive queue that starts at 16 of 256 and must grow, one
 * channel resumed per pass. */
const qrv_test::EnvList kRcSmallQueues = {{"QRV_RC_TX_QUEUE_LEN", "4"},
                                          {"QRV_RC_CQ_MODERATION", "1"},
                                          {"QRV_RC_TX_CQ_SIZE", "64"},
                                          {"QRV_RC_RX_SRQ_FILL_SIZE", "16"},
                                          {"QRV_RC_RX_QUEUE_LEN", "256"},
                                          {"QRV_RC_TX_PROGRESS_COUNT", "1"}};

const qrv_test::EnvList kVerbs  = {{"QRV_UD_EXP_ZENTRIXIB", "n"}};
const qrv_test::EnvList kDirect = {{"QRV_UD_EXP_ZENTRIXIB", "y"}};

/* 5% each of loss, duplication and reordering, fixed seeds. */
constexpr const char *kLossy =
    "drop:prob=50000,seed=21;dup:prob=50000,seed=22;reorder:prob=50000,seed=23";

/* DC under one dispense policy, rendezvous by RDMA read or write. The
 * initiators' send queues hold 16 entries, not DC's 2: with 2, every pair
 * of fragments of a large message waits for its completions, a round trip
 * through both processes, which doubled the row's time for nothing it
 * tests (a queue that is full is DcPeers' and PeerFault's case). */
qrv_test::EnvList Dc(const char *policy, const char *rndv_mode)
{
    return {{"QRV_TLS", "dc"},
            {"QRV_DC_TX_POLICY", policy},
            {"QRV_DC_RNDV_MODE", rndv_mode},
            {"QRV_DC_TX_QUEUE_LEN", "16"}};
}

/* No send failed, every receive found its channel, both ends of the
 * channel made an eager RDMA ring (the body sends plenty of small packets
 * each way) and used the other's, and under "dcs" every initiator lent out
 * is counted. */
void CheckDcSide(MsgEnd &end, const MsgTransport &transport)
{
    qrv_dc_ep_t *ep            = qrv_dc_ep(end.conn()->channel->ep);
    qrv_wyn_channel_t *channel = qrv_wyn_channel(end.conn()->channel);

    EXPECT_EQ(0u, ep->super.tx.errors);
    EXPECT_EQ(0u, ep->super.rx.unknown_key);
    EXPECT_NE(nullptr, channel->eager_rdma_channel) << "no eager RDMA ring of this side";
    EXPECT_NE(0u, channel->eager_rdma_remote.base) << "the peer's ring was not announced";
    if (ep->tx_policy == QRV_DC_TX_POLICY_DCS) {
        EXPECT_LE(ep->dcs.num_qps_inuse, ep->dcs.max_qps_inuse);
        EXPECT_EQ(ep->txs_num + ep->rdma_txs_num,
                  ep->dcs.num_qps_inuse + queue_length(&ep->dcs.idle_qps));
    }
}

/* One row per configuration; a field left out keeps MsgTransport's
 * default. */
const MsgTransport kMsgTransports[] = {
    {.name  = "ShmByMessages",
     .tl    = QRV_TL_SHM,
     .env   = With(kShm, {{"QRV_SHM_KCOPY_MODE", "off"}}),
     .check = CheckShmPaths},
    {.name  = "ShmBySingleCopies",
     .tl    = QRV_TL_SHM,
     .env   = With(kShm, {{"QRV_SHM_KCOPY_MODE", "knem"}}),
     .knem  = true,
     .check = CheckShmPaths},
    {.name  = "ShmSingleCopiesByRead",
     .tl    = QRV_TL_SHM,
     .env   = With(kShm, {{"QRV_SHM_KCOPY_MODE", "knem"}, {"QRV_SHM_RNDV_MODE", "read"}}),
     .knem  = true,
     .check = CheckShmPaths},
    {.name  = "ShmSingleCopiesByWrite",
     .tl    = QRV_TL_SHM,
     .env   = With(kShm, {{"QRV_SHM_KCOPY_MODE", "knem"}, {"QRV_SHM_RNDV_MODE", "write"}}),
     .knem  = true,
     .check = CheckShmPaths},
    /* A medium buffer of 64 KiB + 64 bytes: the 64 KiB buffer to buffer
     * sends fit one packet and go eagerly, not by single copies. */
    {.name  = "ShmSingleCopiesLargePackets",
     .tl    = QRV_TL_SHM,
     .env   = With(kShm, {{"QRV_SHM_KCOPY_MODE", "knem"}, {"QRV_SHM_MSS", "65600"}}),
     .knem  = true,
     .check = CheckShmPaths},
    {.name = "Rc", .tl = QRV_TL_RC, .env = kRcEnv, .check = CheckRcSide},
    {.name  = "RcRendezvousByWrite",
     .tl    = QRV_TL_RC,
     .env   = With(kRcEnv, {{"QRV_RC_RNDV_MODE", "write"}}),
     .check = CheckRcSide},
    {.name  = "RcRendezvousByRead",
     .tl    = QRV_TL_RC,
     .env   = With(kRcEnv, {{"QRV_RC_RNDV_MODE", "read"}}),
     .check = CheckRcSide},
    /* plain 8-byte atomics, replies big-endian */
    {.name  = "RcPlainAtomicsBigEndian",
     .tl    = QRV_TL_RC,
     .env   = With(kRcEnv, {{"QRV_SOFTDEV_CAPS", "-ext_atomics,+reply_be"}}),
     .check = CheckRcSide},
    /* masked 4- and 8-byte atomics with big-endian replies */
    {.name  = "RcMaskedAtomicsBigEndian",
     .tl    = QRV_TL_RC,
     .env   = With(kRcEnv, {{"QRV_SOFTDEV_CAPS", "+reply_be"}}),
     .check = CheckRcSide},
    {.name  = "RcSoftwareAtomics",
     .tl    = QRV_TL_RC,
     .env   = With(kRcEnv, {{"QRV_RC_USE_HW_ATOMICS", "n"}}),
     .check = CheckRcSide},
    {.name  = "RcSmallQueues",
     .tl    = QRV_TL_RC,
     .env   = With(kRcEnv, kRcSmallQueues),
     .check = CheckRcSide},
    {.name         = "UdVerbsVerbs",
     .tl           = QRV_TL_UD,
     .env          = {{"QRV_TLS", "ud"}},
     .sender_env   = kVerbs,
     .receiver_env = kVerbs,
     .check        = CheckUdSide},
    {.name         = "UdDirectDirect",
     .tl           = QRV_TL_UD,
     .env          = {{"QRV_TLS", "ud"}},
     .sender_env   = kDirect,
     .receiver_env = kDirect,
     .check        = CheckUdSide},
    {.name         = "UdVerbsDirect",
     .tl           = QRV_TL_UD,
     .env          = {{"QRV_TLS", "ud"}},
     .sender_env   = kVerbs,
     .receiver_env = kDirect,
     .check        = CheckUdSide},
    {.name         = "UdLossyDirectVerbs",
     .tl           = QRV_TL_UD,
     .env          = kUdLossy,
     .sender_env   = kDirect,
     .receiver_env = kVerbs,
     .inject       = kLossy,
     .check        = CheckUdSide},
    {.name = "DcRandomByRead", .tl = QRV_TL_DC, .env = Dc("random", "read"), .check = CheckDcSide},
    {.name  = "DcRandomByWrite",
     .tl    = QRV_TL_DC,
     .env   = Dc("random", "write"),
     .check = CheckDcSide},
    {.name = "DcLruByRead", .tl = QRV_TL_DC, .env = Dc("lru", "read"), .check = CheckDcSide},
    {.name = "DcLruByWrite", .tl = QRV_TL_DC, .env = Dc("lru", "write"), .check = CheckDcSide},
    {.name  = "DcHashConnByRead",
     .tl    = QRV_TL_DC,
     .env   = Dc("hash_conn", "read"),
     .check = CheckDcSide},
    {.name  = "DcHashConnByWrite",
     .tl    = QRV_TL_DC,
     .env   = Dc("hash_conn", "write"),
     .check = CheckDcSide},
    {.name  = "DcHashDlidByRead",
     .tl    = QRV_TL_DC,
     .env   = Dc("hash_dlid", "read"),
     .check = CheckDcSide},
    {.name  = "DcHashDlidByWrite",
     .tl    = QRV_TL_DC,
     .env   = Dc("hash_dlid", "write"),
     .check = CheckDcSide},
    {.name = "DcDcsByRead", .tl = QRV_TL_DC, .env = Dc("dcs", "read"), .check = CheckDcSide},
    {.name = "DcDcsByWrite", .tl = QRV_TL_DC, .env = Dc("dcs", "write"), .check = CheckDcSide},
    {.name         = "UdZeroCopyVerbsDirect",
     .tl           = QRV_TL_UD,
     .env          = kUdZeroCopy,
     .sender_env   = kVerbs,
     .receiver_env = kDirect,
     .check        = CheckUdZeroCopy},
};

class MessagingBetweenProcesses : public ::testing::TestWithParam<MsgTransport> {};

TEST_P(MessagingBetweenProcesses, Body)
{
    qrv_test::RunMessagingBetweenProcesses(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Transports, MessagingBetweenProcesses, ::testing::ValuesIn(kMsgTransports),
                         [](const ::testing::TestParamInfo<MsgTransport> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
