// The allocator entry points of this test program (see alloc_hook.h). They
// are defined in the program, so every allocation of the process reaches
// them first; the allocator behind them (the C library's, or a sanitizer's)
// is found with dlsym(RTLD_NEXT), whose own first allocations are served
// from a static block. A sanitizer's runtime calls them while it starts,
// before its shadow memory exists: they are built without instrumentation
// and use the compiler's atomic built-ins, not std::atomic's inline
// functions, which would be instrumented.
#include "alloc_hook.h"

#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <new>

namespace {

using malloc_fn         = void *(*)(size_t);
using calloc_fn         = void *(*)(size_t, size_t);
using realloc_fn        = void *(*)(void *, size_t);
using free_fn           = void (*)(void *);
using memalign_fn       = void *(*)(size_t, size_t);
using posix_memalign_fn = int (*)(void **, size_t, size_t);

malloc_fn real_malloc;
calloc_fn real_calloc;
realloc_fn real_realloc;
free_fn real_free;
memalign_fn real_memalign;
memalign_fn real_aligned_alloc;
posix_memalign_fn real_posix_memalign;

#define QRV_HOOK __attribute__((no_sanitize("address", "thread", "undefined")))

/* What dlsym allocates while the entry points are being looked up. */
alignas(64) char bootstrap[64 * 1024];
size_t bootstrap_used; /* atomic */
int resolving;         /* atomic */

/* Per thread: another thread may allocate while this one is in the
 * handler, and that is no fault. */
thread_local int in_handler;
unsigned long calls_in_handler; /* atomic */
unsigned long handler_runs;     /* atomic */

void (*wrapped_handler)(int, siginfo_t *, void *);

QRV_HOOK void *bootstrap_alloc(size_t size)
{
    size_t rounded = (size + 63) & ~(size_t)63;
    size_t offset  = __atomic_fetch_add(&bootstrap_used, rounded, __ATOMIC_RELAXED);

    if (offset + rounded > sizeof(bootstrap)) {
        abort();
    }
    return bootstrap + offset; /* zeroed: never handed out before */
}

QRV_HOOK bool from_bootstrap(const void *p)
{
    return (p >= (const void *)bootstrap) && (p < (const void *)(bootstrap + sizeof(bootstrap)));
}

QRV_HOOK void resolve()
{
    __atomic_store_n(&resolving, 1, __ATOMIC_RELAXED);
    real_malloc         = (malloc_fn)dlsym(RTLD_NEXT, "malloc");
    real_calloc         = (calloc_fn)dlsym(RTLD_NEXT, "calloc");
    real_realloc        = (realloc_fn)dlsym(RTLD_NEXT, "realloc");
    real_free           = (free_fn)dlsym(RTLD_NEXT, "free");
    real_memalign       = (memalign_fn)dlsym(RTLD_NEXT, "memalign");
    real_aligned_alloc  = (memalign_fn)dlsym(RTLD_NEXT, "aligned_alloc");
    real_posix_memalign = (posix_memalign_fn)dlsym(RTLD_NEXT, "posix_memalign");
    __atomic_store_n(&resolving, 0, __ATOMIC_RELAXED);
    if ((real_malloc == nullptr) || (real_free == nullptr) || (real_calloc == nullptr) ||
        (real_realloc == nullptr) || (real_posix_memalign == nullptr)) {
        abort();
    }
}

/* Nonzero while the entry points are being looked up: serve from the
 * static block. */
QRV_HOOK bool bootstrapping()
{
    if (__atomic_load_n(&real_malloc, __ATOMIC_ACQUIRE) != nullptr) {
        return false;
    }
    if (__atomic_load_n(&resolving, __ATOMIC_RELAXED)) {
        return true;
    }
    resolve();
    return false;
}

QRV_HOOK void note_call()
{
    if (in_handler != 0) {
        __atomic_fetch_add(&calls_in_handler, 1, __ATOMIC_RELAXED);
    }
}

void wrapper(int signo, siginfo_t *info, void *context)
{
    ++in_handler;
    __atomic_fetch_add(&handler_runs, 1, __ATOMIC_RELAXED);
    wrapped_handler(signo, info, context);
    --in_handler;
}

} // namespace

namespace qrv_test {

void alloc_hook_wrap_handler(int signo)
{
    struct sigaction current;

    sigaction(signo, nullptr, &current);
    if (!(current.sa_flags & SA_SIGINFO) || (current.sa_sigaction == wrapper)) {
        return;
    }
    wrapped_handler      = current.sa_sigaction;
    current.sa_sigaction = wrapper;
    sigaction(signo, &current, nullptr);
}

unsigned long alloc_hook_calls_in_handler()
{
    return __atomic_load_n(&calls_in_handler, __ATOMIC_RELAXED);
}

unsigned long alloc_hook_handler_runs()
{
    return __atomic_load_n(&handler_runs, __ATOMIC_RELAXED);
}

} // namespace qrv_test

extern "C" {

QRV_HOOK void *malloc(size_t size)
{
    if (bootstrapping()) {
        return bootstrap_alloc(size);
    }
    note_call();
    return real_malloc(size);
}

QRV_HOOK void *calloc(size_t count, size_t size)
{
    if (bootstrapping()) {
        return bootstrap_alloc(count * size);
    }
    note_call();
    return real_calloc(count, size);
}

QRV_HOOK void *realloc(void *p, size_t size)
{
    void *q;

    if (from_bootstrap(p)) {
        q = malloc(size);
        if (q != nullptr) {
            /* the block was at least as long as what fits before the end */
            memcpy(q, p,
                   size < (size_t)(bootstrap + sizeof(bootstrap) - (char *)p)
                       ? size
                       : (size_t)(bootstrap + sizeof(bootstrap) - (char *)p));
        }
        return q;
    }
    if (bootstrapping()) {
        return bootstrap_alloc(size);
    }
    note_call();
    return real_realloc(p, size);
}

QRV_HOOK void free(void *p)
{
    if ((p == nullptr) || from_bootstrap(p)) {
        return;
    }
    if (bootstrapping()) {
        return;
    }
    note_call();
    real_free(p);
}

QRV_HOOK int posix_memalign(void **out, size_t alignment, size_t size)
{
    if (bootstrapping()) {
        *out = bootstrap_alloc(size);
        return 0;
    }
    note_call();
    return real_posix_memalign(out, alignment, size);
}

QRV_HOOK void *memalign(size_t alignment, size_t size)
{
    void *p = nullptr;

    if (bootstrapping()) {
        return bootstrap_alloc(size);
    }
    if (real_memalign != nullptr) {
        note_call();
        return real_memalign(alignment, size);
    }
    return (posix_memalign(&p, alignment, size) == 0) ? p : nullptr;
}

QRV_HOOK void *aligned_alloc(size_t alignment, size_t size)
{
    void *p = nullptr;

    if (bootstrapping()) {
        return bootstrap_alloc(size);
    }
    if (real_aligned_alloc != nullptr) {
        note_call();
        return real_aligned_alloc(alignment, size);
    }
    return (posix_memalign(&p, alignment, size) == 0) ? p : nullptr;
}

} // extern "C"

/* The C++ runtime's allocations too (a sanitizer would take them otherwise). */
void *operator new(size_t size)
{
    void *p = malloc((size != 0) ? size : 1);
    if (p == nullptr) {
        abort();
    }
    return p;
}

void *operator new[](size_t size)
{
    return operator new(size);
}

void *operator new(size_t size, const std::nothrow_t &) noexcept
{
    return malloc((size != 0) ? size : 1);
}

void *operator new[](size_t size, const std::nothrow_t &) noexcept
{
    return malloc((size != 0) ? size : 1);
}

void operator delete(void *p) noexcept
{
    free(p);
}

void operator delete[](void *p) noexcept
{
    free(p);
}

void operator delete(void *p, size_t) noexcept
{
    free(p);
}

void operator delete[](void *p, size_t) noexcept
{
    free(p);
}

void operator delete(void *p, const std::nothrow_t &) noexcept
{
    free(p);
}

void operator delete[](void *p, const std::nothrow_t &) noexcept
{
    free(p);
}

/* Blocks that the dynamic linker keeps for the objects it loaded: reached
 * through these entry points, their caller is no longer the linker that
 * the leak checker recognises on its own. */
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:_dl_map_object_deps\nleak:dl_open_worker\nleak:_dl_new_object\n";
}
