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
