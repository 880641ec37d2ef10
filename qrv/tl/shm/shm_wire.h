/*
 * What processes of one machine share through the shared-memory transport:
 * the receive FIFO of an endpoint (a System V segment that every sender to
 * that endpoint attaches) and the channel address that names it. Host byte
 * order; every process of the machine must use the same FIFO size, since
 * neither the address nor the FIFO carries it.
 *
 * Everything read from here comes from other processes: the receiver and
 * the senders check every field before they use it, and read each one once.
 */
#ifndef QRV_TL_SHM_SHM_WIRE_H_
#define QRV_TL_SHM_SHM_WIRE_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <type_traits>

#include "qrv/util/sys/compiler.h"

/*
 * The control block at the start of the FIFO segment.
 *   head: claims made by senders since creation (the next claim number);
 *         only senders change it, by compare-and-swap.
 *   tail: elements the receiver has released; only the receiver changes it.
 * Claim number n uses element n mod FIFO size; the FIFO is full while
 * head - tail reaches the FIFO size.
 */
typedef struct qrv_shm_fifo_ctl {
    uint64_t head;
    uint64_t tail;
    uint8_t  unused[48];
} qrv_shm_fifo_ctl_t;

static_assert(sizeof(qrv_shm_fifo_ctl_t) == 64, "FIFO control block layout");
static_assert(offsetof(qrv_shm_fifo_ctl_t, tail) == 8, "FIFO control block layout");
static_assert(std::atomic_ref<uint64_t>::is_always_lock_free, "FIFO indices are shared");
static_assert(std::atomic_ref<uint8_t>::is_always_lock_free, "element flags are shared");

/* Bits of an element's flags. */
enum {
    /* Lap parity of the claim that wrote the element: the sender's last store. */
    QRV_SHM_FIFO_ELEM_FLAG_OWNER  = 1,
    /* The packet is in the element's data; else in the receiver's medium buffer. */
    QRV_SHM_FIFO_ELEM_FLAG_INLINE = 2,
    /* The receiver still uses the element's data. Kept for the layout's sake:
     * the receiver copies every packet out of the FIFO and keeps its own
     * state in its own memory, so an element that shows it is malformed. */
    QRV_SHM_FIFO_ELEM_FLAG_BUZY   = 4
};

/* The bits a sender publishes; any other bit marks a malformed element. */
#define QRV_SHM_FIFO_ELEM_FLAGS_SENT (QRV_SHM_FIFO_ELEM_FLAG_OWNER | QRV_SHM_FIFO_ELEM_FLAG_INLINE)

#define QRV_SHM_FIFO_ELEM_SIZE     128
#define QRV_SHM_FIFO_ELEM_HDR_SIZE 30
/* Bytes of an inline packet. */
#define QRV_SHM_FIFO_ELEM_DATA     (QRV_SHM_FIFO_ELEM_SIZE - QRV_SHM_FIFO_ELEM_HDR_SIZE)

/* The header of an element: what the receiver copies into its own memory
 * before it checks anything (see qrv_shm_elem_copy_hdr). */
typedef struct __attribute__((packed)) qrv_shm_fifo_elem_hdr {
    uint8_t  flags;           /* QRV_SHM_FIFO_ELEM_FLAG_*; the sender's last store */
    uint64_t recv_seg;        /* unused: the receiver keeps its records in its own memory */
    uint8_t  sender;          /* the receiver's channel index for this sender; sender */
    uint64_t length;          /* bytes of the protocol packet; sender */
    int32_t  recv_skb_shmid;  /* segment of the element's medium buffer; receiver */
    uint64_t skb_offset;      /* that buffer's payload inside its segment; receiver */
} qrv_shm_fifo_elem_hdr_t;

/* One element of the FIFO. */
typedef struct __attribute__((packed)) qrv_shm_fifo_element {
    qrv_shm_fifo_elem_hdr_t hdr;
    uint8_t                 data[QRV_SHM_FIFO_ELEM_DATA]; /* inline packet; sender */
} qrv_shm_fifo_element_t;

static_assert(sizeof(qrv_shm_fifo_elem_hdr_t) == QRV_SHM_FIFO_ELEM_HDR_SIZE, "FIFO element layout");
static_assert(sizeof(qrv_shm_fifo_element_t) == QRV_SHM_FIFO_ELEM_SIZE, "FIFO element layout");
static_assert(offsetof(qrv_shm_fifo_element_t, hdr.recv_seg) == 1, "FIFO element layout");
static_assert(offsetof(qrv_shm_fifo_element_t, hdr.sender) == 9, "FIFO element layout");
static_assert(offsetof(qrv_shm_fifo_element_t, hdr.length) == 10, "FIFO element layout");
static_assert(offsetof(qrv_shm_fifo_element_t, hdr.recv_skb_shmid) == 18, "FIFO element layout");
static_assert(offsetof(qrv_shm_fifo_element_t, hdr.skb_offset) == 22, "FIFO element layout");
static_assert(offsetof(qrv_shm_fifo_element_t, data) == QRV_SHM_FIFO_ELEM_HDR_SIZE,
              "FIFO element layout");
static_assert(std::is_trivially_copyable_v<qrv_shm_fifo_element_t>, "FIFO element layout");

/* Bytes of the FIFO segment of a FIFO of fifo_size elements. */
static inline size_t qrv_shm_fifo_bytes(unsigned fifo_size)
{
    return sizeof(qrv_shm_fifo_ctl_t) + (size_t)fifo_size * QRV_SHM_FIFO_ELEM_SIZE;
}

/* The channel address: the FIFO of the endpoint that gave it, and that
 * endpoint's channel index for the connection, which the peer writes into
 * the sender byte of every element it sends. */
typedef struct qrv_shm_channel_address {
    int32_t  shmid;
    uint32_t sender_index;
} qrv_shm_channel_address_t;

static_assert(sizeof(qrv_shm_channel_address_t) == 8, "channel address layout");
static_assert(offsetof(qrv_shm_channel_address_t, sender_index) == 4, "channel address layout");
static_assert(std::is_trivially_copyable_v<qrv_shm_channel_address_t>, "channel address layout");

/* ---- access to the shared words ---- */

/* The sender's OWNER store: the element's other fields become visible first. */
static inline void qrv_shm_elem_publish(qrv_shm_fifo_element_t *elem, uint8_t flags)
{
    std::atomic_ref<uint8_t>(elem->hdr.flags).store(flags, std::memory_order_release);
}

/* The receiver's look at the OWNER bit, before any other field. */
static inline uint8_t qrv_shm_elem_flags(qrv_shm_fifo_element_t *elem)
{
    return std::atomic_ref<uint8_t>(elem->hdr.flags).load(std::memory_order_acquire);
}

/*
 * One read of a field that another process may change at any time (most
 * element fields are unaligned, so no atomic reads them). The empty asm hides
 * where the value came from, so the compiler cannot read the field again
 * after it was checked.
 */
template <typename T> static inline T qrv_shm_read_once(const void *field)
{
    T value;

    memcpy(&value, field, sizeof(value));
    __asm__ volatile("" : "+r"(value));
    return value;
}

template <typename T> static inline void qrv_shm_write(void *field, T value)
{
    memcpy(field, &value, sizeof(value));
}

/* Element fields by name, without taking the address of a packed member. */
#define QRV_SHM_ELEM_FIELD_TYPE(_field) decltype(((qrv_shm_fifo_elem_hdr_t *)nullptr)->_field)
#define qrv_shm_elem_read(_elem, _field) \
    qrv_shm_read_once<QRV_SHM_ELEM_FIELD_TYPE(_field)>( \
            (const char *)(_elem) + offsetof(qrv_shm_fifo_elem_hdr_t, _field))
#define qrv_shm_elem_write(_elem, _field, _value) \
    qrv_shm_write<QRV_SHM_ELEM_FIELD_TYPE(_field)>( \
            (char *)(_elem) + offsetof(qrv_shm_fifo_elem_hdr_t, _field), (_value))

/*
 * Copies bytes that another process may change at any time into this
 * process's memory, once. The empty asm says the copy may have changed
 * after it was made, so the compiler cannot read the source again in place
 * of the copy: every check and every use reads the same bytes.
 */
template <typename T> static inline void qrv_shm_copy_once(T *dst, const void *src)
{
    memcpy(dst, src, sizeof(*dst));
    __asm__ volatile("" : "+m"(*dst));
}

/* Asks for a line in the state a store needs. __builtin_prefetch asks for a
 * shared copy unless the build targets the instruction; CPUs without it run
 * it as a no-op. */
static inline void qrv_shm_prefetch_for_write(const void *line)
{
#if defined(__x86_64__)
    __asm__ volatile("prefetchw %0" : : "m"(*(const char *)line));
#else
    __builtin_prefetch(line, 1);
#endif
}

/* Lap parity of claim number n: the OWNER value of its element. */
static inline uint8_t qrv_shm_lap_owner(uint64_t n, unsigned fifo_shift)
{
    return (uint8_t)((n >> fifo_shift) & QRV_SHM_FIFO_ELEM_FLAG_OWNER);
}

#endif
