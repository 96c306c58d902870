// SPDX-License-Identifier: GPL-3.0-or-later
// The bench's arithmetic: a wrong rank or a sign slip here would misstate
// every figure it publishes.
#include "measure.h"

#include <gtest/gtest.h>

namespace {

using bench::Stats;

TEST(BenchStats, MedianNearestRankP99AndMax)
{
    std::vector<double> hundred;
    for (int i = 100; i >= 1; --i)
        hundred.push_back(i);
    hundred.push_back(1000); // 101 values: the 99th percentile is the 100th
    struct Case {
        std::vector<double> values;
        double median, p99, max;
    };
    const std::vector<Case> cases = {
        {{}, 0, 0, 0}, {{7}, 7, 7, 7}, {{3, 1, 2}, 2, 3, 3}, {{4, 1, 3, 2}, 2.5, 4, 4}, {hundred, 51, 100, 1000},
    };
    for (const Case &c : cases) {
        const Stats s = bench::stats_of(c.values);
        EXPECT_EQ(s.count, c.values.size());
        EXPECT_DOUBLE_EQ(s.median, c.median) << c.values.size() << " values";
        EXPECT_DOUBLE_EQ(s.p99, c.p99) << c.values.size() << " values";
        EXPECT_DOUBLE_EQ(s.max, c.max) << c.values.size() << " values";
    }
}

// Intervals only see each step's own lateness; the schedule sees it add up.
TEST(BenchPacing, IntervalErrorAndDriftAgainstTheSchedule)
{
    const std::vector<std::int64_t> writes = {10, 1'000'110, 2'000'310, 3'000'310, 4'000'710};
    const Stats intervals = bench::interval_errors(writes, 1'000'000);
    EXPECT_EQ(intervals.count, 4U);
    EXPECT_DOUBLE_EQ(intervals.median, 150);
    EXPECT_DOUBLE_EQ(intervals.max, 400);
    const bench::Drift drift = bench::schedule_drift(writes, 1'000'000);
    EXPECT_EQ(drift.steps, 4U);
    EXPECT_DOUBLE_EQ(drift.total_us, 700);
    EXPECT_DOUBLE_EQ(drift.per_step_us, 162.5);
    const bench::Drift ahead = bench::schedule_drift({0, 499'900}, 500'000);
    EXPECT_DOUBLE_EQ(ahead.total_us, -100);
    EXPECT_DOUBLE_EQ(ahead.per_step_us, -100);
    // A first write seen 3 ms late makes the chaser look early at the end,
    // but not at every step.
    const bench::Drift late_start =
        bench::schedule_drift({3'000, 1'000'000, 2'000'000, 3'000'000, 4'000'000, 5'000'000}, 1'000'000);
    EXPECT_DOUBLE_EQ(late_start.total_us, -3'000);
    EXPECT_DOUBLE_EQ(late_start.per_step_us, 0);
    EXPECT_EQ(bench::schedule_drift({5}, 1'000'000).steps, 0U);
    EXPECT_EQ(bench::count_within(writes, 1'000'110, 3'000'310), 3);
}

sim::TraceEvent event(std::int64_t t, std::string file, std::string op, std::string data, std::int64_t result = 1)
{
    sim::TraceEvent e;
    e.time_us = t;
    e.file = std::move(file);
    e.op = std::move(op);
    e.data = std::move(data);
    e.result = result;
    return e;
}

TEST(BenchPacing, ChaseWritesStartWithTheFirstLowWrite)
{
    const std::vector<sim::TraceEvent> sysfs = {
        event(1, "export", "write", "149"),          event(2, "gpio149/direction", "write", "out"),
        event(3, "gpio149/value", "write", "1"),     event(4, "gpio149/value", "open", ""),
        event(5, "gpio149/value", "write", "0", -1), // refused: not a write that happened
        event(6, "gpio149/value", "write", "0"),     event(7, "gpio200/direction", "write", "out"),
        event(8, "gpio200/value", "write", "1"),
    };
    EXPECT_EQ(bench::chase_writes(sysfs), (std::vector<std::int64_t>{6, 8}));

    const std::vector<sim::TraceEvent> block = {
        event(1, "gpio5/direction", "write", "out", 0), event(2, "gpio5/value", "write", "1", 0),
        event(3, "gpio6/value", "write", "0", 0), // a level left from before the start
        event(4, "gpio5/value", "write", "0", 0),       event(5, "gpio6/value", "write", "0", 0),
    };
    EXPECT_EQ(bench::bcm2835_chase_writes(block), (std::vector<std::int64_t>{4, 5}));
}

} // namespace
