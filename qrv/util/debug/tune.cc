#include "qrv/util/debug/tune.h"

/* Exported with default visibility and not inlined into callers, so that a
 * program's own definitions take their place. */
__attribute__((noinline)) void qrv_tune_init(void) noexcept
{
}

__attribute__((noinline)) void qrv_tune_cleanup(void) noexcept
{
}
