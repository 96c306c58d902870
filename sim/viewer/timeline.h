// SPDX-License-Identifier: GPL-3.0-or-later
// What the eight channels of a board did, built up line event by line event
// as a trace arrives, in microseconds since an origin (the start of a run).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "board.h"
#include "trace.h"

namespace sim::viewer {

struct Edge {
    std::int64_t time_us = 0; // since the origin
    int level = 0;

    bool operator==(const Edge &) const = default;
};

// Something a person watching would want told about one channel.
struct ChannelNews {
    enum class Kind { level, released, claimed };
    std::size_t channel = 0;
    std::int64_t time_us = 0;
    Kind kind = Kind::level;
    int level = 0;

    bool operator==(const ChannelNews &) const = default;
};

class Timeline {
public:
    // Keeps the last `history` edges of each channel (all by default).
    Timeline(Board board, std::int64_t origin_us, std::size_t history = SIZE_MAX);

    std::vector<ChannelNews> feed(const LineEvent &event);

    const Board &board() const { return board_; }
    std::int64_t origin_us() const { return origin_us_; }
    std::int64_t to_relative(std::int64_t absolute_us) const;

    // Per channel, strictly increasing in time and alternating in level:
    // a write that repeats the level is no edge, and two edges at the same
    // microsecond fold into one (or none), since nothing could see them.
    const std::vector<Edge> &edges(std::size_t channel) const { return edges_.at(channel); }
    std::optional<int> level(std::size_t channel) const;
    // Released (a line event "released") and not claimed since.
    bool released(std::size_t channel) const { return released_.at(channel); }

    // Changes between two known levels (the first known level is none).
    std::size_t transitions() const { return transitions_; }
    std::int64_t last_event_us() const { return last_us_; }
    std::size_t events() const { return events_; }

private:
    std::optional<ChannelNews> add_level(std::size_t channel, std::int64_t time_us, int level);

    Board board_;
    std::int64_t origin_us_;
    std::size_t history_;
    std::size_t transitions_ = 0;
    std::int64_t last_us_ = 0;
    std::size_t events_ = 0;
    std::vector<std::vector<Edge>> edges_;
    std::vector<bool> released_;
};

// Reads a trace file that another process is still appending to. The file
// need not exist yet. Malformed lines throw sim::TraceError (or are skipped
// and counted) as the parser says.
class TraceFollower {
public:
    explicit TraceFollower(std::filesystem::path path,
                           TraceParser::Malformed malformed = TraceParser::Malformed::refuse);

    // The complete records that arrived since the last call.
    std::vector<TraceRecord> poll();
    const TraceParser &parser() const { return parser_; }

private:
    std::filesystem::path path_;
    UniqueFd fd_;
    std::int64_t offset_ = 0;
    std::string partial_;
    TraceParser parser_;
};

} // namespace sim::viewer
