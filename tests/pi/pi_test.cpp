// SPDX-License-Identifier: GPL-3.0-or-later
// The ARM builds on the emulated boards, judged from QEMU's trace of the
// GPIO block: every register write, with its time, from reset on.
#include "board_run.h"

#include "child_process.h"
#include "eventually.h"
#include "exit_status.h"
#include "gpio_block.h"
#include "posix.h"
#include "relay_tables.h"
#include "trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <sstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <signal.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pitest::Booted;
using pitest::Cell;
using pitest::Check;
using pitest::describe;
using pitest::fsel_before;
using pitest::gpclr0;
using pitest::gpset0;
using pitest::Levels;
using pitest::Pacing;
using pitest::Program;
using pitest::RegisterWrite;
using pitest::Scenario;
using pitest::window;
using pitest::writes_in;

constexpr auto relay_pins = sim::bcm2835_relay;
constexpr std::int64_t step_us = 500'000;
// How long each chase runs: about 15 steps, at least 10 on a busy 2-core machine.
constexpr std::string_view chase_seconds = "8";

constexpr Program armhf{"armhf", RELAY_BCM2835_ARMHF_BIN, "arm-linux-gnueabihf"};
constexpr Program arm64{"arm64", RELAY_BCM2835_ARM64_BIN, "aarch64-linux-gnu"};
constexpr Program armel{"armel", RELAY_BCM2835_ARMEL_BIN, "arm-linux-gnueabi"};
constexpr std::string_view no_armel = "no armel cross build (scripts/build-cross makes build/armel)";

kerneltest::GuestProgram guest_program(const Program &program)
{
    return {program.host, "relay_bcm2835_" + std::string(program.arch), std::string(program.triplet)};
}

std::string guest_path(const Program &program) { return "/bin/relay_bcm2835_" + std::string(program.arch); }

const Program &build(std::string_view arch) { return arch == "arm64" ? arm64 : arch == "armel" ? armel : armhf; }

std::string test_name(const ::testing::TestParamInfo<Cell> &param_info) { return pitest::cell_name(param_info.param); }

// The writes that relay_bcm2835 must make, given the GPFSEL words as it
// finds them: for each pin in table order a read-modify-write of its
// GPFSEL word (output, every other pin's bits kept) and a SET; then the
// chase, a CLR for each pin in order, a SET for each, and again.
std::vector<RegisterWrite> expected_writes(std::array<std::uint32_t, 6> fsel, std::size_t count)
{
    std::vector<RegisterWrite> expected;
    for (const unsigned pin : relay_pins) {
        std::uint32_t &word = fsel[pin / 10];
        const unsigned shift = 3 * (pin % 10);
        word = (word & ~(7U << shift)) | (1U << shift);
        expected.push_back({0, pin / 10 * 4, word});
        expected.push_back({0, gpset0, 1U << pin});
    }
    for (std::size_t step = 0; expected.size() < count; ++step) {
        const bool low = step / relay_pins.size() % 2 == 0;
        expected.push_back({0, low ? gpclr0 : gpset0, 1U << relay_pins[step % relay_pins.size()]});
    }
    expected.resize(count);
    return expected;
}

// The states the eight lines must pass through, one line changing at a
// time, for a chase of `steps` steps. `before` is the state the program
// finds (the board's boot may have made some of them outputs already).
std::vector<Levels> expected_levels(const Levels &before, std::size_t steps)
{
    std::vector<Levels> states = {before};
    const auto change = [&](std::size_t i, char level) {
        Levels next = states.back();
        next[i] = level;
        if (next != states.back())
            states.push_back(next);
    };
    for (std::size_t i = 0; i < relay_pins.size(); ++i) {
        if (states.back()[i] == '-')
            change(i, '0'); // an input becomes an output at its latch, 0 since reset
        change(i, '1');
    }
    for (std::size_t step = 0; step < steps; ++step)
        change(step % relay_pins.size(), step / relay_pins.size() % 2 == 0 ? '0' : '1');
    return states;
}

// Checks one chase run of relay_bcm2835 in a boot: console, writes, levels,
// pacing. Returns the pacing figures.
Pacing check_chase(const Booted &booted, const std::string &name, const std::string &program)
{
    Pacing pacing;
    const auto run = booted.result.runs.find(name);
    if (run == booted.result.runs.end()) {
        ADD_FAILURE() << "no report of " << name;
        return pacing;
    }
    EXPECT_EQ(run->second.out, "bcm2835 init success\r\n") << run->second.err;
    EXPECT_EQ(run->second.status, 143) << "ended by timeout's SIGTERM, " << run->second.err;
    const auto w = window(booted, name);
    if (!w) {
        ADD_FAILURE() << "the report port's marks of " << name << " are not in qemu's trace";
        return pacing;
    }

    // Every write, in order, and no other register.
    const std::vector<RegisterWrite> writes = writes_in(booted, *w);
    EXPECT_GE(writes.size(), 16U + 10U) << "set-up and at least ten chase steps";
    const std::vector<RegisterWrite> expected = expected_writes(fsel_before(booted, w->begin_us), writes.size());
    for (std::size_t i = 0; i < writes.size(); ++i)
        if (writes[i].offset != expected[i].offset || writes[i].value != expected[i].value) {
            ADD_FAILURE() << name << ": write " << i << " is " << describe(writes[i]) << ", expected "
                          << describe(expected[i]);
            break;
        }

    // The levels of all eight lines through the set-up burst and the chase.
    Levels before;
    const std::vector<Levels> seen = pitest::decoded_levels(booted, relay_pins, *w, before);
    const std::size_t steps = writes.size() > 16 ? writes.size() - 16 : 0;
    const std::vector<Levels> want = expected_levels(before, steps);
    EXPECT_EQ(seen, want) << "lines 5,6,13,16,19,20,21,26 before the run: " << before;

    // Pacing: the chase writes are 500 ms apart, give or take TCG's
    // jitter; the set-up is one burst.
    if (writes.size() < 18)
        return pacing;
    EXPECT_LT(writes[16].time_us - writes[0].time_us, 50'000) << "set-up to first step";
    std::vector<std::int64_t> step_times;
    for (std::size_t i = 16; i < writes.size(); ++i)
        step_times.push_back(writes[i].time_us);
    pacing = pitest::pacing_of(booted, step_times, step_us / 1000.0);
    EXPECT_GE(pacing.min_ms, step_us / 1000.0 - 2.0);
    // A host busy with other boards can hold one write back by a good part
    // of a step; the median holds the pace.
    EXPECT_LT(pacing.max_ms, step_us / 1000.0 + 250.0);
    EXPECT_NEAR(pacing.median_ms, step_us / 1000.0, 10.0);
    std::printf(
        "%s, %s on %s with %s: boot to first chase step %.2f s; step median %.3f ms, min %.3f, max %.3f over "
        "%zu; set-up writes %zu\n",
        name.c_str(), program.c_str(), booted.machine.c_str(), booted.version.c_str(), pacing.boot_to_first_step_s,
        pacing.median_ms, pacing.min_ms, pacing.max_ms, pacing.intervals, std::min<std::size_t>(writes.size(), 16));
    return pacing;
}

kerneltest::GuestRun chase_run(const std::string &name, std::vector<std::string> command)
{
    kerneltest::GuestRun run{name, {"timeout", "-s", "TERM", std::string(chase_seconds)}};
    run.argv.insert(run.argv.end(), command.begin(), command.end());
    return run;
}

// Boots the cell's board and kernel with relay_bcm2835 run as root, or says
// in `skip` why that board cannot boot here.
std::optional<Booted> boot_relay(const Cell &c, const Program &program, const sim::TempDir &work, std::string &skip)
{
    Scenario s{&c.board(), {}, {guest_program(program)}, {chase_run("relay", {guest_path(program)})}};
    s.line = &c.line();
    return pitest::boot_here(s, work, skip);
}

void record(const std::string &key, double value) { ::testing::Test::RecordProperty(key, std::to_string(value)); }

class RootDevMem : public ::testing::TestWithParam<Cell> {};

// As root through /dev/mem, which iomem=relaxed opens to the peripherals
// that drivers hold.
TEST_P(RootDevMem, ChasesWithEveryWriteInOrder)
{
    const Cell &c = GetParam();
    const Program &program = build(c.arch);
    if (!*program.host)
        GTEST_SKIP() << no_armel;
    sim::TempDir work("pi-root");
    std::string skip;
    const std::optional<Booted> booted_here = boot_relay(c, program, work, skip);
    if (!booted_here)
        GTEST_SKIP() << skip;
    const Booted &booted = *booted_here;
    ASSERT_TRUE(booted.result.finished) << booted.result.console;
    const Pacing pacing = check_chase(booted, "relay", std::string(program.arch));
    record("boot_to_first_step_s", pacing.boot_to_first_step_s);
    record("step_median_ms", pacing.median_ms);
    record("step_max_ms", pacing.max_ms);
    record("stalls", booted.stalls);
}

INSTANTIATE_TEST_SUITE_P(Boards, RootDevMem, ::testing::ValuesIn(pitest::cells_of(Check::bcm2835_root)), test_name);

class Refused : public ::testing::TestWithParam<Cell> {};

// Without iomem=relaxed the kernel refuses root the peripheral window; a
// user outside the gpio group may not open /dev/gpiomem; a user in it
// chases through gpiomem.ko's mapping.
TEST_P(Refused, WithoutAccessAndThroughGpiomem)
{
    const Cell &c = GetParam();
    const pitest::Board &board = c.board();
    std::vector<const Program *> programs = {c.arch == "armel" ? &armel : &armhf};
    if (c.arch == "arm64") // an arm64 kernel runs both builds
        programs.push_back(&arm64);
    if (!*programs.front()->host)
        GTEST_SKIP() << no_armel;
    Scenario s{&board, {}, {}, {}, true, &c.line()};
    s.options.iomem_relaxed = false;
    s.options.before_runs = "insmod /gpiomem.ko && chgrp gpio /dev/gpiomem";
    for (const Program *p : programs) {
        s.programs.push_back(guest_program(*p));
        const std::string arch(p->arch);
        s.runs.push_back({"root-" + arch, {guest_path(*p)}});
        s.runs.push_back({"guest-" + arch, {"start-stop-daemon", "-S", "-c", "guest", "-x", guest_path(*p)}});
    }
    const Program &user = *programs.back();
    s.runs.push_back(chase_run("pi", {"start-stop-daemon", "-S", "-c", "pi", "-x", guest_path(user)}));
    s.runs.push_back({"devices", {"ls", "-ln", "/dev/gpiomem"}});
    sim::TempDir work("pi-refused");
    std::string skip;
    const std::optional<Booted> booted_here = pitest::boot_here(s, work, skip);
    if (!booted_here)
        GTEST_SKIP() << skip;
    const Booted &booted = *booted_here;
    ASSERT_TRUE(booted.result.finished) << booted.result.console;

    for (const Program *p : programs)
        for (const std::string who : {"root-", "guest-"}) {
            const std::string name = who + std::string(p->arch);
            SCOPED_TRACE(name);
            const auto run = booted.result.runs.find(name);
            ASSERT_NE(run, booted.result.runs.end());
            EXPECT_EQ(run->second.out, "bcm2835 init failed !\r\n");
            EXPECT_EQ(run->second.status, 1) << run->second.err;
            EXPECT_NE(run->second.err.find(who == "root-" ? "Operation not permitted" : "Permission denied"),
                      std::string::npos)
                << run->second.err;
            const auto w = window(booted, name);
            ASSERT_TRUE(w);
            EXPECT_TRUE(writes_in(booted, *w).empty()) << "no register is written";
        }
    EXPECT_NE(booted.result.runs.at("devices").out.find("crw-rw----    1 0        997"), std::string::npos)
        << booted.result.runs.at("devices").out;
    const Pacing pacing = check_chase(booted, "pi", std::string(user.arch));
    record("gpiomem_step_median_ms", pacing.median_ms);
}

INSTANTIATE_TEST_SUITE_P(Boards, Refused, ::testing::ValuesIn(pitest::cells_of(Check::bcm2835_refused)), test_name);

std::vector<std::string> relay_events(const std::vector<sim::TraceEvent> &events, std::int64_t from_us,
                                      std::int64_t until_us);
std::string joined(const std::vector<std::string> &items);

struct ChainStep {
    std::string_view name;
    std::string_view shell; // $line is the sysfs number of GPIO 5
    // The driver's writes, from GPFSEL0 as the step finds it.
    std::vector<RegisterWrite> (*writes)(std::uint32_t fsel0);
};

constexpr std::uint32_t fsel5_mask = 7U << 15;

std::vector<RegisterWrite> none(std::uint32_t) { return {}; }
// To output: the latch first, and always through input.
std::vector<RegisterWrite> to_output(std::uint32_t fsel0)
{
    std::vector<RegisterWrite> w = {{0, gpclr0, 1U << 5}};
    if ((fsel0 & fsel5_mask) != 0)
        w.push_back({0, 0x00, fsel0 & ~fsel5_mask});
    w.push_back({0, 0x00, (fsel0 & ~fsel5_mask) | (1U << 15)});
    return w;
}
std::vector<RegisterWrite> set5(std::uint32_t) { return {{0, gpset0, 1U << 5}}; }
std::vector<RegisterWrite> clear5(std::uint32_t) { return {{0, gpclr0, 1U << 5}}; }
std::vector<RegisterWrite> to_input(std::uint32_t fsel0) { return {{0, 0x00, fsel0 & ~fsel5_mask}}; }

const std::array<ChainStep, 6> chain_steps = {{
    {"export", "echo $line > /sys/class/gpio/export", none},
    {"out", "echo out > /sys/class/gpio/gpio$line/direction", to_output},
    {"one", "echo 1 > /sys/class/gpio/gpio$line/value", set5},
    {"zero", "echo 0 > /sys/class/gpio/gpio$line/value", clear5},
    {"high", "echo high > /sys/class/gpio/gpio$line/direction", set5},
    {"unexport", "echo $line > /sys/class/gpio/unexport", to_input},
}};

class DriverChain : public ::testing::TestWithParam<Cell> {};

// The real driver under the sysfs class: each step on GPIO 5 (numbered
// from pinctrl-bcm2835's base) reaches the GPIO block as these writes.
TEST_P(DriverChain, SysfsStepsReachTheGpioBlock)
{
    const pitest::Board &board = GetParam().board();
    Scenario s{&board, {}, {}, {}, false, &GetParam().line()};
    s.options.before_runs =
        "for chip in /sys/class/gpio/gpiochip*; do\n    [ \"$(cat $chip/label)\" = " + std::string(board.pinctrl) +
        " ] && echo $(( $(cat $chip/base) + 5 )) > /tmp/line\ndone";
    s.runs.push_back({"line", {"cat", "/tmp/line"}});
    for (const ChainStep &step : chain_steps)
        s.runs.push_back({std::string(step.name), {"sh", "-c", "line=$(cat /tmp/line) && " + std::string(step.shell)}});
    sim::TempDir work("pi-chain");
    std::string skip;
    const std::optional<Booted> booted_here = pitest::boot_here(s, work, skip);
    if (!booted_here)
        GTEST_SKIP() << skip;
    const Booted &booted = *booted_here;
    ASSERT_TRUE(booted.result.finished) << booted.result.console;
    std::string line = booted.result.runs.at("line").out;
    line.erase(line.find_last_not_of("\r\n") + 1);
    std::printf("GPIO 5 is sysfs line %s on %s with %s\n", line.c_str(), booted.machine.c_str(),
                booted.version.c_str());
    for (const ChainStep &step : chain_steps) {
        const std::string name(step.name);
        SCOPED_TRACE(name);
        ASSERT_TRUE(booted.result.runs.count(name));
        EXPECT_EQ(booted.result.runs.at(name).status, 0) << booted.result.runs.at(name).err;
        const auto w = window(booted, name);
        ASSERT_TRUE(w);
        std::vector<RegisterWrite> seen = writes_in(booted, *w);
        for (RegisterWrite &write : seen)
            write.time_us = 0;
        EXPECT_EQ(seen, step.writes(fsel_before(booted, w->begin_us)[0]));
    }
    // And the decoded levels of the line: low at the switch to output, then
    // as written.
    std::vector<std::string> levels;
    for (const std::string &e :
         relay_events(pitest::board_events(booted.writes), window(booted, "export")->begin_us, INT64_MAX))
        if (e.starts_with("gpio5/"))
            levels.push_back(e);
    // On the 2B the dtb leaves GPIO 5 in ALT0; the driver passes through input.
    const bool was_alt = (fsel_before(booted, window(booted, "export")->begin_us)[0] & fsel5_mask) != 0;
    EXPECT_EQ(joined(levels), std::string(was_alt ? "gpio5/function=in " : "") +
                                  "gpio5/function=out gpio5/value=0 gpio5/value=1 gpio5/value=0 gpio5/value=1 "
                                  "gpio5/function=in");
}

INSTANTIATE_TEST_SUITE_P(Boards, DriverChain, ::testing::ValuesIn(pitest::cells_of(Check::driver_chain)), test_name);

// The events of the eight lines, as "gpioN/what=data".
std::vector<std::string> relay_events(const std::vector<sim::TraceEvent> &events, std::int64_t from_us,
                                      std::int64_t until_us)
{
    std::vector<std::string> out;
    for (const sim::TraceEvent &e : events) {
        const auto line = sim::line_of(e.file);
        if (!line || e.time_us < from_us || e.time_us >= until_us ||
            std::find(relay_pins.begin(), relay_pins.end(), static_cast<unsigned>(*line)) == relay_pins.end())
            continue;
        out.push_back(e.file + "=" + e.data);
    }
    return out;
}

// The chase begins with the first low of gpio5 after the last function
// change (the set-up's own lows come with the function changes).
std::vector<std::string>::const_iterator chase_start(const std::vector<std::string> &events)
{
    auto last_function = events.begin();
    for (auto it = events.begin(); it != events.end(); ++it)
        if (it->find("/function=") != std::string::npos)
            last_function = it;
    return std::find(last_function, events.end(), "gpio5/value=0");
}

std::vector<std::string> chase_of(const std::vector<std::string> &events)
{
    return {chase_start(events), events.end()};
}

std::vector<std::string> setup_of(const std::vector<std::string> &events)
{
    return {events.begin(), chase_start(events)};
}

std::string joined(const std::vector<std::string> &items)
{
    std::string text;
    for (const std::string &item : items)
        text += (text.empty() ? "" : " ") + item;
    return text;
}

// The simulated block (sim/bcm2835), pre-filled with the board's own pin
// states as the program finds them, against the board: the same program
// (the native build on the block, the armhf build on the board) must make
// the same function changes and the same chase, write by write. Where the
// block's watcher cannot see what the board shows, that is its sampling:
// its set-up events must be a part of the board's, never others.
class SimulatedBlock : public ::testing::TestWithParam<Cell> {};

TEST_P(SimulatedBlock, HeldToTheBoard)
{
    const Cell &c = GetParam();
    const Program &program = build(c.arch);
    if (!*program.host)
        GTEST_SKIP() << no_armel;
    sim::TempDir work("pi-compare");
    std::string skip;
    const std::optional<Booted> booted_here = boot_relay(c, program, work, skip);
    if (!booted_here)
        GTEST_SKIP() << skip;
    const Booted &booted = *booted_here;
    ASSERT_TRUE(booted.result.finished) << booted.result.console;
    const auto w = window(booted, "relay");
    ASSERT_TRUE(w);
    const std::vector<sim::TraceEvent> board_events = pitest::board_events(booted.writes);

    // The board's pin states at the program's start, as pre-fill.
    std::map<unsigned, std::string> function;
    std::map<unsigned, std::string> level;
    for (const sim::TraceEvent &e : board_events) {
        if (e.time_us >= w->begin_us)
            break;
        const auto line = sim::line_of(e.file);
        if (!line)
            continue;
        (e.file.ends_with("/function") ? function : level)[static_cast<unsigned>(*line)] = e.data;
    }
    std::string prefill;
    for (const auto &[pin, f] : function) {
        if (f == "in")
            continue;
        prefill += (prefill.empty() ? "" : ",") + std::to_string(pin) + "=" + f;
        if (f == "out" && level.count(pin))
            prefill += ":" + level[pin];
    }

    const fs::path trace = work.path() / "block.trace";
    testsupport::ChildOptions options;
    options.argv = {BCM2835_SIM_BIN, "run",         "--root", "--board", std::string(c.board().sim_board),
                    "--trace",       trace.string()};
    if (!prefill.empty())
        options.argv.insert(options.argv.end(), {"--prefill", prefill});
    options.argv.insert(options.argv.end(), {"--", RELAY_BCM2835_NATIVE_BIN});
    testsupport::Child block(options);
    ASSERT_TRUE(block.wait_for_stdout("bcm2835 init success\r\n", 10s)) << block.stderr_text();
    // Deliberate: the chase runs as long as it ran on the board.
    std::this_thread::sleep_for(
        std::chrono::milliseconds(static_cast<int>(std::stod(std::string(chase_seconds)) * 1000)));
    block.signal(SIGTERM);
    ASSERT_TRUE(block.wait(10s));
    const std::vector<sim::TraceEvent> block_events = sim::read_trace(trace);

    const std::vector<std::string> on_board = relay_events(board_events, w->begin_us, w->end_us);
    const std::vector<std::string> on_block = relay_events(block_events, 0, INT64_MAX);
    const auto functions = [](const std::vector<std::string> &events) {
        std::vector<std::string> out;
        std::copy_if(events.begin(), events.end(), std::back_inserter(out),
                     [](const std::string &e) { return e.find("/function=") != std::string::npos; });
        return out;
    };
    EXPECT_EQ(functions(on_block), functions(on_board));

    std::vector<std::string> board_chase = chase_of(on_board);
    std::vector<std::string> block_chase = chase_of(on_block);
    ASSERT_GE(board_chase.size(), 10U);
    ASSERT_GE(block_chase.size(), 10U);
    const std::size_t n = std::min(board_chase.size(), block_chase.size());
    board_chase.resize(n);
    block_chase.resize(n);
    EXPECT_EQ(block_chase, board_chase);

    // The set-up: the block's watcher sees a part of the board's writes.
    const std::vector<std::string> board_setup = setup_of(on_board);
    const std::vector<std::string> block_setup = setup_of(on_block);
    auto at = board_setup.begin();
    for (const std::string &e : block_setup) {
        at = std::find(at, board_setup.end(), e);
        ASSERT_NE(at, board_setup.end()) << "the block shows " << e
                                         << " where the board does not; board: " << joined(board_setup)
                                         << "; block: " << joined(block_setup);
        ++at;
    }
    std::printf(
        "pre-fill from the board: %s\nset-up on the board (%zu events): %s\nset-up on the block (%zu "
        "events): %s\nchase: %zu events alike\n",
        prefill.c_str(), board_setup.size(), joined(board_setup).c_str(), block_setup.size(),
        joined(block_setup).c_str(), n);
}

INSTANTIATE_TEST_SUITE_P(Boards, SimulatedBlock, ::testing::ValuesIn(pitest::cells_of(Check::simulated_block)),
                         test_name);

class Armv7OnArmv6 : public ::testing::TestWithParam<Cell> {};

// Debian's armhf port is ARMv7: its builds (and their loader) die of an
// illegal instruction on the BCM2835 before they print or write anything.
TEST_P(Armv7OnArmv6, DiesOfSigill)
{
    const Cell &c = GetParam();
    const kerneltest::GuestProgram chardev{RELAY_CHARDEV_ARMHF_BIN, "relay_chardev_armhf", "arm-linux-gnueabihf"};
    Scenario s{&c.board(), {}, {guest_program(armhf), chardev}, {}};
    s.line = &c.line();
    s.runs = {{"relay_bcm2835", {guest_path(armhf)}}, {"relay_chardev", {"/bin/relay_chardev_armhf"}}};
    sim::TempDir work("pi-armv7");
    const std::optional<Booted> booted_here = pitest::boot_for_test(s, work);
    if (!booted_here)
        return;
    const Booted &booted = *booted_here;
    for (const std::string name : {"relay_bcm2835", "relay_chardev"}) {
        SCOPED_TRACE(name);
        const kerneltest::RunOutput &run = booted.result.runs.at(name);
        EXPECT_EQ(run.status, 128 + SIGILL) << run.err;
        EXPECT_EQ(run.out, "");
        const auto w = window(booted, name);
        ASSERT_TRUE(w);
        EXPECT_TRUE(writes_in(booted, *w).empty());
        std::printf("armhf %s on %s with %s: status %d\n", name.c_str(), booted.machine.c_str(), booted.version.c_str(),
                    run.status);
    }
}

INSTANTIATE_TEST_SUITE_P(Boards, Armv7OnArmv6, ::testing::ValuesIn(pitest::cells_of(Check::armv7_on_armv6)), test_name);

class StaticBuilds : public ::testing::TestWithParam<Cell> {};

// The static armel builds in a guest that holds no C library at all:
// relay_bcm2835 chases as its dynamic build does, relay_chardev finds the
// board's lines by name and releases them on SIGINT.
TEST_P(StaticBuilds, RunWithNoUserlandOfTheBoards)
{
    const Cell &c = GetParam();
    const fs::path dir = RELAY_ARMEL_STATIC_DIR;
    if (dir.empty())
        GTEST_SKIP() << no_armel << " with its static builds";
    Scenario s{&c.board(), {}, {}, {}};
    s.line = &c.line();
    for (const char *name : {"relay_bcm2835", "relay_chardev"}) {
        s.programs.push_back({dir / name, std::string(name) + "_static", "arm-linux-gnueabi"});
        std::printf("%s static: %llu bytes\n", name, static_cast<unsigned long long>(fs::file_size(dir / name)));
    }
    s.runs.push_back(chase_run("relay", {"/bin/relay_bcm2835_static"}));
    s.runs.push_back({"chardev", {"timeout", "-s", "INT", "3", "/bin/relay_chardev_static", "--step-ms", "200"}});
    s.runs.push_back({"libc", {"sh", "-c", "ls /lib/*/libc.so* 2>/dev/null | wc -l"}});
    sim::TempDir work("pi-static");
    const std::optional<Booted> booted_here = pitest::boot_for_test(s, work);
    if (!booted_here)
        return;
    const Booted &booted = *booted_here;
    EXPECT_EQ(booted.result.runs.at("libc").out, "0\n") << "a C library in the guest";
    check_chase(booted, "relay", "armel static");
    const kerneltest::RunOutput &chardev = booted.result.runs.at("chardev");
    EXPECT_EQ(chardev.status, 0) << chardev.err;
    EXPECT_TRUE(chardev.out.starts_with("GPIO config\r\nWrite GPIO5 = 0\r\nWrite GPIO6 = 0\r\n")) << chardev.out;
    EXPECT_TRUE(chardev.out.ends_with("\r\n\r\nHandler:exit...\r\n")) << chardev.out;
    const auto w = window(booted, "chardev");
    ASSERT_TRUE(w);
    // The chase before it left the lines outputs: what shows the lines are
    // this program's is its steps, GPIO5 first.
    std::vector<unsigned> stepped;
    for (const RegisterWrite &write : writes_in(booted, *w))
        if (write.offset == gpset0 || write.offset == gpclr0)
            for (const unsigned pin : relay_pins)
                if (write.value == 1U << pin && std::find(stepped.begin(), stepped.end(), pin) == stepped.end())
                    stepped.push_back(pin);
    EXPECT_EQ(stepped, std::vector<unsigned>(relay_pins.begin(), relay_pins.end())) << "the lines it stepped, in order";
    record("stalls", booted.stalls);
}

INSTANTIATE_TEST_SUITE_P(Boards, StaticBuilds, ::testing::ValuesIn(pitest::cells_of(Check::static_builds)), test_name);

struct StopCase {
    const char *name;
    int signo;             // cppcheck-suppress unusedStructMember ; read through GetParam()
    bool to_group;         // cppcheck-suppress unusedStructMember ; as a terminal's Ctrl-C is
    std::string_view when; // a line of pi-board's standard error, or the program's
    bool on_stdout;
    // pi-board's exit status; -1: it dies of the signal (only SIGKILL can do that)
    // cppcheck-suppress unusedStructMember ; read through GetParam()
    int status;
    std::string_view why = {}; // the end record's reason, when the program never started
};

void PrintTo(const StopCase &c, std::ostream *out) { *out << c.name; }

// The processes whose command line names `text`.
std::vector<pid_t> processes_naming(const std::string &text)
{
    std::vector<pid_t> found;
    for (const auto &entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") == std::string::npos &&
            sim::read_file(entry.path() / "cmdline").value_or("").find(text) != std::string::npos)
            found.push_back(std::stoi(name));
    }
    return found;
}

// What a trace says of its program: whether it started, and its end if
// that is the last record.
struct Told {
    bool started = false;
    std::optional<sim::ProgramEnd> end;
};

Told told_by(const fs::path &trace)
{
    Told told;
    sim::TraceFile file(trace);
    while (const auto record = file.next()) {
        told.started = told.started || sim::is_program_start(*record);
        told.end = sim::program_end_of(*record);
    }
    return told;
}

class PiBoardStopped : public ::testing::TestWithParam<StopCase> {};

// However a board run is ended, qemu and the temporary directory (5 to 9 MB)
// go with pi-board, which ends as the program did (the signal passed on),
// or as if the program had died of it when it never started. The trace
// ends with the program's end either way. Only a SIGKILL ends pi-board
// itself. The 3B, on one TCG thread, boots the quickest.
TEST_P(PiBoardStopped, LeavesNothingRunningNorTemporaryAndEndsAsTheProgram)
{
    const StopCase &c = GetParam();
    const sim::TempDir work("pi-board-stop");
    const fs::path tmp = work.path() / "tmp";
    const fs::path trace = work.path() / "trace.tsv";
    fs::create_directory(tmp);
    testsupport::ChildOptions options;
    options.argv = {"env",     "TMPDIR=" + tmp.string(), PI_BOARD_BIN, "run",     "--board", "raspi3b",
                    "--trace", trace.string(),           "--",         armhf.host};
    options.own_process_group = true;
    testsupport::Child board(options);
    if (c.on_stdout)
        ASSERT_TRUE(board.wait_for_stdout(c.when, 180s)) << board.stderr_text();
    else
        ASSERT_TRUE(
            testsupport::eventually([&] { return board.stderr_text().find(c.when) != std::string::npos; }, 180s))
            << board.stderr_text();
    ASSERT_FALSE(fs::is_empty(tmp)) << "pi-board's directory is not under TMPDIR";
    ASSERT_EQ(kill(c.to_group ? -board.pid() : board.pid(), c.signo), 0);
    const auto status = board.wait(60s);
    ASSERT_TRUE(status) << "still running: " << board.stderr_text();
    if (c.status < 0) {
        EXPECT_TRUE(testsupport::killed_by(*status, c.signo)) << "wait status " << *status;
    } else {
        EXPECT_TRUE(testsupport::exited_with(*status, c.status)) << "wait status " << *status << "\n"
                                                                 << board.stderr_text();
        const Told told = told_by(trace);
        if (!c.why.empty()) {
            EXPECT_NE(board.stderr_text().find("did not start: " + std::string(c.why)), std::string::npos)
                << board.stderr_text();
            EXPECT_FALSE(told.started);
            EXPECT_EQ(told.end, (sim::ProgramEnd{sim::ProgramEnd::How::not_started, c.status, std::string(c.why)}));
        } else {
            EXPECT_TRUE(told.started);
            EXPECT_EQ(told.end, (sim::ProgramEnd{sim::ProgramEnd::How::killed, c.status, {}}));
        }
    }
    EXPECT_TRUE(testsupport::eventually([&] { return processes_naming(tmp.string()).empty(); }, 15s))
        << "qemu left running";
    EXPECT_TRUE(testsupport::eventually([&] { return fs::is_empty(tmp); }, 15s)) << "its temporary directory left";
    for (const pid_t left : processes_naming(tmp.string()))
        kill(left, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, PiBoardStopped,
    ::testing::Values(StopCase{"CtrlCWhilePreparing", SIGINT, true, "pi-board: preparing", false, 128 + SIGINT,
                               "interrupted by SIGINT while preparing the board"},
                      StopCase{"CtrlCDuringBoot", SIGINT, true, "pi-board: booting", false, 128 + SIGINT,
                               "interrupted by SIGINT during the boot"},
                      StopCase{"SighupDuringBoot", SIGHUP, false, "pi-board: booting", false, 128 + SIGHUP,
                               "interrupted by SIGHUP during the boot"},
                      StopCase{"SigkillDuringBoot", SIGKILL, false, "pi-board: booting", false, -1},
                      StopCase{"CtrlCWhileChasing", SIGINT, true, "bcm2835 init success", true, 128 + SIGINT},
                      StopCase{"SigtermWhileChasing", SIGTERM, false, "bcm2835 init success", true, 128 + SIGTERM},
                      StopCase{"SighupWhileChasing", SIGHUP, false, "bcm2835 init success", true, 128 + SIGHUP},
                      StopCase{"SigkillWhileChasing", SIGKILL, false, "bcm2835 init success", true, -1}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

} // namespace
