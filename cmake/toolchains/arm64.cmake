# SPDX-License-Identifier: GPL-3.0-or-later
# Cross build for Debian arm64 with Debian's cross compiler
# (crossbuild-essential-arm64) against the multiarch libraries in
# /usr/lib/aarch64-linux-gnu (e.g. libbcm2835-dev:arm64).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_AR aarch64-linux-gnu-ar CACHE FILEPATH "")
set(CMAKE_RANLIB aarch64-linux-gnu-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP aarch64-linux-gnu-strip CACHE FILEPATH "")
set(CMAKE_OBJDUMP aarch64-linux-gnu-objdump CACHE FILEPATH "")

# Libraries and headers come from the target's multiarch directories; the
# build machine's own (/usr/lib/x86_64-linux-gnu) must never be picked up.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_IGNORE_PATH /usr/lib/${CMAKE_HOST_SYSTEM_PROCESSOR}-linux-gnu)

# Run target programs (try_run, tests) through qemu-user, explicitly.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L /usr/aarch64-linux-gnu)

# Keep glibc the programs' only runtime dependency: no NEEDED entry for a
# library that nothing references, and the few helpers that the C++ runtime
# still wants (on armhf the unwinder's personality routine, which every
# unwind table names) linked in statically.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--as-needed -static-libstdc++ -static-libgcc")

# Debian's architecture name, for the packages.
set(RELAY_DEB_ARCH arm64)
