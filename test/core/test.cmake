# A program linked with the shared library that defines every load and
# unload step itself (exported, so that the library's look-ups find them).
add_executable(qrv_lib_load_prog ${CMAKE_CURRENT_LIST_DIR}/lib_load_prog.c)
target_link_libraries(qrv_lib_load_prog PRIVATE qrv)
set_target_properties(qrv_lib_load_prog PROPERTIES ENABLE_EXPORTS ON)
add_dependencies(${name} qrv_lib_load_prog)
target_compile_definitions(${name} PRIVATE
  QRV_LIB_LOAD_PROG="$<TARGET_FILE:qrv_lib_load_prog>")

# Every object of the library, not only those the tests refer to: the
# components register themselves from constructors that nothing names.
target_link_libraries(${name} PRIVATE qrv_objs)
