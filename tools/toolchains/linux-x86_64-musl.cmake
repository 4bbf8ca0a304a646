# The published wheels for x86_64 Linux with musl (Alpine and the containers built on it).
set(DORED_ZIG_TARGET x86_64-linux-musl)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)
