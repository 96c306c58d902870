# SPDX-License-Identifier: GPL-3.0-or-later
# What each program installs beside its binary: its manual page and systemd
# unit, and relay_chardev's settings for its service. debian/ makes one
# package of each program from this (dpkg-buildpackage; scripts/build-cross
# for the boards); the units are installed there, neither enabled nor
# started.
include(GNUInstallDirs)

# Debian's name for the target architecture: debian/rules and the cross
# toolchain files set RELAY_DEB_ARCH, a native build asks dpkg. The tests
# of the packages and of the cross trees read it.
if(NOT RELAY_DEB_ARCH)
  execute_process(COMMAND dpkg --print-architecture
    OUTPUT_VARIABLE RELAY_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET)
endif()
set(RELAY_DEB_ARCH "${RELAY_DEB_ARCH}" CACHE STRING "Debian architecture of the packages" FORCE)
set(RELAY_SYSTEMD_UNIT_DIR /usr/lib/systemd/system CACHE PATH
  "Where the systemd units are installed (absolute)")

set(_relay_programs relay_sysfs relay_chardev)
if(RELAY_BUILD_BCM2835)
  list(APPEND _relay_programs relay_bcm2835)
endif()

foreach(_program IN LISTS _relay_programs)
  install(FILES packaging/${_program}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${_program})
  install(FILES packaging/${_program}.service DESTINATION "${RELAY_SYSTEMD_UNIT_DIR}" COMPONENT ${_program})
endforeach()
# The unit reads it; with the prefix /usr it is /etc/default/relay-chardev.
install(FILES packaging/relay-chardev.default DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default
  RENAME relay-chardev COMPONENT relay_chardev)
