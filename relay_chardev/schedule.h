// SPDX-License-Identifier: GPL-3.0-or-later
// The chase keeps an anchored schedule: each pause ends a whole number of
// steps after the start, so wake-up latencies never add up, however short
// the step; a late step is caught up by shorter pauses (or none). Only a
// real stop, lateness of more than a second (more than a step, where the
// step is longer), starts the schedule afresh from the late step instead of
// rushing through all it missed: a busy machine's late wake-ups are
// milliseconds, a stopped process or a stalled machine is seconds late, and
// lateness catches both, where a SIGCONT handler would miss a stall.
#pragma once

#include <cstdint>

using Nanoseconds = std::int64_t;

inline constexpr Nanoseconds RestartAfter = 1'000'000'000;

// When the pause after a write ends. `scheduled` is when the write was due
// (the end of the previous pause, or the start), `now` when it was done.
constexpr Nanoseconds next_deadline(Nanoseconds scheduled, Nanoseconds now, Nanoseconds step)
{
    const Nanoseconds late = now - scheduled;
    if (late > RestartAfter && late > step)
        return now + step;
    return scheduled + step;
}
