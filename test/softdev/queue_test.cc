/*
 * softdev work queues as a hardware driver keeps them: a completion names the
 * request it completes even when the slot was reused, completions of a
 * queue pair's earlier life never surface, empty gather and scatter entries
 * are skipped, queue sizes stay within what the doorbell counters tell apart,
 * and a protection domain in use stays.
 */
#include "sd_test_util.h"

#include <functional>

using namespace sdtest;

namespace {

// Each test gets a registered 4 KiB send buffer, a registered 4 KiB receive buffer and the address
// handle from ah_to_self, which every send in this fixture uses whichever queue pair it targets.
class SoftdevQueue : public SoftdevFixture {
protected:
    char sbuf[4096] = {};
    char rbuf[4096] = {};
    ibv_mr *smr = nullptr, *rmr = nullptr;
    ibv_ah *ah = nullptr;

    void SetUp() override
    {
        SoftdevFixture::SetUp();
        smr = reg(sbuf, sizeof(sbuf));
        rmr = reg(rbuf, sizeof(rbuf));
        ah  = ah_to_self();
    }

    /* A UD queue pair in RTS with the given queue depths and CQs. */
    ibv_qp *make_qp(ibv_cq *scq, ibv_cq *rcq, uint32_t send_wr, uint32_t recv_wr,
                    ibv_srq *srq = nullptr)
    {
        ibv_qp_init_attr ia = {};
        ia.send_cq          = scq;
        ia.recv_cq          = rcq;
        ia.srq              = srq;
        ia.qp_type          = IBV_QPT_UD;
        ia.cap.max_send_wr  = send_wr;
        ia.cap.max_recv_wr  = recv_wr;
        ia.cap.max_send_sge = ia.cap.max_recv_sge = 1;
        ibv_qp *qp                                = ibv_create_qp(pd, &ia);
        EXPECT_NE(qp, nullptr);
        if (qp != nullptr) {
            // Only the send depth is checked for being granted exactly: the one-entry scenarios
            // need a second post to find the ring full, and a rounded-up depth would hide that.
            EXPECT_EQ(ia.cap.max_send_wr, send_wr);
            EXPECT_EQ(to_rts(qp), 0);
        }
        // Recorded in qps, the list the fixture tears down, even when the create failed.
        qps.push_back(UdQp{nullptr, qp, nullptr});
        return qp;
    }

    ibv_cq *make_cq(int n = 64)
    {
        ibv_cq *cq = ibv_create_cq(ctx, n, nullptr, nullptr, 0);
        EXPECT_NE(cq, nullptr);
        qps.push_back(UdQp{cq, nullptr, nullptr}); /* destroyed after later queue pairs */
        return cq;
    }

    // Sends 8 bytes from the start of sbuf to to's queue pair number and returns post_send's
    // result, which the scenarios compare with 0 or ENOMEM.
    int send_to(ibv_qp *from, ibv_qp *to, uint64_t wr_id)
    {
        return post_send(from, ah, to->qp_num, smr, sbuf, 8, wr_id);
    }

    /* The wr_ids of every completion a CQ yields before it stays empty a while. */
    static std::vector<uint64_t> drain(ibv_cq *cq, size_t expect)
    {
        std::vector<uint64_t> ids;
        ibv_wc wc;
        // Takes up to expect completions; a failed one is recorded as ~0 so that it can match no
        // expected wr_id.
        while (ids.size() < expect && poll_one(cq, &wc)) {
            ids.push_back(wc.status == IBV_WC_SUCCESS ? wc.wr_id : ~0ull);
        }
        // Polls without waiting and appends every further completion whatever its status, so an
        // extra or resurfacing entry lengthens the result and breaks the comparison.
        while (ibv_poll_cq(cq, 1, &wc) == 1) { /* and nothing more */
            ids.push_back(wc.wr_id);
        }
        return ids;
    }
};

// One scenario: a display name, a captureless function that runs it on the fixture, and the wr_ids
// it must return in order.
struct WrIdCase {
    const char *name;
    /* Runs the scenario; returns the wr_ids the CQ of interest reported. */
    std::vector<uint64_t> (*run)(class SoftdevWrId *t);
    std::vector<uint64_t> expected;
};

[[maybe_unused]] void PrintTo(const WrIdCase &c, std::ostream *os)
{
    *os << c.name;
}

// The scenarios are public so the case lambdas, which only get a pointer to the fixture, can call
// them.
class SoftdevWrId : public SoftdevQueue, public ::testing::WithParamInterface<WrIdCase> {
public:
    /* A one-entry send queue: 111 is executed, the slot waits for its poll. */
    std::vector<uint64_t> send_slot_reused()
    {
        // rcv never sends, so scq holds only snd's completions; rcv's four-deep receive queue
        // takes the single receive.
        ibv_cq *scq = make_cq(), *rcq = make_cq();
        ibv_qp *snd = make_qp(scq, rcq, 1, 1), *rcv = make_qp(scq, rcq, 1, 4);
        EXPECT_EQ(post_recv(rcv, rmr, rbuf, 64, 1), 0);
        EXPECT_EQ(send_to(snd, rcv, 111), 0);
        ibv_wc wc;
        EXPECT_TRUE(poll_one(rcq, &wc)) << "the datagram went out";
        EXPECT_EQ(send_to(snd, rcv, 222), ENOMEM) << "the slot is freed by the poll";
        // Polling 111's completion frees the single send slot; 222 then reuses it and must still
        // complete as 222, giving {111, 222}.
        std::vector<uint64_t> ids = drain(scq, 1);
        EXPECT_EQ(send_to(snd, rcv, 222), 0);
        for (uint64_t id : drain(scq, 1)) {
            ids.push_back(id);
        }
        return ids;
    }

    /* A one-entry receive queue: its entry is consumed, then posted again. */
    std::vector<uint64_t> recv_slot_reused()
    {
        ibv_cq *scq = make_cq(), *rcq = make_cq();
        ibv_qp *snd = make_qp(scq, rcq, 4, 1), *rcv = make_qp(scq, rcq, 1, 1);
        EXPECT_EQ(post_recv(rcv, rmr, rbuf, 64, 111), 0);
        EXPECT_EQ(send_to(snd, rcv, 1), 0);
        // Only snd's send with wr_id 1 is on scq, because rcv posts no sends.
        EXPECT_EQ(drain(scq, 1), std::vector<uint64_t>{1});
        EXPECT_EQ(post_recv(rcv, rmr, rbuf, 64, 222), ENOMEM) << "the slot is freed by the poll";
        // 111 was consumed by the arrival, but its completion still sits on rcq, so the receive
        // slot stays taken until this drain polls it.
        std::vector<uint64_t> ids = drain(rcq, 1);
        EXPECT_EQ(post_recv(rcv, rmr, rbuf, 64, 222), 0);
        EXPECT_EQ(send_to(snd, rcv, 2), 0);
        for (uint64_t id : drain(rcq, 1)) {
            ids.push_back(id);
        }
        return ids;
    }

    /* A one-entry SRQ: its slot is free at consumption, the completion keeps 111. */
    std::vector<uint64_t> srq_slot_reused()
    {
        ibv_srq *srq = create_srq(pd, 1);
        EXPECT_NE(srq, nullptr);
        ibv_cq *scq = make_cq(), *rcq = make_cq();
        ibv_qp *snd = make_qp(scq, rcq, 4, 1), *rcv = make_qp(scq, rcq, 1, 0, srq);
        // Attaching srq to rcv's qps entry hands it to the same teardown as the queue pair.
        qps.back().srq = srq;
        auto post_srq  = [&](uint64_t id) { return post_srq_recv(srq, rmr, rbuf, 64, id); };
        EXPECT_EQ(post_srq(111), 0);
        EXPECT_EQ(send_to(snd, rcv, 1), 0);
        EXPECT_EQ(drain(scq, 1), std::vector<uint64_t>{1});
        // Unlike the plain receive queue, the SRQ accepts 222 while 111's completion is unpolled,
        // because its slot is released when the datagram consumes it.
        EXPECT_EQ(post_srq(222), 0);
        EXPECT_EQ(send_to(snd, rcv, 2), 0);
        EXPECT_EQ(drain(scq, 1), std::vector<uint64_t>{2});
        // Both receive completions are polled only now; the first must still report 111 although
        // its slot already holds 222.
        return drain(rcq, 2);
    }

    /* Flushed receives are not polled; after RESET and RTS a new one arrives. */
    std::vector<uint64_t> flush_reset_repost()
    {
        // One CQ for both directions, so drain sees flushes, sends and receives alike.
        ibv_cq *cq = make_cq();
        ibv_qp *qp = make_qp(cq, cq, 4, 4);
        for (uint64_t id = 1; id <= 3; ++id) {
            EXPECT_EQ(post_recv(qp, rmr, rbuf, 64, id), 0);
        }
        ibv_qp_attr a = {};
        a.qp_state    = IBV_QPS_ERR;
        // ERR flushes receives 1 to 3; RESET follows, after which none of those flush completions
        // may be polled.
        EXPECT_EQ(ibv_modify_qp(qp, &a, IBV_QP_STATE), 0);
        a.qp_state = IBV_QPS_RESET;
        EXPECT_EQ(ibv_modify_qp(qp, &a, IBV_QP_STATE), 0);
        EXPECT_EQ(to_rts(qp), 0);
        EXPECT_EQ(post_recv(qp, rmr, rbuf, 64, 7), 0);
        // A datagram to itself; since drain must return exactly {7}, neither the old flushes nor a
        // completion for this send may appear on cq.
        EXPECT_EQ(post_send(qp, ah, qp->qp_num, smr, sbuf, 8, 8, 0), 0);
        return drain(cq, 1);
    }

    /* A destroyed queue pair's completions go with it; its neighbour's stay. */
    std::vector<uint64_t> destroy_unpolled()
    {
        // snd uses scq for both directions, and stays and gone receive into rcq, so rcq holds only
        // their arrivals.
        ibv_cq *scq = make_cq(), *rcq = make_cq();
        ibv_qp *snd   = make_qp(scq, scq, 4, 1);
        ibv_qp *stays = make_qp(scq, rcq, 4, 4), *gone = make_qp(scq, rcq, 4, 4);
        EXPECT_EQ(post_recv(stays, rmr, rbuf, 64, 9), 0);
        EXPECT_EQ(post_recv(gone, rmr, rbuf + 64, 64, 5), 0);
        EXPECT_EQ(send_to(snd, stays, 1), 0);
        EXPECT_EQ(send_to(snd, gone, 2), 0);
        EXPECT_EQ(drain(scq, 2).size(), 2u);
        /* Polled in order: the neighbour's arrival first; gone's stays unpolled. */
        ibv_wc wc;
        EXPECT_TRUE(poll_one(rcq, &wc));
        std::vector<uint64_t> ids = {wc.wr_id};
        // gone is destroyed while its completion for receive 5 is still on rcq.
        EXPECT_EQ(ibv_destroy_qp(gone), 0);
        // Cleared in qps so teardown does not destroy it a second time.
        for (UdQp &q : qps) {
            if (q.qp == gone) {
                q.qp = nullptr;
            }
        }
        EXPECT_EQ(post_recv(stays, rmr, rbuf, 64, 10), 0);
        // The arrival at stays must be the next and only entry on rcq; drain's second loop would
        // catch gone's 5 if it came back.
        EXPECT_EQ(send_to(snd, stays, 3), 0);
        EXPECT_EQ(drain(scq, 1).size(), 1u);
        for (uint64_t id : drain(rcq, 1)) {
            ids.push_back(id);
        }
        return ids;
    }
};

TEST_P(SoftdevWrId, CompletionCarriesTheRightWrId)
{
    EXPECT_EQ(GetParam().run(this), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SoftdevWrId,
    ::testing::Values(
        WrIdCase{"send_slot_reused_before_poll",
                 [](SoftdevWrId *t) { return t->send_slot_reused(); },
                 {111, 222}},
        WrIdCase{"recv_slot_reused_before_poll",
                 [](SoftdevWrId *t) { return t->recv_slot_reused(); },
                 {111, 222}},
        WrIdCase{"srq_slot_reused_before_poll",
                 [](SoftdevWrId *t) { return t->srq_slot_reused(); },
                 {111, 222}},
        WrIdCase{"flush_then_reset_then_repost",
                 [](SoftdevWrId *t) { return t->flush_reset_repost(); },
                 {7}},
        /* gone's 5 must not come back (as wr_id 0) between the neighbour's 9 and 10. */
        WrIdCase{"destroy_with_unpolled_entries",
                 [](SoftdevWrId *t) { return t->destroy_unpolled(); },
                 {9, 10}}),
    [](const ::testing::TestParamInfo<WrIdCase> &i) { return std::string(i.param.name); });

/* Empty gather and scatter entries are skipped: a zero-byte send, a byte split
 * over entries, a receive that starts with an empty entry. */
TEST_F(SoftdevQueue, ZeroLengthEntriesAreSkipped)
{
    ibv_cq *cq = make_cq();
    ibv_qp *qp = create_ud_qp(pd, cq, 8, 8, 3);
    ASSERT_NE(qp, nullptr);
    qps.push_back(UdQp{nullptr, qp, nullptr});
    ASSERT_EQ(to_rts(qp), 0);
    sbuf[0] = 'z';
    // Receive i has an empty first entry, 40 header bytes at rbuf+256*i and 64 payload bytes at
    // rbuf+256*i+64; for i = 1 the payload starts at byte 320.
    for (int i = 0; i < 3; ++i) {
        /* empty, 40 bytes of header, the rest */
        ibv_sge r[3]    = {{(uintptr_t)rbuf, 0, rmr->lkey},
                           {(uintptr_t)(rbuf + 256 * i), 40, rmr->lkey},
                           {(uintptr_t)(rbuf + 256 * i + 64), 64, rmr->lkey}};
        ibv_recv_wr rwr = {}, *rbad;
        rwr.wr_id       = 100 + i;
        rwr.sg_list     = r;
        rwr.num_sge     = 3;
        ASSERT_EQ(ibv_post_recv(qp, &rwr, &rbad), 0);
    }
    // Per send: its entries, how many are used, extra flags, and the payload bytes it must
    // deliver, 0 for the first and 1 for the split and the inline send.
    struct {
        ibv_sge sge[3];
        int n;
        int flags;
        uint32_t len;
    } sends[] = {
        {{{(uintptr_t)sbuf, 0, smr->lkey}}, 1, 0, 0}, /* zero bytes */
        {{{(uintptr_t)sbuf, 0, smr->lkey},
          {(uintptr_t)sbuf, 1, smr->lkey},
          {(uintptr_t)sbuf, 0, smr->lkey}},
         3,
         0,
         1}, /* one byte, split */
        {{{(uintptr_t)sbuf, 0, smr->lkey}, {(uintptr_t)sbuf, 1, smr->lkey}}, 2, IBV_SEND_INLINE, 1},
    };
    for (int i = 0; i < 3; ++i) {
        ibv_send_wr wr       = {}, *bad;
        wr.wr_id             = i;
        wr.sg_list           = sends[i].sge;
        wr.num_sge           = sends[i].n;
        wr.opcode            = IBV_WR_SEND;
        wr.send_flags        = IBV_SEND_SIGNALED | sends[i].flags;
        wr.wr.ud.ah          = ah;
        wr.wr.ud.remote_qpn  = qp->qp_num;
        wr.wr.ud.remote_qkey = kQkey;
        ASSERT_EQ(ibv_post_send(qp, &wr, &bad), 0);
    }
    int sent = 0, got = 0;
    ibv_wc wc;
    while (sent + got < 6 && poll_one(cq, &wc)) {
        ASSERT_EQ(wc.status, IBV_WC_SUCCESS) << ibv_wc_status_str(wc.status) << " wr " << wc.wr_id;
        if (wc.opcode == IBV_WC_RECV) {
            // Receives are matched to sends by arrival order, so the datagrams must arrive in
            // posting order; byte_len includes the 40 header bytes, 41 for a one-byte send.
            EXPECT_EQ(wc.byte_len, 40 + sends[got].len);
            // A zero-byte send places nothing, so only nonempty ones are checked for 'z', at the
            // payload offset of the receive's own wr_id.
            if (sends[got].len) {
                EXPECT_EQ(rbuf[256 * (wc.wr_id - 100) + 64], 'z');
            }
            ++got;
        } else {
            ++sent;
        }
    }
    EXPECT_EQ(sent, 3);
    EXPECT_EQ(got, 3);
    ibv_qp_attr a;
    ibv_qp_init_attr qi;
    // The empty entries must not have moved the queue pair out of RTS.
    ASSERT_EQ(ibv_query_qp(qp, &a, IBV_QP_STATE, &qi), 0);
    EXPECT_EQ(a.qp_state, IBV_QPS_RTS);
}

/* A send ring beyond what the 16-bit doorbell counter tells apart is refused;
 * the largest one carries a chain that fills it, every completion intact. */
TEST_F(SoftdevQueue, SendQueueFitsTheDoorbellCounter)
{
    ibv_cq *cq          = make_cq(16384);
    ibv_qp_init_attr ia = {};
    ia.send_cq = ia.recv_cq = cq;
    ia.qp_type              = IBV_QPT_UD;
    ia.cap.max_recv_wr      = 1;
    ia.cap.max_send_sge = ia.cap.max_recv_sge = 1;
    ia.cap.max_inline_data                    = 128; /* four blocks per entry */
    ia.cap.max_send_wr                        = 16384;
    errno                                     = 0;
    // Clearing errno first makes the EINVAL check refer to this create; 16384 entries must be
    // refused outright, not reduced.
    EXPECT_EQ(ibv_create_qp(pd, &ia), nullptr) << "65536 blocks";
    EXPECT_EQ(errno, EINVAL);

    ia.cap.max_send_wr = 8192;
    ibv_qp *qp         = ibv_create_qp(pd, &ia);
    ASSERT_NE(qp, nullptr);
    qps.push_back(UdQp{nullptr, qp, nullptr});
    // The depth must be granted unrounded, so n is exactly 8192 and a chain of n entries fills the
    // ring.
    ASSERT_EQ(ia.cap.max_send_wr, 8192u);
    ASSERT_EQ(to_rts(qp), 0);
    const uint32_t n = ia.cap.max_send_wr;
    std::vector<ibv_send_wr> wr(n);
    ibv_sge sge = {(uintptr_t)sbuf, 128,
                   smr->lkey}; /* four blocks each: the chain fills the ring */
    for (uint32_t i = 0; i < n; ++i) {
        wr[i]                   = {};
        wr[i].wr_id             = i;
        wr[i].sg_list           = &sge;
        wr[i].num_sge           = 1;
        wr[i].opcode            = IBV_WR_SEND;
        wr[i].send_flags        = IBV_SEND_SIGNALED | IBV_SEND_INLINE;
        wr[i].wr.ud.ah          = ah;
        wr[i].wr.ud.remote_qpn  = 1; /* nobody: dropped at the fabric */
        wr[i].wr.ud.remote_qkey = kQkey;
        wr[i].next              = i + 1 < n ? &wr[i + 1] : nullptr;
    }
    ibv_send_wr *bad = nullptr;
    ASSERT_EQ(ibv_post_send(qp, wr.data(), &bad), 0);
    // One more entry, unlinked from the chain, must be refused while nothing has been polled.
    ibv_send_wr one = wr[0];
    one.next        = nullptr;
    EXPECT_EQ(ibv_post_send(qp, &one, &bad), ENOMEM) << "the ring is full until polled";
    uint64_t next = 0;
    ibv_wc wc[64];
    uint64_t end = now_ms() + 30000;
    while (next < n && now_ms() < end) {
        int k = ibv_poll_cq(cq, 64, wc);
        ASSERT_GE(k, 0);
        // i and next advance together: wr_ids must come back 0, 1, 2 and on in posting order, all
        // successful although every datagram goes to nobody; if the thirty-second deadline passes,
        // the final check fails.
        for (int i = 0; i < k; ++i, ++next) {
            ASSERT_EQ(wc[i].status, IBV_WC_SUCCESS);
            ASSERT_EQ(wc[i].wr_id, next);
        }
    }
    EXPECT_EQ(next, n);
}

// make builds one object on the domain it is given and stores in undo the calls that destroy it.
struct PdUser {
    const char *name;
    std::function<void(ibv_pd *pd, ibv_context *ctx, std::function<void()> *undo)> make;
};

[[maybe_unused]] void PrintTo(const PdUser &u, std::ostream *os)
{
    *os << u.name;
}

class SoftdevPdBusy : public SoftdevFixture, public ::testing::WithParamInterface<PdUser> {};

/* A domain that still has objects is kept (EBUSY); it goes once they are gone. */
TEST_P(SoftdevPdBusy, DeallocOfADomainInUseIsRefused)
{
    ibv_pd *p = ibv_alloc_pd(ctx);
    ASSERT_NE(p, nullptr);
    std::function<void()> undo;
    GetParam().make(p, ctx, &undo);
    // Refused while one object still uses the domain; the domain must survive the refusal, since
    // the second dealloc after undo has to succeed.
    EXPECT_EQ(ibv_dealloc_pd(p), EBUSY);
    undo();
    EXPECT_EQ(ibv_dealloc_pd(p), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Objects, SoftdevPdBusy,
    ::testing::Values(PdUser{"queue_pair",
                             [](ibv_pd *pd, ibv_context *ctx, std::function<void()> *undo) {
                                 // The queue pair needs a CQ; undo destroys the queue pair before
                                 // that CQ, and [=] copies both pointers so undo works after make
                                 // returns.
                                 ibv_cq *cq = ibv_create_cq(ctx, 4, nullptr, nullptr, 0);
                                 ibv_qp *qp = create_ud_qp(pd, cq, 1, 1);
                                 ASSERT_NE(qp, nullptr);
                                 *undo = [=] {
                                     ibv_destroy_qp(qp);
                                     ibv_destroy_cq(cq);
                                 };
                             }},
                      PdUser{"registration",
                             [](ibv_pd *pd, ibv_context *, std::function<void()> *undo) {
                                 // Static so the buffer outlives make while the registration holds
                                 // it.
                                 static char buf[64];
                                 ibv_mr *mr = ibv_reg_mr(pd, buf, sizeof(buf),
                                                         IBV_ACCESS_LOCAL_WRITE);
                                 ASSERT_NE(mr, nullptr);
                                 *undo = [=] { ibv_dereg_mr(mr); };
                             }},
                      PdUser{"address_handle",
                             [](ibv_pd *pd, ibv_context *, std::function<void()> *undo) {
                                 ibv_ah_attr aa = {};
                                 aa.port_num    = 1;
                                 aa.dlid        = 1;
                                 ibv_ah *ah     = ibv_create_ah(pd, &aa);
                                 ASSERT_NE(ah, nullptr);
                                 *undo = [=] { ibv_destroy_ah(ah); };
                             }},
                      PdUser{"shared_receive_queue",
                             [](ibv_pd *pd, ibv_context *, std::function<void()> *undo) {
                                 ibv_srq *srq = create_srq(pd, 4);
                                 ASSERT_NE(srq, nullptr);
                                 *undo = [=] { ibv_destroy_srq(srq); };
                             }}),
    [](const ::testing::TestParamInfo<PdUser> &i) { return std::string(i.param.name); });

} // namespace
