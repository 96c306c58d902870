// SPDX-License-Identifier: GPL-3.0-or-later
// What the fault and SIGINT campaigns share: how to start the program under
// test, its console lines with their arrival times, the descriptors it holds,
// and its transactions as the simulated class saw them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "child_process.h"
#include "relay_tables.h"
#include "sysfs_sim.h"
#include "trace.h"

namespace campaign {

inline constexpr const auto &relay = sim::sysfs_relay;

inline constexpr std::string_view config_line = "GPIO config\r\n";
inline constexpr std::string_view farewell = "\r\nHandler:exit...\r\n";
std::string chase_line(int line, int level);

// RELAY_SYSFS_BIN (default: the native build), behind RELAY_EMULATOR split on
// spaces.
std::vector<std::string> program_command();
bool emulated();
// Timing bounds widen this much under an emulator.
int slack();

testsupport::Child start_program();

std::int64_t now_us();
// For a campaign that aims a signal at a moment of its own choosing.
void sleep_until_us(std::int64_t when_us);

// A complete console line ("...\n") and the arrival time of its last byte.
struct ConsoleLine {
    std::int64_t time_us = 0;
    std::string text;
};
std::vector<ConsoleLine> console_lines(const std::vector<testsupport::Chunk> &chunks);

// Targets of the descriptors of `pid` that lead into the simulated class,
// wherever it is seen from.
std::vector<std::string> class_descriptors(pid_t pid, const sim::sysfs::Simulator &simulator);

// One transaction step of the program: an open, write or close of a file of
// the class, with the bytes of a write.
struct Step {
    std::string file;
    std::string op;
    std::string data;
    bool operator==(const Step &) const = default;
};
std::ostream &operator<<(std::ostream &out, const Step &step);

// The program's steps in the trace (the console file is not the program's
// business with the class).
std::vector<Step> steps_of(const std::vector<sim::TraceEvent> &trace);

} // namespace campaign
