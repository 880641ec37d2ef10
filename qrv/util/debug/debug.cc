#include "qrv/util/debug/debug.h"

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

// The full handling (call stacks with source lines, freeze, debugger attach,
// error and debug signals) builds on these entry points.

void qrv_debug_init(void) noexcept {}

void qrv_debug_cleanup(void) noexcept {}

void qrv_handle_error(const char *message) noexcept {}

const char *qrv_debug_get_symbol_name(void *address, char *buf, size_t max) noexcept
{
    Dl_info info;

    if ((dladdr(address, &info) != 0) && (info.dli_sname != nullptr)) {
        snprintf(buf, max, "%s", info.dli_sname);
    } else {
        snprintf(buf, max, "%s", "???");
    }
    return buf;
}
