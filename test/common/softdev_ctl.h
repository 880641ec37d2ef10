/* softdev's control call in this process's adapter: injection rules for what
 * this process sends, port counters, events. -ENOSYS where the adapter
 * loaded is not softdev, which no caller takes for success. */
#ifndef TEST_COMMON_SOFTDEV_CTL_H_
#define TEST_COMMON_SOFTDEV_CTL_H_

#include <dlfcn.h>
#include <errno.h>

#include <string>

namespace qrv_test {

inline long SoftdevCtl(const std::string &command)
{
    using fn_t     = long (*)(const char *);
    static fn_t fn = (fn_t)dlsym(RTLD_DEFAULT, "qrv_softdev_ctl");

    return (fn != nullptr) ? fn(command.c_str()) : -ENOSYS;
}

} // namespace qrv_test

#endif
