# Every object of the library: the library constructor and the components
# register themselves from constructors that nothing names.
target_link_libraries(${name} PRIVATE qrv_objs)
add_dependencies(${name} softdev_ibverbs)
