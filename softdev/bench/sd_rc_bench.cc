/*
 * softdev RC benchmark: what the software adapter adds to the connected
 * transports' figures.
 *
 *   sd_rc_bench CPU_A CPU_B [test...]
 *
 * Tests (all by default), between two processes pinned to CPU_A and CPU_B
 * (each adapter engine shares its process's CPU; SD_BENCH_ENGINE_CPUS=c,d
 * gives the engines CPUs of their own, as QRV_SOFTDEV_ENGINE_CPUS does, and
 * the figures' names then end in _engines_apart):
 *   lat_send     one-way latency of an 8-byte SEND ping-pong, both sides
 *                polling their CQs;
 *   lat_write    one-way latency of an 8-byte RDMA-write ping-pong, each side
 *                polling the byte the other writes and its send CQ (the
 *                eager-RDMA way);
 *   lat_flag     the same, each side polling only the byte (a program that
 *                waits for the data itself, calling no verbs meanwhile);
 *   lat_event    lat_send with each side blocking in ibv_get_cq_event for
 *                its receive (its receive CQ armed, its channel blocking);
 *   bw_send      32 KiB SENDs streamed into posted receives;
 *   rate_send    8-byte SENDs streamed the same way (messages per second);
 *   bw_write     64 KiB RDMA writes streamed while the target polls its CQ;
 *   bw_write_idle the same while the target sleeps (its engine places them).
 *
 * Prints "name value unit" lines; compare them with the machine's limits
 * measured in the same run on the same CPUs (softdev/bench/run-bench).
 */
#include <infiniband/verbs.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "softdev/bench/sd_bench_run.h"

using sd_bench::die;
using sd_bench::fmt;
using sd_bench::now_s;
using sd_bench::xfer;

namespace {

constexpr uint32_t kBig         = 64 * 1024; /* streamed message */
constexpr uint32_t kRecvs       = 128;       /* receives posted for the send stream */
constexpr uint32_t kWindow      = 64;        /* requests in flight */
constexpr uint32_t kSignalEvery = 16;
constexpr uint32_t kRegion      = 4u << 20;         /* each side's registered memory */
constexpr uint32_t kSendLen     = kRegion / kRecvs; /* streamed SEND: 32 KiB, one receive slot */

struct Addr {
    uint32_t qpn;
    uint16_t lid;
    uint64_t base;
    uint32_t rkey;
};

/* One side: a device, a CQ per direction, one RC queue pair, one region. */
struct Side {
    ibv_context *ctx = nullptr;
    ibv_pd *pd       = nullptr;
    ibv_cq *scq = nullptr, *rcq = nullptr;
    ibv_comp_channel *chan = nullptr; /* of rcq: lat_event waits on it */
    ibv_qp *qp             = nullptr;
    ibv_mr *mr             = nullptr;
    uint8_t *mem           = nullptr;
    Addr peer              = {};
    uint64_t sent = 0, completed = 0, posted_recvs = 0;
    unsigned events = 0; /* taken from chan, acknowledged at close */

    void open()
    {
        ctx  = sd_bench::open_first_device();
        pd   = ibv_alloc_pd(ctx);
        chan = ibv_create_comp_channel(ctx);
        scq  = ibv_create_cq(ctx, 1024, nullptr, nullptr, 0);
        rcq  = ibv_create_cq(ctx, 1024, nullptr, chan, 0);
        if (pd == nullptr || chan == nullptr || scq == nullptr || rcq == nullptr) {
            die("pd/cq");
        }
        ibv_qp_init_attr ia = {};
        ia.send_cq          = scq;
        ia.recv_cq          = rcq;
        ia.qp_type          = IBV_QPT_RC;
        ia.cap.max_send_wr  = 256;
        ia.cap.max_recv_wr  = 256;
        ia.cap.max_send_sge = ia.cap.max_recv_sge = 1;
        ia.cap.max_inline_data                    = 64;
        qp                                        = ibv_create_qp(pd, &ia);
        if (qp == nullptr) {
            die("create_qp");
        }
        mem = (uint8_t *)aligned_alloc(4096, kRegion);
        memset(mem, 0, kRegion);
        mr = ibv_reg_mr(pd, mem, kRegion,
                        IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ);
        if (mr == nullptr) {
            die("reg_mr");
        }
    }

    Addr address()
    {
        ibv_port_attr pa;
        if (ibv_query_port(ctx, 1, &pa)) {
            die("query_port");
        }
        return Addr{qp->qp_num, pa.lid, (uintptr_t)mem, mr->rkey};
    }

    void connect(const Addr &p)
    {
        peer = p;
        sd_bench::rc_connect(qp,
                             IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE |
                                 IBV_ACCESS_REMOTE_READ,
                             4, p.qpn, p.lid, "qp");
    }

    void close()
    {
        ibv_destroy_qp(qp);
        ibv_destroy_cq(scq);
        ibv_ack_cq_events(rcq, events);
        ibv_destroy_cq(rcq);
        ibv_destroy_comp_channel(chan);
        ibv_dereg_mr(mr);
        ibv_dealloc_pd(pd);
        ibv_close_device(ctx);
        free(mem);
    }

    /* Receives land in slots of len bytes from base, in turn. */
    void post_recv(uint32_t len, uint64_t base = 0)
    {
        uint32_t slot  = (uint32_t)(posted_recvs++ % kRecvs);
        ibv_sge sge    = {(uintptr_t)mem + base + (uint64_t)slot * len, len, mr->lkey};
        ibv_recv_wr wr = {}, *bad;
        wr.wr_id       = slot;
        wr.sg_list     = &sge;
        wr.num_sge     = 1;
        if (ibv_post_recv(qp, &wr, &bad)) {
            die("post_recv");
        }
    }

    /* Takes send completions; each one accounts for the entries before it. */
    void reap()
    {
        ibv_wc wc[16];
        int n = sd_bench::poll_completions(scq, 16, wc, "send");
        for (int i = 0; i < n; ++i) {
            completed = wc[i].wr_id + 1;
        }
    }

    /* One request; signalled every kSignalEvery, or always with signal. */
    void post(ibv_wr_opcode op, uint64_t local, uint32_t len, uint64_t raddr, bool signal = false)
    {
        while (sent - completed >= kWindow) {
            reap();
        }
        bool sig               = signal || (sent + 1) % kSignalEvery == 0;
        ibv_sge sge            = {(uintptr_t)mem + local, len, mr->lkey};
        ibv_send_wr wr         = {}, *bad;
        wr.wr_id               = sent;
        wr.sg_list             = &sge;
        wr.num_sge             = 1;
        wr.opcode              = op;
        wr.send_flags          = (sig ? IBV_SEND_SIGNALED : 0) | (len <= 64 ? IBV_SEND_INLINE : 0);
        wr.wr.rdma.remote_addr = peer.base + raddr;
        wr.wr.rdma.rkey        = peer.rkey;
        int r                  = ibv_post_send(qp, &wr, &bad);
        if (r) {
            errno = r, die("post_send");
        }
        ++sent;
    }

    /* Waits for every request sent so far. */
    void drain()
    {
        if (sent != completed && sent % kSignalEvery != 0) {
            post(IBV_WR_RDMA_WRITE, kRegion - 64, 8, kRegion - 64, true);
        }
        while (completed != sent) {
            reap();
        }
    }

    /* Blocks for the next receive completion (rcq armed before). */
    void recv_event()
    {
        while (recv() < 0) {
            ibv_cq *cq;
            void *cq_ctx;
            if (ibv_get_cq_event(chan, &cq, &cq_ctx) != 0) {
                die("get_cq_event");
            }
            ++events;
            if (ibv_req_notify_cq(rcq, 0) != 0) {
                die("req_notify_cq");
            }
        }
    }

    /* Takes one receive completion; its length, or -1. */
    int recv()
    {
        ibv_wc wc;
        if (sd_bench::poll_completions(rcq, 1, &wc, "receive") <= 0) {
            return -1;
        }
        return (int)wc.byte_len;
    }
};

/* SEND ping-pong: mean one-way time in ns. Each side polls its CQs for its
 * receive, or with by_event blocks for its receive completion's event. */
std::string lat_send(Side &s, bool first, uint32_t warmup, uint32_t iters, bool by_event = false)
{
    for (uint32_t i = 0; i < 16; ++i) {
        s.post_recv(64);
    }
    if (by_event && ibv_req_notify_cq(s.rcq, 0) != 0) {
        die("req_notify_cq");
    }
    auto wait_recv = [&] {
        if (by_event) {
            s.recv_event();
            return;
        }
        while (s.recv() < 0) {
            s.reap();
        }
    };
    double t0 = 0;
    for (uint32_t i = 0; i < warmup + iters; ++i) {
        if (i == warmup) {
            t0 = now_s();
        }
        if (first) {
            s.post(IBV_WR_SEND, kRegion - 4096, 8, 0);
            wait_recv();
        } else {
            wait_recv();
            s.post(IBV_WR_SEND, kRegion - 4096, 8, 0);
        }
        s.post_recv(64);
    }
    double t = now_s() - t0;
    s.drain();
    return fmt(t / iters / 2 * 1e9, "%.1f");
}

/* RDMA-write ping-pong: each side writes the round number into the other's
 * first word and polls its own (and its send CQ, as a library's progress
 * does, unless only_flag: then only the word, and send completions are
 * taken when the window is full). */
std::string lat_write(Side &s, bool first, uint32_t warmup, uint32_t iters, bool only_flag = false)
{
    volatile uint64_t *mine = (volatile uint64_t *)s.mem;
    uint64_t *out           = (uint64_t *)(s.mem + 4096);
    double t0               = 0;
    for (uint64_t i = 1; i <= warmup + iters; ++i) {
        if (i == warmup + 1) {
            t0 = now_s();
        }
        if (!first) {
            while (*mine != i) {
                if (!only_flag) {
                    s.reap();
                }
            }
        }
        *out = i;
        s.post(IBV_WR_RDMA_WRITE, 4096, 8, 0);
        if (first) {
            while (*mine != i) {
                if (!only_flag) {
                    s.reap();
                }
            }
        }
    }
    double t = now_s() - t0;
    s.drain();
    return fmt(t / iters / 2 * 1e9, "%.1f");
}

/* SENDs of len bytes into posted receives, with credits as a library keeps
 * them (the receiver returns them every kSignalEvery receives, as 8-byte
 * SENDs, so that no send meets an empty receive queue): GB/s, or messages
 * per second with rate. */
std::string bw_send(Side &s, bool first, uint32_t count, uint32_t len, bool rate)
{
    const uint32_t window = kRecvs - 2 * kSignalEvery;
    if (!first) {
        for (uint32_t i = 0; i < kRecvs; ++i) {
            s.post_recv(kSendLen);
        }
        uint32_t owed = 0;
        for (uint32_t got = 0; got < count;) {
            if (s.recv() < 0) {
                s.reap();
                continue;
            }
            ++got;
            s.post_recv(kSendLen);
            if (++owed == kSignalEvery || got == count) {
                memcpy(s.mem + kRegion - 4096, &owed, 4);
                s.post(IBV_WR_SEND, kRegion - 4096, 8, 0);
                owed = 0;
            }
        }
        s.drain();
        return "";
    }
    /* The credits come back into receives of their own, away from the data. */
    const uint64_t at = kRegion / 2;
    for (uint32_t i = 0; i < 16; ++i) {
        s.post_recv(64, at);
    }
    uint32_t credits = window;
    double t0        = now_s();
    for (uint32_t i = 0; i < count;) {
        while (credits > 0 && i < count) {
            s.post(IBV_WR_SEND, 0, len, 0);
            --credits;
            ++i;
        }
        int len = s.recv();
        if (len == 8) {
            /* Receives complete in order: this is the oldest of the 16. */
            credits += *(uint32_t *)(s.mem + at + (uint64_t)((s.posted_recvs - 16) % kRecvs) * 64);
            s.post_recv(64, at);
        } else {
            s.reap();
        }
    }
    s.drain();
    double t = now_s() - t0;
    return rate ? fmt((double)count / t, "%.0f") : fmt((double)count * len / t / 1e9, "%.3f");
}

/* 64 KiB RDMA writes round a 1 MiB window of the target: GB/s. The target
 * polls its CQ meanwhile, or sleeps in the socket (its engine places). */
std::string bw_write(Side &s, bool first, int fd, uint32_t count, bool target_polls)
{
    if (!first) {
        char done;
        if (target_polls) {
            /* Until the writer says it finished (a look at the socket now and then). */
            for (unsigned k = 1;; ++k) {
                ibv_wc wc;
                ibv_poll_cq(s.rcq, 1, &wc);
                if (k % 1024 == 0 && recv(fd, &done, 1, MSG_DONTWAIT) == 1) {
                    break;
                }
            }
        } else if (!xfer(fd, &done, 1, false)) {
            die("stream end");
        }
        return "";
    }
    double t0 = now_s();
    for (uint32_t i = 0; i < count; ++i) {
        s.post(IBV_WR_RDMA_WRITE, (uint64_t)(i % 16) * kBig, kBig, (uint64_t)(i % 16) * kBig);
    }
    s.drain();
    double t  = now_s() - t0;
    char done = 1;
    xfer(fd, &done, 1, true);
    return fmt((double)count * kBig / t / 1e9, "%.3f");
}

} // namespace

/* Runs body in two processes, each with an RC queue pair connected to
 * the other's. */
template <typename Body> std::string two_processes(int cpu_a, int cpu_b, Body body)
{
    return sd_bench::two_processes<Side>(
        cpu_a, cpu_b, [](Side &s, int) { s.open(); }, body);
}

int main(int argc, char **argv)
{
    int a, b;
    std::vector<std::string> tests;
    if (!sd_bench::parse_args(argc, argv,
                              {"lat_send", "lat_event", "lat_write", "lat_flag", "bw_send",
                               "rate_send", "bw_write", "bw_write_idle"},
                              "sdrcbench-", &a, &b, &tests)) {
        return 2;
    }
    /* An adapter is a processor apart: its engine spins there while traffic
     * flows, which sharing the process's CPU it cannot. */
    const char *engine_cpus = getenv("SD_BENCH_ENGINE_CPUS");
    std::string apart;
    if (engine_cpus != nullptr && *engine_cpus != '\0') {
        setenv("QRV_SOFTDEV_ENGINE_CPUS", engine_cpus, 1);
        apart = "_engines_apart";
    }
    for (const std::string &t : tests) {
        std::string r;
        const char *name, *unit;
        if (t == "lat_send") {
            r    = two_processes(a, b, [](Side &s, bool first, int) {
                return lat_send(s, first, 2000, 100000);
            });
            name = "rc_send_8B_one_way";
            unit = "ns";
        } else if (t == "lat_write") {
            r    = two_processes(a, b, [](Side &s, bool first, int) {
                return lat_write(s, first, 2000, 100000);
            });
            name = "rc_write_8B_one_way";
            unit = "ns";
        } else if (t == "lat_event") {
            r    = two_processes(a, b, [](Side &s, bool first, int) {
                return lat_send(s, first, 500, 20000, true);
            });
            name = "rc_send_8B_event_one_way";
            unit = "ns";
        } else if (t == "lat_flag") {
            r    = two_processes(a, b, [](Side &s, bool first, int) {
                return lat_write(s, first, 500, 20000, true);
            });
            name = "rc_write_8B_flag_only_one_way";
            unit = "ns";
        } else if (t == "bw_send") {
            r    = two_processes(a, b, [](Side &s, bool first, int) {
                return bw_send(s, first, 20000, kSendLen, false);
            });
            name = "rc_send_32KiB_stream";
            unit = "GB/s";
        } else if (t == "rate_send") {
            r    = two_processes(a, b, [](Side &s, bool first, int) {
                return bw_send(s, first, 1000000, 8, true);
            });
            name = "rc_send_8B_rate";
            unit = "msg/s";
        } else if (t == "bw_write" || t == "bw_write_idle") {
            bool polls = t == "bw_write";
            r          = two_processes(a, b, [polls](Side &s, bool first, int fd) {
                return bw_write(s, first, fd, 20000, polls);
            });
            name       = polls ? "rc_write_64KiB_stream" : "rc_write_64KiB_idle_target_stream";
            unit       = "GB/s";
        } else {
            fprintf(stderr, "unknown test '%s'\n", t.c_str());
            return 2;
        }
        sd_bench::report(name + apart, r, unit);
    }
    return 0;
}
