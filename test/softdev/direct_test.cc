/*
 * softdev direct access: entries written straight into the queues (no verbs
 * call) are executed and completed by owner bit; malformed entries complete
 * with syndrome 2; compressed receive groups wrap around the completion ring.
 */
#include "qrv/comp/ib/trv5/trv5_exp.h"
#include "sd_test_util.h"

#include <arpa/inet.h>
#include <endian.h>

using namespace sdtest;

namespace {

// Drives softdev's queues the way a direct driver does, with no verbs call on the data path.
// DirectFns resolves three exported helpers from the loaded verbs library, which hand each test
// the raw send and receive rings, the doorbell record and the completion ring. write_send and
// ring_doorbell produce send entries by hand, and CqReader consumes completions by checking the
// owner parity and the invalid-opcode marker. After each take the tests report the reader's ci
// back through update_ci before the ring is reused. Parameterised suites cover malformed send
// entries and compressed receive groups at many ring positions.
struct DirectFns {
    ibv_trv5_exp_get_qp_info_func_t qp_info;
    ibv_trv5_exp_get_cq_info_func_t cq_info;
    ibv_trv5_exp_update_cq_ci_func_t update_ci;
};

/* Resolved the way the library binds them: from the already loaded verbs library. */
DirectFns direct_fns()
{
    // RTLD_NOLOAD returns a handle only if libibverbs.so.1 is already loaded, so otherwise every
    // field stays null and SetUp's assertion fails. dlclose only drops the reference taken here,
    // so the symbol pointers stay usable while the library remains loaded.
    void *h     = dlopen("libibverbs.so.1", RTLD_NOW | RTLD_NOLOAD);
    DirectFns f = {};
    if (h) {
        f.qp_info   = (ibv_trv5_exp_get_qp_info_func_t)dlsym(h, "ibv_trv5_exp_get_qp_info");
        f.cq_info   = (ibv_trv5_exp_get_cq_info_func_t)dlsym(h, "ibv_trv5_exp_get_cq_info");
        f.update_ci = (ibv_trv5_exp_update_cq_ci_func_t)dlsym(h, "ibv_trv5_exp_update_cq_ci");
        dlclose(h);
    }
    return f;
}

/* A direct consumer of one completion ring, as the direct driver reads it. */
struct CqReader {
    // Filled by cq_info. ci is a free-running consumer index that is never masked; its cqe_cnt bit
    // gives the pass parity that owned() expects.
    ibv_trv5_cq_info info;
    uint32_t ci = 0;

    trv5_cqe64 *entry(uint32_t i)
    {
        // Masking with cqe_cnt - 1 needs cqe_cnt to be a power of two; with 32 entries, i = 33
        // gives slot 1. The 64-byte completion sits at the end of each slot, so with 128-byte
        // entries it starts 64 bytes in.
        uint8_t *e = (uint8_t *)info.buf + (size_t)(i & (info.cqe_cnt - 1)) * info.cqe_size;
        return (trv5_cqe64 *)(e + info.cqe_size - 64);
    }
    bool owned(uint32_t i)
    {
        // The acquire load makes the fields read after ownership is seen the ones written before
        // it. Owned means the owner bit matches the pass (0 while i < cqe_cnt, 1 on the next pass)
        // and the opcode is not the invalid marker that take leaves in group slots.
        uint8_t op_own = __atomic_load_n(&entry(i)->op_own, __ATOMIC_ACQUIRE);
        return (op_own & TRV5_CQE_OWNER_MASK) == !!(i & info.cqe_cnt) &&
               (op_own >> 4) != TRV5_CQE_INVALID;
    }
    /* Waits for the entry at ci; false on timeout. */
    bool wait(unsigned timeout_ms = 10000)
    {
        // Spins without sleeping, so a stalled engine costs up to timeout_ms of CPU.
        uint64_t end = now_ms() + timeout_ms;
        while (!owned(ci)) {
            if (now_ms() > end) {
                return false;
            }
        }
        return true;
    }
    /* Takes one entry or one compressed group; returns the byte counts it stands for. */
    std::vector<uint32_t> take(uint8_t *opcode, bool *compressed)
    {
        trv5_cqe64 *e = entry(ci);
        std::vector<uint32_t> lens;
        *opcode     = e->op_own >> 4;
        *compressed = (e->op_own & TRV5_CQE_FORMAT_MASK) == TRV5_CQE_FORMAT_COMPRESSED;
        if (!*compressed) {
            lens.push_back(be32toh(e->byte_cnt));
            ++ci;
            return lens;
        }
        // In a compressed title, byte_cnt holds the number of completions in the group. Mini
        // entries are packed 8 per block: block 0 is in the slot after the title and block k > 0
        // is at ci + 8k. For n = 10, block 0 at ci+1 gives entries 0..7 and block 1 at ci+8 gives
        // entries 8..9.
        uint32_t n = be32toh(e->byte_cnt);
        for (uint32_t k = 0; k * 8 < n; ++k) {
            auto *mini = (trv5_mini_cqe8 *)entry(ci + (k == 0 ? 1 : 8 * k));
            for (uint32_t j = 0; j < 8 && k * 8 + j < n; ++j) {
                lens.push_back(be32toh(mini[j].byte_cnt));
            }
        }
        // Slots ci+1..ci+n-1 get the invalid marker so owned() cannot take a leftover mini block
        // for a fresh completion. ci then advances by n, one slot per completion, even though
        // fewer blocks hold them.
        for (uint32_t j = 1; j < n; ++j) {
            entry(ci + j)->op_own = TRV5_CQE_OP_OWN_INVALID;
        }
        ci += n;
        return lens;
    }
};

class SoftdevDirect : public SoftdevFixture {
protected:
    DirectFns fn;
    char sbuf[4096]      = {};
    // 64 KiB is 64 receive slices of 1024 bytes, which the compressed test posts all at once.
    char rbuf[64 * 1024] = {};
    ibv_mr *smr = nullptr, *rmr = nullptr;

    void SetUp() override
    {
        SoftdevFixture::SetUp();
        // An ASSERT in SetUp ends the test before its body runs when any helper is missing.
        fn = direct_fns();
        ASSERT_TRUE(fn.qp_info && fn.cq_info && fn.update_ci);
        smr = reg(sbuf, sizeof(sbuf));
        rmr = reg(rbuf, sizeof(rbuf));
    }
};

/* Writes one inline datagram entry at producer index pi; returns the new index. */
uint32_t write_send(const ibv_trv5_qp_info &qi, uint32_t pi, ibv_ah *ah, uint32_t dqpn,
                    const void *data, uint32_t len, bool signaled)
{
    // The ring size in bytes assumes a 64-byte send stride, which the first test checks. ds counts
    // 16-byte units: 4 for the control segment and address vector, plus the 4-byte inline header
    // and the data, rounded up. For len 100, (4+100+15)/16 = 7, so ds = 11, which is 176 bytes or
    // 3 blocks. The 512-byte staging buffer caps len at 444.
    uint32_t ring          = qi.sq.wqe_cnt * 64;
    uint8_t *buf           = (uint8_t *)qi.sq.buf;
    uint8_t entry[512]     = {};
    uint32_t ds            = 4 + (4 + len + 15) / 16;
    auto *ctrl             = (trv5_wqe_ctrl_seg *)entry;
    // The low 16 bits of pi go in bits 8..23 and the opcode in the low byte; the
    // index_not_position case breaks exactly this field.
    ctrl->opmod_idx_opcode = htobe32(((pi & 0xffff) << 8) | TRV5_OPCODE_SEND);
    // The QPN sits above an 8-bit field whose low bits hold ds. The other_qpn and ds cases corrupt
    // these two parts separately.
    ctrl->qpn_ds           = htobe32(qi.qpn << 8 | ds);
    ctrl->fm_ce_se         = signaled ? TRV5_WQE_CTRL_CQ_UPDATE : 0;
    auto *av               = (trv5_wqe_av *)(entry + 16);
    memcpy(av, ah + 1, sizeof(*av)); /* the driver's vector right behind ibv_ah */
    // The copied vector gets the test qkey and the destination QPN. The extended-AV flag is set
    // here, and the extended_av_bit_clear case shows an entry without it is refused.
    av->base.key.qkey.qkey = htobe32(kQkey);
    av->base.dqp_dct       = htobe32(dqpn | TRV5_EXTENDED_UD_AV);
    // The inline header at byte 64 carries the length with the inline flag, and the data follows
    // it directly.
    uint32_t inl           = htobe32(len | TRV5_INLINE_SEG);
    memcpy(entry + 64, &inl, 4);
    memcpy(entry + 68, data, len);
    // Bytes are copied one at a time modulo the ring, so an entry starting in the last block
    // continues at the ring's start. A 176-byte entry at the last block puts bytes 64..175 at
    // offsets 0..111.
    uint32_t bytes = ds * 16, pos = (pi % qi.sq.wqe_cnt) * 64;
    for (uint32_t i = 0; i < bytes; ++i) {
        buf[(pos + i) % ring] = entry[i];
    }
    // pi advances by whole blocks (3 for len 100) and is never masked, so it keeps counting past
    // wqe_cnt.
    return pi + (bytes + 63) / 64;
}

void ring_doorbell(const ibv_trv5_qp_info &qi, uint32_t pi)
{
    // dbrec[1] is the send record and dbrec[0] the receive record, as the compressed test uses it.
    // The release store makes the entry bytes visible before the new count. Only the low 16 bits
    // are published, big-endian.
    __atomic_store_n(&qi.dbrec[1], htobe32(pi & 0xffff), __ATOMIC_RELEASE);
}

TEST_F(SoftdevDirect, HandWrittenEntriesAndDoorbellAreSentAcrossTheRingEnd)
{
    UdQp &snd  = make_ud();
    UdQp &rcv  = make_ud();
    ibv_ah *ah = ah_to_self();
    ibv_trv5_qp_info qi;
    CqReader scq;
    ASSERT_EQ(fn.qp_info(snd.qp, &qi), 0);
    ASSERT_EQ(fn.cq_info(snd.cq, &scq.info), 0);
    EXPECT_EQ(qi.qpn, snd.qp->qp_num);
    EXPECT_EQ(qi.sq.stride, 64u);
    EXPECT_EQ(qi.rq.stride, 16u);
    EXPECT_EQ(scq.info.cqe_size, 64u);
    EXPECT_NE(qi.bf.size, 0u);
    EXPECT_EQ((uintptr_t)qi.bf.reg & qi.bf.size, 0u) << "Rapidgate halves alternate by XOR";

    /* 100 inline bytes make 3-block entries, which straddle the end of the ring. */
    const uint32_t len = 100, blocks = 3;
    uint32_t pi           = 0;
    // Counts entries sent to the receiver; it also picks their payload letter.
    uint64_t sent_to_peer = 0;
    char payload[len];
    for (int i = 0; i < 3; ++i) {
        // wr_id i doubles as the slice index rbuf + 1024*i used when checking data.
        ASSERT_EQ(post_recv(rcv.qp, rmr, rbuf + 1024 * i, 1024, i), 0);
    }
    while (sent_to_peer < 3) {
        /* Batches of 8; the last entry asks for a completion. The entries that
         * cross the ring end go to the receiver, the rest to a QPN nobody has. */
        uint32_t first = pi;
        for (int k = 0; k < 8; ++k) {
            // The entry at pi would run past the ring end, or pi is already past the first pass.
            // With wqe_cnt 64, pi 62 gives 62+3 > 64. After the first wrap every entry counts, so
            // the first three after it go to the receiver.
            bool wraps   = pi % qi.sq.wqe_cnt + blocks > qi.sq.wqe_cnt || pi >= qi.sq.wqe_cnt;
            bool to_peer = wraps && sent_to_peer < 3;
            memset(payload, 'a' + (int)sent_to_peer, len);
            // Entries not meant for the peer go to QPN 1. Only the eighth of a batch is signaled,
            // so each batch yields exactly one completion.
            pi = write_send(qi, pi, ah, to_peer ? rcv.qp->qp_num : 1, payload, len, k == 7);
            sent_to_peer += to_peer;
        }
        ring_doorbell(qi, pi);
        ASSERT_TRUE(scq.wait()) << "no completion for the batch at " << first;
        uint8_t op;
        bool comp;
        // The returned lengths are ignored; only the opcode and the counter below are checked.
        scq.take(&op, &comp);
        EXPECT_EQ(op, TRV5_CQE_REQ);
        // The signaled completion reports the first block index of the batch's last entry, pi -
        // blocks, masked to 16 bits like the control index.
        EXPECT_EQ(be16toh(scq.entry(scq.ci - 1)->wqe_counter), (pi - blocks) & 0xffff);
        ASSERT_EQ(fn.update_ci(snd.cq, scq.ci), 0);
    }
    for (int i = 0; i < 3; ++i) {
        ibv_wc wc;
        ASSERT_TRUE(poll_one(rcv.cq, &wc));
        ASSERT_EQ(wc.status, IBV_WC_SUCCESS);
        // Datagram receives put 40 bytes ahead of the payload, so data starts at offset 40.
        EXPECT_EQ(wc.byte_len, 40 + len);
        EXPECT_EQ(wc.src_qp, snd.qp->qp_num);
        for (uint32_t b = 0; b < len; ++b) {
            // Peer entries were written in order with letters a, b, c, and the receives complete
            // in wr_id order, so wr_id picks both the slice and the letter.
            ASSERT_EQ(rbuf[1024 * wc.wr_id + 40 + b], 'a' + (int)wc.wr_id) << "entry " << wc.wr_id;
        }
    }
}

/* An engine that has been idle sleeps longer and longer between its looks
 * at the doorbells; one rung while it sleeps is still served, and the
 * datagram reaches a receiver whose queue is direct too (its engine delivers,
 * woken by the sender). */
TEST_F(SoftdevDirect, DoorbellRungWhileTheEngineSleepsIsServed)
{
    UdQp &snd  = make_ud();
    UdQp &rcv  = make_ud();
    ibv_ah *ah = ah_to_self();
    ibv_trv5_qp_info qi;
    CqReader scq, rcq;
    ASSERT_EQ(fn.qp_info(snd.qp, &qi), 0);
    ASSERT_EQ(fn.cq_info(snd.cq, &scq.info), 0);
    ASSERT_EQ(fn.cq_info(rcv.cq, &rcq.info), 0);
    ASSERT_EQ(post_recv(rcv.qp, rmr, rbuf, 1024, 0), 0);

    // pi carries over between rounds, so round 1 writes after round 0's entry.
    uint32_t pi = 0;
    for (int round = 0; round < 2; ++round) {
        /* Long enough for the engine to reach its long sleeps. */
        usleep(1500 * 1000);
        char payload[8];
        memset(payload, 'k' + round, sizeof(payload));
        pi = write_send(qi, pi, ah, rcv.qp->qp_num, payload, sizeof(payload), true);
        ring_doorbell(qi, pi);
        ASSERT_TRUE(scq.wait()) << "the doorbell of round " << round << " was never served";
        // One uncompressed completion is expected, so ci is bumped directly instead of using take.
        ++scq.ci;
        ASSERT_EQ(fn.update_ci(snd.cq, scq.ci), 0);
        ASSERT_TRUE(rcq.wait()) << "the datagram of round " << round << " was never delivered";
        // 48 = 40-byte header + 8-byte payload.
        EXPECT_EQ(be32toh(rcq.entry(rcq.ci)->byte_cnt), 40u + sizeof(payload));
        EXPECT_EQ(rbuf[1024 * round + 40], 'k' + round);
        ++rcq.ci;
        ASSERT_EQ(fn.update_ci(rcv.cq, rcq.ci), 0);
        // Round r lands in the receive posted at rbuf + 1024*r, so the next round needs the next
        // slice posted.
        ASSERT_EQ(post_recv(rcv.qp, rmr, rbuf + 1024 * (round + 1), 1024, round + 1), 0);
    }
}

struct BadEntry {
    const char *name;
    // Gets the send ring start, where the entry was written at pi 0, and the producer index that
    // will be rung.
    void (*spoil)(uint8_t *entry, uint32_t *doorbell);
};

[[maybe_unused]] void PrintTo(const BadEntry &b, std::ostream *os)
{
    *os << b.name;
}

class SoftdevDirectBad : public SoftdevDirect, public ::testing::WithParamInterface<BadEntry> {};

TEST_P(SoftdevDirectBad, MalformedEntryCompletesWithSyndromeTwo)
{
    UdQp &snd  = make_ud();
    ibv_ah *ah = ah_to_self();
    ibv_trv5_qp_info qi;
    CqReader scq;
    ASSERT_EQ(fn.qp_info(snd.qp, &qi), 0);
    ASSERT_EQ(fn.cq_info(snd.cq, &scq.info), 0);
    char data[8] = "payload";
    uint32_t pi  = write_send(qi, 0, ah, 1, data, sizeof(data), true);
    GetParam().spoil((uint8_t *)qi.sq.buf, &pi);
    ring_doorbell(qi, pi);
    ASSERT_TRUE(scq.wait());
    trv5_cqe64 *e = scq.entry(0);
    EXPECT_EQ(e->op_own >> 4, TRV5_CQE_REQ_ERR);
    EXPECT_EQ(e->syndrome, TRV5_CQE_SYNDROME_LOCAL_QP_OP_ERR);
    // The error completion names the spoiled entry by its index, 0.
    EXPECT_EQ(be16toh(e->wqe_counter), 0);
    ibv_qp_attr a;
    ibv_qp_init_attr ia;
    ASSERT_EQ(ibv_query_qp(snd.qp, &a, IBV_QP_STATE, &ia), 0);
    // A malformed entry also moves the queue pair to the error state.
    EXPECT_EQ(a.qp_state, IBV_QPS_ERR);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, SoftdevDirectBad,
    ::testing::Values(BadEntry{"index_not_position",
                               [](uint8_t *e, uint32_t *) {
                                   ((trv5_wqe_ctrl_seg *)e)->opmod_idx_opcode = htobe32(
                                       5 << 8 | TRV5_OPCODE_SEND);
                               }},
                      BadEntry{"other_qpn",
                               [](uint8_t *e, uint32_t *) {
                                   auto *c   = (trv5_wqe_ctrl_seg *)e;
                                   // Keeps the ds byte and replaces the QPN with one that is not
                                   // this queue pair's.
                                   c->qpn_ds = htobe32((be32toh(c->qpn_ds) & 0xff) | 0x123400);
                               }},
                      BadEntry{"extended_av_bit_clear",
                               [](uint8_t *e, uint32_t *) {
                                   auto *av = (trv5_wqe_av *)(e + 16);
                                   av->base.dqp_dct &= ~htobe32(TRV5_EXTENDED_UD_AV);
                               }},
                      BadEntry{"ds_does_not_match_inline_length",
                               [](uint8_t *e, uint32_t *) {
                                   auto *c   = (trv5_wqe_ctrl_seg *)e;
                                   // With 8 inline bytes ds is 4 + (4+8+15)/16 = 5; adding 1
                                   // claims a 16-byte unit that the inline length does not fill.
                                   c->qpn_ds = htobe32(be32toh(c->qpn_ds) + 1);
                               }},
                      BadEntry{"zero_gather_length",
                               [](uint8_t *e, uint32_t *) {
                                   // Replaces the inline segment with a gather entry of byte count
                                   // 0, key 1 and address 0, and sets ds to 5 = 4 + one 16-byte
                                   // data segment.
                                   trv5_wqe_data_seg d = {0, htobe32(1), 0};
                                   memcpy(e + 64, &d, 16);
                                   auto *c   = (trv5_wqe_ctrl_seg *)e;
                                   c->qpn_ds = htobe32((be32toh(c->qpn_ds) & ~0x3fu) | 5);
                               }},
                      BadEntry{"doorbell_inside_the_entry",
                               [](uint8_t *e, uint32_t *db) { *db = 1; }}),
    [](const ::testing::TestParamInfo<BadEntry> &i) { return std::string(i.param.name); });

struct GroupCase {
    uint32_t start; /* consumer index where the group begins (CQ of 32 entries) */
    uint32_t n;     /* completions in the group */
};

[[maybe_unused]] void PrintTo(const GroupCase &g, std::ostream *os)
{
    *os << g.start << "+" << g.n;
}

class SoftdevCompressed : public SoftdevDirect, public ::testing::WithParamInterface<GroupCase> {};

/* A burst of datagrams in one engine pass completes as one compressed group. */
TEST_P(SoftdevCompressed, GroupWrapsAroundTheCompletionRing)
{
    const GroupCase g = GetParam();
    UdQp &snd         = make_ud();
    ibv_ah *ah        = ah_to_self();
    // A request for 31 entries yields a 32-entry ring, which is asserted below and which the start
    // values are chosen around.
    ibv_cq *cq        = ibv_create_cq(ctx, 31, nullptr, nullptr, 0);
    ASSERT_NE(cq, nullptr);
    ibv_qp *qp = create_ud_qp(pd, cq, 1, 64);
    ASSERT_NE(qp, nullptr);
    qps.push_back(UdQp{cq, qp, nullptr});
    ASSERT_EQ(to_rts(qp), 0);
    ibv_trv5_qp_info qi;
    CqReader rcq;
    ASSERT_EQ(fn.qp_info(qp, &qi), 0);
    ASSERT_EQ(fn.cq_info(cq, &rcq.info), 0);
    ASSERT_EQ(rcq.info.cqe_cnt, 32u);
    ASSERT_EQ(qi.rq.wqe_cnt, 64u);

    /* Receive entries written directly: byte count, key, address. */
    auto *rq = (trv5_wqe_data_seg *)qi.rq.buf;
    // All 64 receive entries are written at a 16-byte stride, each a 1024-byte slice of rbuf. One
    // receive doorbell of 64 posts them together. The largest case uses 40 + 16 + 1 = 57 receives
    // at most, so they suffice.
    for (uint32_t i = 0; i < 64; ++i) {
        rq[i].byte_count = htobe32(1024);
        rq[i].lkey       = htobe32(rmr->lkey);
        rq[i].addr       = htobe64((uintptr_t)(rbuf + 1024 * i));
    }
    __atomic_store_n(&qi.dbrec[0], htobe32(64), __ATOMIC_RELEASE);

    auto send_burst = [&](uint32_t count) {
        std::vector<ibv_sge> sge(count);
        std::vector<ibv_send_wr> wr(count);
        for (uint32_t i = 0; i < count; ++i) {
            // Message i of a burst is 1+i bytes, so receive lengths 41+i reveal the order. Only
            // the last request is signaled, so one send completion per burst is polled.
            sge[i]                  = {(uintptr_t)sbuf, 1 + i, smr->lkey};
            wr[i]                   = {};
            wr[i].sg_list           = &sge[i];
            wr[i].num_sge           = 1;
            wr[i].opcode            = IBV_WR_SEND;
            wr[i].wr.ud.ah          = ah;
            wr[i].wr.ud.remote_qpn  = qp->qp_num;
            wr[i].wr.ud.remote_qkey = kQkey;
            wr[i].next              = i + 1 < count ? &wr[i + 1] : nullptr;
        }
        wr[count - 1].send_flags = IBV_SEND_SIGNALED;
        ibv_send_wr *bad;
        ASSERT_EQ(ibv_post_send(snd.qp, wr.data(), &bad), 0);
        ibv_wc wc;
        ASSERT_TRUE(poll_one(snd.cq, &wc));
    };
    uint8_t op;
    bool comp;
    // Plain single completions move ci to start. For start 40 on 32 entries, ci passes the ring
    // end once, so the group begins at slot 8 with owner parity 1.
    for (uint32_t i = 0; i < g.start; ++i) {
        send_burst(1);
        ASSERT_TRUE(rcq.wait());
        auto lens = rcq.take(&op, &comp);
        ASSERT_FALSE(comp);
        ASSERT_EQ(lens, std::vector<uint32_t>{41});
        ASSERT_EQ(fn.update_ci(cq, rcq.ci), 0);
    }
    send_burst(g.n);
    ASSERT_TRUE(rcq.wait());
    // Kept because take advances ci past the title.
    uint32_t title = rcq.ci;
    auto lens      = rcq.take(&op, &comp);
    EXPECT_TRUE(comp);
    EXPECT_EQ(op, TRV5_CQE_RESP_SEND);
    // The low 24 bits of sop_drop_qpn carry the receiving QP number.
    EXPECT_EQ(be32toh(rcq.entry(title)->sop_drop_qpn) & 0xffffff, qp->qp_num);
    std::vector<uint32_t> want;
    for (uint32_t i = 0; i < g.n; ++i) {
        want.push_back(40 + 1 + i);
    }
    EXPECT_EQ(lens, want) << "mini entries in order, blocks at i+1 and i+8k";
    // ci moves by the count of completions, not by the blocks that carried them.
    EXPECT_EQ(rcq.ci, g.start + g.n);
    for (uint32_t j = 1; j < g.n; ++j) {
        EXPECT_EQ(rcq.entry(title + j)->op_own, TRV5_CQE_OP_OWN_INVALID);
    }
    ASSERT_EQ(fn.update_ci(cq, rcq.ci), 0);

    /* The ring goes on behind the group, with the right owner parity. */
    send_burst(1);
    ASSERT_TRUE(rcq.wait());
    lens = rcq.take(&op, &comp);
    EXPECT_FALSE(comp);
    EXPECT_EQ(lens, std::vector<uint32_t>{41});
}

// The cases put the title, a block or the invalidated slots across slot 31. For {26,10}, block 1
// is at 34, which is slot 2, and slots 27..35 wrap to 3. {16,16} ends exactly at 32, and {40,9}
// starts on the second pass.
INSTANTIATE_TEST_SUITE_P(Wraps, SoftdevCompressed,
                         ::testing::Values(GroupCase{0, 10}, GroupCase{5, 2}, GroupCase{22, 10},
                                           GroupCase{26, 10}, GroupCase{31, 2}, GroupCase{24, 16},
                                           GroupCase{16, 16}, GroupCase{40, 9}),
                         [](const ::testing::TestParamInfo<GroupCase> &i) {
                             return "at_" + std::to_string(i.param.start) + "_n_" +
                                    std::to_string(i.param.n);
                         });

} // namespace
