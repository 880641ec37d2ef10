# Every object of the library: the components and the library constructor
# register themselves from constructors that nothing names.
target_link_libraries(${name} PRIVATE qrv_objs)
# The contexts of these tests open the software adapter.
add_dependencies(${name} softdev_ibverbs)
