/*
 * Unit tests for the perf exchange helpers: the check of a client's test block, the check that a
 * peer address field leaves room for its out-of-band bytes, and sending or receiving a whole
 * buffer over a socket. The two table-driven tests apply one change per case to a known input and
 * compare acceptance with the expected outcome. The socket tests capture standard error to check
 * the message printed when a transfer fails.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tools/perf/perf_exchange.h"

namespace {

perf_test_params_t valid_block()
{
    perf_test_params_t block;

    // Zeroing first keeps the fields not set below (connection choice, data type, message size) at
    // 0, so each case changes exactly one thing from a block that passes.
    memset(&block, 0, sizeof(block));
    block.test        = TEST_SEND;
    block.test_method = TEST_LATENCY;
    block.iterations  = 1000;
    block.window      = 1;
    block.flags       = TEST_FLAG_TUNE_ENV | TEST_FLAG_NUMERIC_FMT;
    // Two entries is the list the cases treat as the default; the data type stays non-IOV, so the
    // list's length is only bounded against the message size in cases that switch to IOV.
    block.iov_entries = 2;
    block.connections = 1;
    return block;
}

TEST(PerfExchange, TestBlockCheck)
{
    // Each case has a label, a change to the valid block and whether the check must then accept it
    // (return null).
    struct {
        const char *what;
        void (*change)(perf_test_params_t *);
        bool valid;
    } cases[] = {
        {"as a client sends it", [](perf_test_params_t *) {}, true},
        {"no test chosen: runs nothing", [](perf_test_params_t *b) { b->test = TEST_NONE; }, true},
        {"get latency: runs nothing", [](perf_test_params_t *b) { b->test = TEST_GET; }, true},
        {"1024 connections", [](perf_test_params_t *b) { b->connections = 1024; }, true},
        {"unknown test", [](perf_test_params_t *b) { b->test = 5; }, false},
        {"unknown method", [](perf_test_params_t *b) { b->test_method = 2; }, false},
        {"unknown connection choice", [](perf_test_params_t *b) { b->conn_choice = 3; }, false},
        {"unknown data type", [](perf_test_params_t *b) { b->data_type = 3; }, false},
        {"no connection", [](perf_test_params_t *b) { b->connections = 0; }, false},
        {"1025 connections", [](perf_test_params_t *b) { b->connections = 1025; }, false},
        {"huge connections", [](perf_test_params_t *b) { b->connections = 0xffffffff; }, false},
        {"empty window", [](perf_test_params_t *b) { b->window = 0; }, false},
        {"no IOV entry", [](perf_test_params_t *b) { b->iov_entries = 0; }, false},
        {"no iteration limit: runs until interrupted",
         [](perf_test_params_t *b) { b->iterations = 0; }, true},
        {"IOV of one entry a byte",
         [](perf_test_params_t *b) {
             // 1000 entries over 1000 bytes is one byte each, the largest list this message
             // allows.
             b->data_type    = QRV_REQ_DATA_IOV;
             b->message_size = 1000;
             b->iov_entries  = 1000;
         },
         true},
        {"IOV of 2 entries for a byte",
         [](perf_test_params_t *b) {
             // With the default two entries, a one-byte message still passes, so two entries are
             // accepted even where they outnumber the bytes.
             b->data_type    = QRV_REQ_DATA_IOV;
             b->message_size = 1;
         },
         true},
        {"IOV of more entries than bytes",
         [](perf_test_params_t *b) {
             b->data_type    = QRV_REQ_DATA_IOV;
             b->message_size = 1000;
             b->iov_entries  = 1001;
         },
         false},
        {"IOV beyond the list's bound",
         [](perf_test_params_t *b) {
             b->data_type    = QRV_REQ_DATA_IOV;
             // A 2^40-byte message would allow far more entries, so the rejection here comes from
             // the PERF_MAX_IOV bound alone.
             b->message_size = 1ull << 40;
             b->iov_entries  = PERF_MAX_IOV + 1;
         },
         false},
        {"a long list that no IOV run uses",
         [](perf_test_params_t *b) { b->iov_entries = 0xffffffff; }, true},
    };

    for (const auto &c : cases) {
        // A fresh block per case, so no change leaks into the next.
        perf_test_params_t block = valid_block();
        c.change(&block);
        const char *why = perf_test_params_check(&block);
        EXPECT_EQ(c.valid, why == nullptr) << c.what << ": " << (why ? why : "accepted");
    }
}

/* A field: the slot id, a name of name_len characters (unterminated when
 * negative), then filler up to the field's end. */
std::string address_field(int name_len)
{
    std::string field(PERF_ADDR_FIELD, 'x');
    // The first 8 bytes, the slot id, are zeroed; the name starts at offset 8 and is the run of
    // 'x' up to the terminator.
    memset(&field[0], 0, 8);
    if (name_len >= 0) {
        field[8 + name_len] = '\0';
    }
    return field;
}

TEST(PerfExchange, PeerAddressMustEndWithinItsRoom)
{
    const size_t oob_len = 40;
    // A name of room characters puts its terminator at 8 + room, which is PERF_ADDR_FIELD - 1 -
    // oob_len, leaving exactly oob_len bytes after it.
    const int room       = PERF_ADDR_FIELD - 8 - 1 - (int)oob_len; /* longest name */
    struct {
        int name_len;
        size_t oob_len;
        bool fits;
    } cases[] = {
        {0, oob_len, true},
        {room, oob_len, true},
        {room + 1, oob_len, false},
        {PERF_ADDR_FIELD - 9, 0, true},
        {-1, 0, false},                  /* no terminator at all */
        {0, PERF_ADDR_FIELD - 8, false}, /* no room for a name */
        {0, (size_t)-1, false},
    };

    for (const auto &c : cases) {
        std::string field = address_field(c.name_len);
        EXPECT_EQ(c.fits, perf_peer_address_fits(field.data(), c.oob_len))
            << "name " << c.name_len << " oob " << c.oob_len;
    }
}

TEST(PerfExchange, EndOfStreamIsAFailedReceive)
{
    perf_test_params_t block;
    int sv[2];

    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    // Only 10 bytes arrive before the peer closes, fewer than the block that is asked for.
    ASSERT_EQ(0, perf_send_all(sv[0], "0123456789", 10));
    close(sv[0]);

    testing::internal::CaptureStderr();
    // End of stream before the whole block has arrived is reported as a failure, with the reset
    // message below.
    EXPECT_EQ(-1, perf_recv_all(sv[1], &block, sizeof(block)));
    EXPECT_EQ("recv() failed: Connection reset by peer\n", testing::internal::GetCapturedStderr());
    close(sv[1]);
}

/* Without MSG_NOSIGNAL the first send to a closed peer would end the
 * process with SIGPIPE. */
TEST(PerfExchange, SendToAClosedPeerFails)
{
    std::vector<char> data(1 << 20);
    int sv[2];

    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    // Closing the receiving end first makes the send fail with a broken pipe.
    close(sv[1]);
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, perf_send_all(sv[0], data.data(), data.size()));
    EXPECT_EQ("send() failed: Broken pipe\n", testing::internal::GetCapturedStderr());
    close(sv[0]);
}

} // namespace
