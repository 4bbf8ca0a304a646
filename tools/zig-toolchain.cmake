# The published wheel's toolchain: zig's clang through tools/zig-cxx (glibc 2.17, libc++ inside
# the module). zig's linker binds every symbol at load by default; lazy binding, as with the
# system compiler, lets an interpreter of another version reach the module's own version check.
set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/zig-cxx)
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-Wl,-z,lazy")
