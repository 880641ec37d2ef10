/*
 * Pools of fixed-size objects. A pool grows by whole chunks from a caller's
 * chunk allocator, carves each chunk into aligned elements on a free list
 * and returns no chunk before it is destroyed. An 8-byte header in front of
 * every object names its pool while the object is in use, so a put needs
 * only the object (and serves directly as a release callback).
 */
#ifndef QRV_UTIL_DATATYPE_MPOOL_H_
#define QRV_UTIL_DATATYPE_MPOOL_H_

#include <stddef.h>
#include <stdint.h>

#include <qrv/api/qrv_def.h>
#include "qrv/util/datatype/queue.h"

QRV_BEGIN_C_DECLS

typedef struct qrv_mpool *qrv_mpool_h;

/* In front of every object: the next free element while free, the owning
 * pool while in use. */
typedef struct qrv_mpool_elem {
    union {
        struct qrv_mpool_elem *next;
        qrv_mpool_h           mpool;
    };
} qrv_mpool_elem_t;

/* The first bytes of every chunk. */
typedef struct qrv_mpool_chunk {
    queue_elem_t queue;
} qrv_mpool_chunk_t;

/* Returns a chunk of at least *size bytes and stores its usable size there
 * (which may be larger); null on failure. */
typedef void *(*qrv_mpool_alloc_chunk_cb)(size_t *size, void *mp_context, const char *alloc_name,
                                          unsigned origin);
typedef void (*qrv_mpool_free_chunk_cb)(void *chunk, void *mp_context);
/* Runs once per object, when its chunk is carved. */
typedef void (*qrv_mpool_init_obj_cb)(void *obj, void *chunk, void *mp_context,
                                      void *init_obj_arg);

/* In front of a huge-page chunk: where its memory came from. Eight bytes,
 * so that the chunk behind it (which begins with a pointer) stays aligned. */
typedef struct qrv_hugetlb_mpool_chunk_hdr {
    int hugetlb;   /* 1: System V huge-page segment, 0: heap */
    int reserved;
} qrv_hugetlb_mpool_chunk_hdr_t;

qrv_error_t qrv_mpool_create(const char *name, size_t elem_size, size_t align_offset,
                             size_t alignment, unsigned elems_per_chunk, unsigned max_elems,
                             void *mp_context, qrv_mpool_alloc_chunk_cb alloc_chunk_cb,
                             qrv_mpool_free_chunk_cb free_chunk_cb,
                             qrv_mpool_init_obj_cb init_obj_cb, void *init_obj_arg,
                             qrv_mpool_h *mpp) QRV_NOEXCEPT;
void  qrv_mpool_destroy(qrv_mpool_h mp) QRV_NOEXCEPT;
void  qrv_mpool_destroy_unchecked(qrv_mpool_h mp) QRV_NOEXCEPT;
void *qrv_mpool_get(qrv_mpool_h mp) QRV_NOEXCEPT;
void  qrv_mpool_put(void *obj) QRV_NOEXCEPT;

/* Chunk allocators. */
void *qrv_mpool_chunk_malloc(size_t *size, void *mp_context, const char *alloc_name,
                             unsigned origin) QRV_NOEXCEPT;
void  qrv_mpool_chunk_free(void *chunk, void *mp_context) QRV_NOEXCEPT;
void *qrv_mpool_chunk_mmap(size_t *size, void *mp_context, const char *alloc_name,
                           unsigned origin) QRV_NOEXCEPT;
void  qrv_mpool_chunk_munmap(void *chunk, void *mp_context) QRV_NOEXCEPT;
void *qrv_mpool_hugetlb_malloc(size_t *size, void *mp_context, const char *alloc_name,
                               unsigned origin) QRV_NOEXCEPT;
void  qrv_mpool_hugetlb_free(void *chunk, void *mp_context) QRV_NOEXCEPT;

QRV_END_C_DECLS

#endif
