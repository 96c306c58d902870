# SPDX-License-Identifier: GPL-3.0-or-later
# Debian packages, one per program: relay-sysfs, relay-chardev and
# relay-bcm2835, each with its binary in /usr/bin, a systemd unit that is
# installed but neither enabled nor started, and the copyright and
# changelog files Debian wants.
# `cpack` in a build tree (or `cpack --preset <arch>`) makes them.

# Debian's name for the target architecture: the cross toolchain files set
# RELAY_DEB_ARCH, a native build asks dpkg.
if(NOT RELAY_DEB_ARCH)
  execute_process(COMMAND dpkg --print-architecture
    OUTPUT_VARIABLE RELAY_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET)
endif()
set(RELAY_DEB_ARCH "${RELAY_DEB_ARCH}" CACHE STRING "Debian architecture of the packages" FORCE)
set(RELAY_DEB_MAINTAINER "Relay chaser developers <relay-chaser@example.org>"
  CACHE STRING "Maintainer field of the Debian packages")
set(RELAY_SYSTEMD_UNIT_DIR /lib/systemd/system CACHE PATH
  "Where the packages install their systemd units (absolute)")

set(_relay_programs relay_sysfs relay_chardev)
if(RELAY_BUILD_BCM2835)
  list(APPEND _relay_programs relay_bcm2835)
endif()

set(_relay_pkgdir "${CMAKE_CURRENT_BINARY_DIR}/packaging")

# The bcm2835 library is linked statically, so its copyright notice goes
# along; it is taken from the library's own Debian copyright file.
set(_relay_bcm2835_notice "")
set(_relay_bcm2835_copyright /usr/share/doc/libbcm2835-dev/copyright)
if(EXISTS "${_relay_bcm2835_copyright}")
  file(STRINGS "${_relay_bcm2835_copyright}" _lines)
  set(_in_all FALSE)
  foreach(_line IN LISTS _lines)
    if(_line MATCHES "^Files: *\\*$")
      set(_in_all TRUE)
    elseif(_line STREQUAL "")
      set(_in_all FALSE)
    elseif(_in_all AND _line MATCHES "^Copyright: *(.*)$")
      string(APPEND _relay_bcm2835_notice "\n Copyright ${CMAKE_MATCH_1}")
    endif()
  endforeach()
endif()

foreach(_program IN LISTS _relay_programs)
  string(REPLACE "_" "-" _package "${_program}")
  string(TOUPPER "${_program}" _COMPONENT)

  set(PACKAGE "${_package}")
  set(VERSION "${PROJECT_VERSION}")
  set(MAINTAINER "${RELAY_DEB_MAINTAINER}")
  if(_program STREQUAL "relay_bcm2835")
    set(EXTRA_COMMENT "Comment: relay_bcm2835 is statically linked with the bcm2835 library
 (Debian package libbcm2835-dev), GPL-3.${_relay_bcm2835_notice}
")
  else()
    set(EXTRA_COMMENT "")
  endif()
  configure_file(packaging/copyright.in "${_relay_pkgdir}/${_package}/copyright" @ONLY)
  configure_file(packaging/changelog.in "${_relay_pkgdir}/${_package}/changelog" @ONLY)
  configure_file(packaging/${_program}.1 "${_relay_pkgdir}/${_package}/${_program}.1" COPYONLY)
  # gzip -n: no name or time stamp, so the package is reproducible.
  execute_process(
    COMMAND gzip -9nf "${_relay_pkgdir}/${_package}/changelog" "${_relay_pkgdir}/${_package}/${_program}.1"
    COMMAND_ERROR_IS_FATAL ANY)

  install(FILES
      "${_relay_pkgdir}/${_package}/copyright"
      "${_relay_pkgdir}/${_package}/changelog.gz"
    DESTINATION share/doc/${_package}
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
    COMPONENT ${_program})
  install(FILES "${_relay_pkgdir}/${_package}/${_program}.1.gz"
    DESTINATION share/man/man1
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
    COMPONENT ${_program})
  install(FILES packaging/${_program}.service
    DESTINATION "${RELAY_SYSTEMD_UNIT_DIR}"
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
    COMPONENT ${_program})

  set(CPACK_DEBIAN_${_COMPONENT}_PACKAGE_NAME "${_package}")
endforeach()

set(CPACK_DEBIAN_RELAY_SYSFS_DESCRIPTION "eight-channel relay board chaser over the sysfs GPIO class
relay_sysfs exports eight GPIO lines of the kernel's sysfs GPIO class, makes
them outputs at level 1 and chases them low and high again one after another,
one second a step, announcing every write on standard output. SIGINT (also
the stop signal of its systemd unit) unexports the lines and ends it.")
set(CPACK_DEBIAN_RELAY_CHARDEV_DESCRIPTION "relay board chaser over the GPIO character device
relay_chardev requests its GPIO lines through the kernel's character device
(/dev/gpiochipN), by default the eight of the Raspberry Pi relay board found
by their line names, makes them outputs at level 1 and chases them low and
high again one after another, one second a step, announcing every write on
standard output. SIGINT or SIGTERM (the unit stops it with SIGINT) releases
the lines and ends it.")
set(CPACK_DEBIAN_RELAY_BCM2835_DESCRIPTION "eight-channel relay board chaser for the Raspberry Pi GPIO block
relay_bcm2835 drives eight GPIO lines of the Raspberry Pi's Broadcom chip
through the bcm2835 library: it makes them outputs at level 1 and chases them
low and high again one after another, 500 ms a step, until a signal ends it.
It needs root (for /dev/mem) or access to /dev/gpiomem.")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME relay-chaser)
# Empty, or CPack would put the project's summary before each package's own.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGE_VENDOR "Relay chaser developers")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${RELAY_DEB_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}")
set(CPACK_COMPONENTS_ALL ${_relay_programs})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_STRIP_FILES ON)
# The systemd units live outside the prefix.
set(CPACK_WARN_ON_ABSOLUTE_INSTALL_DESTINATION OFF)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${RELAY_DEB_ARCH}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${RELAY_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends from the binaries' real shared-library needs. dpkg-shlibdeps
# finds a cross binary's libc through the foreign libc6 package
# (libc6:armhf, libc6:arm64) and its symbols file.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# No maintainer scripts: the units are installed, never enabled or started.

include(CPack)
