// SPDX-License-Identifier: GPL-3.0-or-later
// relay_chardev on the emulated boards: the Pi's own device tree names the
// lines, the kernel's pinctrl-bcm2835 driver drives QEMU's GPIO block, and
// QEMU's trace of that block shows every register write the requests and
// the chase cause. One boot a board: the defaults, then --lines, each
// ended by SIGINT, and the kernel's account of the lines during and after.
#include "board_run.h"

#include "child_process.h"
#include "relay_tables.h"
#include "trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <map>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using pitest::Booted;
using pitest::Cell;
using pitest::Levels;
using pitest::Pacing;
using pitest::Program;
using pitest::RegisterWrite;

constexpr auto relay_pins = sim::bcm2835_relay;
constexpr unsigned step_ms = 200;
// How far the best-kept writes of the last third may be off those of the first.
constexpr double DriftLimitMs = 20.0;

constexpr Program armhf{"armhf", RELAY_CHARDEV_ARMHF_BIN, "arm-linux-gnueabihf"};
constexpr Program arm64{"arm64", RELAY_CHARDEV_ARM64_BIN, "aarch64-linux-gnu"};
constexpr Program armel{"armel", RELAY_CHARDEV_ARMEL_BIN, "arm-linux-gnueabi"};

// The lines in another order than the board's table, in every form
// --lines takes: a chip's name, label or device, and line names.
constexpr std::array<unsigned, 8> given_pins = {26, 21, 20, 19, 16, 13, 6, 5};
std::string given_lines(const pitest::Board &board)
{
    return "gpiochip0:26," + std::string(board.pinctrl) + ":21,/dev/gpiochip0:20,GPIO19,GPIO16,GPIO13,GPIO6,GPIO5";
}

bool is_fsel(const RegisterWrite &w) { return w.offset <= 0x08 && w.offset % 4 == 0; }

unsigned fsel_of(const std::array<std::uint32_t, 6> &fsel, unsigned pin)
{
    return (fsel[pin / 10] >> (3 * (pin % 10))) & 7U;
}

// What one chase run showed, for the checks and the figures.
struct Chase {
    std::vector<RegisterWrite> setup;   // the requests' writes
    std::vector<RegisterWrite> steps;   // the chase's, one a step
    std::vector<RegisterWrite> release; // after the last step
};

// Splits a run's writes: the set-up ends with the write that makes the last
// of the lines an output; the chase is every SET and CLR after it until
// the next function change.
Chase split(const std::vector<RegisterWrite> &writes, std::array<std::uint32_t, 6> fsel, std::span<const unsigned> pins)
{
    Chase chase;
    std::size_t i = 0;
    const auto all_outputs = [&] {
        return std::all_of(pins.begin(), pins.end(), [&](unsigned pin) { return fsel_of(fsel, pin) == 1; });
    };
    for (; i < writes.size() && !all_outputs(); ++i) {
        if (is_fsel(writes[i]))
            fsel[writes[i].offset / 4] = writes[i].value;
        chase.setup.push_back(writes[i]);
    }
    for (; i < writes.size() && !is_fsel(writes[i]); ++i)
        chase.steps.push_back(writes[i]);
    chase.release.assign(writes.begin() + static_cast<std::ptrdiff_t>(i), writes.end());
    return chase;
}

std::string console_of(std::span<const std::string> names, std::size_t steps)
{
    std::string text = "GPIO config\r\n";
    for (std::size_t k = 0; k < steps; ++k)
        text += "Write " + names[k % names.size()] + " = " + (k / names.size() % 2 == 0 ? "0" : "1") + "\r\n";
    return text + "\r\nHandler:exit...\r\n";
}

std::size_t count_of(const std::string &text, const std::string &what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// One run of relay_chardev that SIGINT ended: its console, every write of
// set-up, chase and release, the levels of the lines throughout.
Chase check_run(const Booted &booted, const std::string &name, std::span<const unsigned> pins)
{
    Chase chase;
    const auto run = booted.result.runs.find(name);
    if (run == booted.result.runs.end()) {
        ADD_FAILURE() << "no report of " << name;
        return chase;
    }
    const kerneltest::RunOutput &out = run->second;
    EXPECT_EQ(out.status, 0) << "SIGINT: released and exit 0; " << out.err;
    EXPECT_EQ(out.err, "");
    const std::size_t announced = count_of(out.out, "Write ");
    std::vector<std::string> names;
    for (const unsigned pin : pins)
        names.push_back("GPIO" + std::to_string(pin));
    EXPECT_EQ(out.out, console_of(names, announced));

    const auto w = pitest::window(booted, name);
    if (!w) {
        ADD_FAILURE() << "the report port's marks of " << name << " are not in qemu's trace";
        return chase;
    }
    const std::vector<RegisterWrite> writes = pitest::writes_in(booted, *w);
    const std::array<std::uint32_t, 6> fsel_at_start = pitest::fsel_before(booted, w->begin_us);

    // Function selects, SET and CLR of bank 0 and nothing else; each
    // function select changes the bits of the lines alone.
    std::array<std::uint32_t, 6> fsel = fsel_at_start;
    std::uint32_t ours[3] = {};
    for (const unsigned pin : pins)
        ours[pin / 10] |= 7U << (3 * (pin % 10));
    for (const RegisterWrite &write : writes) {
        if (is_fsel(write)) {
            const std::uint32_t changed = fsel[write.offset / 4] ^ write.value;
            EXPECT_EQ(changed & ~ours[write.offset / 4], 0U)
                << name << ": " << pitest::describe(write) << " after " << std::hex << fsel[write.offset / 4]
                << " changes another pin's function";
            fsel[write.offset / 4] = write.value;
        } else {
            EXPECT_TRUE(write.offset == pitest::gpset0 || write.offset == pitest::gpclr0)
                << name << ": " << pitest::describe(write);
        }
    }

    chase = split(writes, fsel_at_start, pins);
    EXPECT_EQ(chase.steps.size(), announced) << "a write for every announcement";
    for (std::size_t k = 0; k < chase.steps.size(); ++k) {
        const bool low = k / pins.size() % 2 == 0;
        const RegisterWrite want{0, low ? pitest::gpclr0 : pitest::gpset0, 1U << pins[k % pins.size()]};
        if (chase.steps[k].offset != want.offset || chase.steps[k].value != want.value) {
            ADD_FAILURE() << name << ": chase write " << k << " is " << pitest::describe(chase.steps[k])
                          << ", expected " << pitest::describe(want);
            break;
        }
    }

    // The levels: in the set-up each line becomes an output at 1 without
    // a glitch, one line at a time; then the chase, one line a step; the
    // release makes every line an input again (pinctrl-bcm2835 on free).
    Levels before;
    const std::vector<Levels> states = pitest::decoded_levels(booted, pins, *w, before);
    std::vector<Levels> want = {before};
    for (std::size_t i = 0; i < pins.size(); ++i) {
        Levels next = want.back();
        next[i] = '1';
        if (next != want.back())
            want.push_back(next);
    }
    for (std::size_t k = 0; k < announced; ++k) {
        Levels next = want.back();
        next[k % pins.size()] = k / pins.size() % 2 == 0 ? '0' : '1';
        want.push_back(next);
    }
    for (std::size_t i = 0; i < pins.size(); ++i) {
        Levels next = want.back();
        next[i] = '-';
        want.push_back(next);
    }
    std::ostringstream pins_text;
    for (const unsigned pin : pins)
        pins_text << pin << " ";
    EXPECT_EQ(states, want) << "lines " << pins_text.str() << "before the run: " << before;
    return chase;
}

// The kernel's debugfs lines for the pins that `consumer` holds.
std::vector<unsigned> held_by(const std::string &debugfs, const std::string &consumer)
{
    std::vector<unsigned> held;
    std::istringstream lines(debugfs);
    for (std::string line; std::getline(lines, line);)
        for (const unsigned pin : relay_pins) {
            const std::string label = "(GPIO" + std::to_string(pin);
            const std::size_t at = line.find(label);
            if (at != std::string::npos && line[at + label.size()] == ' ' &&
                line.find("|" + consumer) != std::string::npos && line.find(") out") != std::string::npos)
                held.push_back(pin);
        }
    std::sort(held.begin(), held.end());
    return held;
}

class ChardevOnBoard : public ::testing::TestWithParam<Cell> {};

TEST_P(ChardevOnBoard, NamesFromTheDeviceTreeChaseAndRelease)
{
    const Cell &c = GetParam();
    const Program &build = c.arch == "arm64" ? arm64 : c.arch == "armel" ? armel : armhf;
    if (!*build.host)
        GTEST_SKIP() << "no " << build.arch << " cross build (scripts/build-cross)";
    const std::string program = "relay_chardev_" + std::string(build.arch);
    const std::string bin = "/bin/" + program;
    pitest::Scenario s{&c.board(), {}, {{build.host, program, std::string(build.triplet)}}, {}};
    s.line = &c.line();
    const std::string step = std::to_string(step_ms);
    s.runs.push_back({"defaults", {"timeout", "-s", "INT", "6", bin, "--step-ms", step}});
    // SIGINT from the shell; the kernel's account of the lines before it.
    s.runs.push_back({"lines",
                      {"sh", "-c",
                       bin + " --step-ms " + step + " --lines " + given_lines(c.board()) +
                           " & sleep 3; cat /sys/kernel/debug/gpio >/tmp/held; kill -INT $!; wait $!"}});
    s.runs.push_back({"held", {"cat", "/tmp/held"}});
    s.runs.push_back({"free", {"cat", "/sys/kernel/debug/gpio"}});
    sim::TempDir work("pi-chardev");
    std::string skip;
    const std::optional<Booted> booted_here = pitest::boot_here(s, work, skip);
    if (!booted_here)
        GTEST_SKIP() << skip;
    const Booted &booted = *booted_here;
    ASSERT_TRUE(booted.result.finished) << booted.result.console;

    Chase defaults;
    {
        SCOPED_TRACE("defaults");
        defaults = check_run(booted, "defaults", relay_pins);
        EXPECT_GE(defaults.steps.size(), relay_pins.size() * 2 + 1) << "a whole cycle and a step";
    }
    {
        SCOPED_TRACE("--lines " + given_lines(c.board()));
        const Chase given = check_run(booted, "lines", given_pins);
        EXPECT_GE(given.steps.size(), given_pins.size() + 1) << "past the first half-cycle";
    }
    // The second run could take the lines, so SIGINT had released them;
    // the kernel shows them held while it chased, by no one after.
    const std::vector<unsigned> all(relay_pins.begin(), relay_pins.end());
    EXPECT_EQ(held_by(booted.result.runs.at("held").out, "relay_chardev"), all) << booted.result.runs.at("held").out;
    EXPECT_EQ(booted.result.runs.at("free").out.find("relay_chardev"), std::string::npos)
        << booted.result.runs.at("free").out;

    // Pacing: the chase writes a step apart, give or take TCG's jitter,
    // on the schedule of the first (absolute deadlines, no drift). A busy
    // host holds a write back and the next one catches up, so single
    // intervals say little; each write's lateness against the first one's
    // schedule does. The best-kept of the first and of the last third
    // must agree (a relative schedule, or a step a few per cent long,
    // moves the last third's), and no write may come well before the
    // schedule most keep (a short pause) or far behind it.
    std::vector<std::int64_t> step_times;
    for (const auto &taken : defaults.steps)
        step_times.push_back(taken.time_us);
    const Pacing p = pitest::pacing_of(booted, step_times, step_ms);
    std::vector<double> late_ms;
    for (std::size_t k = 0; k < step_times.size(); ++k)
        late_ms.push_back(static_cast<double>(step_times[k] - step_times[0]) / 1000.0 -
                          static_cast<double>(k * step_ms));
    std::ostringstream lateness;
    for (const double ms : late_ms)
        lateness << " " << ms;
    double drift = 0;
    if (p.intervals > 0) {
        EXPECT_NEAR(p.median_ms, step_ms, 10.0);
        const auto third = static_cast<long>(late_ms.size() / 3);
        const double first = *std::min_element(late_ms.begin() + 1, late_ms.begin() + 1 + third);
        const double last = *std::min_element(late_ms.end() - third, late_ms.end());
        drift = last - first;
        std::vector<double> sorted = late_ms;
        std::sort(sorted.begin(), sorted.end());
        const double usual = sorted[sorted.size() / 2];
        EXPECT_LT(std::abs(drift), DriftLimitMs)
            << "drift over " << p.intervals << " steps; lateness (ms):" << lateness.str();
        EXPECT_GT(sorted.front(), usual - 50.0) << "a write before its time; lateness (ms):" << lateness.str();
        EXPECT_LT(sorted.back(), usual + 250.0) << "a write held back; lateness (ms):" << lateness.str();
    }
    std::printf(
        "%s on %s with %s: boot to first chase step %.2f s; %u ms step median %.3f ms, min %.3f, max %.3f over %zu; "
        "drift %.3f ms from the first third to the last; lateness (ms):%s\n",
        program.c_str(), booted.machine.c_str(), booted.version.c_str(), p.boot_to_first_step_s, step_ms, p.median_ms,
        p.min_ms, p.max_ms, p.intervals, drift, lateness.str().c_str());
    ::testing::Test::RecordProperty("boot_to_first_step_s", std::to_string(p.boot_to_first_step_s));
    ::testing::Test::RecordProperty("step_median_ms", std::to_string(p.median_ms));
    ::testing::Test::RecordProperty("step_max_ms", std::to_string(p.max_ms));
}

INSTANTIATE_TEST_SUITE_P(Boards, ChardevOnBoard, ::testing::ValuesIn(pitest::cells_of(pitest::Check::chardev)),
                         [](const auto &param_info) { return pitest::cell_name(param_info.param); });

// pi-board, the demo's runner, with the signal as a terminal's Ctrl-C
// sends it, to the whole group: passed on into the guest, so relay_chardev
// releases its lines and exits 0, and pi-board with it; the board's trace
// written as qemu runs shows the release.
TEST(PiBoard, PassesSigintOnIntoTheGuest)
{
    sim::TempDir work("pi-board-run");
    const std::filesystem::path trace = work.path() / "trace.tsv";
    testsupport::ChildOptions options;
    options.argv = {PI_BOARD_BIN,   "run", "--board",  "raspi3b",   "--trace",
                    trace.string(), "--",  arm64.host, "--step-ms", "100"};
    options.own_process_group = true;
    testsupport::Child board(options);
    ASSERT_TRUE(board.wait_for_stdout("Write GPIO6 = 0\r\n", 120s)) << board.stderr_text();
    ASSERT_EQ(kill(-board.pid(), SIGINT), 0);
    const auto status = board.wait(30s);
    ASSERT_TRUE(status) << board.stderr_text();
    EXPECT_TRUE(testsupport::exited_with(*status, 0)) << *status << " " << board.stderr_text();
    const std::string out = board.stdout_text();
    EXPECT_TRUE(out.starts_with("GPIO config\r\nWrite GPIO5 = 0\r\nWrite GPIO6 = 0\r\n")) << out;
    EXPECT_TRUE(out.ends_with("\r\n\r\nHandler:exit...\r\n")) << out;

    // The trace names the board, holds the line events a viewer reads, and
    // ends with the guest's report of the program's end.
    sim::TraceFile file(trace);
    std::optional<sim::ProgramEnd> end;
    while (const auto record = file.next())
        end = sim::program_end_of(*record);
    EXPECT_EQ(file.parser().header(), (sim::TraceHeader{"raspi3b", true}));
    EXPECT_EQ(end, (sim::ProgramEnd{sim::ProgramEnd::How::exited, 0, {}}));
    std::map<int, std::string> function; // each relay line's last
    for (const sim::LineEvent &e : sim::read_line_events(trace))
        if (e.function != "-")
            function[e.line] = e.function;
    for (const unsigned pin : relay_pins)
        EXPECT_EQ(function[static_cast<int>(pin)], "in") << "gpio" << pin;

    std::map<unsigned, std::string> last; // each line's last event
    for (const sim::TraceEvent &e : sim::read_trace(trace))
        if (const auto line = sim::line_of(e.file))
            last[static_cast<unsigned>(*line)] = e.file.substr(e.file.find('/') + 1) + "=" + e.data;
    for (const unsigned pin : relay_pins)
        EXPECT_EQ(last[pin], "function=in") << "gpio" << pin;

    // The program's start marked once, ahead of its first relay output: what
    // comes before is the boot's.
    std::size_t marks = 0;
    bool output_before_mark = false;
    for (const sim::TraceEvent &e : sim::read_trace(trace)) {
        marks += sim::is_program_start(e) ? 1U : 0U;
        const auto line = sim::line_of(e.file);
        if (marks == 0 && line && e.file.ends_with("/function") && e.data == "out" &&
            std::find(relay_pins.begin(), relay_pins.end(), static_cast<unsigned>(*line)) != relay_pins.end())
            output_before_mark = true;
    }
    EXPECT_EQ(marks, 1U);
    EXPECT_FALSE(output_before_mark) << "a relay output set before the program's start";
}

} // namespace
