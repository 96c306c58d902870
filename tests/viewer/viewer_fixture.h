// SPDX-License-Identifier: GPL-3.0-or-later
// Shared bits of the viewer's tests: a per-test directory and a crafted
// trace whose level changes are known by hand.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "trace.h"
#include "under_test.h"

namespace viewertest {

using testsupport::TempDir;

inline sim::TraceEvent write_event(std::int64_t time_us, std::string file, std::string data, std::int64_t result = 1)
{
    return {time_us, 42, std::move(file), "O_WRONLY", "write", std::move(data), result};
}

// A sysfs run, times in microseconds from the first event (10 s in). By
// hand: ch1 (149) changes level 3 times after its first known level, ch2
// (200) once, ch3 (38) once, the others never.
inline std::vector<sim::TraceEvent> crafted_sysfs_trace()
{
    constexpr std::int64_t t0 = 10'000'000;
    return {
        write_event(t0, "export", "149"),
        write_event(t0 + 1'000, "gpio149/direction", "out"),             // first known: low
        write_event(t0 + 2'000, "gpio149/value", "1"),                   // 1
        write_event(t0 + 2'500, "gpio149/value", "1"),                   // same level: no change
        {t0 + 3'000, 42, "gpio149/value", "O_RDONLY", "read", "0\n", 2}, // a read changes nothing
        write_event(t0 + 400'000, "gpio7/value", "1"),                   // not a relay line
        write_event(t0 + 500'000, "gpio200/value", "0\n"),               // first known: low
        write_event(t0 + 600'000, "gpio200/value", "1", -5),             // failed: no change
        write_event(t0 + 700'000, "gpio38/value", "1"),                  // folded away by the
        write_event(t0 + 700'000, "gpio38/value", "0"),                  // next, same microsecond
        write_event(t0 + 1'002'000, "gpio149/value", "0"),               // 2
        write_event(t0 + 1'500'000, "gpio200/value", "1"),               // 1
        write_event(t0 + 2'002'000, "gpio149/value", "1"),               // 3
        write_event(t0 + 2'500'000, "gpio38/value", "1"),                // 1
        write_event(t0 + 3'000'000, "unexport", "149"),
    };
}

// Feeds a transaction to a timeline as a reader of an old-style trace does.
template <typename Timeline> void feed(Timeline &timeline, const sim::TraceEvent &event)
{
    for (const sim::LineEvent &line : sim::line_events_of(event, sim::TraceHeader{}))
        timeline.feed(line);
}

inline void write_trace_file(const std::filesystem::path &path, const std::vector<sim::TraceEvent> &events)
{
    sim::TraceWriter writer(path);
    for (const auto &event : events)
        writer.write(event);
}

} // namespace viewertest
