// SPDX-License-Identifier: GPL-3.0-or-later
// The conversion of QEMU's write trace, on lines as qemu 7.2 writes them.
#include "board_trace.h"
#include "guest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using pitest::RegisterWrite;

std::string write_line(const char *stamp, const char *addr, const char *value, const char *region)
{
    return std::string("3340@") + stamp + ":memory_region_ops_write cpu 1 mr 0x7fbbed379850 addr " + addr + " value " +
           value + " size 4 name '" + region + "'\n";
}

TEST(BoardTrace, KeepsOnlyTheGpioBlocksWritesWithTheirTimes)
{
    const std::string log = write_line("1798075014.000100", "0x3f201000", "0x41", "pl011") +
                            write_line("1798075014.844448", "0x3f200000", "0x8000", "bcm2835_gpio") +
                            "3340@1798075014.844450:memory_region_ops_read cpu 1 mr 0x1 addr 0x3f200034 value 0x0 "
                            "size 4 name 'bcm2835_gpio'\n" +
                            "garbage @ no fields name 'bcm2835_gpio'\n" +
                            write_line("1798075014.844487", "0x3f20001c", "0x20", "bcm2835_gpio") +
                            write_line("1798075024.363102", "0x3f200028", "0x10000", "bcm2835_gpio");
    const std::vector<RegisterWrite> expected = {
        {1798075014844448, 0x00, 0x8000}, {1798075014844487, 0x1c, 0x20}, {1798075024363102, 0x28, 0x10000}};
    EXPECT_EQ(pitest::gpio_writes(log), expected);
}

TEST(BoardTrace, ReassemblesTheReportPortFromTheMiniUartsDataRegister)
{
    std::string log;
    int micros = 10;
    const auto put = [&](const std::string &text, const char *addr = "0x3f215040") {
        for (const char c : text) {
            char value[8];
            std::snprintf(value, sizeof value, "0x%x", static_cast<unsigned char>(c));
            log += write_line(("1798075014.0000" + std::to_string(micros++)).c_str(), addr, value, "bcm2835-aux");
        }
    };
    put("XX@@begin a\r\n");
    put("Z", "0x3f215044"); // another register of the block: not data
    put("@@run a\n");
    ASSERT_EQ(pitest::port_lines(log).size(), 2U);
    EXPECT_EQ(pitest::port_lines(log)[0].text, "XX@@begin a");
    EXPECT_EQ(pitest::port_lines(log)[0].time_us, 1798075014000010);
    EXPECT_EQ(pitest::port_lines(log)[1].text, "@@run a");
    EXPECT_EQ(pitest::port_lines(log)[1].time_us, 1798075014000024);
}

std::vector<std::string> described(const std::vector<sim::TraceEvent> &events)
{
    std::vector<std::string> out;
    for (const sim::TraceEvent &e : events)
        out.push_back(std::to_string(e.time_us) + " " + e.file + "=" + e.data);
    return out;
}

// QEMU's model latches SET/CLR on any pin and reports nothing on a
// function change: the replay must drive an output at its latch from the
// moment the function becomes output, and nothing on other pins.
TEST(BoardTrace, DerivesLevelsFromFunctionAndLatch)
{
    const std::vector<RegisterWrite> writes = {
        {1, 0x1c, 1U << 5},                 // SET on an input: latched, not driven
        {2, 0x00, 1U << 15},                // gpio5 output: drives the latch, 1
        {3, 0x00, (1U << 15) | (1U << 18)}, // gpio6 output too, at 0; gpio5 unchanged
        {4, 0x28, (1U << 5) | (1U << 6)},   // CLR both
        {5, 0x20, 1U << 0},                 // GPSET1 bit 0 is gpio32, an input: nothing
        {6, 0x04, 4U << 9},                 // gpio13 alt0: function only
        {7, 0x00, 0},                       // gpio5 and gpio6 back to input
        {8, 0x94, 0xffffffff},              // GPPUD: no level
    };
    const std::vector<std::string> expected = {
        "2 gpio5/function=out",   "2 gpio5/value=1",     "3 gpio6/function=out",
        "3 gpio6/value=0",        "4 gpio5/value=0",     "4 gpio6/value=0",
        "6 gpio13/function=alt0", "7 gpio5/function=in", "7 gpio6/function=in",
    };
    EXPECT_EQ(described(pitest::board_events(writes)), expected);

    // pi-board records the line events beside them as they come.
    pitest::BoardReplay replay;
    std::vector<std::string> lines;
    for (const RegisterWrite &w : writes)
        for (const auto &r : replay.feed(w))
            lines.push_back(sim::format_line_event(r.line));
    const std::vector<std::string> expected_lines = {
        "2\tline\t5\t-\tout", "2\tline\t5\t1\t-",     "3\tline\t6\t-\tout", "3\tline\t6\t0\t-",  "4\tline\t5\t0\t-",
        "4\tline\t6\t0\t-",   "6\tline\t13\t-\talt0", "7\tline\t5\t-\tin",  "7\tline\t6\t-\tin",
    };
    EXPECT_EQ(lines, expected_lines);
}

TEST(BoardTrace, SecondBankWritesReachPins32Up)
{
    const std::vector<RegisterWrite> writes = {{1, 0x10, 1U << 0}, {2, 0x20, 1U << 8}, {3, 0x2c, 1U << 8}};
    const std::vector<std::string> expected = {"1 gpio40/function=out", "1 gpio40/value=0", "2 gpio40/value=1",
                                               "3 gpio40/value=0"};
    EXPECT_EQ(described(pitest::board_events(writes)), expected);
}

TEST(ReportPort, SkipsTheJunkAheadOfTheFirstFrame)
{
    bool finished = false;
    const auto runs = kerneltest::parse_report("XX@@begin a\n@@run a\naGkK\n@@err\n@@status 3\n@@finished\n", finished);
    ASSERT_EQ(runs.count("a"), 1U);
    EXPECT_EQ(runs.at("a").out, "hi\n");
    EXPECT_EQ(runs.at("a").status, 3);
    EXPECT_TRUE(finished);
}

} // namespace
