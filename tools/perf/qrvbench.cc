// qrvbench: latency, bandwidth and message rate between two processes that
// use the library. The server starts without a host name, the client with
// the server's host and a test; the host "fork" forks a server on this
// machine.
#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <locale.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "tools/perf/perf_report.h"
#include "tools/perf/qrvbench.h"

/* Seconds between the client's progress rows. */
#define PERF_REPORT_INTERVAL    0.5
/* Ports a forked server tries before it gives up. */
#define PERF_FORK_PORT_ATTEMPTS 100

// The signal handler writes this with write(2), which needs a length; sizeof minus one leaves out
// the NUL.
static const char perf_disconnected_msg[] = "Remove side disconnected, exiting.\n";

// Shows the defaults held in ctx, so it is meaningful only after parse_opts has set them. The
// program name is cut after its last slash.
static void usage(const perf_bench_ctx_t *ctx, const char *program)
{
    const perf_test_params_t *params = &ctx->test_params;
    const char *slash                = strrchr(program, '/');

    printf("Usage: %s [ server ] [ options ]\n", (slash != nullptr) ? (slash + 1) : program);
    printf("\n");
    printf("  Common options:\n");
    printf("     -h           Show help.\n");
    printf("     -p <port>    TCP port to use. Default: %d.\n", ctx->port);
    printf("     -o           Don't configure QRV for maximal performance, be more portable.\n");
    printf("\n");
    printf("  Client options:\n");
    printf("     -t <test>    Test to run:\n");
    printf("                     send_lat : send/recv latency.\n");
    printf("                     send_bw  : send/recv bandwidth.\n");
    printf("                     put_lat  : put latency.\n");
    printf("                     put_bw   : put bandwidth.\n");
    printf("                     get_bw   : get bandwidth.\n");
    printf("                     am_lat   : active message latency.\n");
    printf("                     am_bw    : active message bandwidth.\n");
    printf("     -n <iters>   Number of iterations to run. Default: %ld.\n",
           (long)params->iterations);
    printf("     -W <length>  Send this many requests at once. Default: %u.\n", params->window);
    printf("     -s <size>    Message size. Default: %lu.\n", (unsigned long)params->message_size);
    printf("     -d <type>    Data type to use:\n");
    printf("                     buffer   : Plain data buffer (default).\n");
    printf("                     stream   : Streaming callback.\n");
    printf("                     iov      : IOV list.\n");
    printf("     -b           Run bi-directional test. Relevant only for bandwidth tests.\n");
    printf("     -e <count>   Number of connections on each endpoint.\n");
    printf("     -m <method>  Method to cycle through connections:\n");
    printf("                     rr       : Round-Robin (default).\n");
    printf("                     uniform  : Random connection, uniform distribution.\n");
    printf("                     nonuiform: Random connection, non-uniform distribution.\n");
    printf("     -c <count>   Number of entries in IOV list, if used. Default: %u.\n",
           params->iov_entries);
    printf("     -a           Receive from ANY.\n");
    printf("     -i           Don't set REQ_WAIT flag.\n");
    printf("     -r           Register data buffers and pass memory key to QRV.\n");
    printf("     -A           Test with all message sizes.\n");
    printf("     -S           Use SYNC operations - for SEND/PUT.\n");
    printf("     -L           Set the LAZY flag on requests.\n");
    printf("     -j           Print only summary of performance.\n");
    printf("     -N           Print numbers without numberic formatting.\n");
    printf("\n");
    printf("  Server options:\n");
    printf("     -l           Accept clients in an infinite loop\n");
    printf("\n");
    printf("\n");
    printf(" NOTE: if server name is 'fork', the a server is forked in the background.\n");
}

/* A decimal number, all of text, within [min, max]. */
static bool parse_number(const char *text, unsigned long long min, unsigned long long max,
                         unsigned long long *value)
{
    unsigned long long number;
    char *end;

    // A leading digit is required because strtoull would accept leading spaces and a minus sign,
    // which turns "-1" into a huge value. errno is cleared so that an overflow shows as ERANGE.
    // For example, "12x" fails on *end, and "70000" fails the -p bound of 65535.
    if (!isdigit((unsigned char)text[0])) {
        return false;
    }
    errno  = 0;
    number = strtoull(text, &end, 10);
    if ((errno != 0) || (*end != '\0') || (number < min) || (number > max)) {
        return false;
    }
    *value = number;
    return true;
}

static int invalid_argument(int option)
{
    // Returns -1 so that each option case can end with return invalid_argument(c).
    fprintf(stderr, "Invalid option argument for -%c\n", option);
    return -1;
}

/* A name of a table, or -1. */
static int lookup_name(const char *const *names, unsigned count, const char *name)
{
    // A linear search where the first match wins. The returned index is stored directly as the
    // data type or connection choice, so each table must list its names in the order of those
    // values.
    for (unsigned i = 0; i < count; ++i) {
        if (strcmp(names[i], name) == 0) {
            return (int)i;
        }
    }
    return -1;
}

static int parse_test_name(perf_test_params_t *params, const char *name)
{
    static const struct {
        const char *name;
        uint32_t test;
        uint32_t method;
    } tests[] = {
        {"send_lat", TEST_SEND, TEST_LATENCY}, {"send_bw", TEST_SEND, TEST_BANDWIDTH},
        {"put_lat", TEST_PUT, TEST_LATENCY},   {"put_bw", TEST_PUT, TEST_BANDWIDTH},
        {"get_bw", TEST_GET, TEST_BANDWIDTH},  {"am_lat", TEST_AM, TEST_LATENCY},
        {"am_bw", TEST_AM, TEST_BANDWIDTH},
    };

    // A match sets the test and the method together. With no match, params is left unchanged and
    // the caller reports the option.
    for (const auto &t : tests) {
        if (strcmp(t.name, name) == 0) {
            params->test        = t.test;
            params->test_method = t.method;
            return 0;
        }
    }
    return -1;
}

static int parse_opts(perf_bench_ctx_t *ctx, int argc, char **argv)
{
    static const char *const data_types[]   = {"buffer", "stream", "iov"};
    static const char *const conn_choices[] = {"rr", "uniform", "nonuniform"};
    perf_test_params_t *params              = &ctx->test_params;
    unsigned long long value;
    int c, index;

    // Defaults are set first so that options can override them and usage can show them. Fields not
    // named here keep the zero that run_standalone gave them, such as conn_choice 0 (rr) and
    // message_size 0.
    ctx->port           = PERF_DEFAULT_PORT;
    params->test        = TEST_NONE;
    params->iterations  = 1000000;
    params->window      = 1;
    params->flags       = TEST_FLAG_TUNE_ENV | TEST_FLAG_NUMERIC_FMT;
    params->data_type   = QRV_REQ_DATA_BUFFER;
    params->iov_entries = 2;
    params->connections = 1;

    // -l takes no argument and matters only to a server. -h and any unknown option print usage and
    // fail.
    while ((c = getopt(argc, argv, "p:n:t:s:d:c:m:e:airAlSW:LobhjN")) != -1) {
        switch (c) {
        case 'p':
            if (!parse_number(optarg, 1, 65535, &value)) {
                return invalid_argument(c);
            }
            ctx->port = (int)value;
            break;
        case 'n':
            /* 0 is no limit: both sides run until the run is interrupted. */
            if (!parse_number(optarg, 0, LONG_MAX, &value)) {
                return invalid_argument(c);
            }
            params->iterations = value;
            break;
        case 't':
            if (parse_test_name(params, optarg) < 0) {
                return invalid_argument(c);
            }
            break;
        case 's':
            if (!parse_number(optarg, 0, LONG_MAX, &value)) {
                return invalid_argument(c);
            }
            params->message_size = value;
            break;
        case 'd':
            // 3 is the length of each name table.
            if ((index = lookup_name(data_types, 3, optarg)) < 0) {
                return invalid_argument(c);
            }
            params->data_type = (uint32_t)index;
            break;
        case 'c':
            if (!parse_number(optarg, 1, UINT32_MAX, &value)) {
                return invalid_argument(c);
            }
            params->iov_entries = (uint32_t)value;
            break;
        case 'm':
            if ((index = lookup_name(conn_choices, 3, optarg)) < 0) {
                return invalid_argument(c);
            }
            params->conn_choice = (uint32_t)index;
            break;
        case 'e':
            // Same bound as perf_test_params_check, which the server applies to the block it
            // receives.
            if (!parse_number(optarg, 1, PERF_MAX_CONNS, &value)) {
                return invalid_argument(c);
            }
            params->connections = (uint32_t)value;
            break;
        case 'W':
            if (!parse_number(optarg, 1, UINT32_MAX, &value)) {
                return invalid_argument(c);
            }
            params->window = (uint32_t)value;
            break;
        case 'a':
            params->flags |= TEST_FLAG_RECV_ANY;
            break;
        case 'i':
            params->flags |= TEST_FLAG_NO_REQ_WAIT;
            break;
        case 'A':
            params->flags |= TEST_FLAG_ALL_SIZES;
            break;
        case 'r':
            params->flags |= TEST_FLAG_REGISTER;
            break;
        case 'S':
            params->flags |= TEST_FLAG_SYNC;
            break;
        case 'L':
            params->flags |= TEST_FLAG_LAZY;
            break;
        case 'b':
            params->flags |= TEST_FLAG_BIDIR;
            break;
        case 'j':
            params->flags |= TEST_FLAG_SUMMARY;
            break;
        case 'o':
            // TUNE_ENV and NUMERIC_FMT start set, so -o and -N clear a bit rather than set one.
            params->flags &= ~TEST_FLAG_TUNE_ENV;
            break;
        case 'N':
            params->flags &= ~TEST_FLAG_NUMERIC_FMT;
            break;
        case 'l':
            ctx->loop = 1;
            break;
        case 'h':
        default:
            usage(ctx, argv[0]);
            return -1;
        }
    }
    /* Each side allocates the list: its length is bounded by the message. */
    if ((params->data_type == QRV_REQ_DATA_IOV) &&
        (params->iov_entries > perf_max_iov_entries(params->message_size))) {
        // For example, -d iov -s 1 -c 3 stops here, because a 1-byte message allows at most 2
        // entries.
        fprintf(stderr, "Too many IOV entries for -c: %u, at most %u for a message of %lu bytes\n",
                params->iov_entries, perf_max_iov_entries(params->message_size),
                (unsigned long)params->message_size);
        return -1;
    }
    return 0;
}

/* The engine command of one side and the latency divisor; false when the
 * block names no test this side knows. */
static bool choose_command(const perf_test_params_t *params, bool client, uint32_t *command,
                           double *divisor)
{
    // active is true for the client, and in bidirectional tests for the server too; it picks which
    // side issues the one-sided operations.
    const bool latency = (params->test_method == TEST_LATENCY);
    const bool active  = client || (params->flags & TEST_FLAG_BIDIR);

    *divisor = latency ? 2.0 : 1.0;
    // put_bw makes the server IDLE unless -b is given, and then both sides run PUT. send_bw with
    // -b runs SEND_RECV on both sides. The latency tests run the same ping-pong command on both
    // sides.
    switch (params->test) {
    case TEST_SEND:
        if (latency) {
            *command = QRV_PERF_CMD_PINGPONG;
        } else if (params->flags & TEST_FLAG_BIDIR) {
            *command = QRV_PERF_CMD_SEND_RECV;
        } else {
            *command = client ? QRV_PERF_CMD_SEND : QRV_PERF_CMD_RECV;
        }
        return true;
    case TEST_PUT:
        *command = latency ? QRV_PERF_CMD_PUT_PINGPONG
                           : (active ? QRV_PERF_CMD_PUT : QRV_PERF_CMD_IDLE);
        return true;
    case TEST_GET:
        *command = active ? QRV_PERF_CMD_GET : QRV_PERF_CMD_IDLE;
        // Get has no latency variant, so such a block is reported as unknown even though *command
        // was set.
        return !latency;
    case TEST_AM:
        *command = latency ? QRV_PERF_CMD_AM_PINGPONG
                           : (active ? QRV_PERF_CMD_AM : QRV_PERF_CMD_IDLE);
        return true;
    default:
        return false;
    }
}

static uint32_t engine_flags(uint32_t test_flags)
{
    // Three flags start set. Because RECV_CONN and REQ_WAIT are known to be set, the XORs for -a
    // and -i clear them; the other switches only add bits. SUMMARY, TUNE_ENV, NUMERIC_FMT and
    // ALL_SIZES never reach the engine.
    uint32_t flags = QRV_PERF_FLAG_REQ_WAIT | QRV_PERF_FLAG_RECV_CONN | QRV_PERF_FLAG_WARMUP;

    if (test_flags & TEST_FLAG_RECV_ANY) {
        flags ^= QRV_PERF_FLAG_RECV_CONN;
    }
    if (test_flags & TEST_FLAG_NO_REQ_WAIT) {
        flags ^= QRV_PERF_FLAG_REQ_WAIT;
    }
    if (test_flags & TEST_FLAG_REGISTER) {
        flags |= QRV_PERF_FLAG_REGISTER;
    }
    if (test_flags & TEST_FLAG_SYNC) {
        flags |= QRV_PERF_FLAG_SYNC;
    }
    if (test_flags & TEST_FLAG_LAZY) {
        flags |= QRV_PERF_FLAG_LAZY;
    }
    if (test_flags & TEST_FLAG_BIDIR) {
        flags |= QRV_PERF_FLAG_BIDIR;
    }
    return flags;
}

static void fill_engine_params(const perf_bench_ctx_t *ctx, bool client, uint32_t command,
                               qrv_perf_params_t *params)
{
    const perf_test_params_t *test = &ctx->test_params;

    // Zeroing first leaves every field not assigned below at zero.
    memset(params, 0, sizeof(*params));
    params->command      = command;
    params->client       = client ? 1 : 0;
    params->flags        = engine_flags(test->flags);
    params->message_size = test->message_size;
    params->window       = test->window;
    params->conn_choice  = test->conn_choice;
    params->iterations   = test->iterations;
    params->time_limit   = 0.0;
    params->data_type    = test->data_type;
    params->iov_entries  = test->iov_entries;
    // The remote address and key come from the received peer information, so this must run after
    // setup_and_connect.
    params->local_buffer = ctx->buffer;
    params->remote_addr  = ctx->remote->buffer_addr;
    params->remote_key   = ctx->remote->mkey;
}

/* Undoes init_ctx, whatever part of it was done. */
static void cleanup_ctx(perf_bench_ctx_t *ctx)
{
    // Each resource is released only if present, and its pointer is then cleared. This lets the
    // function undo a partial init_ctx, and a second call releases nothing more. The buffer is
    // unmapped before the endpoints are destroyed, and the context is cleaned up last.
    if (ctx->buffer != nullptr) {
        qrv_mem_unmap(ctx->context, ctx->buffer, ctx->buffer_len, 0);
        ctx->buffer = nullptr;
    }
    destroy_eps(ctx);
    if (ctx->context != nullptr) {
        qrv_cleanup(ctx->context);
        ctx->context = nullptr;
    }
    free(ctx->local);
    free(ctx->remote);
    ctx->local  = nullptr;
    ctx->remote = nullptr;
}

static int init_ctx(perf_bench_ctx_t *ctx, size_t buffer_size)
{
    const size_t info_size = perf_peer_info_size(ctx->test_params.connections);
    qrv_context_opts_t *ctx_opts;
    qrv_ep_opts_t *ep_opts;
    qrv_error_t status;

    // Overwrite 0 keeps any value already in the environment. The values are in place before
    // qrv_config_read_opts and qrv_init are called.
    if (ctx->test_params.flags & TEST_FLAG_TUNE_ENV) {
        setenv("QRV_IB_RX_QUEUE_LEN", "1024", 0);
        setenv("QRV_ASYNC_MODE", "signal", 0);
    }

    status = qrv_config_read_opts(&ctx_opts, &ep_opts, nullptr, nullptr, 0);
    if (status != QRV_OK) {
        fprintf(stderr, "Failed to parse options: %s\n", qrv_error_string(status));
        return -1;
    }

    status = qrv_init(ctx_opts, &ctx->context);
    if (status != QRV_OK) {
        fprintf(stderr, "Failed to create QRV: %s\n", qrv_error_string(status));
        goto err;
    }

    /* Zero-filled: the bytes behind each address go on the wire as well. */
    ctx->local = static_cast<perf_peer_info_t *>(calloc(1, info_size));
    if (ctx->local == nullptr) {
        fprintf(stderr, "Failed to allocate memory for local peer info.\n");
        goto err;
    }
    ctx->remote = static_cast<perf_peer_info_t *>(calloc(1, info_size));
    if (ctx->remote == nullptr) {
        fprintf(stderr, "Failed to allocate memory for remote peer info.\n");
        goto err;
    }

    // create_ep writes each slot's address into ctx->local, so both peer information blocks must
    // exist first.
    if (create_ep(ctx, ep_opts) < 0) {
        goto err;
    }

    // buffer_len is passed to qrv_mem_map by address, and the memset below clears whatever length
    // it holds afterwards.
    ctx->buffer_len = buffer_size;
    status          = qrv_mem_map(ctx->context, &ctx->buffer, &ctx->buffer_len, 0, nullptr, 0);
    if (status != QRV_OK) {
        fprintf(stderr, "Failed to allocate memory: %s\n", qrv_error_string(status));
        ctx->buffer = nullptr;
        goto err;
    }
    /* Before the peer learns of it: a put ping-pong counts in its last word. */
    memset(ctx->buffer, 0, ctx->buffer_len);
    status = qrv_mem_get_key(ctx->context, ctx->buffer, &ctx->local->mkey);
    if (status != QRV_OK) {
        fprintf(stderr, "Failed to get memory key: %s.\n", qrv_error_string(status));
        goto err;
    }
    // The buffer's address as an integer, which the peer uses as its remote_addr.
    ctx->local->buffer_addr = (uintptr_t)ctx->buffer;

    // The option objects are freed on success and failure alike, once create_ep has used ep_opts.
    qrv_config_free_context_opts(ctx_opts);
    qrv_config_free_ep_opts(ep_opts);
    return 0;

err:
    /* cleanup_ctx takes any partial state. */
    cleanup_ctx(ctx);
    qrv_config_free_context_opts(ctx_opts);
    qrv_config_free_ep_opts(ep_opts);
    return -1;
}

/* The peer's addresses must be readable before the library reads them. */
static int check_peer_info(const perf_bench_ctx_t *ctx)
{
    // Each slot is checked against the oob_address_len that create_ep measured on this side's slot
    // 0.
    for (unsigned i = 0; i < ctx->test_params.connections; ++i) {
        if (!perf_peer_address_fits(perf_peer_info_address(ctx->remote, i), ctx->oob_address_len)) {
            fprintf(stderr, "Invalid endpoint address of slot #%u from the peer\n", i);
            return -1;
        }
    }
    return 0;
}

/* Library set-up, then the exchange of peer information in the side's
 * order (the server sends first), then the connections. */
static int setup_and_connect(perf_bench_ctx_t *ctx, int sock, bool client, uint32_t command)
{
    // The block is up to 56 + 1024 * 256 = 262200 bytes each way. The two sides use opposite
    // orders, one receiving while the other sends, so they are never both blocked in send with
    // full socket buffers.
    const size_t info_size = perf_peer_info_size(ctx->test_params.connections);

    // The buffer is sized by qrv_perf_buffer_size from this side's command and the message size.
    if (init_ctx(ctx, qrv_perf_buffer_size(command, ctx->test_params.message_size)) < 0) {
        return -1;
    }
    if (client) {
        if ((perf_recv_all(sock, ctx->remote, info_size) < 0) ||
            (perf_send_all(sock, ctx->local, info_size) < 0)) {
            goto err;
        }
    } else {
        if ((perf_send_all(sock, ctx->local, info_size) < 0) ||
            (perf_recv_all(sock, ctx->remote, info_size) < 0)) {
            goto err;
        }
    }
    // The check must come before connect_eps, which hands the addresses to the library.
    if ((check_peer_info(ctx) < 0) || (connect_eps(ctx) < 0)) {
        goto err;
    }
    return 0;

err:
    cleanup_ctx(ctx);
    return -1;
}

/*
 * After the test, before either side tears its endpoint down: the peer may
 * still need this side's progress (to acknowledge its last sends, to answer
 * its drain), so each side progresses until the other says it is done. The
 * server speaks first, once its socket is disarmed, so that the client's
 * answer raises no signal.
 */
static int finish_test(perf_bench_ctx_t *ctx, int sock, bool client)
{
    const uint8_t done = 1;
    struct pollfd pfd  = {sock, POLLIN, 0};
    uint8_t peer_done;

    // Each side keeps progressing until it has the other's byte, and the client sends its byte
    // only after the server's byte has arrived.
    if (!client && (perf_send_all(sock, &done, sizeof(done)) < 0)) {
        return -1;
    }
    /* Progress until the peer's byte is there: the peer may still need this
     * side's progress to finish (a one-sided test's passive side waits for
     * our quit message). A signal that interrupts poll is no reason to stop
     * progressing and block in recv. */
    for (;;) {
        // A timeout of 0 makes poll a plain check, so qrv_progress runs between checks. A closed
        // socket also reports ready, and recv below then fails with a reset.
        int ready = poll(&pfd, 1, 0);
        if (ready > 0) {
            break;
        }
        if ((ready < 0) && (errno != EINTR)) {
            return -1;
        }
        qrv_progress(ctx->context);
    }
    if (perf_recv_all(sock, &peer_done, sizeof(peer_done)) < 0) {
        return -1;
    }
    if (client && (perf_send_all(sock, &done, sizeof(done)) < 0)) {
        return -1;
    }
    return 0;
}

// The progress callback given to qrv_perf_test_run, with ctx as its argument. Flushing makes each
// row appear at once even when stdout is a pipe or file.
static void print_progress(const qrv_perf_result_t *result, void *arg)
{
    auto *ctx = static_cast<perf_bench_ctx_t *>(arg);

    perf_print_row(stdout, result, ctx->latency_divisor,
                   ctx->test_params.flags & TEST_FLAG_NUMERIC_FMT);
    fflush(stdout);
}

static int run_client(perf_bench_ctx_t *ctx)
{
    const bool summary   = ctx->test_params.flags & TEST_FLAG_SUMMARY;
    const bool thousands = ctx->test_params.flags & TEST_FLAG_NUMERIC_FMT;
    qrv_perf_params_t params;
    qrv_perf_result_t result;
    qrv_error_t status;
    uint32_t greeting, command = 0;
    int sock, ret              = -1;

    sock = perf_connect(ctx->server, ctx->port);
    if (sock < 0) {
        return -1;
    }

    // The greeting is checked before anything is sent, so a wrong port gives a clear error instead
    // of a test block sent elsewhere.
    if (perf_recv_all(sock, &greeting, sizeof(greeting)) < 0) {
        goto out_close;
    }
    if (greeting != PERF_GREETING) {
        fprintf(stderr, "Unexpected greeting 0x%08x from the server\n", greeting);
        goto out_close;
    }
    // The struct goes out as raw bytes in host order; the header's static_asserts fix its 56-byte
    // layout.
    if (perf_send_all(sock, &ctx->test_params, sizeof(ctx->test_params)) < 0) {
        goto out_close;
    }

    /* Every test the command line names has a command. */
    choose_command(&ctx->test_params, true, &command, &ctx->latency_divisor);
    if (setup_and_connect(ctx, sock, true, command) < 0) {
        goto out_close;
    }

    fill_engine_params(ctx, true, command, &params);
    if (!summary) {
        perf_print_header(stdout);
    }
    // Set after the header and before any row, so that the ' flag can group digits. If that locale
    // is missing, setlocale fails and numbers print ungrouped.
    setlocale(LC_ALL, "en_US");
    // With -j no callback is passed, so no rows print before the summary.
    status = qrv_perf_test_run(ctx->conns, ctx->test_params.connections, ctx->mq, ctx->ep,
                               ctx->context, &params, PERF_REPORT_INTERVAL,
                               summary ? nullptr : print_progress, ctx, &result);
    if (status != QRV_OK) {
        fprintf(stderr, "Failed to run test: %s\n", qrv_error_string(status));
        goto out_cleanup;
    }
    // The exchange with the server finishes before the overall result prints and before cleanup
    // tears the endpoint down.
    if (finish_test(ctx, sock, true) < 0) {
        goto out_cleanup;
    }

    if (summary) {
        perf_print_summary(stdout, &result, ctx->latency_divisor, thousands);
    } else {
        printf("Overall:\n");
        perf_print_row(stdout, &result, ctx->latency_divisor, thousands);
    }
    ret = 0;

// out_cleanup falls through to out_close, so the socket is closed on every path after the connect.
out_cleanup:
    cleanup_ctx(ctx);
out_close:
    close(sock);
    return ret;
}

/* Any activity on the armed socket means the client went away. Only
 * async-signal-safe calls here. */
static void sock_closed_handler(int signo)
{
    // Uses only write and _exit, both async-signal-safe; _exit skips stdio flushing and atexit
    // handlers.
    ssize_t ret = write(STDERR_FILENO, perf_disconnected_msg, sizeof(perf_disconnected_msg) - 1);

    (void)ret;
    _exit(1);
}

static int arm_socket(int sock)
{
    struct sigaction action;
    int flags;
    char c;

    memset(&action, 0, sizeof(action));
    action.sa_handler = sock_closed_handler;
    sigemptyset(&action.sa_mask);
    // Together with F_SETSIG, F_SETOWN and O_ASYNC below, this makes I/O readiness on the socket
    // raise SIGUSR1 in this process. During the test no bytes are due from the client.
    sigaction(SIGUSR1, &action, nullptr);

    if ((safe_fcntl(sock, F_SETSIG, SIGUSR1) < 0) || (safe_fcntl(sock, F_SETOWN, getpid()) < 0) ||
        ((flags = safe_fcntl(sock, F_GETFL, 0)) < 0) ||
        (safe_fcntl(sock, F_SETFL, flags | O_ASYNC) < 0)) {
        return -1;
    }

    /* A client that left before the socket was armed raises no signal. */
    if (recv(sock, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
        sock_closed_handler(SIGUSR1);
    }
    return 0;
}

static void disarm_socket(int sock)
{
    // Clears only O_ASYNC and keeps the other status flags.
    int flags = safe_fcntl(sock, F_GETFL, 0);

    if (flags >= 0) {
        safe_fcntl(sock, F_SETFL, flags & ~O_ASYNC);
    }
}

/* One client, from the greeting to the tear-down. */
static int serve_client(perf_bench_ctx_t *ctx, int sock)
{
    const uint32_t greeting = PERF_GREETING;
    qrv_perf_params_t params;
    qrv_perf_result_t result;
    qrv_error_t status = QRV_OK;
    uint32_t command   = 0;
    const char *why;
    bool known;

    if ((perf_send_all(sock, &greeting, sizeof(greeting)) < 0) ||
        (perf_recv_all(sock, &ctx->test_params, sizeof(ctx->test_params)) < 0)) {
        return -1;
    }
    // The block is checked before its connections count sizes any allocation and before its values
    // reach the engine.
    why = perf_test_params_check(&ctx->test_params);
    if (why != nullptr) {
        fprintf(stderr, "Invalid test block from the client: %s\n", why);
        return -1;
    }

    // An unknown combination still sets up and connects, runs nothing and then takes part in
    // finish_test, so the client gets its answer as usual.
    known = choose_command(&ctx->test_params, false, &command, &ctx->latency_divisor);
    if (setup_and_connect(ctx, sock, false, command) < 0) {
        return -1;
    }

    if (arm_socket(sock) < 0) {
        // setup_and_connect succeeded, so its state has to be released here.
        cleanup_ctx(ctx);
        return -1;
    }
    if (known) {
        fill_engine_params(ctx, false, command, &params);
        status = qrv_perf_test_run(ctx->conns, ctx->test_params.connections, ctx->mq, ctx->ep,
                                   ctx->context, &params, PERF_REPORT_INTERVAL, nullptr, nullptr,
                                   &result);
        if (status != QRV_OK) {
            fprintf(stderr, "Failed to run test: %s\n", qrv_error_string(status));
        }
    }
    disarm_socket(sock);
    // After a failed run finish_test is skipped, and the socket closes when the caller returns.
    // The result is 0 either way, so a looping server goes on serving.
    if (!known || (status == QRV_OK)) {
        (void)finish_test(ctx, sock, false);
    }
    cleanup_ctx(ctx);
    return 0;
}

/* Serves on a listening socket until a failure, or after one client
 * without -l. Takes the socket. */
static int run_server(perf_bench_ctx_t *ctx, int listen_fd)
{
    struct sockaddr_in peer;
    socklen_t peer_len;
    int sock, ret = 0;

    // The loop stops after the first client when -l is not given, or at the first failure.
    do {
        puts("Waiting for connection...");
        fflush(stdout);
        peer_len = sizeof(peer);
        // EINTR restarts accept. Any other failure closes the listening socket, which this
        // function owns.
        while ((sock = accept4(listen_fd, (struct sockaddr *)&peer, &peer_len, SOCK_CLOEXEC)) < 0) {
            if (errno != EINTR) {
                fprintf(stderr, "accept() failed: %m\n");
                close(listen_fd);
                return -1;
            }
        }
        printf("Accepted connection from %s\n", inet_ntoa(peer.sin_addr));
        fflush(stdout);

        ret = serve_client(ctx, sock);
        close(sock);
    } while ((ret == 0) && ctx->loop);

    close(listen_fd);
    return ret;
}

/*
 * Fork mode on a set of exactly two CPUs (the way to run the pair pinned):
 * the client takes the first and the server the second. Left to the
 * scheduler, both polling processes may share one CPU, and each then waits
 * out the other's time slice.
 */
static void split_two_cpus(bool server)
{
    cpu_set_t set, mine;
    int cpu, found = 0;

    if ((sched_getaffinity(0, sizeof(set), &set) != 0) || (CPU_COUNT(&set) != 2)) {
        return;
    }
    for (cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        // found counts the set CPUs seen so far: the client stops at the first and the server at
        // the second. For CPUs {3, 7}, the client pins to 3 and the server to 7. With exactly two
        // CPUs set, the loop always breaks.
        if (CPU_ISSET(cpu, &set) && (found++ == (server ? 1 : 0))) {
            break;
        }
    }
    CPU_ZERO(&mine);
    CPU_SET(cpu, &mine);
    (void)sched_setaffinity(0, sizeof(mine), &mine);
}

/*
 * Fork mode: the server listens before the fork, so the client's connect
 * finds it; a port in use is traded for another. The server dies with the
 * client.
 */
static int fork_server(perf_bench_ctx_t *ctx, pid_t *pid_p)
{
    pid_t parent  = getpid();
    int listen_fd = -1;
    pid_t pid;

    // Ports are drawn from 10000 to 19999, and every attempt but the last is quiet on EADDRINUSE.
    // The loop ends on success, on any other error, or after PERF_FORK_PORT_ATTEMPTS tries.
    srand((unsigned)time(nullptr));
    for (int attempt = 1; listen_fd < 0; ++attempt) {
        ctx->port = (rand() % 10000) + 10000;
        listen_fd = perf_listen(ctx->port, attempt < PERF_FORK_PORT_ATTEMPTS);
        if ((listen_fd < 0) && ((errno != EADDRINUSE) || (attempt >= PERF_FORK_PORT_ATTEMPTS))) {
            return -1;
        }
    }

    // Flushed before fork so that output buffered in the parent is not written a second time by
    // the child.
    fflush(stdout);
    fflush(stderr);
    pid = fork();
    if (pid < 0) {
        fprintf(stderr, "fork() failed: %m\n");
        close(listen_fd);
        return -1;
    }
    if (pid == 0) {
        // PR_SET_PDEATHSIG kills the child when the parent exits. The getppid check covers a
        // parent that exited before prctl took effect.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) {
            _exit(1);
        }
        // The child becomes a server with no host and exits with run_server's result.
        ctx->server = nullptr;
        split_two_cpus(true);
        exit(run_server(ctx, listen_fd));
    }

    // The parent closes its copy of the listening socket; the child keeps its own.
    close(listen_fd);
    split_two_cpus(false);
    *pid_p = pid;
    return 0;
}

/*
 * The forked server ends by itself once its client's run is over; waited for,
 * it leaves the devices it opened as any process does at exit. Killed, it
 * would leave its place in the fabric for the next run to find dead. It is
 * killed when the run failed, when it serves clients in a loop, or when it
 * has not ended within a few seconds.
 */
static void reap_server(pid_t pid, bool wait_for_it)
{
    // Polls with WNOHANG every millisecond for up to 5 seconds. When not waiting, or once time
    // runs out, it sends SIGKILL and a blocking waitpid reaps the child.
    const double deadline = qrv_perf_monotonic_sec() + 5.0;

    while (wait_for_it && (qrv_perf_monotonic_sec() < deadline)) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            return;
        }
        usleep(1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

static int run_standalone(int argc, char **argv)
{
    perf_bench_ctx_t ctx;
    pid_t server_pid = -1;
    int listen_fd, ret;

    // Zeroed first, so all pointers start null and loop is off.
    memset(&ctx, 0, sizeof(ctx));
    if (parse_opts(&ctx, argc, argv) < 0) {
        return -1;
    }
    // The first non-option argument is the server's host; with none, this process becomes the
    // server.
    if (optind < argc) {
        ctx.server = argv[optind];
    }

    if (ctx.server == nullptr) {
        listen_fd = perf_listen(ctx.port, false);
        return (listen_fd < 0) ? -1 : run_server(&ctx, listen_fd);
    }

    if (ctx.test_params.test == TEST_NONE) {
        fprintf(stderr, "Must specify test type with -t\n");
        return -1;
    }
    // In fork mode, the child is already listening when fork_server returns, so the client
    // connects to localhost on the chosen port.
    if (strcmp(ctx.server, "fork") == 0) {
        if (fork_server(&ctx, &server_pid) < 0) {
            return -1;
        }
        ctx.server = "localhost";
    }

    ret = run_client(&ctx);

    if (server_pid > 0) {
        // The server is waited for only after a successful run with loop off; otherwise it is
        // killed at once.
        reap_server(server_pid, (ret == 0) && !ctx.loop);
    }
    return ret;
}

int main(int argc, char **argv)
{
    return run_standalone(argc, argv);
}
