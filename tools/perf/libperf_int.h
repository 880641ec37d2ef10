/*
 * The engine's run state and the bookkeeping that every test shares: time
 * stamps and counters of events, the ring of recent samples, the choice of
 * connection and the send window's slots.
 */
#ifndef QRV_TOOLS_PERF_LIBPERF_INT_H_
#define QRV_TOOLS_PERF_LIBPERF_INT_H_

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "qrv/util/time/time.h"
#include "tools/perf/libperf.h"

/* Times between events kept for the typical latency; a power of two. */
#define QRV_PERF_SAMPLES      2048
/* Iterations of the warm-up run. */
#define QRV_PERF_WARMUP_ITERS 100

static_assert((QRV_PERF_SAMPLES & (QRV_PERF_SAMPLES - 1)) == 0, "the ring index wraps by mask");

typedef struct qrv_perf_state {
    qrv_perf_params_t params;
    qrv_h context;
    qrv_ep_h ep;
    qrv_mq_h mq;
    qrv_conn_h *conns;
    unsigned num_conns;

    /* The send window: sreq_outstanding requests in flight, the oldest at
     * sreq_head - sreq_outstanding (modulo the window), the next free slot
     * at sreq_head. */
    qrv_send_req_t *sreqs;
    unsigned sreq_window_size;
    unsigned sreq_head;
    unsigned sreq_outstanding;

    qrv_perf_report_cb_t report_cb;
    void *report_arg;
    uint64_t report_interval; /* ticks */
    double clock_rate;        /* ticks per second */

    void *test_buffer; /* page-aligned, message size bytes */
    /* The peer's quit messages so far, and those that ended runs of this
     * side. Counted, not flagged: over a transport that writes and reads
     * the peer's memory without it, the peer may finish its next run and
     * send that run's quit before this side has run a single progress
     * pass, and both then arrive in one pass. */
    std::atomic<unsigned> quits;
    unsigned quits_taken;
    /* While the bidirectional test ends: the peer's messages are dropped
     * as this side waits for its own last sends. */
    bool drop_peer_msgs;
    unsigned conn_choice_state; /* round-robin counter or random seed */

    uint64_t start_time;
    uint64_t deadline; /* UINT64_MAX: none */
    uint64_t last_sample_time;
    uint64_t iter_limit; /* UINT64_MAX: none */

    uint64_t messages;
    uint64_t bytes;
    uint64_t iterations;
    uint64_t last_event_time;

    struct { /* at the last report */
        uint64_t messages;
        uint64_t bytes;
        uint64_t iterations;
        uint64_t time;
    } prev;

    uint64_t samples[QRV_PERF_SAMPLES];
    unsigned sample_index;

    /* The IOV of every request: all of them cover the same test buffer. */
    qrv_req_buffer_t *iov;

    /* Put ping-pong: the incoming word's value last seen; it runs on from
     * the warm-up into the measured run, like the peer's counter. */
    uint32_t put_seen;

    /* Active-message ping-pong: the request answered from the handler,
     * arrivals not answered yet (one may arrive while the handler waits for
     * its answer to go out), whether the server has seen the client's last
     * message, and arrivals after that one, which belong to the next run. */
    qrv_send_req_t *am_sreq;
    int am_in_handler;
    unsigned am_pending;
    int am_done;
    unsigned am_early;
} qrv_perf_state_t;

/* A fresh run: counters, ring, limits and the connection choice. */
void qrv_perf_state_prepare(qrv_perf_state_t *perf, uint64_t iterations, double interval,
                            qrv_perf_report_cb_t report_cb, void *arg);

/* The figures so far. */
void qrv_perf_calc_result(const qrv_perf_state_t *perf, qrv_perf_result_t *result);

/* One event at time t; a report falls due every report interval. */
void qrv_perf_record_at(qrv_perf_state_t *perf, uint64_t t, uint64_t bytes, int iteration);

static inline void qrv_perf_record(qrv_perf_state_t *perf, uint64_t bytes, int iteration)
{
    qrv_perf_record_at(perf, qrv_get_time(), bytes, iteration);
}

/* An iteration limit of N gives N + 1 iterations on both sides. */
static inline bool qrv_perf_go_on(const qrv_perf_state_t *perf)
{
    return (perf->iterations <= perf->iter_limit) && (perf->last_event_time <= perf->deadline);
}

/* The connection the next request goes to (an index into conns). */
unsigned qrv_perf_conn_index(qrv_perf_state_t *perf);

/* Window slots. Taking a slot needs one free; the oldest is computed over
 * the window size, so any window (not only a power of two) wraps right. */
static inline unsigned qrv_perf_window_oldest(const qrv_perf_state_t *perf)
{
    return (perf->sreq_head + perf->sreq_window_size - perf->sreq_outstanding) %
           perf->sreq_window_size;
}

static inline unsigned qrv_perf_window_take(qrv_perf_state_t *perf)
{
    unsigned slot = perf->sreq_head;

    assert(perf->sreq_outstanding < perf->sreq_window_size);
    perf->sreq_head = (perf->sreq_head + 1) % perf->sreq_window_size;
    ++perf->sreq_outstanding;
    return slot;
}

static inline void qrv_perf_window_retire(qrv_perf_state_t *perf)
{
    --perf->sreq_outstanding;
}

static inline bool qrv_perf_window_full(const qrv_perf_state_t *perf)
{
    return perf->sreq_outstanding == perf->sreq_window_size;
}

/* An IOV over size bytes of buffer in count consecutive entries: the first
 * size % count one byte longer than the others. */
void qrv_perf_fill_iov(qrv_req_buffer_t *iov, unsigned count, void *buffer, size_t size);

/* Stream callbacks (context: the run state): a send copies the asked part of
 * the test buffer, a receive takes the data and drops it. */
size_t __stream_send(void *buffer, size_t length, size_t offset, void *context);
size_t __stream_recv(void *buffer, size_t length, size_t offset, void *context);

/* The clock rate to use: the reported one when it agrees with a measurement
 * against CLOCK_MONOTONIC, else the measured one. */
double qrv_perf_choose_clock_rate(double reported, double measured);

/*
 * The messaging half: the send window's requests and the tests themselves.
 * run_test runs the state's command to its end (the loop condition or the
 * peer's quit message).
 */
qrv_error_t qrv_perf_window_create(qrv_perf_state_t *perf);
void qrv_perf_window_destroy(qrv_perf_state_t *perf);
qrv_error_t qrv_perf_run_test(qrv_perf_state_t *perf);
/* The quit and windowed active-message handlers, set around both runs. */
qrv_error_t qrv_perf_handlers_set(qrv_perf_state_t *perf);
void qrv_perf_handlers_clear(qrv_perf_state_t *perf);

/* Request set-up: a receive into the test buffer, or a send of it with the
 * opcode of the state's command (QRV_ERR_INVALID_PARAM for a command that
 * sends nothing). */
void qrv_perf_init_req(qrv_perf_state_t *perf, qrv_recv_req_t *rreq);
qrv_error_t qrv_perf_init_send_req(qrv_perf_state_t *perf, qrv_send_req_t *sreq);

/* Waits for every send of the window after a fenced synchronous put on
 * every connection; the first error. */
qrv_error_t qrv_perf_wait_all_sreqs(qrv_perf_state_t *perf);

#endif
