# The two library configurations. Debug carries assertions, parameter checks,
# statistics, memory tracking, instrumentation, fault injection and every log
# level; release carries none of these and logs up to INFO.
#
# The configuration follows the build type unless QRV_BUILD_CONFIG names one:
# Debug builds the debug library, Release, RelWithDebInfo and MinSizeRel the
# release library. Given only a configuration, the build type follows it
# (debug: Debug, release: RelWithDebInfo); given neither, the build is
# RelWithDebInfo with the release library, which is what a user installs.
set(QRV_BUILD_CONFIG "" CACHE STRING
    "Library configuration: debug or release (empty: from CMAKE_BUILD_TYPE)")
set_property(CACHE QRV_BUILD_CONFIG PROPERTY STRINGS "" debug release)

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  if(QRV_BUILD_CONFIG STREQUAL "debug")
    set(CMAKE_BUILD_TYPE Debug CACHE STRING "Build type" FORCE)
  else()
    set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type" FORCE)
  endif()
endif()

if(QRV_BUILD_CONFIG STREQUAL "")
  if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    set(QRV_LIB_CONFIG debug)
  else()
    set(QRV_LIB_CONFIG release)
  endif()
elseif(QRV_BUILD_CONFIG MATCHES "^(debug|release)$")
  set(QRV_LIB_CONFIG ${QRV_BUILD_CONFIG})
else()
  message(FATAL_ERROR "QRV_BUILD_CONFIG must be debug or release, not '${QRV_BUILD_CONFIG}'")
endif()
message(STATUS "libqrv ${PROJECT_VERSION}: ${QRV_LIB_CONFIG} library configuration, "
               "build type ${CMAKE_BUILD_TYPE}")

if(QRV_LIB_CONFIG STREQUAL "debug")
  set(QRV_DEBUG_BUILD 1)
  set(QRV_MAX_LOG_LEVEL_VALUE 10)   # QRV_LOG_LEVEL_TRACE_POLL
else()
  set(QRV_DEBUG_BUILD 0)
  set(QRV_MAX_LOG_LEVEL_VALUE 3)    # QRV_LOG_LEVEL_INFO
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

set(QRV_CONFIGURE_FLAGS "cmake -DQRV_BUILD_CONFIG=${QRV_LIB_CONFIG} -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}")
if(QRV_SANITIZE)
  string(APPEND QRV_CONFIGURE_FLAGS " -DQRV_SANITIZE=ON")
endif()
if(QRV_TSAN)
  string(APPEND QRV_CONFIGURE_FLAGS " -DQRV_TSAN=ON")
endif()

configure_file(${PROJECT_SOURCE_DIR}/cmake/qrv_build_config.h.in
               ${PROJECT_BINARY_DIR}/generated/qrv_build_config.h @ONLY)
