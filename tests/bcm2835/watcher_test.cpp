// SPDX-License-Identifier: GPL-3.0-or-later
// The watcher on a block file that the test itself writes, and the pre-fill
// syntax of bcm2835-sim.
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpio_block.h"
#include "posix.h"
#include "watcher.h"

namespace {

using namespace std::chrono_literals;
namespace bcm = sim::bcm2835;

// Drives a register block by hand, plays the part of the program, and checks what the watcher
// reports; separate cases check the pre-fill parser. The watcher test opens the same block file
// twice, once for the program's stores and once for the watcher, and waits after each store until
// the matching event has appeared. It then compares events, line events, levels and the trace file
// with each other. This helper reduces an event to its file and data, so that times need no match.
std::vector<std::string> describe(const std::vector<sim::TraceEvent> &events)
{
    std::vector<std::string> out;
    out.reserve(events.size());
    for (const auto &e : events)
        out.push_back(e.file + ' ' + e.data);
    return out;
}

TEST(Watcher, TracesFunctionsAndTriggersOfBothBanksAndDerivesLevels)
{
    const sim::TempDir dir;
    const auto block = dir.path() / "block";
    const bcm::Layout where = bcm::layout(bcm::Access::gpiomem, bcm::Board::pi1);
    bcm::create_block_file(block, where);
    bcm::GpioRegisters program(block, where.gpio_offset);
    // Applied before the watcher exists, so these settings are its starting state: the expected
    // events hold nothing for them.
    program.apply({{33, bcm::Function::input, true}, {7, bcm::Function::alt0, true}});
    const auto trace = dir.path() / "trace.tsv";
    bcm::Watcher watcher(block, where.gpio_offset, {std::chrono::microseconds(150), trace});

    // The count is the running total, not the number of new events. Waiting after each store keeps
    // two changes from merging into one observation, which would upset the expected sequence.
    const auto settle = [&](std::size_t count) {
        EXPECT_TRUE(watcher.wait_until([&](const auto &events) { return events.size() >= count; }, 2s))
            << "events: " << watcher.events().size();
    };
    program.set_function(40, bcm::Function::output);
    settle(1);
    // Pin 40 belongs to the second bank, so its bit is 40 - 32 = 8 in the second SET word.
    program.store(bcm::reg::gpset0 + 1, 1U << (40 - 32));
    settle(2);
    program.store(bcm::reg::gpclr0 + 1, 1U << (40 - 32));
    settle(3);
    // An input with GPLEV high becomes an output at its latch: still high.
    program.set_function(33, bcm::Function::output);
    settle(4);
    program.store(bcm::reg::gpclr0 + 1, 1U << (33 - 32));
    settle(5);
    program.set_function(7, bcm::Function::alt5);
    settle(6);
    // Watching ends before the results are read, so the events, levels and trace file compared
    // below belong to the same finished run.
    watcher.stop();

    const auto events = watcher.events();
    EXPECT_EQ(describe(events),
              (std::vector<std::string>{"gpio40/function out", "gpio40/value 1", "gpio40/value 0",
                                        "gpio33/function out", "gpio33/value 0", "gpio7/function alt5"}));
    for (const std::size_t word : {bcm::reg::gpset0, bcm::reg::gpset0 + 1, bcm::reg::gpclr0, bcm::reg::gpclr0 + 1})
        EXPECT_EQ(program.load(word), 0U) << "trigger word " << word << " not taken";
    // Each observation has its line event; a function change leaves the
    // level unknown, since the latch may hold a SET that merged unseen.
    using L = sim::LineEvent;
    // A copy, because the times are set to zero further down. They are first compared one by one
    // with those of the events, as real times cannot appear in a literal list.
    std::vector<L> lines = watcher.line_events();
    // Must be an ASSERT: the loop below indexes both vectors with one counter.
    ASSERT_EQ(lines.size(), events.size());
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].time_us, events[i].time_us);
    for (auto &line : lines)
        line.time_us = 0;
    EXPECT_EQ(lines, (std::vector<L>{{0, 40, std::nullopt, "out"},
                                     {0, 40, 1, "-"},
                                     {0, 40, 0, "-"},
                                     {0, 33, std::nullopt, "out"},
                                     {0, 33, 0, "-"},
                                     {0, 7, std::nullopt, "alt5"}}));
    sim::TraceFile file(trace);
    std::size_t records = 0;
    while (file.next())
        ++records;
    EXPECT_EQ(file.parser().header(), (sim::TraceHeader{"bcm2835", true}));
    // Six events therefore give twelve records.
    EXPECT_EQ(records, 2 * events.size()) << "a transaction and a line event each";
    EXPECT_EQ(sim::read_line_events(trace), watcher.line_events()) << "the recorded events, none derived";
    const auto levels = watcher.levels();
    EXPECT_FALSE(levels[40]);
    EXPECT_FALSE(levels[33]);
    EXPECT_TRUE(levels[7]); // no longer an output: GPLEV as it was
    // Pin 33 was pre-filled high, so reading it low shows that the clear reached GPLEV in the
    // block itself.
    EXPECT_FALSE(program.level(33)) << "GPLEV does not follow the output";
    for (std::size_t i = 1; i < events.size(); ++i)
        EXPECT_LE(events[i - 1].time_us, events[i].time_us);
}

TEST(Prefill, ParsesPinsFunctionsAndLevels)
{
    // Settings come back in the order written, not sorted by pin, and a missing level means low.
    // Pin 53 is the highest accepted; 54 is among the refused items below.
    EXPECT_EQ(bcm::parse_prefill("5=in,6=alt0,53=out:1,0=alt4:0"),
              (std::vector<bcm::PinSetting>{{5, bcm::Function::input, false},
                                            {6, bcm::Function::alt0, false},
                                            {53, bcm::Function::output, true},
                                            {0, bcm::Function::alt4, false}}));
    EXPECT_TRUE(bcm::parse_prefill("").empty());
}

class BadPrefill : public testing::TestWithParam<const char *> {};

TEST_P(BadPrefill, IsRefused) { EXPECT_THROW(bcm::parse_prefill(GetParam()), std::invalid_argument); }

// Covers missing parts, pins out of range or not numeric, a function spelled out in full, a level
// other than 0 or 1, an empty level and a trailing comma.
INSTANTIATE_TEST_SUITE_P(Items, BadPrefill,
                         testing::Values("5", "5=", "=in", "54=in", "5=output", "5=in:2", "5=in:", "x=in", "5=in,",
                                         "-1=in"));

} // namespace
