/*
 * The rest of the verbs interface: this program is linked against the
 * system's library and references calls of its newer version nodes, so it
 * loads only if softdev exports them. The calls a plain program meets work;
 * the others fail as documented, saying so once.
 */
#include "sd_test_util.h"

#include <functional>

using namespace sdtest;

namespace {

// Adds nothing to SoftdevFixture; its tests use the fixture's ctx, pd, lid and ahs as they stand.
class SoftdevAbi : public SoftdevFixture {};

/* The responder's reply goes back over an address handle made from the
 * request's completion (and routing header, when global). */
TEST_F(SoftdevAbi, AddressHandleFromAWorkCompletionReachesTheSender)
{
    UdQp &req = make_ud();
    UdQp &rsp = make_ud();
    // One registered buffer serves every role: the responder receives at offset 0, the requester
    // at 1024, and both send their 8 bytes from 2048.
    static char buf[4096];
    ibv_mr *mr = reg(buf, sizeof(buf));
    // The same exchange runs twice, first without and then with a global routing header.
    for (bool global : {false, true}) {
        SCOPED_TRACE(global ? "global" : "local");
        ibv_ah *ah = ah_to_self(global);
        // Both sides post a receive before the request goes out: the responder's takes the
        // request, the requester's takes the reply.
        ASSERT_EQ(post_recv(rsp.qp, mr, buf, 128, 1), 0);
        ASSERT_EQ(post_recv(req.qp, mr, buf + 1024, 128, 2), 0);
        ASSERT_EQ(post_send(req.qp, ah, rsp.qp->qp_num, mr, buf + 2048, 8, 3), 0);
        ibv_wc wc;
        ASSERT_TRUE(poll_one(rsp.cq, &wc));
        ASSERT_EQ(wc.status, IBV_WC_SUCCESS);
        EXPECT_EQ(!!(wc.wc_flags & IBV_WC_GRH), global);
        ibv_ah_attr attr;
        // A UD receive puts the 40-byte routing header at the start of its buffer, so buf holds
        // the request's header when one was sent.
        ASSERT_EQ(ibv_init_ah_from_wc(ctx, 1, &wc, (ibv_grh *)buf, &attr), 0);
        EXPECT_EQ(attr.dlid, lid);
        EXPECT_EQ(attr.is_global, global);
        ibv_ah *back = ibv_create_ah_from_wc(pd, &wc, (ibv_grh *)buf, 1);
        ASSERT_NE(back, nullptr);
        ahs.push_back(back);
        // wc.src_qp names the requester's QP, so the reply goes back to where the request came
        // from.
        ASSERT_EQ(post_send(rsp.qp, back, wc.src_qp, mr, buf + 2048, 8, 4), 0);
        bool got_reply = false, got_send = false;
        // The requester's CQ holds its request's send completion and the reply's receive, in
        // either order, so the loop polls at most three times and stops once it has seen both
        // kinds.
        for (int i = 0; i < 3 && poll_one(req.cq, &wc); ++i) {
            EXPECT_EQ(wc.status, IBV_WC_SUCCESS);
            (wc.opcode == IBV_WC_RECV ? got_reply : got_send) = true;
            if (got_reply && got_send) {
                break;
            }
        }
        EXPECT_TRUE(got_reply);
        // The responder's own send completion is drained here; otherwise the next round's first
        // poll of rsp.cq would return it instead of the new request.
        ASSERT_TRUE(poll_one(rsp.cq, &wc)) << "the reply's send completion";
    }
}

TEST_F(SoftdevAbi, ExtendedGidQueriesMatchTheGidTable)
{
    union ibv_gid gid;
    ASSERT_EQ(ibv_query_gid(ctx, 1, 0, &gid), 0);
    ibv_gid_entry e;
    ASSERT_EQ(ibv_query_gid_ex(ctx, 1, 0, &e, 0), 0);
    EXPECT_EQ(memcmp(e.gid.raw, gid.raw, 16), 0);
    EXPECT_EQ(e.gid_index, 0u);
    EXPECT_EQ(e.port_num, 1u);
    EXPECT_EQ(e.gid_type, IBV_GID_TYPE_IB);
    // Index 1 exists in the table but holds no address.
    EXPECT_EQ(ibv_query_gid_ex(ctx, 1, 1, &e, 0), ENODATA) << "an empty entry";
    EXPECT_EQ(ibv_query_gid_ex(ctx, 1, 0, &e, 1), EINVAL) << "unknown flags";
    EXPECT_EQ(ibv_query_gid_ex(ctx, 2, 0, &e, 0), EINVAL) << "no such port";
    ibv_gid_entry table[4];
    // The result is the number of entries filled; only index 0 holds an address.
    ASSERT_EQ(ibv_query_gid_table(ctx, table, 4, 0), 1);
    EXPECT_EQ(memcmp(table[0].gid.raw, gid.raw, 16), 0);
    EXPECT_LT(ibv_query_gid_table(ctx, table, 0, 0), 0) << "no room";
    /* Registration with an I/O address works as the plain one does. */
    static char buf[64];
    ibv_mr *mr = ibv_reg_mr_iova(pd, buf, sizeof(buf), 0x1000, IBV_ACCESS_LOCAL_WRITE);
    ASSERT_NE(mr, nullptr);
    EXPECT_EQ(ibv_dereg_mr(mr), 0);
}

// One call that is expected to be refused; name labels the test and is the text searched for in
// stderr.
struct Refused {
    const char *name;
    /* Makes the call; true when it failed as documented. */
    std::function<bool(ibv_context *, ibv_pd *, ibv_qp *)> call;
};

[[maybe_unused]] void PrintTo(const Refused &r, std::ostream *os)
{
    *os << r.name;
}

class SoftdevAbiRefused : public SoftdevFixture, public ::testing::WithParamInterface<Refused> {};

TEST_P(SoftdevAbiRefused, FailsAsDocumentedWithOneLogLine)
{
    UdQp &q = make_ud();
    testing::internal::CaptureStderr();
    // Calling twice checks that the second failure logs nothing more.
    for (int i = 0; i < 2; ++i) {
        // errno is cleared first so that a value left from earlier cannot satisfy the check.
        errno = 0;
        EXPECT_TRUE(GetParam().call(ctx, pd, q.qp));
        EXPECT_EQ(errno, EOPNOTSUPP);
    }
    std::string log = testing::internal::GetCapturedStderr();
    size_t lines    = 0;
    // Each match moves the search one character on, so every occurrence of the name is counted
    // once.
    for (size_t p = 0; (p = log.find(GetParam().name, p)) != std::string::npos; ++p) {
        ++lines;
    }
    EXPECT_EQ(lines, 1u) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Calls, SoftdevAbiRefused,
    ::testing::Values(
        Refused{"ibv_import_pd",
                [](ibv_context *c, ibv_pd *, ibv_qp *) { return ibv_import_pd(c, 1) == nullptr; }},
        Refused{"ibv_import_device",
                [](ibv_context *, ibv_pd *, ibv_qp *) { return ibv_import_device(0) == nullptr; }},
        Refused{"ibv_query_ece",
                [](ibv_context *, ibv_pd *, ibv_qp *qp) {
                    ibv_ece ece;
                    // ibv_query_ece returns its error code, where the other calls return a null
                    // pointer.
                    return ibv_query_ece(qp, &ece) == EOPNOTSUPP;
                }},
        Refused{"ibv_qp_to_qp_ex",
                [](ibv_context *, ibv_pd *, ibv_qp *qp) { return ibv_qp_to_qp_ex(qp) == nullptr; }},
        Refused{"ibv_reg_dmabuf_mr",
                [](ibv_context *, ibv_pd *pd, ibv_qp *) {
                    // The file descriptor -1 refers to no dmabuf.
                    return ibv_reg_dmabuf_mr(pd, 0, 4096, 0, -1, IBV_ACCESS_LOCAL_WRITE) == nullptr;
                }}),
    [](const ::testing::TestParamInfo<Refused> &i) { return std::string(i.param.name); });

} // namespace
