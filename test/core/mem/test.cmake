# Every object of the library: the components register themselves (and their
# memory managers) from constructors that nothing names.
target_link_libraries(${name} PRIVATE qrv_objs)
