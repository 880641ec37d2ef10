# The two library configurations. Debug carries assertions, parameter checks,
# statistics, memory tracking, instrumentation, fault injection and every log
# level; release carries none of these and logs up to INFO.
if(QRV_BUILD_CONFIG STREQUAL "debug")
  set(QRV_DEBUG_BUILD 1)
  set(QRV_MAX_LOG_LEVEL_VALUE 10)   # QRV_LOG_LEVEL_TRACE_POLL
elseif(QRV_BUILD_CONFIG STREQUAL "release")
  set(QRV_DEBUG_BUILD 0)
  set(QRV_MAX_LOG_LEVEL_VALUE 3)    # QRV_LOG_LEVEL_INFO
else()
  message(FATAL_ERROR "QRV_BUILD_CONFIG must be debug or release, not '${QRV_BUILD_CONFIG}'")
endif()

# Libraries the library links when they are there: libbfd and libiberty for
# call stacks with source lines, zlib for libbfd's compressed sections.
if(QRV_WITH_BFD AND BFD_LIB AND BFD_INCLUDE_DIR AND IBERTY_LIB AND ZLIB_FOUND)
  set(QRV_HAVE_DETAILED_BACKTRACE 1)
  set(QRV_OPTIONAL_LIBS ${BFD_LIB} ${IBERTY_LIB})
else()
  set(QRV_HAVE_DETAILED_BACKTRACE 0)
  set(QRV_OPTIONAL_LIBS)
  message(STATUS "libbfd not used: call stacks name exported functions only")
endif()
set(QRV_HAVE_LIBIBERTY_H 0)
if(IBERTY_INCLUDE_DIR)
  set(QRV_HAVE_LIBIBERTY_H 1)
endif()
set(QRV_HAVE_LIBZ 0)
if(ZLIB_FOUND)
  set(QRV_HAVE_LIBZ 1)
  list(APPEND QRV_OPTIONAL_LIBS ZLIB::ZLIB)
endif()

set(QRV_CONFIGURE_FLAGS "cmake -DQRV_BUILD_CONFIG=${QRV_BUILD_CONFIG} -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}")
if(QRV_SANITIZE)
  string(APPEND QRV_CONFIGURE_FLAGS " -DQRV_SANITIZE=ON")
endif()

configure_file(${CMAKE_SOURCE_DIR}/cmake/qrv_build_config.h.in
               ${CMAKE_BINARY_DIR}/generated/qrv_build_config.h @ONLY)

# Every target of the project sees the generated header and the source root.
add_library(qrv_build_flags INTERFACE)
target_include_directories(qrv_build_flags INTERFACE
  ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)

if(QRV_SANITIZE)
  set(QRV_SAN_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_compile_options(qrv_build_flags INTERFACE ${QRV_SAN_FLAGS})
  target_link_options(qrv_build_flags INTERFACE ${QRV_SAN_FLAGS})
endif()
if(QRV_TSAN)
  target_compile_options(qrv_build_flags INTERFACE -fsanitize=thread)
  target_link_options(qrv_build_flags INTERFACE -fsanitize=thread)
endif()
