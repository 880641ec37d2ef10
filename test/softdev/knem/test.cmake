# The tests re-execute themselves with the knem stand-in preloaded
# (common/knem_preload.h), so the program needs the library built.
add_dependencies(${name} softknem)
