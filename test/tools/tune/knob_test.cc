#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "child_program.h"
#include "tune_test_util.h"

namespace {

struct tool_result {
    int         exit_code;
    std::string out, err;
};

/* Runs qrv_knob; env applies over the test's environment, which names no
 * tuning path. */
tool_result run_knob(const std::vector<std::string> &args,
                     const child_program::env_list &env = {{"QRV_TUNE_PATH", ""}})
{
    std::vector<std::string> argv = {QRV_KNOB};
    argv.insert(argv.end(), args.begin(), args.end());
    child_program knob(argv, env);
    int code = knob.wait_exit();
    return {code, knob.out(), knob.err()};
}

bool pipe_exists(const std::string &path)
{
    struct stat st;
    return (lstat(path.c_str(), &st) == 0) && S_ISFIFO(st.st_mode);
}

/* A running program with a context, serving the tuning pipes named by
 * tuning_path. */
class Knob : public ::testing::Test {
protected:
    void start(const std::string &tuning_path)
    {
        target_.reset(new child_program({QRV_TUNE_TARGET_PROG}, {{"QRV_TUNE_PATH", tuning_path}}));
        std::string ready;
        ASSERT_TRUE(target_->read_line("ready ", &ready)) << target_->err();
        ctx_name_ = ready.substr(strlen("ready "));
    }

    void start_with_pid_path()
    {
        start(dir_.path() + "/tune.%p");
        path_ = dir_.path() + "/tune." + std::to_string(target_->pid());
    }

    /* The program ends normally, whatever clients came and went. */
    void expect_clean_exit()
    {
        EXPECT_EQ(0, target_->wait_exit()) << target_->out() << target_->err();
        EXPECT_FALSE(pipe_exists(path_));
        EXPECT_FALSE(pipe_exists(path_ + "_out"));
    }

    std::string line(const std::string &given, const std::string &ctx, const std::string &row,
                     const std::string &value) const
    {
        return given + "=(" + ctx + ":) " + row + "=" + value + "\n\n";
    }

    scoped_dir                     dir_;
    std::unique_ptr<child_program> target_;
    std::string                    ctx_name_, path_;
};

TEST_F(Knob, GetsAndSetsOptionsOfARunningProgram)
{
    start_with_pid_path();
    ASSERT_TRUE(pipe_exists(path_));

    /* every call is a client of its own */
    tool_result r = run_knob({"LOG_DATA_SIZE", path_});
    EXPECT_EQ(0, r.exit_code) << r.err;
    EXPECT_EQ(line("LOG_DATA_SIZE", "", "LOG_DATA_SIZE", "0"), r.out);

    r = run_knob({"LOG_DATA_SIZE", "3", path_});
    EXPECT_EQ(0, r.exit_code) << r.err;
    EXPECT_EQ("", r.out);
    r = run_knob({"QRV_LOG_DATA_SIZE", path_});
    EXPECT_EQ(line("QRV_LOG_DATA_SIZE", "", "LOG_DATA_SIZE", "3"), r.out);

    r = run_knob({"IB_HW_ATOMIC_ALGO", path_});
    EXPECT_EQ(line("IB_HW_ATOMIC_ALGO", ctx_name_, "IB_HW_ATOMIC_ALGO", "1"), r.out);
    r = run_knob({ctx_name_ + ":IB_HW_ATOMIC_ALGO", "0", path_});
    EXPECT_EQ(0, r.exit_code) << r.err;
    r = run_knob({"IB_HW_ATOMIC_ALGO", path_});
    EXPECT_EQ(line("IB_HW_ATOMIC_ALGO", ctx_name_, "IB_HW_ATOMIC_ALGO", "0"), r.out);

    /* a name that is only the beginning of one selects nothing, get or set */
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"LOG", path_}, {"LOG", "info", path_}}) {
        r = run_knob(args);
        EXPECT_EQ(255, r.exit_code);
        EXPECT_EQ("qrv_knob: LOG selects no option of the process\n", r.err);
    }

    expect_clean_exit();
}

TEST_F(Knob, ForkedChildLeavesThePipesToTheProgram)
{
    start_with_pid_path();
    std::string forked;

    target_->write_stdin("fork\n");
    ASSERT_TRUE(target_->read_line("forked ", &forked));
    EXPECT_EQ("forked 0", forked);
    EXPECT_TRUE(pipe_exists(path_));

    tool_result r = run_knob({"LOG_DATA_SIZE", path_});
    EXPECT_EQ(0, r.exit_code) << r.err;
    expect_clean_exit();
}

/* With a path without %p the tool's own environment names the program's
 * pipes: the tool reads through them and its own service stays out. */
TEST_F(Knob, NameAloneUsesTheToolsOwnTuningPath)
{
    path_ = dir_.path() + "/shared";
    start(path_);

    for (int i = 0; i < 2; ++i) {
        tool_result r = run_knob({"IB_HW_ATOMIC_ALGO"}, {{"QRV_TUNE_PATH", path_}});
        EXPECT_EQ(0, r.exit_code) << r.err;
        EXPECT_EQ(line("IB_HW_ATOMIC_ALGO", ctx_name_, "IB_HW_ATOMIC_ALGO", "1"), r.out);
    }
    expect_clean_exit();
}

TEST(KnobCommandLine, FailsWithItsMessage)
{
    scoped_dir dir;
    const std::string d       = dir.path();
    const std::string usage   = "Usage: qrv_knob [<param_name> [[<param_new_value>] <tuning_path>]]\n";
    const std::string file    = d + "/file";
    const std::string link    = d + "/link";
    const std::string unused  = d + "/unused";

    close(open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
    ASSERT_EQ(0, mkfifo((d + "/fifo").c_str(), 0600));
    ASSERT_EQ(0, symlink((d + "/fifo").c_str(), link.c_str()));
    ASSERT_EQ(0, mkfifo(unused.c_str(), 0600));
    ASSERT_EQ(0, mkfifo((unused + "_out").c_str(), 0600));

    struct cli_case {
        std::vector<std::string> args;
        std::string              out, err;
    };
    const cli_case cases[] = {
        {{}, usage, ""},
        {{"-h"}, usage, ""},
        {{"a", "b", "c", "d"}, usage, ""},
        {{"LOG_LEVEL"}, "", "qrv_knob: no tuning path given and QRV_TUNE_PATH is not set\n"},
        {{"LOG_LEVEL", d + "/missing"}, "", d + "/missing: No such file or directory\n"},
        {{"LOG_LEVEL", file}, "",
         "qrv_knob: refusing the tuning pipes at " + file + ": it is not a FIFO\n"},
        {{"LOG_LEVEL", "info", link}, "",
         "qrv_knob: refusing the tuning pipes at " + link + ": it is a symbolic link\n"},
        {{"LOG_LEVEL", unused}, "", "qrv_knob: " + unused + ": no process serves this tuning path\n"},
    };

    for (const cli_case &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args[0] + " ... " + c.args.back());
        tool_result r = run_knob(c.args);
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
