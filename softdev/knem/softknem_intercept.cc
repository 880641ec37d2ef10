/*
 * The libc entry points we stand in front of: the open family for the device
 * path only, ioctl, close and mmap for our descriptors only, munmap to see
 * the status arrays go. Every other call goes
 * to the next definition (libc: a sanitizer's runtime comes first in the
 * preload list and calls us), found with dlsym(RTLD_NEXT) on first use, since
 * these may be called before our constructors run.
 */
#undef _FORTIFY_SOURCE /* we define the functions that fortification wraps */
#include "softknem.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

typedef int (*softknem_open_fn)(const char *, int, ...);
typedef int (*softknem_openat_fn)(int, const char *, int, ...);
typedef int (*softknem_open2_fn)(const char *, int);
typedef int (*softknem_openat2_fn)(int, const char *, int);
typedef int (*softknem_ioctl_fn)(int, unsigned long, ...);
typedef int (*softknem_close_fn)(int);
typedef void *(*softknem_mmap_fn)(void *, size_t, int, int, int, off_t);
typedef int (*softknem_munmap_fn)(void *, size_t);

/* Resolves a libc symbol once; a missing one is fatal, as no call could be
 * served without it. */
static void *softknem_next(const char *name, std::atomic<void *> *cache)
{
    void *fn = cache->load(std::memory_order_acquire);

    if (fn == nullptr) {
        fn = dlsym(RTLD_NEXT, name);
        if (fn == nullptr) {
            softknem_log("cannot find the next definition of %s", name);
            abort();
        }
        cache->store(fn, std::memory_order_release);
    }
    return fn;
}

#define SOFTKNEM_NEXT(_type, _name) \
    ({ \
        static std::atomic<void *> cache_{nullptr}; \
        (_type) softknem_next(#_name, &cache_); \
    })

const softknem_libc *softknem_real(void)
{
    static softknem_libc libc;
    static std::atomic<bool> ready{false};

    if (!ready.load(std::memory_order_acquire)) {
        libc.ioctl  = SOFTKNEM_NEXT(softknem_ioctl_fn, ioctl);
        libc.close  = SOFTKNEM_NEXT(softknem_close_fn, close);
        libc.mmap   = SOFTKNEM_NEXT(softknem_mmap_fn, mmap);
        libc.munmap = SOFTKNEM_NEXT(softknem_munmap_fn, munmap);
        ready.store(true, std::memory_order_release);
    }
    return &libc;
}

/* Only the absolute device path is ours; a relative path through a directory
 * descriptor is left to libc. */
static bool softknem_is_device(const char *path)
{
    return (path != nullptr) && (strcmp(path, KNEM_DEVICE_FILENAME) == 0);
}

/* Whether open takes a third (mode) argument. */
static bool softknem_needs_mode(int flags)
{
    return (flags & O_CREAT) || ((flags & O_TMPFILE) == O_TMPFILE);
}

#define SOFTKNEM_MODE_ARG(_flags, _mode) \
    do { \
        if (softknem_needs_mode(_flags)) { \
            va_list ap_; \
            va_start(ap_, _flags); \
            (_mode) = va_arg(ap_, mode_t); \
            va_end(ap_); \
        } \
    } while (0)

extern "C" {

SOFTKNEM_EXPORT int open(const char *path, int flags, ...)
{
    mode_t mode = 0;

    SOFTKNEM_MODE_ARG(flags, mode);
    if (softknem_is_device(path)) {
        return softknem_device_open(flags);
    }
    return SOFTKNEM_NEXT(softknem_open_fn, open)(path, flags, mode);
}

SOFTKNEM_EXPORT int open64(const char *path, int flags, ...)
{
    mode_t mode = 0;

    SOFTKNEM_MODE_ARG(flags, mode);
    if (softknem_is_device(path)) {
        return softknem_device_open(flags);
    }
    return SOFTKNEM_NEXT(softknem_open_fn, open64)(path, flags, mode);
}

SOFTKNEM_EXPORT int openat(int dirfd, const char *path, int flags, ...)
{
    mode_t mode = 0;

    SOFTKNEM_MODE_ARG(flags, mode);
    if (softknem_is_device(path)) {
        return softknem_device_open(flags);
    }
    return SOFTKNEM_NEXT(softknem_openat_fn, openat)(dirfd, path, flags, mode);
}

SOFTKNEM_EXPORT int openat64(int dirfd, const char *path, int flags, ...)
{
    mode_t mode = 0;

    SOFTKNEM_MODE_ARG(flags, mode);
    if (softknem_is_device(path)) {
        return softknem_device_open(flags);
    }
    return SOFTKNEM_NEXT(softknem_openat_fn, openat64)(dirfd, path, flags, mode);
}

/* The fortified forms, called where the compiler could check the flags. */
SOFTKNEM_EXPORT int __open_2(const char *path, int flags)
{
    if (softknem_is_device(path)) {
        return softknem_device_open(flags);
    }
    return SOFTKNEM_NEXT(softknem_open2_fn, __open_2)(path, flags);
}

SOFTKNEM_EXPORT int __open64_2(const char *path, int flags)
{
    if (softknem_is_device(path)) {
        return softknem_device_open(flags);
    }
    return SOFTKNEM_NEXT(softknem_open2_fn, __open64_2)(path, flags);
}

SOFTKNEM_EXPORT int __openat_2(int dirfd, const char *path, int flags)
{
    if (softknem_is_device(path)) {
        return softknem_device_open(flags);
    }
    return SOFTKNEM_NEXT(softknem_openat2_fn, __openat_2)(dirfd, path, flags);
}

SOFTKNEM_EXPORT int __openat64_2(int dirfd, const char *path, int flags)
{
    if (softknem_is_device(path)) {
        return softknem_device_open(flags);
    }
    return SOFTKNEM_NEXT(softknem_openat2_fn, __openat64_2)(dirfd, path, flags);
}

SOFTKNEM_EXPORT int ioctl(int fd, unsigned long request, ...)
{
    softknem_device *dev;
    va_list ap;
    void *arg;
    int ret;

    va_start(ap, request);
    arg = va_arg(ap, void *);
    va_end(ap);

    /* The copy command is the device's own and comes per message: the
     * table answers for it. A descriptor replaced behind our back
     * (close_range, dup2 over it) and then sent knem's copy command is the
     * program's error; every other request asks the kernel, so that the
     * new file's own ioctls still reach it. */
    dev = softknem_device_find(fd, (uint32_t)request != (uint32_t)KNEM_CMD_INLINE_COPY);
    if (dev == nullptr) {
        return softknem_real()->ioctl(fd, request, arg);
    }
    ret = softknem_device_ioctl(dev, request, arg);
    if (ret != 0) {
        errno = ret;
        return -1;
    }
    return 0;
}

SOFTKNEM_EXPORT int close(int fd)
{
    softknem_device *dev = softknem_device_find(fd, true);

    if (dev != nullptr) {
        softknem_device_close(dev);
    }
    return softknem_real()->close(fd);
}

/* mmap and mmap64 are one function on this platform's 64-bit ABI. */
SOFTKNEM_EXPORT void *mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    softknem_device *dev = (flags & MAP_ANONYMOUS) ? nullptr : softknem_device_find(fd, true);

    if (dev != nullptr) {
        return softknem_device_mmap(dev, addr, length, prot, flags, offset);
    }
    return SOFTKNEM_NEXT(softknem_mmap_fn, mmap)(addr, length, prot, flags, fd, offset);
}

SOFTKNEM_EXPORT void *mmap64(void *addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    softknem_device *dev = (flags & MAP_ANONYMOUS) ? nullptr : softknem_device_find(fd, true);

    if (dev != nullptr) {
        return softknem_device_mmap(dev, addr, length, prot, flags, offset);
    }
    return SOFTKNEM_NEXT(softknem_mmap_fn, mmap64)(addr, length, prot, flags, fd, offset);
}

SOFTKNEM_EXPORT int munmap(void *addr, size_t length)
{
    if (softknem_user_map_count.load(std::memory_order_acquire) > 0) {
        softknem_device_munmap(addr, length);
    }
    return SOFTKNEM_NEXT(softknem_munmap_fn, munmap)(addr, length);
}

} /* extern "C" */
