// SPDX-License-Identifier: GPL-3.0-or-later
// One boot of an emulated board for a test, and how to read what it left:
// the runs' reports, the GPIO block's writes and the report port's lines,
// both stamped by qemu, so that each run's writes can be told apart.
#pragma once

#include "board.h"
#include "board_trace.h"
#include "guest.h"
#include "posix.h"

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pitest {

constexpr std::uint32_t gpset0 = 0x1c;
constexpr std::uint32_t gpclr0 = 0x28;

struct Booted {
    kerneltest::BootResult result;
    std::vector<RegisterWrite> writes;
    std::vector<PortLine> port;
    std::string trace_log;
    std::string machine;
    std::string version; // the kernel's
    int stalls = 0;      // boots given up as stalled before this one
};

struct Scenario {
    const Board *board = nullptr;
    MachineOptions options;
    std::vector<kerneltest::GuestProgram> programs;
    std::vector<kerneltest::GuestRun> runs;
    bool modules = false; // memgpio.ko and gpiomem.ko, built for the board's kernel
    const KernelLine *line = &linux_6_1();
};

// An ARM build of a program.
struct Program {
    std::string_view arch;
    const char *host; // its path on this machine
    std::string_view triplet;
};

// What the tier checks on a board.
enum class Check {
    bcm2835_root,    // relay_bcm2835 as root through /dev/mem
    bcm2835_refused, // its failed starts, and a gpio user through /dev/gpiomem
    chardev,         // relay_chardev by line name, --lines, SIGINT
    driver_chain,    // the sysfs class's steps down to the GPIO block
    sysfs_numbers,   // relay_sysfs's fixed line numbers on the board's own chip
    simulated_block, // sim/bcm2835 held to the board
    armv7_on_armv6,  // the armhf builds on an ARMv6 board: SIGILL
    static_builds,   // the static armel builds, with no userland of the board's
};

// One cell of the tier's table: a check of a program build on a board with
// a kernel line. A cell that cannot run says why.
struct Cell {
    const Board &(*board)();
    const KernelLine &(*line)();
    Check check;
    std::string_view arch; // the program build's, or the one the check runs first
    std::string_view cannot = {};
};
const std::vector<Cell> &cells();
std::vector<Cell> cells_of(Check check);        // the cells that run
void PrintTo(const Cell &c, std::ostream *out); // "raspi3b 6.12 arm64"
std::string cell_name(const Cell &c);           // "raspi3b_6_12_arm64"

// How a chase kept time, from the host times of its steps (as qemu stamps
// them) and the step it was given.
struct Pacing {
    double boot_to_first_step_s = 0;
    double median_ms = 0;
    double min_ms = 0;
    double max_ms = 0;
    double behind_ms = 0; // the last step against the first one's schedule
    std::size_t intervals = 0;
};
Pacing pacing_of(const Booted &booted, const std::vector<std::int64_t> &step_times_us, double step_ms);

// Boots the scenario with qemu's write trace on; `work` holds the host's
// scratch (kept when a test fails). A board whose guest can stall is booted
// again, a few times at most; each stall, and a kernel that ran in place
// of one the archive did not serve, is said on standard output.
Booted boot(const Scenario &scenario, const sim::TempDir &work);

// The same, or nothing and in `skip` why the board cannot boot here
// (kerneltest::Unavailable), for a test to skip.
std::optional<Booted> boot_here(const Scenario &scenario, const sim::TempDir &work, std::string &skip);

// For the running test: the boot, or nothing when the board cannot boot
// here (the test is skipped, saying why) or the guest stopped before its
// last run (a failure, with the console).
std::optional<Booted> boot_for_test(const Scenario &scenario, const sim::TempDir &work);

// The host times at which the guest began and reported a run.
struct Window {
    std::int64_t begin_us = 0;
    std::int64_t end_us = 0;
};
std::optional<Window> window(const Booted &booted, const std::string &name);

std::vector<RegisterWrite> writes_in(const Booted &booted, const Window &w);

// GPFSEL0..5 as the writes before `until_us` left them (0 from reset).
std::array<std::uint32_t, 6> fsel_before(const Booted &booted, std::int64_t until_us);

std::string describe(const RegisterWrite &w); // "+0x1c = 0x00000020"

// The levels of some lines, one character each in the order given: '0',
// '1', or '-' while the line is not an output.
using Levels = std::string;

// The states the decoded trace shows for `pins` within the window, each
// differing from the one before, preceded by the state at its start
// (also returned in `before`).
std::vector<Levels> decoded_levels(const Booted &booted, std::span<const unsigned> pins, const Window &w,
                                   Levels &before);

} // namespace pitest
