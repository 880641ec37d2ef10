/*
 * The trv5 direct-access interface: the fifth-generation adapter's queue
 * formats (send and receive entries, doorbell records, completion entries and
 * compressed completion groups) and the three calls that hand a program the
 * queues of a verbs object. Every multi-byte field of a queue entry is
 * big-endian, as the adapter defines it. The calls are resolved at run time
 * (dlsym on the loaded verbs library); a verbs library without them has no
 * direct access.
 */
#ifndef QRV_COMP_IB_TRV5_TRV5_EXP_H_
#define QRV_COMP_IB_TRV5_TRV5_EXP_H_

#include <infiniband/verbs.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Send queue: 64-byte basic blocks; receive entries: 16 bytes per scatter entry. */
enum {
    TRV5_SEND_WQE_BB        = 64,
    TRV5_SEND_WQE_SHIFT     = 6,
    TRV5_RECV_WQE_SEG       = 16,
    TRV5_CQE_SIZE_DEFAULT   = 64,
    TRV5_INLINE_SEG         = 0x80000000u, /* byte count flag of an inline segment */
    TRV5_INVALID_LKEY       = 0x100,       /* ends a receive entry with fewer segments */
    TRV5_EXTENDED_UD_AV     = 0x80000000u, /* bit 31 of dqp_dct, required in every datagram entry */
    TRV5_AV_GRH             = 0x40000000u, /* bit 30 of grh_gid_fl: the address is global */
    TRV5_AV_FL_MLID_MASK    = 0x7f,        /* source path bits in fl_mlid */
};

/* Opcodes of a send entry (low byte of opmod_idx_opcode). */
enum trv5_opcode {
    TRV5_OPCODE_NOP                 = 0x00,
    TRV5_OPCODE_RDMA_WRITE          = 0x08,
    TRV5_OPCODE_RDMA_WRITE_IMM      = 0x09,
    TRV5_OPCODE_SEND                = 0x0a,
    TRV5_OPCODE_SEND_IMM            = 0x0b,
    TRV5_OPCODE_RDMA_READ           = 0x10,
    TRV5_OPCODE_ATOMIC_CS           = 0x11,
    TRV5_OPCODE_ATOMIC_FA           = 0x12,
    TRV5_OPCODE_ATOMIC_MASKED_CS    = 0x14,
    TRV5_OPCODE_ATOMIC_MASKED_FA    = 0x15,
    TRV5_OPCODE_UMR                 = 0x25,
};

/* fm_ce_se of the control segment. */
enum {
    TRV5_WQE_CTRL_SOLICITED  = 1 << 1,
    TRV5_WQE_CTRL_CQ_UPDATE  = 2 << 2,     /* = 8: write a completion for this entry */
    TRV5_WQE_CTRL_FENCE      = 4 << 5,
};

/* Control segment, bytes 0-15 of every send entry. */
struct trv5_wqe_ctrl_seg {
    uint32_t opmod_idx_opcode;   /* (producer index & 0xffff) << 8 | opcode */
    uint32_t qpn_ds;             /* queue pair number << 8 | size in 16-byte units */
    uint8_t  signature;
    uint8_t  rsvd[2];
    uint8_t  fm_ce_se;           /* fence mode, completion request, solicited */
    uint32_t imm;                /* immediate data of SEND_IMM */
};

/* Base part of the datagram address vector (16 bytes). */
struct trv5_base_av {
    union {
        struct {
            uint32_t qkey;       /* Q_Key; bit 31 set: use the queue pair's own */
            uint32_t reserved;
        } qkey;
        uint64_t dc_key;         /* DC access key */
    } key;
    uint32_t dqp_dct;            /* destination QP (or DC target) | TRV5_EXTENDED_UD_AV */
    uint8_t  stat_rate_sl;       /* static rate << 4 | service level */
    uint8_t  fl_mlid;            /* source path bits */
    uint16_t rlid;               /* destination LID */
};

/* Global-route part of the address vector (32 bytes). */
struct trv5_grh_av {
    uint8_t  reserved0[4];
    uint8_t  rmac[6];            /* Ethernet: GID bytes 8-10 (bit 1 flipped) and 13-15 */
    uint8_t  tclass;
    uint8_t  hop_limit;
    uint32_t grh_gid_fl;         /* TRV5_AV_GRH | source GID index << 20 | flow label */
    uint8_t  rgid[16];
};

/*
 * Datagram address vector, bytes 16-63 of a datagram send entry; the driver
 * also keeps one directly behind every struct ibv_ah.
 */
struct trv5_wqe_av {
    struct trv5_base_av base;
    struct trv5_grh_av  grh;
};

/* Gather or scatter entry. */
struct trv5_wqe_data_seg {
    uint32_t byte_count;
    uint32_t lkey;
    uint64_t addr;
};

/* Inline data header: byte count | TRV5_INLINE_SEG, then the bytes. */
struct trv5_wqe_inl_data_seg {
    uint32_t byte_count;
};

/* Remote address segment of RDMA and atomic entries (after the control segment). */
struct trv5_wqe_raddr_seg {
    uint64_t raddr;
    uint32_t rkey;
    uint32_t reserved;
};

/* Atomic segment of compare-and-swap and fetch-and-add. */
struct trv5_wqe_atomic_seg {
    uint64_t swap_add;
    uint64_t compare;
};

/*
 * Key-fill segment of a UMR entry (after the control segment): makes the
 * indirect key mkey translate [base_addr, base_addr + klm_len) to
 * [klm_addr, klm_addr + klm_len) of the registration klm_lkey.
 */
struct trv5_wqe_umr_seg {
    uint32_t mkey;
    uint32_t klm_lkey;
    uint64_t base_addr;
    uint64_t klm_addr;
    uint64_t klm_len;
    uint64_t access;
    uint32_t num_klms;
    uint32_t reserved;
};

/* Completion entry opcodes (bits 4-7 of op_own). */
enum trv5_cqe_opcode {
    TRV5_CQE_REQ            = 0,
    TRV5_CQE_RESP_WR_IMM    = 1,
    TRV5_CQE_RESP_SEND      = 2,
    TRV5_CQE_RESP_SEND_IMM  = 3,
    TRV5_CQE_REQ_ERR        = 13,
    TRV5_CQE_RESP_ERR       = 14,
    TRV5_CQE_INVALID        = 15,
};

/* Error syndromes (byte 55 of an error entry). */
enum trv5_cqe_syndrome {
    TRV5_CQE_SYNDROME_LOCAL_LENGTH_ERR      = 0x01,
    TRV5_CQE_SYNDROME_LOCAL_QP_OP_ERR       = 0x02,
    TRV5_CQE_SYNDROME_LOCAL_PROT_ERR        = 0x04,
    TRV5_CQE_SYNDROME_WR_FLUSH_ERR          = 0x05,
    TRV5_CQE_SYNDROME_MW_BIND_ERR           = 0x06,
    TRV5_CQE_SYNDROME_BAD_RESP_ERR          = 0x10,
    TRV5_CQE_SYNDROME_LOCAL_ACCESS_ERR      = 0x11,
    TRV5_CQE_SYNDROME_REMOTE_INVAL_REQ_ERR  = 0x12,
    TRV5_CQE_SYNDROME_REMOTE_ACCESS_ERR     = 0x13,
    TRV5_CQE_SYNDROME_REMOTE_OP_ERR         = 0x14,
    TRV5_CQE_SYNDROME_TRANSPORT_RETRY_EXC_ERR = 0x15,
    TRV5_CQE_SYNDROME_RNR_RETRY_EXC_ERR     = 0x16,
    TRV5_CQE_SYNDROME_REMOTE_ABORTED_ERR    = 0x22,
};

enum {
    TRV5_CQE_OWNER_MASK         = 0x01,
    TRV5_CQE_FORMAT_MASK        = 0x0c,
    TRV5_CQE_FORMAT_COMPRESSED  = 0x0c,  /* bits 2-3 both set: a compressed title */
    TRV5_CQE_OP_OWN_INVALID     = 0xf0,  /* written over consumed group slots */
    TRV5_CQE_FLAGS_GRH          = 1u << 28,  /* flags_rqpn: a GRH precedes the data */
    TRV5_CQE_FLAGS_SOLICITED    = 1u << 30,
    TRV5_MINI_CQES_PER_SLOT     = 8,
};

/*
 * Completion entry, 64 bytes. With 128-byte entries (TRV5_CQE_SIZE=128 in
 * the device's environment) it is the second half of each entry.
 */
struct trv5_cqe64 {
    uint8_t  rsvd0[28];
    uint16_t slid;               /* source LID of a datagram */
    uint8_t  ml_path;            /* destination path bits */
    uint8_t  sl;                 /* service level */
    uint8_t  rsvd32[4];
    uint32_t imm_inval_pkey;     /* immediate data */
    uint32_t flags_rqpn;         /* source QP in bits 0-23, TRV5_CQE_FLAGS_* */
    uint32_t byte_cnt;           /* bytes received (GRH included); count of a compressed group */
    uint8_t  rsvd48[6];
    uint8_t  vendor_err_synd;    /* vendor error */
    uint8_t  syndrome;           /* error syndrome */
    uint32_t sop_drop_qpn;       /* QP number in bits 0-23, dropped receive entries in 24-31 */
    uint16_t wqe_counter;        /* index of the entry completed (group: of the first) */
    uint8_t  signature;
    uint8_t  op_own;             /* opcode << 4 | format << 2 | owner */
};

/* Mini completion entry of a compressed group, eight to an entry slot. */
struct trv5_mini_cqe8 {
    uint32_t rx_hash_result;
    uint32_t byte_cnt;
};

/* What ibv_trv5_exp_get_qp_info hands out. */
struct ibv_trv5_qp_info {
    uint32_t qpn;
    volatile uint32_t *dbrec;    /* word 0: receive producer index, word 1: send, big-endian */
    struct {
        void     *buf;
        unsigned  wqe_cnt;
        unsigned  stride;
    } sq, rq;
    struct {
        void     *reg;           /* Rapidgate register: two halves of size bytes, addr & size == 0 */
        unsigned  size;
    } bf;
};

/* What ibv_trv5_exp_get_cq_info hands out. */
struct ibv_trv5_cq_info {
    uint32_t  cqn;
    unsigned  cqe_cnt;
    void     *buf;
    volatile uint32_t *dbrec;
    unsigned  cqe_size;
};

int ibv_trv5_exp_get_qp_info(struct ibv_qp *qp, struct ibv_trv5_qp_info *qp_info);
int ibv_trv5_exp_get_cq_info(struct ibv_cq *cq, struct ibv_trv5_cq_info *cq_info);
int ibv_trv5_exp_update_cq_ci(struct ibv_cq *cq, unsigned cq_ci);

typedef int (*ibv_trv5_exp_get_qp_info_func_t)(struct ibv_qp *, struct ibv_trv5_qp_info *);
typedef int (*ibv_trv5_exp_get_cq_info_func_t)(struct ibv_cq *, struct ibv_trv5_cq_info *);
typedef int (*ibv_trv5_exp_update_cq_ci_func_t)(struct ibv_cq *, unsigned);

#ifdef __cplusplus
}

static_assert(sizeof(struct trv5_wqe_ctrl_seg) == 16, "control segment");
static_assert(sizeof(struct trv5_wqe_av) == 48, "address vector");
static_assert(__builtin_offsetof(struct trv5_wqe_av, base.dqp_dct) == 8, "av dqp_dct");
static_assert(__builtin_offsetof(struct trv5_wqe_av, base.rlid) == 14, "av rlid");
static_assert(__builtin_offsetof(struct trv5_wqe_av, grh.rmac) == 20, "av rmac");
static_assert(__builtin_offsetof(struct trv5_wqe_av, grh.grh_gid_fl) == 28, "av grh_gid_fl");
static_assert(__builtin_offsetof(struct trv5_wqe_av, grh.rgid) == 32, "av rgid");
static_assert(sizeof(struct trv5_wqe_data_seg) == 16, "data segment");
static_assert(sizeof(struct trv5_wqe_umr_seg) == 48, "UMR segment");
static_assert(sizeof(struct trv5_cqe64) == 64, "completion entry");
static_assert(__builtin_offsetof(struct trv5_cqe64, byte_cnt) == 44, "cqe byte_cnt");
static_assert(__builtin_offsetof(struct trv5_cqe64, vendor_err_synd) == 54, "cqe vendor error");
static_assert(__builtin_offsetof(struct trv5_cqe64, syndrome) == 55, "cqe syndrome");
static_assert(__builtin_offsetof(struct trv5_cqe64, sop_drop_qpn) == 56, "cqe sop_drop_qpn");
static_assert(__builtin_offsetof(struct trv5_cqe64, wqe_counter) == 60, "cqe wqe_counter");
static_assert(__builtin_offsetof(struct trv5_cqe64, op_own) == 63, "cqe op_own");
static_assert(sizeof(struct trv5_mini_cqe8) == 8, "mini completion entry");
#endif

#endif
