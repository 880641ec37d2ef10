set(QRV_WARNING_FLAGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
if(QRV_WERROR)
  list(APPEND QRV_WARNING_FLAGS -Werror)
endif()
target_compile_options(qrv_build_flags INTERFACE ${QRV_WARNING_FLAGS})

# Glob helper: every .cc under the given directories, re-globbed at build time
# so that a new file needs no edit of a CMake list.
function(qrv_glob_sources out)
  set(files)
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cc ${dir}/*.c)
    list(APPEND files ${found})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()
