// Untracked pass-through; tracking with headers, entries and the report
// replaces it.
#include "qrv/util/debug/memtrack.h"

#include <stdlib.h>
#include <sys/mman.h>

void qrv_memtrack_init(void) noexcept {}
void qrv_memtrack_cleanup(void) noexcept {}
int qrv_memtrack_is_enabled(void) noexcept { return 0; }

void *qrv_memtrack_malloc(size_t size, const char *, unsigned) noexcept { return malloc(size); }

void *qrv_memtrack_calloc(size_t nmemb, size_t size, const char *, unsigned) noexcept
{
    return calloc(nmemb, size);
}

void *qrv_memtrack_memalign(size_t boundary, size_t size, const char *, unsigned) noexcept
{
    void *ptr = nullptr;
    return (posix_memalign(&ptr, boundary, size) == 0) ? ptr : nullptr;
}

void *qrv_memtrack_realloc(void *ptr, size_t size) noexcept { return realloc(ptr, size); }

void qrv_memtrack_free(void *ptr) noexcept { free(ptr); }

void *qrv_memtrack_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset,
                        const char *, unsigned) noexcept
{
    return mmap(addr, length, prot, flags, fd, offset);
}

void *qrv_memtrack_mmap64(void *addr, size_t length, int prot, int flags, int fd,
                          off64_t offset, const char *, unsigned) noexcept
{
    return mmap64(addr, length, prot, flags, fd, offset);
}

int qrv_memtrack_munmap(void *addr, size_t length) noexcept { return munmap(addr, length); }

void qrv_memtrack_dump(FILE *) noexcept {}
