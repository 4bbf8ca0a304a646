# Windows, only to show that configuring refuses it.
set(DORED_ZIG_TARGET x86_64-windows-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)
