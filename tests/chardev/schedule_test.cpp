// SPDX-License-Identifier: GPL-3.0-or-later
// The anchored schedule of the chase.
#include "schedule.h"

#include <gtest/gtest.h>

namespace {

constexpr Nanoseconds Us = 1000;
constexpr Nanoseconds Ms = 1000 * Us;
constexpr Nanoseconds Second = 1000 * Ms;

// The pauses of a chase whose every write comes `late(k)` after it was due,
// as wake-up latency has it: the last deadline's distance from the grid.
Nanoseconds off_grid_after(int steps, Nanoseconds step, Nanoseconds (*late)(int))
{
    const Nanoseconds start = 5 * Second + 123;
    Nanoseconds scheduled = start;
    for (int k = 1; k <= steps; ++k)
        scheduled = next_deadline(scheduled, scheduled + late(k), step);
    return scheduled - (start + steps * step);
}

TEST(Schedule, LateWakeUpsDoNotAddUp)
{
    // At 1 ms a busy machine wakes the chase later than a whole step again
    // and again; those writes come late, but the grid stays where it was.
    struct Case {
        const char *what;
        Nanoseconds step;
        int steps;
        Nanoseconds (*late)(int);
    };
    const Case cases[] = {
        {"1 s steps, 0.1 to 0.9 ms late", Second, 10'000, [](int k) { return (100 + (k * 37) % 800) * Us; }},
        {"1 ms steps, every one 1.5 ms late", Ms, 3000, [](int) { return 1500 * Us; }},
        {"1 ms steps, 0 to 4.9 ms late", Ms, 3000, [](int k) { return (k * 7919 % 4900) * Us; }},
        {"50 ms steps, every tenth 80 ms late", 50 * Ms, 3000, [](int k) { return k % 10 == 0 ? 80 * Ms : 0; }},
    };
    for (const Case &c : cases)
        EXPECT_EQ(off_grid_after(c.steps, c.step, c.late), 0) << c.what;
}

TEST(Schedule, OnlyARealStopRestartsFromNow)
{
    struct Case {
        Nanoseconds step;
        Nanoseconds late;
        bool restarts;
    };
    const Case cases[] = {
        {Second, 0, false},
        {Second, 400 * Ms, false},  // this pause is shorter, the grid kept
        {Second, Second, false},    // the next step due at once: still kept
        {Second, Second + 1, true}, // a stop
        {Ms, 2 * Ms, false},        // a late wake-up at a short step
        {Ms, 999 * Ms, false},      //
        {Ms, Second, false},        //
        {Ms, Second + 1, true},     // a second is a stop whatever the step
        {50 * Ms, 3600 * Second, true},
        {10 * Second, 5 * Second, false}, // a long step: more than a step late
        {10 * Second, 10 * Second + 1, true},
    };
    const Nanoseconds scheduled = 42 * Second;
    for (const Case &c : cases) {
        const Nanoseconds now = scheduled + c.late;
        EXPECT_EQ(next_deadline(scheduled, now, c.step), c.restarts ? now + c.step : scheduled + c.step)
            << "step " << c.step << " ns, late by " << c.late << " ns";
    }
}

TEST(Schedule, AfterARestartTheNewGridHolds)
{
    Nanoseconds scheduled = 0;
    scheduled = next_deadline(scheduled, 10 * Second + 7, Second); // stopped for ten steps
    EXPECT_EQ(scheduled, 11 * Second + 7);
    scheduled = next_deadline(scheduled, scheduled + 300'000, Second);
    EXPECT_EQ(scheduled, 12 * Second + 7);
}

} // namespace
