# SPDX-License-Identifier: GPL-3.0-or-later
# End-to-end tests of the relay_sysfs program on the simulated class. The
# program under test can be swapped (RELAY_SYSFS_BIN, RELAY_EMULATOR) to run
# a cross build under qemu-user.
add_executable(relay_sysfs_test relay_sysfs_test.cpp)
target_link_libraries(relay_sysfs_test PRIVATE sysfs_sim_testing test_support GTest::gtest_main project_defaults)
target_compile_definitions(relay_sysfs_test PRIVATE RELAY_SYSFS_DEFAULT_BIN="$<TARGET_FILE:relay_sysfs>")
add_dependencies(relay_sysfs_test relay_sysfs)
gtest_discover_tests(relay_sysfs_test DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120 LABELS e2e)
