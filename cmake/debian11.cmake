# Builds for Debian 11 (bullseye) devices, amd64 or armhf, against a root of
# that release: its C library, and its GCC 10 C++ runtime (headers,
# libstdc++.a, libgcc), compiled by this machine's clang. The binaries then
# need nothing newer than Debian 11 has, and run on every later release.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/debian11.cmake -DTAVOSHM_DEBIAN_ARCH=armhf
#         -DTAVOSHM_DEBIAN_ROOT=/path/to/root ...
# The root holds the packages tools/debian-packages.sh unpacks into it with
# tests/support/debian-root.sh.
#
# Why this way: this machine's GCC 12 links a static C++ runtime that needs
# C library 2.32 (__libc_single_threaded), newer than Debian 11's 2.31; and
# Debian 11's own GCC 10 has no `using enum`, which the region's map uses,
# and its CMake (3.18) is older than this project needs. Clang 14 compiles
# the code against GCC 10's headers and links GCC 10's static runtime.
# What GCC 10's library lacks stays out of the code built here: floating-point
# std::from_chars and std::to_chars (GCC 11), std::format, std::bit_cast; and
# a std::span member of the type it spans does not compile.
set(TAVOSHM_DEBIAN_ARCH "" CACHE STRING "Debian architecture to build for: amd64 or armhf")
set(TAVOSHM_DEBIAN_ROOT "" CACHE PATH "Debian 11 root with the C library's and GCC 10's development packages")
if(NOT TAVOSHM_DEBIAN_ARCH MATCHES "^(amd64|armhf)$" OR NOT EXISTS "${TAVOSHM_DEBIAN_ROOT}/usr/include/stdio.h")
    message(FATAL_ERROR "debian11.cmake needs TAVOSHM_DEBIAN_ARCH (amd64 or armhf) and TAVOSHM_DEBIAN_ROOT, "
                        "a root made by tools/debian-packages.sh")
endif()
# try_compile's projects get the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TAVOSHM_DEBIAN_ARCH TAVOSHM_DEBIAN_ROOT)

set(CMAKE_SYSTEM_NAME Linux)
if(TAVOSHM_DEBIAN_ARCH STREQUAL "armhf")
    set(CMAKE_SYSTEM_PROCESSOR arm)
    set(triplet arm-linux-gnueabihf)
    # Debian's armhf baseline.
    set(target_flags "-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard -mthumb")
else()
    set(CMAKE_SYSTEM_PROCESSOR x86_64)
    set(triplet x86_64-linux-gnu)
    set(target_flags "")
endif()
set(CMAKE_LIBRARY_ARCHITECTURE ${triplet})

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${triplet})
set(CMAKE_CXX_COMPILER_TARGET ${triplet})
set(CMAKE_SYSROOT ${TAVOSHM_DEBIAN_ROOT})
# The root's GCC 10 (headers, crt files, libgcc, libstdc++), not this machine's.
set(gcc_flags "--gcc-toolchain=${TAVOSHM_DEBIAN_ROOT}/usr ${target_flags}")
set(CMAKE_C_FLAGS_INIT "${gcc_flags}")
set(CMAKE_CXX_FLAGS_INIT "${gcc_flags}")
# The machine's binutils for the target (ld, or arm-linux-gnueabihf-ld).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=bfd")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-fuse-ld=bfd")

set(CMAKE_FIND_ROOT_PATH ${TAVOSHM_DEBIAN_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs built here (the tools, run for their man pages) run against the
# root's C library under qemu-user: this machine's own is newer.
if(TAVOSHM_DEBIAN_ARCH STREQUAL "armhf")
    set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L ${TAVOSHM_DEBIAN_ROOT})
else()
    set(CMAKE_CROSSCOMPILING_EMULATOR qemu-x86_64 -L ${TAVOSHM_DEBIAN_ROOT})
endif()
