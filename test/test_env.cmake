# Environment of every test: the software adapter first on the library path
# (so libibverbs.so.1 resolves to it) and one fabric per test process ("%p" is
# replaced by the pid of the test process when the adapter loads; forked and
# executed children inherit the expanded name).
set(_qrv_ld_path ${QRV_SOFTDEV_DIR})
if(DEFINED ENV{LD_LIBRARY_PATH} AND NOT "$ENV{LD_LIBRARY_PATH}" STREQUAL "")
  string(APPEND _qrv_ld_path ":$ENV{LD_LIBRARY_PATH}")
endif()
set(QRV_TEST_ENV
  "${QRV_TEST_ENV};LD_LIBRARY_PATH=${_qrv_ld_path};QRV_SOFTDEV_FABRIC=qrvtest-%p"
  CACHE INTERNAL "")
# Under ThreadSanitizer, the suppressions of the adapter's data placement.
if(QRV_TSAN)
  set(QRV_TEST_ENV
    "${QRV_TEST_ENV};TSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/tsan.supp"
    CACHE INTERNAL "")
endif()
