// SPDX-License-Identifier: GPL-3.0-or-later
// The transaction trace that both simulated boards write and every viewer
// reads: one event a line, tab-separated, in the order the events happened.
//
//   time_us  pid  file  mode  op  data  result
//
// time_us  CLOCK_MONOTONIC in microseconds
// pid      the calling process (0 when the simulator cannot know, e.g. a
//          register write seen by the watcher)
// file     relative to the GPIO class: "export", "gpio149/value"; the
//          register watcher uses "gpio5/direction" and "gpio5/value" too
// mode     the open mode: "O_RDONLY", "O_WRONLY", "O_RDWR", or "-"
// op       "open", "read", "write" or "close"
// data     bytes read or written, C-escaped ("\n", "\r", "\t", "\\", "\xNN")
// result   byte count or 0 on success, -errno on failure
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace sim {

struct TraceEvent {
    std::int64_t time_us = 0;
    pid_t pid = 0;
    std::string file;
    std::string mode = "-";
    std::string op;
    std::string data;
    std::int64_t result = 0;

    bool operator==(const TraceEvent &) const = default;
};

std::int64_t monotonic_us();

std::string escape(std::string_view bytes);
std::optional<std::string> unescape(std::string_view text);

std::string format_event(const TraceEvent &event);
std::optional<TraceEvent> parse_event(std::string_view line);

// Reads a whole trace file; lines starting with '#' are comments.
std::vector<TraceEvent> read_trace(const std::filesystem::path &path);

// Appends events to a file as they happen, one flushed line each, so that a
// viewer can follow it live. Safe to call from several threads.
class TraceWriter {
public:
    explicit TraceWriter(const std::filesystem::path &path);
    void write(const TraceEvent &event);

private:
    std::mutex mutex_;
    std::ofstream out_;
};

// A level change of one line, derived from successful writes to
// gpioN/value ("0" low, anything else high) and gpioN/direction ("out" and
// "low" drive low, "high" drives high).
struct LevelChange {
    std::int64_t time_us = 0;
    int line = 0;
    int level = 0;

    bool operator==(const LevelChange &) const = default;
};

std::vector<LevelChange> level_changes(const std::vector<TraceEvent> &events);

// The line number of a "gpioN/..." file, if it is one.
std::optional<int> line_of(std::string_view file);

} // namespace sim
