# The tests reach the engine, exchange and report in process and run the
# built qrvbench.
target_link_libraries(${name} PRIVATE qrv_perf)
add_dependencies(${name} qrvbench)
target_compile_definitions(${name} PRIVATE QRVBENCH="$<TARGET_FILE:qrvbench>")
# Every object of the library: the engine's tests between processes open
# contexts, which need the library's constructor and the components'
# registrations, which nothing names.
target_link_libraries(${name} PRIVATE qrv_objs)
