# The tests run again with the knem stand-in preloaded (see shm_knem_test.cc),
# and the components register from constructors that nothing names.
add_dependencies(${name} softknem)
target_compile_definitions(${name} PRIVATE SOFTKNEM_LIBRARY="$<TARGET_FILE:softknem>")
target_link_libraries(${name} PRIVATE qrv_objs)
