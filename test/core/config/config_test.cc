/*
 * Tests check the configuration layer: error strings and version, reading context and endpoint
 * option records from environment variables, printing them, aliases, cloning and live updates, and
 * the global option table. The config_opts fixture reads both records with qrv_config_read_opts
 * and frees them before each re-read and at teardown. Tests set variables on a ScopedEnv object
 * before calling read(). print_config captures qrv_config_print output through an in-memory
 * stream, and count_lines counts the lines that start with a given prefix, so tests can assert on
 * the printed text.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/scoped_env.h"
#include "qrv/core/config.h"
#include "qrv/util/debug/memtrack.h"
#include "qrv_build_config.h"

using qrv_test::ScopedEnv;

namespace {

// Returns everything qrv_config_print writes for the given records and flags; null records are
// passed straight through, as the header and full-print checks do.
std::string print_config(const qrv_context_opts_t *ctx_opts, const qrv_ep_opts_t *ep_opts,
                         unsigned flags)
{
    char *buf   = nullptr;
    size_t size = 0;
    FILE *f     = open_memstream(&buf, &size);
    qrv_config_print(f, ctx_opts, ep_opts, flags);
    // open_memstream updates buf and size only on fflush or fclose, so the stream must be closed
    // before they are read; the caller owns buf afterwards and frees it once it is copied into the
    // string.
    fclose(f);
    std::string text(buf, size);
    free(buf);
    return text;
}

// Counts the lines of text that begin with start. An empty start matches every line, so
// count_lines(text, "") is the line count. For example, "a\nb" gives 2, because a last line with
// no newline still counts.
size_t count_lines(const std::string &text, const std::string &start)
{
    size_t count = 0, pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // compare limits itself to the characters left after pos, so a line shorter than start
        // compares unequal instead of reading past the end.
        if (text.compare(pos, start.size(), start) == 0) {
            ++count;
        }
        // A missing newline means this was the last line; jumping to size() ends the loop.
        pos = (end == std::string::npos) ? text.size() : end + 1;
    }
    return count;
}

/* Context and endpoint options read from the environment of the test. */
class config_opts : public ::testing::Test {
protected:
    void TearDown() override { release(); }

    // Releases first, so calling read twice in one test, as user_prefix does, does not leak the
    // earlier records. ASSERT_EQ in a helper returns only from read, so a failed read still lets
    // the test body continue.
    void read(const char *prefix = nullptr)
    {
        release();
        ASSERT_EQ(QRV_OK, qrv_config_read_opts(&m_ctx, &m_ep, prefix, nullptr, 0));
    }

    // Only m_ctx is checked because a successful read fills both pointers together. Nulling them
    // afterwards keeps TearDown from freeing records that an explicit release already freed.
    void release()
    {
        if (m_ctx != nullptr) {
            qrv_config_free_context_opts(m_ctx);
            qrv_config_free_ep_opts(m_ep);
        }
        m_ctx = nullptr;
        m_ep  = nullptr;
    }

    // Holds variables set for the whole test body. Per-case variables use their own ScopedEnv
    // inside loops instead.
    ScopedEnv m_env;
    qrv_context_opts_t *m_ctx = nullptr;
    qrv_ep_opts_t *m_ep       = nullptr;
};

TEST(config, error_strings)
{
    const std::pair<qrv_error_t, const char *> known[] = {
        {QRV_OK, "Success"},
        {QRV_ERR_NO_MESSAGE, "No pending message"},
        {QRV_ERR_WOULD_BLOCK, "Operation cannot be completed without blocking"},
        {QRV_ERR_IO_ERROR, "Input/output error"},
        {QRV_ERR_NO_MEMORY, "Out of memory"},
        {QRV_ERR_INVALID_PARAM, "Invalid parameter"},
        {QRV_ERR_UNREACHABLE, "Destination is unreachable"},
        {QRV_ERR_INVALID_ADDR, "Address not valid"},
        {QRV_ERR_NOT_IMPLEMENTED, "Function not implemented"},
        {QRV_ERR_MESSAGE_TRUNCATED, "Message truncated"},
        {QRV_ERR_NO_PROGRESS, "No progress"},
        {QRV_ERR_BUFFER_TOO_SMALL, "Provided buffer is too small"},
        {QRV_ERR_NO_ELEM, "No such element"},
        {QRV_ERR_SOME_CONNECTS_FAILED, "Failed to connect some of the requested endpoints"},
        {QRV_ERR_NO_DEVICE, "No such device"},
        {QRV_ERR_BUSY, "Device is busy"},
        {QRV_ERR_CANCELED, "Request canceled"},
        {QRV_ERR_SHMEM_SEGMENT, "Shared memory error"},
        {QRV_ERR_ALREADY_EXISTS, "Element already exists"},
        {QRV_ERR_OUT_OF_RANGE, "Index out of range"},
        {QRV_ERR_TIMED_OUT, "Operation timed out"},
        {QRV_ERR_EXCEEDS_LIMIT, "User-defined limit was reached"},
        {QRV_ERR_UNSUPPORTED, "Unsupported operation"},
    };
    std::set<std::string> texts;

    // The table must have exactly QRV_ERR_LAST rows, one per code counted from QRV_OK, so a new
    // code without a row fails here.
    ASSERT_EQ(static_cast<size_t>(QRV_ERR_LAST), std::size(known));
    for (const auto &k : known) {
        EXPECT_STREQ(k.second, qrv_error_string(k.first)) << k.first;
        texts.insert(qrv_error_string(k.first));
    }
    // The set drops duplicates, so equal sizes prove that no two codes share a text.
    EXPECT_EQ(std::size(known), texts.size());
    // Both boundary constants and far out-of-range values, including the int32 extremes, must fall
    // back to "Unknown error".
    for (int code : {int(QRV_ERR_LAST), int(QRV_ERR_FIRST), -1000, 1000, INT32_MAX, INT32_MIN}) {
        EXPECT_STREQ("Unknown error", qrv_error_string(static_cast<qrv_error_t>(code))) << code;
    }
}

TEST(config, version)
{
    EXPECT_EQ(0x3070000ul, qrv_get_version());
    EXPECT_STREQ("3.7.3112", qrv_get_version_string());
}

TEST_F(config_opts, transport_defaults)
{
    read();
    qrv_ep_opts_t *ep = m_ep;

    // With no QRV_TLS set, only self, shm and ud are enabled.
    EXPECT_EQ((1u << QRV_TL_SELF) | (1u << QRV_TL_SHM) | (1u << QRV_TL_UD), ep->tl_bitmap);
    EXPECT_EQ(0xffu, ep->tm.update_threshold_mask);

    EXPECT_EQ(SIZE_MAX, ep->self.tl.rndv_thresh);
    EXPECT_EQ(16384u, ep->self.tl.mss);
    EXPECT_EQ(2048u, ep->shm.tl.hard_zcopy_thresh);
    EXPECT_EQ(32832u, ep->shm.tl.mss);
    EXPECT_EQ(QRV_TRY, ep->shm.hugetlb_mode);
    EXPECT_EQ(64u << 20, ep->shm.dma_chunk_size);

    EXPECT_EQ(65536u, ep->ud.ib.tl.mss);
    EXPECT_EQ(262144u, ep->ud.ib.tl.rndv_thresh);
    EXPECT_EQ(65536u, ep->ud.ib.tl.hard_zcopy_thresh);
    EXPECT_EQ(128u, ep->ud.ib.tx.queue_len);
    EXPECT_EQ(UINT32_MAX, ep->ud.ib.tx.max_bufs);
    EXPECT_EQ(600.0, ep->ud.timeout);
    EXPECT_EQ(QRV_USE_CA_BIC, ep->ud.ca);
    EXPECT_EQ(QRV_INT_MODE_RX, ep->ud.ib.int_mode);
    EXPECT_EQ(QRV_IB_DEV_WC_FOR_WQE | QRV_IB_DEV_WC_FORCE_FLUSH, ep->ud.ib.wc_mode);
    EXPECT_EQ(0u, ep->ud.ib.lid_path.count);

    EXPECT_EQ(-1, ep->oob.ib.first_sl); /* TLS has no dc: no adjustment */
    EXPECT_EQ(0, ep->ud.ib.first_sl);

    EXPECT_EQ(64u, ep->rc.wyn.qp_limit);
    EXPECT_EQ(20u, ep->rc.wyn.timeout);
    EXPECT_EQ(4224u, ep->rc.wyn.ib.tl.mss);
    EXPECT_EQ(16000u, ep->rc.wyn.ib.rx.queue_len);

    EXPECT_EQ(24u, ep->dc.wyn.qp_limit);
    EXPECT_EQ(22u, ep->dc.wyn.timeout);
    EXPECT_EQ(1u, ep->dc.wyn.ib.num_sls);
    EXPECT_EQ(128u, ep->dc.wyn.ib.rx.max_inline);
    EXPECT_EQ(2u, ep->dc.wyn.ib.tx.queue_len);
    EXPECT_EQ(1u, ep->dc.wyn.ib.tx.cq_moderation);
    EXPECT_EQ(1, ep->dc.wyn.ib.first_sl);
    EXPECT_EQ(QRV_DC_TX_POLICY_DCS, ep->dc.tx_policy);

    qrv_context_opts_t *ctx = m_ctx;
    EXPECT_EQ(QRV_ASYNC_MODE_THREAD, ctx->async_mode);
    // Asserted rather than expected, so allocs[4] below is never read from a shorter list.
    ASSERT_EQ(5u, ctx->mem.allocators.count);
    EXPECT_EQ(QRV_ALLOCATOR_HUGETLB, ctx->mem.allocators.allocs[0]);
    EXPECT_EQ(QRV_ALLOCATOR_SYSV, ctx->mem.allocators.allocs[4]);
    EXPECT_EQ(UINT32_MAX, ctx->mem.max_mapped_regs);
    // Guards the specs[0] reads that follow.
    ASSERT_EQ(1u, ctx->ib.ports.count);
    EXPECT_EQ(QRV_IB_CFG_DEVICE_NAME_AUTO, ctx->ib.ports.specs[0].device_name);
    EXPECT_EQ(QRV_IB_CFG_PORT_AUTO, ctx->ib.ports.specs[0].port_num);
    EXPECT_EQ(QRV_SHM_KCOPY_MODE_AUTODETECT, ctx->shm_kcopy_mode);
}

// A specific prefix beats a shared one. QRV_IB_RX_QUEUE_LEN=1000 reaches rc, dc and oob, but ud
// takes its own 2000. The RNDV threshold "1k" gives 1024 everywhere except shm, which takes 2048
// from its own variable.
TEST_F(config_opts, environment_prefixes)
{
    m_env.set("QRV_IB_RX_QUEUE_LEN", "1000");
    m_env.set("QRV_UD_RX_QUEUE_LEN", "2000");
    m_env.set("QRV_RNDV_THRESH", "1k"); /* the common rows answer to QRV_ alone */
    m_env.set("QRV_SHM_RNDV_THRESH", "2k");
    m_env.set("QRV_WYN_IB_TX_QUEUE_LEN", "nonsense"); /* not a name any row answers to */
    m_env.set("QRV_WYN_TX_QUEUE_LEN", "77");
    // This read succeeds even though a variable holds "nonsense", which shows that no row reads
    // that variable.
    read();

    EXPECT_EQ(2000u, m_ep->ud.ib.rx.queue_len);
    EXPECT_EQ(1000u, m_ep->rc.wyn.ib.rx.queue_len);
    EXPECT_EQ(1000u, m_ep->dc.wyn.ib.rx.queue_len);
    EXPECT_EQ(1000u, m_ep->oob.ib.rx.queue_len);
    EXPECT_EQ(1024u, m_ep->self.tl.rndv_thresh);
    EXPECT_EQ(1024u, m_ep->ud.ib.tl.rndv_thresh);
    EXPECT_EQ(2048u, m_ep->shm.tl.rndv_thresh);
    // QRV_WYN_TX_QUEUE_LEN reaches both rc and dc, while ud keeps its default of 128.
    EXPECT_EQ(77u, m_ep->rc.wyn.ib.tx.queue_len);
    EXPECT_EQ(77u, m_ep->dc.wyn.ib.tx.queue_len);
    EXPECT_EQ(128u, m_ep->ud.ib.tx.queue_len);

    std::string text = print_config(m_ctx, m_ep, QRV_CONFIG_PRINT_ENDPOINT_OPTS);
    // The printout names each row by its own transport prefix, so rc's inherited value appears as
    // QRV_RC_RX_QUEUE_LEN=1000.
    EXPECT_NE(std::string::npos, text.find("\nQRV_UD_RX_QUEUE_LEN=2000\n"));
    EXPECT_NE(std::string::npos, text.find("\nQRV_RC_RX_QUEUE_LEN=1000\n"));
}

// Without a prefix, QRV_ASYNC_MODE=signal applies. With "APP", the QRV_APP_ variables take
// precedence, and the global table follows the same rule for LOG_LEVEL.
TEST_F(config_opts, user_prefix)
{
    m_env.set("QRV_ASYNC_MODE", "signal");
    m_env.set("QRV_APP_ASYNC_MODE", "poll");
    m_env.set("QRV_APP_TLS", "self,dc");
    m_env.set("QRV_LOG_LEVEL", "info");
    m_env.set("QRV_APP_LOG_LEVEL", "debug");

    read();
    EXPECT_EQ(QRV_ASYNC_MODE_SIGNAL, m_ctx->async_mode);
    read("APP");
    EXPECT_EQ(QRV_ASYNC_MODE_POLL, m_ctx->async_mode);
    EXPECT_EQ((1u << QRV_TL_SELF) | (1u << QRV_TL_DC), m_ep->tl_bitmap);

    qrv_global_opts_t global = {};
    ASSERT_EQ(QRV_OK, qrv_config_parser_fill_opts(&global, qrv_global_opts_table, "APP"));
    EXPECT_EQ(QRV_LOG_LEVEL_DEBUG, global.log_level);
    // Releases what fill_opts allocated into the stack record; the record itself is not
    // heap-owned.
    qrv_config_parser_release_opts(&global, qrv_global_opts_table);
}

/* Each alias sets the field of its main row and prints only with hidden rows. */
TEST_F(config_opts, alias_rows)
{
    // field returns size_t so that fields of different types compare against one expected value;
    // hidden_line is the normalized printed form, e.g. "4k" prints as 4096.
    struct alias_case {
        const char *env, *value, *hidden_line, *alias_doc;
        std::function<size_t(qrv_context_opts_t *, qrv_ep_opts_t *)> field;
        size_t expected;
    } cases[] = {
        {"QRV_RDMA_PORTS", "dev0:1", "\nQRV_RDMA_PORTS=dev0:1\n", "(alias of QRV_IB_PORTS)",
         [](qrv_context_opts_t *c, qrv_ep_opts_t *) { return c->ib.ports.specs[0].port_num; }, 1},
        {"QRV_SHM_RX_BUFF_LEN", "4k", "\nQRV_SHM_RX_BUFF_LEN=4096\n", "(alias of QRV_SHM_MSS)",
         [](qrv_context_opts_t *, qrv_ep_opts_t *e) { return e->shm.tl.mss; }, 4096},
        {"QRV_UD_MTU", "2k", "\nQRV_UD_MTU=2048\n", "(alias of QRV_UD_MSS)",
         [](qrv_context_opts_t *, qrv_ep_opts_t *e) { return e->ud.ib.tl.mss; }, 2048},
        {"QRV_RC_MAX_INLINE_RECV", "32", "\nQRV_RC_MAX_INLINE_RECV=32\n",
         "(alias of QRV_RC_RX_MAX_INLINE)",
         [](qrv_context_opts_t *, qrv_ep_opts_t *e) { return e->rc.wyn.ib.rx.max_inline; }, 32},
        {"QRV_DC_RECV_INLINE", "64", "\nQRV_DC_RECV_INLINE=64\n", "(alias of QRV_DC_RX_MAX_INLINE)",
         [](qrv_context_opts_t *, qrv_ep_opts_t *e) { return e->dc.wyn.ib.rx.max_inline; }, 64},
    };

    // Each case has its own ScopedEnv inside the loop, so one alias's variable is not part of the
    // next case's read.
    for (const alias_case &c : cases) {
        SCOPED_TRACE(c.env);
        ScopedEnv env;
        env.set(c.env, c.value);
        read();
        EXPECT_EQ(c.expected, c.field(m_ctx, m_ep));

        const unsigned sets = QRV_CONFIG_PRINT_CONTEXT_OPTS | QRV_CONFIG_PRINT_ENDPOINT_OPTS;
        // The alias line appears only when QRV_CONFIG_PRINT_HIDDEN is set, even though it carries
        // the value just read.
        EXPECT_EQ(std::string::npos, print_config(m_ctx, m_ep, sets).find(c.hidden_line));
        EXPECT_NE(std::string::npos,
                  print_config(m_ctx, m_ep, sets | QRV_CONFIG_PRINT_HIDDEN).find(c.hidden_line));
        std::string doc = print_config(m_ctx, m_ep,
                                       sets | QRV_CONFIG_PRINT_HIDDEN | QRV_CONFIG_PRINT_DOC);
        // With documentation on, the alias note must come directly before the alias's own line.
        EXPECT_NE(std::string::npos, doc.find(std::string("# ") + c.alias_doc + c.hidden_line))
            << doc;
    }
}

TEST_F(config_opts, out_of_band_service_level_adjustment)
{
    // Traced cases: with dc and no explicit value, oob first_sl becomes 2. An explicit 5 stays 5.
    // Without dc it stays -1. An explicit -1 with dc is still adjusted to 2.
    struct {
        const char *tls, *first_sl;
        int expected;
    } cases[] = {
        {"self,dc", nullptr, 2},
        {"self,dc", "5", 5},
        {"self,ud", nullptr, -1},
        {"dc", "-1", 2},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.tls) + " " + (c.first_sl ? c.first_sl : "-"));
        ScopedEnv env;
        env.set("QRV_TLS", c.tls);
        if (c.first_sl != nullptr) {
            env.set("QRV_OOB_FIRST_SL", c.first_sl);
        }
        read();
        EXPECT_EQ(c.expected, m_ep->oob.ib.first_sl);

        // Reading the endpoint record alone must apply the same adjustment as the combined read.
        qrv_ep_opts_t *ep = nullptr;
        ASSERT_EQ(QRV_OK, qrv_config_read_ep_opts(&ep));
        EXPECT_EQ(c.expected, ep->oob.ib.first_sl);
        qrv_config_free_ep_opts(ep);
    }
}

TEST_F(config_opts, bad_value_fails_read)
{
    qrv_context_opts_t *ctx = nullptr;
    qrv_ep_opts_t *ep       = nullptr;

    /* an endpoint failure releases the context record already read */
    {
        // A suffix this large is rejected for the timeout. The combined read must then leave ctx
        // null instead of returning a half-filled pair.
        ScopedEnv env({{"QRV_UD_TIMEOUT", "10M"}});
        EXPECT_EQ(QRV_ERR_INVALID_PARAM, qrv_config_read_opts(&ctx, &ep, nullptr, nullptr, 0));
        EXPECT_EQ(nullptr, ctx);
        EXPECT_EQ(QRV_ERR_INVALID_PARAM, qrv_config_read_ep_opts(&ep));
    }
    {
        /* not read in part as 0 */
        ScopedEnv env({{"QRV_UD_RX_QUEUE_LEN", "0x1000"}});
        // "0x1000" must be rejected as a whole, not parsed as a leading 0.
        EXPECT_EQ(QRV_ERR_INVALID_PARAM, qrv_config_read_ep_opts(&ep));
    }

    // A port spec with no ":port" part is rejected by both the combined read and the context-only
    // read.
    m_env.set("QRV_IB_PORTS", "dev0");
    EXPECT_EQ(QRV_ERR_INVALID_PARAM, qrv_config_read_opts(&ctx, &ep, nullptr, nullptr, 0));
    EXPECT_EQ(QRV_ERR_INVALID_PARAM, qrv_config_read_context_opts(&ctx));
}

TEST_F(config_opts, print_selection)
{
    read();

    // No flags means no output at all.
    EXPECT_EQ("", print_config(m_ctx, m_ep, 0));

    std::string build = print_config(m_ctx, m_ep, QRV_CONFIG_PRINT_BUILD_CONFIG);
    // Both counts are 88, so every line of the build section is a #define with no blank or header
    // lines.
    EXPECT_EQ(88u, count_lines(build, "#define "));
    EXPECT_EQ(88u, count_lines(build, ""));
    EXPECT_NE(std::string::npos, build.find("#define PACKAGE_STRING            \"qrv 3.7\"\n"));
    EXPECT_NE(std::string::npos, build.find("#define LT_OBJDIR                 \".libs/\"\n"));

    std::string head = print_config(nullptr, nullptr,
                                    QRV_CONFIG_PRINT_HEADER | QRV_CONFIG_PRINT_VERSION);
    // find returning 0 pins the header to the very start of the output.
    EXPECT_EQ(0u, head.find("#\n# QRV configuration\n# QRV_VERSION=3.7.3112\n"
                            "# configured with: "));

    /* context and endpoint sets print only when given */
    std::string all = print_config(nullptr, nullptr, QRV_CONFIG_PRINT_FULL);
    // Even QRV_CONFIG_PRINT_FULL skips sets whose record pointer is null, yet it still prints the
    // global section.
    EXPECT_EQ(std::string::npos, all.find("Context options"));
    EXPECT_NE(std::string::npos, all.find("\n#\n# Global options\n#\n\n"));

    std::string sets = print_config(m_ctx, m_ep,
                                    QRV_CONFIG_PRINT_GLOBAL_OPTS | QRV_CONFIG_PRINT_CONTEXT_OPTS |
                                        QRV_CONFIG_PRINT_ENDPOINT_OPTS);
    // The global set prints first. Without header or doc flags, every line is a QRV_ assignment,
    // and aliases stay out.
    EXPECT_EQ(0u, sets.find("QRV_LOG_LEVEL="));
    EXPECT_EQ(count_lines(sets, "QRV_"), count_lines(sets, ""));
    EXPECT_NE(std::string::npos, sets.find("\nQRV_ASYNC_MODE=thread\n"));
    EXPECT_NE(std::string::npos, sets.find("\nQRV_DC_CC_ENABLE=y\n"));
    EXPECT_EQ(std::string::npos, sets.find("RDMA_PORTS"));
}

/* Contexts and endpoints keep deep copies; the tuning service updates live records. */
TEST_F(config_opts, clone_and_live_update)
{
    read();
    const unsigned sets = QRV_CONFIG_PRINT_CONTEXT_OPTS | QRV_CONFIG_PRINT_ENDPOINT_OPTS;
    // The copies are calloc'ed so that clone fills zeroed records. They are released through the
    // table and then freed with free, matching how they were allocated.
    auto *ctx_copy      = static_cast<qrv_context_opts_t *>(calloc(1, sizeof(qrv_context_opts_t)));
    auto *ep_copy       = static_cast<qrv_ep_opts_t *>(calloc(1, sizeof(qrv_ep_opts_t)));
    char buf[64];

    ASSERT_EQ(QRV_OK, qrv_config_parser_clone_opts(m_ctx, ctx_copy, qrv_context_opts_table));
    ASSERT_EQ(QRV_OK, qrv_config_parser_clone_opts(m_ep, ep_copy, qrv_ep_opts_table));
    std::string before = print_config(m_ctx, m_ep, sets);
    // Identical printouts show that the clone carries every field.
    EXPECT_EQ(before, print_config(ctx_copy, ep_copy, sets));

    ASSERT_EQ(QRV_OK, qrv_config_parser_set_value(m_ctx, qrv_context_opts_table, "IB_PORTS",
                                                  "dev0:1,dev1:*"));
    ASSERT_EQ(QRV_OK, qrv_config_parser_set_value(m_ep, qrv_ep_opts_table, "UD_MSS", "1k"));
    // After the originals are changed, the copies still print the old text, so cloning shared no
    // storage.
    EXPECT_EQ(before, print_config(ctx_copy, ep_copy, sets));

    /* a port list that does not parse leaves the old list in place */
    EXPECT_EQ(QRV_ERR_INVALID_PARAM, qrv_config_parser_set_value(m_ctx, qrv_context_opts_table,
                                                                 "IB_PORTS", "dev2:1,dev3:x"));
    // The failed set left the earlier "dev0:1,dev1:*" list in place.
    ASSERT_EQ(QRV_OK, qrv_config_parser_get_value(m_ctx, qrv_context_opts_table, "IB_PORTS", buf,
                                                  sizeof(buf)));
    EXPECT_STREQ("dev0:1,dev1:*", buf);
    // Setting through the alias name changes the IB_PORTS value read back below.
    ASSERT_EQ(QRV_OK,
              qrv_config_parser_set_value(m_ctx, qrv_context_opts_table, "RDMA_PORTS", "dev4:2"));
    ASSERT_EQ(QRV_OK, qrv_config_parser_get_value(m_ctx, qrv_context_opts_table, "IB_PORTS", buf,
                                                  sizeof(buf)));
    EXPECT_STREQ("dev4:2", buf);

    qrv_config_parser_release_opts(ctx_copy, qrv_context_opts_table);
    qrv_config_parser_release_opts(ep_copy, qrv_ep_opts_table);
    free(ctx_copy);
    free(ep_copy);
}

TEST(config, global_table)
{
    qrv_global_opts_t global = {};
    char buf[64];

    ASSERT_EQ(QRV_OK, qrv_config_parser_fill_opts(&global, qrv_global_opts_table, nullptr));
    EXPECT_EQ(0.05, global.async_interval);
    // The cast makes both sides int for the comparison with SIGALRM.
    EXPECT_EQ(SIGALRM, static_cast<int>(global.async_signo));
    EXPECT_EQ(4u, global.error_signals.count);
    EXPECT_EQ(QRV_HANDLE_ERROR_BACKTRACE, global.handle_errors);
    EXPECT_EQ(nullptr, global.tuning_path);

    /* the release configuration keeps only the first ten rows, the debug one all */
    size_t rows = 0;
    // The table ends at the first row with a null name.
    while (qrv_global_opts_table[rows].name != nullptr) {
        ++rows;
    }
    EXPECT_EQ(strcmp(QRV_BUILD_CONFIG_NAME, "release") ? 16u : 10u, rows) << QRV_BUILD_CONFIG_NAME;

    ASSERT_EQ(QRV_OK, qrv_config_parser_get_value(&global, qrv_global_opts_table, "LOG_LEVEL", buf,
                                                  sizeof(buf)));
    EXPECT_STREQ("WARN", buf);
    ASSERT_EQ(QRV_OK, qrv_config_parser_get_value(&global, qrv_global_opts_table, "ASYNC_INTERVAL",
                                                  buf, sizeof(buf)));
    // The 0.05-second interval is formatted in microseconds: 0.05 × 1,000,000 = 50000.00us.
    EXPECT_STREQ("50000.00us", buf);

    /* the tuning service replaces values of a live record */
    ASSERT_EQ(QRV_OK, qrv_config_parser_set_value(&global, qrv_global_opts_table, "ERROR_SIGNALS",
                                                  "SIGSEGV"));
    // A list with one unknown signal fails as a whole; count stays 1 from the preceding successful
    // set.
    EXPECT_EQ(QRV_ERR_INVALID_PARAM,
              qrv_config_parser_set_value(&global, qrv_global_opts_table, "ERROR_SIGNALS",
                                          "SIGSEGV,SIGWHAT"));
    EXPECT_EQ(1u, global.error_signals.count);
    qrv_config_parser_release_opts(&global, qrv_global_opts_table);

    qrv_ep_opts_t *ep = nullptr;
    ASSERT_EQ(QRV_OK, qrv_config_read_ep_opts(&ep));
    EXPECT_EQ(QRV_ERR_INVALID_PARAM,
              qrv_config_parser_get_value(ep, qrv_ep_opts_table, "UD_MSS", buf, sizeof(buf)));
    qrv_config_free_ep_opts(ep);
}

TEST(config_death, bad_global_option_is_fatal)
{
    ScopedEnv env;
    env.set("QRV_ASYNC_INTERVAL", "soon");
    // EXPECT_DEATH runs the call in a child process, so the fatal exit on the unparsable interval
    // ends only that child, and its output must match this message.
    EXPECT_DEATH(qrv_config_global_opts_init(),
                 "Fatal: Failed to parse global options: Invalid parameter");
}

} // namespace
