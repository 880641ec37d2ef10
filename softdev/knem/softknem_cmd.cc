/* The device's commands: information, regions, and the table that the
 * interposed ioctl dispatches through. */
#include "softknem.h"

#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

// Defined with the copy path in softknem_copy.cc; declared here so that the command table below
// can name it.
int softknem_cmd_inline_copy(softknem_device *dev, void *arg);

static int softknem_cmd_get_info(softknem_device *dev, void *arg)
{
    knem_cmd_info info;

    // The failure point is counted before anything is written, so a forced failure leaves the
    // caller's structure as it was.
    if (softknem_device_fail(dev, SOFTKNEM_FAIL_INFO)) {
        return EIO;
    }
    // Zeroed so that every field other than abi and features, and any padding, reaches the caller
    // as zero and not as stack contents.
    memset(&info, 0, sizeof(info));
    info.abi      = dev->config.abi;
    info.features = dev->config.features;
    return softknem_copy_to_user((uintptr_t)arg, &info, sizeof(info));
}

/* The whole range must be mapped, as the device pins it at creation. */
static bool softknem_range_mapped(uint64_t base, uint64_t length)
{
    const uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
    uint64_t start      = base & ~(page - 1);

    // msync needs a page-aligned start and fails with ENOMEM when any page of the range is
    // unmapped, so it serves as a mapping check. With 4096-byte pages, base 0x1010 and length 0x20
    // give start 0x1000 and a checked length of 0x30.
    return msync((void *)(uintptr_t)start, base + length - start, MS_ASYNC) == 0;
}

static int softknem_cmd_create_region(softknem_device *dev, void *arg)
{
    knem_cmd_create_region cmd;
    softknem_region region;
    int ret;

    ret = softknem_copy_from_user(&cmd, (uintptr_t)arg, sizeof(cmd));
    if (ret != 0) {
        return ret;
    }
    if (softknem_device_fail(dev, SOFTKNEM_FAIL_CREATE)) {
        return EIO;
    }
    // Flags must be zero, protection may hold only read and write, and there must be at least one
    // segment.
    if ((cmd.flags != 0) || (cmd.protection & ~(uint32_t)(KNEM_PROT_READ | KNEM_PROT_WRITE)) ||
        (cmd.iovec_nr == 0)) {
        return EINVAL;
    }
    // The registry keeps a region's segments in a fixed array of SOFTKNEM_REGION_IOVEC_MAX
    // entries.
    if (cmd.iovec_nr > SOFTKNEM_REGION_IOVEC_MAX) {
        return E2BIG;
    }

    // Zeroed so that region.length starts the sum at 0 and unused segment entries are zero when
    // the region is stored.
    memset(&region, 0, sizeof(region));
    ret = softknem_copy_from_user(region.iovec, cmd.iovec_array,
                                  cmd.iovec_nr * sizeof(region.iovec[0]));
    if (ret != 0) {
        return ret;
    }
    for (uint32_t i = 0; i < cmd.iovec_nr; ++i) {
        const knem_cmd_param_iovec *iov = &region.iovec[i];

        // Rejects a segment whose end wraps past 2^64 (base 0xFFFFFFFFFFFFF000 with len 0x2000
        // ends at 0x1000, below base) and a total length that wraps.
        if ((iov->base + iov->len < iov->base) || (region.length + iov->len < region.length)) {
            return EINVAL;
        }
        if ((iov->len > 0) && !softknem_range_mapped(iov->base, iov->len)) {
            return EFAULT;
        }
        region.length += iov->len;
    }
    if (!softknem_self(&region.owner)) {
        return ESRCH;
    }
    region.protection = cmd.protection;
    region.iovec_nr   = cmd.iovec_nr;

    ret = softknem_registry_insert(dev->serial, &region, &cmd.cookie);
    if (ret != 0) {
        return ret;
    }
    // Only the cookie field is written back; the rest of the caller's structure is left alone.
    ret = softknem_copy_to_user((uintptr_t)arg + offsetof(knem_cmd_create_region, cookie),
                                &cmd.cookie, sizeof(cmd.cookie));
    if (ret != 0) {
        // Without this removal the region would stay registered under a cookie the caller never
        // learnt.
        softknem_registry_remove(dev->serial, cmd.cookie);
    }
    return ret;
}

static int softknem_cmd_destroy_region(softknem_device *dev, void *arg)
{
    uint64_t cookie;
    int ret;

    ret = softknem_copy_from_user(&cookie, (uintptr_t)arg, sizeof(cookie));
    if (ret != 0) {
        return ret;
    }
    if (softknem_device_fail(dev, SOFTKNEM_FAIL_DESTROY)) {
        return EIO;
    }
    return softknem_registry_remove(dev->serial, cookie);
}

struct softknem_cmd {
    unsigned long request;
    int (*handler)(softknem_device *dev, void *arg);
};

// softknem_device_ioctl searches this table in order; a request code not listed here ends in
// ENOTTY.
static constinit const softknem_cmd softknem_cmds[] = {
    {KNEM_CMD_GET_INFO, softknem_cmd_get_info},
    {KNEM_CMD_CREATE_REGION, softknem_cmd_create_region},
    {KNEM_CMD_DESTROY_REGION, softknem_cmd_destroy_region},
    {KNEM_CMD_INLINE_COPY, softknem_cmd_inline_copy},
};

int softknem_device_ioctl(softknem_device *dev, unsigned long request, void *arg)
{
    /* A forked child uses its parent's descriptors: it joins the registry
     * (counted there, its regions removed at its exit) on first use. */
    int ret = softknem_registry_attach(dev->config.registry_name);
    if (ret != 0) {
        return ret;
    }
    /* The kernel sees a 32-bit command: callers that pass it as a negative
     * int reach us sign-extended. */
    for (const softknem_cmd &cmd : softknem_cmds) {
        // Only the low 32 bits are compared. A code with bit 31 set, passed as a negative int,
        // arrives with its upper 32 bits all ones, and the truncation drops them.
        if ((uint32_t)cmd.request == (uint32_t)request) {
            return cmd.handler(dev, arg);
        }
    }
    return ENOTTY;
}
