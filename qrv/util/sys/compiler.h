/* Compiler helpers shared by every unit of the library. */
#ifndef QRV_UTIL_SYS_COMPILER_H_
#define QRV_UTIL_SYS_COMPILER_H_

#include <stddef.h>

/* Steps back from a pointer to member _member to the start of the enclosing _type. This is valid
   only when _ptr really points into such an object. */
#define qrv_container_of(_ptr, _type, _member) \
    ((_type *)((char *)(_ptr) - offsetof(_type, _member)))

#define qrv_likely(_x)    __builtin_expect(!!(_x), 1)
#define qrv_unlikely(_x)  __builtin_expect(!!(_x), 0)

#define QRV_STATIC_ARRAY_SIZE(_a) (sizeof(_a) / sizeof((_a)[0]))

/* Each argument can be evaluated twice, so arguments with side effects must not be passed. */
#define qrv_min(_a, _b) ((_a) < (_b) ? (_a) : (_b))
#define qrv_max(_a, _b) ((_a) > (_b) ? (_a) : (_b))

/* Works for any positive _align, not only powers of two. For example, qrv_align_up(10, 4) = 12 and
   qrv_align_down(10, 4) = 8. */
#define qrv_align_up(_n, _align)   ((((_n) + (_align) - 1) / (_align)) * (_align))
#define qrv_align_down(_n, _align) (((_n) / (_align)) * (_align))

#define QRV_CACHELINE_SIZE 64

#endif
