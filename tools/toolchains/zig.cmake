# zig's clang, through tools/zig-cxx, compiling for DORED_ZIG_TARGET (zig's arch-os-abi, with the
# oldest glibc for Linux, or musl), which the toolchain file of each target sets before including
# this one. zig links its C++ runtime into the modules and binds every glibc symbol at that
# version, so a wheel loads on any distribution with that glibc or newer. A target other than
# this machine (another processor, system or C library: this machine's is glibc) is a cross
# build; this machine's own stays a native one.
string(REPLACE "-" ";" dored_zig_words "${DORED_ZIG_TARGET}")
list(GET dored_zig_words 0 dored_zig_arch)
list(GET dored_zig_words 1 dored_zig_os)
set(dored_zig_libc gnu)
list(LENGTH dored_zig_words dored_zig_length)
if(dored_zig_length GREATER 2)
    list(GET dored_zig_words 2 dored_zig_libc)
    string(REGEX REPLACE "[.].*$" "" dored_zig_libc "${dored_zig_libc}")
endif()
# zig's operating system names and CMake's.
set(dored_zig_systems linux=Linux macos=Darwin windows=Windows)
list(FILTER dored_zig_systems INCLUDE REGEX "^${dored_zig_os}=")
string(REGEX REPLACE "^.*=" "" dored_zig_system "${dored_zig_systems}")
if(NOT dored_zig_system)
    message(FATAL_ERROR "no CMake system name for zig's operating system '${dored_zig_os}'")
endif()
if(NOT (dored_zig_system STREQUAL CMAKE_HOST_SYSTEM_NAME
        AND dored_zig_arch STREQUAL CMAKE_HOST_SYSTEM_PROCESSOR AND dored_zig_libc STREQUAL gnu))
    set(CMAKE_SYSTEM_NAME ${dored_zig_system})
    set(CMAKE_SYSTEM_PROCESSOR ${dored_zig_arch})
endif()

set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/../zig-cxx)
set(CMAKE_CXX_COMPILER_TARGET ${DORED_ZIG_TARGET})
# zig's linker binds every symbol at load by default; lazy binding, as with the system compiler,
# lets an interpreter of another version reach the module's own version check.
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-Wl,-z,lazy")
# zig links a module for musl to a C library it names plain libc.so; musl systems install theirs
# as libc.musl-<arch>.so.1, the name auditwheel's musllinux policies allow (given libc.so, it
# would copy the build machine's musl into the wheel). Each module is renamed so after linking
# (python/CMakeLists.txt); musl's loader takes any libc.* name for itself.
if(dored_zig_libc STREQUAL musl)
    set(DORED_LIBC_RENAME libc.so libc.musl-${dored_zig_arch}.so.1)
endif()
