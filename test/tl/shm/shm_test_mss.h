/* The FIFO buffer size the shared-memory tests set: sizes up to it are
 * walked one by one. */
#ifndef TEST_TL_SHM_SHM_TEST_MSS_H_
#define TEST_TL_SHM_SHM_TEST_MSS_H_

#include <stddef.h>

namespace qrv_test {

inline constexpr size_t kMss             = 8192;
inline constexpr const char *kMssSetting = "8192";

} // namespace qrv_test

#endif
