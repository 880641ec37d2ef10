/*
 * Shared fixture of the softdev tests: one device context with a protection
 * domain, UD queue pairs brought to RTS, registered buffers, and polling with a
 * deadline (a stuck adapter fails the test instead of hanging it).
 */
#ifndef TEST_SOFTDEV_SD_TEST_UTIL_H_
#define TEST_SOFTDEV_SD_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <infiniband/verbs.h>

#include "qrv/comp/ib/ib_exp.h"
#include "qrv/comp/ib/trv5/trv5_exp.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace sdtest {

constexpr uint32_t kQkey = 0x11223344;

inline uint64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* The first device, opened; null (the failure recorded) when there is none.
 * The device list goes either way. */
inline ibv_context *open_first_device()
{
    ibv_device **list = ibv_get_device_list(nullptr);
    EXPECT_NE(list, nullptr) << "softdev is not on the library path";
    if (list == nullptr) {
        return nullptr;
    }
    ibv_context *ctx = list[0] != nullptr ? ibv_open_device(list[0]) : nullptr;
    ibv_free_device_list(list);
    EXPECT_NE(ctx, nullptr);
    return ctx;
}

/* The control call of the adapter, found as the library finds extensions. */
inline long ctl(const char *cmd)
{
    using fn_t     = long (*)(const char *);
    static fn_t fn = (fn_t)dlsym(RTLD_DEFAULT, "qrv_softdev_ctl");
    return fn ? fn(cmd) : -1000;
}

/* A call of the vendor extension, found as the library finds it. */
template <typename F> F sym(const char *name)
{
    void *h = dlopen("libibverbs.so.1", RTLD_NOW | RTLD_NOLOAD);
    F f     = h ? (F)dlsym(h, name) : nullptr;
    if (h) {
        dlclose(h);
    }
    return f;
}

struct Exp {
    ibv_exp_query_device_func_t query = sym<ibv_exp_query_device_func_t>("ibv_exp_query_device");
    ibv_exp_use_priv_env_func_t use_priv_env = sym<ibv_exp_use_priv_env_func_t>(
        "ibv_exp_use_priv_env");
    ibv_exp_setenv_func_t setenv           = sym<ibv_exp_setenv_func_t>("ibv_exp_setenv");
    ibv_exp_reg_mr_func_t reg_mr           = sym<ibv_exp_reg_mr_func_t>("ibv_exp_reg_mr");
    ibv_exp_prefetch_mr_func_t prefetch    = sym<ibv_exp_prefetch_mr_func_t>("ibv_exp_prefetch_mr");
    ibv_exp_create_mr_func_t create_mr     = sym<ibv_exp_create_mr_func_t>("ibv_exp_create_mr");
    ibv_exp_modify_cq_func_t modify_cq     = sym<ibv_exp_modify_cq_func_t>("ibv_exp_modify_cq");
    ibv_exp_poll_cq_func_t poll_cq         = sym<ibv_exp_poll_cq_func_t>("ibv_exp_poll_cq");
    ibv_exp_create_qp_func_t create_qp     = sym<ibv_exp_create_qp_func_t>("ibv_exp_create_qp");
    ibv_exp_modify_qp_func_t modify_qp     = sym<ibv_exp_modify_qp_func_t>("ibv_exp_modify_qp");
    ibv_exp_post_send_func_t post_send     = sym<ibv_exp_post_send_func_t>("ibv_exp_post_send");
    ibv_exp_create_dct_func_t create_dct   = sym<ibv_exp_create_dct_func_t>("ibv_exp_create_dct");
    ibv_exp_destroy_dct_func_t destroy_dct = sym<ibv_exp_destroy_dct_func_t>("ibv_exp_destroy_dct");
    ibv_exp_poll_dc_info_func_t poll_dc_info = sym<ibv_exp_poll_dc_info_func_t>(
        "ibv_exp_poll_dc_info");
    ibv_trv5_exp_get_cq_info_func_t cq_info = sym<ibv_trv5_exp_get_cq_info_func_t>(
        "ibv_trv5_exp_get_cq_info");
};

/* Attributes of an RC connection (short timeouts: tests run time-scaled). */
struct RcAttrs {
    ibv_mtu mtu           = IBV_MTU_1024;
    uint8_t timeout       = 14; /* 67 ms, before the time scale */
    uint8_t retry_cnt     = 7;
    uint8_t rnr_retry     = 7;
    uint8_t min_rnr_timer = 1; /* 10 us */
    uint8_t rd_atomic     = 4;
    int access = IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ |
                 IBV_ACCESS_REMOTE_ATOMIC;
    uint32_t sq_psn = 0, rq_psn = 0;
};

/* Takes an RC QP through INIT and RTR to RTS, connected to dest behind dlid. */
inline int rc_connect(ibv_qp *qp, uint32_t dest, uint16_t dlid, const RcAttrs &r = RcAttrs())
{
    ibv_qp_attr a     = {};
    a.qp_state        = IBV_QPS_INIT;
    a.port_num        = 1;
    a.qp_access_flags = r.access;
    int ret           = ibv_modify_qp(qp, &a,
                                      IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS);
    if (ret != 0) {
        return ret;
    }
    a                    = {};
    a.qp_state           = IBV_QPS_RTR;
    a.path_mtu           = r.mtu;
    a.dest_qp_num        = dest;
    a.rq_psn             = r.rq_psn;
    a.max_dest_rd_atomic = r.rd_atomic;
    a.min_rnr_timer      = r.min_rnr_timer;
    a.ah_attr.port_num   = 1;
    a.ah_attr.dlid       = dlid;
    ret                  = ibv_modify_qp(qp, &a,
                                         IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_DEST_QPN |
                                             IBV_QP_RQ_PSN | IBV_QP_MAX_DEST_RD_ATOMIC | IBV_QP_MIN_RNR_TIMER);
    if (ret != 0) {
        return ret;
    }
    a               = {};
    a.qp_state      = IBV_QPS_RTS;
    a.sq_psn        = r.sq_psn;
    a.timeout       = r.timeout;
    a.retry_cnt     = r.retry_cnt;
    a.rnr_retry     = r.rnr_retry;
    a.max_rd_atomic = r.rd_atomic;
    return ibv_modify_qp(qp, &a,
                         IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT | IBV_QP_RNR_RETRY |
                             IBV_QP_SQ_PSN | IBV_QP_MAX_QP_RD_ATOMIC);
}

/* One work request of a connected QP, plain verbs. */
inline int rc_post(ibv_qp *qp, ibv_wr_opcode op, void *buf, uint32_t len, uint32_t lkey,
                   uint64_t raddr, uint32_t rkey, uint64_t wr_id, int flags = IBV_SEND_SIGNALED)
{
    ibv_sge sge            = {(uintptr_t)buf, len, lkey};
    ibv_send_wr wr         = {}, *bad;
    wr.wr_id               = wr_id;
    wr.sg_list             = &sge;
    wr.num_sge             = len ? 1 : 0;
    wr.opcode              = op;
    wr.send_flags          = flags;
    wr.wr.rdma.remote_addr = raddr;
    wr.wr.rdma.rkey        = rkey;
    return ibv_post_send(qp, &wr, &bad);
}

/* Polls one completion, waiting at most timeout_ms; false on timeout. */
inline bool poll_one(ibv_cq *cq, ibv_wc *wc, unsigned timeout_ms = 10000)
{
    uint64_t end = now_ms() + timeout_ms;
    do {
        int n = ibv_poll_cq(cq, 1, wc);
        if (n < 0) {
            return false;
        }
        if (n == 1) {
            return true;
        }
    } while (now_ms() < end);
    return false;
}

/* A UD queue pair in RESET on cq for both directions, with sge entries a
 * request; nullptr where it is refused. */
inline ibv_qp *create_ud_qp(ibv_pd *pd, ibv_cq *cq, uint32_t send_wr, uint32_t recv_wr,
                            uint32_t sge = 1)
{
    ibv_qp_init_attr ia = {};
    ia.send_cq = ia.recv_cq = cq;
    ia.qp_type              = IBV_QPT_UD;
    ia.cap.max_send_wr      = send_wr;
    ia.cap.max_recv_wr      = recv_wr;
    ia.cap.max_send_sge = ia.cap.max_recv_sge = sge;
    return ibv_create_qp(pd, &ia);
}

/* A shared receive queue of max_wr receives, each of up to max_sge entries;
 * nullptr where it is refused. */
inline ibv_srq *create_srq(ibv_pd *pd, uint32_t max_wr, uint32_t max_sge = 1)
{
    ibv_srq_init_attr sa = {};
    sa.attr.max_wr       = max_wr;
    sa.attr.max_sge      = max_sge;
    return ibv_create_srq(pd, &sa);
}

/* Until the engine sleeps for good (not a nap that ends by itself). */
inline bool engine_asleep()
{
    uint64_t end = now_ms() + 10000;
    while (ctl("engine_sleep") != 2 && now_ms() < end) {
        usleep(100);
    }
    return ctl("engine_sleep") == 2;
}

/*
 * One sender and one receiver whose receive CQ is on the fixture's channel:
 * what a solicited-only arm check varies by transport. Receive i and send i
 * go together; the solicited send goes with IBV_SEND_SOLICITED (or the
 * extension's equivalent) and signalled.
 */
struct SolicitedOnlyPair {
    ibv_cq *send_cq = nullptr;
    ibv_cq *recv_cq = nullptr;
    std::function<int(int i)> post_recv;
    std::function<int(int i, bool solicited)> send;
    std::function<void(const ibv_wc &wc, int i)> check_recv;
};

struct UdQp {
    ibv_cq *cq   = nullptr;
    ibv_qp *qp   = nullptr;
    ibv_srq *srq = nullptr;
};

class SoftdevFixture : public ::testing::Test {
protected:
    ibv_context *ctx          = nullptr;
    ibv_pd *pd                = nullptr;
    ibv_comp_channel *channel = nullptr;
    std::deque<UdQp> qps; /* stable references */
    std::vector<ibv_mr *> mrs;
    std::vector<ibv_ah *> ahs;
    uint16_t lid = 0;

    void SetUp() override
    {
        ctx = open_first_device();
        ASSERT_NE(ctx, nullptr);
        pd = ibv_alloc_pd(ctx);
        ASSERT_NE(pd, nullptr);
        ibv_port_attr pa;
        ASSERT_EQ(ibv_query_port(ctx, 1, &pa), 0);
        lid = pa.lid;
    }

    void TearDown() override
    {
        for (ibv_ah *ah : ahs) {
            ibv_destroy_ah(ah);
        }
        /* Newest first: queue pairs go before the CQs they were created on. */
        for (auto it = qps.rbegin(); it != qps.rend(); ++it) {
            UdQp &q = *it;
            if (q.qp) {
                EXPECT_EQ(ibv_destroy_qp(q.qp), 0);
            }
            if (q.srq) {
                EXPECT_EQ(ibv_destroy_srq(q.srq), 0);
            }
            if (q.cq) {
                EXPECT_EQ(ibv_destroy_cq(q.cq), 0);
            }
        }
        for (ibv_mr *mr : mrs) {
            ibv_dereg_mr(mr);
        }
        if (channel) {
            EXPECT_EQ(ibv_destroy_comp_channel(channel), 0);
        }
        if (pd) {
            ibv_dealloc_pd(pd);
        }
        if (ctx) {
            ibv_close_device(ctx);
        }
    }

    /* The completion channel, non-blocking so a test can look for an event without waiting. */
    void make_nonblocking_channel()
    {
        channel = ibv_create_comp_channel(ctx);
        ASSERT_NE(channel, nullptr);
        ASSERT_EQ(fcntl(channel->fd, F_SETFL, fcntl(channel->fd, F_GETFL) | O_NONBLOCK), 0);
    }

    /*
     * A receive CQ kept armed for solicited completions only, as a library
     * that sleeps only for wake-up messages keeps it, while it is also polled:
     * unsolicited sends, and the answers to a sender that polls its own CQ,
     * go without a wake-up of the engine (each would cost a context switch
     * per message); a solicited send wakes it, and the armed CQ's event comes
     * while nobody polls. Each send goes while the engine sleeps, when a
     * needless wake would happen.
     */
    void check_solicited_only_arm(const SolicitedOnlyPair &t)
    {
        ASSERT_EQ(ibv_req_notify_cq(t.recv_cq, /*solicited_only=*/1), 0);
        const long wakes = ctl("rc_wakes");
        ASSERT_GE(wakes, 0);
        const int n = 8;
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(t.post_recv(i), 0);
            ASSERT_TRUE(engine_asleep()) << "send " << i;
            ASSERT_EQ(t.send(i, false), 0);
            ibv_wc wc;
            ASSERT_TRUE(poll_one(t.send_cq, &wc)) << "send " << i;
            EXPECT_EQ(wc.status, IBV_WC_SUCCESS) << ibv_wc_status_str(wc.status);
        }
        EXPECT_EQ(ctl("rc_wakes"), wakes) << "packets that polled CQs take woke the engine";
        pollfd p = {channel->fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 0) << "an unsolicited send fired a solicited-only arm";
        for (int i = 0; i < n; ++i) {
            ibv_wc wc;
            ASSERT_TRUE(poll_one(t.recv_cq, &wc)) << "receive " << i;
            t.check_recv(wc, i);
        }

        /* The solicited one: its event comes with nobody polling. */
        ASSERT_EQ(t.post_recv(n), 0);
        ASSERT_TRUE(engine_asleep());
        ASSERT_EQ(t.send(n, true), 0);
        ASSERT_EQ(poll(&p, 1, 10000), 1) << "no event for a solicited send";
        ibv_cq *ev_cq;
        void *ev_ctx;
        ASSERT_EQ(ibv_get_cq_event(channel, &ev_cq, &ev_ctx), 0);
        EXPECT_EQ(ev_cq, t.recv_cq);
        ibv_ack_cq_events(ev_cq, 1);
        ibv_wc wc;
        ASSERT_TRUE(poll_one(t.recv_cq, &wc));
        t.check_recv(wc, n);
        ASSERT_TRUE(poll_one(t.send_cq, &wc));
        EXPECT_EQ(wc.status, IBV_WC_SUCCESS);
    }

    /* An RC QP in RESET with its own CQ (and SRQ when srq_wr is not 0). */
    UdQp &make_rc(uint32_t srq_wr = 0, uint32_t send_wr = 64)
    {
        UdQp q;
        q.cq = ibv_create_cq(ctx, 512, nullptr, nullptr, 0);
        EXPECT_NE(q.cq, nullptr);
        if (srq_wr) {
            q.srq = create_srq(pd, srq_wr, 2);
            EXPECT_NE(q.srq, nullptr);
        }
        ibv_qp_init_attr ia = {};
        ia.send_cq = ia.recv_cq = q.cq;
        ia.srq                  = q.srq;
        ia.qp_type              = IBV_QPT_RC;
        ia.cap.max_send_wr      = send_wr;
        ia.cap.max_recv_wr      = srq_wr ? 0 : 64;
        ia.cap.max_send_sge = ia.cap.max_recv_sge = 2;
        ia.cap.max_inline_data                    = 64;
        q.qp                                      = ibv_create_qp(pd, &ia);
        EXPECT_NE(q.qp, nullptr);
        qps.push_back(q);
        return qps.back();
    }

    /* Two RC QPs of this process connected to each other. */
    std::pair<UdQp *, UdQp *> make_rc_pair(const RcAttrs &a = RcAttrs(), uint32_t srq_wr = 0)
    {
        UdQp &x = make_rc(srq_wr), &y = make_rc(srq_wr);
        EXPECT_EQ(rc_connect(x.qp, y.qp->qp_num, lid, a), 0);
        EXPECT_EQ(rc_connect(y.qp, x.qp->qp_num, lid, a), 0);
        return {&x, &y};
    }

    ibv_mr *reg_remote(void *buf, size_t len)
    {
        ibv_mr *mr = ibv_reg_mr(pd, buf, len,
                                IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE |
                                    IBV_ACCESS_REMOTE_READ | IBV_ACCESS_REMOTE_ATOMIC);
        EXPECT_NE(mr, nullptr);
        mrs.push_back(mr);
        return mr;
    }

    /* A UD QP in RTS with its own CQ (on the channel when use_channel). */
    UdQp &make_ud(bool use_channel = false, uint32_t recv_sge = 1, uint32_t srq_limit_wr = 0)
    {
        UdQp q;
        if (use_channel && channel == nullptr) {
            channel = ibv_create_comp_channel(ctx);
        }
        q.cq = ibv_create_cq(ctx, 256, nullptr, use_channel ? channel : nullptr, 0);
        EXPECT_NE(q.cq, nullptr);
        if (srq_limit_wr) {
            q.srq = create_srq(pd, srq_limit_wr);
            EXPECT_NE(q.srq, nullptr);
        }
        ibv_qp_init_attr ia    = {};
        ia.send_cq             = q.cq;
        ia.recv_cq             = q.cq;
        ia.srq                 = q.srq;
        ia.qp_type             = IBV_QPT_UD;
        ia.cap.max_send_wr     = 64;
        ia.cap.max_recv_wr     = 64;
        ia.cap.max_send_sge    = 2;
        ia.cap.max_recv_sge    = recv_sge;
        ia.cap.max_inline_data = 64;
        q.qp                   = ibv_create_qp(pd, &ia);
        EXPECT_NE(q.qp, nullptr);
        if (q.qp) {
            EXPECT_EQ(to_rts(q.qp), 0);
        }
        qps.push_back(q);
        return qps.back();
    }

public:
    static int to_rts(ibv_qp *qp, uint32_t qkey = kQkey)
    {
        ibv_qp_attr a = {};
        a.qp_state    = IBV_QPS_INIT;
        a.port_num    = 1;
        a.qkey        = qkey;
        int r = ibv_modify_qp(qp, &a, IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_QKEY);
        if (r) {
            return r;
        }
        a.qp_state = IBV_QPS_RTR;
        if ((r = ibv_modify_qp(qp, &a, IBV_QP_STATE)) != 0) {
            return r;
        }
        a.qp_state = IBV_QPS_RTS;
        a.sq_psn   = 0;
        return ibv_modify_qp(qp, &a, IBV_QP_STATE | IBV_QP_SQ_PSN);
    }

protected:
    ibv_mr *reg(void *buf, size_t len)
    {
        ibv_mr *mr = ibv_reg_mr(pd, buf, len, IBV_ACCESS_LOCAL_WRITE);
        EXPECT_NE(mr, nullptr);
        mrs.push_back(mr);
        return mr;
    }

    ibv_ah *ah_to_self(bool global = false)
    {
        ibv_ah_attr a = {};
        a.port_num    = 1;
        a.dlid        = lid;
        if (global) {
            a.is_global     = 1;
            a.grh.hop_limit = 1;
            ibv_query_gid(ctx, 1, 0, &a.grh.dgid);
        }
        ibv_ah *ah = ibv_create_ah(pd, &a);
        EXPECT_NE(ah, nullptr);
        ahs.push_back(ah);
        return ah;
    }

public:
    static int post_recv(ibv_qp *qp, ibv_mr *mr, void *buf, uint32_t len, uint64_t wr_id)
    {
        ibv_sge sge    = {(uintptr_t)buf, len, mr->lkey};
        ibv_recv_wr wr = {}, *bad;
        wr.wr_id       = wr_id;
        wr.sg_list     = &sge;
        wr.num_sge     = 1;
        return ibv_post_recv(qp, &wr, &bad);
    }

    static int post_srq_recv(ibv_srq *srq, ibv_mr *mr, void *buf, uint32_t len, uint64_t wr_id)
    {
        ibv_sge sge    = {(uintptr_t)buf, len, mr->lkey};
        ibv_recv_wr wr = {}, *bad;
        wr.wr_id       = wr_id;
        wr.sg_list     = &sge;
        wr.num_sge     = 1;
        return ibv_post_srq_recv(srq, &wr, &bad);
    }

    static int post_send(ibv_qp *qp, ibv_ah *ah, uint32_t dqpn, ibv_mr *mr, void *buf, uint32_t len,
                         uint64_t wr_id, int flags = IBV_SEND_SIGNALED, uint32_t qkey = kQkey)
    {
        ibv_sge sge          = {(uintptr_t)buf, len, mr->lkey};
        ibv_send_wr wr       = {}, *bad;
        wr.wr_id             = wr_id;
        wr.sg_list           = &sge;
        wr.num_sge           = 1;
        wr.opcode            = IBV_WR_SEND;
        wr.send_flags        = flags;
        wr.wr.ud.ah          = ah;
        wr.wr.ud.remote_qpn  = dqpn;
        wr.wr.ud.remote_qkey = qkey;
        return ibv_post_send(qp, &wr, &bad);
    }
};

/* Runs a shell command, returns its exit status and output (stdout + stderr). */
inline int run_cmd(const std::string &cmd, std::string *out)
{
    FILE *f = popen((cmd + " 2>&1").c_str(), "r");
    if (f == nullptr) {
        return -1;
    }
    char buf[4096];
    size_t n;
    out->clear();
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        out->append(buf, n);
    }
    int st = pclose(f);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

/* Environment prefix that lets an unsanitized verbs program load this build of softdev. */
inline std::string tool_env()
{
    std::string env = "LD_LIBRARY_PATH=" QRV_SOFTDEV_DIR;
#ifdef QRV_SOFTDEV_PRELOAD
    env += " LD_PRELOAD=" QRV_SOFTDEV_PRELOAD " ASAN_OPTIONS=detect_leaks=0";
#endif
    return env;
}

} // namespace sdtest

#endif
