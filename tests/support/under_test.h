// SPDX-License-Identifier: GPL-3.0-or-later
// What an end-to-end suite runs, so that the same suite drives this build's
// programs or a cross build under qemu-user: the program comes from an
// environment variable (RELAY_SYSFS_BIN, RELAY_BCM2835_BIN) when it is set,
// and runs behind the command prefix in RELAY_EMULATOR.
#pragma once

#include "posix.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// $variable when set and not empty, else `fallback` (this build's program).
std::string program_under_test(const char *variable, const std::string &fallback);

// $RELAY_EMULATOR split on white space; empty when the program runs directly.
const std::vector<std::string> &emulator();

// The emulator prefix, the program, then its arguments.
std::vector<std::string> command_line(const std::string &program, const std::vector<std::string> &args = {});

// Emulated programs start and step slower: time bounds are stretched by this.
double slowdown();
std::chrono::milliseconds scaled(std::chrono::milliseconds time);

// A fresh directory under the temporary directory, removed with its contents.
using sim::TempDir;

} // namespace testsupport
