/*
 * softdev RC between processes (on the two-process fixture): remote atomics
 * of several processes and the target's own CPU atomics on one word add up
 * exactly; a peer that dies fails its partner's outstanding operations with
 * retry exceeded and a flush; and a reader polling the last byte of a large
 * RDMA write never sees it before the data, under load.
 */
#include "sd_test_util.h"

#include "common/scoped_env.h"
#include "common/two_process.h"

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace sdtest;

namespace {

/* What one side tells the other to connect and to reach its memory. */
struct RcAddr {
    uint32_t qpn;
    uint16_t lid;
    uint64_t addr;
    uint32_t rkey;
};

/* One process's device, CQ and RC queue pairs (opened after the fork). */
struct RcProc {
    ibv_context *ctx = nullptr;
    ibv_pd *pd       = nullptr;
    ibv_cq *cq       = nullptr;
    uint16_t lid     = 0;
    std::vector<ibv_qp *> qps;
    std::vector<ibv_mr *> mrs;

    void open()
    {
        ctx = open_first_device();
        ASSERT_NE(ctx, nullptr);
        pd = ibv_alloc_pd(ctx);
        cq = ibv_create_cq(ctx, 4096, nullptr, nullptr, 0);
        ASSERT_TRUE(pd && cq);
        ibv_port_attr pa;
        ASSERT_EQ(ibv_query_port(ctx, 1, &pa), 0);
        lid = pa.lid;
    }

    ibv_qp *qp(uint32_t send_wr = 256)
    {
        ibv_qp_init_attr ia = {};
        ia.send_cq = ia.recv_cq = cq;
        ia.qp_type              = IBV_QPT_RC;
        ia.cap.max_send_wr      = send_wr;
        ia.cap.max_recv_wr      = 16;
        ia.cap.max_send_sge = ia.cap.max_recv_sge = 1;
        ibv_qp *q                                 = ibv_create_qp(pd, &ia);
        EXPECT_NE(q, nullptr);
        qps.push_back(q);
        return q;
    }

    ibv_mr *reg(void *buf, size_t len)
    {
        ibv_mr *mr = ibv_reg_mr(pd, buf, len,
                                IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE |
                                    IBV_ACCESS_REMOTE_READ | IBV_ACCESS_REMOTE_ATOMIC);
        EXPECT_NE(mr, nullptr);
        mrs.push_back(mr);
        return mr;
    }

    /* Closed on every way out: a device left open makes the next test's
     * forked peers find theirs dead. */
    ~RcProc() { close(); }
    void close()
    {
        for (ibv_qp *q : qps) {
            ibv_destroy_qp(q);
        }
        qps.clear();
        for (ibv_mr *mr : mrs) {
            ibv_dereg_mr(mr);
        }
        mrs.clear();
        if (cq) {
            ibv_destroy_cq(cq);
        }
        if (pd) {
            ibv_dealloc_pd(pd);
        }
        if (ctx) {
            ibv_close_device(ctx);
        }
        cq  = nullptr;
        pd  = nullptr;
        ctx = nullptr;
    }
};

class SoftdevRcPeer : public ::testing::Test {
protected:
    scoped_env env;

    void SetUp() override { env.set("QRV_SOFTDEV_TIME_SCALE", "0.01"); }
};

/*
 * Two processes add to one word of a third with remote fetch-and-adds (plain
 * and masked), while the third adds to it with its own CPU: the sum is exact.
 */
TEST_F(SoftdevRcPeer, AtomicsOfSeveralProcessesAndTheCpuAddUp)
{
    const uint64_t n              = 2000;
    qrv_test::TwoProcess peers[2] = {qrv_test::TwoProcess(120), qrv_test::TwoProcess(120)};
    /* Three processes on one fabric (each peer would get a fabric of its own). */
    std::string fabric            = "qrvtest-rc-atomics-" + std::to_string(getpid());
    for (int p = 0; p < 2; ++p) {
        peers[p].start([&](qrv_test::PeerLink &link) {
            setenv("QRV_SOFTDEV_FABRIC", fabric.c_str(), 1);
            RcProc me;
            me.open();
            ibv_qp *qp = me.qp();
            static uint64_t fetched[8];
            ibv_mr *mr  = me.reg(fetched, sizeof(fetched));
            RcAddr mine = {qp->qp_num, me.lid, 0, 0}, target;
            ASSERT_TRUE(link.send_value(mine));
            ASSERT_TRUE(link.recv_value(&target));
            ASSERT_EQ(rc_connect(qp, target.qpn, target.lid), 0);
            Exp x;
            uint64_t posted = 0, done = 0;
            while (done < 2 * n) {
                while (posted < 2 * n && posted - done < 64) {
                    ibv_sge sge        = {(uintptr_t)&fetched[posted % 8], 8, mr->lkey};
                    ibv_exp_send_wr wr = {}, *bad;
                    wr.wr_id           = posted;
                    wr.sg_list         = &sge;
                    wr.num_sge         = 1;
                    wr.exp_send_flags  = IBV_EXP_SEND_SIGNALED;
                    if (posted % 2) {
                        wr.exp_opcode = IBV_EXP_WR_EXT_MASKED_ATOMIC_FETCH_AND_ADD;
                        wr.exp_send_flags |= IBV_EXP_SEND_EXT_ATOMIC_INLINE;
                        wr.ext_op.masked_atomics.log_arg_sz                       = 3;
                        wr.ext_op.masked_atomics.remote_addr                      = target.addr;
                        wr.ext_op.masked_atomics.rkey                             = target.rkey;
                        wr.ext_op.masked_atomics.wr_data.fetch_add.add_val        = 1;
                        wr.ext_op.masked_atomics.wr_data.fetch_add.field_boundary = 1ull << 63;
                    } else {
                        wr.exp_opcode            = IBV_EXP_WR_ATOMIC_FETCH_AND_ADD;
                        wr.wr.atomic.remote_addr = target.addr;
                        wr.wr.atomic.rkey        = target.rkey;
                        wr.wr.atomic.compare_add = 1;
                    }
                    ASSERT_EQ(x.post_send(qp, &wr, &bad), 0);
                    ++posted;
                }
                ibv_wc wc[16];
                int got = ibv_poll_cq(me.cq, 16, wc);
                ASSERT_GE(got, 0);
                for (int i = 0; i < got; ++i) {
                    ASSERT_EQ(wc[i].status, IBV_WC_SUCCESS) << ibv_wc_status_str(wc[i].status);
                }
                done += (uint64_t)got;
            }
            link.send("done");
            std::string bye;
            link.recv(&bye);
        });
    }
    setenv("QRV_SOFTDEV_FABRIC", fabric.c_str(), 1);
    RcProc me;
    me.open();
    /* The word shares its line with nothing the test writes. */
    alignas(64) static uint64_t word[8];
    ibv_mr *mr = me.reg(word, sizeof(word));
    for (int p = 0; p < 2; ++p) {
        RcAddr peer;
        ASSERT_TRUE(peers[p].link().recv_value(&peer));
        ibv_qp *qp = me.qp();
        ASSERT_EQ(rc_connect(qp, peer.qpn, peer.lid), 0);
        RcAddr mine = {qp->qp_num, me.lid, (uintptr_t)&word[0], mr->rkey};
        ASSERT_TRUE(peers[p].link().send_value(mine));
    }
    /* The CPU's own adds race the adapter's; nobody polls a CQ here. */
    for (uint64_t i = 0; i < n; ++i) {
        __atomic_fetch_add(&word[0], 1, __ATOMIC_SEQ_CST);
        if (i % 64 == 0) {
            sched_yield();
        }
    }
    for (int p = 0; p < 2; ++p) {
        std::string done;
        ASSERT_TRUE(peers[p].link().recv(&done));
        EXPECT_EQ(done, "done");
    }
    EXPECT_EQ(__atomic_load_n(&word[0], __ATOMIC_SEQ_CST), n + 2 * 2 * n);
    for (int p = 0; p < 2; ++p) {
        peers[p].link().send("bye");
        EXPECT_TRUE(peers[p].join());
    }
    me.close();
}

/*
 * A send waits at a peer without receives; the peer dies: the send fails with
 * retry exceeded once the (scaled) transport timeout finds the peer gone, and
 * the entry behind it flushes.
 */
TEST_F(SoftdevRcPeer, DeadPeerFailsOutstandingOperations)
{
    qrv_test::TwoProcess peer(60);
    peer.start([](qrv_test::PeerLink &link) {
        RcProc me;
        me.open();
        ibv_qp *qp  = me.qp();
        RcAddr mine = {qp->qp_num, me.lid, 0, 0}, other;
        ASSERT_TRUE(link.send_value(mine));
        ASSERT_TRUE(link.recv_value(&other));
        ASSERT_EQ(rc_connect(qp, other.qpn, other.lid), 0);
        link.send("connected");
        for (;;) {
            pause(); /* until killed; no receive is ever posted */
        }
    });
    RcProc me;
    me.open();
    ibv_qp *qp = me.qp();
    RcAddr peer_addr, mine = {qp->qp_num, me.lid, 0, 0};
    ASSERT_TRUE(peer.link().recv_value(&peer_addr));
    ASSERT_EQ(rc_connect(qp, peer_addr.qpn, peer_addr.lid), 0);
    ASSERT_TRUE(peer.link().send_value(mine));
    std::string said;
    ASSERT_TRUE(peer.link().recv(&said));
    static char buf[64];
    ibv_mr *mr = me.reg(buf, sizeof(buf));
    ASSERT_EQ(rc_post(qp, IBV_WR_SEND, buf, 8, mr->lkey, 0, 0, 1), 0);
    ASSERT_EQ(rc_post(qp, IBV_WR_SEND, buf, 8, mr->lkey, 0, 0, 2), 0);
    ibv_wc wc;
    EXPECT_FALSE(poll_one(me.cq, &wc, 30)) << "a live peer without receives is waited for";
    peer.kill_peer();
    ASSERT_TRUE(poll_one(me.cq, &wc));
    EXPECT_EQ(wc.wr_id, 1u);
    EXPECT_EQ(wc.status, IBV_WC_RETRY_EXC_ERR) << ibv_wc_status_str(wc.status);
    ASSERT_TRUE(poll_one(me.cq, &wc));
    EXPECT_EQ(wc.wr_id, 2u);
    EXPECT_EQ(wc.status, IBV_WC_WR_FLUSH_ERR);
    me.close();
}

/* Busy processes on every CPU the test may use, for as long as it lives. */
class Load {
public:
    explicit Load(int n)
    {
        for (int i = 0; i < n; ++i) {
            pid_t p = fork();
            if (p == 0) {
                alarm(120);
                for (;;) {
                    __asm__ volatile("" ::: "memory");
                }
            }
            if (p > 0) {
                pids_.push_back(p);
            }
        }
    }
    ~Load()
    {
        for (pid_t p : pids_) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
    }

private:
    std::vector<pid_t> pids_;
};

/*
 * Eager-RDMA style: the writer puts a message whose last byte is the round's
 * flag; the reader polls only that byte (no CQ), then finds every byte before
 * it of the same round. A 256 KiB message goes through the reader's engine,
 * a 4 KiB one is placed by the writer itself. QRV_SD_STRESS_ROUNDS sets the
 * rounds.
 */
class SoftdevRcFooter : public SoftdevRcPeer, public ::testing::WithParamInterface<size_t> {};

TEST_P(SoftdevRcFooter, LandsLastUnderLoad)
{
    const char *r    = getenv("QRV_SD_STRESS_ROUNDS");
    const int rounds = r ? atoi(r) : 20;
    const size_t len = GetParam();
    qrv_test::TwoProcess writer(120);
    writer.start([&](qrv_test::PeerLink &link) {
        RcProc me;
        me.open();
        ibv_qp *qp   = me.qp();
        uint8_t *src = (uint8_t *)aligned_alloc(4096, len);
        ibv_mr *mr   = me.reg(src, len);
        RcAddr mine  = {qp->qp_num, me.lid, 0, 0}, target;
        ASSERT_TRUE(link.send_value(mine));
        ASSERT_TRUE(link.recv_value(&target));
        RcAttrs a;
        a.mtu = IBV_MTU_4096;
        ASSERT_EQ(rc_connect(qp, target.qpn, target.lid, a), 0);
        for (int i = 1; i <= rounds; ++i) {
            memset(src, i, len);
            ASSERT_EQ(rc_post(qp, IBV_WR_RDMA_WRITE, src, (uint32_t)len, mr->lkey, target.addr,
                              target.rkey, i),
                      0);
            ibv_wc wc;
            ASSERT_TRUE(poll_one(me.cq, &wc));
            ASSERT_EQ(wc.status, IBV_WC_SUCCESS);
            std::string next;
            ASSERT_TRUE(link.recv(&next));
        }
        me.close();
        free(src);
    });
    RcProc me;
    me.open();
    uint8_t *dst = (uint8_t *)aligned_alloc(4096, len);
    memset(dst, 0, len);
    ibv_mr *mr = me.reg(dst, len);
    ibv_qp *qp = me.qp();
    RcAddr w;
    ASSERT_TRUE(writer.link().recv_value(&w));
    RcAttrs a;
    a.mtu = IBV_MTU_4096;
    ASSERT_EQ(rc_connect(qp, w.qpn, w.lid, a), 0);
    RcAddr mine = {qp->qp_num, me.lid, (uintptr_t)dst, mr->rkey};
    ASSERT_TRUE(writer.link().send_value(mine));
    Load load(2);
    uint8_t *flag = dst + len - 1;
    for (int i = 1; i <= rounds; ++i) {
        uint64_t end = now_ms() + 30000;
        while (__atomic_load_n(flag, __ATOMIC_ACQUIRE) != (uint8_t)i && now_ms() < end) {
            ;
        }
        ASSERT_EQ(__atomic_load_n(flag, __ATOMIC_ACQUIRE), (uint8_t)i)
            << "round " << i << " never landed";
        size_t bad = len;
        for (size_t k = 0; k < len && bad == len; ++k) {
            if (dst[k] != (uint8_t)i) {
                bad = k;
            }
        }
        ASSERT_EQ(bad, len) << "round " << i << ": byte " << bad << " still holds "
                            << (int)dst[bad];
        /* The reading is over before the next round may be placed: a call that
         * takes the device lock says so to the engine (and to ThreadSanitizer,
         * which does not see the other process's part of the handshake). */
        ibv_qp_attr qa;
        ibv_qp_init_attr qi;
        ASSERT_EQ(ibv_query_qp(qp, &qa, IBV_QP_STATE, &qi), 0);
        ASSERT_TRUE(writer.link().send("next"));
    }
    EXPECT_TRUE(writer.join());
    me.close();
    free(dst);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SoftdevRcFooter, ::testing::Values(256 * 1024, 4096),
                         [](const ::testing::TestParamInfo<size_t> &info) {
                             return info.param == 4096 ? std::string("Placed4KiB")
                                                       : std::string("Streamed256KiB");
                         });

} // namespace

namespace {

/* The target of the placement tests: registers a buffer (with the rights
 * given), connects one RC QP to the requester and hands its address over.
 * Between the steps of a test it only waits on the link: no verbs call. */
struct PlaceTarget {
    static constexpr size_t kLen = 4096;
    RcProc me;
    uint8_t *buf = nullptr;
    ibv_mr *mr   = nullptr;

    void open(qrv_test::PeerLink &link, int access, uint8_t fill)
    {
        me.open();
        buf = (uint8_t *)aligned_alloc(4096, kLen);
        memset(buf, fill, kLen);
        mr = ibv_reg_mr(me.pd, buf, kLen, access);
        ASSERT_NE(mr, nullptr);
        ibv_qp *qp  = me.qp();
        RcAddr mine = {qp->qp_num, me.lid, (uintptr_t)buf, mr->rkey}, peer;
        ASSERT_TRUE(link.send_value(mine));
        ASSERT_TRUE(link.recv_value(&peer));
        ASSERT_EQ(rc_connect(qp, peer.qpn, peer.lid), 0);
        ASSERT_TRUE(link.send("connected"));
    }

    /* The first byte not equal to v, or kLen. */
    size_t differs(uint8_t v) const
    {
        for (size_t i = 0; i < kLen; ++i) {
            if (__atomic_load_n(&buf[i], __ATOMIC_RELAXED) != v) {
                return i;
            }
        }
        return kLen;
    }

    ~PlaceTarget()
    {
        if (mr != nullptr) {
            ibv_dereg_mr(mr);
        }
        me.close();
        free(buf);
    }
};

/* The requester's side: connects to the target that the peer opened. */
struct PlaceRequester {
    RcProc me;
    ibv_qp *qp = nullptr;
    ibv_mr *mr = nullptr;
    RcAddr target{};
    alignas(64) uint8_t src[PlaceTarget::kLen];

    void connect(qrv_test::PeerLink &link)
    {
        me.open();
        qp = me.qp();
        mr = me.reg(src, sizeof(src));
        ASSERT_TRUE(link.recv_value(&target));
        RcAddr mine = {qp->qp_num, me.lid, 0, 0};
        ASSERT_TRUE(link.send_value(mine));
        ASSERT_EQ(rc_connect(qp, target.qpn, target.lid), 0);
        std::string said;
        ASSERT_TRUE(link.recv(&said));
    }

    /* One signalled write of len bytes of v at offset off; its completion. */
    ibv_wc_status write(uint8_t v, size_t off, uint32_t len, uint32_t rkey, uint64_t wr_id)
    {
        memset(src, v, len);
        EXPECT_EQ(rc_post(qp, IBV_WR_RDMA_WRITE, src, len, mr->lkey, target.addr + off, rkey,
                          wr_id),
                  0);
        ibv_wc wc;
        EXPECT_TRUE(poll_one(me.cq, &wc, 60000)) << "write " << wr_id << " never completed";
        EXPECT_EQ(wc.wr_id, wr_id);
        return wc.status;
    }
};

/*
 * A memory-polling target: the write lands, and completes, while the target
 * process (its engine thread too) is stopped; nothing of it calls verbs.
 */
TEST_F(SoftdevRcPeer, WriteLandsWhileTheTargetIsStopped)
{
    qrv_test::TwoProcess peer(120);
    peer.start([](qrv_test::PeerLink &link) {
        PlaceTarget t;
        t.open(link, IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE, 0);
        std::string go;
        ASSERT_TRUE(link.recv(&go)); /* stopped in here, and continued */
        EXPECT_EQ(t.buf[99], 0);
        EXPECT_EQ(t.buf[100], 0x5a);
        EXPECT_EQ(t.buf[100 + 999], 0x5a);
        EXPECT_EQ(t.buf[100 + 1000], 0);
        link.send("checked");
    });
    PlaceRequester r;
    r.connect(peer.link());
    ASSERT_EQ(kill(peer.pid(), SIGSTOP), 0);
    int st = 0;
    ASSERT_EQ(waitpid(peer.pid(), &st, WUNTRACED), peer.pid());
    ASSERT_TRUE(WIFSTOPPED(st));
    EXPECT_EQ(r.write(0x5a, 100, 1000, r.target.rkey, 1), IBV_WC_SUCCESS);
    ASSERT_EQ(kill(peer.pid(), SIGCONT), 0);
    ASSERT_TRUE(peer.link().send("look"));
    std::string said;
    ASSERT_TRUE(peer.link().recv(&said));
    EXPECT_TRUE(peer.join());
}

/*
 * Writes the target's responder refuses still fail as before, and place
 * nothing: a key deregistered, a range past the registration, a
 * registration without remote-write access.
 */
TEST_F(SoftdevRcPeer, RefusedWritesFailAndPlaceNothing)
{
    struct Case {
        const char *name;
        int access;
        bool dereg;
        size_t off;
    };
    const int all      = IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE;
    const Case cases[] = {
        {"key_deregistered", all, true, 0},
        {"past_the_registration", all, false, PlaceTarget::kLen - 4},
        {"no_remote_write", IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_READ, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qrv_test::TwoProcess peer(120);
        peer.start([&c](qrv_test::PeerLink &link) {
            PlaceTarget t;
            t.open(link, c.access, 0x11);
            if (c.dereg) {
                ASSERT_EQ(ibv_dereg_mr(t.mr), 0);
                t.mr = nullptr;
                link.send("deregistered");
            }
            std::string said;
            ASSERT_TRUE(link.recv(&said));
            EXPECT_EQ(t.differs(0x11), PlaceTarget::kLen) << c.name;
        });
        PlaceRequester r;
        r.connect(peer.link());
        std::string said;
        if (c.dereg) {
            ASSERT_TRUE(peer.link().recv(&said));
        }
        EXPECT_EQ(r.write(0x22, c.off, 8, r.target.rkey, 1), IBV_WC_REM_ACCESS_ERR);
        ASSERT_TRUE(peer.link().send("done"));
        EXPECT_TRUE(peer.join());
    }
}

/*
 * Deregistration in the middle of a stream of writes to a target that polls
 * only memory: once ibv_dereg_mr returned, nothing more lands (the target
 * fills the buffer then and finds the fill intact after the requester's
 * first refused write).
 */
TEST_F(SoftdevRcPeer, NothingLandsAfterDeregistrationReturns)
{
    qrv_test::TwoProcess peer(120);
    peer.start([](qrv_test::PeerLink &link) {
        PlaceTarget t;
        t.open(link, IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE, 0);
        /* Some writes have landed: the stream is under way. */
        uint64_t end = now_ms() + 60000;
        while (__atomic_load_n(&t.buf[0], __ATOMIC_ACQUIRE) < 8 && now_ms() < end) {
            sched_yield();
        }
        ASSERT_GE(__atomic_load_n(&t.buf[0], __ATOMIC_ACQUIRE), 8) << "no write landed";
        ASSERT_EQ(ibv_dereg_mr(t.mr), 0);
        t.mr = nullptr;
        memset(t.buf, 0xee, PlaceTarget::kLen);
        std::string said;
        ASSERT_TRUE(link.recv(&said));
        EXPECT_EQ(t.differs(0xee), PlaceTarget::kLen) << "a write landed after deregistration";
    });
    PlaceRequester r;
    r.connect(peer.link());
    ibv_wc_status status = IBV_WC_SUCCESS;
    uint64_t n           = 0;
    while (status == IBV_WC_SUCCESS && n < 10000000) {
        ++n;
        status = r.write((uint8_t)(n < 200 ? n : 200), 0, 256, r.target.rkey, n);
    }
    EXPECT_EQ(status, IBV_WC_REM_ACCESS_ERR) << "after " << n << " writes";
    ASSERT_TRUE(peer.link().send("stopped"));
    EXPECT_TRUE(peer.join());
}

/*
 * A write goes through the ring while the target polls its CQ, and is placed
 * by the requester while the target polls only memory: the path changes
 * within a stream (the target takes turns at both). Write i sets byte i of
 * the target: whenever the target sees a byte set, every byte before it is
 * set too.
 */
TEST_F(SoftdevRcPeer, WritesStayInOrderWhereTheirPathChanges)
{
    static constexpr uint64_t kWrites = PlaceTarget::kLen;
    static constexpr uint64_t kWindow = 128; /* writes in flight at most */
    qrv_test::TwoProcess peer(120);
    peer.start([](qrv_test::PeerLink &link) {
        PlaceTarget t;
        t.open(link, IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE, 0);
        size_t landed = 0, holes = 0; /* bytes [0, landed) are set */
        uint64_t looks = 0;
        auto look      = [&] {
            if (++looks / 256 % 2 == 1) {
                ibv_wc wc;
                ibv_poll_cq(t.me.cq, 1, &wc);
            }
            /* The highest byte set, then (read after it) those before it. */
            size_t top = landed;
            for (size_t i = std::min(landed + 2 * kWindow, kWrites); i-- > landed;) {
                if (__atomic_load_n(&t.buf[i], __ATOMIC_ACQUIRE) != 0) {
                    top = i + 1;
                    break;
                }
            }
            for (size_t i = landed; i < top; ++i) {
                holes += __atomic_load_n(&t.buf[i], __ATOMIC_RELAXED) == 0;
            }
            landed = top;
        };
        std::string said;
        ASSERT_TRUE(link.recv(&said, look));
        look();
        EXPECT_EQ(holes, 0u) << "a write was seen before one posted ahead of it";
        EXPECT_EQ(t.differs(1), PlaceTarget::kLen);
        link.send("checked");
    });
    PlaceRequester r;
    r.connect(peer.link());
    memset(r.src, 1, 1);
    uint64_t done = 0;
    auto reap     = [&] {
        ibv_wc wc;
        ASSERT_TRUE(poll_one(r.me.cq, &wc, 60000)) << "write " << done + 1 << " never completed";
        ASSERT_EQ(wc.status, IBV_WC_SUCCESS) << "write " << wc.wr_id;
        done = wc.wr_id;
    };
    for (uint64_t i = 1; i <= kWrites; ++i) {
        while (i - done > kWindow) {
            ASSERT_NO_FATAL_FAILURE(reap());
        }
        int flags = i % 16 == 0 || i == kWrites ? IBV_SEND_SIGNALED : 0;
        ASSERT_EQ(rc_post(r.qp, IBV_WR_RDMA_WRITE, r.src, 1, r.mr->lkey, r.target.addr + i - 1,
                          r.target.rkey, i, flags),
                  0);
    }
    while (done != kWrites) {
        ASSERT_NO_FATAL_FAILURE(reap());
    }
    /* How many took which path depends on the machine: shown, not checked. */
    RecordProperty("writes_placed", std::to_string(ctl("placed")));
    ASSERT_TRUE(peer.link().send("done"));
    std::string said;
    ASSERT_TRUE(peer.link().recv(&said));
    EXPECT_TRUE(peer.join());
}

/* A forked copy of the calling process that keeps its memory as it was at
 * the fork: its pid stands for one that went to another process with the
 * same layout. check() says whether its copy of buf still holds v. */
class Bystander {
public:
    Bystander(const uint8_t *buf, size_t len, uint8_t v)
    {
        if (pipe(go_) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            alarm(120);
            char c;
            ssize_t r = read(go_[0], &c, 1);
            size_t i  = 0;
            while (i < len && __atomic_load_n(&buf[i], __ATOMIC_RELAXED) == v) {
                ++i;
            }
            _exit(r == 1 && i == len ? 0 : 1);
        }
    }
    pid_t pid() const { return pid_; }
    bool check()
    {
        int st = 0;
        if (pid_ <= 0 || write(go_[1], "c", 1) != 1 || waitpid(pid_, &st, 0) != pid_) {
            return false;
        }
        pid_ = -1;
        return WIFEXITED(st) && WEXITSTATUS(st) == 0;
    }
    ~Bystander()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(go_[0]);
        close(go_[1]);
    }

private:
    int go_[2] = {-1, -1};
    pid_t pid_ = -1;
};

/*
 * Writes are placed by pid only into the process that published the target.
 * A publication that names a pid now another process's (a copy of the target
 * with the buffer at the same address) sends the write through the ring to
 * the target's engine, and the other process's memory stays untouched.
 */
TEST_F(SoftdevRcPeer, NoWriteIsPlacedIntoAnotherProcessUnderTheTargetsPid)
{
    qrv_test::TwoProcess peer(120);
    peer.start([](qrv_test::PeerLink &link) {
        PlaceTarget t;
        t.open(link, IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE, 0);
        std::string said;
        ASSERT_TRUE(link.recv(&said));
        ASSERT_EQ(t.differs(0x11), PlaceTarget::kLen);
        Bystander other(t.buf, PlaceTarget::kLen, 0x11);
        ASSERT_GT(other.pid(), 0);
        ASSERT_EQ(ctl(("publish_pid " + std::to_string(other.pid())).c_str()), 0);
        ASSERT_TRUE(link.send("forged"));
        ASSERT_TRUE(link.recv(&said));
        /* The ring's writes land through the engine: poll memory only. */
        uint64_t end = now_ms() + 60000;
        while (t.differs(0x22) != PlaceTarget::kLen && now_ms() < end) {
            sched_yield();
        }
        EXPECT_EQ(t.differs(0x22), PlaceTarget::kLen) << "the write never reached the target";
        EXPECT_EQ(ctl("publish_pid 0"), 0);
        EXPECT_TRUE(other.check()) << "the write landed in the other process";
        link.send("checked");
    });
    PlaceRequester r;
    r.connect(peer.link());
    /* Placed, while the publication is the target's own. */
    long placed = ctl("placed");
    ASSERT_EQ(r.write(0x11, 0, PlaceTarget::kLen, r.target.rkey, 1), IBV_WC_SUCCESS);
    ASSERT_EQ(ctl("placed"), placed + 1) << "the first write was not placed by the requester";
    ASSERT_TRUE(peer.link().send("written"));
    std::string said;
    ASSERT_TRUE(peer.link().recv(&said));
    EXPECT_EQ(r.write(0x22, 0, PlaceTarget::kLen, r.target.rkey, 2), IBV_WC_SUCCESS);
    EXPECT_EQ(ctl("placed"), placed + 1);
    ASSERT_TRUE(peer.link().send("written"));
    ASSERT_TRUE(peer.link().recv(&said));
    EXPECT_TRUE(peer.join());
}

} // namespace
