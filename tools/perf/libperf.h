/*
 * The measuring engine of qrvbench: runs one test between the two benchmark
 * processes over connections the driver has made, and reports latency,
 * bandwidth and message rate. Both processes run it with matching commands.
 */
#ifndef QRV_TOOLS_PERF_LIBPERF_H_
#define QRV_TOOLS_PERF_LIBPERF_H_

#include <stddef.h>
#include <stdint.h>

#include <qrv/api/qrv_def.h>
#include <qrv/api/qrv_req.h>

QRV_BEGIN_C_DECLS

typedef enum {
    QRV_PERF_CMD_SEND         = 0, /* windowed sends */
    QRV_PERF_CMD_RECV         = 1, /* receive loop */
    QRV_PERF_CMD_SEND_RECV    = 2, /* sends and receives both ways */
    QRV_PERF_CMD_PINGPONG     = 3,
    QRV_PERF_CMD_PUT          = 4, /* windowed puts */
    QRV_PERF_CMD_PUT_PINGPONG = 5,
    QRV_PERF_CMD_GET          = 6, /* windowed gets */
    QRV_PERF_CMD_AM           = 7, /* windowed active messages */
    QRV_PERF_CMD_AM_PINGPONG  = 8,
    QRV_PERF_CMD_IDLE         = 9, /* the passive side of one-sided tests */
    QRV_PERF_CMD_LAST
} qrv_perf_cmd_t;

enum {
    QRV_PERF_FLAG_REGISTER  = 0x01, /* register the test buffer for the run */
    QRV_PERF_FLAG_REQ_WAIT  = 0x02, /* sends carry QRV_REQ_SEND_FLAG_WAIT */
    QRV_PERF_FLAG_SYNC      = 0x04, /* synchronous sends and puts */
    QRV_PERF_FLAG_LAZY      = 0x08, /* sends carry QRV_REQ_SEND_FLAG_LAZY */
    QRV_PERF_FLAG_RECV_CONN = 0x10, /* receives name the chosen connection */
    QRV_PERF_FLAG_WARMUP    = 0x20, /* a short run before the measured one */
    QRV_PERF_FLAG_BIDIR     = 0x40  /* both sides run the same windowed command */
};

typedef enum {
    QRV_PERF_CONN_RR         = 0, /* round robin */
    QRV_PERF_CONN_UNIFORM    = 1, /* random, every connection alike */
    QRV_PERF_CONN_NONUNIFORM = 2, /* random, lower-numbered ones more often */
    QRV_PERF_CONN_LAST
} qrv_perf_conn_choice_t;

/* What the driver asks for. */
typedef struct qrv_perf_params {
    uint32_t command;         /* qrv_perf_cmd_t */
    uint32_t client;          /* 1 on the client, 0 on the server */
    uint32_t flags;           /* QRV_PERF_FLAG_* */
    uint64_t message_size;    /* bytes per message */
    uint32_t window;          /* send requests in flight */
    uint32_t conn_choice;     /* qrv_perf_conn_choice_t */
    uint64_t iterations;      /* 0: no limit */
    double time_limit;        /* seconds; 0: no limit */
    uint32_t data_type;       /* qrv_req_data_type_t */
    uint32_t iov_entries;     /* entries of an IOV message */
    void *local_buffer;       /* own registered buffer, into which the peer puts;
                                     zeroed before the peer learns of it */
    uint64_t remote_addr;     /* the peer's registered buffer */
    qrv_mem_key_t remote_key; /* and its key */
} qrv_perf_params_t;

/* What a run measured. Latencies in seconds, bandwidths in bytes and rates
 * in messages per second; the moving figures cover the time since the last
 * report. None is NaN or infinite. */
typedef struct qrv_perf_result {
    uint64_t iterations;
    double elapsed_time; /* ticks from the start to the last event */
    uint64_t bytes;
    struct {
        double typical; /* median of the last 2048 times between events */
        double moment_average;
        double total_average;
    } latency;
    uint64_t reserved1;
    struct {
        double moment_average;
        double total_average;
    } bandwidth;
    uint64_t reserved2;
    struct {
        double moment_average;
        double total_average;
    } msgrate;
} qrv_perf_result_t;

typedef void (*qrv_perf_report_cb_t)(const qrv_perf_result_t *result, void *arg);

/*
 * Runs one test (a warm-up first with QRV_PERF_FLAG_WARMUP), calling
 * report_cb, when given, about every report_interval seconds, and stores the
 * final figures in *result. Returns the first error of the test.
 */
qrv_error_t qrv_perf_test_run(qrv_conn_h *conns, unsigned num_conns, qrv_mq_h mq, qrv_ep_h ep,
                              qrv_h context, const qrv_perf_params_t *params,
                              double report_interval, qrv_perf_report_cb_t report_cb, void *arg,
                              qrv_perf_result_t *result);

/* The message size of a put ping-pong: room for the word it counts with. */
#define QRV_PERF_PUT_PINGPONG_MIN_SIZE 4

/* The size of the buffers a command works on, the peer's registered buffer
 * included: a put ping-pong raises the message size to its counter word. */
size_t qrv_perf_buffer_size(uint32_t command, uint64_t message_size);

/* Time-stamp-counter ticks per second, found once per process. */
double qrv_perf_get_cpu_freq(void);

/* Seconds on the monotonic clock, for deadlines that setting the wall
 * clock must not move. */
double qrv_perf_monotonic_sec(void);

QRV_END_C_DECLS

#endif
