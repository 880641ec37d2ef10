/*
 * Runs a program in a child process: the test's environment with changes
 * (a value sets a variable, an empty value removes it), standard input from
 * /dev/null, standard output and error collected. The child leads a process
 * group of its own, so that what it starts goes with it: at a deadline, or
 * when the object goes with the child still running, the whole group is
 * killed and the child reaped. A child also dies with the test process.
 *
 * To its end, in one call:
 *
 *   qrv_test::ProgramResult r = qrv_test::RunProgram({path, "-n", "10"},
 *                                                    {{"QRV_TUNE_PATH", ""}});
 *   EXPECT_EQ(0, r.exit_code) << r.report();
 *
 * Or watched while it runs:
 *
 *   qrv_test::ChildProgram child({path, "freeze"}, {{"QRV_HANDLE_ERRORS", "freeze"}});
 *   ASSERT_TRUE(child.read_until([](const std::string &err) { ... }, 120)) << child.err;
 *   int status = child.wait();            // -1: killed at the deadline
 *
 * A test of what a program does to its process group keeps the child in the
 * caller's group (SameGroup) and opens a session of its own around it.
 */
#ifndef TEST_COMMON_RUN_PROGRAM_H_
#define TEST_COMMON_RUN_PROGRAM_H_

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qrv_test {

/* Changes to the environment: NAME and value, an empty value removes NAME. */
using ProgramEnv = std::vector<std::pair<std::string, std::string>>;

struct ProgramResult {
    int exit_code = -1; /* -1: killed at the deadline or ended by a signal */
    std::string command, out, err;

    /* The command line, how it ended and both outputs: for failure messages. */
    std::string report() const;
};

class ChildProgram {
public:
    enum Group {
        OwnGroup,
        SameGroup
    };

    ChildProgram(const std::vector<std::string> &argv, const ProgramEnv &env,
                 Group group = OwnGroup);
    ~ChildProgram();
    ChildProgram(const ChildProgram &)            = delete;
    ChildProgram &operator=(const ChildProgram &) = delete;

    /* Reads output until done(standard error so far) holds or both streams
     * end; false when the deadline passes first. */
    bool read_until(const std::function<bool(const std::string &)> &done, double timeout_sec);
    /* The wait status once the child has ended and its outputs are read;
     * -1 when the deadline passes first (the child is then killed and
     * reaped, with its group). */
    int wait(double timeout_sec = 120);
    /* Kills the child (with its group) and reaps it, if it still runs. */
    void kill();

    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }
    /* The command line, for messages. */
    const std::string &command() const { return command_; }

    std::string out, err;

private:
    void close_outputs();

    pid_t pid_ = -1;
    Group group_;
    int fds_[2] = {-1, -1};
    std::string command_;
};

/* Runs argv[0] (a path) to its end within the deadline; a program still
 * running then is killed with its group, and a failure of the test names
 * the command. */
ProgramResult RunProgram(const std::vector<std::string> &argv, const ProgramEnv &env = {},
                         double timeout_sec = 120);

} // namespace qrv_test

#endif
