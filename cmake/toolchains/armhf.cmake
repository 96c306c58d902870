# SPDX-License-Identifier: GPL-3.0-or-later
# Cross build for Debian armhf with Debian's cross compiler
# (crossbuild-essential-armhf) against the multiarch libraries in
# /usr/lib/arm-linux-gnueabihf (e.g. libbcm2835-dev:armhf).
set(CMAKE_SYSTEM_PROCESSOR arm)
set(RELAY_CROSS_TRIPLET arm-linux-gnueabihf)
set(RELAY_CROSS_QEMU qemu-arm-static)
set(RELAY_DEB_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
