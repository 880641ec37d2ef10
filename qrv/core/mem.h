/*
 * Memory regions and memory managers.
 *
 * A memory region is a range of the process's memory that transports may read
 * or write without copying. Every memory manager registered in a context
 * ("ib", "shm") keeps a mapping object of its own inside every region and
 * writes a slice of the 48-byte memory key that the application exchanges.
 * The context's region cache indexes the regions in a radix page table and
 * keeps a small cache of recent look-ups in front of it.
 */
#ifndef QRV_CORE_MEM_H_
#define QRV_CORE_MEM_H_

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <qrv/api/qrv_config.h>
#include <qrv/api/qrv_def.h>
#include "qrv/util/datatype/list.h"
#include "qrv/util/datatype/mpool.h"
#include "qrv/util/stats/stats.h"
#include "qrv/util/time/time.h"
#include "qrv/util/sys/spinlock.h"

typedef struct qrv_mem_region qrv_mem_region_t;
typedef struct qrv_mm_mapping qrv_mm_mapping_t;

/* Who allocated the memory of a region: a qrv_allocator_t, or the application. */
enum {
    QRV_ALLOCATOR_USER = QRV_ALLOCATOR_LAST
};

/* Size of the memory key that the application exchanges, and the most that
 * one manager may use of it. */
#define QRV_MEM_KEY_SIZE        48
#define QRV_MEM_MM_KEY_MAX_SIZE 24

/* A memory manager's operation table. */
typedef struct qrv_mm {
    const char *name;
    size_t      map_obj_size; /* bytes of its mapping object in every region */
    size_t      mem_key_size; /* bytes of its slice of the memory key */

    /* Allocates registered memory itself. QRV_ERR_UNSUPPORTED: this manager does
     * not allocate that kind, ask the next; any other error also keeps the
     * built-in allocator of that kind from being tried. */
    qrv_error_t (*alloc)(qrv_h context, qrv_allocator_t allocator, size_t *length_p,
                         void **address_p, qrv_mm_mapping_t *mapping,
                         const char *alloc_name, unsigned origin);
    void (*free)(qrv_h context, qrv_allocator_t allocator, void *address,
                 qrv_mm_mapping_t *mapping);
    /* Registers existing memory. QRV_ERR_UNSUPPORTED: this manager cannot
     * register the range, which the caller does not treat as an error. */
    qrv_error_t (*map_local)(qrv_h context, void *address, size_t length,
                             qrv_mm_mapping_t *mapping, int use_odp, int atomic_access);
    void (*unmap)(qrv_h context, qrv_mm_mapping_t *mapping);
    void (*get_mkey)(qrv_h context, qrv_mm_mapping_t *mapping, void *key);
    void (*mapping_desc)(qrv_h context, qrv_mm_mapping_t *mapping, char *buf, size_t max);
    void (*mem_key_desc)(qrv_h context, const void *key, char *buf, size_t max);
    /* On-demand-paging region for a transfer; null when the manager has none. */
    qrv_mem_region_t *(*map_odp_region)(qrv_h context, void *odp_context, void *address,
                                        size_t length);
} qrv_mm_t;

/* A manager registered in a context; the offsets are fixed at registration. */
typedef struct qrv_registered_mm {
    const qrv_mm_t *mm;
    size_t          map_obj_offset; /* of its mapping object behind the region header */
    size_t          mem_key_offset; /* of its slice inside the memory key */
    list_link_t     list;           /* in context->mms, registration order */
} qrv_registered_mm_t;

/* Start of every mapping object: the state bits of the mapping. */
struct qrv_mm_mapping {
    uint32_t use_count;
};

#define QRV_MM_MAPPING_VALID     (1U << 31) /* registered */
#define QRV_MM_MAPPING_FAILED    (1U << 30) /* registration failed */
#define QRV_MM_MAPPING_ALLOCATED (1U << 29) /* this manager allocated the memory */
#define QRV_MM_MAPPING_ODP       (1U << 28) /* registered with on-demand paging */

enum {
    QRV_MEM_REGION_FLAG_LOCKED   = 2,  /* held by the application or a pool: never removed implicitly */
    QRV_MEM_REGION_FLAG_PGTABLE  = 4,  /* indexed in the page table */
    QRV_MEM_REGION_GLOBAL        = 8,  /* never destroyed by a put */
    QRV_MEM_REGION_ATOMIC_ACCESS = 16, /* register with remote atomic access */
    QRV_MEM_REGION_FLAG_APP      = 32  /* mapped by the application (qrv_mem_map): the only
                                          memory a peer's software put, get or atomic reaches */
};

/* One region; the registered managers' mapping objects follow the header. */
struct qrv_mem_region {
    list_link_t list;      /* while on a search result list */
    void        *start;
    void        *end;      /* one past the last byte */
    int         allocator; /* qrv_allocator_t, or QRV_ALLOCATOR_USER */
    int         refcount;  /* holders; the lock counts as one */
    unsigned    flags;
};

/* Page-table entry: the low two bits tell what the rest points to. */
typedef struct qrv_pt_entry {
    unsigned long value;
} qrv_pt_entry_t;

#define QRV_PT_ENTRY_EMPTY  0UL
#define QRV_PT_ENTRY_REGION 1UL
#define QRV_PT_ENTRY_DIR    2UL
#define QRV_PT_ENTRY_MASK   3UL

/* Each level of the page table consumes this many address bits. */
#define QRV_PT_ENTRY_SHIFT  6
#define QRV_PT_ENTRIES      (1U << QRV_PT_ENTRY_SHIFT)

typedef struct qrv_pt_dir {
    qrv_pt_entry_t entries[QRV_PT_ENTRIES];
    unsigned       count;  /* non-empty entries */
} qrv_pt_dir_t;

typedef struct qrv_tlb_entry {
    unsigned long    address;
    qrv_mem_region_t *region;
} qrv_tlb_entry_t;

/* Look-up cache: 64 buckets of 2 ways, way 0 the most recent. */
#define QRV_MEM_TLB_BUCKETS 64
#define QRV_MEM_TLB_WAYS    2

/* A deferred unmap, queued by qrv_mem_unmap() when it cannot do the work. */
typedef struct qrv_mem_gc_entry {
    list_link_t list;
    void        *address;
    size_t      length;
    unsigned    flags;
} qrv_mem_gc_entry_t;

/* Statistics counters of the region cache (recorded only where a statistics
 * node exists). */
enum {
    QRV_MEM_STATS_NUM_CREATED,
    QRV_MEM_STATS_NUM_DESTROYED,
    QRV_MEM_STATS_MAX_REGIONS,
    QRV_MEM_STATS_CREATED_SIZE,
    QRV_MEM_STATS_DESTROYED_SIZE,
    QRV_MEM_STATS_PEAK_SIZE,
    QRV_MEM_STATS_ALLOCATED_BYTES,
    QRV_MEM_STATS_MAPPED_BYTES,
    QRV_MEM_STATS_MERGE,
    QRV_MEM_STATS_GC,
    QRV_MEM_STATS_TLB_HIT,
    QRV_MEM_STATS_TLB_MISS,
    QRV_MEM_STATS_ON_DEMAND_MAP,
    QRV_MEM_STATS_TIME_ALLOC,
    QRV_MEM_STATS_TIME_MAP,
    QRV_MEM_STATS_TIME_LOOKUP_FOUND,
    QRV_MEM_STATS_TIME_LOOKUP_NOTFOUND,
    QRV_MEM_STATS_LAST
};

extern qrv_stats_class_t qrv_mem_stats_class;

/* The region cache of a context (its `mem` member). */
typedef struct qrv_mem_context {
    /* The root covers the addresses whose bits from `shift` upward equal `value`. */
    struct {
        qrv_pt_entry_t root;
        unsigned       shift;
        unsigned long  value;
    } pgtable;
    qrv_tlb_entry_t    tlb[QRV_MEM_TLB_BUCKETS * QRV_MEM_TLB_WAYS];
    qrv_spinlock_t     gc_lock;     /* protects gc_list and gc_mpool: taken from any thread */
    qrv_mpool_h        gc_mpool;    /* "gc_entries": queueing allocates nothing from the heap */
    list_link_t        gc_list;
    unsigned           gc_count;    /* entries on gc_list; read without the lock */
    int                busy;        /* a public region call is running (atomic) */
    size_t             stale_count; /* out of the page table, still referenced */
    unsigned           regs_count;  /* existing region records */
    qrv_stats_node_t   *stats;      /* null while statistics are off */
} qrv_mem_context_t;

QRV_BEGIN_C_DECLS

/* At most this many managers are registered in one context. */
#define QRV_MEM_MAX_MMS 8

/* Registry of managers (context->mms). */
qrv_error_t qrv_register_mm(qrv_h context, const qrv_mm_t *mm) QRV_NOEXCEPT;
void qrv_unregister_mm(qrv_h context, const qrv_mm_t *mm) QRV_NOEXCEPT;
qrv_registered_mm_t *qrv_find_registered_mm(qrv_h context, const char *name) QRV_NOEXCEPT;

qrv_error_t qrv_mem_init(qrv_h context) QRV_NOEXCEPT;
void qrv_mem_cleanup(qrv_h context) QRV_NOEXCEPT;

qrv_mem_region_t *qrv_mem_region_create(qrv_h context) QRV_NOEXCEPT;
qrv_error_t qrv_mem_region_new(qrv_h context, void *address, size_t length, int allow_expand,
                               int atomic_access, qrv_mem_region_t **region_p) QRV_NOEXCEPT;
qrv_mem_region_t *qrv_mem_region_map(qrv_h context, qrv_mem_region_t *region,
                                     qrv_registered_mm_t *reg_mm, int use_odp) QRV_NOEXCEPT;
void qrv_mem_region_remove(qrv_h context, qrv_mem_region_t *region) QRV_NOEXCEPT;
void qrv_mem_region_destroy(qrv_h context, qrv_mem_region_t *region) QRV_NOEXCEPT;
qrv_mem_region_t *qrv_mem_region_alloc(qrv_h context, size_t length, qrv_registered_mm_t *reg_mm,
                                       const char *alloc_name, unsigned origin) QRV_NOEXCEPT;
void qrv_mem_region_free(qrv_h context, qrv_mem_region_t *region) QRV_NOEXCEPT;
void qrv_mem_region_lock(qrv_mem_region_t *region) QRV_NOEXCEPT;
void qrv_mem_region_unlock(qrv_h context, qrv_mem_region_t *region) QRV_NOEXCEPT;

/* The managers to ask, in order: an array, since one manager alone is asked
 * as well as all of them. */
typedef struct qrv_mm_list {
    qrv_registered_mm_t *mms[QRV_MEM_MAX_MMS];
    unsigned            count;
} qrv_mm_list_t;

/* Every manager registered in the context. */
void qrv_mm_list_all(qrv_h context, qrv_mm_list_t *list) QRV_NOEXCEPT;

qrv_error_t __qrv_mm_alloc(qrv_h context, size_t length, const qrv_mm_list_t *mm_list,
                           int use_odp, qrv_mem_region_t **region_p, const char *alloc_name,
                           unsigned origin) QRV_NOEXCEPT;
qrv_error_t __qrv_mm_map_local(qrv_h context, qrv_mem_region_t *region,
                               const qrv_mm_list_t *mm_list, qrv_registered_mm_t *allocated_mm,
                               int use_odp) QRV_NOEXCEPT;
void __qrv_mm_unmap_local(qrv_h context, qrv_mem_region_t *region) QRV_NOEXCEPT;
qrv_error_t __qrv_mem_region_map_with_mm(qrv_h context, qrv_mem_region_t *region,
                                         qrv_registered_mm_t *reg_mm, int use_odp) QRV_NOEXCEPT;
qrv_error_t qrv_mem_unmap_internal(qrv_h context, void *address, size_t length,
                                   int unlock) QRV_NOEXCEPT;
/* Runs the deferred unmaps; callers test for an empty list first. */
void __qrv_mem_purge(qrv_h context) QRV_NOEXCEPT;

/* Texts, in static buffers overwritten by the next call. */
const char *qrv_mem_region_short_desc(const qrv_mem_region_t *region) QRV_NOEXCEPT;
const char *qrv_mem_region_desc(qrv_h context, qrv_mem_region_t *region) QRV_NOEXCEPT;

QRV_END_C_DECLS

/* Statistics update: counted only where the context has a statistics node. */
static inline void qrv_mem_stat_add(qrv_mem_context_t *mem, unsigned counter, uint64_t value)
{
    QRV_STATS_UPDATE_COUNTER(mem->stats, counter, value);
}

/* Timed sections ("time_*" counters, nanoseconds): the clock is read only
 * where there is a node to count in. */
static inline qrv_time_t qrv_mem_stat_time_start(const qrv_mem_context_t *mem)
{
    return (QRV_ENABLE_STATS && (mem->stats != nullptr)) ? qrv_get_time() : 0;
}

static inline void qrv_mem_stat_time_add(qrv_mem_context_t *mem, unsigned counter,
                                         qrv_time_t start)
{
    if (QRV_ENABLE_STATS && (mem->stats != nullptr)) {
        qrv_mem_stat_add(mem, counter, (uint64_t)qrv_time_to_nsec(qrv_get_time() - start));
    }
}

#endif
