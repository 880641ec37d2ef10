# The tests re-execute themselves with the knem stand-in preloaded (see
# knem_test.cc), so the program needs the library built and its path.
add_dependencies(${name} softknem)
target_compile_definitions(${name} PRIVATE SOFTKNEM_LIBRARY="$<TARGET_FILE:softknem>")
