# Every object of the library: the statistics tests create contexts, whose
# components register themselves from constructors.
target_link_libraries(${name} PRIVATE qrv_objs)
