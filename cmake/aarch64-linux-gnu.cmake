# Cross-build for Linux arm64 with Debian's toolchain (g++-aarch64-linux-gnu), e.g.
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# The native tests find GoogleTest and zlib as Debian's arm64 packages (multiarch:
# libgtest-dev:arm64, zlib1g-dev:arm64), and run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(ETFCODEC_AARCH64_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${ETFCODEC_AARCH64_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ETFCODEC_AARCH64_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${ETFCODEC_AARCH64_TRIPLE})

# The cross toolchain's own sysroot, and / for the multiarch packages under
# /usr/lib/aarch64-linux-gnu.
set(CMAKE_FIND_ROOT_PATH /usr/${ETFCODEC_AARCH64_TRIPLE} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/${ETFCODEC_AARCH64_TRIPLE})
