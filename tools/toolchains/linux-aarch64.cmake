# The published wheels for 64-bit ARM Linux.
set(DORED_ZIG_TARGET aarch64-linux-gnu.2.17)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)
