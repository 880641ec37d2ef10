# Every object of the library: the library constructor and the components
# register themselves from constructors that nothing names.
target_link_libraries(${name} PRIVATE qrv_objs)
add_dependencies(${name} softdev_ibverbs)
# The program's own allocator entry points (alloc_hook_helper.cc) must be
# the ones every shared library of the process reaches.
set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
