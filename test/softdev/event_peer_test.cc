/*
 * softdev between processes, for programs that neither poll their CQ nor
 * keep their engine busy: a completion event reaches a thread blocked in
 * ibv_get_cq_event, whether it arrives while the thread still looks for it
 * or once the thread and its engine sleep; and an RDMA write lands in the
 * memory of a process that only polls that memory while its engine sleeps
 * (on the two-process fixture).
 */
#include "sd_test_util.h"

#include "common/scoped_env.h"
#include "common/two_process.h"

#include <dirent.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

using namespace sdtest;

namespace {

/* What one side tells the other to connect and to reach its memory. */
struct PeerAddr {
    uint32_t qpn;
    uint16_t lid;
    uint64_t addr;
    uint32_t rkey;
    int channel_fd; /* the waiter's completion channel */
};

/* The system call a thread of pid sleeps in, or -1 while it runs (from
 * /proc/PID/task/TID/syscall); *arg0 gets its first argument. */
long blocked_in(pid_t pid, pid_t tid, long *arg0)
{
    std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall";
    FILE *f          = fopen(path.c_str(), "r");
    if (f == nullptr) {
        return -1;
    }
    long nr          = -1;
    unsigned long a0 = 0;
    if (fscanf(f, "%ld %lx", &nr, &a0) != 2) {
        nr = -1;
    }
    fclose(f);
    *arg0 = (long)a0;
    return nr;
}

/* Is a thread of pid other than its main one (the engine) asleep in futex? */
bool engine_asleep(pid_t pid)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d          = opendir(dir.c_str());
    if (d == nullptr) {
        return false;
    }
    bool asleep = false;
    for (struct dirent *e; !asleep && (e = readdir(d)) != nullptr;) {
        pid_t tid = (pid_t)atoi(e->d_name);
        long arg  = 0;
        asleep    = tid > 0 && tid != pid && blocked_in(pid, tid, &arg) == SYS_futex;
    }
    closedir(d);
    return asleep;
}

/* Waits (with a deadline) until cond holds; false when it never did. */
template <typename Cond> bool wait_until(Cond cond, unsigned timeout_ms = 60000)
{
    uint64_t end = now_ms() + timeout_ms;
    while (!cond()) {
        if (now_ms() >= end) {
            return false;
        }
        usleep(1000);
    }
    return true;
}

/* One process's device, channel, CQ and queue pair (opened after the fork). */
struct Proc {
    ibv_context *ctx              = nullptr;
    ibv_pd *pd                    = nullptr;
    ibv_comp_channel *ch          = nullptr;
    ibv_cq *cq                    = nullptr;
    ibv_qp *qp                    = nullptr;
    ibv_mr *mr                    = nullptr;
    ibv_ah *ah                    = nullptr;
    uint16_t lid                  = 0;
    unsigned events               = 0;
    alignas(64) uint8_t mem[4096] = {};

    void open(ibv_qp_type type)
    {
        ctx = open_first_device();
        ASSERT_NE(ctx, nullptr);
        pd = ibv_alloc_pd(ctx);
        ch = ibv_create_comp_channel(ctx);
        ASSERT_TRUE(pd && ch);
        cq = ibv_create_cq(ctx, 64, nullptr, ch, 0);
        ASSERT_NE(cq, nullptr);
        ibv_qp_init_attr ia = {};
        ia.send_cq = ia.recv_cq = cq;
        ia.qp_type              = type;
        ia.cap.max_send_wr = ia.cap.max_recv_wr = 16;
        ia.cap.max_send_sge = ia.cap.max_recv_sge = 1;
        qp                                        = ibv_create_qp(pd, &ia);
        ASSERT_NE(qp, nullptr);
        mr = ibv_reg_mr(pd, mem, sizeof(mem),
                        IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ);
        ASSERT_NE(mr, nullptr);
        ibv_port_attr pa;
        ASSERT_EQ(ibv_query_port(ctx, 1, &pa), 0);
        lid = pa.lid;
        if (type == IBV_QPT_UD) {
            ASSERT_EQ(SoftdevFixture::to_rts(qp), 0);
            ibv_ah_attr aa = {};
            aa.port_num    = 1;
            aa.dlid        = lid;
            ah             = ibv_create_ah(pd, &aa);
            ASSERT_NE(ah, nullptr);
        }
    }

    PeerAddr address() const { return {qp->qp_num, lid, (uintptr_t)mem, mr->rkey, ch->fd}; }

    void connect(const PeerAddr &p)
    {
        if (qp->qp_type == IBV_QPT_RC) {
            ASSERT_EQ(rc_connect(qp, p.qpn, p.lid), 0);
        }
    }

    /* Blocks in ibv_get_cq_event until a completion comes (the CQ armed). */
    bool wait_event(ibv_wc *wc)
    {
        for (;;) {
            int n = ibv_poll_cq(cq, 1, wc);
            if (n != 0) {
                return n == 1;
            }
            ibv_cq *got;
            void *got_ctx;
            if (ibv_get_cq_event(ch, &got, &got_ctx) != 0 || got != cq) {
                return false;
            }
            ++events;
            if (ibv_req_notify_cq(cq, 0) != 0) {
                return false;
            }
        }
    }

    ~Proc()
    {
        if (cq != nullptr) {
            ibv_ack_cq_events(cq, events);
        }
        if (qp != nullptr) {
            ibv_destroy_qp(qp);
        }
        if (ah != nullptr) {
            ibv_destroy_ah(ah);
        }
        if (mr != nullptr) {
            ibv_dereg_mr(mr);
        }
        if (cq != nullptr) {
            ibv_destroy_cq(cq);
        }
        if (ch != nullptr) {
            ibv_destroy_comp_channel(ch);
        }
        if (pd != nullptr) {
            ibv_dealloc_pd(pd);
        }
        if (ctx != nullptr) {
            ibv_close_device(ctx);
        }
    }
};

struct EventCase {
    const char *name;
    ibv_qp_type type;
    ibv_wr_opcode op; /* SEND or RDMA_WRITE_WITH_IMM */
    bool asleep;      /* sent once the waiter and its engine sleep, else at once */
};

[[maybe_unused]] void PrintTo(const EventCase &c, std::ostream *os)
{
    *os << c.name;
}

class SoftdevEventPeer : public ::testing::TestWithParam<EventCase> {
protected:
    scoped_env env;

    void SetUp() override { env.set("QRV_SOFTDEV_TIME_SCALE", "0.01"); }
};

/*
 * The peer blocks in ibv_get_cq_event for each of a few messages; this side
 * sends each one either at once (the waiter finds it while it looks) or once
 * the waiter sleeps in the channel's read and its engine in its futex (the
 * engine must be woken and fire the event). Every message arrives, in order.
 */
TEST_P(SoftdevEventPeer, EventReachesABlockedWaiter)
{
    const EventCase &c = GetParam();
    const int rounds   = 4;
    qrv_test::TwoProcess waiter;
    waiter.start([&](qrv_test::PeerLink &link) {
        Proc me;
        me.open(c.type);
        PeerAddr theirs;
        ASSERT_TRUE(link.recv_value(&theirs));
        me.connect(theirs);
        for (int i = 0; i < rounds; ++i) {
            uint32_t len = c.type == IBV_QPT_UD ? 128 : 64;
            ASSERT_EQ(SoftdevFixture::post_recv(me.qp, me.mr, me.mem + 128 * i, len, i), 0);
        }
        ASSERT_EQ(ibv_req_notify_cq(me.cq, 0), 0);
        ASSERT_TRUE(link.send_value(me.address()));
        for (int i = 0; i < rounds; ++i) {
            ibv_wc wc;
            ASSERT_TRUE(me.wait_event(&wc)) << "round " << i;
            EXPECT_EQ(wc.status, IBV_WC_SUCCESS) << "round " << i;
            EXPECT_EQ(wc.wr_id, (uint64_t)i);
            if (c.op == IBV_WR_RDMA_WRITE_WITH_IMM) {
                EXPECT_EQ(wc.imm_data, (uint32_t)(100 + i));
                EXPECT_EQ(me.mem[2048 + i], (uint8_t)(100 + i));
            } else {
                size_t at = 128 * i + (c.type == IBV_QPT_UD ? 40 : 0);
                EXPECT_EQ(me.mem[at], (uint8_t)(100 + i));
            }
            ASSERT_TRUE(link.send_value(i));
        }
    });
    Proc me;
    me.open(c.type);
    ASSERT_TRUE(waiter.link().send_value(me.address()));
    PeerAddr w;
    ASSERT_TRUE(waiter.link().recv_value(&w));
    me.connect(w);
    pid_t pid = waiter.pid();
    for (int i = 0; i < rounds; ++i) {
        if (c.asleep) {
            long fd = -1;
            ASSERT_TRUE(wait_until([&] {
                return blocked_in(pid, pid, &fd) == SYS_read && fd == w.channel_fd &&
                       engine_asleep(pid);
            })) << "round "
                << i << ": the waiter never slept in its channel";
        }
        me.mem[i]      = (uint8_t)(100 + i);
        ibv_sge sge    = {(uintptr_t)&me.mem[i], 1, me.mr->lkey};
        ibv_send_wr wr = {}, *bad;
        wr.wr_id       = i;
        wr.sg_list     = &sge;
        wr.num_sge     = 1;
        wr.opcode      = c.op;
        wr.send_flags  = IBV_SEND_SIGNALED;
        wr.imm_data    = 100 + i;
        if (c.type == IBV_QPT_UD) {
            wr.wr.ud.ah          = me.ah;
            wr.wr.ud.remote_qpn  = w.qpn;
            wr.wr.ud.remote_qkey = kQkey;
        } else {
            wr.wr.rdma.remote_addr = w.addr + 2048 + i;
            wr.wr.rdma.rkey        = w.rkey;
        }
        ASSERT_EQ(ibv_post_send(me.qp, &wr, &bad), 0);
        ibv_wc wc;
        ASSERT_TRUE(poll_one(me.cq, &wc, 60000)) << "round " << i;
        ASSERT_EQ(wc.status, IBV_WC_SUCCESS) << "round " << i;
        int got = -1;
        ASSERT_TRUE(waiter.link().recv_value(&got)) << "round " << i << ": no event";
        ASSERT_EQ(got, i);
    }
    EXPECT_TRUE(waiter.join());
}

INSTANTIATE_TEST_SUITE_P(
    Ways, SoftdevEventPeer,
    ::testing::Values(EventCase{"rc_send_at_once", IBV_QPT_RC, IBV_WR_SEND, false},
                      EventCase{"rc_send_asleep", IBV_QPT_RC, IBV_WR_SEND, true},
                      EventCase{"rc_write_imm_asleep", IBV_QPT_RC, IBV_WR_RDMA_WRITE_WITH_IMM,
                                true},
                      EventCase{"ud_send_at_once", IBV_QPT_UD, IBV_WR_SEND, false},
                      EventCase{"ud_send_asleep", IBV_QPT_UD, IBV_WR_SEND, true}),
    [](const ::testing::TestParamInfo<EventCase> &i) { return std::string(i.param.name); });

/*
 * The target only polls a word of its memory (no verbs call) while its
 * engine sleeps; each RDMA write of the next value still lands there.
 */
TEST(SoftdevFlagPeer, RdmaWriteLandsWhileTheTargetEngineSleeps)
{
    scoped_env env;
    env.set("QRV_SOFTDEV_TIME_SCALE", "0.01");
    const int rounds = 4;
    qrv_test::TwoProcess target;
    target.start([&](qrv_test::PeerLink &link) {
        Proc me;
        me.open(IBV_QPT_RC);
        PeerAddr theirs;
        ASSERT_TRUE(link.recv_value(&theirs));
        me.connect(theirs);
        ASSERT_TRUE(link.send_value(me.address()));
        volatile uint64_t *flag = (volatile uint64_t *)me.mem;
        for (uint64_t i = 1; i <= rounds; ++i) {
            uint64_t end = now_ms() + 60000;
            while (*flag != i && now_ms() < end) {
                ;
            }
            ASSERT_EQ(*flag, i) << "round " << i << " never landed";
            ASSERT_TRUE(link.send_value(i));
        }
    });
    Proc me;
    me.open(IBV_QPT_RC);
    ASSERT_TRUE(target.link().send_value(me.address()));
    PeerAddr t;
    ASSERT_TRUE(target.link().recv_value(&t));
    me.connect(t);
    pid_t pid = target.pid();
    for (uint64_t i = 1; i <= rounds; ++i) {
        ASSERT_TRUE(wait_until([&] { return engine_asleep(pid); }))
            << "round " << i << ": the target's engine never slept";
        memcpy(me.mem + 64, &i, sizeof(i));
        ASSERT_EQ(rc_post(me.qp, IBV_WR_RDMA_WRITE, me.mem + 64, 8, me.mr->lkey, t.addr, t.rkey, i),
                  0);
        ibv_wc wc;
        ASSERT_TRUE(poll_one(me.cq, &wc, 60000)) << "round " << i;
        ASSERT_EQ(wc.status, IBV_WC_SUCCESS) << "round " << i;
        uint64_t seen = 0;
        ASSERT_TRUE(target.link().recv_value(&seen)) << "round " << i;
        ASSERT_EQ(seen, i);
    }
    EXPECT_TRUE(target.join());
}

} // namespace
