#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/read_file.h"
#include "common/run_program.h"
#include "common/two_process.h"
#include "qrv/core/global_opts.h"
#include "qrv/util/debug/debug.h"
#include "qrv/util/sys/sys.h"

namespace {

/* The program's own crash handling is under test, not the sanitizers'
 * (which would also report the allocations of resolving a call stack inside
 * a signal handler, as the report is meant to). */
const std::pair<std::string, std::string> kSanitizerOptions =
    {"ASAN_OPTIONS", "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_abort=0:detect_leaks=0"};
const std::pair<std::string, std::string> kThreadSanitizerOptions =
    {"TSAN_OPTIONS",
     "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_abort=0:report_signal_unsafe=0"};

std::string crash_line(const std::string &out)
{
    std::smatch m;
    return std::regex_search(out, m, std::regex("crash line ([0-9]+)")) ? m[1].str() : "?";
}

std::string describe(int status)
{
    std::ostringstream os;
    if (status == -1) {
        os << "timed out";
    } else if (WIFSIGNALED(status)) {
        os << "killed by signal " << WTERMSIG(status);
    } else {
        os << "exit status " << WEXITSTATUS(status);
    }
    return os.str();
}

bool program_in_path(const char *name)
{
    const char *path = getenv("PATH");
    std::stringstream dirs((path != nullptr) ? path : "/bin:/usr/bin");
    std::string dir;

    while (std::getline(dirs, dir, ':')) {
        if (access((dir + "/" + name).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

struct CrashCase {
    const char *name;
    const char *mode;
    qrv_test::ProgramEnv env;
    const char *first_line; /* regex on standard error, empty: none */
    const char *function;   /* expected in the call stack, null: no call stack */
    bool exact_line;        /* the call stack names the failing line */
    int term_signal;        /* 0: exits with exit_status */
    int exit_status;
};

void PrintTo(const CrashCase &c, std::ostream *os)
{
    *os << c.name;
}

class CrashReport : public ::testing::TestWithParam<CrashCase> {};

/* A program that fails reports the signal and a call stack that names its
 * own function with file and line, then ends the way it would have without
 * the library. */
TEST_P(CrashReport, ReportsAndEnds)
{
    const CrashCase &c       = GetParam();
    qrv_test::ProgramEnv env = c.env;
    env.push_back(kSanitizerOptions);
    env.push_back(kThreadSanitizerOptions);

    qrv_test::ChildProgram child({QRV_CRASH_PROG, c.mode}, env);
    int status         = child.wait();
    std::string report = "stdout:\n" + child.out + "stderr:\n" + child.err;

    if (c.first_line[0] != '\0') {
        EXPECT_TRUE(std::regex_search(child.err, std::regex(c.first_line))) << report;
    } else {
        EXPECT_EQ(std::string::npos, child.err.find("Caught signal")) << report;
    }

    if (c.function != nullptr) {
        EXPECT_NE(std::string::npos, child.err.find("==== backtrace ====\n")) << report;
        EXPECT_NE(std::string::npos, child.err.find("\n===================\n")) << report;
        std::string frame = std::string("\\n[ 0-9]{2} 0x[0-9a-f]{16} ") + c.function +
                            "\\(\\)  \\S*crash_prog\\.cc:" +
                            (c.exact_line ? crash_line(child.out) : std::string("[0-9]+")) + "\\n";
        if (QRV_HAVE_DETAILED_BACKTRACE) {
            EXPECT_TRUE(std::regex_search(child.err, std::regex(frame))) << frame << "\n" << report;
        } else {
            EXPECT_NE(std::string::npos, child.err.find(c.function)) << report;
        }
    } else {
        EXPECT_EQ(std::string::npos, child.err.find("backtrace")) << report;
    }

    if (c.term_signal != 0) {
        EXPECT_TRUE(WIFSIGNALED(status) && (WTERMSIG(status) == c.term_signal))
            << describe(status) << "\n"
            << report;
    } else {
        EXPECT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == c.exit_status))
            << describe(status) << "\n"
            << report;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, CrashReport,
    ::testing::Values(
        CrashCase{"Segv",
                  "segv",
                  {},
                  "Caught signal 11 \\(Segmentation fault\\)\\n",
                  "qrv_test_crash_segv",
                  true,
                  SIGSEGV,
                  0},
        CrashCase{"Abort",
                  "abort",
                  {{"QRV_ERROR_SIGNALS", "SIGSEGV,SIGABRT"}},
                  "Caught signal 6 \\(Aborted\\)\\n",
                  "qrv_test_crash_abort",
                  true,
                  SIGABRT,
                  0},
        CrashCase{"FailedAssertion",
                  "assert",
                  {},
                  "crash_prog.cc:[0-9]+ +Assertion `value == 0' failed\\n",
                  "qrv_test_crash_assert",
                  true,
                  SIGABRT,
                  0},
        CrashCase{"StackOverflow",
                  "overflow",
                  {},
                  "Caught signal 11 \\(Segmentation fault\\)\\n",
                  "qrv_test_crash_overflow",
                  false,
                  SIGSEGV,
                  0},
        CrashCase{"InterruptWithoutCallStack",
                  "sigint",
                  {{"QRV_ERROR_SIGNALS", "SIGINT"}},
                  "Caught signal 2 \\(Interrupt\\)\\n",
                  nullptr,
                  false,
                  SIGINT,
                  0},
        CrashCase{
            "NoHandling", "segv", {{"QRV_HANDLE_ERRORS", "none"}}, "", nullptr, false, SIGSEGV, 0},
        /* the application's own handler, there before the library's,
                 * takes the signal after the report */
        CrashCase{"ApplicationHandlerAfterReport",
                  "app-handler",
                  {},
                  "Caught signal 11 \\(Segmentation fault\\)\\n(.|\\n)*"
                  "===================\\napplication handler\\n",
                  "qrv_test_crash_segv",
                  true,
                  0,
                  42}),
    [](const ::testing::TestParamInfo<CrashCase> &info) { return info.param.name; });

/* State letters of every thread of a process ('S' sleeping, 'R' running). */
std::string thread_states(pid_t pid)
{
    std::string states, dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *tasks = opendir(dir.c_str());
    struct dirent *entry;

    while ((tasks != nullptr) && ((entry = readdir(tasks)) != nullptr)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::string stat = qrv_test::ReadFile(dir + "/" + entry->d_name + "/stat");
        size_t paren     = stat.rfind(')');
        if ((paren != std::string::npos) && (paren + 2 < stat.size())) {
            states += stat[paren + 2];
        }
    }
    if (tasks != nullptr) {
        closedir(tasks);
    }
    return states;
}

/*
 * The freeze stops the other threads of the failing process and nothing
 * else. The program runs under a peer process that opens a session of its
 * own (so that a signal to the process group cannot reach the test runner)
 * and checks, once the program is frozen, that both its threads sleep; a
 * signal to the process group would kill that peer.
 */
TEST(Freeze, StopsTheProcessThreadsOnly)
{
    qrv_test::TwoProcess session(300);

    session.start([](qrv_test::PeerLink &) {
        setsid();
        /* In this session's group: a signal to it would reach the peer. */
        qrv_test::ChildProgram frozen({QRV_CRASH_PROG, "freeze"},
                                      {{"QRV_HANDLE_ERRORS", "freeze"},
                                       kSanitizerOptions,
                                       kThreadSanitizerOptions},
                                      qrv_test::ChildProgram::SameGroup);
        ASSERT_TRUE(frozen.read_until(
            [](const std::string &err) {
                return err.find("Process frozen...\n") != std::string::npos;
            },
            120))
            << "never frozen: " << frozen.err;

        /* the program's two threads, and any a sanitizer runs, all asleep */
        auto all_asleep = [](const std::string &states) {
            return (states.size() >= 2) && (states.find_first_not_of('S') == std::string::npos);
        };
        std::string states;
        for (int i = 0; (i < 120000) && !all_asleep(states); ++i) {
            states = thread_states(frozen.pid());
            usleep(1000);
        }
        EXPECT_TRUE(all_asleep(states)) << "thread states of the frozen process: " << states;
    });
    EXPECT_TRUE(session.join());
}

/* "debug" starts the debugger on the failing process: it prints frames. */
TEST(Debugger, AttachesAndPrintsFrames)
{
    if (!program_in_path("gdb")) {
        GTEST_SKIP() << "gdb is not installed";
    }
    qrv_test::ChildProgram child({QRV_CRASH_PROG, "segv"}, {{"QRV_HANDLE_ERRORS", "debug"},
                                                            {"QRV_GDB_COMMAND", "gdb -batch -nx"},
                                                            kSanitizerOptions,
                                                            kThreadSanitizerOptions});
    int status = child.wait(300);
    if (child.err.find("ptrace:") != std::string::npos) {
        GTEST_SKIP() << "tracing is not permitted here: " << child.err;
    }
    EXPECT_TRUE(std::regex_search(child.out, std::regex("\\n#[0-9]+ .*qrv_test_crash_segv")))
        << child.out << child.err;
    EXPECT_TRUE(WIFSIGNALED(status) && (WTERMSIG(status) == SIGSEGV)) << describe(status);
}

/*
 * The debugger's command file is a new file of mode 0600: a name that is
 * taken (here a symbolic link to a file of someone else's) is neither
 * followed nor reused. The "debugger" is a script that records what it got.
 */
TEST(Debugger, CommandFileIsNewAndPrivate)
{
    std::string tag      = "/tmp/qrv-debug-test-" + std::to_string(getpid());
    std::string victim   = tag + ".victim";
    std::string script   = tag + ".sh";
    std::string recorded = tag + ".out";
    const char *user     = qrv_get_user_name();
    std::string name     = std::string("/tmp/.gdbcommands.") +
                       ((user[0] != '\0') ? user : std::to_string(getuid()));

    std::ofstream(victim) << "untouched\n";
    std::ofstream(script) << "stat -c '%a' \"$4\" > " << recorded << "\ncat \"$4\" >> " << recorded
                          << "\necho \"$4\" >> " << recorded << "\n";
    struct stat st;
    bool planted = (lstat(name.c_str(), &st) != 0) && (symlink(victim.c_str(), name.c_str()) == 0);

    qrv_test::ChildProgram child({QRV_CRASH_PROG, "segv"},
                                 {{"QRV_HANDLE_ERRORS", "debug"},
                                  {"QRV_GDB_COMMAND", "/bin/sh " + script},
                                  kSanitizerOptions,
                                  kThreadSanitizerOptions});
    int status      = child.wait();
    std::string got = qrv_test::ReadFile(recorded);

    EXPECT_TRUE(WIFSIGNALED(status) && (WTERMSIG(status) == SIGSEGV)) << describe(status);
    EXPECT_EQ(0u, got.find("600\nbt\n/tmp/.gdbcommands.")) << got << child.err;
    EXPECT_EQ("untouched\n", qrv_test::ReadFile(victim));
    std::string used = got.substr(got.rfind('\n', got.size() - 2) + 1);
    used.pop_back();
    if (planted) {
        EXPECT_NE(name, used);
    }
    EXPECT_NE(0, access(used.c_str(), F_OK)) << used << " is left behind";

    if (planted) {
        unlink(name.c_str());
    }
    unlink(victim.c_str());
    unlink(script.c_str());
    unlink(recorded.c_str());
}

void app_handler(int) {}
void other_handler(int) {}

struct sigaction current_action(int signo)
{
    struct sigaction action;
    sigaction(signo, nullptr, &action);
    return action;
}

/* Clean-up gives back the action the application had before the library,
 * and leaves alone one that the application installed after it. */
TEST(SignalHandlers, CleanupRestoresSavedActions)
{
    /* SIGILL: the address sanitizer keeps the other error signals for itself */
    struct sigaction original = current_action(SIGILL);

    qrv_debug_cleanup();
    signal(SIGILL, app_handler);
    qrv_debug_init();
    EXPECT_NE((void *)app_handler, (void *)current_action(SIGILL).sa_handler);
    qrv_debug_cleanup();
    EXPECT_EQ((void *)app_handler, (void *)current_action(SIGILL).sa_handler);

    qrv_debug_init();
    signal(SIGILL, other_handler);
    qrv_debug_cleanup();
    EXPECT_EQ((void *)other_handler, (void *)current_action(SIGILL).sa_handler);

    sigaction(SIGILL, &original, nullptr);
    qrv_debug_init();
}

TEST(SignalHandlers, DebugSignalRaisesLogLevel)
{
    qrv_log_level_t saved = qrv_global_opts.log_level;

    ASSERT_EQ((unsigned)SIGHUP, qrv_global_opts.debug_signo);
    qrv_global_opts.log_level = QRV_LOG_LEVEL_WARN;
    raise(SIGHUP);
    EXPECT_EQ(QRV_LOG_LEVEL_TRACE_DATA, qrv_global_opts.log_level);
    qrv_global_opts.log_level = saved;
}

} // namespace

/* An inlined function and its caller: the call stack names both, with the
 * same address. */
static inline __attribute__((always_inline)) backtrace_h qrv_test_capture_inlined(void)
{
    backtrace_h bckt;

    bckt = backtrace_create();                         /* CAPTURE_LINE */
    __asm__ __volatile__("" : : "r"(bckt) : "memory"); /* no tail call */
    return bckt;
}

__attribute__((noinline)) backtrace_h qrv_test_capture(void)
{
    return qrv_test_capture_inlined(); /* CALLER_LINE */
}

static unsigned source_line_of(const char *marker)
{
    std::ifstream in(__FILE__);
    std::string line;
    for (unsigned n = 1; std::getline(in, line); ++n) {
        if ((line.find(marker) != std::string::npos) && (line.find("/* ") != std::string::npos)) {
            return n;
        }
    }
    return 0;
}

TEST(Backtrace, NamesInlinedCallersWithFileAndLine)
{
    if (!QRV_HAVE_DETAILED_BACKTRACE) {
        GTEST_SKIP() << "built without libbfd";
    }
    backtrace_h bckt = qrv_test_capture();
    ASSERT_NE(nullptr, bckt);

    struct Line {
        unsigned long address;
        std::string function, file;
        unsigned lineno;
    };
    std::vector<Line> lines;
    unsigned long address;
    const char *file, *function;
    unsigned lineno;
    while (backtrace_next(bckt, &address, &file, &function, &lineno)) {
        lines.push_back({address, function ? function : "", file ? file : "", lineno});
    }
    backtrace_destroy(bckt);

    /* libbfd names the inlined line after the function it is inlined into */
    size_t i = 0;
    while ((i < lines.size()) && (lines[i].lineno != source_line_of("CAPTURE_LINE"))) {
        ++i;
    }
    std::ostringstream all;
    for (const Line &l : lines) {
        all << std::hex << l.address << std::dec << " " << l.function << " " << l.file << ":"
            << l.lineno << "\n";
    }
    ASSERT_LT(i + 1, lines.size()) << all.str();
    EXPECT_EQ("debug_test.cc", std::string(qrv_sys_basename(lines[i].file.c_str())));
    EXPECT_EQ("qrv_test_capture", lines[i + 1].function) << all.str();
    EXPECT_EQ(source_line_of("CALLER_LINE"), lines[i + 1].lineno) << all.str();
    EXPECT_EQ(lines[i].address, lines[i + 1].address) << all.str();
    EXPECT_EQ("debug_test.cc", std::string(qrv_sys_basename(lines[i + 1].file.c_str())));
}

TEST(Backtrace, PrintFormat)
{
    char *text   = nullptr;
    size_t size  = 0;
    FILE *stream = open_memstream(&text, &size);

    qrv_debug_print_backtrace(stream, 1);
    fclose(stream);
    std::string out(text, size);
    free(text);

    EXPECT_EQ(0u, out.find("==== backtrace ====\n")) << out;
    EXPECT_TRUE(
        std::regex_search(out, std::regex("\\n 1 0x[0-9a-f]{16} \\S+\\(\\)  \\S+:[0-9]+\\n")))
        << out;
    EXPECT_EQ(std::string::npos, out.find("\n 0 0x")) << "line 0 is stripped\n" << out;
    EXPECT_EQ(out.size() - 20, out.rfind("===================\n"));
}

TEST(LookupAddress, NamesFunctionFileAndLine)
{
    qrv_debug_address_info_t info;
    char name[200];

    ASSERT_EQ(QRV_OK, qrv_debug_lookup_address((void *)qrv_test_capture, &info));
    EXPECT_EQ('/', info.file.path[0]);
    EXPECT_EQ(qrv_debug_get_lib_base_addr(), info.file.base); /* the same module */
    if (QRV_HAVE_DETAILED_BACKTRACE) {
        /* without libbfd only exported functions have names */
        EXPECT_STREQ("qrv_test_capture",
                     qrv_debug_get_symbol_name((void *)qrv_test_capture, name, sizeof(name)));
        EXPECT_STREQ("qrv_test_capture", info.function);
        EXPECT_STREQ("debug_test.cc", qrv_sys_basename(info.source_file));
        EXPECT_GT(info.line_number, 0u);
    }

    EXPECT_EQ(QRV_ERR_NO_ELEM, qrv_debug_lookup_address((void *)16, &info));
    EXPECT_STREQ("???", qrv_debug_get_symbol_name((void *)16, name, sizeof(name)));

    /* the test program holds the library's objects: it is the "library" */
    EXPECT_STREQ(qrv_get_exe(), qrv_debug_get_lib_path());
}
