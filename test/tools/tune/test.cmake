# The tests reach the tuning service in process, and run qrv_knob against a
# program that carries the service.
target_link_libraries(${name} PRIVATE qrv_tune)
add_executable(qrv_tune_target_prog ${CMAKE_CURRENT_LIST_DIR}/tune_target_prog.cc)
qrv_tune_add_hooks(qrv_tune_target_prog)
add_dependencies(${name} qrv_tune_target_prog qrv_knob)
target_compile_definitions(${name} PRIVATE
  QRV_TUNE_TARGET_PROG="$<TARGET_FILE:qrv_tune_target_prog>"
  QRV_KNOB="$<TARGET_FILE:qrv_knob>")
# Every object of the library: contexts need the library's constructor and
# the components' registrations, which nothing names.
target_link_libraries(${name} PRIVATE qrv_objs)
