/*
 * The "ib" memory manager: registers memory on every open adapter, builds
 * offset keys for hardware atomics and writes the "ib" slice of the memory key.
 */
#ifndef QRV_COMP_IB_IB_MM_H_
#define QRV_COMP_IB_IB_MM_H_

#include <stddef.h>
#include <stdint.h>

#include "qrv/comp/ib/ib.h"
#include "qrv/core/mem.h"

QRV_BEGIN_C_DECLS

/* The manager's mapping object in every region. */
typedef struct qrv_ib_mm_mapping {
    qrv_mm_mapping_t super;
    struct ibv_mr    *mrs[QRV_IB_MAX_DEVICES];         /* registration per adapter */
    struct ibv_mr    *atomic_umrs[QRV_IB_MAX_DEVICES]; /* offset keys for atomics, or null */
    uint32_t         lkeys[QRV_IB_MAX_DEVICES];
    uint64_t         rkeys[QRV_IB_MAX_DEVICES];
} qrv_ib_mm_mapping_t;

/* The "ib" slice of the memory key: exchanged between processes, host byte
 * order; 0xffffffff in every field of an absent adapter or registration. */
typedef struct qrv_ib_mem_key {
    uint32_t rkeys[QRV_IB_MAX_DEVICES];
    uint32_t mr_handles[QRV_IB_MAX_DEVICES];
    uint32_t atomic_rkeys[QRV_IB_MAX_DEVICES];
} qrv_ib_mem_key_t;

#define QRV_IB_MM_MAP_OBJ_SIZE 64
#define QRV_IB_ODP_MAX_REG     0x10000000ul /* largest on-demand registration */
#define QRV_IB_ODP_MAX_REGION  0x8000000ul  /* largest transfer served by the global region */

extern const qrv_mm_t qrv_ib_mm;

qrv_error_t qrv_ib_mem_register(qrv_ib_context_t *ibctx, void *address, size_t length,
                                qrv_ib_mm_mapping_t *ib_mapping,
                                uint64_t dev0_extra_access_flags, int use_odp,
                                int atomic_access) QRV_NOEXCEPT;
struct ibv_mr *qrv_ib_create_offset_umr(qrv_ib_dev_t *ibdev, struct ibv_mr *mr,
                                        uint64_t offset) QRV_NOEXCEPT;
void __clear_mrs(qrv_ib_context_t *ibctx, qrv_ib_mm_mapping_t *ib_mapping) QRV_NOEXCEPT;
void __dereg_mrs(qrv_ib_context_t *ibctx, qrv_ib_mm_mapping_t *ib_mapping) QRV_NOEXCEPT;

QRV_END_C_DECLS

#ifdef __cplusplus
static_assert(offsetof(qrv_ib_mm_mapping_t, super) == 0, "mapping base");
static_assert(sizeof(qrv_ib_mm_mapping_t) <= QRV_IB_MM_MAP_OBJ_SIZE, "mapping object");
static_assert(sizeof(qrv_ib_mem_key_t) == 24, "ib key slice");
static_assert(offsetof(qrv_ib_mem_key_t, mr_handles) == 8, "ib key slice handles");
static_assert(offsetof(qrv_ib_mem_key_t, atomic_rkeys) == 16, "ib key slice atomic keys");
#endif

#endif
