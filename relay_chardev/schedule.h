// SPDX-License-Identifier: GPL-3.0-or-later
// The chase keeps an anchored schedule: each pause ends a whole number of
// steps after the start, so wake-up latencies never add up. A step that
// comes more than a step late (the process was stopped, the machine was
// busy) starts the schedule afresh from itself instead of rushing through
// the missed steps.
#pragma once

#include <cstdint>

using Nanoseconds = std::int64_t;

// When the pause after a write ends. `scheduled` is when the write was due
// (the end of the previous pause, or the start), `now` when it was done.
constexpr Nanoseconds next_deadline(Nanoseconds scheduled, Nanoseconds now, Nanoseconds step)
{
    if (now - scheduled > step)
        return now + step;
    return scheduled + step;
}
