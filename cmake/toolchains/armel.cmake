# SPDX-License-Identifier: GPL-3.0-or-later
# Cross build for Debian armel (ARMv5TE and later, soft-float EABI: the
# ARMv6 Pi Zero, Zero W and 1) with Debian's cross compiler
# (crossbuild-essential-armel) against the multiarch libraries in
# /usr/lib/arm-linux-gnueabi (e.g. libbcm2835-dev:armel).
set(CMAKE_SYSTEM_PROCESSOR arm)
set(RELAY_CROSS_TRIPLET arm-linux-gnueabi)
set(RELAY_CROSS_QEMU qemu-arm-static)
set(RELAY_DEB_ARCH armel)
# A static build of this ABI needs nothing of the board's userland, so it
# also runs where neither armel nor armhf packages do (Raspberry Pi OS's
# 32-bit ARMv6 hard-float userland).
set(RELAY_BUILD_STATIC ON CACHE BOOL "Also build static relay_bcm2835 and relay_chardev")
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
