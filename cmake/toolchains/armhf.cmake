# SPDX-License-Identifier: GPL-3.0-or-later
# Cross build for Debian armhf with Debian's cross compiler
# (crossbuild-essential-armhf) against the multiarch libraries in
# /usr/lib/arm-linux-gnueabihf (e.g. libbcm2835-dev:armhf).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_AR arm-linux-gnueabihf-ar CACHE FILEPATH "")
set(CMAKE_RANLIB arm-linux-gnueabihf-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP arm-linux-gnueabihf-strip CACHE FILEPATH "")
set(CMAKE_OBJDUMP arm-linux-gnueabihf-objdump CACHE FILEPATH "")

# Libraries and headers come from the target's multiarch directories; the
# build machine's own (/usr/lib/x86_64-linux-gnu) must never be picked up.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_IGNORE_PATH /usr/lib/${CMAKE_HOST_SYSTEM_PROCESSOR}-linux-gnu)

# Run target programs (try_run, tests) through qemu-user, explicitly.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static -L /usr/arm-linux-gnueabihf)

# Keep glibc the programs' only runtime dependency: no NEEDED entry for a
# library that nothing references, and the few helpers that the C++ runtime
# still wants (on armhf the unwinder's personality routine, which every
# unwind table names) linked in statically.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--as-needed -static-libstdc++ -static-libgcc")

# Debian's architecture name, for the packages.
set(RELAY_DEB_ARCH armhf)
