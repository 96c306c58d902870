// SPDX-License-Identifier: GPL-3.0-or-later
// bcm2835-sim run: the library finds the block where each board and access
// path puts it, and the runner hands the program's end back to its caller.
#include <csignal>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "eventually.h"
#include "gpio_block.h"
#include "gpio_sandbox.h"
#include "trace.h"

namespace {

using namespace std::chrono_literals;
namespace bcm = sim::bcm2835;

// Runs the simulator binary around the relay command, once per board and access path, and then
// inspects what it left on disk. Each case becomes a command line. The child runs until its trace
// shows the first low write on pin 5, gets SIGTERM, and must report an exit status. Only then is
// the block file opened, at the offset computed for that board and access path, to check pin
// functions and levels.
struct BoardCase {
    const char *name;
    bool root;
    bcm::Board board;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const BoardCase &c, std::ostream *os) { *os << c.name; }

class Runner : public testing::TestWithParam<BoardCase> {};

TEST_P(Runner, ProgramDrivesTheBlockAtTheBoardsAddress)
{
    SKIP_WITHOUT_SANDBOX();
    const BoardCase &c = GetParam();
    // Declared before the child, so it is destroyed after it.
    const bcm2835test::TempDir dir;
    const auto block = dir.path() / "block";
    const auto trace = dir.path() / "trace";
    // The pre-fill gives pin 5 a function that the relay must change, and pin 4 one that it must
    // leave alone.
    std::vector<std::string> argv = {BCM2835_SIM_BIN, "run",
                                     "--board",       std::string(bcm::board_info(c.board).name),
                                     "--prefill",     "5=alt0,4=alt2:1",
                                     "--block",       block.string(),
                                     "--trace",       trace.string()};
    if (c.root)
        argv.push_back("--root");
    argv.push_back("--");
    for (const std::string &word : bcm2835test::relay_command())
        argv.push_back(word);
    testsupport::ChildOptions options;
    options.argv = argv;
    testsupport::Child runner(options);

    ASSERT_TRUE(runner.wait_for_stdout("bcm2835 init success\r\n", bcm2835test::scaled(5s)))
        << "stdout: " << runner.stdout_text() << "\nstderr: " << runner.stderr_text();
    // Reads the whole trace again on each poll, since the child is still adding to it.
    const auto first_low_seen = [&] {
        for (const auto &e : sim::read_trace(trace))
            if (e.file == "gpio5/value" && e.data == "0")
                return true;
        return false;
    };
    ASSERT_TRUE(testsupport::eventually(first_low_seen, bcm2835test::scaled(3s))) << "no chaser write in the trace";
    runner.signal(SIGTERM);
    const auto status = runner.wait(bcm2835test::scaled(3s));
    // Must be an ASSERT: the status is dereferenced below. SIGTERM is 15, so the expected exit
    // code is 143.
    ASSERT_TRUE(status) << "runner still running";
    // Passed on as a shell reports it; the runner itself ends normally.
    EXPECT_TRUE(testsupport::exited_with(*status, 128 + SIGTERM)) << "wait status " << *status;
    EXPECT_EQ(runner.stderr_text(), "");

    const bcm::Layout where = bcm::layout(c.root ? bcm::Access::mem : bcm::Access::gpiomem, c.board);
    EXPECT_EQ(std::filesystem::file_size(block), where.file_size);
    const bcm::GpioRegisters registers(block, where.gpio_offset);
    // Pin 5 started as alt0, so finding it an output shows that the program's writes reached this
    // file.
    for (const unsigned pin : {5U, 6U, 13U, 16U, 19U, 20U, 21U, 26U})
        EXPECT_EQ(registers.function(pin), bcm::Function::output) << "pin " << pin;
    EXPECT_EQ(registers.function(4), bcm::Function::alt2);
    EXPECT_TRUE(registers.level(4));
    if (c.root) {
        // Nothing where /dev/gpiomem would have the registers.
        const bcm::GpioRegisters elsewhere(block, bcm::gpio_registers_offset);
        for (std::size_t word = 0; word < 16; ++word)
            EXPECT_EQ(elsewhere.load(word), 0U) << "word " << word;
    }
}

INSTANTIATE_TEST_SUITE_P(Boards, Runner,
                         testing::Values(BoardCase{"RootPi1", true, bcm::Board::pi1},
                                         BoardCase{"RootPi2", true, bcm::Board::pi2},
                                         BoardCase{"RootPi4", true, bcm::Board::pi4},
                                         BoardCase{"UnprivilegedPi4", false, bcm::Board::pi4}),
                         [](const auto &p) { return std::string(p.param.name); });

} // namespace
