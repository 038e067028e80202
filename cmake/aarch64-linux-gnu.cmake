# Cross build for 64-bit Arm Linux with Debian's cross toolchain (crossbuild-essential-arm64);
# libraries of the target that the build needs (libcurl, libcrypto) come from Debian's arm64
# packages installed beside the host's (dpkg --add-architecture arm64).
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# The target's programs, the tests among them, run through the emulator without any binfmt
# registration: ctest puts it before each test's command.
find_program(FETRA_QEMU_AARCH64 qemu-aarch64-static)
if(FETRA_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${FETRA_QEMU_AARCH64})
endif()
# Headers, libraries and packages of the target only, never the host's: the cross toolchain's
# root, and the multiarch directories (lib/aarch64-linux-gnu, include/aarch64-linux-gnu) of
# the host's root, which hold nothing else. Programs are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config (FindCURL asks it) reads the target's .pc files alone.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
