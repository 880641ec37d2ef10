/*
 * The messaging body between two processes over each transport that
 * connects them (common/msg_two_process.h):
 * - shared memory: with the knem stand-in large messages go by rendezvous
 *   as single copies (the receiver reads the sender's buffer), without it
 *   as RNDV_DATA messages;
 * - UD through softdev, with each driver on each side, and once under
 *   injected loss, duplication and reordering. Processes of one host share
 *   a machine id, so shared memory would win wherever it is allowed: UD
 *   runs alone. Large messages go by rendezvous with RNDV_DATA messages.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include "common/msg_two_process.h"
#include "qrv/comp/ib/ib.h"
#include "qrv/proto/proto_conn.h"
#include "qrv/tl/ud/ud.h"

using qrv_test::MsgEnd;
using qrv_test::MsgTransport;

namespace {

/* A counter of a statistics node, or -1 where the build keeps none. */
long long Counter(const qrv_stats_node_t *node, unsigned index)
{
    return (node == nullptr) ? -1 : (long long)node->counters[index];
}

/* The rendezvous path the sender took: buffer to buffer read in place with
 * knem, by messages without it (and always for data of other types). */
void CheckShmPaths(MsgEnd &end, const MsgTransport &transport)
{
    const qrv_stats_node_t *stats = end.conn()->stats;
    long long reads               = Counter(stats, QRV_PROTO_CONN_STAT_RNDV_RDMA_READ);
    long long sends               = Counter(stats, QRV_PROTO_CONN_STAT_RNDV_SEND);

    if ((reads < 0) || !end.is_sender()) {
        return;
    }
    EXPECT_GT(sends, 0) << "no rendezvous by messages";
    if (transport.knem) {
        EXPECT_GE(reads, 7) << "buffer to buffer not read in place";
    } else {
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
    long long resent = Counter(channel->tx_stats, QRV_UD_CONN_STAT_TX_RESEND);
    long long dups   = Counter(channel->rx_stats, QRV_UD_CONN_STAT_RX_DUP);
    if (resent >= 0) {
        EXPECT_GT(resent, 0) << "nothing resent under 5% loss";
        EXPECT_GT(dups, 0) << "no duplicate seen under 5% duplication";
    }
}

/* Buffer to buffer above UD's rendezvous threshold (1 and 4 MiB, sent
 * and sent synchronously, and the truncated 1 MiB), the rendezvous writes
 * into the receiver's buffer through a lent UD queue pair. */
void CheckUdZeroCopy(MsgEnd &end, const MsgTransport &transport)
{
    long long writes = Counter(end.conn()->stats, QRV_PROTO_CONN_STAT_RNDV_RDMA_WRITE);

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

const qrv_test::EnvList kVerbs  = {{"QRV_UD_EXP_ZENTRIXIB", "n"}};
const qrv_test::EnvList kDirect = {{"QRV_UD_EXP_ZENTRIXIB", "y"}};

/* 5% each of loss, duplication and reordering, fixed seeds. */
constexpr const char *kLossy =
    "drop:prob=50000,seed=21;dup:prob=50000,seed=22;reorder:prob=50000,seed=23";

/* Name, transport, both sides' environment, the sender's, the receiver's,
 * knem, injection, check. */
const MsgTransport kTransports[] = {
    {"ShmByMessages", QRV_TL_SHM, With(kShm, {{"QRV_SHM_KCOPY_MODE", "off"}}), {}, {}, false,
     nullptr, CheckShmPaths},
    {"ShmBySingleCopies", QRV_TL_SHM, With(kShm, {{"QRV_SHM_KCOPY_MODE", "knem"}}), {}, {}, true,
     nullptr, CheckShmPaths},
    {"UdVerbsVerbs", QRV_TL_UD, {{"QRV_TLS", "ud"}}, kVerbs, kVerbs, false, nullptr, CheckUdSide},
    {"UdDirectDirect", QRV_TL_UD, {{"QRV_TLS", "ud"}}, kDirect, kDirect, false, nullptr,
     CheckUdSide},
    {"UdVerbsDirect", QRV_TL_UD, {{"QRV_TLS", "ud"}}, kVerbs, kDirect, false, nullptr,
     CheckUdSide},
    {"UdLossyDirectVerbs", QRV_TL_UD, kUdLossy, kDirect, kVerbs, false, kLossy, CheckUdSide},
    {"UdZeroCopyVerbsDirect", QRV_TL_UD, kUdZeroCopy, kVerbs, kDirect, false, nullptr,
     CheckUdZeroCopy},
};

class MessagingBetweenProcesses : public ::testing::TestWithParam<MsgTransport> {};

TEST_P(MessagingBetweenProcesses, Body)
{
    qrv_test::RunMessagingBetweenProcesses(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Transports, MessagingBetweenProcesses, ::testing::ValuesIn(kTransports),
                         [](const ::testing::TestParamInfo<MsgTransport> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
