# softdev tests: where the adapter lives, and (under the sanitizers) the
# runtimes that unsanitized verbs programs need to load it.
target_compile_definitions(${name} PRIVATE QRV_SOFTDEV_DIR="${QRV_SOFTDEV_DIR}")
target_link_libraries(${name} PRIVATE dl)
add_dependencies(${name} softdev_ibverbs)
if(QRV_SANITIZE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                  OUTPUT_VARIABLE _sd_asan OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libubsan.so
                  OUTPUT_VARIABLE _sd_ubsan OUTPUT_STRIP_TRAILING_WHITESPACE)
  target_compile_definitions(${name} PRIVATE QRV_SOFTDEV_PRELOAD="${_sd_asan}:${_sd_ubsan}")
elseif(QRV_TSAN)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libtsan.so
                  OUTPUT_VARIABLE _sd_tsan OUTPUT_STRIP_TRAILING_WHITESPACE)
  target_compile_definitions(${name} PRIVATE QRV_SOFTDEV_PRELOAD="${_sd_tsan}")
endif()
