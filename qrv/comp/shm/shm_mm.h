/*
 * The "shm" memory manager: registered memory that processes of one machine
 * reach directly, as knem regions (named by a cookie) or as System V
 * segments (named by their id).
 */
#ifndef QRV_COMP_SHM_SHM_MM_H_
#define QRV_COMP_SHM_SHM_MM_H_

#include <stddef.h>
#include <stdint.h>

#include "qrv/core/mem.h"

QRV_BEGIN_C_DECLS

/* The "shm" slice of the memory key: read by other processes of the same
 * machine, in host byte order. */
typedef struct qrv_shm_mem_key {
    int32_t  shmid;        /* System V segment, with QRV_SHM_MEM_KEY_FLAG_SEGMENT; else 0 */
    uint32_t flags;        /* QRV_SHM_MEM_KEY_FLAG_* */
    uint64_t base_address; /* start of the registered memory in the owner's address space */
    uint64_t knem_cookie;  /* knem region, 0 when there is none */
} qrv_shm_mem_key_t;

/* shmid names the segment that holds the memory. Segment id 0 is valid (the
 * first segment of an IPC namespace), so only this flag tells that there is
 * one; an all-zero slice, as in the empty key, names none. */
#define QRV_SHM_MEM_KEY_FLAG_SEGMENT 0x1u

static_assert(sizeof(qrv_shm_mem_key_t) == 24, "shm key slice layout");
static_assert(offsetof(qrv_shm_mem_key_t, base_address) == 8, "shm key slice layout");
static_assert(offsetof(qrv_shm_mem_key_t, knem_cookie) == 16, "shm key slice layout");

typedef struct qrv_shm_mm_mapping {
    qrv_mm_mapping_t  super;
    qrv_shm_mem_key_t shm_mkey;
} qrv_shm_mm_mapping_t;

static_assert(offsetof(qrv_shm_mm_mapping_t, super) == 0, "mapping begins with its base");
static_assert(sizeof(qrv_shm_mm_mapping_t) == 32, "shm mapping size");

/* Where a region's knem cookie lies inside the "shm" mapping object: the
 * shared-memory transport reads it as the region's remote key. */
#define QRV_SHM_MM_KNEM_COOKIE_OFFSET \
    (offsetof(qrv_shm_mm_mapping_t, shm_mkey) + offsetof(qrv_shm_mem_key_t, knem_cookie))
static_assert(QRV_SHM_MM_KNEM_COOKIE_OFFSET == 24, "knem cookie offset");

extern const qrv_mm_t qrv_shm_mm;

static inline int qrv_shm_mem_key_has_segment(const qrv_shm_mem_key_t *key)
{
    return !!(key->flags & QRV_SHM_MEM_KEY_FLAG_SEGMENT);
}

static inline qrv_shm_mm_mapping_t *qrv_shm_mm_mapping(qrv_mm_mapping_t *mapping)
{
    return qrv_container_of(mapping, qrv_shm_mm_mapping_t, super);
}

qrv_error_t qrv_shm_mm_map_local_with_knem(qrv_h context, void *address, size_t length,
                                           qrv_mm_mapping_t *mapping) QRV_NOEXCEPT;

QRV_END_C_DECLS

#endif
