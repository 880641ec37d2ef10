/*
 * The "shm" memory manager: knem regions for registered memory, System V
 * segments for allocated memory.
 */
#include "qrv/comp/shm/shm_mm.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/shm.h>

#include "qrv/comp/shm/knem_io.h"
#include "qrv/comp/shm/shm_context.h"
#include "qrv/util/debug/log.h"
#include "qrv/util/sys/sys.h"

// Gives the allocator's name for the debug message of a refused allocation; any value at or above
// QRV_ALLOCATOR_LAST yields "?".
static const char *qrv_shm_mm_allocator_name(qrv_allocator_t allocator)
{
    static const char *names[] = {"libc", "hugetlb", "cpages", "mmap", "sysv"};

    return ((unsigned)allocator < QRV_ALLOCATOR_LAST) ? names[allocator] : "?";
}

// Creates a one-segment knem region over the given memory, readable and writable by remote inline
// copies, and stores its cookie in the mapping's shm slice. It returns QRV_ERR_UNSUPPORTED when
// the component holds no open device (knem_fd is -1) and QRV_ERR_IO_ERROR when the device refuses;
// in both cases the slice is left unchanged.
qrv_error_t qrv_shm_mm_map_local_with_knem(qrv_h context, void *address, size_t length,
                                           qrv_mm_mapping_t *mapping) noexcept
{
    qrv_shm_context_t *shm = qrv_shm_context(context);
    struct knem_cmd_create_region create;
    struct knem_cmd_param_iovec iov;
    int ret;

    if (shm->knem_fd < 0) {
        return QRV_ERR_UNSUPPORTED;
    }

    // Zeroing clears the pad and the out cookie. The iovec on the stack is enough because the
    // device reads it through iovec_array during this ioctl.
    memset(&create, 0, sizeof(create));
    iov.base            = (uintptr_t)address;
    iov.len             = length;
    create.iovec_array  = (uintptr_t)&iov;
    create.iovec_nr     = 1;
    create.flags        = 0;
    create.protection   = KNEM_PROT_READ | KNEM_PROT_WRITE;
    ret = ioctl(shm->knem_fd, KNEM_CMD_CREATE_REGION, &create);
    if (ret < 0) {
        qrv_warn("KNEM create region failed, err = %d, errno = %d\n", ret, errno);
        return QRV_ERR_IO_ERROR;
    }

    // A stored cookie of 0 would read as "no region" to free and unmap, so the region could never
    // be destroyed.
    qrv_assert_always(create.cookie != 0);
    qrv_shm_mm_mapping(mapping)->shm_mkey.knem_cookie = create.cookie;
    return QRV_OK;
}

// The destroy request takes the cookie's address, hence the local copy. The slice's cookie is
// zeroed even when the device refuses, so free skips that region afterwards.
static void qrv_shm_mm_destroy_knem_region(qrv_shm_context_t *shm, qrv_shm_mem_key_t *shm_mkey)
{
    uint64_t cookie = shm_mkey->knem_cookie;

    if (ioctl(shm->knem_fd, KNEM_CMD_DESTROY_REGION, &cookie) < 0) {
        qrv_warn("KNEM destroy region failed, err = %d\n %m", errno);
    }
    shm_mkey->knem_cookie = 0;
}

static qrv_error_t qrv_shm_mm_alloc(qrv_h context, qrv_allocator_t allocator, size_t *length_p,
                                    void **address_p, qrv_mm_mapping_t *mapping,
                                    const char *alloc_name, unsigned origin)
{
    qrv_shm_mm_mapping_t *shm_mapping = qrv_shm_mm_mapping(mapping);
    qrv_error_t status;
    int flags, shmid = 0;

    (void)alloc_name;
    (void)origin;

    /* Peers attach the memory by segment id, so any other kind is refused
     * outright, not passed on to the built-in allocators. */
    if (allocator == QRV_ALLOCATOR_HUGETLB) {
        // SHM_HUGETLB asks qrv_sysv_alloc for a huge-page segment; IPC_EXCL is used for both
        // kinds. For example, the sysv allocator gives flags IPC_EXCL, and libc is refused with
        // QRV_ERR_UNREACHABLE.
        flags = IPC_EXCL | SHM_HUGETLB;
    } else if (allocator == QRV_ALLOCATOR_SYSV) {
        flags = IPC_EXCL;
    } else {
        qrv_debug("Cannot allocate shared memory with %s", qrv_shm_mm_allocator_name(allocator));
        return QRV_ERR_UNREACHABLE;
    }

    /* The segment is created for the owner only (mode 0600). */
    status = qrv_sysv_alloc(length_p, address_p, flags, &shmid);
    // The assertion aborts on QRV_ERR_UNSUPPORTED; any other failure is returned as it is.
    qrv_assert_always(QRV_ERR_UNSUPPORTED != status);
    if (status != QRV_OK) {
        return status;
    }

    // The flag is what makes shmid meaningful, because id 0 is a valid segment. A segment can also
    // carry a knem cookie when the region below succeeds.
    shm_mapping->shm_mkey.shmid        = shmid;
    shm_mapping->shm_mkey.flags        = QRV_SHM_MEM_KEY_FLAG_SEGMENT;
    shm_mapping->shm_mkey.base_address = (uintptr_t)*address_p;
    /* Without a knem region peers still reach the memory through the segment. */
    (void)qrv_shm_mm_map_local_with_knem(context, *address_p, *length_p, mapping);
    return QRV_OK;
}

// The region is destroyed only when the device is open and alloc managed to store a cookie. The
// segment is detached through the base address recorded at alloc, not through the address
// argument.
static void qrv_shm_mm_free(qrv_h context, qrv_allocator_t allocator, void *address,
                            qrv_mm_mapping_t *mapping)
{
    qrv_shm_context_t *shm           = qrv_shm_context(context);
    qrv_shm_mm_mapping_t *shm_mapping = qrv_shm_mm_mapping(mapping);

    (void)allocator;
    (void)address;

    if ((shm->knem_fd >= 0) && (shm_mapping->shm_mkey.knem_cookie != 0)) {
        qrv_shm_mm_destroy_knem_region(shm, &shm_mapping->shm_mkey);
    }
    qrv_sysv_free((void *)(uintptr_t)shm_mapping->shm_mkey.base_address);
}

static qrv_error_t qrv_shm_mm_map_local(qrv_h context, void *address, size_t length,
                                        qrv_mm_mapping_t *mapping, int use_odp, int atomic_access)
{
    qrv_shm_mm_mapping_t *shm_mapping = qrv_shm_mm_mapping(mapping);
    qrv_error_t status;

    (void)use_odp;
    (void)atomic_access;

    /* Without knem, or when the device refuses the region (already warned
     * about), the region goes on without a "shm" mapping: kernel copies are
     * an optional path and must not fail the application's registration. */
    status = qrv_shm_mm_map_local_with_knem(context, address, length, mapping);
    if (status != QRV_OK) {
        return QRV_ERR_UNSUPPORTED;
    }

    // Registered memory has no segment, so flags 0 tells readers that shmid names nothing.
    shm_mapping->shm_mkey.base_address = (uintptr_t)address;
    shm_mapping->shm_mkey.shmid        = 0;
    shm_mapping->shm_mkey.flags        = 0;
    return QRV_OK;
}

// With the device open, map_local succeeds only after storing a cookie, and the assertion checks
// that. Without the device, map_local never succeeded, so there is nothing to undo.
static void qrv_shm_mm_unmap(qrv_h context, qrv_mm_mapping_t *mapping)
{
    qrv_shm_context_t *shm           = qrv_shm_context(context);
    qrv_shm_mm_mapping_t *shm_mapping = qrv_shm_mm_mapping(mapping);

    if (shm->knem_fd < 0) {
        return;
    }
    qrv_assert_always(shm_mapping->shm_mkey.knem_cookie != 0);
    qrv_shm_mm_destroy_knem_region(shm, &shm_mapping->shm_mkey);
}

static void qrv_shm_mm_get_mkey(qrv_h context, qrv_mm_mapping_t *mapping, void *key)
{
    const qrv_shm_mem_key_t *src = &qrv_shm_mm_mapping(mapping)->shm_mkey;
    qrv_shm_mem_key_t slice;

    (void)context;

    /* Field by field: the slice has no padding for stale bytes to go out in. */
    static_assert(sizeof(slice) == sizeof(slice.shmid) + sizeof(slice.flags) +
                                   sizeof(slice.base_address) + sizeof(slice.knem_cookie),
                  "shm key slice has padding");
    slice.shmid        = src->shmid;
    slice.flags        = src->flags;
    slice.base_address = src->base_address;
    slice.knem_cookie  = src->knem_cookie;
    // The key buffer receives mem_key_size bytes, which is the 24-byte slice.
    memcpy(key, &slice, sizeof(slice));
}

static void qrv_shm_mem_key_desc(qrv_h context, const void *key, char *buf, size_t max)
{
    qrv_shm_mem_key_t slice;

    (void)context;
    memcpy(&slice, key, sizeof(slice));
    // Prints "shmid:address:cookie", with -1 in place of shmid when the segment flag is clear. For
    // example, registered memory at 0x1000 with cookie 5 prints "-1:0x1000:0x5".
    snprintf(buf, max, "%d:%p:0x%lx", qrv_shm_mem_key_has_segment(&slice) ? slice.shmid : -1,
             (void *)(uintptr_t)slice.base_address, (unsigned long)slice.knem_cookie);
}

static void qrv_shm_mapping_desc(qrv_h context, qrv_mm_mapping_t *mapping, char *buf, size_t max)
{
    // The mapping's own slice has the key's layout, so the key description is reused on it.
    qrv_shm_mem_key_desc(context, &qrv_shm_mm_mapping(mapping)->shm_mkey, buf, max);
}

// map_obj_size and mem_key_size give the 32-byte mapping object and the 24-byte key slice. There
// is no on-demand-paging entry, and map_local ignores use_odp.
constinit const qrv_mm_t qrv_shm_mm = {
    .name           = "shm",
    .map_obj_size   = sizeof(qrv_shm_mm_mapping_t),
    .mem_key_size   = sizeof(qrv_shm_mem_key_t),
    .alloc          = qrv_shm_mm_alloc,
    .free           = qrv_shm_mm_free,
    .map_local      = qrv_shm_mm_map_local,
    .unmap          = qrv_shm_mm_unmap,
    .get_mkey       = qrv_shm_mm_get_mkey,
    .mapping_desc   = qrv_shm_mapping_desc,
    .mem_key_desc   = qrv_shm_mem_key_desc,
    .map_odp_region = nullptr,
};
