# SPDX-License-Identifier: GPL-3.0-or-later
# The cross build trees (scripts/build-cross) whose programs the native
# build's tests run under qemu-user. For each usable tree this defines
#   RELAY_CROSS_ARCHES                  Debian architectures found
#   RELAY_CROSS_<arch>_DIR              the build tree
#   RELAY_CROSS_<arch>_SYSFS_BIN        relay_sysfs
#   RELAY_CROSS_<arch>_CHARDEV_BIN      relay_chardev
#   RELAY_CROSS_<arch>_BCM2835_BIN      relay_bcm2835, if the tree builds it
#   RELAY_CROSS_<arch>_EMULATOR         qemu-user command prefix (a list)
#   RELAY_CROSS_<arch>_TRIPLET          GNU triplet (the qemu -L prefix)
#   RELAY_CROSS_<arch>_STATIC_TARBALL   the static builds' tarball, if the
#                                       tree builds them (RELAY_BUILD_STATIC)
# A tree is found again at every configure; building it later needs a
# re-configure of the native tree. Included by every directory that needs
# the variables (they are directory-scoped); it reports once.
get_property(_cross_reported GLOBAL PROPERTY RELAY_CROSS_REPORTED)
set_property(GLOBAL PROPERTY RELAY_CROSS_REPORTED TRUE)
macro(_cross_report kind text)
  if(NOT _cross_reported)
    message(${kind} "${text}")
  endif()
endmacro()

set(_cross_default
  "${PROJECT_SOURCE_DIR}/build/packages/armel;${PROJECT_SOURCE_DIR}/build/packages/armhf;${PROJECT_SOURCE_DIR}/build/packages/arm64")
set(RELAY_CROSS_BUILD_DIRS "${_cross_default}"
  CACHE STRING "Cross build trees (from scripts/build-cross) to test under qemu-user")
# The presets' trees were once build-cross's; now the demo's, without packages.
if(RELAY_CROSS_BUILD_DIRS MATCHES "^(${PROJECT_SOURCE_DIR}/build/armel;)?${PROJECT_SOURCE_DIR}/build/armhf;${PROJECT_SOURCE_DIR}/build/arm64$")
  set_property(CACHE RELAY_CROSS_BUILD_DIRS PROPERTY VALUE "${_cross_default}")
endif()

set(RELAY_CROSS_ARCHES "")
foreach(_dir IN LISTS RELAY_CROSS_BUILD_DIRS)
  if(NOT EXISTS "${_dir}/CMakeCache.txt")
    _cross_report(STATUS "Cross build tree ${_dir}: not there (scripts/build-cross makes it)")
    continue()
  endif()
  load_cache("${_dir}" READ_WITH_PREFIX _cross_ RELAY_DEB_ARCH RELAY_BUILD_BCM2835 RELAY_BUILD_STATIC)
  set(_arch "${_cross_RELAY_DEB_ARCH}")
  if(_arch STREQUAL "armel")
    set(_qemu qemu-arm-static)
    set(_triplet arm-linux-gnueabi)
  elseif(_arch STREQUAL "armhf")
    set(_qemu qemu-arm-static)
    set(_triplet arm-linux-gnueabihf)
  elseif(_arch STREQUAL "arm64")
    set(_qemu qemu-aarch64-static)
    set(_triplet aarch64-linux-gnu)
  else()
    _cross_report(WARNING "Cross build tree ${_dir}: unknown architecture '${_arch}', not tested")
    continue()
  endif()
  # The tests are named by architecture: one tree of each.
  if(_arch IN_LIST RELAY_CROSS_ARCHES)
    _cross_report(WARNING "Cross build tree ${_dir}: a second ${_arch} tree, not tested (${RELAY_CROSS_${_arch}_DIR} is)")
    continue()
  endif()
  # Called explicitly, never through binfmt, so a missing binfmt
  # registration cannot hide behind a native run.
  find_program(RELAY_QEMU_${_arch} ${_qemu})
  if(NOT RELAY_QEMU_${_arch})
    _cross_report(WARNING "Cross build tree ${_dir}: ${_qemu} not found (qemu-user-static), not tested")
    continue()
  endif()
  list(APPEND RELAY_CROSS_ARCHES ${_arch})
  set(RELAY_CROSS_${_arch}_DIR "${_dir}")
  set(RELAY_CROSS_${_arch}_TRIPLET ${_triplet})
  set(RELAY_CROSS_${_arch}_EMULATOR "${RELAY_QEMU_${_arch}};-L;/usr/${_triplet}")
  # Not checked for existence: a tree that is configured but not built
  # should fail its tests, not drop them.
  set(RELAY_CROSS_${_arch}_SYSFS_BIN "${_dir}/relay_sysfs/relay_sysfs")
  set(RELAY_CROSS_${_arch}_CHARDEV_BIN "${_dir}/relay_chardev/relay_chardev")
  if(_cross_RELAY_BUILD_BCM2835)
    set(RELAY_CROSS_${_arch}_BCM2835_BIN "${_dir}/relay_bcm2835/relay_bcm2835")
  else()
    set(RELAY_CROSS_${_arch}_BCM2835_BIN "")
  endif()
  # The name scripts/build-cross gives it.
  if(_cross_RELAY_BUILD_STATIC)
    set(RELAY_CROSS_${_arch}_STATIC_TARBALL "${_dir}/relay-chaser-${PROJECT_VERSION}-${_arch}-static.tar.gz")
  else()
    set(RELAY_CROSS_${_arch}_STATIC_TARBALL "")
  endif()
  _cross_report(STATUS "Cross build tree ${_dir}: ${_arch}, tested under ${RELAY_QEMU_${_arch}}")
endforeach()
