// SPDX-License-Identifier: GPL-3.0-or-later
// The anchored schedule of the chase.
#include "schedule.h"

#include <gtest/gtest.h>

namespace {

constexpr Nanoseconds Ms = 1'000'000;
constexpr Nanoseconds Step = 1000 * Ms;

TEST(Schedule, LatenessDoesNotAddUpOverHours)
{
    // Each write done a varying 0.1 to 0.9 ms after its due time, as wake
    // latency has it: the ten-thousandth pause still ends exactly on the
    // grid, where a fresh step from each wake-up would be seconds off.
    const Nanoseconds start = 5 * Step + 123;
    Nanoseconds scheduled = start;
    for (int k = 1; k <= 10'000; ++k) {
        const Nanoseconds now = scheduled + static_cast<Nanoseconds>(100 + (k * 37) % 800) * 1000;
        scheduled = next_deadline(scheduled, now, Step);
    }
    EXPECT_EQ(scheduled, start + 10'000 * Step);
}

TEST(Schedule, LateByUpToAStepCatchesUpLaterThanThatRestarts)
{
    struct Case {
        Nanoseconds late;
        Nanoseconds pause_ends_after_scheduled;
    };
    const Case cases[] = {
        {0, Step},
        {400 * Ms, Step},            // this pause is shorter, the grid kept
        {Step, Step},                // the next step would be due at once: still kept
        {Step + 1, Step + 1 + Step}, // a stop: afresh from now
        {3600 * Step, 3601 * Step},
    };
    const Nanoseconds scheduled = 42 * Step;
    for (const Case &c : cases)
        EXPECT_EQ(next_deadline(scheduled, scheduled + c.late, Step), scheduled + c.pause_ends_after_scheduled)
            << "late by " << c.late << " ns";
}

TEST(Schedule, AfterARestartTheNewGridHolds)
{
    Nanoseconds scheduled = 0;
    scheduled = next_deadline(scheduled, 10 * Step + 7, Step); // stopped for ten steps
    EXPECT_EQ(scheduled, 11 * Step + 7);
    scheduled = next_deadline(scheduled, scheduled + 300'000, Step);
    EXPECT_EQ(scheduled, 12 * Step + 7);
}

} // namespace
