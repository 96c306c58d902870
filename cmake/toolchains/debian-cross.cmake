# SPDX-License-Identifier: GPL-3.0-or-later
# What every cross build with a Debian cross compiler (crossbuild-essential-*)
# shares. The architecture's own toolchain file sets, before including this:
#   RELAY_CROSS_TRIPLET   GNU triplet, also the multiarch directory name
#   RELAY_CROSS_QEMU      qemu-user program that runs the target's binaries
#   RELAY_DEB_ARCH        Debian's architecture name, for the packages
#   CMAKE_SYSTEM_PROCESSOR
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_LIBRARY_ARCHITECTURE ${RELAY_CROSS_TRIPLET})

set(CMAKE_C_COMPILER ${RELAY_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${RELAY_CROSS_TRIPLET}-g++)
set(CMAKE_AR ${RELAY_CROSS_TRIPLET}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${RELAY_CROSS_TRIPLET}-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP ${RELAY_CROSS_TRIPLET}-strip CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${RELAY_CROSS_TRIPLET}-objdump CACHE FILEPATH "")

# Libraries and headers come from the target's multiarch directories; the
# build machine's own (/usr/lib/x86_64-linux-gnu) must never be picked up.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_IGNORE_PATH /usr/lib/${CMAKE_HOST_SYSTEM_PROCESSOR}-linux-gnu)

# Run target programs (try_run, tests) through qemu-user, explicitly.
set(CMAKE_CROSSCOMPILING_EMULATOR ${RELAY_CROSS_QEMU} -L /usr/${RELAY_CROSS_TRIPLET})

# Keep glibc the programs' only runtime dependency: no NEEDED entry for a
# library that nothing references, and the few helpers that the C++ runtime
# still wants (on armhf the unwinder's personality routine, which every
# unwind table names) linked in statically.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--as-needed -static-libstdc++ -static-libgcc")
