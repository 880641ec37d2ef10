# The tests reach the tuning service in process and run the built qrv_knob.
target_link_libraries(${name} PRIVATE qrv_tune)
add_dependencies(${name} qrv_knob)
target_compile_definitions(${name} PRIVATE QRV_KNOB="$<TARGET_FILE:qrv_knob>")
# Every object of the library: contexts need the library's constructor and
# the components' registrations, which nothing names.
target_link_libraries(${name} PRIVATE qrv_objs)
