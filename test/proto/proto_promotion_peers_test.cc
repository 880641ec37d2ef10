/* The transport manager between processes through softdev: with one RC
 * queue pair allowed, the busiest connection takes RC over from a quiet
 * one, wherever it started (UD or DC), and data stays intact and in order
 * on every connection before and after the swap. */
#include <gtest/gtest.h>

#include <time.h>

#include <ostream>
#include <string>
#include <vector>

#include "common/mock_tl.h"
#include "common/scoped_env.h"
#include "common/two_process.h"
#include "proto/proto_peer_side.h"

using qrv_test::MockFabric;
using qrv_test::PeerLink;
using qrv_test::PeerMessage;
using qrv_test::PeerSide;
using qrv_test::PeerTag;
using qrv_test::TwoProcess;

namespace {

constexpr double kPromotionDeadlineSec = 280;

/* Traffic on the busy connection goes on until the swap is seen: the
 * manager looks again at every update of its score, however slowly the
 * sends go. */
constexpr time_t kSwapSec = 150;

constexpr unsigned kLastSeq = 0xffff;

/* Connection 1 is the busy one; the first connection takes the only RC
 * queue pair, the others land where the transports and the adapters'
 * capabilities let them. */
struct PromotionCase {
    const char *name;
    const char *tls;
    const char *caps;                    /* softdev's capability switches here */
    std::vector<const char *> peer_caps; /* and at each peer */
    std::vector<qrv_tl_id_t> before;     /* each connection's transport */
    std::vector<qrv_tl_id_t> after;
};

void PrintTo(const PromotionCase &c, std::ostream *os)
{
    *os << c.name;
}

std::string Names(const std::vector<qrv_tl_id_t> &tls)
{
    std::string out;

    for (qrv_tl_id_t tl : tls) {
        out += std::string(out.empty() ? "" : ",") + qrv_tl_names[tl];
    }
    return out;
}

class Promotion : public ::testing::TestWithParam<PromotionCase> {};

TEST_P(Promotion, BusiestConnectionTakesRc)
{
    constexpr unsigned kBusy = 1, kAfter = 10;
    const PromotionCase &c    = GetParam();
    const unsigned peer_count = (unsigned)c.before.size();
    qrv_test::ScopedEnv env{{"QRV_TLS", c.tls},
                            {"QRV_RC_QP_LIMIT", "1"},
                            {"QRV_TM_UPDATE_THRESHOLD_MASK", "0"},
                            {"QRV_TM_PROMOTE_THRESHOLD", "64"}};
    TwoProcess peers(kPromotionDeadlineSec);

    /* Every peer takes its messages in order until the one tagged
     * kLastSeq. */
    for (unsigned id = 0; id < peer_count; ++id) {
        peers.start([id, &c](PeerLink &link) {
            qrv_test::ScopedEnv caps{{"QRV_SOFTDEV_CAPS", c.peer_caps[id]}};
            PeerSide side;
            ASSERT_TRUE(side.ok());
            ASSERT_NE(nullptr, side.ConnectOver(link));
            for (unsigned seq = 0;; ++seq) {
                std::string bytes(16384, '\0');
                qrv_recv_req_t req;
                side.PostRecv(req, bytes, PeerTag(id, 0), 0xffff0000u);
                ASSERT_TRUE(side.Wait(req.base));
                unsigned got = req.completion.sender_tag & 0xffff;
                bytes.resize(req.completion.actual_len);
                EXPECT_TRUE(bytes == PeerMessage(id, got % 4)) << "message " << got;
                if (got == kLastSeq) {
                    break;
                }
                ASSERT_EQ(seq, got) << "order";
            }
            EXPECT_EQ("done", side.Exchange(link, "done"));
        });
    }

    {
        qrv_test::ScopedEnv caps{{"QRV_SOFTDEV_CAPS", c.caps}};
        PeerSide side;
        ASSERT_TRUE(side.ok());
        std::vector<qrv_conn_h> conns;
        for (unsigned id = 0; id < peer_count; ++id) {
            /* one at a time: the first takes the queue pair */
            std::string theirs = peers.link(id).exchange(side.Address());
            conns.push_back(side.Connect(theirs));
            ASSERT_NE(nullptr, conns.back());
            ASSERT_TRUE(side.WireUp());
        }
        auto tls = [&] {
            std::vector<qrv_tl_id_t> out;
            for (qrv_conn_h conn : conns) {
                out.push_back(MockFabric::tl_of(conn));
            }
            return out;
        };
        ASSERT_EQ(Names(c.before), Names(tls()));

        std::vector<unsigned> next(peer_count, 0);
        auto send = [&](unsigned id, unsigned seq) {
            std::string bytes = PeerMessage(id, seq % 4);
            qrv_send_req_t req;
            side.PostSend(req, conns[id], bytes, PeerTag(id, seq));
            ASSERT_TRUE(side.Wait(req.base));
            EXPECT_EQ(QRV_OK, req.base.error);
        };
        for (time_t deadline = time(nullptr) + kSwapSec;
             (tls() != c.after) && (time(nullptr) < deadline);) {
            send(kBusy, next[kBusy]++);
        }
        EXPECT_EQ(Names(c.after), Names(tls())) << "after " << next[kBusy] << " busy sends";
        for (unsigned i = 0; i < kAfter; ++i) {
            for (unsigned id = 0; id < peer_count; ++id) {
                send(id, next[id]++);
            }
        }
        for (unsigned id = 0; id < peer_count; ++id) {
            send(id, kLastSeq);
        }
        for (unsigned id = 0; id < peer_count; ++id) {
            EXPECT_EQ("done", side.Exchange(peers.link(id), "done"));
        }
    }
    EXPECT_TRUE(peers.join());
}

INSTANTIATE_TEST_SUITE_P(
    Transports, Promotion,
    ::testing::Values(PromotionCase{"RcUd",
                                    "rc,ud",
                                    "",
                                    {"", ""},
                                    {QRV_TL_RC, QRV_TL_UD},
                                    {QRV_TL_UD, QRV_TL_RC}},
                      /* the busy peer's adapter has no DC, the third connection takes
         * DC and keeps it */
                      PromotionCase{"AmongRcDcUd",
                                    "rc,dc,ud",
                                    "",
                                    {"", "-dc", ""},
                                    {QRV_TL_RC, QRV_TL_UD, QRV_TL_DC},
                                    {QRV_TL_UD, QRV_TL_RC, QRV_TL_DC}},
                      /* DC is refused where this adapter lacks it: UD instead */
                      PromotionCase{"WithoutDcCapability",
                                    "rc,dc,ud",
                                    "-dc",
                                    {"", "-dc", ""},
                                    {QRV_TL_RC, QRV_TL_UD, QRV_TL_UD},
                                    {QRV_TL_UD, QRV_TL_RC, QRV_TL_UD}},
                      /* DC's own send completions make the busy connection's score */
                      PromotionCase{"DcPromoted",
                                    "rc,dc,ud",
                                    "",
                                    {"", ""},
                                    {QRV_TL_RC, QRV_TL_DC},
                                    {QRV_TL_DC, QRV_TL_RC}}),
    [](const ::testing::TestParamInfo<PromotionCase> &i) { return std::string(i.param.name); });

} // namespace
