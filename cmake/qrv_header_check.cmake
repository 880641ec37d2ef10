# Every public header compiles on its own, as C and as C++, with nothing but
# libqrv's public include directory: one tiny source per header and language,
# built with the rest of the project.
file(GLOB QRV_PUBLIC_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/qrv/api/*.h)
set(_qrv_header_sources)
foreach(header IN LISTS QRV_PUBLIC_HEADERS)
  get_filename_component(base ${header} NAME_WE)
  foreach(ext c cc)
    set(src ${PROJECT_BINARY_DIR}/header_check/${base}_alone.${ext})
    file(CONFIGURE OUTPUT ${src} CONTENT "#include <qrv/api/${base}.h>\n")
    list(APPEND _qrv_header_sources ${src})
  endforeach()
endforeach()

add_library(qrv_header_check OBJECT ${_qrv_header_sources})
# Only the public include directory: not the source root of the project.
set_target_properties(qrv_header_check PROPERTIES INCLUDE_DIRECTORIES "")
target_include_directories(qrv_header_check PRIVATE ${PROJECT_BINARY_DIR}/include)
# As strict as a user's build may be, in the oldest standards the headers
# promise (errors with QRV_WERROR, like every warning).
set_target_properties(qrv_header_check PROPERTIES C_STANDARD 99 C_EXTENSIONS OFF
                                                  CXX_STANDARD 11 CXX_EXTENSIONS OFF)
target_compile_options(qrv_header_check PRIVATE -pedantic)
