// SPDX-License-Identifier: GPL-3.0-or-later
// The two runs of the bench. Both start every contestant at once, so that
// each sees the same machine over the same seconds: one long chase that
// gives pacing, CPU and memory over a common window, then rounds of SIGINT
// at random moments for the time to exit.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "contestant.h"
#include "measure.h"

namespace bench {

enum class Role { program, floor, shell, sleeper };

struct Entry {
    std::string name;
    Role role = Role::program;
    std::optional<ClassKind> kind; // the sysfs contestants'
    std::vector<std::string> argv;
    std::int64_t nominal_us = 1'000'000;
    bool twin = false; // a second, identical floor
};

struct Paths {
    std::string sysfs;
    std::string bcm2835;
    std::string bcm2835_sim;
    std::string baseline;
    std::string floor;
    std::string sleeper;
};

struct Figures {
    Entry entry;
    std::string step_source;
    Stats interval_error_us;
    Drift drift;
    double cpu_per_step_us = 0;
    int window_steps = 0;
    std::int64_t peak_kib = -1;
    std::optional<Stats> exit_us;
    std::optional<Stats> unexport_us;
};

// Chase steps counted in the common CPU window: from the middle of the pause
// after the second step to the middle of the pause after this one.
constexpr int window_end_step = 18;

// The sysfs contestants of the long run, in report order; the floor comes
// twice so that the report shows how far two identical programs differ.
std::vector<Entry> sysfs_entries(const Paths &paths);

// Runs every sysfs contestant, relay_bcm2835 (under its runner) and the
// sleeper at once; figures in the order of sysfs_entries, then
// relay_bcm2835, then the sleeper. Traces go to `scratch`.
std::vector<Figures> long_run(const Paths &paths, const std::filesystem::path &scratch);

// `rounds` times: every contestant with a SIGINT handler (programs, first
// floors, shells) started at once, each sent SIGINT at a random moment of
// its first chase second. Fills exit_us (and, on the simulated class,
// unexport_us) of the matching figures.
void sigint_rounds(std::vector<Figures> &figures, int rounds, std::mt19937_64 &random);

} // namespace bench
