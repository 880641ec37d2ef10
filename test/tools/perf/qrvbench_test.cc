#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/now_sec.h"
#include "common/run_program.h"
#include "common/two_process.h"
#include "qrv/tl/tl/tl.h"
#include "tools/perf/perf_exchange.h"

namespace {

using qrv_test::NowSec;
using qrv_test::ProgramEnv;
using qrv_test::ProgramResult;

/* A run of qrvbench: generous for a loaded machine, and short of the peer's
 * deadline in run_forked, so that a run that hangs is killed and reported
 * with its output before its peer would be. */
constexpr double kRunSec  = 150;
constexpr double kPeerSec = 240;

ProgramResult run_qrvbench(const std::vector<std::string> &args, const ProgramEnv &env = {})
{
    std::vector<std::string> argv = {QRVBENCH};
    argv.insert(argv.end(), args.begin(), args.end());
    return qrv_test::RunProgram(argv, env, kRunSec);
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    size_t pos = 0;

    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        end        = (end == std::string::npos) ? text.size() : end;
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

std::string last_line(const std::string &text)
{
    std::vector<std::string> lines = lines_of(text);
    return lines.empty() ? "" : lines.back();
}

/* A TCP port on the loopback address; listening when listen_fd is given. */
int loopback_socket(int *port, bool listening)
{
    struct sockaddr_in addr;
    socklen_t len = sizeof(addr);
    int fd        = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);

    memset(&addr, 0, sizeof(addr));
    addr.sin_family      = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if ((fd < 0) || (bind(fd, (struct sockaddr *)&addr, sizeof(addr)) < 0) ||
        (getsockname(fd, (struct sockaddr *)&addr, &len) < 0) ||
        (listening && (listen(fd, 1) < 0))) {
        ADD_FAILURE() << "loopback socket: " << strerror(errno);
        return -1;
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

/* A port nobody listens on now, for a server that the test starts. */
int free_port()
{
    int port = 0;
    int fd   = loopback_socket(&port, false);

    close(fd);
    return port;
}

/* Connects to a server that may not listen yet; -1 after the deadline. */
int connect_when_listening(int port, double deadline_sec = 120)
{
    const double end = NowSec() + deadline_sec;
    struct sockaddr_in addr;

    memset(&addr, 0, sizeof(addr));
    addr.sin_family      = AF_INET;
    addr.sin_port        = htons((uint16_t)port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    while (NowSec() < end) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(fd, (struct sockaddr *)&addr, sizeof(addr)) == 0) {
            return fd;
        }
        close(fd);
        poll(nullptr, 0, 10);
    }
    return -1;
}

/* Reads until the other side closes: the peer has finished with us. */
void wait_for_close(int fd)
{
    char buf[256];
    while (recv(fd, buf, sizeof(buf), 0) > 0) {
    }
}

TEST(Qrvbench, BadCommandLines)
{
    struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"-t", "foo"}, "Invalid option argument for -t"},
        {{"-t", "get_lat"}, "Invalid option argument for -t"},
        {{"-d", "float"}, "Invalid option argument for -d"},
        {{"-m", "random"}, "Invalid option argument for -m"},
        {{"-p", "0"}, "Invalid option argument for -p"},
        {{"-p", "65536"}, "Invalid option argument for -p"},
        {{"-p", "80x"}, "Invalid option argument for -p"},
        {{"-p", ""}, "Invalid option argument for -p"},
        {{"-n", "-1"}, "Invalid option argument for -n"},
        {{"-n", "1e6"}, "Invalid option argument for -n"},
        {{"-n", "99999999999999999999"}, "Invalid option argument for -n"},
        {{"-s", " 8"}, "Invalid option argument for -s"},
        {{"-s", "+8"}, "Invalid option argument for -s"},
        {{"-c", "0"}, "Invalid option argument for -c"},
        {{"-e", "0"}, "Invalid option argument for -e"},
        {{"-e", "1025"}, "Invalid option argument for -e"},
        {{"-W", "0"}, "Invalid option argument for -W"},
        {{"-W", "4294967296"}, "Invalid option argument for -W"},
        {{"-d", "iov", "-c", "99999999"},
         "Too many IOV entries for -c: 99999999, at most 2 for a message of 0 bytes"},
        {{"-c", "9", "-s", "8", "-d", "iov"},
         "Too many IOV entries for -c: 9, at most 8 for a message of 8 bytes"},
        {{"-d", "iov", "-s", "4294967296", "-c", "1048577"},
         "Too many IOV entries for -c: 1048577, at most 1048576 for a message of 4294967296 "
         "bytes"},
        {{"localhost"}, "Must specify test type with -t"},
        {{"fork", "-n", "10"}, "Must specify test type with -t"},
    };

    for (const auto &c : cases) {
        std::string line = c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
        ProgramResult r  = run_qrvbench(c.args);
        SCOPED_TRACE(r.report());
        EXPECT_EQ(255, r.exit_code) << line;
        EXPECT_EQ(c.error, last_line(r.err)) << line;
        EXPECT_EQ("", r.out) << line;
    }
}

/* The usage text with the defaults in effect, word for word as users and
 * scripts have always read it (its misspellings included). */
const char kDefaultUsage[] = R"(Usage: qrvbench [ server ] [ options ]

  Common options:
     -h           Show help.
     -p <port>    TCP port to use. Default: 13337.
     -o           Don't configure QRV for maximal performance, be more portable.

  Client options:
     -t <test>    Test to run:
                     send_lat : send/recv latency.
                     send_bw  : send/recv bandwidth.
                     put_lat  : put latency.
                     put_bw   : put bandwidth.
                     get_bw   : get bandwidth.
                     am_lat   : active message latency.
                     am_bw    : active message bandwidth.
     -n <iters>   Number of iterations to run. Default: 1000000.
     -W <length>  Send this many requests at once. Default: 1.
     -s <size>    Message size. Default: 0.
     -d <type>    Data type to use:
                     buffer   : Plain data buffer (default).
                     stream   : Streaming callback.
                     iov      : IOV list.
     -b           Run bi-directional test. Relevant only for bandwidth tests.
     -e <count>   Number of connections on each endpoint.
     -m <method>  Method to cycle through connections:
                     rr       : Round-Robin (default).
                     uniform  : Random connection, uniform distribution.
                     nonuiform: Random connection, non-uniform distribution.
     -c <count>   Number of entries in IOV list, if used. Default: 2.
     -a           Receive from ANY.
     -i           Don't set REQ_WAIT flag.
     -r           Register data buffers and pass memory key to QRV.
     -A           Test with all message sizes.
     -S           Use SYNC operations - for SEND/PUT.
     -L           Set the LAZY flag on requests.
     -j           Print only summary of performance.
     -N           Print numbers without numberic formatting.

  Server options:
     -l           Accept clients in an infinite loop


 NOTE: if server name is 'fork', the a server is forked in the background.
)";

TEST(Qrvbench, UsageShowsTheValuesInEffect)
{
    for (const char *option : {"-h", "-x"}) {
        ProgramResult r = run_qrvbench({option});
        SCOPED_TRACE(r.report());
        EXPECT_EQ(255, r.exit_code) << option;
        EXPECT_EQ(kDefaultUsage, r.out) << option;
    }

    ProgramResult r = run_qrvbench(
        {"-p", "5000", "-n", "7", "-W", "3", "-s", "64", "-c", "5", "-h"});
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(44u, lines.size());
    EXPECT_EQ("     -p <port>    TCP port to use. Default: 5000.", lines[4]);
    EXPECT_EQ("     -n <iters>   Number of iterations to run. Default: 7.", lines[16]);
    EXPECT_EQ("     -W <length>  Send this many requests at once. Default: 3.", lines[17]);
    EXPECT_EQ("     -s <size>    Message size. Default: 64.", lines[18]);
    EXPECT_EQ("     -c <count>   Number of entries in IOV list, if used. Default: 5.", lines[29]);

    /* 0, no limit, is a value like any other. */
    r     = run_qrvbench({"-n", "0", "-h"});
    lines = lines_of(r.out);
    ASSERT_EQ(44u, lines.size()) << r.report();
    EXPECT_EQ("     -n <iters>   Number of iterations to run. Default: 0.", lines[16]);
}

/*
 * A server and a fake client that sends a hostile test block: the server
 * refuses it with a message and exit status 255, and never crashes or
 * hangs. A block cut short is a failed receive.
 */
TEST(Qrvbench, ServerRefusesHostileTestBlocks)
{
    struct {
        const char *what;
        std::function<void(perf_test_params_t *)> change;
        size_t length;
        std::string error;
    } cases[] = {
        {"unknown test", [](perf_test_params_t *b) { b->test = 7; }, 56,
         "Invalid test block from the client: unknown test"},
        {"unknown method", [](perf_test_params_t *b) { b->test_method = 9; }, 56,
         "Invalid test block from the client: unknown test method"},
        {"unknown choice", [](perf_test_params_t *b) { b->conn_choice = 3; }, 56,
         "Invalid test block from the client: unknown connection choice"},
        {"unknown data type", [](perf_test_params_t *b) { b->data_type = 0x80000000; }, 56,
         "Invalid test block from the client: unknown data type"},
        {"no connection", [](perf_test_params_t *b) { b->connections = 0; }, 56,
         "Invalid test block from the client: connections out of range"},
        {"too many connections", [](perf_test_params_t *b) { b->connections = 1u << 30; }, 56,
         "Invalid test block from the client: connections out of range"},
        {"empty window", [](perf_test_params_t *b) { b->window = 0; }, 56,
         "Invalid test block from the client: window out of range"},
        {"no IOV entry", [](perf_test_params_t *b) { b->iov_entries = 0; }, 56,
         "Invalid test block from the client: IOV entries out of range"},
        {"IOV list beyond the message",
         [](perf_test_params_t *b) {
             b->data_type   = QRV_REQ_DATA_IOV;
             b->iov_entries = 99999999;
         },
         56, "Invalid test block from the client: IOV entries out of range"},
        {"cut short", [](perf_test_params_t *) {}, 20, "recv() failed: Connection reset by peer"},
    };

    for (const auto &c : cases) {
        perf_test_params_t block;
        int port = free_port();

        memset(&block, 0, sizeof(block));
        block.test        = TEST_SEND;
        block.test_method = TEST_LATENCY;
        block.iterations  = 10;
        block.window      = 1;
        block.iov_entries = 2;
        block.connections = 1;
        c.change(&block);

        qrv_test::TwoProcess peers(kPeerSec);
        peers.start([&](qrv_test::PeerLink &) {
            uint32_t greeting = 0;
            int fd            = connect_when_listening(port);
            ASSERT_GE(fd, 0) << "no server on port " << port;
            EXPECT_EQ(4, recv(fd, &greeting, 4, MSG_WAITALL));
            EXPECT_EQ(PERF_GREETING, greeting);
            EXPECT_EQ((ssize_t)c.length, send(fd, &block, c.length, MSG_NOSIGNAL));
            if (c.length == sizeof(block)) {
                wait_for_close(fd);
            }
            close(fd);
        });
        ProgramResult r = run_qrvbench({"-p", std::to_string(port)});
        SCOPED_TRACE(r.report());
        EXPECT_EQ(255, r.exit_code) << c.what;
        EXPECT_EQ(c.error, last_line(r.err)) << c.what;
        EXPECT_EQ("Waiting for connection...\nAccepted connection from 127.0.0.1\n", r.out)
            << c.what;
        EXPECT_TRUE(peers.join()) << c.what;
    }
}

/* A fake server that greets wrongly, or not at all. */
TEST(Qrvbench, ClientChecksTheGreeting)
{
    struct {
        std::string greeting;
        std::string error;
    } cases[] = {
        {std::string("\xef\xbe\xad\xde", 4), "Unexpected greeting 0xdeadbeef from the server"},
        {std::string("\x10\xe1", 2), "recv() failed: Connection reset by peer"},
        {"", "recv() failed: Connection reset by peer"},
    };

    for (const auto &c : cases) {
        int port      = 0;
        int listen_fd = loopback_socket(&port, true);
        ASSERT_GE(listen_fd, 0);

        qrv_test::TwoProcess peers(kPeerSec);
        peers.start([&](qrv_test::PeerLink &) {
            int fd = accept(listen_fd, nullptr, nullptr);
            ASSERT_GE(fd, 0) << strerror(errno);
            EXPECT_EQ((ssize_t)c.greeting.size(),
                      send(fd, c.greeting.data(), c.greeting.size(), MSG_NOSIGNAL));
            if (c.greeting.size() == 4) {
                wait_for_close(fd);
            }
            close(fd);
        });
        close(listen_fd);
        ProgramResult r = run_qrvbench({"127.0.0.1", "-p", std::to_string(port), "-t", "send_lat"});
        SCOPED_TRACE(r.report());
        EXPECT_EQ(255, r.exit_code) << c.error;
        EXPECT_EQ(c.error, last_line(r.err));
        EXPECT_TRUE(peers.join());
    }
}

/* The processes a subreaper has left: running or not yet reaped. */
std::vector<pid_t> children_left()
{
    std::vector<pid_t> pids;
    DIR *tasks = opendir("/proc/self/task");

    for (struct dirent *task; (tasks != nullptr) && ((task = readdir(tasks)) != nullptr);) {
        std::ifstream in(std::string("/proc/self/task/") + task->d_name + "/children");
        for (pid_t pid; in >> pid;) {
            pids.push_back(pid);
        }
    }
    if (tasks != nullptr) {
        closedir(tasks);
    }
    return pids;
}

/* The environment of a run in fork mode, with env's changes. */
ProgramEnv forked_env(const ProgramEnv &env)
{
    /* The leak check at exit runs in a task of its own, which the server's
     * SIGKILL would leave behind as an orphan of ours. */
    const char *asan = getenv("ASAN_OPTIONS");
    ProgramEnv all   = env;
    all.emplace_back("ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0");
    /* The library's log lines would go between the rows. */
    all.emplace_back("QRV_LOG_FILE", "/dev/stderr");
    return all;
}

/* In the subreaper that ran qrvbench: a process it left behind, running or
 * unreaped, is a failure (and is killed and reaped). */
void expect_no_process_left()
{
    std::vector<pid_t> left = children_left();
    EXPECT_TRUE(left.empty()) << "qrvbench left " << left.size() << " process(es)";
    for (pid_t pid : left) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    int status;
    errno = 0;
    EXPECT_EQ(-1, waitpid(-1, &status, WNOHANG)) << "an unreaped process of qrvbench";
    EXPECT_EQ(ECHILD, errno);
}

/*
 * qrvbench in fork mode, run by the peer of a fresh fabric, which becomes the
 * subreaper of what qrvbench starts: a server left behind would be its
 * child, and is a failure.
 */
void run_forked(const std::vector<std::string> &args, const ProgramEnv &env,
                const std::function<void(const ProgramResult &)> &check)
{
    qrv_test::TwoProcess peers(kPeerSec);

    peers.start([&](qrv_test::PeerLink &) {
        ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
        std::vector<std::string> argv = {"fork"};
        argv.insert(argv.end(), args.begin(), args.end());
        ProgramResult r = run_qrvbench(argv, forked_env(env));
        SCOPED_TRACE(r.report());
        check(r);
        expect_no_process_left();
    });
    EXPECT_TRUE(peers.join());
}

/* Fork mode: whatever ends the client, its server ends with it. */
TEST(Qrvbench, ForkModeLeavesNoProcess)
{
    run_forked({"-t", "send_lat", "-n", "10"}, {{"QRV_ASYNC_MODE", "bogus"}},
               [](const ProgramResult &r) {
                   EXPECT_EQ(255, r.exit_code);
                   EXPECT_NE(std::string::npos, r.err.find("Failed to parse options: ")) << r.err;
               });
}

/* Fork mode: a server whose run went well ends by itself and leaves the
 * fabric as a process does at exit, so the next run finds no dead process
 * in it. */
TEST(Qrvbench, ForkModeServerLeavesTheFabricToTheNextRun)
{
    qrv_test::TwoProcess peers(kPeerSec);

    peers.start([&](qrv_test::PeerLink &) {
        const char *asan = getenv("ASAN_OPTIONS");
        ProgramEnv env   = {{"QRV_TLS", "shm"},
                            {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0"}};
        for (int run = 1; run <= 2; ++run) {
            ProgramResult r = run_qrvbench({"fork", "-t", "send_lat", "-n", "10", "-N"}, env);
            SCOPED_TRACE(r.report());
            EXPECT_EQ(0, r.exit_code) << "run " << run;
            EXPECT_EQ(std::string::npos, r.err.find("is dead")) << "run " << run;
        }
    });
    EXPECT_TRUE(peers.join());
}

/* The figures of a result row: eight finite numbers. */
std::vector<double> row_figures(const std::string &line)
{
    std::vector<double> figures;
    const char *p = line.c_str();
    char *end;

    for (double v = strtod(p, &end); end != p; v = strtod(p, &end)) {
        figures.push_back(v);
        p = end;
    }
    EXPECT_EQ("", std::string(p)) << line;
    return figures;
}

/* The line of the table's header that names the columns. */
const std::string kColumns = "| # iterations | typical | average | overall |  average |  "
                             "overall |   average |   overall |";

/* The client's output (after the forked server's two lines): the header,
 * progress rows, then "Overall:" and the final row, whose iteration count
 * is returned. */
double check_report(const std::string &out)
{
    std::vector<std::string> lines = lines_of(out);
    auto header                    = std::find(lines.begin(), lines.end(), kColumns);
    auto overall                   = std::find(lines.begin(), lines.end(), "Overall:");

    EXPECT_EQ(std::string::npos, out.find("nan")) << out;
    EXPECT_EQ(std::string::npos, out.find("inf")) << out;
    if ((header == lines.end()) || (overall + 2 != lines.end()) || (header + 2 > overall)) {
        ADD_FAILURE() << "not a report:\n" << out;
        return -1;
    }
    for (auto line = header + 2; line != lines.end(); ++line) {
        if (line != overall) {
            std::vector<double> figures = row_figures(*line);
            EXPECT_EQ(8u, figures.size()) << *line;
            for (double f : figures) {
                EXPECT_TRUE(std::isfinite(f) && (f >= 0)) << *line;
            }
        }
    }
    return row_figures(lines.back()).at(0);
}

bool transport_built(qrv_tl_id_t tl)
{
    return qrv_tls[tl] != nullptr;
}

/* A transport between the two processes of a run. */
struct BenchTransport {
    const char *name; /* in case names */
    const char *tls;  /* QRV_TLS */
    qrv_tl_id_t id;
};

/* A test kind with switches that change how the engine moves data. */
struct BenchRun {
    const char *name;
    std::vector<std::string> args;
};

const BenchTransport kBenchTransports[] = {
    {"Shm", "shm", QRV_TL_SHM},
    {"Ud", "ud", QRV_TL_UD},
    {"Rc", "rc", QRV_TL_RC},
    {"Dc", "dc", QRV_TL_DC},
};

const BenchRun kBenchRuns[] = {
    {"SendLat", {"-t", "send_lat"}},
    {"SendBw", {"-t", "send_bw"}},
    {"PutLat", {"-t", "put_lat"}},
    {"PutBw", {"-t", "put_bw"}},
    {"GetBw", {"-t", "get_bw"}},
    {"AmLat", {"-t", "am_lat"}},
    {"AmBw", {"-t", "am_bw"}},
    {"SendLatIov", {"-t", "send_lat", "-s", "1000", "-d", "iov", "-c", "3"}},
    {"SendBwStream", {"-t", "send_bw", "-s", "20000", "-d", "stream", "-W", "4"}},
    {"SendBwBidirectional", {"-t", "send_bw", "-s", "64", "-b", "-W", "16"}},
    {"SendLatUniformSync", {"-t", "send_lat", "-e", "3", "-m", "uniform", "-S"}},
    {"SendBwFromAny", {"-t", "send_bw", "-e", "3", "-a", "-W", "8"}},
    {"PutLatOneByte", {"-t", "put_lat", "-s", "1"}},
    {"PutBwRegisteredBidirectional", {"-t", "put_bw", "-s", "4096", "-r", "-b", "-W", "8"}},
    {"GetBwStreamBidirectional", {"-t", "get_bw", "-s", "100000", "-d", "stream", "-b", "-W", "4"}},
    {"AmLatNonuniform", {"-t", "am_lat", "-s", "100", "-e", "2", "-m", "nonuniform"}},
    {"AmBwLazyBidirectional", {"-t", "am_bw", "-s", "3000", "-b", "-L", "-W", "8"}},
};

/* Named in listings by their names, not their bytes. */
void PrintTo(const BenchTransport &tl, std::ostream *os)
{
    *os << tl.name;
}

void PrintTo(const BenchRun &run, std::ostream *os)
{
    *os << run.name;
}

using BenchCase = std::tuple<BenchTransport, BenchRun>;

class QrvbenchEveryTest : public ::testing::TestWithParam<BenchCase> {};

/*
 * Every test kind and the switches that change how the engine moves data,
 * between two processes over each real transport, one case each: -n 20
 * gives 21 iterations (sends both ways end when either side has its count,
 * so the client may count fewer, even none where the server's sends lag),
 * every row is well formed, nothing is left running. A failure shows the
 * command line and the output of the client and of its forked server.
 */
TEST_P(QrvbenchEveryTest, Runs)
{
    const BenchTransport &tl = std::get<0>(GetParam());
    const BenchRun &run      = std::get<1>(GetParam());

    if (!transport_built(tl.id)) {
        GTEST_SKIP() << tl.name << ": the transport is not built";
    }
    std::vector<std::string> argv = run.args;
    argv.insert(argv.end(), {"-n", "20", "-N"});
    run_forked(argv, {{"QRV_TLS", tl.tls}}, [&](const ProgramResult &r) {
        EXPECT_EQ(0, r.exit_code);
        EXPECT_EQ(std::string::npos, r.err.find("ERROR"));
        double iterations = check_report(r.out);
        const auto &args  = run.args;
        if (std::find(args.begin(), args.end(), "send_bw") != args.end() &&
            std::find(args.begin(), args.end(), "-b") != args.end()) {
            EXPECT_TRUE((iterations >= 0) && (iterations <= 21)) << iterations;
        } else {
            EXPECT_EQ(21, iterations);
        }
    });
}

INSTANTIATE_TEST_SUITE_P(EachTransport, QrvbenchEveryTest,
                         ::testing::Combine(::testing::ValuesIn(kBenchTransports),
                                            ::testing::ValuesIn(kBenchRuns)),
                         [](const ::testing::TestParamInfo<BenchCase> &info) {
                             return std::string(std::get<0>(info.param).name) +
                                    std::get<1>(info.param).name;
                         });

/* -j: the three summary lines alone. */
TEST(Qrvbench, SummaryOnly)
{
    run_forked({"-t", "send_lat", "-n", "20", "-j", "-N"}, {{"QRV_TLS", "shm"}},
               [](const ProgramResult &r) {
                   EXPECT_EQ(0, r.exit_code) << r.err;
                   /* After the forked server's two lines. */
                   std::vector<std::string> lines = lines_of(r.out);
                   ASSERT_EQ(5u, lines.size()) << r.out;
                   const char *labels[] = {"latency(usec):", "bandwidth(MB/s):", "msgrate(msg/s):"};
                   for (int i = 0; i < 3; ++i) {
                       std::string line = lines[2 + i];
                       EXPECT_EQ(0u, line.find(labels[i])) << line;
                       double v = strtod(line.c_str() + strlen(labels[i]), nullptr);
                       EXPECT_TRUE(std::isfinite(v) && (v >= 0)) << line;
                   }
               });
}

/* The progress rows printed so far: the whole lines after the table's
 * header, up to "Overall:". */
std::vector<std::string> progress_rows(const std::string &out)
{
    std::vector<std::string> lines = lines_of(out.substr(0, out.rfind('\n') + 1));
    auto header                    = std::find(lines.begin(), lines.end(), kColumns);

    if (header == lines.end()) {
        return {};
    }
    return std::vector<std::string>(header + 2, std::find(header, lines.end(), "Overall:"));
}

/*
 * -n 0 sets no iteration limit, on the client and on the server it tells:
 * the pair runs, the client printing rows of finite figures, until it is
 * interrupted as from a terminal (SIGINT to the process group), and leaves
 * nothing behind. Three rows with growing counts and no "Overall:" show a
 * run that did not stop at a limit; how soon they come does not matter.
 */
TEST(Qrvbench, NoIterationLimitRunsUntilInterrupted)
{
    qrv_test::TwoProcess peers(kPeerSec);

    peers.start([&](qrv_test::PeerLink &) {
        ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
        qrv_test::ChildProgram bench({QRVBENCH, "fork", "-t", "send_lat", "-n", "0", "-N"},
                                     forked_env({{"QRV_TLS", "shm"}}));
        std::vector<std::string> rows;
        bool done = bench.read_until(
            [&](const std::string &) {
                rows = progress_rows(bench.out);
                return (rows.size() >= 3) || (bench.out.find("Overall:") != std::string::npos);
            },
            kRunSec);
        std::string outputs = "--- standard output ---\n" + bench.out + "--- standard error ---\n" +
                              bench.err;
        ASSERT_TRUE(done) << "fewer than 3 rows in " << kRunSec << " s\n" << outputs;
        ASSERT_GE(rows.size(), 3u) << "the run ended by itself\n" << outputs;
        EXPECT_EQ(std::string::npos, bench.out.find("Overall:")) << outputs;
        double before = 0;
        for (const std::string &row : rows) {
            std::vector<double> figures = row_figures(row);
            ASSERT_EQ(8u, figures.size()) << row;
            for (double f : figures) {
                EXPECT_TRUE(std::isfinite(f) && (f >= 0)) << row;
            }
            EXPECT_LT(before, figures[0]) << "iterations do not grow: " << row;
            before = figures[0];
        }

        ASSERT_EQ(0, kill(-bench.pid(), SIGINT)) << strerror(errno);
        int status = bench.wait(kPeerSec - kRunSec - 30);
        ASSERT_NE(-1, status) << "still running after SIGINT\n" << outputs;
        EXPECT_TRUE(WIFSIGNALED(status) && (WTERMSIG(status) == SIGINT))
            << "wait status " << status << "\n"
            << outputs;
        /* The forked server, interrupted with its client, is left to this
         * subreaper to reap; one still running after a while is a fault. */
        const double deadline = NowSec() + 30;
        while ((waitpid(-1, nullptr, WNOHANG) >= 0) && (NowSec() < deadline)) {
            poll(nullptr, 0, 10);
        }
        expect_no_process_left();
    });
    EXPECT_TRUE(peers.join());
}

} // namespace
