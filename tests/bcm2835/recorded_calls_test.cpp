// SPDX-License-Identifier: GPL-3.0-or-later
// relay_bcm2835 built against a recorder of the four library operations:
// the exact calls, their order and their arguments, which the register
// watcher cannot resolve inside the set-up burst.
#include <array>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "posix.h"
#include "gpio_sandbox.h"
#include "relay_tables.h"

namespace {

using namespace std::chrono_literals;

// Runs the recorded program as a child and compares its whole call log, as one string, with a log
// computed from the relay table. run_recorded() hands the log path and the recorder's settings
// over in the environment, so they are set before the child starts. A run whose init succeeds is
// ended by the recorder, while one whose init fails must end by itself with status 1.
constexpr const auto &relay_pins = sim::bcm2835_relay;
// Has to equal the status that recorder.cpp exits with after the last delay.
constexpr int recorder_stopped = 42;

struct RecordedRun {
    std::string calls;
    std::string out;
    std::string err;
    int status = 0;
};

RecordedRun run_recorded(const std::string &init_result, int delays, const std::vector<std::string> &args)
{
    // A new directory for each run, because the recorder appends to its log and would add to an
    // older one.
    const bcm2835test::TempDir dir;
    const auto log = dir.path() / "calls";
    setenv("BCM2835_RECORD", log.c_str(), 1);
    setenv("BCM2835_RECORD_INIT", init_result.c_str(), 1);
    setenv("BCM2835_RECORD_DELAYS", std::to_string(delays).c_str(), 1);
    testsupport::ChildOptions options;
    options.argv = {RECORDED_RELAY_BIN};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    testsupport::Child child(options);
    const auto status = child.wait(10s);
    EXPECT_TRUE(status) << "the recorded program did not end";
    // A missing log becomes a text that no expected log equals, and a timeout becomes status -1.
    RecordedRun run{sim::read_file(log).value_or("(no record of the calls)"), "", "", status.value_or(-1)};
    if (status)
        (void)child.wait_for_stdout("\n", 1s); // the pipe may lag the exit
    run.out = child.stdout_text();
    run.err = child.stderr_text();
    return run;
}

// What the program must call, cut off after `delays` pauses.
std::string expected_calls(int delays)
{
    std::string calls = "init\n";
    for (const unsigned pin : relay_pins)
        calls += "fsel " + std::to_string(pin) + " 1\nwrite " + std::to_string(pin) + " 1\n";
    // Eight writes of 0, then eight of 1, and so on. Step 9 takes the second pin (9 % 8 = 1) and
    // writes 1 (9 / 8 = 1); step 16 is back at the first pin with 0.
    for (int step = 0; step < delays; ++step) {
        const unsigned pin = relay_pins[static_cast<std::size_t>(step % 8)];
        const int level = (step / 8) % 2 == 0 ? 0 : 1;
        calls += "write " + std::to_string(pin) + ' ' + std::to_string(level) + "\ndelay 500\n";
    }
    return calls;
}

struct StartCase {
    const char *name;
    const char *init_result; // anything but 0 is success
    std::vector<std::string> args;
};

void PrintTo(const StartCase &c, std::ostream *os) { *os << c.name; }

class RecordedStart : public testing::TestWithParam<StartCase> {};

TEST_P(RecordedStart, SetsUpThenChasesInTableOrder)
{
    // Two and a half cycles: both phases twice, then into a third.
    constexpr int delays = 40;
    const RecordedRun run = run_recorded(GetParam().init_result, delays, GetParam().args);
    EXPECT_EQ(run.calls, expected_calls(delays));
    EXPECT_EQ(run.out, "bcm2835 init success\r\n");
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(testsupport::exited_with(run.status, recorder_stopped)) << "wait status " << run.status;
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordedStart,
                         testing::Values(StartCase{"InitOne", "1", {}},
                                         StartCase{"InitNegativeWithArguments", "-1", {"--help", "-v", "0"}}),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(RecordedFailedStart, CallsNothingAfterInitAndExitsWithOne)
{
    // One delay is enough as a limit: a program that carried on after the failed init would be
    // stopped with 42 there instead of exiting with 1.
    const RecordedRun run = run_recorded("0", 1, {});
    EXPECT_EQ(run.calls, "init\n");
    EXPECT_EQ(run.out, "bcm2835 init failed !\r\n");
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(testsupport::exited_with(run.status, 1)) << "wait status " << run.status;
}

} // namespace
