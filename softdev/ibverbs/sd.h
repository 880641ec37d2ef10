/*
 * softdev: private records of the software adapter. One process-wide state
 * (sd_proc) holds the open contexts, the object tables, the fabric mapping
 * and the engine thread; verbs objects are derived records beginning with
 * their public struct (`super`).
 */
#ifndef SOFTDEV_IBVERBS_SD_H_
#define SOFTDEV_IBVERBS_SD_H_

#include "qrv/comp/ib/trv5/trv5_exp.h"
#include "qrv_build_config.h"

#include <atomic>
#include <infiniband/verbs.h>
#include <pthread.h>
#include <sched.h>
#include <stddef.h>
#include <stdint.h>

#define SD_API extern "C" __attribute__((visibility("default")))

#define sd_container_of(ptr, type, member) ((type *)((char *)(ptr)-offsetof(type, member)))

enum {
    SD_MAX_DEVICES = 3,
    SD_MAX_PORTS   = 3, /* a third port exercises adapters with more ports than the library keeps */
    SD_MAX_PROCS   = 64,
    SD_MAX_QPS     = 4096, /* directory slots; a QPN is gen << 12 | slot */
    SD_QPN_SLOT_BITS = 12,
    SD_MAX_CQS       = 4096,
    SD_MAX_MRS       = 1 << 16,
    SD_MAX_SRQS      = 1024,
    SD_MAX_RESPS     = 1 << 15, /* responder contexts: RC QPs and DC target connections */
    SD_MAX_DC_CONN   = 64,      /* connections a DC target keeps before it reuses idle ones */
    SD_PKT_HDR_LEN   = 64,
    SD_GRH_LEN       = 40,
    SD_MAX_SGE       = 30,
    SD_MAX_INLINE    = 512,
    /* The 16-bit doorbell counters tell a full ring from an empty one only up
     * to half their range. */
    SD_MAX_SQ_BLOCKS = 1 << 15,
    SD_MAX_RQ_WQES   = 1 << 15,
};

/* 64-byte blocks taken by a send entry of ds 16-byte units (one for ds 0). The
 * post, the flush and the engine all step through the send ring with it. */
static inline uint32_t sd_wqe_blocks(uint32_t ds)
{
    return ds ? (ds * 16 + 63) / 64 : 1;
}

/* ---- logging -------------------------------------------------------- */
enum {
    SD_LOG_ERROR = 1,
    SD_LOG_WARN  = 2,
    SD_LOG_INFO  = 3,
    SD_LOG_DEBUG = 4,
    SD_LOG_TRACE = 5
};
extern int sd_log_level;
void sd_log_emit(int level, const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
#define sd_log(_lvl, ...) \
    do { \
        if ((_lvl) <= sd_log_level) \
            sd_log_emit(_lvl, __FILE__, __LINE__, __VA_ARGS__); \
    } while (0)
#define sd_error(...) sd_log(SD_LOG_ERROR, __VA_ARGS__)
#define sd_warn(...)  sd_log(SD_LOG_WARN, __VA_ARGS__)
#define sd_debug(...) sd_log(SD_LOG_DEBUG, __VA_ARGS__)
#define sd_trace(...) sd_log(SD_LOG_TRACE, __VA_ARGS__)

/* ---- configuration (environment, read once per process) ------------- */
enum sd_cap {
    SD_CAP_UMR         = 1u << 0,
    SD_CAP_DC          = 1u << 1,
    SD_CAP_EXT_ATOMICS = 1u << 2,
    SD_CAP_REPLY_BE    = 1u << 3,
    SD_CAP_MR_ALLOCATE = 1u << 4,
    SD_CAP_ODP         = 1u << 5,
    SD_CAP_ODP_UD      = 1u << 6,
    SD_CAP_ODP_RC      = 1u << 7,
    SD_CAP_ODP_DC      = 1u << 8,
    SD_CAP_OOO         = 1u << 9,
    SD_CAP_COMPRESS    = 1u << 10, /* compressed receive completions on direct CQs */
    SD_CAP_ATOMICS     = 1u << 11, /* compare-and-swap and fetch-and-add */
};

struct sd_config {
    char fabric[96];
    unsigned num_devices;
    unsigned num_ports;
    ibv_port_state port_state;
    int down_device;    /* index whose ports report DOWN, or -1 */
    uint8_t link_layer; /* IBV_LINK_LAYER_* */
    uint8_t lmc;
    ibv_mtu mtu;
    uint32_t vendor_id;
    uint32_t vendor_part_id;
    uint32_t max_qp_wr;
    uint32_t max_cqe;
    uint32_t max_srq_wr;
    int num_comp_vectors;
    unsigned rgate_size;
    unsigned ring_size;
    uint32_t caps; /* sd_cap */
    bool force;
    uint64_t machine_hash; /* of /etc/machine-id: the host's GUIDs and GIDs */
    double time_scale;     /* applied to the transport timeout of connected QPs */
    bool fast_fail;        /* a dead peer fails outstanding operations at once */
    bool memlock;          /* registrations count against RLIMIT_MEMLOCK */
    bool engine_cpus_set;  /* the engine thread runs on engine_cpus only */
    cpu_set_t engine_cpus;
};
extern sd_config sd_cfg;
void sd_config_load();
uint64_t sd_machine_hash();
unsigned sd_mtu_bytes(ibv_mtu mtu);

/* ---- small helpers ---------------------------------------------------- */
static inline uint32_t sd_be32(uint32_t v)
{
    return __builtin_bswap32(v);
}
static inline uint16_t sd_be16(uint16_t v)
{
    return __builtin_bswap16(v);
}
static inline uint64_t sd_be64(uint64_t v)
{
    return __builtin_bswap64(v);
}
static inline uint32_t sd_roundup_pow2(uint32_t v)
{
    uint32_t r = 1;
    while (r < v) {
        r <<= 1;
    }
    return r;
}
static inline unsigned sd_ilog2(uint32_t v)
{
    return 31 - __builtin_clz(v);
}
uint64_t sd_now_ns();
static inline void sd_cpu_relax()
{
    __builtin_ia32_pause();
}
/* A full fence: a locked read-modify-write of a word of this thread's is one
 * on x86, and ThreadSanitizer follows it (it refuses thread fences). */
static inline void sd_full_fence()
{
    static thread_local std::atomic<uint32_t> word;
    word.fetch_add(0, std::memory_order_seq_cst);
}

/*
 * A dense list of live objects (the engine walks only these): each member
 * keeps its position + 1 in the field Pos (0 when absent), so that adding,
 * removing and asking are O(1). Changed under sd_proc.lock.
 */
template <typename T, uint32_t T::*Pos, uint32_t N> struct sd_dense_list {
    T *item[N];
    uint32_t count;

    bool has(const T *x) const { return x->*Pos != 0; }
    /* count is read without the lock (is there anything to poll?). */
    void add(T *x)
    {
        if (x->*Pos == 0 && count < N) {
            item[count] = x;
            __atomic_store_n(&count, count + 1, __ATOMIC_RELAXED);
            x->*Pos = count;
        }
    }
    void remove(T *x)
    {
        uint32_t p = x->*Pos;
        if (p == 0) {
            return;
        }
        T *last = item[count - 1];
        __atomic_store_n(&count, count - 1, __ATOMIC_RELAXED);
        item[p - 1] = last;
        last->*Pos  = p;
        x->*Pos     = 0;
    }
};

/* A one-shot timer run by the engine (under sd_proc.lock). */
struct sd_timer {
    uint64_t due;      /* monotonic ns */
    uint32_t heap_pos; /* position + 1 in the engine's heap, 0 when idle */
    void (*fire)(sd_timer *t);
};
void sd_timer_arm(sd_timer *t, uint64_t due);
void sd_timer_cancel(sd_timer *t);
uint64_t sd_timer_next();        /* earliest due time, UINT64_MAX when none */
bool sd_timer_run(uint64_t now); /* fires the expired ones; true when any did */

/* ---- devices and contexts ------------------------------------------- */
struct sd_device {
    struct ibv_device super;
    /* Where a provider's device table follows the device: a provider's
     * check of whether a device is its own reads it, and finds none. */
    const void *provider_ops;
    unsigned index;
    uint64_t guid; /* network order */
};

struct sd_context;
struct sd_cq;
struct sd_qp;
struct sd_srq;
struct ibv_exp_dct;

/* An async event record written into a context's event pipe. */
enum sd_obj_kind {
    SD_OBJ_NONE,
    SD_OBJ_CQ,
    SD_OBJ_QP,
    SD_OBJ_SRQ,
    SD_OBJ_PORT,
    SD_OBJ_DEVICE
};
struct sd_async_rec {
    uint32_t type;
    uint32_t kind;
    uint32_t handle; /* object handle, or port number */
    uint32_t gen;
};

struct sd_context {
    /* The extended context's calls ahead of the context, all null: a
     * provider library that looks a context up as extended (its error log
     * does) finds a record, and the header's inline calls fall back to the
     * exported ones. */
    uint8_t extended[offsetof(struct verbs_context, context)];
    struct ibv_context super;
    sd_device *dev;
    int async_wr; /* write end of the async event pipe */
    bool dead;    /* inherited through fork */
    sd_context *next;
    /* DC connection NAKs reported to this context's initiators, per port */
    struct {
        uint32_t dct, qpn;
    } dc_info[SD_MAX_PORTS][64];
    uint32_t dc_info_head[SD_MAX_PORTS], dc_info_tail[SD_MAX_PORTS];
    /* private environment of the vendor extension */
    bool use_priv_env;
    char priv_env[8][2][64];
    unsigned priv_env_count;
};

static_assert(offsetof(sd_context, super) == offsetof(struct verbs_context, context),
              "the context ends an extended one");

static inline sd_context *sd_ctx(ibv_context *c)
{
    return sd_container_of(c, sd_context, super);
}
const char *sd_ctx_getenv(sd_context *ctx, const char *name);
void sd_async_post(sd_context *ctx, ibv_event_type type, sd_obj_kind kind, uint32_t handle,
                   uint32_t gen);

/* Port addressing. */
uint16_t sd_port_lid(unsigned dev, unsigned port);
void sd_port_gid(unsigned dev, unsigned port, uint8_t gid[16]);
bool sd_lid_lookup(uint16_t lid, unsigned *dev, unsigned *port, uint8_t *path_bits);
bool sd_gid_lookup(const uint8_t gid[16], unsigned *dev, unsigned *port);
bool sd_port_valid(sd_context *ctx, unsigned port);

/* ---- PD and MR -------------------------------------------------------- */
struct sd_pd {
    struct ibv_pd super;
    /* Queue pairs, SRQs, registrations, address handles. Users count in
     * relaxed and out with release; a destroy reads 0 with acquire, after
     * everything they did with it (so do the counts of CQs and channels). */
    std::atomic<int> users;
};
static inline sd_pd *sd_pd_of(ibv_pd *p)
{
    return sd_container_of(p, sd_pd, super);
}

enum sd_mr_kind {
    SD_MR_PLAIN,
    SD_MR_ODP,
    SD_MR_IMPLICIT,
    SD_MR_ALLOCATED,
    SD_MR_INDIRECT
};

struct sd_mr {
    struct ibv_mr super;
    uint32_t access;
    sd_mr_kind kind;
    size_t alloc_len; /* SD_MR_ALLOCATED: mmap length */
    size_t pinned;    /* counted against RLIMIT_MEMLOCK */
    /* indirect key: base2 + x maps to target + x within [base2, base2 + len) */
    bool indirect_valid;
    uint64_t ind_base;
    uint64_t ind_len;
    uint64_t ind_target;
    uint32_t ind_lkey;
    int pub;          /* index published for placements by requesters, -1 when none */
    uint32_t pub_gen; /* the life of our fabric slot it was published in */
};

/* Translate a local key and range for an access; returns the address or 0.
 * need is a mask of IBV_ACCESS_* rights the registration must grant. */
enum {
    SD_ACC_LOCAL_READ  = 0,
    SD_ACC_LOCAL_WRITE = IBV_ACCESS_LOCAL_WRITE
};
void *sd_mr_check(sd_pd *pd, uint32_t lkey, uint64_t addr, uint64_t len, int need);
/* The same for the connected transports: on-demand and implicit registrations
 * are not checked page by page here; *paged says that their bytes must be
 * moved with sd_mem_read/sd_mem_write, which turn a bad address into an error. */
void *sd_mr_translate(sd_pd *pd, uint32_t key, uint64_t addr, uint64_t len, int need, bool *paged);
bool sd_mem_read(void *dst, const void *src, size_t len, bool paged);
bool sd_mem_write(void *dst, const void *src, size_t len, bool paged);
/* Moves bytes [off, off + n) of the message a scatter/gather list describes
 * between buf and its segments (gather: out of them; else into them); false
 * when a key does not cover its segment or the list ends first. */
bool sd_segs_copy(sd_pd *pd, const trv5_wqe_data_seg *segs, uint32_t nseg, uint32_t off,
                  uint8_t *buf, uint32_t n, bool gather);

/*
 * The adapter's own accesses to application memory (placement, the reads
 * behind responses and RDMA writes, atomics) are ordered through another
 * process: the peer's post, the fabric's rings, a completion or a flag
 * polled here. ThreadSanitizer cannot see that order, and a real adapter's
 * DMA is invisible to it anyway, so it is told to look away while one
 * runs. Suppressing the reports by function name is not enough: the
 * engine's access is often too old for its stack to be restored.
 */
#if defined(__SANITIZE_THREAD__)
#define SD_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SD_TSAN 1
#endif
#endif

#ifdef SD_TSAN
extern "C" void AnnotateIgnoreReadsBegin(const char *file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char *file, int line);
extern "C" void AnnotateIgnoreWritesBegin(const char *file, int line);
extern "C" void AnnotateIgnoreWritesEnd(const char *file, int line);

struct sd_dma_scope {
    sd_dma_scope()
    {
        AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
        AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
    }
    ~sd_dma_scope()
    {
        AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
        AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
    }
    sd_dma_scope(const sd_dma_scope &)            = delete;
    sd_dma_scope &operator=(const sd_dma_scope &) = delete;
};
#else
/* Not trivial, so that a scope that does nothing draws no warning. */
struct sd_dma_scope {
    sd_dma_scope() {}
    ~sd_dma_scope() {}
};
#endif
bool sd_range_mapped(const void *addr, size_t len);
sd_mr *sd_mr_lookup(uint32_t key);

/* ---- completion channels and CQs -------------------------------------- */
/* An event record of a channel: the CQ that fired. */
struct sd_chan_rec {
    uint32_t handle;
    uint32_t gen;
};
enum {
    SD_CHAN_HELD = 8
};

struct sd_channel {
    struct ibv_comp_channel super;
    int wr_fd;
    std::atomic<int> users;
    /* Records fired and taken: a waiter that finds none pending looks for
     * its event itself before it blocks in the pipe. */
    std::atomic<uint32_t> fired;
    std::atomic<uint32_t> taken;
    std::atomic<uint64_t> spin_ns; /* how long a blocking wait looks (sd_cq_event_look) */
    std::atomic<bool> blocking;    /* the read end was blocking when last looked at */
    /* While a thread looks, records are handed to it here rather than
     * through the pipe (two system calls); they go to the pipe when the
     * last looker leaves. */
    pthread_mutex_t held_lock;
    uint32_t lookers;
    uint32_t held_n;
    sd_chan_rec held[SD_CHAN_HELD];
};

/* What the verbs poll reports beyond the entry: captured when the entry is
 * written, since the queue slot it came from may be reused before the poll. */
struct sd_cqe_aux {
    uint64_t wr_id;
    uint32_t opcode; /* ibv_wc_opcode or ibv_exp_wc_opcode of a send */
};

struct sd_cq {
    struct ibv_cq super;
    uint32_t gen;
    uint8_t *buf;
    sd_cqe_aux *aux; /* by entry index */
    uint32_t size;   /* entries, a power of two */
    unsigned log_size;
    unsigned cqe_size;            /* 64 or 128 */
    uint32_t pi;                  /* producer, written by the engine under sd_proc.lock */
    std::atomic<uint32_t> pub_ci; /* consumer index published by poll or update_cq_ci */
    uint32_t ci;                  /* verbs consumer */
    pthread_spinlock_t poll_lock;
    std::atomic<int> arm; /* 0, SD_ARM_ALL, SD_ARM_SOLICITED */
    bool ignore_overrun;
    bool force_overrun; /* injected: the next completion overruns */
    bool direct;        /* handed out through get_cq_info */
    bool in_error;
    uint32_t dbrec[2];
    uint32_t events_got;    /* read by ibv_get_cq_event */
    std::atomic<int> users; /* queue pairs and SRQs using it */
    /* pending compressible receive completions (direct CQs) */
    uint32_t cmp_pos; /* in sd_proc.cmp_cqs */
    sd_qp *cmp_qp;
    uint32_t cmp_first_wqe;
    uint32_t cmp_count;
    uint32_t cmp_len[64];
    sd_qp *rx_qps; /* queue pairs receiving here, linked by rx_next (under sd_proc.lock) */
    sd_qp *tx_qps; /* queue pairs sending here, linked by tx_next (under sd_proc.lock) */
};
enum {
    SD_ARM_ALL       = 1,
    SD_ARM_SOLICITED = 2
};

static inline sd_cq *sd_cq_of(ibv_cq *c)
{
    return sd_container_of(c, sd_cq, super);
}

struct sd_cqe_info {
    uint8_t opcode; /* TRV5_CQE_* */
    uint8_t syndrome;
    uint8_t vendor_err;
    uint8_t sl;
    uint8_t path_bits;
    uint16_t slid;
    uint32_t qpn;
    uint32_t src_qp;
    uint32_t byte_cnt;
    uint32_t imm;
    uint16_t wqe_counter;
    bool grh;
    bool solicited;
    uint32_t wc_opcode; /* sends: what the verbs poll reports */
    uint64_t wr_id;
};
/* Engine side: write one completion (under sd_proc.lock). Returns false on overrun. */
bool sd_cq_write(sd_cq *cq, const sd_cqe_info *info);
void sd_cq_flush_pending(sd_cq *cq);
void sd_cq_add_compressible(sd_cq *cq, sd_qp *qp, uint16_t wqe, uint32_t byte_cnt);
void sd_cq_purge(sd_cq *cq, uint32_t qpn); /* under sd_proc.lock */
void sd_cq_publish_polled(sd_cq *cq);      /* under sd_proc.lock: arm or direct changed */
void sd_cq_link_qp(sd_qp *qp);             /* under sd_proc.lock: qp uses its send and recv CQs */
void sd_cq_unlink_qp(sd_qp *qp);           /* under sd_proc.lock */
trv5_cqe64 *sd_cq_entry(sd_cq *cq, uint32_t index);
sd_cq *sd_cq_by_handle(uint32_t handle, uint32_t gen);

/* ---- queue pairs and SRQs --------------------------------------------- */
struct sd_sq_slot {
    uint64_t wr_id;
    uint16_t opcode; /* ibv_wc_opcode or ibv_exp_wc_opcode */
    uint8_t signaled;
    uint8_t wire; /* connected QPs: went to a peer, completes at its answer */
    uint16_t blocks;
};

struct sd_resp;

/* Queue-pair types beyond the verbs ones (ibv_qp::qp_type and the directory). */
enum {
    SD_QPT_DCI = 0x80,
    SD_QPT_DCT = 0x81
};

struct sd_qp {
    struct ibv_qp super;
    uint32_t gen;
    sd_context *ctx;
    uint32_t slot; /* directory slot */
    /* send queue */
    uint8_t *sq_buf;
    uint32_t sq_blocks;            /* power of two */
    uint32_t sq_bpe;               /* blocks per entry at the granted caps */
    sd_sq_slot *sq_wr;             /* by first block index */
    uint32_t sq_pi;                /* poster's producer, in blocks */
    std::atomic<uint32_t> sq_ci;   /* engine's consumer, in blocks (see rq_ci) */
    std::atomic<uint32_t> sq_tail; /* freed by the verbs poll, in blocks */
    /* receive queue */
    uint8_t *rq_buf;
    uint32_t rq_cnt; /* power of two */
    uint32_t rq_stride;
    uint32_t rq_max_sge;
    uint64_t *rq_wrid;
    uint32_t rq_pi;
    /* Consumed by delivery. Both consumer indices move only under
     * sd_proc.lock, and are read there (relaxed). */
    std::atomic<uint32_t> rq_ci;
    std::atomic<uint32_t> rq_tail; /* freed by the verbs poll */
    /* both; big-endian, word 0 RQ, word 1 SQ */
    uint32_t *dbrec;
    uint8_t *mem; /* one allocation for the queues and record */
    size_t mem_len;
    /* attributes */
    struct ibv_qp_cap cap;
    bool sq_sig_all;
    uint8_t port;
    uint16_t pkey_index;
    uint32_t qkey;
    uint32_t sq_psn;
    /* ibv_qp_state. Changed under sd_proc.lock with release (the attributes
     * set with it go along), read there relaxed and elsewhere with acquire. */
    std::atomic<int> state;
    bool direct;
    uint8_t *rgate;
    unsigned rgate_size;
    uint32_t create_flags; /* ibv_exp_qp_create_flags */
    bool ooo;              /* out-of-order RDMA-write placement */
    uint32_t max_inl_recv;
    uint32_t max_atomic_arg;
    bool warned_unsupported; /* the one log line of a refused post */
    uint32_t direct_pos;     /* in sd_proc.direct_qps: doorbells polled by the engine */
    uint32_t kicked_pos;     /* in sd_proc.kicked_qps: entries waiting for ring room */
    sd_qp *rx_next;          /* next queue pair of the receive CQ's rx_qps */
    sd_qp *tx_next;          /* next queue pair of the send CQ's tx_qps */
    /* connected QPs (RC, DC initiator, DC target): attributes */
    uint32_t data_off;  /* where a send entry's data segments start */
    uint32_t raddr_off; /* its remote-address segment (the atomic one follows) */
    uint32_t access;    /* IBV_ACCESS_* granted to remote requests */
    ibv_mtu path_mtu;
    uint32_t dest_qpn;
    uint32_t rq_psn;
    uint16_t dlid;
    uint8_t sl;
    uint8_t src_path_bits;
    bool is_global;
    uint8_t dgid[16];
    uint8_t timeout, retry_cnt, rnr_retry, min_rnr_timer;
    uint8_t max_rd_atomic, max_dest_rd_atomic;
    uint64_t dc_key; /* DC initiator: from INIT; DC target: from creation */
    bool be_reply;   /* atomic replies are written big-endian */
    /* requester */
    uint32_t epoch;     /* life of the QP, bumped at RESET: stale answers are dropped */
    uint32_t sq_cmpl;   /* first entry not completed (in blocks); sq_ci is the first not sent */
    uint32_t acked_end; /* entries before this one were answered */
    uint32_t tx_pkt;    /* packets of the head entry sent so far */
    uint32_t tx_npkt;   /* its packet count */
    uint32_t tx_total;  /* its length */
    int tx_owner;       /* its destination process, -1 when it goes nowhere */
    uint32_t tx_perm_a, tx_perm_b; /* out-of-order placement: packet k goes as (a k + b) mod n */
    uint32_t wire_out;             /* entries sent and not answered */
    uint32_t rd_out;               /* reads and atomics among them */
    uint32_t dc_dct;               /* DC: the target of those entries */
    int dc_owner;
    bool lost;    /* a packet went nowhere: the transport timer fails the QP */
    bool waiting; /* the head waits for answers (fence, depth, DC target) */
    /* Packets of an earlier life may still be in the ring to the peer: no
     * write is placed by us until an answer of this life came back. */
    bool ring_behind;
    /* The peer answered our last request within microseconds of its
     * sending: it drains its rings itself, writes take the ring without a
     * look at its drain stamps (a line it keeps writing). */
    bool peer_prompt;
    uint32_t ring_sent;   /* sd_rc_clock() of our last request into the ring */
    uint64_t progress_ns; /* last answer, or the start of the wait for one */
    sd_timer tx_timer;
    /* responder: an RC QP's one context; a DC target keeps one per initiator */
    sd_resp *resp;
    struct sd_dct *dct;
};
static inline sd_qp *sd_qp_of(ibv_qp *q)
{
    return sd_container_of(q, sd_qp, super);
}
static inline bool sd_qp_connected(const sd_qp *qp)
{
    return qp->super.qp_type == IBV_QPT_RC || (int)qp->super.qp_type == SD_QPT_DCI;
}
/* Counted in sd_proc.n_connected: QPs of the connected transports, targets too. */
static inline bool sd_qp_counts_connected(const sd_qp *qp)
{
    return qp->super.qp_type != IBV_QPT_UD;
}

struct sd_srq {
    struct ibv_srq super;
    uint32_t gen;
    uint32_t handle;
    sd_context *ctx;
    uint8_t *buf;
    uint32_t cnt; /* power of two */
    uint32_t max_wr;
    uint32_t stride;
    uint32_t max_sge;
    uint64_t *wrid;
    uint32_t pi;
    std::atomic<uint32_t> ci;
    uint32_t limit; /* armed limit, 0 = disarmed */
};
static inline sd_srq *sd_srq_of(ibv_srq *s)
{
    return sd_container_of(s, sd_srq, super);
}

struct sd_ah {
    struct ibv_ah super;
    struct trv5_wqe_av av; /* read by the direct driver right behind super */
    uint8_t port;
};
static_assert(offsetof(sd_ah, av) == sizeof(struct ibv_ah), "address vector must follow ibv_ah");

/* ---- connected transports: the responder's side ------------------------ */

/* An answer waiting to go back to the requester. */
enum sd_resp_kind : uint8_t {
    SD_RESP_ACK,
    SD_RESP_READ,
    SD_RESP_ATOMIC,
    SD_RESP_NAK
};
struct sd_resp_item {
    sd_resp_kind kind;
    uint8_t syndrome;   /* NAK */
    uint8_t log_size;   /* ATOMIC */
    bool paged;         /* READ from on-demand memory */
    uint32_t msg;       /* the requester's entry */
    uint32_t len, sent; /* READ */
    uint64_t value;     /* READ: source address; ATOMIC: the value fetched */
};
enum {
    SD_RESP_ITEMS = 64
}; /* reads and atomics are bounded by the depth (16), ACKs merge */

/* A request parked for a receive entry (RNR): a copy of the packet. */
struct sd_parked {
    sd_parked *next;
    int src;
    uint32_t len;  /* payload bytes */
    uint8_t pkt[]; /* header, then payload */
};

/*
 * What a responder keeps per requester: an RC QP has one, a DC target one per
 * initiator that talks to it. Requests of one requester arrive in order;
 * answers leave in that order.
 */
struct sd_resp {
    sd_qp *qp; /* the RC QP or the DC target */
    int src;   /* the requester's process */
    uint32_t src_qpn;
    uint32_t epoch; /* the requester's life */
    uint32_t epsn;  /* first PSN of the next message */
    bool dc_synced; /* DC: epsn was set by the initiator's connect */
    /* the message being received */
    uint32_t msg;
    bool in_msg;
    uint8_t op;
    uint32_t got;   /* bytes of it placed */
    bool recv_held; /* SEND: a receive entry is taken */
    uint32_t rwqe;
    uint64_t rwr_id;
    uint32_t rnseg;
    trv5_wqe_data_seg *rsegs; /* its scatter list, copied (an SRQ slot may be posted again) */
    uint32_t rsegs_cap;
    /* answers not sent yet */
    sd_resp_item items[SD_RESP_ITEMS];
    uint32_t head, tail;
    uint32_t rd_pending; /* reads and atomics among them */
    /* RNR: this requester's packets parked behind the first one that found no receive */
    sd_parked *park_head, *park_tail;
    uint32_t rnr_count;
    sd_timer rnr_timer;
    uint32_t q_pos;    /* in sd_proc.resp_q */
    uint32_t park_pos; /* in sd_proc.parked */
};

/* A DC target: the verbs-visible record and its queue-pair stand-in. */
struct sd_dct {
    struct ibv_exp_dct *pub; /* allocated with it, returned to the caller */
    sd_qp *qp;
    sd_resp **conn; /* one per initiator, reused once idle */
    uint32_t nconn, cap;
    bool reused; /* an idle initiator's context went to another one */
};

void sd_qp_flush(sd_qp *qp);     /* under sd_proc.lock */
void sd_qp_set_error(sd_qp *qp); /* under sd_proc.lock */
/* State only, no flush; true when the QP was not in error yet. An error
 * completion is written between the two, so that whoever sees it also
 * sees the QP in error, as on hardware. */
bool sd_qp_enter_error(sd_qp *qp); /* under sd_proc.lock */
sd_qp *sd_qp_by_num(uint32_t qpn);
void sd_srq_check_limit(sd_srq *srq);

/* ---- process state ---------------------------------------------------- */
struct sd_fabric;
struct sd_ring;

/*
 * One process-wide state. sd_proc.lock, the device lock, covers the control
 * path and all adapter work: executing send entries, draining the inbound
 * rings, writing completions, timers. Whoever has work takes it: a verbs post
 * executes its own entries, a verbs poll drains the rings, and the engine
 * thread serves what no caller's thread does (the direct driver's doorbells,
 * entries waiting for ring room, timers, deliveries nobody polls for).
 */
struct sd_proc_state {
    pthread_mutex_t lock; /* adaptive: spins briefly before it sleeps */
    bool forked_child;
    bool fork_init;
    unsigned open_contexts;
    sd_context *contexts;
    /* object tables */
    sd_qp *qps[SD_MAX_QPS];
    sd_cq *cqs[SD_MAX_CQS];
    uint32_t cq_gen[SD_MAX_CQS];
    sd_srq *srqs[SD_MAX_SRQS];
    uint32_t srq_gen[SD_MAX_SRQS];
    uint32_t qp_gen_local;
    std::atomic<uint32_t> n_qps;       /* queue pairs of all contexts */
    std::atomic<uint32_t> n_connected; /* RC QPs, DC initiators and targets among them */
    uint64_t remote_count;             /* one-sided requests placed (under the lock) */
    /* what the engine walks */
    sd_dense_list<sd_qp, &sd_qp::direct_pos, SD_MAX_QPS> direct_qps;
    sd_dense_list<sd_qp, &sd_qp::kicked_pos, SD_MAX_QPS> kicked_qps;
    sd_dense_list<sd_cq, &sd_cq::cmp_pos, SD_MAX_CQS> cmp_cqs;
    sd_dense_list<sd_resp, &sd_resp::q_pos, SD_MAX_RESPS> resp_q; /* answers waiting to go out */
    sd_dense_list<sd_resp, &sd_resp::park_pos, SD_MAX_RESPS>
        parked; /* requests waiting for a receive */
    /* fabric */
    sd_fabric *fab;
    int fab_fd;
    int slot; /* my process slot */
    uint32_t slot_gen;
    sd_ring *out[SD_MAX_PROCS];
    uint32_t out_gen[SD_MAX_PROCS];
    sd_ring *in[SD_MAX_PROCS];
    uint32_t in_gen[SD_MAX_PROCS];
    int in_src[SD_MAX_PROCS]; /* dense: sources with a mapped inbound ring */
    unsigned n_in;
    /* engine */
    pthread_t engine;
    bool engine_running;
    std::atomic<bool> engine_stop;
    std::atomic<uint32_t> engine_ready; /* holds its liveness mutex */
};
extern sd_proc_state sd_proc;

/* Fabric (sd_fabric.cc) and what it leaves in /dev/shm (sd_cleanup.cc). */
int sd_fabric_attach();
void sd_fabric_detach();
void sd_fabric_leave(bool unmap);
void sd_shm_remove_rings(const char *fabric, int slot, uint32_t gen, bool dst_side);
void sd_shm_remove_fabric(const char *fabric);
void sd_shm_sweep();
uint32_t sd_fabric_alloc_qpn(unsigned dev, unsigned port, uint8_t type);
void sd_fabric_free_qpn(uint32_t qpn);
void sd_fabric_set_qp_port(uint32_t qpn, unsigned dev, unsigned port);
int sd_fabric_qpn_owner(uint32_t qpn, unsigned *dev, unsigned *port);
bool sd_fabric_peer_alive(int slot);
void sd_fabric_wake(int slot, bool force); /* after a push: wake its engine if it must deliver */
void sd_fabric_wake_ud(int slot,
                       uint32_t dqpn); /* after a datagram: unless its receive CQ is polled */
struct sd_rc_hdr;
void sd_fabric_wake_rc(int slot, const sd_rc_hdr *h);    /* after a connected packet */
void sd_fabric_set_polled(uint32_t qpn, uint8_t polled); /* SD_POLLED_* bits */
enum {
    SD_SLEEP_NAP  = 1,
    SD_SLEEP_LONG = 2
};                                 /* sd_fab_proc::sleeping */
void sd_fabric_want_rx(int delta); /* my deliveries need my engine (direct or armed CQs) */
void sd_fabric_barrier();          /* orders a sleep or want_rx word before a look at the rings */
void sd_fabric_count(unsigned dev, unsigned port, int what);
uint32_t sd_fabric_counter(unsigned dev, unsigned port, int what);
enum {
    SD_CNT_QKEY_VIOL,
    SD_CNT_DROP_NO_QP,
    SD_CNT_DROP_STATE,
    SD_CNT_DROP_NO_RQ,
    SD_CNT_DROP_DEAD,
    SD_CNT_DROP_ROUTE,
    SD_CNT_DROP_INJECT,
    SD_CNT_DUP_INJECT,
    SD_CNT_RC_LOST,
    SD_CNT_RNR_NAK,
    SD_CNT_BLACKHOLE,
    SD_CNT_CNAK,
    SD_CNT_LAST
};
void sd_fabric_reap_dead();

/* Packets between engines. */
struct sd_pkt_hdr {
    uint8_t type;  /* SD_PKT_* */
    uint8_t flags; /* SD_PKT_F_* */
    uint8_t sl;
    uint8_t hop_limit;
    uint16_t slid;
    uint16_t dlid;
    uint32_t dqpn;
    uint32_t sqpn;
    uint32_t qkey;
    uint32_t imm;
    uint32_t len;         /* payload bytes behind the header */
    uint32_t tclass_flow; /* tclass << 20 | flow label */
    uint8_t sgid[16];
    uint8_t dgid[16];
};
static_assert(sizeof(sd_pkt_hdr) == SD_PKT_HDR_LEN, "packet header");
enum {
    SD_PKT_UD_SEND = 1,
    SD_PKT_RC_REQ, /* a request packet of a connected QP */
    SD_PKT_RC_ACK, /* answers: acknowledged through msg */
    SD_PKT_RC_READ_RESP,
    SD_PKT_RC_ATOMIC_RESP,
    SD_PKT_RC_NAK,   /* msg failed with the syndrome in opcode */
    SD_PKT_RC_LOST,  /* msg went nowhere: the requester's timer decides */
    SD_PKT_RC_ABORT, /* the requester gave up its entries in flight (error) */
};
enum {
    SD_PKT_F_IMM        = 1,
    SD_PKT_F_SOLICITED  = 2,
    SD_PKT_F_GRH        = 4,
    SD_PKT_F_DC         = 8,
    /* DC: the initiator had nothing outstanding and connects afresh; the
     * target takes this message's PSN as the one it expects. */
    SD_PKT_F_DC_CONNECT = 16
};

/* The header of connected traffic: the same 64 bytes, read by type. */
struct sd_rc_hdr {
    uint8_t type;      /* SD_PKT_RC_* */
    uint8_t flags;     /* SD_PKT_F_* */
    uint8_t opcode;    /* request: TRV5_OPCODE_*; NAK: syndrome */
    uint8_t rnr_retry; /* the requester's, counted by the responder */
    uint32_t dqpn;     /* destination QP or DC target */
    uint32_t sqpn;     /* source QP (a DC target answers with its number) */
    uint32_t psn;      /* first PSN of the message */
    uint32_t msg;      /* the requester's send-queue index of the message */
    uint32_t imm;
    uint32_t len;    /* payload bytes behind the header */
    uint32_t total;  /* message (or read) length */
    uint32_t offset; /* of this packet in the message */
    uint32_t rkey;
    uint64_t raddr;
    uint64_t key; /* DC requests: the access key; atomic answers: the value */
    uint16_t slid;
    uint8_t log_size; /* atomics: log2 of the operand size */
    uint8_t sl;
    uint32_t epoch; /* the requester's life */
};
static_assert(sizeof(sd_rc_hdr) == SD_PKT_HDR_LEN, "connected packet header");
static_assert(offsetof(sd_rc_hdr, len) == offsetof(sd_pkt_hdr, len),
              "one length field for the ring");

/* Operands of an atomic request, its payload. */
struct sd_atomic_args {
    uint64_t swap_add;
    uint64_t compare;
    uint64_t swap_mask; /* masked compare-and-swap; fetch-and-add: field boundary */
    uint64_t compare_mask;
};
static_assert(sizeof(sd_atomic_args) == 32, "atomic operands");

/* Atomic operations of the target's engine on a naturally aligned 4- or
 * 8-byte word (sd_atomic.cc); they return the value found. */
uint64_t sd_atomic_run(void *word, unsigned size, uint8_t opcode, const sd_atomic_args *a);
uint64_t sd_atomic_compute(uint64_t old, unsigned size, uint8_t opcode, const sd_atomic_args *a,
                           bool *write);

/* Rings (sd_ring.cc). A record is reserved, filled in place, then committed. */
struct sd_ring_slot {
    sd_ring *ring;
    int dst;
    uint64_t head; /* where the record starts */
    uint32_t rec;  /* record bytes */
    uint8_t *rec_ptr;
    uint8_t *payload; /* where the payload goes */
};
int sd_ring_reserve(int dst_slot, uint32_t payload_len,
                    sd_ring_slot *s); /* 0, EAGAIN, ECONNREFUSED */
void sd_ring_commit(sd_ring_slot *s, const sd_pkt_hdr *hdr);
void sd_ring_commit_rc(sd_ring_slot *s, const sd_rc_hdr *hdr);
int sd_ring_push(int dst_slot, const sd_pkt_hdr *hdr,
                 const void *payload);   /* 0, EAGAIN, or ECONNREFUSED */
unsigned sd_ring_drain(unsigned budget); /* under sd_proc.lock; closes compressed groups */
void sd_ring_close_all();
void sd_ring_forget_peer(int slot);
/* Delivers what has arrived so far, so that a receive-side call is ordered
 * after every datagram sent before it (takes sd_proc.lock). */
void sd_rx_sync();

/* Engine (sd_engine.cc). */
int sd_engine_start();
void sd_engine_stop();
bool sd_engine_stop_within(uint64_t ns);
void sd_engine_kick();
bool sd_engine_serve_kicked(); /* under sd_proc.lock */

/* Send queues (sd_ud.cc). SD_SQ_WAITING: the head waits for answers, which restart it. */
enum sd_sq_status {
    SD_SQ_IDLE,
    SD_SQ_WORKED,
    SD_SQ_MORE,
    SD_SQ_STALLED,
    SD_SQ_WAITING
};
enum sd_sq_result {
    SD_SQ_DONE,
    SD_SQ_BLOCKED,
    SD_SQ_FAILED,
    SD_SQ_WAIT
};
sd_sq_status sd_sq_process(sd_qp *qp); /* under sd_proc.lock */
void sd_sq_complete(sd_qp *qp, uint32_t idx, uint8_t syndrome);
void sd_sq_dump(sd_qp *qp, uint32_t idx, const char *why);
/* Receive entries of a QP or its SRQ (sd_ud.cc). */
bool sd_recv_take(sd_qp *qp, trv5_wqe_data_seg **segs, uint32_t *nseg, uint32_t *idx);
uint64_t sd_recv_wrid(sd_qp *qp, uint32_t idx);
void sd_recv_consume(sd_qp *qp, uint32_t idx);

/* Connected transports (sd_rc.cc: requester, sd_resp.cc: responder, sd_dc.cc: DC targets). */
sd_sq_result sd_rc_exec(sd_qp *qp, uint32_t idx, uint32_t ds, uint32_t blocks, uint8_t opcode,
                        const trv5_wqe_ctrl_seg *ctrl);
void sd_rc_fail(sd_qp *qp, uint32_t idx, uint32_t blocks, uint8_t syndrome);
void sd_rc_answer(const sd_rc_hdr *h, const uint8_t *payload);
void sd_rc_reset(sd_qp *qp);                /* requester and responder state of a new life */
void sd_rc_forget(sd_qp *qp);               /* timers and lists, before the QP goes */
uint64_t sd_rc_timeout_ns(const sd_qp *qp); /* transport timeout x (retry + 1), scaled; 0: none */
void sd_resp_request(int src, const sd_rc_hdr *h, const uint8_t *payload);
void sd_resp_abort(int src, const sd_rc_hdr *h);
bool sd_resp_flush(sd_resp *r); /* sends its answers; false when a ring is full */
void sd_resp_flush_all();
void sd_resp_recv_posted(sd_qp *qp, sd_srq *srq); /* parked requests may go on */
void sd_resp_reset(sd_resp *r);
void sd_resp_quiesce(sd_resp *r);
void sd_resp_free(sd_resp *r);
sd_resp *sd_resp_new(sd_qp *qp);
sd_resp *sd_dct_conn(sd_qp *dctqp, int src, const sd_rc_hdr *h);
void sd_dc_info_push(sd_context *ctx, unsigned port, uint32_t dct, uint32_t qpn);
bool sd_link_is_down(int slot, unsigned dev, unsigned port);
void sd_link_set(unsigned dev, unsigned port, bool down);
void sd_ud_deliver(const sd_pkt_hdr *hdr, const uint8_t *payload);
uint8_t sd_umr_execute(sd_qp *qp, uint32_t idx, uint32_t ds); /* sd_exp.cc */
void sd_sq_read(sd_qp *qp, uint32_t idx, uint32_t off, void *dst, uint32_t len);
void sd_sq_copy(sd_qp *qp, uint32_t entry_block, uint32_t off, const void *src, uint32_t len);
int sd_post_one(sd_qp *qp, ibv_send_wr *wr);
/* A request of a connected QP in one form for both posting calls. */
struct sd_rc_wr {
    uint64_t wr_id;
    uint8_t opcode;     /* TRV5_OPCODE_* */
    uint8_t log_size;   /* atomics: log2 of the operand size */
    uint16_t wc_opcode; /* what the completion reports */
    bool signaled, solicited, fence, inl;
    uint32_t imm;
    const ibv_sge *sg_list;
    int num_sge;
    uint64_t raddr;
    uint32_t rkey;
    sd_atomic_args atomic;
    ibv_ah *ah; /* DC */
    uint32_t dct;
    uint64_t dc_key;
};
int sd_rc_post(sd_qp *qp, const sd_rc_wr *w);
/* The fields of a connected request that plain verbs and the extension
 * spell alike: the extension's flags and plain opcodes take the verbs' own
 * values. False for an opcode outside that set (the extension's masked
 * atomics): the caller fills the opcode and operands of those. */
template <class Wr>
bool sd_rc_wr_fill_common(sd_rc_wr *w, const sd_qp *qp, const Wr *wr, unsigned send_flags,
                          int opcode)
{
    static constexpr struct {
        int verbs;
        uint8_t trv5;
        uint16_t wc;
    } map[] = {
        {IBV_WR_SEND, TRV5_OPCODE_SEND, IBV_WC_SEND},
        {IBV_WR_SEND_WITH_IMM, TRV5_OPCODE_SEND_IMM, IBV_WC_SEND},
        {IBV_WR_RDMA_WRITE, TRV5_OPCODE_RDMA_WRITE, IBV_WC_RDMA_WRITE},
        {IBV_WR_RDMA_WRITE_WITH_IMM, TRV5_OPCODE_RDMA_WRITE_IMM, IBV_WC_RDMA_WRITE},
        {IBV_WR_RDMA_READ, TRV5_OPCODE_RDMA_READ, IBV_WC_RDMA_READ},
        {IBV_WR_ATOMIC_CMP_AND_SWP, TRV5_OPCODE_ATOMIC_CS, IBV_WC_COMP_SWAP},
        {IBV_WR_ATOMIC_FETCH_AND_ADD, TRV5_OPCODE_ATOMIC_FA, IBV_WC_FETCH_ADD},
    };
    w->wr_id     = wr->wr_id;
    w->signaled  = qp->sq_sig_all || (send_flags & IBV_SEND_SIGNALED);
    w->solicited = send_flags & IBV_SEND_SOLICITED;
    w->fence     = send_flags & IBV_SEND_FENCE;
    w->inl       = send_flags & IBV_SEND_INLINE;
    w->sg_list   = wr->sg_list;
    w->num_sge   = wr->num_sge;
    w->raddr     = wr->wr.rdma.remote_addr;
    w->rkey      = wr->wr.rdma.rkey;
    for (const auto &m : map) {
        if (m.verbs != opcode) {
            continue;
        }
        w->opcode    = m.trv5;
        w->wc_opcode = m.wc;
        if ((opcode == IBV_WR_ATOMIC_CMP_AND_SWP) || (opcode == IBV_WR_ATOMIC_FETCH_AND_ADD)) {
            bool cs            = opcode == IBV_WR_ATOMIC_CMP_AND_SWP;
            w->log_size        = 3;
            w->raddr           = wr->wr.atomic.remote_addr;
            w->rkey            = wr->wr.atomic.rkey;
            w->atomic.compare  = wr->wr.atomic.compare_add;
            w->atomic.swap_add = cs ? wr->wr.atomic.swap : wr->wr.atomic.compare_add;
        }
        return true;
    }
    return false;
}
uint32_t sd_sq_post_begin(sd_qp *qp); /* takes the device lock */
int sd_post_unsupported(sd_qp *qp, const char *what);
bool sd_sq_has_room(sd_qp *qp, uint32_t blocks);
void sd_sq_post_done(sd_qp *qp, uint32_t start);
void sd_write_recv_sges(trv5_wqe_data_seg *d, const ibv_recv_wr *wr, uint32_t max_sge);
void sd_query_device_attr(sd_context *ctx, struct ibv_device_attr *attr);
struct ibv_mr *sd_reg_mr(struct ibv_pd *pd, void *addr, size_t length, uint64_t iova,
                         uint32_t access, sd_mr_kind kind);
struct ibv_qp *sd_create_qp(struct ibv_pd *pd, struct ibv_qp_init_attr *attr,
                            uint32_t create_flags);
int sd_modify_qp(sd_qp *qp, struct ibv_qp_attr *attr, int mask);
int sd_poll_cq(ibv_cq *cq, int num, ibv_wc *wc);
/* A decoded completion, wide enough for the extension's opcodes. */
struct sd_wc {
    uint64_t wr_id;
    ibv_wc_status status;
    uint32_t opcode; /* ibv_wc_opcode or ibv_exp_wc_opcode */
    uint32_t vendor_err;
    uint32_t byte_len;
    uint32_t imm_data;
    uint32_t qp_num;
    uint32_t src_qp;
    unsigned wc_flags; /* IBV_WC_GRH, IBV_WC_WITH_IMM */
    uint16_t slid;
    uint8_t sl;
    uint8_t dlid_path_bits;
};
int sd_poll_cq_wide(ibv_cq *cq, int num, sd_wc *wc);

/* RDMA writes placed by the requester (sd_place.cc). */
int sd_place_publish_mr(uint32_t key, uint32_t pd, const void *addr, uint64_t len,
                        uint32_t *slot_gen);
void sd_place_unpublish_mr(int pub, uint32_t slot_gen);
void sd_place_publish_qp(sd_qp *qp); /* under sd_proc.lock */
bool sd_place_target_idle(const sd_qp *qp);
bool sd_place_may(const sd_qp *qp, int owner, uint32_t dqpn); /* under sd_proc.lock */
bool sd_place_write(sd_qp *qp, int owner, uint32_t dqpn, uint32_t rkey, uint64_t raddr,
                    const uint8_t *src, uint32_t n); /* under sd_proc.lock */
void sd_place_forget_slot(sd_fabric *fab, int slot); /* under the fabric lock */
uint64_t sd_place_placed_count();

/* Fault injection (sd_inject.cc). */
enum sd_inject_verdict {
    SD_INJ_PASS,
    SD_INJ_DROP,
    SD_INJ_DUP,
    SD_INJ_DELAY
};
/* What happens to a message of a connected QP (several may apply). */
enum {
    SD_INJ_RC_BLACKHOLE = 1,
    SD_INJ_RC_CNAK      = 2,
    SD_INJ_RC_OOO       = 4
};
unsigned sd_inject_rc(uint32_t dqpn, uint32_t sqpn, uint8_t opcode, uint64_t *seed);
/* Verbs calls a refuse rule may fail. */
enum {
    SD_INJ_CALL_CREATE_QP,
    SD_INJ_CALL_MODIFY_QP
};
int sd_inject_refuse(int call, int qp_type, int state); /* an error number, or 0 */
bool sd_inject_cq_overrun(sd_cq *cq);                   /* a forced overrun is due on this CQ */
extern std::atomic<unsigned> sd_inj_active; /* rules in force: datagrams take the checked path */
sd_inject_verdict sd_inject_check(const sd_pkt_hdr *hdr, const uint8_t *payload,
                                  uint64_t *delay_ns);
void sd_inject_load_env();
void sd_inject_after_push(int dst_slot);
bool sd_inject_hold(int dst_slot, const sd_pkt_hdr *hdr, const uint8_t *payload, uint64_t delay_ns);

/* Per-call guard: fails calls of a forked child. */
static inline bool sd_ctx_dead(sd_context *ctx)
{
    return ctx->dead || sd_proc.forked_child;
}

#endif
