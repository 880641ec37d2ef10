/*
 * Tests that need the knem device run again in a fresh process with the
 * knem stand-in (libsoftknem.so) preloaded and a registry of their own; the
 * test program itself runs without it, as on a machine without the device.
 *
 *   TEST(ShmKnem, Something)
 *   {
 *       QRV_TEST_KNEM_ENTER();   // the rest runs only under the stand-in
 *       ...
 *   }
 *
 * The stand-in reads its settings (QRV_SOFTKNEM_*) whenever the device is
 * opened, so a test sets them before it creates its context.
 */
#ifndef TEST_COMMON_KNEM_PRELOAD_H_
#define TEST_COMMON_KNEM_PRELOAD_H_

#include <string>

namespace qrv_test {

/* Whether this process runs with the stand-in preloaded. */
bool KnemPreloaded();

/* True under the stand-in: the test goes on. False here, once the preloaded
 * run of the current test has ended and its result was checked. */
bool KnemEnter();

/* Name of the stand-in's registry in this process ("" without the stand-in). */
std::string KnemRegistryName();

} // namespace qrv_test

#define QRV_TEST_KNEM_ENTER() \
    do { \
        if (!qrv_test::KnemEnter()) { \
            return; \
        } \
    } while (0)

#endif
