/*
 * Interface of the knem kernel-copy device ("/dev/knem"): the records that
 * its ioctls exchange and their request codes.
 *
 * The library drives the device through this header only, and the software
 * stand-in of the device serves the same header, so both sides agree on every
 * layout below. The records cross the user/kernel boundary: fixed-width
 * fields, explicit padding, sizes checked at compile time.
 */
#ifndef QRV_COMP_SHM_KNEM_IO_H_
#define QRV_COMP_SHM_KNEM_IO_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

#define KNEM_DEVICE_FILENAME "/dev/knem"

/* Binary interface version that this header describes; a device that reports
 * another one is not used. */
#define KNEM_ABI_VERSION 13

/* knem_cmd_info.features */
#define KNEM_FEATURE_DMA             (1U << 0) /* copies by a DMA engine */

/* Command flags (knem_cmd_inline_copy.flags) */
#define KNEM_FLAG_DMA                (1U << 0) /* copy with the DMA engine */
#define KNEM_FLAG_ASYNCDMACOMPLETE   (1U << 1) /* DMA completion reported in the status array */
#define KNEM_FLAG_MEMCPYTHREAD       (1U << 3) /* asynchronous copy by a kernel thread */

/* Region protection (knem_cmd_create_region.protection): what a remote
 * inline copy may do with the region. Same values as mmap's PROT_*. */
#define KNEM_PROT_READ               PROT_READ
#define KNEM_PROT_WRITE              PROT_WRITE

/* One byte per slot of the status array that the device maps into the
 * process (offset 0 of the device file) for asynchronous copies, and the
 * synchronous result in knem_cmd_inline_copy.current_status. */
typedef uint8_t knem_status_t;
#define KNEM_STATUS_PENDING 0
#define KNEM_STATUS_SUCCESS 1
#define KNEM_STATUS_FAILED  2

/* KNEM_CMD_GET_INFO: filled by the device. */
struct knem_cmd_info {
    uint32_t abi;           /* binary interface version of the device */
    uint32_t features;      /* KNEM_FEATURE_* */
    uint32_t ignored_flags; /* command flags the device accepts and ignores */
    uint32_t forced_flags;  /* command flags the device always applies */
};

/* One memory segment of a region or of a local copy buffer. */
struct knem_cmd_param_iovec {
    uint64_t base; /* address in the calling process */
    uint64_t len;  /* bytes */
};

/* KNEM_CMD_CREATE_REGION: declares memory of the calling process that other
 * processes may then copy from or to by cookie. */
struct knem_cmd_create_region {
    uint64_t iovec_array; /* address of iovec_nr struct knem_cmd_param_iovec */
    uint32_t iovec_nr;    /* segments of the region, in region-offset order */
    uint32_t flags;       /* none defined: 0 */
    uint32_t protection;  /* KNEM_PROT_READ | KNEM_PROT_WRITE */
    uint32_t pad;         /* 0 */
    uint64_t cookie;      /* out: non-zero name of the region */
};

/* KNEM_CMD_INLINE_COPY: copies between local buffers and a region of another
 * (or the same) process, named by its cookie. */
struct knem_cmd_inline_copy {
    uint64_t local_iovec_array;  /* address of local_iovec_nr struct knem_cmd_param_iovec */
    uint32_t local_iovec_nr;
    uint32_t write;              /* 1: local to remote, 0: remote to local */
    uint64_t remote_cookie;      /* region to copy from or to */
    uint64_t remote_offset;      /* byte offset from the region's start */
    uint32_t flags;              /* KNEM_FLAG_* */
    uint32_t current_status;     /* out, synchronous copies: KNEM_STATUS_* */
    uint32_t async_status_index; /* slot of the status array, asynchronous copies */
    uint32_t pad;                /* 0 */
};

#define KNEM_CMD_MAGIC 'K'

#define KNEM_CMD_GET_INFO       _IOR(KNEM_CMD_MAGIC, 0x21, struct knem_cmd_info)
#define KNEM_CMD_CREATE_REGION  _IOWR(KNEM_CMD_MAGIC, 0x22, struct knem_cmd_create_region)
/* Argument: the address of the region's uint64_t cookie. */
#define KNEM_CMD_DESTROY_REGION _IOW(KNEM_CMD_MAGIC, 0x23, uint64_t)
/* The device reads the command and writes current_status back into it. */
#define KNEM_CMD_INLINE_COPY    _IOR(KNEM_CMD_MAGIC, 0x33, struct knem_cmd_inline_copy)

#ifdef __cplusplus
#define KNEM_IO_STATIC_ASSERT(_cond, _msg) static_assert(_cond, _msg)
#else
#define KNEM_IO_STATIC_ASSERT(_cond, _msg) _Static_assert(_cond, _msg)
#endif

KNEM_IO_STATIC_ASSERT(sizeof(struct knem_cmd_info) == 16, "knem info layout");
KNEM_IO_STATIC_ASSERT(sizeof(struct knem_cmd_param_iovec) == 16, "knem iovec layout");
KNEM_IO_STATIC_ASSERT(sizeof(struct knem_cmd_create_region) == 32, "knem create layout");
KNEM_IO_STATIC_ASSERT(offsetof(struct knem_cmd_create_region, cookie) == 24, "knem create layout");
KNEM_IO_STATIC_ASSERT(sizeof(struct knem_cmd_inline_copy) == 48, "knem copy layout");
KNEM_IO_STATIC_ASSERT(offsetof(struct knem_cmd_inline_copy, remote_cookie) == 16, "knem copy layout");
KNEM_IO_STATIC_ASSERT(offsetof(struct knem_cmd_inline_copy, current_status) == 36, "knem copy layout");
KNEM_IO_STATIC_ASSERT(KNEM_CMD_INLINE_COPY == 0x80304b33, "inline copy request code");

#endif
