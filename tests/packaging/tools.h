// SPDX-License-Identifier: GPL-3.0-or-later
// Running the Debian and binutils tools that the packaging checks rely on,
// and a temporary directory per test.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "text.h"
#include "under_test.h"

namespace packaging {

struct Output {
    int status = -1; // wait status
    std::string out;
    std::string err;
    bool ok() const; // exited with 0
};

// Runs `argv` to the end (killed after `timeout`) and returns what it wrote.
Output run(const std::vector<std::string> &argv, std::chrono::milliseconds timeout = std::chrono::seconds(60));

// What `readelf -h` calls the machine of a Debian architecture.
std::string_view elf_machine(std::string_view deb_arch);

using testsupport::lines;

// The value after `key` (e.g. "Machine:") on the first line that starts
// with it, blanks trimmed; empty when there is none.
std::string field(std::string_view text, std::string_view key);
std::vector<std::string> words(std::string_view text);

using testsupport::TempDir;

// Whatever is left of process group `group` when the test ends (a program
// under qemu outlives a killed runner) goes with it.
struct GroupKiller {
    explicit GroupKiller(pid_t id) : group(id) {}
    ~GroupKiller();
    GroupKiller(const GroupKiller &) = delete;
    GroupKiller &operator=(const GroupKiller &) = delete;
    pid_t group;
};

} // namespace packaging
