// Context and endpoint option tables, the public calls that read, release
// and print options, the build configuration and the version.
#include "qrv/core/config.h"

#include <iterator>

#include "qrv/util/debug/log.h"
#include "qrv/util/debug/memtrack.h"
#include "qrv_build_config.h"

// Each name table ends in nullptr and is indexed by its enum's value, so a string's position is
// the value the parser stores for that name; reordering a table without its enum changes what a
// configured name means.
const char *async_mode_names[]        = {"signal", "thread", "poll", nullptr};
const char *shm_kcopy_mode_modes[]    = {"off", "knem", "autodetect", nullptr};
const char *qrv_mem_allocator_names[] = {"libc", "hugetlb", "cpages", "mmap", "sysv", nullptr};

// Each table must hold one name per enum value plus the terminator, or the build stops here: the
// three async modes and the trailing nullptr make four entries, so QRV_ASYNC_MODE_LAST has to be
// 3.
static_assert(std::size(async_mode_names) == QRV_ASYNC_MODE_LAST + 1);
static_assert(std::size(shm_kcopy_mode_modes) == QRV_SHM_KCOPY_MODE_LAST + 1);
static_assert(std::size(qrv_mem_allocator_names) == QRV_ALLOCATOR_LAST + 1);
// The allocator array below gives sizeof(qrv_allocator_t) as its element size; this ties that size
// to the width of unsigned, so each enum element of the array is read and written with one width.
static_assert(sizeof(qrv_allocator_t) == sizeof(unsigned), "allocator names index 4-byte values");
// Array options are written through offsetof into a generic array field, so each struct member
// they target must be exactly the size of qrv_config_array_field_t; this checks the allocator
// list, and the assertion after it checks the port list.
static_assert(sizeof(((qrv_context_opts_t *)nullptr)->mem.allocators) ==
              sizeof(qrv_config_array_field_t));
static_assert(sizeof(qrv_ib_port_configs_t) == sizeof(qrv_config_array_field_t));

// Describes MEM_ALLOC elements: each is sizeof(qrv_allocator_t) bytes and parsed as a name from
// qrv_mem_allocator_names, so the text "hugetlb,cpages" yields the values 1 and 2, their positions
// in that table.
const qrv_config_array_t qrv_array_alloc_spec = {sizeof(qrv_allocator_t),
                                                 QRV_CONFIG_TYPE_ENUM(qrv_mem_allocator_names)};

// Each row gives name, default text, help, offset into qrv_context_opts_t and parser type; the
// parser fills a block of sizeof(qrv_context_opts_t) from it and stops at the all-null row.
// constinit builds the table at compile time. RDMA_PORTS has the same offset and type as IB_PORTS,
// so either name sets the one field; it has no default of its own.
constinit const qrv_config_field_t qrv_context_opts_table[] = {
    {"ASYNC_MODE", "THREAD",
     "How to make asynchronous progress.",
     offsetof(qrv_context_opts_t, async_mode), QRV_CONFIG_TYPE_ENUM(async_mode_names)},
    {"MEM_ALLOC", "hugetlb,cpages,mmap,libc,sysv",
     "Memory allocators priority. Possible values are:\n cpages  - Contiguous pages, provided by Tarvenn-OFED.\n hugetlb - Use System V shared memory API for getting pre-allocated huge pages.\n mmap    - Use private anonymous mmap() to get free pages.\n libc    - Use libc's memory allocation primitives.\n sysv    - Use system V's memory allocation.\n",
     offsetof(qrv_context_opts_t, mem.allocators), QRV_CONFIG_TYPE_ARRAY(qrv_array_alloc_spec)},
    {"MEM_ON_DEMAND_MAP", "n",
     "Enable on-demand memory mapping. USE WITH CARE! It requires calling qrv_mem_unmap()when any buffer used for communication is unmapped, otherwise data corruptioncould occur.",
     offsetof(qrv_context_opts_t, mem.on_demand_map), QRV_CONFIG_TYPE_BOOL},
    {"MEM_ON_DEMAND_PAGING", "n",
     "Use on-demand paging (when it's possible) to manage memory.",
     offsetof(qrv_context_opts_t, mem.enable_odp), QRV_CONFIG_TYPE_BOOL},
    {"MEM_MAX_MAPPED_REGS", "-1",
     "Don't do on demand mapping if num of mapped regions is equal or greater than this value",
     offsetof(qrv_context_opts_t, mem.max_mapped_regs), QRV_CONFIG_TYPE_INT},
    {"INIT_HOOK_SCRIPT", "",
     "Path to script to execute at the very beginning of QRV initialization",
     offsetof(qrv_context_opts_t, init_hook), QRV_CONFIG_TYPE_STRING},
    {"SINGLE_THREAD", "y",
     "Mode of the thread usage:\ny - single thread\nn - not single thread\n",
     offsetof(qrv_context_opts_t, is_thread_single), QRV_CONFIG_TYPE_BOOL},
    {"SHM_KCOPY_MODE", "autodetect",
     "Modes for using kernel copy for large messages. Possible values are:\noff        - Don't use any kernel copy mode.\nknem       - Try to use knem. If it fails, default to 'off'.\nautodetect - If knem is available, first try to use knem. If it fails, default to 'off'.\n",
     offsetof(qrv_context_opts_t, shm_kcopy_mode), QRV_CONFIG_TYPE_ENUM(shm_kcopy_mode_modes)},
    {"IB_PORTS", "?:?",
     "Specifies which Infiniband ports to use.",
     offsetof(qrv_context_opts_t, ib.ports), QRV_CONFIG_TYPE_ARRAY(qrv_array_port_spec)},
    {"RDMA_PORTS", nullptr, "", offsetof(qrv_context_opts_t, ib.ports), QRV_CONFIG_TYPE_ARRAY(qrv_array_port_spec)},
    {"FORK_SAFE", "y",
     "Support applications which use fork()",
     offsetof(qrv_context_opts_t, ib.fork_safe), QRV_CONFIG_TYPE_BOOL},
    {"HUGETLB_SAFE", "n",
     "Enable zero copy with hugetlb pages. This adds overhead to all memory\nregistrations, but when its off - zero-copy might not work on huge pages.",
     offsetof(qrv_context_opts_t, ib.hugetlb_safe), QRV_CONFIG_TYPE_BOOL},
    {"IB_HW_ATOMIC_ALGO", "1",
     "0 - Basic HW atomic implementation\n1 - Many-core optimized HW atomic implementation\n",
     offsetof(qrv_context_opts_t, ib.hw_atomic_algo), QRV_CONFIG_TYPE_INT},
    {"ODP_PREFETCH_THRESH", "65536",
     "Threshold for ODP prefetching.",
     offsetof(qrv_context_opts_t, ib.odp.prefetch_thresh), QRV_CONFIG_TYPE_MEMUNITS},
    {nullptr, nullptr, nullptr, 0, {}},
};

// Endpoint rows are read the same way into qrv_ep_opts_t. A row whose name ends in an underscore
// and whose type is a TABLE nests a transport's own option table at that offset; its default can
// set several of that table's options at once, separated by semicolons, as the SELF_ row does.
constinit const qrv_config_field_t qrv_ep_opts_table[] = {
    {"EP_NAME", "%h:%p",
     "Endpoint name used in log messages.",
     offsetof(qrv_ep_opts_t, ep_name), QRV_CONFIG_TYPE_STRING},
    {"EP_NAME_MAX", "-32",
     "Maximal length of endpoint name:\n 0  - Empty name\n >0 - Take at most N characters from the start\n <0 - Take at most N characters from the end\n",
     offsetof(qrv_ep_opts_t, ep_name_max), QRV_CONFIG_TYPE_INT},
    {"TLS", "self,shm,ud",
     "Comma-separated list of transports to use. The order is not significant.",
     offsetof(qrv_ep_opts_t, tl_bitmap), QRV_CONFIG_TYPE_BITMAP(qrv_tl_names)},
    {"TM_UPDATE_THRESHOLD_MASK", "8",
     "Update bit-mask length for connections traffic counters.(must be >= 0 and <= 32: 0 - always update, 32 - never update.)",
     offsetof(qrv_ep_opts_t, tm.update_threshold_mask), QRV_CONFIG_TYPE_BITMASK},
    {"TM_PROMOTE_THRESHOLD", "1024",
     "Absolute threshold (of TM score) of traffic for promoting connections,Represents the cost of switching between transports. Must be >= 0.",
     offsetof(qrv_ep_opts_t, tm.promote_threshold), QRV_CONFIG_TYPE_UINT},
    {"TM_PROMOTE_BACKOFF", "1.0",
     "Backoff factor for all counters upon a promotion, must be >= 0 and <=1.",
     offsetof(qrv_ep_opts_t, tm.backoff_factor), QRV_CONFIG_TYPE_DOUBLE},
    {"PRECONNECT", "n",
     "enable/disable endpoint preconnect\n",
     offsetof(qrv_ep_opts_t, preconnect), QRV_CONFIG_TYPE_BOOL},
    {"DISCONNECT_TIMEOUT", "5s",
     "How long disconnecting a connection, or destroying its endpoint, waits for the peer\n"
     "to take part; then the connection is torn down alone and the requests it still\n"
     "holds complete with an error.",
     offsetof(qrv_ep_opts_t, disconnect_timeout), QRV_CONFIG_TYPE_TIME},
    {"SELF_", "RNDV_THRESH=-1;MSS=16384", "Loopback transport options", offsetof(qrv_ep_opts_t, self),
     QRV_CONFIG_TYPE_TABLE(qrv_self_ep_opts_table)},
    {"SHM_", "", "Shared memory options", offsetof(qrv_ep_opts_t, shm),
     QRV_CONFIG_TYPE_TABLE(qrv_shm_ep_opts_table)},
    {"OOB_", "", "OOB options", offsetof(qrv_ep_opts_t, oob),
     QRV_CONFIG_TYPE_TABLE(qrv_oob_ep_opts_table)},
    {"UD_", "", "UD options", offsetof(qrv_ep_opts_t, ud),
     QRV_CONFIG_TYPE_TABLE(qrv_ud_ep_opts_table)},
    {"RC_", "", "RC options", offsetof(qrv_ep_opts_t, rc),
     QRV_CONFIG_TYPE_TABLE(qrv_rc_ep_opts_table)},
    {"DC_", "", "DC options", offsetof(qrv_ep_opts_t, dc),
     QRV_CONFIG_TYPE_TABLE(qrv_dc_ep_opts_table)},
    {nullptr, nullptr, nullptr, 0, {}},
};

/* Build configuration, as printed by qrv_config_print. */
#define QRV_BUILD_STRINGIFY_(_x) #_x
// Two-level stringification: the outer macro expands its argument before the inner one quotes it,
// so QRV_BUILD_FLAG(QRV_ENABLE_ASSERT) gives the macro's value as text, such as "1", not the text
// "QRV_ENABLE_ASSERT".
#define QRV_BUILD_FLAG(_x)       QRV_BUILD_STRINGIFY_(_x)
#if QRV_MAX_LOG_LEVEL == 10
// Levels 10 and 3 print under their symbolic names; any other level falls through to the last
// branch, which prints its number as a string.
#define QRV_BUILD_MAX_LOG_LEVEL  "QRV_LOG_LEVEL_TRACE_POLL"
#elif QRV_MAX_LOG_LEVEL == 3
#define QRV_BUILD_MAX_LOG_LEVEL  "QRV_LOG_LEVEL_INFO"
#else
#define QRV_BUILD_MAX_LOG_LEVEL  QRV_BUILD_FLAG(QRV_MAX_LOG_LEVEL)
#endif

// Name and value rows that qrv_config_print writes as #define lines; every value is a string
// literal, some fixed and some built from build macros, and values meant as C strings carry their
// own escaped quotes so the output reads like a header.
static const struct {
    const char *name;
    const char *value;
} qrv_build_config_table[] = {
    {"ENABLE_ASSERT", QRV_BUILD_FLAG(QRV_ENABLE_ASSERT)},
    {"ENABLE_DEBUG_DATA", QRV_BUILD_FLAG(QRV_ENABLE_DEBUG_DATA)},
    {"ENABLE_FAULT_INJECTION", QRV_BUILD_FLAG(QRV_ENABLE_FAULT_INJECTION)},
    {"ENABLE_KNEM", "1"},
    {"ENABLE_MEMTRACK", QRV_BUILD_FLAG(QRV_ENABLE_MEMTRACK)},
    {"ENABLE_NON_TEMPORAL", "1"},
    {"ENABLE_PARAMS_CHECK", QRV_BUILD_FLAG(QRV_ENABLE_PARAMS_CHECK)},
    {"ENABLE_PERF_STALL", QRV_BUILD_FLAG(QRV_ENABLE_PERF_STALL)},
    {"ENABLE_STATS", QRV_BUILD_FLAG(QRV_ENABLE_STATS)},
    {"HAVE_CREATE_QP_EXP", "1"},
    {"HAVE_DECL_F_SETOWN_EX", "1"},
    {"HAVE_DECL_IBV_ACCESS_ALLOC_MR", "0"},
    {"HAVE_DECL_IBV_CQ_IGNORE_OVERRUN", "0"},
    {"HAVE_DECL_IBV_DEVICE_MR_ALLOCATE", "0"},
    {"HAVE_DECL_IBV_EXP_ACCESS_ALLOCATE_MR", "1"},
    {"HAVE_DECL_IBV_EXP_ACCESS_LOCAL_WRITE", "1"},
    {"HAVE_DECL_IBV_EXP_CQ_IGNORE_OVERRUN", "1"},
    {"HAVE_DECL_IBV_EXP_CREATE_QP", "1"},
    {"HAVE_DECL_IBV_EXP_MR_INDIRECT_KLMS", "1"},
    {"HAVE_DECL_IBV_EXP_POLL_DC_INFO", "1"},
    {"HAVE_DECL_IBV_EXP_QPT_DC_INI", "1"},
    {"HAVE_DECL_IBV_EXP_QP_CREATE_UMR", "1"},
    {"HAVE_DECL_IBV_EXP_QP_OOO_RW_DATA_PLACEMENT", "1"},
    {"HAVE_DECL_IBV_EXP_QP_STATE", "1"},
    {"HAVE_DECL_IBV_EXP_SEND_INLINE", "1"},
    {"HAVE_DECL_IBV_EXP_USE_PRIV_ENV", "1"},
    {"HAVE_DECL_IBV_EXP_WR_NOP", "1"},
    {"HAVE_DECL_IBV_EXP_WR_UMR_FILL", "1"},
    {"HAVE_DECL_TRV5_COMPRESSED", "1"},
    {"HAVE_DECL___PPC_GET_TIMEBASE_FREQ", "0"},
    {"HAVE_DETAILED_BACKTRACE", QRV_BUILD_FLAG(QRV_HAVE_DETAILED_BACKTRACE)},
    {"HAVE_DLFCN_H", "1"},
    {"HAVE_EXP_CQ_IGNORE_OVERRUN", "1"},
    {"HAVE_EXP_UMR", "1"},
    {"HAVE_EXP_UMR_NEW_API", "1"},
    {"HAVE_IBV_EXP_ENV_VERBS", "1"},
    {"HAVE_IBV_EXP_POLL_DC_INFO", "1"},
    {"HAVE_IBV_EXP_QP_CREATE_UMR", "1"},
    {"HAVE_IBV_LINK_LAYER", "1"},
    {"HAVE_INFINIBAND_TRV5_HW_H", "1"},
    {"HAVE_INSTRUMENTATION", QRV_BUILD_FLAG(QRV_ENABLE_INSTRUMENTATION)},
    {"HAVE_INTTYPES_H", "1"},
    {"HAVE_LIBIBERTY_H", QRV_BUILD_FLAG(QRV_HAVE_LIBIBERTY_H)},
    {"HAVE_LIBIBVERBS", "1"},
    {"HAVE_LIBRT", "1"},
    {"HAVE_LIBZ", QRV_BUILD_FLAG(QRV_HAVE_LIBZ)},
    {"HAVE_MASKED_ATOMICS_ENDIANNESS", "1"},
    {"HAVE_MASKED_ATOMICS_EXP", "1"},
    {"HAVE_MEMORY_H", "1"},
    {"HAVE_TRV5_HW", "1"},
    {"HAVE_TPAGES_EXP", "1"},
    {"HAVE_NEW_VERBS_EXP_API", "1"},
    {"HAVE_REG_MR_CREATE_FLAGS", "1"},
    {"HAVE_SEND_WR_EXP", "1"},
    {"HAVE_SEND_WR_FIELD_EX_EXP", "1"},
    {"HAVE_STDINT_H", "1"},
    {"HAVE_STDLIB_H", "1"},
    {"HAVE_STRINGS_H", "1"},
    {"HAVE_STRING_H", "1"},
    {"HAVE_STRUCT_IBV_EXP_DCT_INIT_ATTR_INLINE_SIZE", "1"},
    {"HAVE_STRUCT_IBV_EXP_ODP_CAPS_PER_TRANSPORT_CAPS_DC_ODP_CAPS", "1"},
    {"HAVE_STRUCT_IBV_EXP_REG_MR_IN_CREATE_FLAGS", "1"},
    {"HAVE_STRUCT_IBV_TRV5_CQ_INFO_CQN", "1"},
    {"HAVE_STRUCT_IBV_TRV5_QP_INFO_QPN", "1"},
    {"HAVE_STRUCT_IBV_PORT_ATTR_LINK_LAYER", "1"},
    {"HAVE_STRUCT_TRV5_BASE_AV", "1"},
    {"HAVE_STRUCT_TRV5_GRH_AV_RMAC", "1"},
    {"HAVE_SYS_STAT_H", "1"},
    {"HAVE_SYS_TYPES_H", "1"},
    {"HAVE_TL_DC", "1"},
    {"HAVE_TL_RC", "1"},
    {"HAVE_TL_SHM", "1"},
    {"HAVE_TL_UD", "1"},
    {"HAVE_UNISTD_H", "1"},
    {"HAVE_WR_NOP", "1"},
    {"IB_HAVE_ODP_SUPPORT", "1"},
    {"LT_OBJDIR", "\".libs/\""},
    {"QRV_CONFIGURE_FLAGS", "\"" QRV_CONFIGURE_FLAGS "\""},
    {"QRV_MAX_LOG_LEVEL", QRV_BUILD_MAX_LOG_LEVEL},
    {"PACKAGE", "\"qrv\""},
    {"PACKAGE_BUGREPORT", "\"\""},
    {"PACKAGE_NAME", "\"qrv\""},
    {"PACKAGE_STRING", "\"qrv " QRV_PACKAGE_VERSION "\""},
    {"PACKAGE_TARNAME", "\"qrv\""},
    {"PACKAGE_URL", "\"\""},
    {"PACKAGE_VERSION", "\"" QRV_PACKAGE_VERSION "\""},
    {"STDC_HEADERS", "1"},
    {"VERSION", "\"" QRV_PACKAGE_VERSION "\""},
    {nullptr, nullptr},
};
// Counts the rows so that adding or dropping one without updating the number fails the build: 88
// entries plus the null row the print loop stops on.
static_assert(std::size(qrv_build_config_table) == 88 + 1);

// Reads the context options with no prefix into a block stored in *optsp; the block is released
// with qrv_config_free_context_opts, which frees the fields the table describes and then the
// block.
qrv_error_t qrv_config_read_context_opts(qrv_context_opts_t **optsp) noexcept
{
    return qrv_config_parser_read_opts(qrv_context_opts_table, sizeof(qrv_context_opts_t),
                                       nullptr, reinterpret_cast<void **>(optsp));
}

// Only when the DC bit is set in tl_bitmap and the OOB first SL is still -1 is it set to 2; any
// other SL value, or a bitmap without DC, is left exactly as parsed.
void qrv_config_adjust_ep_opts(qrv_ep_opts_t *ep_opts) noexcept
{
    if ((ep_opts->tl_bitmap & (1u << QRV_TL_DC)) && (ep_opts->oob.ib.first_sl == -1)) {
        qrv_debug("adjusting OOB/UD SL configuration");
        ep_opts->oob.ib.first_sl = 2;
    }
}

// Same read for the endpoint table; the DC adjustment runs only on success, since only then is
// *optsp known to point at a filled block.
qrv_error_t qrv_config_read_ep_opts(qrv_ep_opts_t **optsp) noexcept
{
    qrv_error_t status = qrv_config_parser_read_opts(qrv_ep_opts_table, sizeof(qrv_ep_opts_t),
                                                     nullptr,
                                                     reinterpret_cast<void **>(optsp));
    if (status == QRV_OK) {
        qrv_config_adjust_ep_opts(*optsp);
    }
    return status;
}

// Both tables are read under one prefix. If the endpoint read fails, the context block already
// read is freed and *ctx_optsp reset to null, so on that path the caller has no context block left
// to release.
qrv_error_t qrv_config_read_opts(qrv_context_opts_t **ctx_optsp, qrv_ep_opts_t **ep_optsp,
                                 const char *prefix, const char *config_file,
                                 unsigned flags) noexcept
{
    qrv_error_t status;

    status = qrv_config_parser_read_opts(qrv_context_opts_table, sizeof(qrv_context_opts_t),
                                         prefix, reinterpret_cast<void **>(ctx_optsp));
    if (status != QRV_OK) {
        return status;
    }

    status = qrv_config_parser_read_opts(qrv_ep_opts_table, sizeof(qrv_ep_opts_t), prefix,
                                         reinterpret_cast<void **>(ep_optsp));
    if (status != QRV_OK) {
        qrv_config_free_context_opts(*ctx_optsp);
        *ctx_optsp = nullptr;
        return status;
    }

    qrv_config_adjust_ep_opts(*ep_optsp);
    return QRV_OK;
}

// The parser releases what it allocated inside the option fields, walking the same table whose
// offsets point into opts, before the block itself is freed; the reverse order would read freed
// memory.
void qrv_config_free_context_opts(qrv_context_opts_t *opts) noexcept
{
    qrv_config_parser_release_opts(opts, qrv_context_opts_table);
    qrv_free(opts);
}

void qrv_config_free_ep_opts(qrv_ep_opts_t *opts) noexcept
{
    qrv_config_parser_release_opts(opts, qrv_ep_opts_table);
    qrv_free(opts);
}

// Each flag adds one section, always in this order: header, version, build table, global options,
// then context and endpoint options, the last two only when their pointer is non-null; flags is
// also passed on to the option printer.
void qrv_config_print(FILE *stream, const qrv_context_opts_t *ctx_opts,
                      const qrv_ep_opts_t *ep_opts, unsigned flags) noexcept
{
    if (flags & QRV_CONFIG_PRINT_HEADER) {
        fprintf(stream, "#\n");
        fprintf(stream, "# QRV configuration\n");
    }

    if (flags & QRV_CONFIG_PRINT_VERSION) {
        fprintf(stream, "# QRV_VERSION=%s\n", qrv_get_version_string());
        fprintf(stream, "# configured with: %s\n", QRV_CONFIGURE_FLAGS);
    }

    if (flags & QRV_CONFIG_PRINT_BUILD_CONFIG) {
        // The walk stops at the row whose name is null, the terminator counted by the
        // static_assert above.
        for (auto *row = qrv_build_config_table; row->name != nullptr; ++row) {
            fprintf(stream, "#define %-25s %s\n", row->name, row->value);
        }
    }

    if (flags & QRV_CONFIG_PRINT_GLOBAL_OPTS) {
        qrv_config_parser_print_opts(stream, "Global options", &qrv_global_opts,
                                     qrv_global_opts_table, flags);
    }

    if ((flags & QRV_CONFIG_PRINT_CONTEXT_OPTS) && (ctx_opts != nullptr)) {
        qrv_config_parser_print_opts(stream, "Context options", ctx_opts,
                                     qrv_context_opts_table, flags);
    }

    if ((flags & QRV_CONFIG_PRINT_ENDPOINT_OPTS) && (ep_opts != nullptr)) {
        qrv_config_parser_print_opts(stream, "Endpoint options", ep_opts, qrv_ep_opts_table,
                                     flags);
    }
}

// Packs the major number into bits 24 and up and the minor into bits 16 to 23 (for a minor below
// 256), leaving the low 16 bits zero; version 1.2 gives 0x01020000.
unsigned long qrv_get_version(void) noexcept
{
    return (static_cast<unsigned long>(QRV_VERSION_MAJOR) << 24) |
           (static_cast<unsigned long>(QRV_VERSION_MINOR) << 16);
}

// Returns the compile-time version literal, which has static storage and must not be freed.
const char *qrv_get_version_string(void) noexcept
{
    return QRV_VERSION_STRING;
}
