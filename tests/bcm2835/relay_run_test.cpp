// SPDX-License-Identifier: GPL-3.0-or-later
// The real relay_bcm2835 with the real bcm2835 library, unprivileged on a
// file-backed /dev/gpiomem, watched through the block's registers.
#include <algorithm>
#include <array>
#include <csignal>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "posix.h"
#include "gpio_sandbox.h"
#include "trace.h"
#include "relay_tables.h"
#include "watcher.h"

namespace {

using namespace std::chrono_literals;
using sim::bcm2835::Function;
using sim::bcm2835::PinSetting;

// Starts the program on a prefilled register block, lets a Watcher turn register changes into
// timed events, and checks these against the program's output, its wait status and the registers
// it leaves behind. RelayChase waits until enough chaser writes are seen, sends a signal and reads
// the events once the child has ended and the watcher is stopped. RelayFailedStart withholds the
// device or makes it read-only and expects no events and an unchanged file. Both enter the sandbox
// before they build the board, and create the watcher before the child.
constexpr const auto &relay_pins = sim::bcm2835_relay;
constexpr const char *success_line = "bcm2835 init success\r\n";

// A pin of -1 wraps to the largest unsigned value, which is not in the table, so an event whose
// name yields no line number counts as no relay pin.
bool is_relay_pin(int pin) { return std::ranges::find(relay_pins, static_cast<unsigned>(pin)) != relay_pins.end(); }

// Relay pins at input and several ALT functions; their neighbours in the
// same GPFSEL and GPLEV words at other functions and levels, which a
// read-modify-write that goes wrong would clobber.
constexpr std::array<PinSetting, 26> prefill = {{
    {5, Function::input, false},   {6, Function::alt0, false},   {13, Function::input, true},
    {16, Function::alt3, false},   {19, Function::alt5, false},  {20, Function::input, false},
    {21, Function::alt4, true},    {26, Function::alt2, false},  {2, Function::alt0, true},
    {3, Function::alt0, true},     {4, Function::output, true},  {7, Function::output, false},
    {8, Function::alt0, false},    {9, Function::alt0, true},    {12, Function::input, true},
    {14, Function::alt0, true},    {15, Function::alt0, false},  {17, Function::output, true},
    {18, Function::alt5, false},   {22, Function::input, false}, {24, Function::input, true},
    {25, Function::output, false}, {27, Function::alt1, true},   {40, Function::alt0, false},
    {45, Function::alt0, true},    {53, Function::alt3, true},
}};

std::vector<PinSetting> prefill_list() { return {prefill.begin(), prefill.end()}; }

// A pin that the table leaves out, such as 23, is expected to be an input here and low in
// prefilled_level().
Function prefilled_function(unsigned pin)
{
    for (const PinSetting &s : prefill)
        if (s.pin == pin)
            return s.function;
    return Function::input;
}

bool prefilled_level(unsigned pin)
{
    for (const PinSetting &s : prefill)
        if (s.pin == pin)
            return s.level;
    return false;
}

bool is_value(const sim::TraceEvent &e) { return e.file.ends_with("/value"); }

// Value events from the first low write on: the chaser's steps.
std::vector<sim::TraceEvent> chase_steps(const std::vector<sim::TraceEvent> &events)
{
    // The set-up only writes 1, so the first 0 is the chaser's first step. Without one the search
    // returns the end and the result is empty, which lets the wait below poll this function from
    // the start.
    const auto first_low = std::ranges::find_if(events, [](const auto &e) { return is_value(e) && e.data == "0"; });
    std::vector<sim::TraceEvent> steps;
    std::copy_if(first_low, events.end(), std::back_inserter(steps), is_value);
    return steps;
}

struct SignalCase {
    const char *name;
    int signo;
    std::size_t steps; // chaser writes seen before the signal
};

// GoogleTest finds this by argument-dependent lookup and prints the case by its name instead of
// its raw bytes.
void PrintTo(const SignalCase &c, std::ostream *os) { *os << c.name; }

class RelayChase : public testing::TestWithParam<SignalCase> {};

TEST_P(RelayChase, DrivesOnlyTheRelayPinsAndStopsAtTheSignal)
{
    SKIP_WITHOUT_SANDBOX();
    const SignalCase &c = GetParam();
    const bcm2835test::GpiomemBoard board({prefill_list()});
    sim::bcm2835::Watcher watcher(board.block(), board.layout().gpio_offset);
    testsupport::Child child(board.child_options(bcm2835test::relay_command({"--test", "ignored", "-1"})));

    ASSERT_TRUE(child.wait_for_stdout(success_line, bcm2835test::scaled(5s)))
        << "stdout: " << child.stdout_text() << "\nstderr: " << child.stderr_text();
    const auto step_time = bcm2835test::scaled(1500ms);
    // Allows for two steps more than are awaited: 12 steps get 14 times 1.5 s, or 21 s, before any
    // scaling.
    ASSERT_TRUE(watcher.wait_until([&](const auto &events) { return chase_steps(events).size() >= c.steps; },
                                   step_time * static_cast<long>(c.steps + 2)))
        << "chaser writes seen: " << chase_steps(watcher.events()).size();
    // Taken before the signal is sent, so that no write made after it can pass as an earlier one.
    // The wait returns soon after a step, and the pause that follows leaves time for the signal to
    // arrive.
    const std::int64_t signalled = sim::monotonic_us();
    child.signal(c.signo);
    const auto status = child.wait(bcm2835test::scaled(1s));
    ASSERT_TRUE(status) << "still running after the signal";
    EXPECT_TRUE(testsupport::killed_by(*status, c.signo)) << "wait status " << *status;
    watcher.stop();
    const auto events = watcher.events();

    EXPECT_EQ(child.stdout_text(), success_line);
    EXPECT_EQ(child.stderr_text(), "");
    EXPECT_TRUE(std::ranges::none_of(events, [&](const auto &e) { return e.time_us > signalled; }))
        << "a write after the signal";

    // Only the relay pins change function, each once, to output.
    std::vector<std::string> directions;
    for (const auto &e : events)
        if (e.file.ends_with("/function"))
            directions.push_back(e.file + ' ' + e.data);
    std::vector<std::string> want;
    want.reserve(relay_pins.size());
    for (const unsigned pin : relay_pins)
        want.push_back("gpio" + std::to_string(pin) + "/function out");
    // Changes seen in one sample need not come in table order, so both lists are sorted. A pin
    // that is missing, extra or changed twice still makes them differ.
    std::ranges::sort(directions);
    std::ranges::sort(want);
    EXPECT_EQ(directions, want);
    // Reads the final state directly from the block, which outlives the child because the board
    // owns the file.
    const sim::bcm2835::GpioRegisters registers(board.block(), 0);
    for (unsigned pin = 0; pin < sim::bcm2835::pin_count; ++pin) {
        if (is_relay_pin(static_cast<int>(pin)))
            continue;
        EXPECT_EQ(registers.function(pin), prefilled_function(pin)) << "pin " << pin;
        EXPECT_EQ(registers.level(pin), prefilled_level(pin)) << "pin " << pin;
    }
    for (const auto &e : events)
        EXPECT_TRUE(is_relay_pin(sim::line_of(e.file).value_or(-1))) << e.file << ' ' << e.data;

    // The set-up drives high and never low; its eight SETs share GPSET0 and
    // may overwrite each other between two samples, but the last, pin 26,
    // stands until the chaser's first write.
    const auto steps = chase_steps(events);
    ASSERT_FALSE(steps.empty());
    const auto first_step = std::ranges::find(events, steps.front());
    std::vector<std::string> setup_values;
    for (auto e = events.begin(); e != first_step; ++e)
        if (is_value(*e))
            setup_values.push_back(e->file + ' ' + e->data);
    EXPECT_FALSE(setup_values.empty());
    // The expectation above does not end the test when it fails, so back() must not be reached on
    // an empty list.
    EXPECT_EQ(setup_values.empty() ? "" : setup_values.back(), "gpio26/value 1");
    for (const auto &v : setup_values)
        EXPECT_TRUE(v.ends_with(" 1")) << v;
    // No pause between the set-up and the first low write.
    EXPECT_LT(steps.front().time_us - events.front().time_us,
              400'000 * static_cast<std::int64_t>(bcm2835test::slowdown()));

    // The chase: table order, low phase then high phase, 500 ms apart.
    ASSERT_GE(steps.size(), c.steps);
    // One more step may land between the end of the wait and the signal.
    ASSERT_LE(steps.size(), c.steps + 1);
    // Indexed by pin number. The relay pins start high, as the set-up left them, and each step
    // below overwrites its pin, so the array ends up holding the last level written to each.
    std::array<bool, 64> level{};
    for (const unsigned pin : relay_pins)
        level[pin] = true;
    // Step 13 is the sixth pin (13 % 8 = 5) in a high phase (13 / 8 = 1); step 16 starts the next
    // low phase at the first pin.
    for (std::size_t k = 0; k < steps.size(); ++k) {
        const unsigned pin = relay_pins[k % 8];
        const bool high = (k / 8) % 2 == 1;
        level[pin] = high;
        EXPECT_EQ(steps[k].file, "gpio" + std::to_string(pin) + "/value") << "step " << k;
        EXPECT_EQ(steps[k].data, high ? "1" : "0") << "step " << k;
        if (k > 0) {
            const std::int64_t gap = steps[k].time_us - steps[k - 1].time_us;
            // The lower bound sits 100 ms under the pause to allow for sampling and is not scaled,
            // since an emulator only makes gaps longer. The upper bound is scaled and converted
            // from milliseconds to microseconds.
            EXPECT_GE(gap, 400'000) << "step " << k;
            EXPECT_LE(gap, bcm2835test::scaled(1500ms).count() * 1000) << "step " << k;
        }
    }

    // The signal leaves every relay pin an output at its last level.
    const auto levels = watcher.levels();
    for (const unsigned pin : relay_pins) {
        EXPECT_EQ(registers.function(pin), Function::output) << "pin " << pin;
        EXPECT_EQ(levels[pin], level[pin]) << "pin " << pin;
        EXPECT_EQ(registers.level(pin), level[pin]) << "GPLEV of pin " << pin;
    }
}

// After 12 steps the first four relays are high again and the other four still low; after 19 the
// first three are low and the rest high. Either way the final check sees both levels.
INSTANTIATE_TEST_SUITE_P(Signals, RelayChase,
                         testing::Values(SignalCase{"TermInFirstHighPhase", SIGTERM, 12},
                                         SignalCase{"IntInSecondLowPhase", SIGINT, 19}),
                         [](const auto &p) { return std::string(p.param.name); });

struct FailedStartCase {
    const char *name;
    bool device;
    bool writable;
    // The system's error text, expected at the end of the library's message on stderr.
    const char *reason;
};

void PrintTo(const FailedStartCase &c, std::ostream *os) { *os << c.name; }

class RelayFailedStart : public testing::TestWithParam<FailedStartCase> {};

TEST_P(RelayFailedStart, PrintsTheFailureAndTouchesNothing)
{
    SKIP_WITHOUT_SANDBOX();
    const FailedStartCase &c = GetParam();
    const bcm2835test::GpiomemBoard board({prefill_list(), c.device, c.writable});
    // The whole file is compared, so a change outside the registers that the watcher reports on is
    // noticed too.
    const auto before = sim::read_file(board.block());
    ASSERT_TRUE(before) << "cannot read the block file";
    sim::bcm2835::Watcher watcher(board.block(), board.layout().gpio_offset);
    testsupport::Child child(board.child_options(bcm2835test::relay_command()));

    const auto status = child.wait(bcm2835test::scaled(5s));
    ASSERT_TRUE(status) << "still running";
    EXPECT_TRUE(testsupport::exited_with(*status, 1)) << "wait status " << *status;
    (void)child.wait_for_stdout("\n", 1s);
    EXPECT_EQ(child.stdout_text(), "bcm2835 init failed !\r\n");
    EXPECT_EQ(child.stderr_text(), std::string("bcm2835_init: Unable to open /dev/gpiomem: ") + c.reason + '\n');
    watcher.stop();
    EXPECT_TRUE(watcher.events().empty());
    EXPECT_TRUE(sim::read_file(board.block()) == before) << "the block file changed";
}

// The read-only case depends on the child not running as root, which could open the file for
// writing whatever its mode.
INSTANTIATE_TEST_SUITE_P(Devices, RelayFailedStart,
                         testing::Values(FailedStartCase{"NoDevice", false, true, "No such file or directory"},
                                         FailedStartCase{"ReadOnlyDevice", true, false, "Permission denied"}),
                         [](const auto &p) { return std::string(p.param.name); });

} // namespace
