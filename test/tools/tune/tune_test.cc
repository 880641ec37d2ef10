/*
 * Tests the tuning service in two layers: the name lookup, which turns text such as
 * "context:endpoint:ROW" into a table, an offset and a scope, and the running service, driven
 * through its pipes by the tune_client helper. Each TuneService test creates a context in SetUp
 * and then starts the service on a fresh path. TearDown stops the service within a deadline before
 * cleaning up the context. Tests that change a global option set it back to 0, because the process
 * keeps its globals across tests and later tests expect LOG_DATA_SIZE=0. The start tests make the
 * pipe files themselves and check what is left on disk afterwards.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "qrv/core/config.h"
#include "qrv/core/qrv.h"
#include "tools/tune/tune_service.h"
#include "tune_test_util.h"

#include "qrv/proto/proto_ep.h"

namespace {

// Bound, in seconds, on every wait here: the client timer, the stopper thread and the wait for a
// forked child. A hang then fails or aborts instead of blocking the run.
constexpr int kDeadlineSeconds = 30;

/* ---- names ---- */

struct lookup_case {
    // The text passed to qrv_tune_find_param and the status expected back. The later fields are
    // read only when the status is QRV_OK, so refused cases list just these two.
    const char *text;
    qrv_error_t status;
    qrv_tune_scope_t scope;
    // The table expected to hold the row, and the byte offset of that table's struct within the
    // scope's options struct. A nested sub-table adds up the offsets of each enclosing member.
    const qrv_config_field_t *table;
    size_t offset;
    // Row name as the found parameter reports it: without the QRV_ prefix or any sub-table prefix,
    // e.g. "UD_IB_TX_QUEUE_LEN" gives "TX_QUEUE_LEN".
    const char *row;
    const char *ctx_name; /* null: every context */
    const char *ep_name;  /* null: every endpoint */
};

// Offset of each nested options struct within its parent. A path such as UD_IB_RNDV_THRESH expects
// their sum, ep_ud + ud_ib + ib_tl.
constexpr size_t ep_ud  = offsetof(qrv_ep_opts_t, ud);
constexpr size_t ep_shm = offsetof(qrv_ep_opts_t, shm);
constexpr size_t ud_ib  = offsetof(qrv_ud_ep_opts_t, ib);
constexpr size_t ib_tl  = offsetof(qrv_ib_ep_opts_t, tl);
constexpr size_t shm_tl = offsetof(qrv_shm_ep_opts_t, tl);
// Short aliases that keep each case row on one line.
constexpr auto invalid  = QRV_ERR_INVALID_PARAM;
constexpr auto global   = QRV_TUNE_SCOPE_GLOBAL;
constexpr auto context  = QRV_TUNE_SCOPE_CONTEXT;
constexpr auto endpoint = QRV_TUNE_SCOPE_EP;

// Fields a case leaves out are zero-initialized, so a case without names expects null context and
// endpoint names, and a refused case leaves everything after the status zero.
const lookup_case lookup_cases[] = {
    {"LOG_LEVEL", QRV_OK, global, qrv_global_opts_table, 0, "LOG_LEVEL"},
    {"QRV_LOG_LEVEL", QRV_OK, global, qrv_global_opts_table, 0, "LOG_LEVEL"},
    /* only a whole row name selects a row, in either direction */
    {"LOG", invalid},
    {"LOG_LEVELS", invalid},
    {"EP_NAME", QRV_OK, endpoint, qrv_ep_opts_table, 0, "EP_NAME"},
    {"EP_NAME_MAX", QRV_OK, endpoint, qrv_ep_opts_table, 0, "EP_NAME_MAX"},
    {"ASYNC_MODE", QRV_OK, context, qrv_context_opts_table, 0, "ASYNC_MODE"},
    {"RDMA_PORTS", QRV_OK, context, qrv_context_opts_table, 0, "RDMA_PORTS"},
    /* sub-tables are entered by their prefixes, unnamed ones as they are */
    {"UD_WINDOW_SIZE", QRV_OK, endpoint, qrv_ud_ep_opts_table, ep_ud, "WINDOW_SIZE"},
    {"UD_IB_TX_QUEUE_LEN", QRV_OK, endpoint, qrv_ib_ep_opts_table, ep_ud + ud_ib, "TX_QUEUE_LEN"},
    {"UD_IB_RNDV_THRESH", QRV_OK, endpoint, qrv_tl_ep_opts_table, ep_ud + ud_ib + ib_tl,
     "RNDV_THRESH"},
    {"SHM_RNDV_THRESH", QRV_OK, endpoint, qrv_tl_ep_opts_table, ep_shm + shm_tl, "RNDV_THRESH"},
    /* an unnamed sub-table without the row leaves the rows after it to search */
    {"SHM_FIFO_SIZE", QRV_OK, endpoint, qrv_shm_ep_opts_table, ep_shm, "FIFO_SIZE"},
    {"UD_TX_QUEUE_LEN", invalid},
    {"UD_", invalid},
    {"", invalid},
    {"QRV_", invalid},
    {"qrv-1-0:ASYNC_MODE", QRV_OK, context, qrv_context_opts_table, 0, "ASYNC_MODE", "qrv-1-0"},
    /* endpoint names have colons of their own ("%h:%p") */
    {"qrv-1-0:host:1:UD_WINDOW_SIZE", QRV_OK, endpoint, qrv_ud_ep_opts_table, ep_ud, "WINDOW_SIZE",
     "qrv-1-0", "host:1"},
    {"qrv-1-0:host:UD_WINDOW_SIZE", QRV_OK, endpoint, qrv_ud_ep_opts_table, ep_ud, "WINDOW_SIZE",
     "qrv-1-0", "host"},
    {"qrv-1-0::UD_WINDOW_SIZE", QRV_OK, endpoint, qrv_ud_ep_opts_table, ep_ud, "WINDOW_SIZE",
     "qrv-1-0", ""},
    {"qrv-1-0:", invalid},
    {"qrv-1-0:host:1:LOG", invalid},
};

// For each case the status must match; on QRV_OK every returned field is compared, and the
// parameter is then released.
TEST(TuneLookup, FindsTheRowANameSelects)
{
    for (const lookup_case &c : lookup_cases) {
        SCOPED_TRACE(c.text);
        qrv_tune_param_t param;

        // ASSERT, not EXPECT: a status mismatch ends the whole loop, since the remaining fields
        // would mean nothing.
        ASSERT_EQ(c.status, qrv_tune_find_param(c.text, &param));
        if (c.status != QRV_OK) {
            continue;
        }
        EXPECT_EQ(c.scope, param.scope);
        EXPECT_EQ(c.table, param.table);
        EXPECT_EQ(c.offset, param.offset);
        EXPECT_STREQ(c.row, param.name);
        // EXPECT_STREQ counts two null pointers as equal, so a case without names passes only if
        // the lookup leaves both null.
        EXPECT_STREQ(c.ctx_name, param.ctx_name);
        EXPECT_STREQ(c.ep_name, param.ep_name);
        qrv_tune_param_release(&param);
    }
}

/* ---- the service ---- */

/* Stops the service, which must not wait for its clients: a stop that hangs
 * ends the test program. */
void stop_within_deadline(qrv_tune_ctx_t *tune)
{
    // The stop runs on its own thread so this thread can time it out.
    std::packaged_task<void()> task([tune] { qrv_tune_service_stop(tune); });
    std::future<void> done = task.get_future();
    std::thread stopper(std::move(task));

    // Abort rather than fail the test, because a stopper that never returns can't be joined, and
    // destroying a joinable std::thread terminates anyway.
    if (done.wait_for(std::chrono::seconds(kDeadlineSeconds)) != std::future_status::ready) {
        fprintf(stderr, "the tuning service did not stop\n");
        abort();
    }
    stopper.join();
}

/* Waits for a forked child with a deadline; kills it when the deadline passes. */
int wait_child(pid_t pid)
{
    // A pidfd becomes readable when the process ends, which lets poll bound the wait. It is opened
    // through syscall with the raw number.
    int pidfd         = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    struct pollfd pfd = {pidfd, POLLIN, 0};
    int status        = -1;

    // If pidfd_open fails or the deadline passes, the child is killed, so the waitpid below
    // returns instead of blocking.
    if ((pidfd < 0) || (poll(&pfd, 1, kDeadlineSeconds * 1000) != 1)) {
        ADD_FAILURE() << "child " << pid << " did not end";
        kill(pid, SIGKILL);
    }
    // Reaps the child on every path; status stays -1 only if waitpid itself fails.
    waitpid(pid, &status, 0);
    if (pidfd >= 0) {
        close(pidfd);
    }
    return status;
}

class TuneService : public ::testing::Test {
protected:
    // The path lies inside a private directory, so no run meets pipes left by another. The context
    // exists before the service starts, so the first get already finds it.
    void SetUp() override
    {
        qrv_context_opts_t *opts;

        // An empty path means mkdtemp failed; stopping here avoids making pipes at "/tune".
        ASSERT_FALSE(dir_.path().empty());
        path_ = dir_.path() + "/tune";
        ASSERT_EQ(QRV_OK, qrv_config_read_context_opts(&opts));
        qrv_error_t status = qrv_init(opts, &context_);
        // The options are freed before the init status is checked, so a failed init leaves nothing
        // to release.
        qrv_config_free_context_opts(opts);
        ASSERT_EQ(QRV_OK, status);
        ASSERT_EQ(QRV_OK, qrv_tune_service_start(&tune_, path_.c_str()));
    }

    // The service is stopped before the context it answers for is cleaned up.
    void TearDown() override
    {
        stop_within_deadline(&tune_);
        qrv_cleanup(context_);
    }

    // The answer line a get gives for a context option: this context's name with an empty endpoint
    // name in parentheses, then name=value and a newline, e.g. "(qrv-1-0:) IB_HW_ATOMIC_ALGO=1".
    std::string ctx_line(const char *name, const char *value) const
    {
        return std::string("(") + context_->name + ":) " + name + "=" + value + "\n";
    }

    scoped_dir dir_;
    std::string path_;
    // Built before SetUp and shared by every client of one test, so the deadline counts from
    // fixture construction and not from each call.
    deadline_fd deadline_{kDeadlineSeconds};
    qrv_h context_       = nullptr;
    // Zero-initialized so the record is defined even when SetUp stops before the service starts,
    // since TearDown still stops it.
    qrv_tune_ctx_t tune_ = {};
};

TEST_F(TuneService, GetsAndSetsGlobalAndContextOptions)
{
    tune_client client(path_, deadline_);
    ASSERT_EQ(QRV_OK, client.status());
    // A context option qualified with this context's own name, which selects only this context.
    const std::string own = std::string(context_->name) + ":IB_HW_ATOMIC_ALGO";

    // A global option answers with an empty scope, "(:)".
    EXPECT_EQ("(:) LOG_DATA_SIZE=0\n", client.get("LOG_DATA_SIZE"));
    // The QRV_ prefix is accepted on a set, as it is on lookup.
    client.set("QRV_LOG_DATA_SIZE", "5");
    EXPECT_EQ("(:) LOG_DATA_SIZE=5\n", client.get("LOG_DATA_SIZE"));
    EXPECT_EQ(5u, qrv_global_opts.log_data_size);
    // Reset by hand: the global outlives this test, and later tests expect 0.
    qrv_global_opts.log_data_size = 0;

    EXPECT_EQ(ctx_line("IB_HW_ATOMIC_ALGO", "1"), client.get("IB_HW_ATOMIC_ALGO"));
    EXPECT_EQ(ctx_line("IB_HW_ATOMIC_ALGO", "1"), client.get(own.c_str()));
    client.set(own.c_str(), "0");
    client.set("qrv-none:IB_HW_ATOMIC_ALGO", "7");
    client.set("IB_HW_ATOMIC_ALGO", "not a number");
    // sync makes all three sets above finish before the field is read. The set naming another
    // context and the unparsable value leave the 0 in place.
    client.sync();
    EXPECT_EQ(0, context_->opts.ib.hw_atomic_algo);

    /* a string value is replaced whole, the old one released */
    client.set("INIT_HOOK_SCRIPT", "/nonexistent/hook");
    client.sync();
    EXPECT_STREQ("/nonexistent/hook", context_->opts.init_hook);

    // With no endpoints linked, the enumeration is only the context name on its own line.
    EXPECT_EQ(std::string(context_->name) + "\n", client.enumerate());
}

TEST_F(TuneService, AnswersEmptyForANameThatSelectsNothing)
{
    tune_client client(path_, deadline_);
    ASSERT_EQ(QRV_OK, client.status());

    // An unknown row, the empty name, an unknown context and a sub-table prefix without its row
    // all answer the empty string, not an error.
    for (const char *name : {"LOG", "", "qrv-none:IB_HW_ATOMIC_ALGO", "UD_WINDOW_SIZE"}) {
        EXPECT_EQ("", client.get(name)) << name;
    }
    // A null name is sent as the null string; it also answers empty.
    EXPECT_EQ("", client.get(nullptr));
    /* the session goes on after them */
    EXPECT_EQ("(:) LOG_DATA_SIZE=0\n", client.get("LOG_DATA_SIZE"));
}

TEST_F(TuneService, ServesOneClientAfterAnother)
{
    {
        /* a set that leaves at once is still done before the next client */
        tune_client first(path_, deadline_);
        ASSERT_EQ(QRV_OK, first.status());
        // No sync and no read: the destructor closes the pipes right after the set, yet the next
        // client must see its effect.
        first.set("LOG_DATA_SIZE", "9");
    }
    {
        tune_client second(path_, deadline_);
        ASSERT_EQ(QRV_OK, second.status());
        EXPECT_EQ("(:) LOG_DATA_SIZE=9\n", second.get("LOG_DATA_SIZE"));
        // An explicit CLOSE before the destructor's own close must still leave the service ready
        // for the next client.
        second.send_cmd(QRV_TUNE_CMD_CLOSE);
    }
    // Undoes the 9 set by the first client, so the third client and later tests see 0.
    qrv_global_opts.log_data_size = 0;

    tune_client third(path_, deadline_);
    ASSERT_EQ(QRV_OK, third.status());
    EXPECT_EQ("(:) LOG_DATA_SIZE=0\n", third.get("LOG_DATA_SIZE"));
}

TEST_F(TuneService, DropsAClientThatBreaksTheFormat)
{
    struct bad_string {
        const char *what;
        // The value written as the 8-byte length of the string; sent is how many of the bytes
        // actually follow it.
        uint64_t length;
        const char *bytes;
        size_t sent;
    };
    // Each case sends a get whose string breaks the format, and then the bad client closes. A
    // fresh client must still get a proper answer, so the service dropped only that session.
    const bad_string cases[] = {
        {"a length past the limit", QRV_TUNE_STRING_MAX + 1, "", 0},
        {"a length of 2^63", uint64_t(1) << 63, "", 0},
        {"no terminating NUL", 4, "LOG_", 4},
        {"a NUL inside", 4, "L\0G", 4},
    };

    for (const bad_string &c : cases) {
        SCOPED_TRACE(c.what);
        {
            tune_client bad(path_, deadline_);
            ASSERT_EQ(QRV_OK, bad.status());
            bad.send_cmd(QRV_TUNE_CMD_GET_PARAM);
            bad.send_raw(&c.length, sizeof(c.length));
            // Only sent bytes go out: "LOG_" without its terminator, or "L", NUL, "G", NUL. The
            // length therefore counts the final NUL, and in the last case the inner NUL is what
            // breaks the format.
            bad.send_raw(c.bytes, c.sent);
        }
        tune_client good(path_, deadline_);
        ASSERT_EQ(QRV_OK, good.status());
        EXPECT_EQ("(:) LOG_DATA_SIZE=0\n", good.get("LOG_DATA_SIZE"));
    }
}

TEST_F(TuneService, ForkedChildLeavesThePipesToItsParent)
{
    pid_t pid = fork();
    // The child stops its inherited copy of the service. The pipes on disk must survive for the
    // parent's service.
    if (pid == 0) {
        qrv_tune_service_stop(&tune_);
        // _exit skips atexit handlers and static destructors in the forked copy of the test
        // program.
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    int status = wait_child(pid);
    ASSERT_TRUE(WIFEXITED(status));

    // After the child's stop, both pipes still exist and the parent's service still answers.
    EXPECT_TRUE(pipe_exists(path_));
    EXPECT_TRUE(pipe_exists(path_ + "_out"));
    tune_client client(path_, deadline_);
    ASSERT_EQ(QRV_OK, client.status());
    EXPECT_EQ("(:) LOG_DATA_SIZE=0\n", client.get("LOG_DATA_SIZE"));
}

TEST_F(TuneService, StopsWithoutWaitingForItsClients)
{
    /* one client idle, one that fills the answer pipe and reads nothing */
    tune_client idle(path_, deadline_);
    ASSERT_EQ(QRV_OK, idle.status());
    // sync makes sure the service has taken up this client before the stop.
    idle.sync();

    stop_within_deadline(&tune_);
    // A stop removes the pipes that the service created itself.
    EXPECT_FALSE(pipe_exists(path_));
    EXPECT_FALSE(pipe_exists(path_ + "_out"));

    ASSERT_EQ(QRV_OK, qrv_tune_service_start(&tune_, path_.c_str()));
    tune_client flood(path_, deadline_);
    ASSERT_EQ(QRV_OK, flood.status());
    // Each ENUM_CTXS makes an answer that this client never reads, so the answer pipe fills up
    // first.
    const int32_t cmd = QRV_TUNE_CMD_ENUM_CTXS;
    /* stops when the command pipe is full too: the service is stuck on its answers */
    while (write(flood.cmd_fd(), &cmd, sizeof(cmd)) == sizeof(cmd)) {
    }
    // EAGAIN shows the command descriptor is non-blocking and the loop ended on a full pipe, not
    // on an error such as EPIPE.
    ASSERT_EQ(EAGAIN, errno);
    // This second stop is the one being checked: it must return even though no client drains the
    // answer pipe.
    stop_within_deadline(&tune_);
}

TEST(TuneServiceStart, RefusesFilesItCannotTrustAndLeavesThem)
{
    struct refused_case {
        const char *what;
        bool at_out; /* the answer pipe's path, else the command pipe's */
        // make creates the file to be refused at the given path; unchanged checks it afterwards.
        // Both get the path and the directory.
        void (*make)(const std::string &path, const std::string &dir);
        bool (*unchanged)(const std::string &path, const std::string &dir);
    };
    static const refused_case cases[] = {
        {"a regular file", false,
         [](const std::string &p, const std::string &) {
             int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
             EXPECT_EQ(4, write(fd, "keep", 4));
             close(fd);
         },
         [](const std::string &p, const std::string &) {
             struct stat st;
             // Still a regular file holding its 4 bytes, so start neither replaced nor truncated
             // it.
             return (lstat(p.c_str(), &st) == 0) && S_ISREG(st.st_mode) && (st.st_size == 4);
         }},
        {"a link to a good pipe", false,
         [](const std::string &p, const std::string &d) {
             EXPECT_EQ(0, mkfifo((d + "/target").c_str(), 0600));
             EXPECT_EQ(0, symlink((d + "/target").c_str(), p.c_str()));
         },
         [](const std::string &p, const std::string &d) {
             // Zeroed, and readlink is given one byte less, so the target read back ends in a NUL;
             // readlink writes none itself.
             char target[PATH_MAX] = {};
             return (readlink(p.c_str(), target, sizeof(target) - 1) > 0) &&
                    (d + "/target" == target) && pipe_exists(d + "/target");
         }},
        {"a pipe others may write", false,
         [](const std::string &p, const std::string &) {
             EXPECT_EQ(0, mkfifo(p.c_str(), 0600));
             // chmod after mkfifo, because the umask could clear the group and other write bits
             // that mkfifo was asked for.
             EXPECT_EQ(0, chmod(p.c_str(), 0622));
         },
         [](const std::string &p, const std::string &) {
             struct stat st;
             // Masking with 07777 compares only the permission bits; 0622 shows the mode was left
             // as made.
             return (lstat(p.c_str(), &st) == 0) && ((st.st_mode & 07777) == 0622);
         }},
        {"a regular file as the answer pipe", true,
         [](const std::string &p, const std::string &) {
             close(open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
         },
         [](const std::string &p, const std::string &) {
             struct stat st;
             return (lstat(p.c_str(), &st) == 0) && S_ISREG(st.st_mode);
         }},
    };

    for (const refused_case &c : cases) {
        SCOPED_TRACE(c.what);
        scoped_dir dir;
        std::string path    = dir.path() + "/tune";
        // The refused file sits at the command path, or at the answer path, which has the "_out"
        // suffix.
        std::string refused = c.at_out ? path + "_out" : path;
        qrv_tune_ctx_t tune;

        c.make(refused, dir.path());
        // Start fails and must leave the file as made. A stop on the failed record must not touch
        // it either.
        EXPECT_NE(QRV_OK, qrv_tune_service_start(&tune, path.c_str()));
        EXPECT_TRUE(c.unchanged(refused, dir.path()));
        if (c.at_out) {
            /* the pipe the service made for itself is gone again */
            EXPECT_FALSE(pipe_exists(path));
        }
        qrv_tune_service_stop(&tune);
        EXPECT_TRUE(c.unchanged(refused, dir.path()));

        // For a refused command path, the client's open also refuses and reports a reason through
        // why.
        if (!c.at_out) {
            const char *why = nullptr;
            int fds[2];
            EXPECT_EQ(QRV_ERR_INVALID_PARAM, qrv_tune_open_cmd(fds, path.c_str(), &why));
            EXPECT_NE(nullptr, why);
        }
    }
}

TEST(TuneServiceStart, ServesPipesItFindsAndLeavesThemBehind)
{
    scoped_dir dir;
    deadline_fd deadline(kDeadlineSeconds);
    std::string path = dir.path() + "/tune";
    qrv_tune_ctx_t first, second;

    // Both pipes exist before start, made with owner-only mode.
    ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
    ASSERT_EQ(0, mkfifo((path + "_out").c_str(), 0600));
    ASSERT_EQ(QRV_OK, qrv_tune_service_start(&first, path.c_str()));

    /* a second service would answer the first one's clients */
    EXPECT_EQ(QRV_ERR_BUSY, qrv_tune_service_start(&second, path.c_str()));
    {
        tune_client client(path, deadline);
        ASSERT_EQ(QRV_OK, client.status());
        client.sync();
    }

    // Pipes the service found are left in place on stop, unlike the ones it made in
    // StopsWithoutWaitingForItsClients.
    stop_within_deadline(&first);
    EXPECT_TRUE(pipe_exists(path));
    EXPECT_TRUE(pipe_exists(path + "_out"));
}

TEST(TuneServiceStart, RefusesAPathLongerThanItsRoom)
{
    scoped_dir dir;
    // The file name alone is QRV_TUNE_PATH_MAX characters long, so with the directory in front the
    // text is past the limit.
    std::string path = dir.path() + "/" + std::string(QRV_TUNE_PATH_MAX, 'p');
    qrv_tune_ctx_t tune;

    EXPECT_EQ(QRV_ERR_INVALID_PARAM, qrv_tune_service_start(&tune, path.c_str()));
    /* and one that reaches its room through the template */
    path = dir.path() + "/%h" + std::string(QRV_TUNE_PATH_MAX - dir.path().size() - 2, 'p');
    // The text is the directory, "/%h" (3 characters), and QRV_TUNE_PATH_MAX minus the directory
    // length minus 2 'p's: QRV_TUNE_PATH_MAX + 1 characters before %h is expanded.
    EXPECT_EQ(QRV_ERR_INVALID_PARAM, qrv_tune_service_start(&tune, path.c_str()));
    // Stop on a record whose start failed, as in the refused cases.
    qrv_tune_service_stop(&tune);
}

/* Endpoint records linked in by hand: the service reads only their names,
 * options and list links (qrv_knob's test reaches a real endpoint). */
TEST_F(TuneService, ReadsAndSetsEndpointOptions)
{
    qrv_proto_ep_t *eps[2];
    const char *names[2] = {"host:1", "host:2"}; /* colons as in the default names */

    for (int i = 0; i < 2; ++i) {
        // calloc zeroes the record, so the list links and every field not set here start at zero.
        eps[i] = static_cast<qrv_proto_ep_t *>(calloc(1, sizeof(qrv_proto_ep_t)));
        // Options are filled with the table's defaults, as for a real endpoint, and released below
        // with the same table.
        ASSERT_EQ(QRV_OK, qrv_config_parser_fill_opts(&eps[i]->opts, qrv_ep_opts_table, nullptr));
        snprintf(eps[i]->name, sizeof(eps[i]->name), "%s", names[i]);
        // The context's endpoint list is changed only inside qrv_async_block and
        // qrv_async_unblock, the same bracket the removal below uses.
        qrv_async_block(&context_->async);
        // Inserting before the list head appends, so the enumeration shows host:1 and then host:2.
        list_insert_before(&context_->ep_list, &eps[i]->list);
        qrv_async_unblock(&context_->async);
    }
    // Only the second endpoint gets a known window size. The first keeps its default, which is
    // read back into the expected text.
    eps[1]->opts.ud.window_size = 77;

    {
        tune_client client(path_, deadline_);
        ASSERT_EQ(QRV_OK, client.status());
        const std::string ctx = context_->name;

        // Endpoints are listed under their context, one per line, each indented by a space.
        EXPECT_EQ(ctx + "\n host:1\n host:2\n", client.enumerate());
        EXPECT_EQ("(" + ctx +
                      ":host:1) WINDOW_SIZE=" + std::to_string(eps[0]->opts.ud.window_size) +
                      "\n(" + ctx + ":host:2) WINDOW_SIZE=77\n",
                  client.get("UD_WINDOW_SIZE"));

        // A set naming one endpoint reaches only that endpoint; a set with no names reaches every
        // endpoint.
        client.set((ctx + ":host:1:UD_IB_RNDV_THRESH").c_str(), "12345");
        client.set("EP_NAME_MAX", "5");
        client.sync();
        EXPECT_EQ(12345u, eps[0]->opts.ud.ib.tl.rndv_thresh);
        EXPECT_NE(12345u, eps[1]->opts.ud.ib.tl.rndv_thresh);
        EXPECT_EQ(5, eps[0]->opts.ep_name_max);
        EXPECT_EQ(5, eps[1]->opts.ep_name_max);
    }

    // The records are unlinked under the async block before their options are released and freed,
    // while the context and the service still exist.
    for (qrv_proto_ep_t *ep : eps) {
        qrv_async_block(&context_->async);
        list_del(&ep->list);
        qrv_async_unblock(&context_->async);
        qrv_config_parser_release_opts(&ep->opts, qrv_ep_opts_table);
        free(ep);
    }
}

} // namespace
