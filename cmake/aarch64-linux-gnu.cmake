# The toolchain of the AArch64 kit: Debian's cross compiler
# (g++-aarch64-linux-gnu) and the arm64 libraries of the multiarch tree
# (libdeflate-dev:arm64, zlib1g-dev:arm64, after dpkg --add-architecture
# arm64). cmake/aarch64-kit.cmake builds the kit with it when QN_AARCH64
# asks for it. A build of the whole tree with it by hand runs its own
# qn-prelink and qn-pack, so it needs an emulator registered with
# binfmt_misc (qemu-user-static):
#   cmake -S . -B build-aarch64 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DQN_TESTS=OFF
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_ASM_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# Libraries and headers of the target only: the build machine's own
# (/usr/lib/x86_64-linux-gnu) must never be taken for them.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /usr)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
