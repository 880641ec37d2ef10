/* Settings against the adapter's limits, at endpoint creation: what the
 * adapter cannot take is bounded with a warning that names the option and
 * the endpoint works; what could only end the process or fail every
 * connection later is refused at once, by name. */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <string>
#include <utility>
#include <vector>

#include "common/log_capture.h"
#include "common/proto_stand_in.h"
#include "common/scoped_env.h"
#include "qrv/core/qrv.h"
#include "qrv/tl/wyn/wyn.h"

using qrv_test::LogCapture;
using qrv_test::ProtoEp;

namespace {

// One row of the table: a transport, the settings it is created under, the status that creation
// must return and the warning text that must name the option.
struct LimitCase {
    const char *name;
    qrv_tl_id_t tl;
    // Name and value pairs, each set through the scoped environment before the endpoint opens and
    // cleared when the test ends.
    std::vector<std::pair<const char *, const char *>> env;
    qrv_error_t status;
    // Matched as a substring anywhere in the captured text, so a case may give only the start of a
    // longer line, as the small send pool cases do.
    const char *line;           /* the log line that names the option */
    // Checked only when not null, and only for being present: the test does not check whether it
    // comes before or after the main line.
    const char *also = nullptr; /* a line of its own before it, where there is one */
};

// Googletest prints a parameter through this overload in test names and failure output; without it
// the struct would be shown as raw bytes, so only the case name is printed.
void PrintTo(const LimitCase &c, std::ostream *os)
{
    *os << c.name;
}

/* A connected endpoint that was created runs within the adapter: its shared
 * receive queue holds its first fill and its send caches are full. */
void ExpectWithinTheAdapter(const qrv_wyn_ep_t *ep)
{
    // The limits the adapter itself reports; softdev settings such as QRV_SOFTDEV_MAX_QP_WR lower
    // these for the bounded cases.
    const struct ibv_exp_device_attr *attr = &ep->super.ibdev->dev_attr;

    // A queue length above the adapter's maximum would mean a clamp was logged but not applied.
    EXPECT_LE(ep->tx.queue_len, (unsigned)attr->max_qp_wr);
    EXPECT_LE(ep->rx.queue_len, (unsigned)attr->max_srq_wr);
    // The fill must fit in the queue, and all of it must be posted: outstanding receives equal the
    // fill size once creation returns.
    EXPECT_LE(ep->rx.srq_fill_size, ep->rx.queue_len);
    EXPECT_EQ(ep->rx.srq_fill_size, ep->rx.outstanding);
    // Each of the three send caches must have filled to a full batch; a short fill would show up
    // here rather than as a failed creation.
    EXPECT_EQ(ep->tx.max_batch, ep->tx.send_skbs_count);
    EXPECT_EQ(ep->tx.max_batch, ep->tx.inline_skbs_count);
    EXPECT_EQ(ep->tx.max_batch, ep->tx.atomic_skbs_count);
}

/* Registrations that softdev counts (QRV_SOFTDEV_MEMLOCK=1) meet a limit of
 * the test's own, whatever the machine's. */
class ScopedMemlockLimit {
public:
    // Only the soft limit is lowered, and only when it is unlimited or above the given size. With
    // a soft limit of 8 MiB and 64 MiB asked, 8 MiB stays; the hard limit is copied unchanged. The
    // results of getrlimit and setrlimit are not checked.
    explicit ScopedMemlockLimit(rlim_t bytes)
    {
        struct rlimit low;

        getrlimit(RLIMIT_MEMLOCK, &saved_);
        low = saved_;
        if ((low.rlim_cur == RLIM_INFINITY) || (low.rlim_cur > bytes)) {
            low.rlim_cur = bytes;
        }
        setrlimit(RLIMIT_MEMLOCK, &low);
    }
    // Copying is deleted because each copy's destructor would restore the saved limit again.
    ScopedMemlockLimit(const ScopedMemlockLimit &)            = delete;
    ScopedMemlockLimit &operator=(const ScopedMemlockLimit &) = delete;
    // Restores both the soft and hard values saved at construction.
    ~ScopedMemlockLimit() { setrlimit(RLIMIT_MEMLOCK, &saved_); }

private:
    struct rlimit saved_;
};

// The fixture holds no state; each run reads its case through GetParam.
class TlLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(TlLimits, BoundedOrRefusedByName)
{
    const LimitCase &c = GetParam();
    qrv_test::ScopedEnv env;
    // The settings must be in place before open and creation, which read them from the
    // environment.
    for (const auto &v : c.env) {
        env.set(v.first, v.second);
    }
    // 64u << 20 is 67108864 bytes, 64 MiB. Declared before the endpoint, so the endpoint is
    // destroyed while the low limit still holds and the old limit comes back only after it.
    ScopedMemlockLimit memlock(64u << 20);
    ProtoEp ep;
    ASSERT_EQ(QRV_OK, ep.open());
    // Capture starts after open, so the text holds only warnings and errors logged from this point
    // on.
    LogCapture log(QRV_LOG_LEVEL_WARN);

    qrv_error_t status      = ep.create_tl(c.tl);
    // Read once, right after creation, so lines logged later by destroy_tl are never checked.
    const std::string &text = log.text();
    // The captured text is appended to each failure, so a wrong status or a missing line shows
    // what was actually logged.
    EXPECT_EQ(c.status, status) << text;
    EXPECT_NE(std::string::npos, text.find(c.line)) << text;
    if (c.also != nullptr) {
        EXPECT_NE(std::string::npos, text.find(c.also)) << text;
    }
    // A refused creation must leave no transport endpoint registered; the adapter checks are
    // skipped for it.
    if (status != QRV_OK) {
        EXPECT_EQ(nullptr, ep.tl_ep(c.tl));
        return;
    }
    // Only RC and DC endpoints are viewed through qrv_wyn_ep; every OOB case in the table is
    // refused and has already returned above.
    if ((c.tl == QRV_TL_RC) || (c.tl == QRV_TL_DC)) {
        ExpectWithinTheAdapter(qrv_wyn_ep(ep.tl_ep(c.tl)));
    }
    // Destroyed here, inside the test, while the memlock limit and the environment are still in
    // force.
    ep.destroy_tl(c.tl);
}

// Cases are named by their name field, which keeps each one a valid and distinct test name.
// RcSendPoolAtTheMinimum and RcSendPoolBelowTheMinimum differ only in TX_MAX_BUFS, 419 against
// 418, so they pin the exact boundary between an accepted and a refused send pool.
INSTANTIATE_TEST_SUITE_P(
    Table, TlLimits,
    ::testing::Values(
        /* bounded: the endpoint is created within the adapter */
        LimitCase{"RcSmallSharedReceiveQueue",
                  QRV_TL_RC,
                  {{"QRV_SOFTDEV_MAX_SRQ_WR", "16"}},
                  QRV_OK,
                  "RC RX_SRQ_FILL_SIZE 2048 exceeds the adapter's 16 shared receive queue "
                  "entries, using 16"},
        LimitCase{"DcSmallSharedReceiveQueue",
                  QRV_TL_DC,
                  {{"QRV_SOFTDEV_MAX_SRQ_WR", "16"}},
                  QRV_OK,
                  "DC RX_SRQ_FILL_SIZE 2048 exceeds the adapter's 16 shared receive queue "
                  "entries, using 16"},
        LimitCase{"RcSendQueueBeyondTheAdapter",
                  QRV_TL_RC,
                  {{"QRV_SOFTDEV_MAX_QP_WR", "1024"}, {"QRV_RC_TX_QUEUE_LEN", "1000000000"}},
                  QRV_OK,
                  "RC TX_QUEUE_LEN 1000000000 exceeds the adapter's 1024 send-queue entries, "
                  "using 1024"},
        LimitCase{"DcSendQueueBeyondTheAdapter",
                  QRV_TL_DC,
                  {{"QRV_SOFTDEV_MAX_QP_WR", "1024"}, {"QRV_DC_TX_QUEUE_LEN", "1000000000"}},
                  QRV_OK,
                  "DC TX_QUEUE_LEN 1000000000 exceeds the adapter's 1024 send-queue entries, "
                  "using 1024"},
        LimitCase{"RcReceiveQueueBeyondTheAdapter",
                  QRV_TL_RC,
                  {{"QRV_SOFTDEV_MAX_SRQ_WR", "4096"}, {"QRV_RC_RX_QUEUE_LEN", "1000000000"}},
                  QRV_OK,
                  "RC RX_QUEUE_LEN 1000000000 exceeds the adapter's 4096 shared receive queue "
                  "entries, using 4096"},
        /* within every limit the adapter states, yet refused: the queue
         * pair's sizes are tried once and lowered to what it creates */
        LimitCase{"RcQueueOfLargeRequests",
                  QRV_TL_RC,
                  {{"QRV_RC_TX_QUEUE_LEN", "16384"}},
                  QRV_OK,
                  "RC TX_QUEUE_LEN 16384 is more than the adapter creates with send requests "
                  "of 128 inline bytes, using 8192"},
        LimitCase{"DcQueueOfLargeRequests",
                  QRV_TL_DC,
                  {{"QRV_DC_TX_QUEUE_LEN", "16384"}},
                  QRV_OK,
                  "DC TX_QUEUE_LEN 16384 is more than the adapter creates with send requests "
                  "of 128 inline bytes, using 8192"},
        LimitCase{"RcInlineBeyondTheAdapter",
                  QRV_TL_RC,
                  {{"QRV_RC_TX_MAX_INLINE", "100000"}, {"QRV_RC_TX_QUEUE_LEN", "16384"}},
                  QRV_OK,
                  "RC TX_QUEUE_LEN 16384 is more than the adapter creates with send requests "
                  "of 512 inline bytes, using 3276",
                  "RC TX_MAX_INLINE 100000 is more than the adapter takes in a send request, "
                  "using 512"},
        LimitCase{"DcInlineBeyondTheAdapter",
                  QRV_TL_DC,
                  {{"QRV_DC_TX_MAX_INLINE", "4096"}},
                  QRV_OK,
                  "DC TX_MAX_INLINE 4096 is more than the adapter takes in a send request, "
                  "using 512"},
        LimitCase{"RcReadsBeyondTheAdapter",
                  QRV_TL_RC,
                  {{"QRV_RC_MAX_RDMA_DST_OPS", "1000"}},
                  QRV_OK,
                  "RC MAX_RDMA_DST_OPS 1000 exceeds the adapter's 16 RDMA reads and atomics in "
                  "flight per queue pair, using 16"},
        LimitCase{"RcGatherBeyondTheAdapter",
                  QRV_TL_RC,
                  {{"QRV_RC_UD_TX_NUM_SGE", "100"}},
                  QRV_OK,
                  "RC UD_TX_NUM_SGE 100 exceeds the adapter's 30 gather entries per send "
                  "request, using 30"},
        /* a clamp whose own text names no option: a line of its own does */
        LimitCase{"DcRnrTimerOutOfRange",
                  QRV_TL_DC,
                  {{"QRV_DC_MIN_RNR_TIMER", "40"}},
                  QRV_OK,
                  "DC MIN_RNR_TIMER 40: using 16",
                  "min_rnr_timer value should be between 0 and 31."},
        LimitCase{"RcSendPoolAtTheMinimum",
                  QRV_TL_RC,
                  {{"QRV_RC_TX_MAX_BUFS", "419"},
                   {"QRV_RC_QP_LIMIT", "2"},
                   {"QRV_RC_TX_QUEUE_LEN", "100"}},
                  QRV_OK,
                  ""},
        /* refused: these ended the process or failed every connection */
        LimitCase{"RcSendPoolBelowTheMinimum",
                  QRV_TL_RC,
                  {{"QRV_RC_TX_MAX_BUFS", "418"},
                   {"QRV_RC_QP_LIMIT", "2"},
                   {"QRV_RC_TX_QUEUE_LEN", "100"}},
                  QRV_ERR_INVALID_PARAM,
                  "RC TX_MAX_BUFS 418 is below the 419 send buffers that the cache and 2 queue "
                  "pairs (QP_LIMIT) of up to 200 posted requests may hold at once"},
        LimitCase{"RcSmallSendPool",
                  QRV_TL_RC,
                  {{"QRV_RC_TX_MAX_BUFS", "32"}},
                  QRV_ERR_INVALID_PARAM,
                  "RC TX_MAX_BUFS 32 is below the"},
        LimitCase{"DcSmallSendPool",
                  QRV_TL_DC,
                  {{"QRV_DC_TX_MAX_BUFS", "32"}},
                  QRV_ERR_INVALID_PARAM,
                  "DC TX_MAX_BUFS 32 is below the"},
        LimitCase{"DcInitiatorsBeyondTheAdapter",
                  QRV_TL_DC,
                  {{"QRV_DC_QP_LIMIT", "100000"}},
                  QRV_ERR_EXCEEDS_LIMIT,
                  "DC_QP_LIMIT 4096: the adapter created",
                  "DC_QP_LIMIT 100000 exceeds the adapter's 4096 queue pairs, using 4096"},
        LimitCase{"RcSendPoolWithoutAQpLimit",
                  QRV_TL_RC,
                  {{"QRV_RC_TX_MAX_BUFS", "100000"}, {"QRV_RC_QP_LIMIT", "-1"}},
                  QRV_ERR_INVALID_PARAM,
                  "RC TX_MAX_BUFS 100000 needs a bounded RC QP_LIMIT (it is -1)"},
        /* a send pool whose chunk cannot be registered: the cache fill fails */
        LimitCase{"RcSendChunkNotRegistered",
                  QRV_TL_RC,
                  {{"QRV_SOFTDEV_MEMLOCK", "1"},
                   {"QRV_RC_MIN_CHUNK", "50000"},
                   {"QRV_RC_RX_MAX_BUFS", "1024"}},
                  QRV_ERR_NO_MEMORY,
                  "RC: the send buffer pools could not fill their caches of 16"},
        /* out-of-band timeouts that fail every connection */
        LimitCase{"OobTimeoutZero",
                  QRV_TL_OOB,
                  {{"QRV_OOB_TIMEOUT", "0"}},
                  QRV_ERR_INVALID_PARAM,
                  "OOB TIMEOUT (0.000 s) must be longer than ACK_TIMEOUT (0.100 s)"},
        LimitCase{"OobTimeoutWithinTheFirstRepeat",
                  QRV_TL_OOB,
                  {{"QRV_OOB_TIMEOUT", "50ms"}},
                  QRV_ERR_INVALID_PARAM,
                  "OOB TIMEOUT (0.050 s) must be longer than ACK_TIMEOUT (0.100 s)"},
        LimitCase{"OobAckTimeoutZero",
                  QRV_TL_OOB,
                  {{"QRV_OOB_ACK_TIMEOUT", "0"}},
                  QRV_ERR_INVALID_PARAM,
                  "OOB ACK_TIMEOUT must be positive"}),
    [](const ::testing::TestParamInfo<LimitCase> &i) { return std::string(i.param.name); });

} // namespace
