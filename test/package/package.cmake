# The installed package as a user's project meets it: install this build into
# a scratch prefix, then build examples/ out of tree against it, once through
# pkg-config and once through find_package(qrv), and run what was built.
# Not in sanitizer builds, whose library only runs under its own runtime.
if(NOT QRV_SANITIZE AND NOT QRV_TSAN)
  add_test(NAME package_builds_examples
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/build_examples.sh
                   ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR}/examples
                   ${CMAKE_C_COMPILER} ${CMAKE_COMMAND} ${QRV_SOFTDEV_DIR})
  set_tests_properties(package_builds_examples PROPERTIES TIMEOUT 300 LABELS "package")
endif()
