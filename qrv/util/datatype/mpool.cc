#include "qrv/util/datatype/mpool.h"

#include <string.h>
#include <sys/mman.h>
#include <sys/shm.h>

#include <atomic>

#include "qrv/util/debug/log.h"
#include "qrv/util/debug/memtrack.h"
#include "qrv/util/sys/compiler.h"
#include "qrv/util/sys/math.h"
#include "qrv/util/sys/sys.h"

/* Under valgrind the pool tells the checker which bytes are objects in use;
 * the requests do nothing elsewhere. Without the headers they vanish. */
#if !defined(QRV_MPOOL_NO_VALGRIND) && __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#else
#define VALGRIND_MAKE_MEM_NOACCESS(_addr, _len)            do { } while (0)
#define VALGRIND_MAKE_MEM_UNDEFINED(_addr, _len)           do { } while (0)
#define VALGRIND_MAKE_MEM_DEFINED(_addr, _len)             do { } while (0)
#define VALGRIND_MALLOCLIKE_BLOCK(_addr, _len, _rz, _zero) do { } while (0)
#define VALGRIND_FREELIKE_BLOCK(_addr, _rz)                do { } while (0)
#endif

struct qrv_mpool {
    qrv_mpool_elem_t         *freelist;
    size_t                   elem_size;        /* object + element header */
    size_t                   elem_padding;     /* makes the stride a multiple of alignment */
    size_t                   align_offset;     /* caller's offset + element header */
    size_t                   alignment;
    unsigned                 num_elems;        /* carved so far */
    unsigned                 max_elems;
    unsigned                 elems_per_chunk;
    queue_head_t             chunks;
    unsigned                 num_elems_inuse;
    void                     *mp_context;
    qrv_mpool_alloc_chunk_cb alloc_chunk_cb;
    qrv_mpool_free_chunk_cb  free_chunk_cb;
    qrv_mpool_init_obj_cb    init_obj_cb;
    void                     *init_obj_arg;
    char                     *name;
    uint32_t                 alloc_id;         /* CRC-32 of the name: origin of the chunks */
};

/* Whether the checker runs: the pool's requests cost a dozen instructions
 * each even where none does, and a message takes and returns several
 * objects. Set at pool creation, before any get or put of that pool. */
static std::atomic<bool> qrv_mpool_checked{false};

static_assert(sizeof(qrv_mpool_elem_t) == 8, "element header");
static_assert(sizeof(qrv_mpool_chunk_t) == 8, "chunk header");
static_assert(sizeof(qrv_hugetlb_mpool_chunk_hdr_t) == 8, "huge-page chunk header");

namespace {

/* An element header sits 8 bytes in front of the object, and the caller's
 * alignment offset may put it on any byte: it is read and written as bytes. */
qrv_mpool_elem_t *qrv_mpool_elem_next(const qrv_mpool_elem_t *elem)
{
    qrv_mpool_elem_t *next;
    memcpy(&next, elem, sizeof(next));
    return next;
}

void qrv_mpool_elem_set_next(qrv_mpool_elem_t *elem, qrv_mpool_elem_t *next)
{
    void *header = elem;
    memcpy(header, &next, sizeof(next));
}

qrv_mpool_h qrv_mpool_elem_pool(const qrv_mpool_elem_t *elem)
{
    qrv_mpool_h mp;
    memcpy(&mp, elem, sizeof(mp));
    return mp;
}

void qrv_mpool_elem_set_pool(qrv_mpool_elem_t *elem, qrv_mpool_h mp)
{
    memcpy(elem, &mp, sizeof(mp));
}

size_t qrv_mpool_stride(const qrv_mpool *mp)
{
    return mp->elem_size + mp->elem_padding;
}

/* Out of line: inlined, its frame and saved registers were paid by every get. */
__attribute__((noinline, cold)) qrv_error_t qrv_mpool_allocate_chunk(qrv_mpool *mp)
{
    qrv_mpool_chunk_t *chunk;
    qrv_mpool_elem_t *elem;
    size_t chunk_size, stride, padding, count, i;
    char *first;

    if (mp->num_elems >= mp->max_elems) {
        return QRV_ERR_NO_MEMORY;
    }

    stride = qrv_mpool_stride(mp);
    if (__builtin_mul_overflow((size_t)mp->elems_per_chunk, stride, &chunk_size) ||
        __builtin_add_overflow(chunk_size, mp->alignment + sizeof(*chunk), &chunk_size)) {
        qrv_error("mpool %s: chunk of %u elements of %zu bytes is too large", mp->name,
                  mp->elems_per_chunk, stride);
        return QRV_ERR_NO_MEMORY;
    }

    chunk = static_cast<qrv_mpool_chunk_t *>(
            mp->alloc_chunk_cb(&chunk_size, mp->mp_context, mp->name, mp->alloc_id));
    if (chunk == NULL) {
        qrv_error("Failed to allocate memory pool chunk");
        return QRV_ERR_NO_MEMORY;
    }

    /* Every object + the caller's offset lands on the alignment: the
     * element stride is a multiple of it, so only the first needs padding. */
    padding = (mp->alignment -
               ((uintptr_t)chunk + mp->align_offset + sizeof(*chunk)) % mp->alignment) %
              mp->alignment;

    /* Count from the size the allocator reported: every element lies wholly
     * inside the chunk, but never more than the pool's limit. */
    count = (chunk_size >= sizeof(*chunk) + padding)
                    ? (chunk_size - sizeof(*chunk) - padding) / stride
                    : 0;
    count = qrv_min(count, (size_t)(mp->max_elems - mp->num_elems));
    if (count == 0) {
        qrv_error("mpool %s: chunk %p of %zu bytes holds no element", mp->name, (void *)chunk,
                  chunk_size);
        mp->free_chunk_cb(chunk, mp->mp_context);
        return QRV_ERR_NO_MEMORY;
    }

    first = reinterpret_cast<char *>(chunk + 1) + padding;
    VALGRIND_MAKE_MEM_NOACCESS(chunk + 1, chunk_size - sizeof(*chunk));
    for (i = 0; i < count; ++i) {
        elem = reinterpret_cast<qrv_mpool_elem_t *>(first + i * stride);
        VALGRIND_MAKE_MEM_DEFINED(elem, sizeof(*elem));
        qrv_mpool_elem_set_next(elem, mp->freelist);
        mp->freelist = elem;
        VALGRIND_MAKE_MEM_NOACCESS(elem, sizeof(*elem));
        if (mp->init_obj_cb != NULL) {
            VALGRIND_MAKE_MEM_UNDEFINED(elem + 1, mp->elem_size - sizeof(*elem));
            mp->init_obj_cb(elem + 1, chunk, mp->mp_context, mp->init_obj_arg);
            VALGRIND_MAKE_MEM_NOACCESS(elem + 1, mp->elem_size - sizeof(*elem));
        }
    }

    mp->num_elems += count;
    queue_push(&mp->chunks, &chunk->queue);
    qrv_debug("mpool %s: allocated chunk %p of %lu bytes with %u elements", mp->name,
              (void *)chunk, (unsigned long)chunk_size, (unsigned)count);
    return QRV_OK;
}

} // namespace

qrv_error_t qrv_mpool_create(const char *name, size_t elem_size, size_t align_offset,
                             size_t alignment, unsigned elems_per_chunk, unsigned max_elems,
                             void *mp_context, qrv_mpool_alloc_chunk_cb alloc_chunk_cb,
                             qrv_mpool_free_chunk_cb free_chunk_cb,
                             qrv_mpool_init_obj_cb init_obj_cb, void *init_obj_arg,
                             qrv_mpool_h *mpp) noexcept
{
    qrv_mpool *mp;
    size_t name_length;

    /* Sizes that overflow once the header and padding are added are as
     * invalid as zero ones. */
    if ((alignment == 0) || (elem_size == 0) || (elems_per_chunk == 0) ||
        (max_elems < elems_per_chunk) || (elem_size > SIZE_MAX / 4) ||
        (alignment > SIZE_MAX / 4) || (align_offset > SIZE_MAX / 4)) {
        qrv_error("Invalid memory pool parameter(s)");
        return QRV_ERR_INVALID_PARAM;
    }

    mp = static_cast<qrv_mpool *>(qrv_malloc(sizeof(*mp), "mpool context"));
    if (mp == NULL) {
        qrv_error("Failed to allocate memory pool");
        return QRV_ERR_NO_MEMORY;
    }
    name_length = strlen(name);
    mp->name    = static_cast<char *>(qrv_malloc(name_length + 1, "mpool name"));
    if (mp->name == NULL) {
        qrv_error("Failed to allocate memory pool");
        qrv_free(mp);
        return QRV_ERR_NO_MEMORY;
    }
    memcpy(mp->name, name, name_length + 1);

    mp->freelist        = NULL;
    mp->elem_size       = elem_size + sizeof(qrv_mpool_elem_t);
    mp->elem_padding    = (alignment - mp->elem_size % alignment) % alignment;
    mp->align_offset    = align_offset + sizeof(qrv_mpool_elem_t);
    mp->alignment       = alignment;
    mp->num_elems       = 0;
    mp->max_elems       = max_elems;
    mp->elems_per_chunk = elems_per_chunk;
    queue_head_init(&mp->chunks);
    mp->num_elems_inuse = 0;
    mp->mp_context      = mp_context;
    mp->alloc_chunk_cb  = alloc_chunk_cb;
    mp->free_chunk_cb   = free_chunk_cb;
    mp->init_obj_cb     = init_obj_cb;
    mp->init_obj_arg    = init_obj_arg;
    mp->alloc_id        = qrv_calc_crc32(0, name, name_length);
    if (qrv_is_running_on_valgrind()) {
        qrv_mpool_checked.store(true, std::memory_order_relaxed);
    }

    qrv_debug("mpool %s: align %lu, maxelems %u, elemsize %lu, padding %lu", mp->name,
              (unsigned long)mp->alignment, mp->max_elems, (unsigned long)mp->elem_size,
              (unsigned long)mp->elem_padding);
    *mpp = mp;
    return QRV_OK;
}

void qrv_mpool_destroy_unchecked(qrv_mpool_h mp) noexcept
{
    qrv_mpool_chunk_t *chunk;

    /* In the order the chunks were allocated. */
    while (!queue_is_empty(&mp->chunks)) {
        chunk = qrv_container_of(queue_pull_non_empty(&mp->chunks), qrv_mpool_chunk_t, queue);
        mp->free_chunk_cb(chunk, mp->mp_context);
    }

    qrv_debug("mpool %s destroyed", mp->name);
    qrv_free(mp->name);
    qrv_free(mp);
}

void qrv_mpool_destroy(qrv_mpool_h mp) noexcept
{
    /* Releasing the chunks would pull memory from under their users. */
    if (mp->num_elems_inuse > 0) {
        qrv_warn("destroying memory pool %s with %u used elements", mp->name,
                 mp->num_elems_inuse);
        qrv_assert_always(0);
    }
    qrv_mpool_destroy_unchecked(mp);
}

void *qrv_mpool_get(qrv_mpool_h mp) noexcept
{
    qrv_mpool_elem_t *elem;
    bool checked;
    void *obj;

    if ((mp->freelist == NULL) && (qrv_mpool_allocate_chunk(mp) != QRV_OK)) {
        return NULL;
    }

    elem    = mp->freelist;
    checked = qrv_mpool_checked.load(std::memory_order_relaxed);
    if (qrv_unlikely(checked)) {
        VALGRIND_MAKE_MEM_DEFINED(elem, sizeof(*elem));
    }
    mp->freelist = qrv_mpool_elem_next(elem);
    qrv_mpool_elem_set_pool(elem, mp);

    ++mp->num_elems_inuse;
    qrv_assert(mp->num_elems_inuse <= mp->num_elems);

    obj = elem + 1;
    if (qrv_unlikely(checked)) {
        VALGRIND_MAKE_MEM_NOACCESS(elem, sizeof(*elem));
        /* An object keeps what its owner left in it between put and get. */
        VALGRIND_MALLOCLIKE_BLOCK(obj, mp->elem_size - sizeof(*elem), 0, 0);
        VALGRIND_MAKE_MEM_DEFINED(obj, mp->elem_size - sizeof(*elem));
    }
    return obj;
}

void qrv_mpool_put(void *obj) noexcept
{
    qrv_mpool_elem_t *elem = static_cast<qrv_mpool_elem_t *>(obj) - 1;
    bool checked           = qrv_mpool_checked.load(std::memory_order_relaxed);
    qrv_mpool_h mp;

    if (qrv_unlikely(checked)) {
        VALGRIND_MAKE_MEM_DEFINED(elem, sizeof(*elem));
    }
    mp = qrv_mpool_elem_pool(elem);
    qrv_assert(mp->num_elems_inuse > 0);

    /* The element freed last is handed out first: it is likely cached. */
    qrv_mpool_elem_set_next(elem, mp->freelist);
    mp->freelist = elem;
    --mp->num_elems_inuse;

    if (qrv_unlikely(checked)) {
        VALGRIND_MAKE_MEM_NOACCESS(elem, sizeof(*elem));
        VALGRIND_FREELIKE_BLOCK(obj, 0);
    }
}

void *qrv_mpool_chunk_malloc(size_t *size, void *mp_context, const char *alloc_name,
                             unsigned origin) noexcept
{
    return qrv_memtrack_calloc(1, *size, alloc_name, origin);
}

void qrv_mpool_chunk_free(void *chunk, void *mp_context) noexcept
{
    qrv_memtrack_free(chunk);
}

void *qrv_mpool_chunk_mmap(size_t *size, void *mp_context, const char *alloc_name,
                           unsigned origin) noexcept
{
    size_t page_size = qrv_get_page_size();
    size_t real_size;
    size_t *ptr;

    if (*size > SIZE_MAX - sizeof(size_t) - page_size) {
        return NULL;
    }
    real_size = qrv_align_up(*size + sizeof(size_t), page_size);
    ptr       = static_cast<size_t *>(qrv_memtrack_mmap(NULL, real_size,
                                                        PROT_READ | PROT_WRITE,
                                                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0,
                                                        alloc_name, origin));
    if (ptr == MAP_FAILED) {
        return NULL;
    }

    /* The length to unmap travels in front of the chunk. */
    *ptr  = real_size;
    *size = real_size - sizeof(size_t);
    return ptr + 1;
}

void qrv_mpool_chunk_munmap(void *chunk, void *mp_context) noexcept
{
    size_t *ptr = static_cast<size_t *>(chunk) - 1;
    size_t real_size = *ptr;

    if (qrv_memtrack_munmap(ptr, real_size) != 0) {
        qrv_warn("munmap(%p, %zu) failed: %m", (void *)ptr, real_size);
    }
}

void *qrv_mpool_hugetlb_malloc(size_t *size, void *mp_context, const char *alloc_name,
                               unsigned origin) noexcept
{
    qrv_hugetlb_mpool_chunk_hdr_t *hdr;
    size_t real_size;
    void *ptr = NULL;
    int shmid;

    if (*size > SIZE_MAX - sizeof(*hdr)) {
        return NULL;
    }

    /* Huge pages when the system has them (rounded up to whole pages), the
     * heap otherwise. */
    real_size = *size + sizeof(*hdr);
    if (qrv_sysv_alloc(&real_size, &ptr, SHM_HUGETLB, &shmid) == QRV_OK) {
        hdr          = static_cast<qrv_hugetlb_mpool_chunk_hdr_t *>(ptr);
        hdr->hugetlb = 1;
    } else {
        real_size = *size + sizeof(*hdr);
        hdr = static_cast<qrv_hugetlb_mpool_chunk_hdr_t *>(
                qrv_memtrack_malloc(real_size, alloc_name, origin));
        if (hdr == NULL) {
            return NULL;
        }
        hdr->hugetlb = 0;
    }

    hdr->reserved = 0;
    *size         = real_size - sizeof(*hdr);
    return hdr + 1;
}

void qrv_mpool_hugetlb_free(void *chunk, void *mp_context) noexcept
{
    qrv_hugetlb_mpool_chunk_hdr_t *hdr = static_cast<qrv_hugetlb_mpool_chunk_hdr_t *>(chunk) - 1;

    if (hdr->hugetlb) {
        qrv_sysv_free(hdr);
    } else {
        qrv_memtrack_free(hdr);
    }
}
