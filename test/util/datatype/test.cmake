# The pool's checker annotations are optional: it must also build without
# the valgrind headers.
add_library(mpool_without_valgrind OBJECT ${CMAKE_SOURCE_DIR}/qrv/util/datatype/mpool.cc)
target_compile_definitions(mpool_without_valgrind PRIVATE QRV_MPOOL_NO_VALGRIND=1)
target_compile_options(mpool_without_valgrind PRIVATE -fno-exceptions -fno-rtti)
add_dependencies(${name} mpool_without_valgrind)

# Pools under valgrind: their annotations must hold up (no errors) and take
# effect.
qrv_add_valgrind_test(mpool_under_valgrind ${name} --gtest_filter=mpool.*:-*fatal*)
