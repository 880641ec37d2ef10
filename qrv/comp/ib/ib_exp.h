/*
 * The adapter vendor's verbs extension (ibv_exp_*), as this project defines
 * it: types, constants and prototypes of every extended operation the
 * library uses, and the project's tables of vendor and part ids. No installed
 * verbs library carries these calls; the library resolves them at run time
 * with dlopen("libibverbs.so.1", RTLD_NOW | RTLD_NOLOAD) and dlsym, and goes
 * on without the extension when they are missing. The software adapter
 * exports them.
 */
#ifndef QRV_COMP_IB_IB_EXP_H_
#define QRV_COMP_IB_IB_EXP_H_

#include <infiniband/verbs.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- ids ---------------------------------------------------------------
 * PCI vendor ids of the maker's adapters (8), and part ids by adapter
 * generation (20). Generation numbers are the library's device types:
 * 1 first, 2 second, 3 third, 4 third "pro", 5 "IB", 6 fourth, 7 fifth.
 */
#define QRV_IB_VENDOR_ID_TABLE \
    { 0x1f3a, 0x1f3b, 0x1f3c, 0x1f3d, 0x1f3e, 0x1f3f, 0x1f40, 0x1f41 }
/* Each inner pair is {part id, generation}, with the generation numbered as in the comment above;
   the macro expands to a brace initializer, so it can fill an array of two-member structs. */
#define QRV_IB_PART_ID_TABLE \
    { {0x6001, 1}, {0x6002, 1}, {0x6003, 1}, {0x6004, 1}, \
      {0x6101, 2}, {0x6102, 2}, {0x6103, 2}, {0x6104, 2}, {0x6105, 2}, {0x6106, 2}, {0x6107, 2}, \
      {0x6201, 3}, {0x6202, 3}, \
      {0x6301, 4}, {0x6302, 4}, \
      {0x6401, 5}, \
      {0x6501, 6}, {0x6502, 6}, \
      {0x6601, 7}, {0x6602, 7} }

/* ---- device query ------------------------------------------------------ */
enum ibv_exp_device_cap_flags {
    /* Bits of exp_device_cap_flags, which is a uint64_t; test one with a bitwise AND, such as
       exp_device_cap_flags & IBV_EXP_DEVICE_DC_TRANSPORT. */
    IBV_EXP_DEVICE_DC_TRANSPORT  = 1ull << 0,
    IBV_EXP_DEVICE_UMR           = 1ull << 1,
    IBV_EXP_DEVICE_EXT_ATOMICS   = 1ull << 2,
    IBV_EXP_DEVICE_MR_ALLOCATE   = 1ull << 3,
    IBV_EXP_DEVICE_DC_INFO       = 1ull << 4,
    IBV_EXP_DEVICE_ODP           = 1ull << 5,
    IBV_EXP_DEVICE_EXT_MASKED_ATOMICS = 1ull << 6,
};

enum ibv_exp_device_attr_comp_mask {
    /* Bits of comp_mask, one per extended group that follows the verbs fields of
       ibv_exp_device_attr; the caller sets the bits of the groups it wants before the query, and
       because the field is in and out, it should be checked again before a group is read. */
    IBV_EXP_DEVICE_ATTR_CAP_FLAGS         = 1 << 0,
    IBV_EXP_DEVICE_ATTR_EXP_CAP_FLAGS     = 1 << 1,
    IBV_EXP_DEVICE_ATTR_EXT_ATOMIC_ARGS   = 1 << 2,
    IBV_EXP_DEVICE_ATTR_MASKED_ATOMICS    = 1 << 3,
    IBV_EXP_DEVICE_ATTR_ODP               = 1 << 4,
    IBV_EXP_DEVICE_ATTR_UMR               = 1 << 5,
    IBV_EXP_DEVICE_ATTR_OOO_CAPS          = 1 << 6,
    IBV_EXP_DEVICE_ATTR_DC                = 1 << 7,
    /* RESERVED sits one bit past the last group, so RESERVED - 1 (0xff) has every group bit set,
       and no bit at or above it names a group. */
    IBV_EXP_DEVICE_ATTR_RESERVED          = 1 << 8,
};

enum ibv_exp_atomic_cap {
    /* The first three reuse the verbs values, so a plain verbs atomic capability compares equal
       without conversion. */
    IBV_EXP_ATOMIC_NONE          = IBV_ATOMIC_NONE,
    IBV_EXP_ATOMIC_HCA           = IBV_ATOMIC_HCA,
    IBV_EXP_ATOMIC_GLOB          = IBV_ATOMIC_GLOB,
    IBV_EXP_ATOMIC_HCA_REPLY_BE  = 64,   /* atomic replies come back big-endian */
};

/* On-demand paging capabilities. */
enum ibv_exp_odp_general_caps {
    /* Bits of odp_caps.general_odp_caps; SUPPORT_IMPLICIT names the same kind of registration that
       the comment at ibv_exp_reg_mr_in calls implicit. */
    IBV_EXP_ODP_SUPPORT          = 1 << 0,
    IBV_EXP_ODP_SUPPORT_IMPLICIT = 1 << 1,
};
enum ibv_exp_odp_transport_caps {
    /* Bits of each per-transport word in odp_caps; for example, an rc_odp_caps of 0x3 has only
       SEND and RECV, so on-demand RDMA write, read and atomics on RC are not included. */
    IBV_EXP_ODP_SUPPORT_SEND     = 1 << 0,
    IBV_EXP_ODP_SUPPORT_RECV     = 1 << 1,
    IBV_EXP_ODP_SUPPORT_WRITE    = 1 << 2,
    IBV_EXP_ODP_SUPPORT_READ     = 1 << 3,
    IBV_EXP_ODP_SUPPORT_ATOMIC   = 1 << 4,
    IBV_EXP_ODP_SUPPORT_SRQ_RECV = 1 << 5,
};

/* Out-of-order placement capabilities. */
enum ibv_exp_ooo_caps_flags {
    /* This is a bit of each transport word in ibv_exp_ooo_caps. */
    IBV_EXP_OOO_SUPPORT_RW_DATA_PLACEMENT = 1 << 0,
};

struct ibv_exp_ext_atomics_params {
    /* Example: a value of 0x18 has bits 3 and 4 set, which means 8-byte and 16-byte operands. */
    uint64_t log_atomic_arg_sizes;           /* bit n: 2^n-byte operands */
    uint32_t max_fa_bit_boundary;
    uint32_t log_max_atomic_inline;
};

struct ibv_exp_masked_atomic_params {
    uint32_t max_fa_bit_boundary;
    uint32_t log_max_atomic_inline;
    /* Read the two masked size words together: with 0x18 in both, 8-byte and 16-byte masked
       operands are listed, and both reply in network order. */
    uint64_t masked_log_atomic_arg_sizes;    /* bit n: 2^n-byte masked operands */
    uint64_t masked_log_atomic_arg_sizes_network_endianness; /* bit n: reply big-endian */
};

struct ibv_exp_odp_caps {
    uint64_t general_odp_caps;               /* ibv_exp_odp_general_caps */
    struct {
        uint32_t rc_odp_caps;                /* ibv_exp_odp_transport_caps */
        uint32_t uc_odp_caps;
        uint32_t ud_odp_caps;
        uint32_t dc_odp_caps;
        uint32_t xrc_odp_caps;
        uint32_t raw_eth_odp_caps;
    } per_transport_caps;
};

struct ibv_exp_umr_caps {
    uint32_t max_klm_list_size;
    uint32_t max_send_wqe_inline_klms;
    uint32_t max_umr_recursion_depth;
    uint32_t max_umr_stride_dimension;
};

struct ibv_exp_ooo_caps {
    uint32_t rc_caps;                        /* ibv_exp_ooo_caps_flags */
    uint32_t xrc_caps;
    uint32_t dc_caps;
    uint32_t ud_caps;
};

/* The verbs device attributes, then the extended groups (set comp_mask to ask). */
struct ibv_exp_device_attr {
    /* The leading fields follow the verbs struct ibv_device_attr by name and order, with reserved
       in place of device_cap_flags and exp_atomic_cap in place of atomic_cap. */
    char        fw_ver[64];
    __be64      node_guid;
    __be64      sys_image_guid;
    uint64_t    max_mr_size;
    uint64_t    page_size_cap;
    /* vendor_id and vendor_part_id hold the same kinds of id as QRV_IB_VENDOR_ID_TABLE and the
       first member of each QRV_IB_PART_ID_TABLE pair. */
    uint32_t    vendor_id;
    uint32_t    vendor_part_id;
    uint32_t    hw_ver;
    int         max_qp;
    int         max_qp_wr;
    int         reserved;                    /* device_cap_flags lives in exp_device_cap_flags */
    int         max_sge;
    int         max_sge_rd;
    int         max_cq;
    int         max_cqe;
    int         max_mr;
    int         max_pd;
    int         max_qp_rd_atom;
    int         max_ee_rd_atom;
    int         max_res_rd_atom;
    int         max_qp_init_rd_atom;
    int         max_ee_init_rd_atom;
    /* Besides the three verbs levels, this may hold IBV_EXP_ATOMIC_HCA_REPLY_BE, in which case
       atomic results arrive big-endian and need a byte swap on a little-endian host. */
    enum ibv_exp_atomic_cap exp_atomic_cap;
    int         max_ee;
    int         max_rdd;
    int         max_mw;
    int         max_raw_ipv6_qp;
    int         max_raw_ethy_qp;
    int         max_mcast_grp;
    int         max_mcast_qp_attach;
    int         max_total_mcast_qp_attach;
    int         max_ah;
    int         max_fmr;
    int         max_map_per_fmr;
    int         max_srq;
    int         max_srq_wr;
    int         max_srq_sge;
    uint16_t    max_pkeys;
    uint8_t     local_ca_ack_delay;
    uint8_t     phys_port_cnt;
    uint32_t    comp_mask;                   /* ibv_exp_device_attr_comp_mask, in and out */
    /* Holds the verbs capability bits that reserved displaced, widened here to 64 bits. */
    uint64_t    device_cap_flags;            /* verbs ibv_device_cap_flags */
    uint64_t    exp_device_cap_flags;        /* ibv_exp_device_cap_flags */
    struct ibv_exp_ext_atomics_params   ext_atom;
    struct ibv_exp_masked_atomic_params masked_atomic;
    struct ibv_exp_odp_caps             odp_caps;
    struct ibv_exp_umr_caps             umr_caps;
    struct ibv_exp_ooo_caps             ooo_caps;
    uint32_t    max_dct;
    uint32_t    max_dc_req_rd_atom;
    uint32_t    max_dc_res_rd_atom;
};

/* ---- private environment ---------------------------------------------- */
int ibv_exp_use_priv_env(struct ibv_context *context);
/* Parameters are in setenv(3) order: name, value, overwrite; through QRV_IB_EXP_CALL, a missing
   call returns -1 with errno set to ENOSYS. */
int ibv_exp_setenv(struct ibv_context *context, const char *name, const char *value, int overwrite);

/* ---- memory ------------------------------------------------------------ */
enum ibv_exp_access_flags {
    /* The first five reuse the verbs access values 1, 2, 4, 8 and 16, so verbs flags pass through
       unchanged; the extended flags start right after them, at bit 5. */
    IBV_EXP_ACCESS_LOCAL_WRITE    = IBV_ACCESS_LOCAL_WRITE,
    IBV_EXP_ACCESS_REMOTE_WRITE   = IBV_ACCESS_REMOTE_WRITE,
    IBV_EXP_ACCESS_REMOTE_READ    = IBV_ACCESS_REMOTE_READ,
    IBV_EXP_ACCESS_REMOTE_ATOMIC  = IBV_ACCESS_REMOTE_ATOMIC,
    IBV_EXP_ACCESS_MW_BIND        = IBV_ACCESS_MW_BIND,
    IBV_EXP_ACCESS_ALLOCATE_MR    = 1ull << 5,   /* the adapter allocates the memory (address NULL) */
    IBV_EXP_ACCESS_ON_DEMAND      = 1ull << 6,   /* pages are resolved on access */
    IBV_EXP_ACCESS_RELAXED        = 1ull << 7,   /* relaxed ordering */
};

enum ibv_exp_reg_mr_in_comp_mask {
    /* This is the bit of ibv_exp_reg_mr_in.comp_mask that goes with its create_flags field. */
    IBV_EXP_REG_MR_CREATE_FLAGS   = 1 << 0,
};

/* Registration request. An implicit registration of the whole address space
 * is addr 0, length SIZE_MAX, with IBV_EXP_ACCESS_ON_DEMAND. */
struct ibv_exp_reg_mr_in {
    struct ibv_pd *pd;
    void          *addr;
    size_t         length;
    /* Takes the ibv_exp_access_flags above ORed together; for example, LOCAL_WRITE | REMOTE_READ |
       ON_DEMAND is 1 + 4 + 64 = 0x45. */
    uint64_t       exp_access;               /* ibv_exp_access_flags */
    uint32_t       comp_mask;
    uint32_t       create_flags;
};

/* Through QRV_IB_EXP_CALL_PTR, a verbs library without this call yields null with errno set to
   ENOSYS. */
struct ibv_mr *ibv_exp_reg_mr(struct ibv_exp_reg_mr_in *in);

enum ibv_exp_prefetch_flags {
    IBV_EXP_PREFETCH_WRITE_ACCESS = 1 << 0,
};
struct ibv_exp_prefetch_attr {
    uint32_t flags;                          /* ibv_exp_prefetch_flags */
    void    *addr;
    size_t   length;
    uint32_t comp_mask;
};
/* The range to prefetch is given by addr and length in attr; through QRV_IB_EXP_CALL, a missing
   call returns -1 with errno ENOSYS. */
int ibv_exp_prefetch_mr(struct ibv_mr *mr, struct ibv_exp_prefetch_attr *attr);

/* Indirect keys, filled later by an IBV_EXP_WR_UMR_FILL work request. */
enum ibv_exp_mr_create_flags {
    /* The entries such a key takes are ibv_exp_mem_region items passed through ext_op.umr of an
       ibv_exp_send_wr, posted on a queue pair created with IBV_EXP_QP_CREATE_UMR. */
    IBV_EXP_MR_INDIRECT_KLMS      = 1 << 0,
};
struct ibv_exp_create_mr_in {
    struct ibv_pd *pd;
    struct {
        /* The device reports its own figure for this in umr_caps.max_klm_list_size of the device
           query. */
        uint32_t max_klm_list_size;
        uint32_t create_flags;               /* ibv_exp_mr_create_flags */
        uint64_t exp_access_flags;
    } attr;
    uint32_t comp_mask;
};
struct ibv_mr *ibv_exp_create_mr(struct ibv_exp_create_mr_in *in);

/* One entry of an indirect key's list: [base_addr, base_addr + length) of mr. */
struct ibv_exp_mem_region {
    /* Example: base_addr 0x10000 with length 0x2000 covers bytes 0x10000 through 0x11fff of mr. */
    uint64_t       base_addr;
    struct ibv_mr *mr;
    size_t         length;
};

/* ---- completion queues -------------------------------------------------- */
enum ibv_exp_cq_cap_flags {
    /* This goes in cq_cap_flags, with IBV_EXP_CQ_CAP_FLAGS set in the attr_mask argument. */
    IBV_EXP_CQ_IGNORE_OVERRUN     = 1 << 0,
};
enum ibv_exp_cq_attr_mask {
    /* Two masks hold equal values: this one is the attr_mask argument of ibv_exp_modify_cq, and
       the next is comp_mask inside ibv_exp_cq_attr; a moderation change sets MODERATION (1) in
       both. */
    IBV_EXP_CQ_MODERATION         = 1 << 0,
    IBV_EXP_CQ_CAP_FLAGS          = 1 << 1,
};
enum ibv_exp_cq_attr_comp_mask {
    IBV_EXP_CQ_ATTR_MODERATION    = 1 << 0,
    IBV_EXP_CQ_ATTR_CQ_CAP_FLAGS  = 1 << 1,
};
struct ibv_exp_cq_attr {
    uint32_t comp_mask;                      /* ibv_exp_cq_attr_comp_mask */
    struct {
        /* Both fields are 16-bit, so each holds at most 65535; a larger value stored here is
           truncated to its low 16 bits. */
        uint16_t cq_count;
        uint16_t cq_period;
    } moderation;
    uint32_t cq_cap_flags;                   /* ibv_exp_cq_cap_flags */
};
/* attr_mask is an int that takes ibv_exp_cq_attr_mask bits; through QRV_IB_EXP_CALL, a missing
   call returns -1 with errno ENOSYS. */
int ibv_exp_modify_cq(struct ibv_cq *cq, struct ibv_exp_cq_attr *attr, int attr_mask);

enum ibv_exp_wc_opcode {
    /* exp_opcode mixes verbs completion codes with extended ones: masked atomics take 9 and 10,
       and UMR and NOP take 0x100 and 0x101, above the verbs receive codes, so one switch can cover
       both sets. */
    IBV_EXP_WC_SEND               = IBV_WC_SEND,
    IBV_EXP_WC_RDMA_WRITE         = IBV_WC_RDMA_WRITE,
    IBV_EXP_WC_RDMA_READ          = IBV_WC_RDMA_READ,
    IBV_EXP_WC_COMP_SWAP          = IBV_WC_COMP_SWAP,
    IBV_EXP_WC_FETCH_ADD          = IBV_WC_FETCH_ADD,
    IBV_EXP_WC_MASKED_COMP_SWAP   = 9,
    IBV_EXP_WC_MASKED_FETCH_ADD   = 10,
    IBV_EXP_WC_UMR                = 0x100,
    IBV_EXP_WC_NOP                = 0x101,
    IBV_EXP_WC_RECV               = IBV_WC_RECV,
    IBV_EXP_WC_RECV_RDMA_WITH_IMM = IBV_WC_RECV_RDMA_WITH_IMM,
};
enum ibv_exp_wc_flags {
    /* Test these bits in exp_wc_flags, not in any verbs flag word; WITH_IMM goes with imm_data
       below, which is in network order and needs ntohl. */
    IBV_EXP_WC_GRH                = 1ull << 0,
    IBV_EXP_WC_WITH_IMM           = 1ull << 1,
};
struct ibv_exp_wc {
    uint64_t               wr_id;
    enum ibv_wc_status     status;
    enum ibv_exp_wc_opcode exp_opcode;
    uint32_t               vendor_err;
    uint32_t               byte_len;
    uint32_t               imm_data;         /* network order */
    uint32_t               qp_num;
    uint32_t               src_qp;
    int                    reserved;
    uint64_t               exp_wc_flags;     /* ibv_exp_wc_flags */
    uint16_t               pkey_index;
    /* slid, sl and dlid_path_bits carry the same sender fields as the verbs completion, narrowed
       to the widths shown. */
    uint16_t               slid;
    uint8_t                sl;
    uint8_t                dlid_path_bits;
};
/* wc_size: sizeof(struct ibv_exp_wc) as the caller knows it. */
int ibv_exp_poll_cq(struct ibv_cq *cq, int num_entries, struct ibv_exp_wc *wc, uint32_t wc_size);

/* ---- queue pairs -------------------------------------------------------- */
#define IBV_EXP_QPT_DC_INI ((enum ibv_qp_type)0x80)

/* Each bit goes with one optional field after it (pd, exp_create_flags, max_inl_recv,
   max_atomic_arg, max_inl_send_klms); for example, asking for UMR and big-endian replies sets
   CREATE_FLAGS (2) in comp_mask and 0x3 in exp_create_flags. */
enum ibv_exp_qp_init_attr_comp_mask {
    IBV_EXP_QP_INIT_ATTR_PD           = 1 << 0,
    IBV_EXP_QP_INIT_ATTR_CREATE_FLAGS = 1 << 1,
    IBV_EXP_QP_INIT_ATTR_INL_RECV     = 1 << 2,
    IBV_EXP_QP_INIT_ATTR_ATOMICS_ARG  = 1 << 3,
    IBV_EXP_QP_INIT_ATTR_MAX_INL_KLMS = 1 << 4,
};
enum ibv_exp_qp_create_flags {
    IBV_EXP_QP_CREATE_UMR             = 1 << 0,  /* may post IBV_EXP_WR_UMR_FILL */
    IBV_EXP_QP_CREATE_ATOMIC_BE_REPLY = 1 << 1,  /* atomic replies big-endian */
};
struct ibv_exp_qp_init_attr {
    void              *qp_context;
    struct ibv_cq     *send_cq;
    struct ibv_cq     *recv_cq;
    struct ibv_srq    *srq;
    struct ibv_qp_cap  cap;                  /* requested, then granted */
    enum ibv_qp_type   qp_type;              /* verbs types or IBV_EXP_QPT_DC_INI */
    int                sq_sig_all;
    uint32_t           comp_mask;            /* ibv_exp_qp_init_attr_comp_mask */
    struct ibv_pd     *pd;
    uint32_t           exp_create_flags;     /* ibv_exp_qp_create_flags */
    uint32_t           max_inl_recv;         /* requested, then granted */
    uint32_t           max_atomic_arg;       /* largest atomic operand, bytes */
    uint32_t           max_inl_send_klms;
};
/* Through QRV_IB_EXP_CALL_PTR, a missing call yields null with errno ENOSYS. */
struct ibv_qp *ibv_exp_create_qp(struct ibv_context *context, struct ibv_exp_qp_init_attr *attr);

/* Extended attribute mask: the verbs IBV_QP_* bits, then these. */
enum ibv_exp_qp_attr_mask {
    /* The first 17 entries equal the verbs IBV_QP_* bits, all below bit 32; the extended bits
       start at 1ull << 32, so the mask needs all 64 bits, as the uint64_t parameter of
       ibv_exp_modify_qp provides; an int would drop DC_KEY. */
    IBV_EXP_QP_STATE                  = IBV_QP_STATE,
    IBV_EXP_QP_CUR_STATE              = IBV_QP_CUR_STATE,
    IBV_EXP_QP_ACCESS_FLAGS           = IBV_QP_ACCESS_FLAGS,
    IBV_EXP_QP_PKEY_INDEX             = IBV_QP_PKEY_INDEX,
    IBV_EXP_QP_PORT                   = IBV_QP_PORT,
    IBV_EXP_QP_QKEY                   = IBV_QP_QKEY,
    IBV_EXP_QP_AV                     = IBV_QP_AV,
    IBV_EXP_QP_PATH_MTU               = IBV_QP_PATH_MTU,
    IBV_EXP_QP_TIMEOUT                = IBV_QP_TIMEOUT,
    IBV_EXP_QP_RETRY_CNT              = IBV_QP_RETRY_CNT,
    IBV_EXP_QP_RNR_RETRY              = IBV_QP_RNR_RETRY,
    IBV_EXP_QP_RQ_PSN                 = IBV_QP_RQ_PSN,
    IBV_EXP_QP_MAX_QP_RD_ATOMIC       = IBV_QP_MAX_QP_RD_ATOMIC,
    IBV_EXP_QP_MIN_RNR_TIMER          = IBV_QP_MIN_RNR_TIMER,
    IBV_EXP_QP_SQ_PSN                 = IBV_QP_SQ_PSN,
    IBV_EXP_QP_MAX_DEST_RD_ATOMIC     = IBV_QP_MAX_DEST_RD_ATOMIC,
    IBV_EXP_QP_DEST_QPN               = IBV_QP_DEST_QPN,
    IBV_EXP_QP_DC_KEY                 = 1ull << 32,
    IBV_EXP_QP_OOO_RW_DATA_PLACEMENT  = 1ull << 33,
};
struct ibv_exp_qp_attr {
    enum ibv_qp_state  qp_state;
    enum ibv_qp_state  cur_qp_state;
    enum ibv_mtu       path_mtu;
    enum ibv_mig_state path_mig_state;
    uint32_t           qkey;
    uint32_t           rq_psn;
    uint32_t           sq_psn;
    uint32_t           dest_qp_num;
    int                qp_access_flags;
    struct ibv_qp_cap  cap;
    struct ibv_ah_attr ah_attr;
    struct ibv_ah_attr alt_ah_attr;
    uint16_t           pkey_index;
    uint16_t           alt_pkey_index;
    uint8_t            en_sqd_async_notify;
    uint8_t            sq_draining;
    uint8_t            max_rd_atomic;
    uint8_t            max_dest_rd_atomic;
    uint8_t            min_rnr_timer;
    uint8_t            port_num;
    uint8_t            timeout;
    uint8_t            retry_cnt;
    uint8_t            rnr_retry;
    uint8_t            alt_port_num;
    uint8_t            alt_timeout;
    uint32_t           comp_mask;
    uint64_t           dct_key;              /* DC initiator's access key (IBV_EXP_QP_DC_KEY) */
};
/* For example, setting a DC initiator's key together with a state change passes IBV_EXP_QP_STATE |
   IBV_EXP_QP_DC_KEY, with the key in attr->dct_key. */
int ibv_exp_modify_qp(struct ibv_qp *qp, struct ibv_exp_qp_attr *attr, uint64_t exp_attr_mask);

/* ---- DC targets ---------------------------------------------------------- */
enum ibv_exp_dct_create_flags {
    /* This goes in create_flags, with IBV_EXP_DCT_INIT_ATTR_CREATE_FLAGS set in comp_mask. */
    IBV_EXP_DCT_OOO_RW_DATA_PLACEMENT = 1 << 0,
};
enum ibv_exp_dct_init_attr_comp_mask {
    /* Each bit goes with one field of ibv_exp_dct_init_attr: inline_size and create_flags, in that
       order. */
    IBV_EXP_DCT_INIT_ATTR_INLINE_SIZE  = 1 << 0,
    IBV_EXP_DCT_INIT_ATTR_CREATE_FLAGS = 1 << 1,
};
struct ibv_exp_dct_init_attr {
    struct ibv_pd  *pd;
    struct ibv_cq  *cq;
    struct ibv_srq *srq;
    /* dc_key is this target's access key; initiators carry theirs in ibv_exp_qp_attr.dct_key and
       in each request's dc.dct_access_key. */
    uint64_t        dc_key;
    uint8_t         port;
    uint32_t        access_flags;
    uint8_t         min_rnr_timer;
    uint8_t         tclass;
    uint32_t        flow_label;
    enum ibv_mtu    mtu;
    /* pkey_index is 8 bits here, while ibv_exp_qp_attr holds 16, so a target takes indexes from 0
       to 255 only. */
    uint8_t         pkey_index;
    uint8_t         gid_index;
    uint8_t         hop_limit;
    uint32_t        inline_size;
    uint32_t        create_flags;            /* ibv_exp_dct_create_flags */
    uint32_t        comp_mask;               /* ibv_exp_dct_init_attr_comp_mask */
};
struct ibv_exp_dct {
    struct ibv_context *context;
    uint32_t            handle;
    /* dct_num is the number that initiators put in dc.dct_number of a send request. */
    uint32_t            dct_num;
    struct ibv_pd      *pd;
    struct ibv_srq     *srq;
    struct ibv_cq      *cq;
    void               *dct_context;
};
/* Through QRV_IB_EXP_CALL_PTR, a missing call yields null with errno ENOSYS; ibv_exp_destroy_dct
   goes through QRV_IB_EXP_CALL and yields -1 instead. */
struct ibv_exp_dct *ibv_exp_create_dct(struct ibv_context *context, struct ibv_exp_dct_init_attr *attr);
int ibv_exp_destroy_dct(struct ibv_exp_dct *dct);

/* DC connection reports (a NAK received by an initiator), polled per port. */
enum ibv_exp_dc_info_type {
    IBV_EXP_DC_INFO_CNAK              = 1,
};
/* For the only type, CNAK, dct_num and qp_num name the target and the initiator queue pair that
   the report concerns. */
struct ibv_exp_dc_info_ent {
    enum ibv_exp_dc_info_type type;
    uint32_t                  dct_num;
    uint32_t                  qp_num;
};
/* Returns the number of entries filled (0 when none), or a negative value. */
int ibv_exp_poll_dc_info(struct ibv_context *context, struct ibv_exp_dc_info_ent *ents,
                         int nent, int port);

/* ---- extended send -------------------------------------------------------- */
enum ibv_exp_wr_opcode {
    /* The first seven reuse verbs send opcodes; the extended ones start at 0x20, clear of those
       values. */
    IBV_EXP_WR_RDMA_WRITE             = IBV_WR_RDMA_WRITE,
    IBV_EXP_WR_RDMA_WRITE_WITH_IMM    = IBV_WR_RDMA_WRITE_WITH_IMM,
    IBV_EXP_WR_SEND                   = IBV_WR_SEND,
    IBV_EXP_WR_SEND_WITH_IMM          = IBV_WR_SEND_WITH_IMM,
    IBV_EXP_WR_RDMA_READ              = IBV_WR_RDMA_READ,
    IBV_EXP_WR_ATOMIC_CMP_AND_SWP     = IBV_WR_ATOMIC_CMP_AND_SWP,
    IBV_EXP_WR_ATOMIC_FETCH_AND_ADD   = IBV_WR_ATOMIC_FETCH_AND_ADD,
    IBV_EXP_WR_EXT_MASKED_ATOMIC_CMP_AND_SWP   = 0x20,
    IBV_EXP_WR_EXT_MASKED_ATOMIC_FETCH_AND_ADD = 0x21,
    IBV_EXP_WR_NOP                    = 0x22,
    IBV_EXP_WR_UMR_FILL               = 0x23,
};
enum ibv_exp_send_flags {
    IBV_EXP_SEND_FENCE                = IBV_SEND_FENCE,
    IBV_EXP_SEND_SIGNALED             = IBV_SEND_SIGNALED,
    IBV_EXP_SEND_SOLICITED            = IBV_SEND_SOLICITED,
    IBV_EXP_SEND_INLINE               = IBV_SEND_INLINE,
    /* It sits at bit 32, so exp_send_flags must be a uint64_t to hold it alongside the verbs send
       flags. */
    IBV_EXP_SEND_EXT_ATOMIC_INLINE    = 1ull << 32,  /* masked operands are in the request */
};
enum ibv_exp_umr_type {
    IBV_EXP_UMR_MR_LIST               = 0,
};

/* Requests chain through next, ending at null, and ibv_exp_post_send reports through bad_wr the
   request that was not posted, as verbs post calls do. */
struct ibv_exp_send_wr {
    uint64_t                 wr_id;
    struct ibv_exp_send_wr  *next;
    struct ibv_sge          *sg_list;
    int                      num_sge;
    enum ibv_exp_wr_opcode   exp_opcode;
    int                      reserved;
    union {
        uint32_t             imm_data;       /* network order */
        uint32_t             invalidate_rkey;
    } ex;
    /* wr is a union: fill rdma, atomic or ud to match exp_opcode, and only one of them. */
    union {
        struct {
            uint64_t remote_addr;
            uint32_t rkey;
        } rdma;
        struct {
            uint64_t remote_addr;
            uint64_t compare_add;
            uint64_t swap;
            uint32_t rkey;
        } atomic;
        struct {
            struct ibv_ah *ah;
            uint32_t       remote_qpn;
            uint32_t       remote_qkey;
        } ud;
    } wr;
    /* dc lies outside the wr union, so a DC request sets ah, dct_access_key and dct_number next to
       its wr.rdma or wr.atomic fields. */
    struct {
        struct ibv_ah *ah;
        uint64_t       dct_access_key;
        uint32_t       dct_number;
    } dc;
    /* ext_op is a second union: umr goes with IBV_EXP_WR_UMR_FILL, and masked_atomics goes with
       the two masked atomic opcodes. */
    union {
        struct {
            enum ibv_exp_umr_type      umr_type;
            struct {
                struct ibv_exp_mem_region *mem_reg_list;
            } mem_list;
            uint64_t                   exp_access;
            struct ibv_mr             *modified_mr;
            uint64_t                   base_addr;
            /* num_mrs counts the ibv_exp_mem_region entries at mem_reg_list, and modified_mr is
               the key those entries are written into. */
            uint32_t                   num_mrs;
        } umr;
        struct {
            /* Example: log_arg_sz 3 means 8-byte operands and 4 means 16-byte operands; the
               matching bit in masked_log_atomic_arg_sizes tells whether the device lists that
               size. */
            uint32_t log_arg_sz;             /* log2 of the operand size */
            uint64_t remote_addr;
            uint32_t rkey;
            union {
                struct {
                    /* For the masked compare-and-swap, compare_mask selects the bits compared
                       against compare_val, and swap_mask selects the bits taken from swap_val. */
                    uint64_t compare_val;
                    uint64_t compare_mask;
                    uint64_t swap_val;
                    uint64_t swap_mask;
                } cmp_swap;
                struct {
                    uint64_t add_val;
                    uint64_t field_boundary;
                } fetch_add;
            } wr_data;
        } masked_atomics;
    } ext_op;
    uint64_t                 exp_send_flags; /* ibv_exp_send_flags */
};

/* Through QRV_IB_EXP_CALL, a missing call returns -1 with errno ENOSYS, and no request in the
   chain is posted. */
int ibv_exp_post_send(struct ibv_qp *qp, struct ibv_exp_send_wr *wr, struct ibv_exp_send_wr **bad_wr);

/* ---- the rest of the query ---------------------------------------------- */
int ibv_exp_query_device(struct ibv_context *context, struct ibv_exp_device_attr *attr);

/* Types of the calls as resolved with dlsym. */
typedef int (*ibv_exp_query_device_func_t)(struct ibv_context *, struct ibv_exp_device_attr *);
/* Each typedef repeats the return type and parameters listed for the same name in
   QRV_IB_EXP_CALLS, where the binding casts the result of dlsym. */
typedef int (*ibv_exp_use_priv_env_func_t)(struct ibv_context *);
typedef int (*ibv_exp_setenv_func_t)(struct ibv_context *, const char *, const char *, int);
typedef struct ibv_mr *(*ibv_exp_reg_mr_func_t)(struct ibv_exp_reg_mr_in *);
typedef int (*ibv_exp_prefetch_mr_func_t)(struct ibv_mr *, struct ibv_exp_prefetch_attr *);
typedef struct ibv_mr *(*ibv_exp_create_mr_func_t)(struct ibv_exp_create_mr_in *);
typedef int (*ibv_exp_modify_cq_func_t)(struct ibv_cq *, struct ibv_exp_cq_attr *, int);
typedef int (*ibv_exp_poll_cq_func_t)(struct ibv_cq *, int, struct ibv_exp_wc *, uint32_t);
typedef struct ibv_qp *(*ibv_exp_create_qp_func_t)(struct ibv_context *, struct ibv_exp_qp_init_attr *);
typedef int (*ibv_exp_modify_qp_func_t)(struct ibv_qp *, struct ibv_exp_qp_attr *, uint64_t);
typedef struct ibv_exp_dct *(*ibv_exp_create_dct_func_t)(struct ibv_context *, struct ibv_exp_dct_init_attr *);
typedef int (*ibv_exp_destroy_dct_func_t)(struct ibv_exp_dct *);
typedef int (*ibv_exp_poll_dc_info_func_t)(struct ibv_context *, struct ibv_exp_dc_info_ent *, int, int);
typedef int (*ibv_exp_post_send_func_t)(struct ibv_qp *, struct ibv_exp_send_wr *, struct ibv_exp_send_wr **);

#ifdef __cplusplus
}
#endif

#endif
