/*
 * Runs one performance test. qrv_perf_test_run allocates the shared state and a page-aligned test
 * buffer, which it maps in the library when registration is asked for, then creates the window and
 * handlers, runs an optional warm-up and then the measured test, and undoes every step in reverse
 * order. qrv_perf_state_prepare resets counters, limits, the sample ring and the connection-choice
 * state before each run. During a run qrv_perf_record_at counts each message, stores the gap since
 * the previous one in a ring of samples and calls the report callback once an interval has passed.
 * qrv_perf_calc_result turns the counters and the ring into latency, bandwidth and message-rate
 * figures.
 */
#include "tools/perf/libperf_int.h"

#include <assert.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <new>

/* Seed of the random connection choices: both runs of a test choose alike. */
#define QRV_PERF_RANDOM_SEED 42

/* Ticks of a time in seconds; beyond the counter's range it saturates. */
static uint64_t qrv_perf_ticks(double sec, double clock_rate)
{
    // Example: 0.5 s at 2.4e9 ticks per second gives 1.2e9 ticks.
    double ticks = sec * clock_rate;

    // Written as a negated comparison so that zero, negative values and NaN all give 0.
    if (!(ticks > 0.0)) {
        return 0;
    }
    // The cast would overflow at or above this value, so the count saturates instead.
    if (ticks >= 18446744073709551616.0) { /* 2^64 */
        return UINT64_MAX;
    }
    return (uint64_t)ticks;
}

/* A figure over a span that may be empty: 0 then, never NaN or infinity. */
static double qrv_perf_ratio(double value, double span)
{
    return (span > 0.0) ? (value / span) : 0.0;
}

size_t qrv_perf_buffer_size(uint32_t command, uint64_t message_size)
{
    // A put ping-pong buffer is raised to its minimum size; every other command keeps the message
    // size as given, even 0.
    if ((command == QRV_PERF_CMD_PUT_PINGPONG) && (message_size < QRV_PERF_PUT_PINGPONG_MIN_SIZE)) {
        return QRV_PERF_PUT_PINGPONG_MIN_SIZE;
    }
    return message_size;
}

void qrv_perf_state_prepare(qrv_perf_state_t *perf, uint64_t iterations, double interval,
                            qrv_perf_report_cb_t report_cb, void *arg)
{
    uint64_t start = qrv_get_time();
    uint64_t span;

    perf->report_cb       = report_cb;
    perf->report_arg      = arg;
    // An interval of 0 or less gives 0 ticks, and with a callback set every recorded event then
    // causes a report.
    perf->report_interval = qrv_perf_ticks(interval, perf->clock_rate);

    perf->start_time = start;
    perf->deadline   = UINT64_MAX;
    // A time limit of 0 or less means no deadline; otherwise the deadline is start plus span,
    // clamped to UINT64_MAX where the sum would wrap.
    if (perf->params.time_limit > 0.0) {
        span           = qrv_perf_ticks(perf->params.time_limit, perf->clock_rate);
        perf->deadline = (span < UINT64_MAX - start) ? (start + span) : UINT64_MAX;
    }
    perf->iter_limit = (iterations != 0) ? iterations : UINT64_MAX;

    perf->messages         = 0;
    perf->bytes            = 0;
    perf->iterations       = 0;
    /* Before the first event the run has lasted no time at all. */
    perf->last_event_time  = start;
    perf->last_sample_time = start;
    perf->prev.messages    = 0;
    perf->prev.bytes       = 0;
    perf->prev.iterations  = 0;
    perf->prev.time        = start;

    memset(perf->samples, 0, sizeof(perf->samples));
    perf->sample_index      = 0;
    // Round-robin starts at 0, and because qrv_perf_conn_index increments first, its first pick is
    // connection 1, or 0 when there is only one; random choices restart from the fixed seed at
    // each prepare.
    perf->conn_choice_state = (perf->params.conn_choice == QRV_PERF_CONN_RR) ? 0
                                                                             : QRV_PERF_RANDOM_SEED;
}

void qrv_perf_calc_result(const qrv_perf_state_t *perf, qrv_perf_result_t *result)
{
    /* Whole ticks per second, as the figures have always been computed. */
    const double rate    = (double)(uint64_t)perf->clock_rate;
    const uint64_t last  = perf->last_event_time;
    // Spans are clamped at zero, so a start or report time later than the last event gives 0
    // rather than a wrapped, huge value.
    const double total   = (double)(last - std::min(perf->start_time, last));
    const double moment  = (double)(last - std::min(perf->prev.time, last));
    const double d_iters = (double)(perf->iterations - perf->prev.iterations);
    const double d_bytes = (double)(perf->bytes - perf->prev.bytes);
    const double d_msgs  = (double)(perf->messages - perf->prev.messages);
    uint64_t sorted[QRV_PERF_SAMPLES];
    // With an even ring the lower of the two middle entries is used, for example index 7 of 16;
    // until the ring fills, its unused zero entries count toward the median.
    uint64_t *median = &sorted[(QRV_PERF_SAMPLES / 2) - 1];

    /* The ring keeps its order: it goes on collecting after this report. */
    memcpy(sorted, perf->samples, sizeof(sorted));
    // Only the median position needs to be correct, so a partial selection is enough and no full
    // sort is done.
    std::nth_element(sorted, median, sorted + QRV_PERF_SAMPLES);

    result->iterations             = perf->iterations;
    result->elapsed_time           = total;
    result->bytes                  = perf->bytes;
    result->latency.typical        = qrv_perf_ratio((double)*median, rate);
    // Ticks per iteration, then divided by ticks per second: for example 2.4e6 ticks over 1000
    // iterations at 2.4e9 gives one microsecond.
    result->latency.moment_average = qrv_perf_ratio(qrv_perf_ratio(moment, d_iters), rate);
    result->latency.total_average  = qrv_perf_ratio(qrv_perf_ratio(total, (double)perf->iterations),
                                                    rate);
    result->reserved1              = 0;
    // Bytes times ticks per second over the span in ticks gives bytes per second.
    result->bandwidth.moment_average = qrv_perf_ratio(d_bytes * rate, moment);
    result->bandwidth.total_average  = qrv_perf_ratio((double)perf->bytes * rate, total);
    result->reserved2                = 0;
    result->msgrate.moment_average   = qrv_perf_ratio(d_msgs * rate, moment);
    result->msgrate.total_average    = qrv_perf_ratio((double)perf->messages * rate, total);
}

void qrv_perf_record_at(qrv_perf_state_t *perf, uint64_t t, uint64_t bytes, int iteration)
{
    qrv_perf_result_t result;

    perf->bytes += bytes;
    ++perf->messages;
    if (iteration) {
        ++perf->iterations;
    }
    perf->last_event_time             = t;
    // The first sample after prepare is measured from the start time, because last_sample_time was
    // set to it there.
    perf->samples[perf->sample_index] = t - perf->last_sample_time;
    perf->last_sample_time            = t;
    // Wrapping by mask relies on QRV_PERF_SAMPLES being a power of two.
    perf->sample_index                = (perf->sample_index + 1) & (QRV_PERF_SAMPLES - 1);

    // The snapshot is taken after the callback, so the moment figures in the next report cover
    // only events after this one.
    if ((perf->report_cb != nullptr) && (t - perf->prev.time >= perf->report_interval)) {
        qrv_perf_calc_result(perf, &result);
        perf->report_cb(&result, perf->report_arg);
        perf->prev.messages   = perf->messages;
        perf->prev.bytes      = perf->bytes;
        perf->prev.iterations = perf->iterations;
        perf->prev.time       = perf->last_event_time;
    }
}

unsigned qrv_perf_conn_index(qrv_perf_state_t *perf)
{
    unsigned count = perf->num_conns;
    unsigned index;
    double x;

    switch (perf->params.conn_choice) {
    case QRV_PERF_CONN_UNIFORM:
        // num_conns must not be 0 here, since the modulo would then divide by zero.
        return (unsigned)rand_r(&perf->conn_choice_state) % count;
    case QRV_PERF_CONN_NONUNIFORM:
        // Cubing a uniform value favours low indices: every x below 0.5 lands in the first eighth
        // of the connections, and x of exactly 1 gives count, hence the clamp.
        x     = (double)rand_r(&perf->conn_choice_state) / RAND_MAX;
        index = (unsigned)(x * x * x * count);
        return (index < count) ? index : (count - 1);
    case QRV_PERF_CONN_RR:
    default:
        if (++perf->conn_choice_state >= count) {
            perf->conn_choice_state = 0;
        }
        return perf->conn_choice_state;
    }
}

void qrv_perf_fill_iov(qrv_req_buffer_t *iov, unsigned count, void *buffer, size_t size)
{
    // Splits the buffer as evenly as possible, with the extra bytes on the first entries: 10 bytes
    // over 3 entries gives 4, 3 and 3. count must not be 0.
    const size_t length = size / count;
    const size_t longer = size % count;
    size_t offset       = 0;

    for (unsigned i = 0; i < count; ++i) {
        iov[i].ptr    = static_cast<char *>(buffer) + offset;
        iov[i].length = length + ((i < longer) ? 1 : 0);
        iov[i].memh   = nullptr;
        offset += iov[i].length;
    }
    assert(offset == size);
}

size_t __stream_send(void *buffer, size_t length, size_t offset, void *context)
{
    auto *perf  = static_cast<qrv_perf_state_t *>(context);
    size_t size = perf->params.message_size;

    // Streams the test buffer out in pieces and returns 0 once the whole message is sent; for size
    // 100, offset 80 and length 64 it copies 20 bytes.
    if (offset >= size) {
        return 0;
    }
    length = std::min(length, size - offset);
    memcpy(buffer, static_cast<const char *>(perf->test_buffer) + offset, length);
    return length;
}

size_t __stream_recv(void *buffer, size_t length, size_t offset, void *context)
{
    // Accepts every byte offered and stores nothing.
    return length;
}

qrv_error_t qrv_perf_test_run(qrv_conn_h *conns, unsigned num_conns, qrv_mq_h mq, qrv_ep_h ep,
                              qrv_h context, const qrv_perf_params_t *params,
                              double report_interval, qrv_perf_report_cb_t report_cb, void *arg,
                              qrv_perf_result_t *result)
{
    qrv_perf_state_t *perf;
    qrv_error_t status;
    long page_size;
    size_t size;

    page_size = sysconf(_SC_PAGESIZE);
    // sysconf returns -1 on failure; the page size is needed below as the buffer alignment.
    if (page_size < 0) {
        fprintf(stderr, "Failed to get system page size: %m\n");
        return QRV_ERR_INVALID_PARAM;
    }

    /* Value-initialized: every counter and the whole ring start at 0. */
    perf = new (std::nothrow) qrv_perf_state_t();
    if (perf == nullptr) {
        return QRV_ERR_NO_MEMORY;
    }
    perf->params              = *params;
    perf->params.message_size = qrv_perf_buffer_size(params->command, params->message_size);
    perf->context             = context;
    perf->ep                  = ep;
    perf->mq                  = mq;
    perf->conns               = conns;
    perf->num_conns           = num_conns;
    perf->clock_rate          = qrv_perf_get_cpu_freq();

    /* At least one byte: a null buffer would ask the library for one. */
    size = std::max<size_t>(perf->params.message_size, 1);
    if (posix_memalign(&perf->test_buffer, (size_t)page_size, size) != 0) {
        fprintf(stderr, "Failed to allocate test buffer of size %zu alignment %ld\n",
                (size_t)perf->params.message_size, page_size);
        status = QRV_ERR_NO_MEMORY;
        goto err_free_state;
    }

    memset(perf->test_buffer, 0, size);

    if (perf->params.flags & QRV_PERF_FLAG_REGISTER) {
        // The buffer pointer and size are passed by address, so the unmap and free below use
        // whatever values they hold after the mapping.
        status = qrv_mem_map(context, &perf->test_buffer, &size, 0, nullptr, 0);
        if (status != QRV_OK) {
            goto err_free_buffer;
        }
    }

    status = qrv_perf_window_create(perf);
    if (status != QRV_OK) {
        goto err_unmap;
    }
    status = qrv_perf_handlers_set(perf);
    if (status != QRV_OK) {
        goto err_destroy_window;
    }

    if (perf->params.flags & QRV_PERF_FLAG_WARMUP) {
        // Runs a fixed number of iterations with no report callback; its status is ignored and its
        // counters are reset by the next prepare.
        qrv_perf_state_prepare(perf, QRV_PERF_WARMUP_ITERS, 1.0, nullptr, nullptr);
        (void)qrv_perf_run_test(perf);
    }

    qrv_perf_state_prepare(perf, params->iterations, report_interval, report_cb, arg);
    status = qrv_perf_run_test(perf);
    // The result is filled in only on success, but the status is returned either way.
    if (status == QRV_OK) {
        qrv_perf_calc_result(perf, result);
    }

    // The labels fall through, so a failure at any step undoes only the steps already done, in
    // reverse order.
    qrv_perf_handlers_clear(perf);
err_destroy_window:
    qrv_perf_window_destroy(perf);
err_unmap:
    if (perf->params.flags & QRV_PERF_FLAG_REGISTER) {
        qrv_mem_unmap(context, perf->test_buffer, size, 0);
    }
err_free_buffer:
    free(perf->test_buffer);
err_free_state:
    delete perf;
    return status;
}
