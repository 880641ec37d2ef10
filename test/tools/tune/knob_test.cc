#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/run_program.h"
#include "common/two_process.h"
#include "qrv/core/qrv.h"
#include "qrv/proto/proto_ep.h"
#include "tools/tune/tune_service.h"
#include "tune_test_util.h"

namespace {

/* qrv_knob; env applies over the test's environment, which names no tuning
 * path. */
qrv_test::ProgramResult run_knob(const std::vector<std::string> &args,
                                 const qrv_test::ProgramEnv &env = {{"QRV_TUNE_PATH", ""}})
{
    std::vector<std::string> argv = {QRV_KNOB};
    argv.insert(argv.end(), args.begin(), args.end());
    return qrv_test::RunProgram(argv, env);
}

/* What qrv_knob prints for one record read. */
std::string answer(const std::string &given, const std::string &ctx, const std::string &row,
                   const std::string &value)
{
    return given + "=(" + ctx + ":) " + row + "=" + value + "\n\n";
}

/*
 * The peer is a running program: a context, and the tuning service at the
 * given path. It sends its context name, serves until told to end, then
 * tears down as a program's unload would and says so.
 */
class Knob : public ::testing::Test {
protected:
    /* with_ep: the program also has an endpoint of its own (the self
     * transport, and out-of-band on the adapter), whose name it sends. */
    void start_program(const std::string &path, bool with_ep = false)
    {
        path_ = path;
        peers_.start([path, with_ep](qrv_test::PeerLink &link) {
            qrv_context_opts_t *opts;
            qrv_ep_opts_t *ep_opts;
            qrv_tune_ctx_t tune;
            qrv_h context;
            qrv_ep_h ep = nullptr;
            std::string message;

            ASSERT_EQ(QRV_OK, qrv_config_read_context_opts(&opts));
            qrv_error_t status = qrv_init(opts, &context);
            qrv_config_free_context_opts(opts);
            ASSERT_EQ(QRV_OK, status);
            if (with_ep) {
                ASSERT_EQ(QRV_OK, qrv_config_read_ep_opts(&ep_opts));
                ep_opts->tl_bitmap = 1u << QRV_TL_SELF;
                status             = qrv_ep_create(context, ep_opts, &ep);
                qrv_config_free_ep_opts(ep_opts);
                ASSERT_EQ(QRV_OK, status);
            }
            ASSERT_EQ(QRV_OK, qrv_tune_service_start(&tune, path.c_str()));
            link.send(context->name);
            if (with_ep) {
                link.send(ep->name);
            }
            EXPECT_TRUE(link.recv(&message));
            qrv_tune_service_stop(&tune);
            if (ep != nullptr) {
                qrv_ep_destroy(ep);
            }
            qrv_cleanup(context);
            link.send("ended");
        });
        ASSERT_TRUE(peers_.link().recv(&ctx_name_));
        if (with_ep) {
            ASSERT_TRUE(peers_.link().recv(&ep_name_));
        }
    }

    /* The program ends without waiting for anything, its pipes removed. */
    void end_program()
    {
        std::string ended;
        peers_.link().send("end");
        EXPECT_TRUE(peers_.link().recv(&ended));
        EXPECT_TRUE(peers_.join());
        EXPECT_FALSE(pipe_exists(path_));
        EXPECT_FALSE(pipe_exists(path_ + "_out"));
    }

    scoped_dir dir_;
    qrv_test::TwoProcess peers_;
    std::string ctx_name_, ep_name_, path_;
};

TEST_F(Knob, GetsAndSetsOptionsOfARunningProgram)
{
    start_program(dir_.path() + "/tune");
    const std::string &p = path_;

    /* every run is a client of its own */
    qrv_test::ProgramResult r = run_knob({"LOG_DATA_SIZE", p});
    EXPECT_EQ(0, r.exit_code) << r.err;
    EXPECT_EQ(answer("LOG_DATA_SIZE", "", "LOG_DATA_SIZE", "0"), r.out);

    r = run_knob({"LOG_DATA_SIZE", "3", p});
    EXPECT_EQ(0, r.exit_code) << r.err;
    EXPECT_EQ("", r.out);
    r = run_knob({"QRV_LOG_DATA_SIZE", p});
    EXPECT_EQ(answer("QRV_LOG_DATA_SIZE", "", "LOG_DATA_SIZE", "3"), r.out);

    r = run_knob({"IB_HW_ATOMIC_ALGO", p});
    EXPECT_EQ(answer("IB_HW_ATOMIC_ALGO", ctx_name_, "IB_HW_ATOMIC_ALGO", "1"), r.out);
    r = run_knob({ctx_name_ + ":IB_HW_ATOMIC_ALGO", "0", p});
    EXPECT_EQ(0, r.exit_code) << r.err;
    r = run_knob({"IB_HW_ATOMIC_ALGO", p});
    EXPECT_EQ(answer("IB_HW_ATOMIC_ALGO", ctx_name_, "IB_HW_ATOMIC_ALGO", "0"), r.out);

    /* a name that is only the beginning of one selects nothing, get or set */
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"LOG", p}, {"LOG", "info", p}}) {
        r = run_knob(args);
        EXPECT_EQ(255, r.exit_code);
        EXPECT_EQ("qrv_knob: LOG selects no option of the process\n", r.err);
    }

    end_program();
}

/* An endpoint's options, by the endpoint's name behind its context's. */
TEST_F(Knob, GetsAndSetsOptionsOfAnEndpoint)
{
    start_program(dir_.path() + "/tune", true);
    const std::string record = ctx_name_ + ":" + ep_name_;
    const std::string name   = record + ":UD_WINDOW_SIZE";

    qrv_test::ProgramResult r = run_knob({name, "77", path_});
    EXPECT_EQ(0, r.exit_code) << r.err;
    r = run_knob({name, path_});
    EXPECT_EQ(0, r.exit_code) << r.err;
    EXPECT_EQ(name + "=(" + record + ") WINDOW_SIZE=77\n\n", r.out);

    /* Without the endpoint's name, every endpoint of every context. */
    r = run_knob({"UD_WINDOW_SIZE", path_});
    EXPECT_EQ("UD_WINDOW_SIZE=(" + record + ") WINDOW_SIZE=77\n\n", r.out);
    end_program();
}

/* With a path without %p in its own environment, the tool reads through the
 * program's pipes, and its own service stays out of them. */
TEST_F(Knob, NameAloneUsesTheToolsTuningPath)
{
    start_program(dir_.path() + "/shared");

    for (int i = 0; i < 2; ++i) {
        qrv_test::ProgramResult r = run_knob({"IB_HW_ATOMIC_ALGO"}, {{"QRV_TUNE_PATH", path_}});
        EXPECT_EQ(0, r.exit_code) << r.err;
        EXPECT_EQ(answer("IB_HW_ATOMIC_ALGO", ctx_name_, "IB_HW_ATOMIC_ALGO", "1"), r.out);
    }
    end_program();
}

/* The tool carries the service too: through its own hooks, started from
 * QRV_TUNE_PATH when the library loads and gone when it unloads. */
TEST(KnobOwnService, ServesTheToolItself)
{
    scoped_dir dir;

    qrv_test::ProgramResult r = run_knob({"LOG_DATA_SIZE"},
                                         {{"QRV_TUNE_PATH", dir.path() + "/self.%p"},
                                          {"QRV_LOG_DATA_SIZE", "7"}});
    EXPECT_EQ(0, r.exit_code) << r.err;
    EXPECT_EQ(answer("LOG_DATA_SIZE", "", "LOG_DATA_SIZE", "7"), r.out);

    DIR *d = opendir(dir.path().c_str());
    ASSERT_NE(nullptr, d);
    std::vector<std::string> left;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) {
            left.push_back(e->d_name);
        }
    }
    closedir(d);
    EXPECT_TRUE(left.empty()) << left[0];
}

TEST(KnobCommandLine, FailsWithItsMessage)
{
    scoped_dir dir;
    const std::string d = dir.path();
    const std::string usage =
        "Usage: qrv_knob [<param_name> [[<param_new_value>] <tuning_path>]]\n";
    const std::string file   = d + "/file";
    const std::string link   = d + "/link";
    const std::string unused = d + "/unused";

    close(open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
    ASSERT_EQ(0, mkfifo((d + "/fifo").c_str(), 0600));
    ASSERT_EQ(0, symlink((d + "/fifo").c_str(), link.c_str()));
    ASSERT_EQ(0, mkfifo(unused.c_str(), 0600));
    ASSERT_EQ(0, mkfifo((unused + "_out").c_str(), 0600));

    struct cli_case {
        std::vector<std::string> args;
        std::string out, err;
    };
    const cli_case cases[] = {
        {{}, usage, ""},
        {{"-h"}, usage, ""},
        {{"a", "b", "c", "d"}, usage, ""},
        {{"LOG_LEVEL"}, "", "qrv_knob: no tuning path given and QRV_TUNE_PATH is not set\n"},
        {{"LOG_LEVEL", d + "/missing"}, "", d + "/missing: No such file or directory\n"},
        {{"LOG_LEVEL", file},
         "",
         "qrv_knob: refusing the tuning pipes at " + file + ": it is not a FIFO\n"},
        {{"LOG_LEVEL", "info", link},
         "",
         "qrv_knob: refusing the tuning pipes at " + link + ": it is a symbolic link\n"},
        {{"LOG_LEVEL", unused},
         "",
         "qrv_knob: " + unused + ": no process serves this tuning path\n"},
    };

    for (const cli_case &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args[0] + " ... " + c.args.back());
        qrv_test::ProgramResult r = run_knob(c.args);
        EXPECT_EQ(255, r.exit_code);
        EXPECT_EQ(c.out, r.out);
        EXPECT_EQ(c.err, r.err);
    }

    /* what was refused is as it was */
    struct stat st;
    ASSERT_EQ(0, lstat(file.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0, st.st_size);
    char target[PATH_MAX] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof(target) - 1), 0);
    EXPECT_EQ(d + "/fifo", target);
}

} // namespace
