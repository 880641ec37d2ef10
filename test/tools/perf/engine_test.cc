/*
 * Checks the perf engine's bookkeeping by calling it directly, without any peer. The PerfEngine
 * fixture owns a qrv_perf_state_t whose clock rate is 1e9 ticks per second, so one tick is one
 * nanosecond. prepare resets the state through qrv_perf_state_prepare and then pins its time
 * stamps to 0. events records messages through qrv_perf_record_at at chosen tick times, so every
 * figure comes out exact. Other tests call the connection chooser, the send window ring, iov
 * splitting, the stream callbacks, buffer sizing and clock rate choice.
 */
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "tools/perf/libperf_int.h"

namespace {

/* A run state at a known time, counted in nanosecond ticks. */
class PerfEngine : public ::testing::Test {
public:
    void SetUp() override
    {
        perf_             = std::make_unique<qrv_perf_state_t>();
        // At 1e9 ticks per second, 100 ticks are 100e-9 seconds, which every latency expectation
        // relies on.
        perf_->clock_rate = 1e9;
        perf_->num_conns  = 1;
        // An iteration limit of 0 means no limit, as IterationLimitGivesOneMore checks.
        prepare(0);
    }

    void prepare(uint64_t iterations, double interval = 0.0, qrv_perf_report_cb_t cb = nullptr,
                 void *arg = nullptr)
    {
        qrv_perf_state_prepare(perf_.get(), iterations, interval, cb, arg);
        // Zeroed after the prepare call, so every recorded time counts from 0 in the tests' own
        // ticks.
        perf_->start_time       = 0;
        perf_->last_event_time  = 0;
        perf_->last_sample_time = 0;
        perf_->prev.time        = 0;
    }

    /* n events step ticks apart after the last one. */
    void events(unsigned n, uint64_t step, uint64_t bytes = 8)
    {
        for (unsigned i = 0; i < n; ++i) {
            // Each event is one message of bytes, stamped step ticks after the previous one; e.g.
            // 10 events with step 100 end at t = 1000.
            qrv_perf_record_at(perf_.get(), perf_->last_event_time + step, bytes, 1);
        }
    }

    qrv_perf_result_t result()
    {
        qrv_perf_result_t r;
        // Filling with 0xff makes any field calc_result leaves unwritten show up as a huge count
        // or a NaN, instead of passing as 0.
        memset(&r, 0xff, sizeof(r));
        qrv_perf_calc_result(perf_.get(), &r);
        return r;
    }

    std::unique_ptr<qrv_perf_state_t> perf_;
};

// Gathers the double-valued figures that EmptySpansGiveZeroFigures checks for being finite and
// non-negative.
std::vector<double> figures(const qrv_perf_result_t &r)
{
    return {r.latency.typical,         r.latency.moment_average,
            r.latency.total_average,   r.bandwidth.moment_average,
            r.bandwidth.total_average, r.msgrate.moment_average,
            r.msgrate.total_average,   r.elapsed_time};
}

TEST_F(PerfEngine, IterationLimitGivesOneMore)
{
    unsigned count = 0;

    prepare(100);
    // With a limit of 100, go_on lets 101 passes through, and each pass records one event, so both
    // counts end at 101.
    while (qrv_perf_go_on(perf_.get())) {
        events(1, 10);
        ++count;
    }
    EXPECT_EQ(101u, count);
    EXPECT_EQ(101u, perf_->iterations);

    prepare(0);
    // Without a limit, both the iteration limit and the deadline stay at UINT64_MAX.
    EXPECT_EQ(UINT64_MAX, perf_->iter_limit);
    EXPECT_EQ(UINT64_MAX, perf_->deadline);
}

TEST_F(PerfEngine, FiguresOfARun)
{
    // Ten events 100 ticks apart end at t = 1000: the latency is 1000/10 = 100 ns, and the
    // bandwidth is 640 bytes in 1000 ns.
    events(10, 100, 64);
    qrv_perf_result_t r = result();

    EXPECT_EQ(10u, r.iterations);
    EXPECT_EQ(640u, r.bytes);
    EXPECT_DOUBLE_EQ(1000.0, r.elapsed_time);
    EXPECT_DOUBLE_EQ(100e-9, r.latency.total_average);
    EXPECT_DOUBLE_EQ(100e-9, r.latency.moment_average);
    EXPECT_DOUBLE_EQ(640e9 / 1000, r.bandwidth.total_average);
    EXPECT_DOUBLE_EQ(10e9 / 1000, r.msgrate.total_average);
}

/* The median of the whole ring: entries not written yet count as 0. */
TEST_F(PerfEngine, TypicalLatencyCountsUnwrittenSamples)
{
    events(1000, 10);
    // 1000 written samples are not yet most of the ring, so the median is still an unwritten 0;
    // 100 more tip it to the written value of 10 ticks.
    EXPECT_EQ(0.0, result().latency.typical);

    events(100, 10);
    EXPECT_DOUBLE_EQ(10e-9, result().latency.typical);
}

TEST_F(PerfEngine, ReportLeavesTheRingInOrder)
{
    for (unsigned i = 0; i < QRV_PERF_SAMPLES + 5; ++i) {
        // Steps between 1 and 1000 ticks in a scattered order, with more events than ring entries
        // so that the ring wraps; computing the median must not reorder the stored samples.
        events(1, (i * 7919) % 1000 + 1);
    }
    std::vector<uint64_t> before(perf_->samples, perf_->samples + QRV_PERF_SAMPLES);

    result();
    EXPECT_EQ(before, std::vector<uint64_t>(perf_->samples, perf_->samples + QRV_PERF_SAMPLES));
}

TEST_F(PerfEngine, EmptySpansGiveZeroFigures)
{
    struct {
        const char *what;
        void (*setup)(PerfEngine *, qrv_perf_state_t *);
    } cases[] = {
        {"no event", [](PerfEngine *, qrv_perf_state_t *) {}},
        {"no clock rate",
         [](PerfEngine *t, qrv_perf_state_t *perf) {
             // With no clock rate, ticks cannot be turned into seconds, yet every figure must
             // still come out finite.
             perf->clock_rate = 0;
             t->events(5, 10);
         }},
        {"all events at the start", [](PerfEngine *t, qrv_perf_state_t *) { t->events(5, 0); }},
        {"nothing since the last report",
         [](PerfEngine *t, qrv_perf_state_t *perf) {
             t->events(5, 10);
             // Copying the current totals into prev leaves the span since the last report empty.
             perf->prev.messages   = perf->messages;
             perf->prev.bytes      = perf->bytes;
             perf->prev.iterations = perf->iterations;
             perf->prev.time       = perf->last_event_time;
         }},
    };

    for (const auto &c : cases) {
        // Calling SetUp again gives each case a fresh state.
        SetUp();
        c.setup(this, perf_.get());
        qrv_perf_result_t r = result();
        for (double f : figures(r)) {
            EXPECT_TRUE(isfinite(f)) << c.what;
            EXPECT_GE(f, 0.0) << c.what;
        }
        EXPECT_EQ(0.0, r.latency.moment_average) << c.what;
        EXPECT_EQ(0.0, r.bandwidth.moment_average) << c.what;
        EXPECT_EQ(0.0, r.msgrate.moment_average) << c.what;
    }
}

TEST_F(PerfEngine, ReportsEveryIntervalWithMovingFigures)
{
    std::vector<qrv_perf_result_t> reports;

    prepare(
        0, 0.0,
        [](const qrv_perf_result_t *r, void *arg) {
            static_cast<std::vector<qrv_perf_result_t> *>(arg)->push_back(*r);
        },
        &reports);
    // The interval is counted in ticks, so reports fall due at t = 100, 200 and 300.
    perf_->report_interval = 100;
    events(10, 10, 8); /* a report at t = 100 */
    events(5, 50, 8);  /* at t = 200 and t = 300; none at 350 */

    ASSERT_EQ(3u, reports.size());
    EXPECT_EQ(10u, reports[0].iterations);
    EXPECT_DOUBLE_EQ(10e-9, reports[0].latency.moment_average);
    // The report at t = 200 covers the two events at 150 and 200: 50 ticks each, and 16 bytes in a
    // span of 100 ticks.
    EXPECT_EQ(12u, reports[1].iterations);
    EXPECT_DOUBLE_EQ(50e-9, reports[1].latency.moment_average);
    EXPECT_DOUBLE_EQ(2 * 8 * 1e9 / 100, reports[1].bandwidth.moment_average);
    EXPECT_EQ(14u, reports[2].iterations);
    EXPECT_DOUBLE_EQ(2 * 1e9 / 100, reports[2].msgrate.moment_average);
    // Moment rate: 2 messages in 100 ns; total rate: 14 messages in 300 ns.
    EXPECT_DOUBLE_EQ(14 * 1e9 / 300, reports[2].msgrate.total_average);
}

TEST_F(PerfEngine, ConnectionChoice)
{
    struct {
        uint32_t choice;
        unsigned conns;
        std::vector<unsigned> expected; /* empty: only the range is known */
    } cases[] = {
        {QRV_PERF_CONN_RR, 1, {0, 0, 0, 0}},
        {QRV_PERF_CONN_RR, 3, {1, 2, 0, 1, 2, 0, 1}},
        {QRV_PERF_CONN_UNIFORM, 5, {}},
        {QRV_PERF_CONN_NONUNIFORM, 4, {}},
    };

    for (const auto &c : cases) {
        std::vector<unsigned> hits(c.conns), first, again;
        perf_->params.conn_choice = c.choice;
        perf_->num_conns          = c.conns;

        prepare(0);
        for (unsigned i = 0; i < 4000; ++i) {
            unsigned index = qrv_perf_conn_index(perf_.get());
            // Every draw must be below the number of connections.
            ASSERT_LT(index, c.conns) << c.choice;
            ++hits[index];
            first.push_back(index);
        }
        if (!c.expected.empty()) {
            // Round robin starts after connection 0, e.g. 1, 2, 0 for three connections, and stays
            // at 0 for one.
            EXPECT_EQ(c.expected,
                      std::vector<unsigned>(first.begin(), first.begin() + c.expected.size()));
        }
        for (unsigned h : hits) {
            EXPECT_GT(h, 0u) << c.choice;
        }
        if (c.choice == QRV_PERF_CONN_NONUNIFORM) {
            // Over 4000 draws, the nonuniform choice picks the first connection more often than
            // the last.
            EXPECT_GT(hits[0], hits[c.conns - 1]);
        }

        /* Both sides of a test draw the same sequence. */
        prepare(0);
        // A fresh prepare restarts the sequence, which must repeat exactly.
        for (unsigned i = 0; i < first.size(); ++i) {
            again.push_back(qrv_perf_conn_index(perf_.get()));
        }
        EXPECT_EQ(first, again) << c.choice;
    }
}

/* Slots are taken and retired in order; a model queue says which are out. */
TEST_F(PerfEngine, WindowSlotsWrapForAnyWindow)
{
    for (unsigned window : {1u, 3u, 5u, 64u}) {
        std::deque<unsigned> out;
        perf_->sreq_window_size = window;
        perf_->sreq_head        = 0;
        perf_->sreq_outstanding = 0;

        for (unsigned step = 0; step < 1000; ++step) {
            /* fill a varying part of the window, then retire a varying part */
            unsigned fill = (step * 7) % (window + 1);
            // A slot that is taken must not match any slot still out.
            while ((out.size() < fill) && !qrv_perf_window_full(perf_.get())) {
                unsigned slot = qrv_perf_window_take(perf_.get());
                ASSERT_LT(slot, window);
                for (unsigned busy : out) {
                    ASSERT_NE(busy, slot) << "window " << window;
                }
                out.push_back(slot);
            }
            ASSERT_LE(perf_->sreq_outstanding, window);
            unsigned retire = (step * 3) % (out.size() + 1);
            for (unsigned i = 0; i < retire; ++i) {
                // Slots are retired oldest first, in the order they were taken, as in the model
                // deque.
                ASSERT_EQ(out.front(), qrv_perf_window_oldest(perf_.get()))
                    << "window " << window << " step " << step;
                qrv_perf_window_retire(perf_.get());
                out.pop_front();
            }
            ASSERT_EQ(out.size(), perf_->sreq_outstanding);
        }
    }
}

TEST_F(PerfEngine, IovCoversTheMessage)
{
    struct {
        size_t size;
        unsigned count;
        std::vector<size_t> lengths;
    } cases[] = {
        {10, 3, {4, 3, 3}},
        {2, 5, {1, 1, 0, 0, 0}},
        {0, 2, {0, 0}},
        {8, 1, {8}},
    };
    char buffer[16];

    for (const auto &c : cases) {
        std::vector<qrv_req_buffer_t> iov(c.count);
        // The message is split into count back-to-back entries, and the first size % count entries
        // get one extra byte: 10 over 3 gives 4, 3, 3, and 2 over 5 gives 1, 1, 0, 0, 0.
        qrv_perf_fill_iov(iov.data(), c.count, buffer, c.size);
        char *next = buffer;
        for (unsigned i = 0; i < c.count; ++i) {
            EXPECT_EQ(next, iov[i].ptr) << c.size << "/" << c.count;
            EXPECT_EQ(c.lengths[i], iov[i].length) << c.size << "/" << c.count << " #" << i;
            next += iov[i].length;
        }
    }
}

TEST_F(PerfEngine, StreamSendCopiesTheAskedPart)
{
    std::string data = "0123456789abcdef";
    char out[32];

    perf_->test_buffer         = data.data();
    perf_->params.message_size = data.size();

    struct {
        size_t length, offset;
        std::string expected;
    } cases[] = {
        {4, 0, "0123"}, {5, 7, "789ab"}, {10, 12, "cdef"}, {4, 16, ""}, {4, 100, ""},
    };
    for (const auto &c : cases) {
        memset(out, '-', sizeof(out));
        // Copies at most length bytes from test_buffer, starting at offset and stopping at the
        // message end: 10 bytes at offset 12 of 16 give "cdef", and an offset at or past the end
        // gives nothing.
        size_t n = __stream_send(out, c.length, c.offset, perf_.get());
        EXPECT_EQ(c.expected, std::string(out, n)) << c.offset;
        EXPECT_EQ('-', out[n]) << "nothing beyond what was copied";
    }
    // The receive callback reports the whole length it was given.
    EXPECT_EQ(7u, __stream_recv(out, 7, 3, perf_.get()));
}

TEST(PerfBuffer, PutPingPongHoldsItsCounterWord)
{
    // A put ping-pong buffer holds at least its 4-byte counter word, and larger sizes stay as they
    // are; the other commands use the message size.
    EXPECT_EQ(4u, qrv_perf_buffer_size(QRV_PERF_CMD_PUT_PINGPONG, 0));
    EXPECT_EQ(4u, qrv_perf_buffer_size(QRV_PERF_CMD_PUT_PINGPONG, 1));
    EXPECT_EQ(4096u, qrv_perf_buffer_size(QRV_PERF_CMD_PUT_PINGPONG, 4096));
    EXPECT_EQ(1u, qrv_perf_buffer_size(QRV_PERF_CMD_PINGPONG, 1));
    EXPECT_EQ(0u, qrv_perf_buffer_size(QRV_PERF_CMD_PUT, 0));
}

TEST(PerfClock, RateFromTheSystemOnlyWhenItAgrees)
{
    const double measured = 2.5e9;
    struct {
        double reported, expected;
    } cases[] = {
        {0.0, measured},   /* no "cpu MHz" */
        {2.6e9, 2.6e9},    /* within the tolerance */
        {3.5e9, measured}, /* a core's turbo clock */
        {NAN, measured},   {-1.0, measured},
    };

    for (const auto &c : cases) {
        // The reported rate is used only near the measured one: 2.6e9 against 2.5e9 is kept, but
        // 3.5e9, zero, NaN and negative values fall back to the measured rate.
        EXPECT_EQ(c.expected, qrv_perf_choose_clock_rate(c.reported, measured)) << c.reported;
    }
    double rate = qrv_perf_get_cpu_freq();
    EXPECT_TRUE(isfinite(rate) && (rate > 0.0)) << rate;
    // A second call must give the same value.
    EXPECT_EQ(rate, qrv_perf_get_cpu_freq());
}

} // namespace
