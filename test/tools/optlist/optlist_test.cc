/*
 * Runs the built qrv_optlist tool as a child process and checks its standard output, its captured
 * standard error and its exit status. run_optlist forks and sets the given environment variables
 * only in the child. It sends the child's stdout through a pipe and its stderr to a temporary file
 * named after the test process id. It then reads the pipe to its end, waits for the child, and
 * reads the file back before deleting it. exit_code, lines_of and has_line turn that result into
 * values the tests compare: exact lines, line counts, prefixes and the full usage text.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Outcome of one tool run: the raw wait status, plus everything the child wrote to each stream.
struct run_result {
    int status; /* as waitpid reports it */
    std::string out, err;
};

// Reads until read returns 0 at end of file or a negative value on error; either ends the loop, so
// an error keeps whatever was read before it.
std::string read_fd(int fd)
{
    std::string text;
    char buf[4096];
    ssize_t n;

    while ((n = read(fd, buf, sizeof(buf))) > 0) {
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

/* Runs the built qrv_optlist with args and extra environment variables. */
run_result run_optlist(const std::vector<std::string> &args,
                       const std::vector<std::pair<std::string, std::string>> &env = {})
{
    // Without QRV_TEST_BUILD_DIR the tool is looked up from the current directory, e.g.
    // "./tools/optlist/qrv_optlist".
    const char *build_dir = getenv("QRV_TEST_BUILD_DIR");
    std::string tool      = std::string(build_dir ? build_dir : ".") + "/tools/optlist/qrv_optlist";
    // Sending stderr to a file leaves the parent only one pipe to drain, so a full second pipe
    // cannot block the child while the parent reads stdout.
    std::string err_path  = "/tmp/qrv_optlist_test." + std::to_string(getpid()) + ".err";
    run_result result;
    int out_pipe[2];

    EXPECT_EQ(0, pipe(out_pipe));
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(tool.c_str()));
        for (const std::string &a : args) {
            argv.push_back(const_cast<char *>(a.c_str()));
        }
        // execv needs argv ended by a null pointer; argv[0] is the tool path itself.
        argv.push_back(nullptr);
        // setenv runs after fork, so it changes only the child's environment and leaves the test
        // process and later runs untouched; the flag 1 replaces any inherited value.
        for (const auto &e : env) {
            setenv(e.first.c_str(), e.second.c_str(), 1);
        }
        int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Redirecting fd 1 and fd 2 before exec makes the tool's output land where the parent
        // reads it.
        dup2(out_pipe[1], 1);
        dup2(err_fd, 2);
        close(out_pipe[0]);
        execv(tool.c_str(), argv.data());
        // Reached only if execv fails; the code 127 then shows up through exit_code, and _exit
        // skips the forked copy's gtest and static teardown.
        _exit(127);
    }
    // The parent must close its write end, or read_fd never sees end of file while a writer stays
    // open.
    close(out_pipe[1]);
    result.out = read_fd(out_pipe[0]);
    close(out_pipe[0]);
    // Waiting only after stdout is drained keeps a child that fills the pipe from stalling both
    // processes.
    waitpid(pid, &result.status, 0);

    // The file is complete once the child has exited; if it cannot be opened, err stays empty.
    int err_fd = open(err_path.c_str(), O_RDONLY);
    if (err_fd >= 0) {
        result.err = read_fd(err_fd);
        close(err_fd);
    }
    unlink(err_path.c_str());
    return result;
}

// A child ended by a signal gives -1, which never equals the expected codes 0 or 255.
int exit_code(const run_result &r)
{
    return WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
}

// Splits on '\n' and drops it; a final newline adds no empty line, but inner empty lines stay,
// e.g. "a\n\nb\n" gives "a", "", "b".
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

// Matches whole lines only, so an expected line does not match inside a longer one.
bool has_line(const std::string &text, const std::string &line)
{
    for (const std::string &l : lines_of(text)) {
        if (l == line) {
            return true;
        }
    }
    return false;
}

TEST(qrv_optlist, plain_listing)
{
    run_result r = run_optlist({});
    ASSERT_EQ(0, exit_code(r)) << r.err;

    /* one assignment per visible option of the three sets, nothing else */
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_GT(lines.size(), 200u);
    for (const std::string &l : lines) {
        // find returning 0 means the line starts with QRV_.
        EXPECT_EQ(0u, l.find("QRV_")) << l;
        EXPECT_NE(std::string::npos, l.find('=')) << l;
    }
    EXPECT_EQ("QRV_LOG_LEVEL=WARN", lines.front());
    EXPECT_TRUE(has_line(r.out, "QRV_ASYNC_INTERVAL=50000.00us"));
    EXPECT_TRUE(has_line(r.out, "QRV_ASYNC_MODE=thread"));
    EXPECT_TRUE(has_line(r.out, "QRV_IB_PORTS=?:?"));
    EXPECT_TRUE(has_line(r.out, "QRV_UD_MSS=65536"));
    EXPECT_TRUE(has_line(r.out, "QRV_DC_QP_LIMIT=24"));
    // Without -a the alias row is left out, though its target QRV_IB_PORTS is listed.
    EXPECT_FALSE(has_line(r.out, "QRV_RDMA_PORTS=?:?"));
}

TEST(qrv_optlist, flags)
{
    run_result v = run_optlist({"-v"});
    ASSERT_EQ(0, exit_code(v));
    std::vector<std::string> lines = lines_of(v.out);
    ASSERT_EQ(2u, lines.size()) << v.out;
    EXPECT_EQ("# QRV_VERSION=3.7.3112", lines[0]);
    EXPECT_EQ(0u, lines[1].find("# configured with: cmake "));

    run_result c = run_optlist({"-c"});
    ASSERT_EQ(0, exit_code(c));
    lines = lines_of(c.out);
    EXPECT_EQ(88u, lines.size());
    for (const std::string &l : lines) {
        EXPECT_EQ(0u, l.find("#define ")) << l;
    }

    /* -a -f: decorated output with the alias rows */
    run_result af = run_optlist({"-a", "-f"});
    ASSERT_EQ(0, exit_code(af));
    // Position 0 means the decorated header starts the output.
    EXPECT_EQ(0u, af.out.find("#\n# QRV configuration\n\n#\n# Global options\n#\n\n"));
    EXPECT_NE(std::string::npos, af.out.find("# (alias of QRV_IB_PORTS)\nQRV_RDMA_PORTS=?:?\n"));
    EXPECT_NE(std::string::npos, af.out.find("\n#\n# Endpoint options\n#\n\n"));
    // -f adds decoration but no version line.
    EXPECT_EQ(std::string::npos, af.out.find("QRV_VERSION"));

    run_result a = run_optlist({"-a"});
    ASSERT_EQ(0, exit_code(a));
    EXPECT_TRUE(has_line(a.out, "QRV_RDMA_PORTS=?:?"));
    EXPECT_TRUE(has_line(a.out, "QRV_UD_MTU=65536"));
    // -a alone lists hidden rows such as aliases with no '#' decoration anywhere.
    EXPECT_EQ(std::string::npos, a.out.find('#'));
}

TEST(qrv_optlist, usage)
{
    const char *usage = "Usage: qrv_optlist [options]\n"
                        "Options are:\n"
                        "  -f         Fully decorated output\n"
                        "  -a         Show hidden options\n"
                        "  -v         Print QRV version\n"
                        "  -c         Print QRV build configuration\n"
                        "\n";
    for (const char *arg : {"-h", "-x"}) {
        run_result r = run_optlist({arg});
        // Both -h and an unknown flag print the usage on stdout and exit 255.
        EXPECT_EQ(255, exit_code(r)) << arg;
        EXPECT_EQ(usage, r.out) << arg;
    }
}

TEST(qrv_optlist, environment)
{
    run_result r = run_optlist({}, {{"QRV_IB_RX_QUEUE_LEN", "1000"},
                                    {"QRV_UD_RX_QUEUE_LEN", "2000"},
                                    {"QRV_RDMA_PORTS", "dev0:1"},
                                    {"QRV_LOG_LEVEL", "info"}});
    ASSERT_EQ(0, exit_code(r)) << r.err;
    // QRV_UD_RX_QUEUE_LEN keeps its own value, while the other queue lengths show the
    // QRV_IB_RX_QUEUE_LEN value; the alias sets QRV_IB_PORTS, and the level is printed in upper
    // case.
    EXPECT_TRUE(has_line(r.out, "QRV_UD_RX_QUEUE_LEN=2000"));
    EXPECT_TRUE(has_line(r.out, "QRV_RC_RX_QUEUE_LEN=1000"));
    EXPECT_TRUE(has_line(r.out, "QRV_DC_RX_QUEUE_LEN=1000"));
    EXPECT_TRUE(has_line(r.out, "QRV_OOB_RX_QUEUE_LEN=1000"));
    EXPECT_TRUE(has_line(r.out, "QRV_IB_PORTS=dev0:1"));
    EXPECT_TRUE(has_line(r.out, "QRV_LOG_LEVEL=INFO"));
}

TEST(qrv_optlist, bad_values)
{
    for (auto bad :
         std::vector<std::pair<std::string, std::string>>{{"QRV_ASYNC_MODE", "sometimes"},
                                                          {"QRV_UD_MSS", "lots"},
                                                          {"QRV_TLS", "self,tcp"}}) {
        run_result r = run_optlist({}, {bad});
        // Each bad value makes the tool exit 255 with the parse message on stderr, before any
        // option is listed.
        EXPECT_EQ(255, exit_code(r)) << bad.first;
        EXPECT_NE(std::string::npos, r.err.find("Failed to parse QRV configuration\n")) << r.err;
        EXPECT_FALSE(has_line(r.out, "QRV_LOG_LEVEL=WARN")) << "nothing is listed";
    }

    /* a bad global option stops the library's load */
    run_result g = run_optlist({}, {{"QRV_LOG_LEVEL", "loud"}});
    // Requires only that the run does not succeed, whether it ends by a signal or by a nonzero
    // exit.
    EXPECT_FALSE(WIFEXITED(g.status) && WEXITSTATUS(g.status) == 0);
    EXPECT_NE(std::string::npos,
              g.err.find("Fatal: Failed to parse global options: Invalid parameter"))
        << g.err;
    EXPECT_EQ(std::string::npos, g.out.find("QRV_LOG_LEVEL="));
}

} // namespace
