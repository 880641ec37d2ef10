/*
 * Pointer array: hands out small integer ids for pointers. Free slots are
 * threaded on a free list through the slots themselves and keep a 32-bit
 * placeholder that their owner gets back when the slot is handed out again.
 */
#ifndef QRV_UTIL_DATATYPE_PTR_ARRAY_H_
#define QRV_UTIL_DATATYPE_PTR_ARRAY_H_

#include <stdint.h>

#include <qrv/api/qrv_def.h>

QRV_BEGIN_C_DECLS

/* A used slot holds a pointer (bit 0 clear). A free slot has bit 0 set, the
 * next free index in bits 1-31 and the placeholder in bits 32-63. */
typedef uint64_t qrv_ptr_array_elem_t;

#define QRV_PTR_ARRAY_FLAG_FREE      ((unsigned long)0x01)
#define QRV_PTR_ARRAY_SENTINEL       0x7fffffffu
#define QRV_PTR_ARRAY_NEXT_SHIFT     1
#define QRV_PTR_ARRAY_PLCHDR_SHIFT   32
/* Indices must stay below the sentinel, so the array never has more slots. */
#define QRV_PTR_ARRAY_MAX_SIZE       QRV_PTR_ARRAY_SENTINEL

typedef struct qrv_ptr_array {
    uint32_t             init_placeholder;  /* given to every slot when the array grows */
    qrv_ptr_array_elem_t *start;            /* null while the array is empty */
    uint32_t             freelist;          /* first free index, or the sentinel */
    uint32_t             size;
} qrv_ptr_array_t;

void     qrv_ptr_array_init(qrv_ptr_array_t *ptr_array, uint32_t init_placeholder) QRV_NOEXCEPT;
unsigned qrv_ptr_array_insert(qrv_ptr_array_t *ptr_array, void *value, uint32_t *placeholder_p,
                              const char *alloc_name, unsigned origin) QRV_NOEXCEPT;
void     qrv_ptr_array_remove(qrv_ptr_array_t *ptr_array, unsigned index,
                              uint32_t placeholder) QRV_NOEXCEPT;
void     qrv_ptr_array_cleanup(qrv_ptr_array_t *ptr_array) QRV_NOEXCEPT;
void     qrv_ptr_array_dump(qrv_ptr_array_t *ptr_array) QRV_NOEXCEPT;

static inline int qrv_ptr_array_is_free(const qrv_ptr_array_t *ptr_array, unsigned index)
{
    return (ptr_array->start[index] & QRV_PTR_ARRAY_FLAG_FREE) != 0;
}

QRV_END_C_DECLS

#endif
