# A program that fails on request, with the library's error handling built
# in (its objects, so that the constructor installs the handlers).
add_executable(qrv_debug_crash_prog ${CMAKE_CURRENT_LIST_DIR}/crash_prog.cc)
target_link_libraries(qrv_debug_crash_prog PRIVATE qrv_objs qrv_deps)
target_compile_options(qrv_debug_crash_prog PRIVATE -fno-exceptions -fno-rtti)
# Its functions in the dynamic symbol table: without libbfd, call stacks
# name only those.
set_target_properties(qrv_debug_crash_prog PROPERTIES ENABLE_EXPORTS ON)
add_dependencies(${name} qrv_debug_crash_prog)
target_compile_definitions(${name} PRIVATE
  QRV_CRASH_PROG="$<TARGET_FILE:qrv_debug_crash_prog>")

# Call stacks must also build without libbfd.
add_library(backtrace_without_bfd OBJECT ${CMAKE_SOURCE_DIR}/qrv/util/debug/backtrace.cc)
target_link_libraries(backtrace_without_bfd PRIVATE qrv_build_flags)
target_compile_definitions(backtrace_without_bfd PRIVATE QRV_BACKTRACE_NO_BFD=1)
target_compile_options(backtrace_without_bfd PRIVATE -fno-exceptions -fno-rtti)
add_dependencies(${name} backtrace_without_bfd)

# Every object of the library, the constructor with it: the handlers and the
# global options are those of a program that loads the library.
target_link_libraries(${name} PRIVATE qrv_objs)

# The unload test runs the example program, a whole program with the library.
add_dependencies(${name} qrv_hello)
