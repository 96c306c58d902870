# SPDX-License-Identifier: GPL-3.0-or-later
# Cross build for Debian arm64 with Debian's cross compiler
# (crossbuild-essential-arm64) against the multiarch libraries in
# /usr/lib/aarch64-linux-gnu (e.g. libbcm2835-dev:arm64).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(RELAY_CROSS_TRIPLET aarch64-linux-gnu)
set(RELAY_CROSS_QEMU qemu-aarch64-static)
set(RELAY_DEB_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
