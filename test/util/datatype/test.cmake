# The pool's checker annotations are optional: it must also build without
# the valgrind headers.
add_library(mpool_without_valgrind OBJECT ${CMAKE_SOURCE_DIR}/qrv/util/datatype/mpool.cc)
target_link_libraries(mpool_without_valgrind PRIVATE qrv_build_flags)
target_compile_definitions(mpool_without_valgrind PRIVATE QRV_MPOOL_NO_VALGRIND=1)
target_compile_options(mpool_without_valgrind PRIVATE -fno-exceptions -fno-rtti)
add_dependencies(${name} mpool_without_valgrind)

# Pools under valgrind: their annotations must hold up (no errors) and take
# effect. Not with sanitizers, which valgrind cannot run.
find_program(QRV_VALGRIND valgrind)
if(QRV_VALGRIND AND NOT QRV_SANITIZE AND NOT QRV_TSAN)
  add_test(NAME mpool_under_valgrind
           COMMAND ${QRV_VALGRIND} -q --error-exitcode=1 $<TARGET_FILE:${name}>
                   --gtest_filter=mpool.*:-*fatal*)
  set_tests_properties(mpool_under_valgrind PROPERTIES TIMEOUT 300 LABELS "util/datatype")
endif()
