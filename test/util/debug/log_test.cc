/*
 * Tests the log: the early form on stdout, the full form in a file named from a template, level
 * filtering, the LOG_BUFFER size and its clamp, severe lines that stay whole, thread numbers, the
 * fatal and assertion paths, and the bitmap and hex formatting helpers. The log_test fixture saves
 * all global options, resets the log to its early state before each test and rebuilds the default
 * log afterwards. Tests change options first and then call init_to_file or qrv_log_init, so the
 * new options take effect. Death tests run qrv_fatal, abort and assertions in a child, and then
 * read the file that child left.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <latch>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/log_capture.h"
#include "common/read_file.h"
#include "common/two_process.h"
#include "qrv/util/debug/log.h"
#include "qrv/util/sys/sys.h"

using qrv_test::LogCapture;

namespace {

// A line's time stamp: seconds with six decimals in brackets, then a space.
const char *const stamp = "\\[[0-9]+\\.[0-9]{6}\\] ";

// The search restarts one character after each match, so overlapping matches count: "aa" is found
// twice in "aaa".
size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// The only way here to log with a prefix; passing this file's __FILE__ makes the line name
// log_test.cc like the macros do.
void vlog_with_prefix(int category, qrv_log_level_t level, const char *prefix, const char *format,
                      ...)
{
    va_list ap;
    va_start(ap, format);
    __qrv_vlog(__FILE__, __LINE__, __func__, category, level, prefix, format, ap);
    va_end(ap);
}

/* Each test starts from an early log and gets the default one back after */
class log_test : public ::testing::Test {
protected:
    // Cleanup and then early init give every test the early log, whatever the previous test left.
    // path_ is what "%p" and "%h" in init_to_file's template expand to.
    void SetUp() override
    {
        saved_opts_ = qrv_global_opts;
        qrv_log_cleanup();
        qrv_log_early_init();
        path_ = "/tmp/qrv_log_test_" + std::to_string(getpid()) + "_" + qrv_get_host_name() +
                ".log";
    }

    // The log is cleaned up before the options are restored, then initialised again from them, so
    // later tests and suites get the default log.
    void TearDown() override
    {
        qrv_log_cleanup();
        qrv_global_opts = saved_opts_;
        qrv_log_early_init();
        qrv_log_init();
        unlink(path_.c_str());
    }

    /* The initialised log writing to path_, named through a template */
    void init_to_file()
    {
        qrv_global_opts.log_file = const_cast<char *>("file:/tmp/qrv_log_test_%p_%h.log");
        qrv_log_init();
    }

    // Full form: time stamp, then host, process id and thread number in brackets, then file and
    // line.
    std::string full_form_prefix() const
    {
        return std::string(stamp) + "\\[" + qrv_get_host_name() + ":" + std::to_string(getpid()) +
               " *:[0-9]+\\] +log_test\\.cc:[0-9]+ +";
    }

    qrv_global_opts_t saved_opts_;
    std::string path_;
};

TEST_F(log_test, early_form_on_stdout_filtered_by_level)
{
    // The capture sets the level to WARN, so the info line is filtered out; the early form has no
    // host block.
    LogCapture log(QRV_LOG_LEVEL_WARN);
    qrv_info("not shown");
    qrv_warn("shown %d", 42);
    std::string out = log.text();

    EXPECT_TRUE(std::regex_match(out, std::regex(std::string("^") + stamp +
                                                 " *log_test\\.cc:[0-9]+ +QRV +WARN +shown 42\n$")))
        << out;
}

TEST_F(log_test, full_form_in_log_file)
{
    qrv_global_opts.log_level = QRV_LOG_LEVEL_DEBUG;
    init_to_file();

    qrv_warn("full %s", "form");
    qrv_trace("above the level");
    // Its category CONN and the prefix appear between the level and the message.
    vlog_with_prefix(QRV_LOG_CATEGORY_CONN, QRV_LOG_LEVEL_ERROR, "[ud:peer1] ", "lost %d", 3);
    qrv_log_flush();

    std::string text = qrv_test::ReadFile(path_);
    // The "loaded at" line is a debug line, present only when debug lines are compiled in.
    if (QRV_MAX_LOG_LEVEL >= QRV_LOG_LEVEL_DEBUG) {
        EXPECT_TRUE(std::regex_search(text, std::regex("loaded at 0x[0-9a-f]+\n"))) << text;
    }
    EXPECT_TRUE(std::regex_search(text, std::regex(full_form_prefix() + "QRV +WARN +full form\n")))
        << text;
    EXPECT_TRUE(std::regex_search(text, std::regex(full_form_prefix() +
                                                   "CONN ERROR \\[ud:peer1\\] lost 3\n")))
        << text;
    EXPECT_EQ(std::string::npos, text.find("above the level"));

    /* After cleanup nothing more is written */
    qrv_log_cleanup();
    qrv_warn("after cleanup");
    EXPECT_EQ(std::string::npos, qrv_test::ReadFile(path_).find("after cleanup"));
}

/* A forked process's lines carry its own pid, not the one of the process
 * that set the log up. */
TEST_F(log_test, ForkedProcessLinesCarryItsPid)
{
    qrv_global_opts.log_level = QRV_LOG_LEVEL_DEBUG;
    init_to_file();
    // Flushing before the fork leaves no buffered parent output for the peer to inherit.
    qrv_log_flush();

    qrv_test::TwoProcess peers;
    peers.start([](qrv_test::PeerLink &) {
        qrv_warn("from the forked process");
        qrv_log_flush();
    });
    // The peer's pid is read before join.
    pid_t child = peers.pid();
    ASSERT_TRUE(peers.join());

    std::string text = qrv_test::ReadFile(path_);
    EXPECT_TRUE(std::regex_search(text, std::regex(std::string("\\[") + qrv_get_host_name() + ":" +
                                                   std::to_string(child) +
                                                   " *:[0-9]+\\] .*from the forked process\n")))
        << text;
}

TEST_F(log_test, unopenable_log_file_keeps_stdout)
{
    // The directory does not exist, so opening fails with ENOENT and the log goes on writing to
    // stdout.
    qrv_global_opts.log_file = const_cast<char *>("file:/nonexistent/dir/qrv.log");

    LogCapture log;
    qrv_log_init();
    qrv_warn("still here");
    std::string out = log.text();

    EXPECT_NE(std::string::npos,
              out.find("ERROR failed to open '/nonexistent/dir/qrv.log' for writing: "
                       "No such file or directory\n"))
        << out;
    EXPECT_NE(std::string::npos, out.find("WARN  still here\n")) << out;
}

TEST_F(log_test, buffer_size_cuts_and_is_clamped)
{
    // 16 and 1024 lie inside the range and are used as given; 0 is raised to the minimum, and
    // SIZE_MAX and 2^40 are lowered to the maximum, each with one warning.
    static const struct {
        size_t option;
        size_t used;
        bool warns;
    } cases[] = {
        {16, 16, false},
        {1024, 1024, false},
        {0, QRV_LOG_BUFFER_MIN, true},
        {SIZE_MAX, QRV_LOG_BUFFER_MAX, true}, /* "inf" */
        {1ul << 40, QRV_LOG_BUFFER_MAX, true},
    };
    // Longer than any buffer, so each line is cut at exactly the buffer size.
    std::string long_text(100000, 'm');

    /* Informational lines are cut to the buffer; the clamp warning, a
     * warning line, is whole at any size */
    qrv_global_opts.log_level = QRV_LOG_LEVEL_INFO;
    init_to_file();
    for (const auto &c : cases) {
        qrv_global_opts.log_buffer_size = c.option;
        EXPECT_EQ(c.used, qrv_log_buffer_size());
        // Two long lines, yet one LOG_BUFFER= warning is expected at most, so the clamp warns once
        // and not per line.
        qrv_info("%s", long_text.c_str());
        qrv_info("%s", long_text.c_str());
        qrv_log_flush();

        /* The message of the first line of m's, up to its newline */
        std::string text = qrv_test::ReadFile(path_);
        size_t from      = text.find("INFO  m");
        ASSERT_NE(std::string::npos, from) << c.option;
        // Skips "INFO  " to the message's first m.
        from += 6;
        EXPECT_EQ(c.used, text.find('\n', from) - from) << c.option;
        EXPECT_EQ(from + c.used, text.find_first_not_of('m', from)) << c.option;
        EXPECT_EQ(c.warns ? 1u : 0u, count_of(text, "LOG_BUFFER="))
            << c.option << text.substr(0, 400);
        if (c.warns) {
            EXPECT_NE(std::string::npos, text.find("WARN  LOG_BUFFER=" + std::to_string(c.option) +
                                                   " is out of range [16..65536], using " +
                                                   std::to_string(c.used) + "\n"))
                << text.substr(0, 400);
        }

        /* Start the next case on an empty file */
        qrv_log_cleanup();
        qrv_log_early_init();
        // Reset to a valid size before init, so init does not warn about the previous case's
        // value.
        qrv_global_opts.log_buffer_size = 1024;
        init_to_file();
    }

    /* A prefix longer than the buffer is cut as well */
    qrv_global_opts.log_buffer_size = 16;
    vlog_with_prefix(QRV_LOG_CATEGORY_CONN, QRV_LOG_LEVEL_INFO, "[a-very-long-prefix:peer] ",
                     "text");
    qrv_log_flush();
    EXPECT_NE(std::string::npos, qrv_test::ReadFile(path_).find("INFO  [a-very-long-pre\n"));
}

/* A small LOG_BUFFER cuts tracing, never what tells the user what went
 * wrong: warnings, errors and fatal lines keep their messages, and a fatal
 * line is cut (with its newline) only beyond the severe minimum. */
TEST_F(log_test, SmallBufferKeepsSevereMessagesWhole)
{
    const std::string text = "why: " + std::string(200, 'w');

    init_to_file();
    // Set after init, so init itself sees a valid size and does not warn.
    qrv_global_opts.log_buffer_size = 16;
    qrv_warn("%s", text.c_str());
    qrv_error("%s", text.c_str());
    qrv_log_flush();
    std::string logged = qrv_test::ReadFile(path_);
    EXPECT_NE(std::string::npos, logged.find("WARN  " + text + "\n")) << logged;
    EXPECT_NE(std::string::npos, logged.find("ERROR " + text + "\n")) << logged;

    // No error handling, so qrv_fatal just ends the child and its line is all that the death test
    // matches.
    qrv_global_opts.handle_errors = QRV_HANDLE_ERROR_NONE;
    EXPECT_DEATH(qrv_fatal("%s", text.c_str()), "log_test\\.cc:[0-9]+ +Fatal: " + text + "\n");

    testing::internal::CaptureStderr();
    // Twice the severe minimum is cut to exactly that many bytes, host block included, and the
    // newline is kept at the end.
    qrv_log_fatal_error("%s", std::string(2 * QRV_LOG_BUFFER_SEVERE_MIN, 'f').c_str());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ((size_t)QRV_LOG_BUFFER_SEVERE_MIN, err.size());
    EXPECT_EQ('\n', err.back());
    EXPECT_TRUE(std::regex_match(err, std::regex("\\[[^:]*:[0-9]+ *:-?[0-9]+\\] f+\n"))) << err;
}

TEST_F(log_test, thread_numbers)
{
    // 130 extra threads exceed the numbers on offer: 127 distinct numbers from 1 to 127 are handed
    // out, the other 3 get -1, and the main thread is 0 on every call.
    constexpr int extra = 130;
    std::vector<int> nums(extra);
    std::vector<std::thread> pool;
    // The latch holds every thread alive until all have asked, so no finished thread's id can be
    // reused.
    std::latch all_asked(extra);

    EXPECT_EQ(0, get_thread_num());
    EXPECT_EQ(0, get_thread_num());

    /* All alive at once, so that no thread id is reused */
    for (int i = 0; i < extra; ++i) {
        pool.emplace_back([&, i] {
            nums[i] = get_thread_num();
            all_asked.arrive_and_wait();
        });
    }
    for (auto &t : pool) {
        t.join();
    }

    std::set<int> numbered;
    int overflow = 0;
    for (int n : nums) {
        if (n < 0) {
            EXPECT_EQ(-1, n);
            ++overflow;
        } else {
            EXPECT_TRUE(numbered.insert(n).second) << "number " << n << " given twice";
            EXPECT_GE(n, 1);
            EXPECT_LT(n, 128);
        }
    }
    EXPECT_EQ(127u, numbered.size());
    EXPECT_EQ(extra - 127, overflow);
}

TEST_F(log_test, fatal_path_writes_host_block_and_keeps_log_on_disk)
{
    init_to_file();
    qrv_global_opts.handle_errors = QRV_HANDLE_ERROR_NONE;
    // Flushing before the death test keeps earlier buffered lines from being written again by the
    // child.
    qrv_log_flush();

    const std::string block = "\\[" + std::string(qrv_get_host_name()) + ":[0-9]+ *:[0-9]+\\] +";
    EXPECT_DEATH(
        {
            qrv_warn("before fatal");
            qrv_fatal("boom %d", 7);
        },
        block + "log_test\\.cc:[0-9]+ +Fatal: boom 7");
    // The child's warning before qrv_fatal reaches the file, so the fatal path flushes the log.
    EXPECT_NE(std::string::npos, qrv_test::ReadFile(path_).find("WARN  before fatal\n"));

    /* An error line is forced to disk at once: a plain abort loses nothing */
    EXPECT_DEATH(
        {
            qrv_error("on disk %d", 1);
            abort();
        },
        "");
    EXPECT_NE(std::string::npos, qrv_test::ReadFile(path_).find("ERROR on disk 1\n"));

    EXPECT_DEATH(qrv_assert_always(1 + 1 == 3), block + "log_test\\.cc:[0-9]+ +"
                                                        "Assertion `1 \\+ 1 == 3' failed");
    int value = 5;
    EXPECT_DEATH(qrv_assertv_always(value == 4, "value %d", value),
                 "Assertion `value == 4' failed: value 5");
}

/* The fatal writer runs from signal handlers, maybe on a small alternate
 * stack: a large LOG_BUFFER must neither overflow that stack nor make the
 * writer warn through stdio. The line is bounded on its own. */
TEST(log_fatal_error, bounded_line_on_a_small_signal_stack)
{
    // Restored at the end, since this suite has no fixture to do it.
    size_t saved = qrv_global_opts.log_buffer_size;

    qrv_global_opts.log_buffer_size = QRV_LOG_BUFFER_MAX;
    LogCapture log;
    testing::internal::CaptureStderr();
    qrv_log_fatal_error("%s", std::string(3 * QRV_LOG_BUFFER_MAX, 'f').c_str());
    std::string err = testing::internal::GetCapturedStderr();
    std::string out = log.text();
    // The fatal line is capped at 4096 bytes whatever LOG_BUFFER says, and the oversized option
    // draws no warning.
    EXPECT_EQ(4096u, err.size());
    EXPECT_EQ('\n', err.back());
    EXPECT_EQ(std::string::npos, (out + err).find("LOG_BUFFER")) << out;

    // Static, so that the lambda used as a signal handler can reach it without a capture.
    static std::string message;
    message = std::string(2 * QRV_LOG_BUFFER_MAX, 'm');
    EXPECT_DEATH(
        {
            static char stack[32 * 1024];
            stack_t ss = {};
            ss.ss_sp   = stack;
            ss.ss_size = sizeof(stack);
            sigaltstack(&ss, nullptr);
            struct sigaction sa = {};
            sa.sa_flags         = SA_ONSTACK;
            sa.sa_handler       = [](int) { qrv_fatal("in handler %.10s", message.c_str()); };
            sigaction(SIGUSR1, &sa, nullptr);
            raise(SIGUSR1);
        },
        "log_test\\.cc:[0-9]+ +Fatal: in handler mmmmmmmmmm");
    qrv_global_opts.log_buffer_size = saved;
}

// Bits are read from the lowest bit of each byte up, numbered from start. 0x3a sets bits 1, 3, 4
// and 5, giving "1,3-5". With start 5, {0x0e, 0x80} gives bits 1 to 3, shown as 6-8, and bit 15,
// shown as 20.
TEST(log_format, bitmap_to_str)
{
    static const struct {
        std::vector<uint8_t> bitmap;
        unsigned start;
        size_t length;
        const char *text;
    } cases[] = {
        {{0x3a}, 0, 8, "1,3-5"},
        {{0x01}, 10, 8, "10"},
        {{}, 0, 0, ""},
        {{0x00, 0x00}, 0, 16, ""},
        {{0xff, 0xff}, 0, 16, "0-15"},
        {{0x81}, 0, 8, "0,7"},
        {{0x05}, 0, 8, "0,2"},
        {{0x0e, 0x80}, 5, 16, "6-8,20"},
        {{0xff}, 0, 4, "0-3"},        /* bits past the length are ignored */
        {{0xc0, 0x01}, 0, 16, "6-8"}, /* a run across bytes */
    };

    for (const auto &c : cases) {
        EXPECT_STREQ(c.text, qrv_log_bitmap_to_str(c.start, c.bitmap.data(), c.length)) << c.text;
    }

    /* Far too many ranges for the text: cut with "..." inside 512 bytes */
    std::vector<uint8_t> sparse(1024, 0x55);
    std::string text = qrv_log_bitmap_to_str(0, sparse.data(), sparse.size() * 8);
    EXPECT_EQ(511u, text.size());
    EXPECT_EQ("...", text.substr(text.size() - 3));
    EXPECT_EQ("0,2,4,6,8,10,", text.substr(0, 13));
}

// Bytes are written as hex digits in groups of four, separated by ":". max is the buffer size
// including the NUL, and a group that does not fit is left out whole.
TEST(log_format, dump_hex)
{
    static const uint8_t five[] = {0x00, 0x01, 0x02, 0x03, 0x04};
    static const uint8_t six[]  = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
    static const struct {
        const uint8_t *data;
        size_t length;
        size_t max;
        const char *text;
    } cases[] = {
        {five, 5, 64, "00010203:04"},
        {six, 6, 64, "0a1b2c3d:4e5f"},
        {five, 5, 5, "0001"},
        {five, 5, 10, "00010203"},
        {five, 5, 11, "00010203"}, /* no room for the digits behind ":" */
        {five, 5, 12, "00010203:04"},
        {five, 0, 64, ""},
        {five, 5, 2, ""},
        {five, 5, 1, ""},
    };

    for (const auto &c : cases) {
        char buf[80];
        // Filling with 'Z' shows any write at or past max; each max stays inside the 80 bytes.
        memset(buf, 'Z', sizeof(buf));
        EXPECT_EQ(buf, qrv_log_dump_hex(c.data, c.length, buf, c.max));
        EXPECT_STREQ(c.text, buf) << c.max;
        EXPECT_EQ('Z', buf[c.max]) << "wrote past " << c.max;
    }
}

} // namespace

namespace {

/* A variable read only by an assertion message is still used when the
 * configuration compiles assertions out (a release build would not compile). */
TEST(log_assert, debug_assertion_message_arguments)
{
    // Assertions may be compiled out, yet the variable must still count as used by the message
    // arguments.
    int only_in_message = 3;

    qrv_assertv(true, "value %d", only_in_message);
    if (QRV_ENABLE_ASSERT) {
        EXPECT_DEATH(qrv_assertv(only_in_message == 4, "value %d", only_in_message),
                     "Assertion `only_in_message == 4' failed: value 3");
    }
}

} // namespace
