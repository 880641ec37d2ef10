/*
 * What the softdev benchmark programs share: two processes pinned to the
 * CPUs of the command line, each opening its side of a connection on a
 * fabric of the run's own, trading addresses over a socketpair and starting
 * the clock together; and the report, one "name value unit" line per
 * figure (softdev/bench/run-bench sets them beside the machine's limits).
 *
 * A side is a record with
 *   Address address();                 // trivially copyable
 *   void connect(const Address &peer);
 *   void close();
 * opened by the caller's open(side, index) after the process is pinned.
 */
#ifndef SOFTDEV_BENCH_SD_BENCH_RUN_H_
#define SOFTDEV_BENCH_SD_BENCH_RUN_H_

#include <infiniband/verbs.h>

#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace sd_bench {

/* A run that takes longer than this is stuck: its processes end. */
constexpr unsigned kProcessAlarmSec = 120;

inline double now_s()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

inline void pin(int cpu)
{
    cpu_set_t s;
    CPU_ZERO(&s);
    CPU_SET(cpu, &s);
    sched_setaffinity(0, sizeof(s), &s);
}

[[noreturn]] inline void die(const char *what)
{
    fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name, what, strerror(errno));
    _exit(2);
}

/* The first device, opened; the process ends without one. */
inline ibv_context *open_first_device()
{
    ibv_device **list = ibv_get_device_list(nullptr);
    if (list == nullptr || list[0] == nullptr) {
        die("no device");
    }
    ibv_context *ctx = ibv_open_device(list[0]);
    ibv_free_device_list(list);
    if (ctx == nullptr) {
        die("open");
    }
    return ctx;
}

/* Walks an RC queue pair on port 1 to RTS, towards dest_qpn at dlid, with
 * rd_atomic reads and atomics outstanding each way; a failed step ends the
 * process, named by what and the step. */
inline void rc_connect(ibv_qp *qp, int access, uint8_t rd_atomic, uint32_t dest_qpn, uint16_t dlid,
                       const char *what)
{
    ibv_qp_attr a     = {};
    a.qp_state        = IBV_QPS_INIT;
    a.port_num        = 1;
    a.qp_access_flags = (unsigned)access;
    if (ibv_modify_qp(qp, &a,
                      IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS)) {
        die((std::string(what) + " init").c_str());
    }
    a                    = {};
    a.qp_state           = IBV_QPS_RTR;
    a.path_mtu           = IBV_MTU_4096;
    a.dest_qp_num        = dest_qpn;
    a.max_dest_rd_atomic = rd_atomic;
    a.min_rnr_timer      = 1;
    a.ah_attr.port_num   = 1;
    a.ah_attr.dlid       = dlid;
    if (ibv_modify_qp(qp, &a,
                      IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_DEST_QPN | IBV_QP_RQ_PSN |
                          IBV_QP_MAX_DEST_RD_ATOMIC | IBV_QP_MIN_RNR_TIMER)) {
        die((std::string(what) + " rtr").c_str());
    }
    a               = {};
    a.qp_state      = IBV_QPS_RTS;
    a.timeout       = 14;
    a.retry_cnt     = 7;
    a.rnr_retry     = 7;
    a.max_rd_atomic = rd_atomic;
    if (ibv_modify_qp(qp, &a,
                      IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT | IBV_QP_RNR_RETRY |
                          IBV_QP_SQ_PSN | IBV_QP_MAX_QP_RD_ATOMIC)) {
        die((std::string(what) + " rts").c_str());
    }
}

/* Up to max completions of cq into wc; a failed one ends the process,
 * naming what completed (a run's figures mean nothing after it). */
inline int poll_completions(ibv_cq *cq, int max, ibv_wc *wc, const char *what)
{
    int n = ibv_poll_cq(cq, max, wc);
    for (int i = 0; i < n; ++i) {
        if (wc[i].status != IBV_WC_SUCCESS) {
            fprintf(stderr, "%s completion: %s\n", what, ibv_wc_status_str(wc[i].status));
            _exit(2);
        }
    }
    return n;
}

/* All of len bytes, out or in; false when the other end went away. */
inline bool xfer(int fd, void *buf, size_t len, bool out)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = out ? write(fd, (char *)buf + done, len - done)
                        : read(fd, (char *)buf + done, len - done);
        if (n <= 0) {
            return false;
        }
        done += (size_t)n;
    }
    return true;
}

/* Both sides have come this far. */
inline void sync(int fd)
{
    char go = 0;
    if (!xfer(fd, &go, 1, true) || !xfer(fd, &go, 1, false)) {
        die("sync");
    }
}

/*
 * Runs body(side, first, fd) in two processes pinned to cpu_a and cpu_b
 * (first: the one on cpu_a); returns the first one's result, or "" when
 * either process failed.
 */
template <typename Side, typename Open, typename Body>
std::string two_processes(int cpu_a, int cpu_b, Open open, Body body)
{
    int sv[2], res[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) || pipe(res)) {
        die("socketpair");
    }
    pid_t kids[2];
    for (int index = 0; index < 2; ++index) {
        kids[index] = fork();
        if (kids[index] < 0) {
            die("fork");
        }
        if (kids[index] != 0) {
            continue;
        }
        alarm(kProcessAlarmSec);
        pin(index == 0 ? cpu_a : cpu_b);
        int fd = sv[index];
        Side side;
        open(side, index);
        auto me = side.address(), other = me;
        if (!xfer(fd, &me, sizeof(me), true) || !xfer(fd, &other, sizeof(other), false)) {
            die("exchange");
        }
        side.connect(other);
        /* Both sides ready before the clock starts. */
        sync(fd);
        std::string out = body(side, index == 0, fd);
        if (index == 0 && !xfer(res[1], out.data(), out.size(), true)) {
            die("result");
        }
        sync(fd);
        side.close();
        _exit(0);
    }
    close(res[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(res[0], buf, sizeof(buf))) > 0) {
        out.append(buf, (size_t)n);
    }
    close(res[0]);
    bool ok = true;
    for (pid_t k : kids) {
        int st;
        waitpid(k, &st, 0);
        ok &= WIFEXITED(st) && WEXITSTATUS(st) == 0;
    }
    close(sv[0]);
    close(sv[1]);
    return ok ? out : std::string();
}

inline std::string fmt(double v, const char *format)
{
    char line[64];
    snprintf(line, sizeof(line), format, v);
    return line;
}

/* One figure; "" is a run that failed. */
inline void report(const std::string &name, const std::string &value, const char *unit)
{
    printf("%s %s %s\n", name.c_str(), value.empty() ? "failed" : value.c_str(), unit);
    fflush(stdout);
}

/* CPU_A CPU_B [test...]: the tests named, or all. Every run has a fabric of
 * its own unless the caller named one. False (after the usage line) when
 * the CPUs are missing. */
inline bool parse_args(int argc, char **argv, const std::vector<std::string> &all,
                       const char *fabric_prefix, int *cpu_a, int *cpu_b,
                       std::vector<std::string> *tests)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s CPU_A CPU_B [test...]\n", argv[0]);
        return false;
    }
    *cpu_a = atoi(argv[1]);
    *cpu_b = atoi(argv[2]);
    tests->assign(argv + 3, argv + argc);
    if (tests->empty()) {
        *tests = all;
    }
    std::string fabric = fabric_prefix + std::to_string(getpid());
    setenv("QRV_SOFTDEV_FABRIC", fabric.c_str(), 0);
    return true;
}

} // namespace sd_bench

#endif
