# Flags of the project's own targets. They are set for the whole source tree
# (directory scope), so every library, program and test of the project gets
# them and none of them reaches the installed package: a user's build sees
# only libqrv's public include directory.

# Internal headers are included from the source root; the generated
# configuration header lives in the build tree.
include_directories(${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)

add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # The verbs header's ibv_reg_mr macro ORs two of its own enumerations,
  # which clang flags in C++20 wherever the macro is expanded.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-deprecated-enum-enum-conversion>)
  # valgrind (3.19) cannot read the DWARF 5 forms clang writes by default.
  add_compile_options(-gdwarf-4)
endif()
# Errors only where the project asks for them (scripts/build, CI): another
# compiler or optimisation level finds new warnings, which must not break a
# user's build.
if(QRV_WERROR)
  add_compile_options(-Werror)
endif()

if(QRV_SANITIZE AND QRV_TSAN)
  message(FATAL_ERROR "QRV_SANITIZE and QRV_TSAN exclude each other")
endif()
if(QRV_SANITIZE)
  set(QRV_SAN_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_compile_options(${QRV_SAN_FLAGS})
  add_link_options(${QRV_SAN_FLAGS})
endif()
if(QRV_TSAN)
  add_compile_options(-fsanitize=thread)
  add_link_options(-fsanitize=thread)
endif()

# Targets that name this keep configuring; the flags above reach them anyway.
add_library(qrv_build_flags INTERFACE)
