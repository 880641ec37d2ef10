# Installation: libqrv.so.2 with its soname and development link, the public
# headers, the programs that exist (tools/CMakeLists.txt), a pkg-config file
# and a CMake package giving qrv::qrv. softdev is never installed.
include(CMakePackageConfigHelpers)

set(QRV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qrv)

set_target_properties(qrv PROPERTIES EXPORT_NAME qrv)
install(TARGETS qrv EXPORT qrvTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT devel)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/qrv/api/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qrv/api COMPONENT devel
  FILES_MATCHING PATTERN "*.h")

install(EXPORT qrvTargets NAMESPACE qrv:: DESTINATION ${QRV_CMAKE_DIR} COMPONENT devel)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/qrvConfig.cmake.in
  ${PROJECT_BINARY_DIR}/qrvConfig.cmake INSTALL_DESTINATION ${QRV_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qrvConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qrvConfig.cmake ${PROJECT_BINARY_DIR}/qrvConfigVersion.cmake
  DESTINATION ${QRV_CMAKE_DIR} COMPONENT devel)

# pkg-config paths relative to the file itself, so that the tree installed
# with another prefix (cmake --install --prefix) still finds itself.
file(RELATIVE_PATH QRV_PC_PREFIX_FROM_PCDIR
     ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" QRV_PC_PREFIX_FROM_PCDIR "${QRV_PC_PREFIX_FROM_PCDIR}")
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(QRV_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(QRV_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/qrv.pc.in ${PROJECT_BINARY_DIR}/qrv.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qrv.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT devel)
