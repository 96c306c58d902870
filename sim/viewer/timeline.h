// SPDX-License-Identifier: GPL-3.0-or-later
// What the eight channels of a board did, built up line event by line event
// as a trace arrives, in microseconds since an origin (the start of a run).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "board.h"
#include "trace.h"

namespace sim::viewer {

struct Edge {
    std::int64_t time_us = 0; // since the origin
    int level = 0;

    bool operator==(const Edge &) const = default;
};

// The one rule by which a channel's levels, in time order, become edges: a
// level that repeats the one shown is no edge, and the levels of one
// microsecond fold into one edge (or none, when the last of them is the level
// before it), since nothing could see them. The latest microsecond stays open
// until time moves past it.
struct LevelFold {
    std::optional<int> before; // the level up to the open microsecond
    std::optional<Edge> open;  // the open microsecond's edge, if it makes one
    std::int64_t open_us = -1;
    std::size_t changes = 0; // final edges after the first known level

    std::optional<int> shown() const { return open ? std::optional(open->level) : before; }
};

// Folds in `level` at `time_us` (not before the open microsecond); the edge
// that became final because time moved on, if any.
std::optional<Edge> fold_level(LevelFold &fold, std::int64_t time_us, int level);
// Makes the open edge final (time has moved on elsewhere, or the input
// ended); that edge, if there is one.
std::optional<Edge> close_level(LevelFold &fold);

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

    // Per channel, strictly increasing in time and alternating in level, as
    // LevelFold makes them; the last may still fold away.
    const std::vector<Edge> &edges(std::size_t channel) const { return edges_.at(channel); }
    std::optional<int> level(std::size_t channel) const;
    // Released (a line event "released") and not claimed since.
    bool released(std::size_t channel) const { return released_.at(channel); }

    // The runner's mark that the program starts (see trace.h): levels from
    // before it are the board's own, a boot-time or pre-filled state.
    void mark_program_start(std::int64_t absolute_us);
    std::optional<std::int64_t> program_start_us() const { return program_start_us_; } // since the origin
    // The channel shows a level that the board had before the program, and
    // the program has set none since.
    bool board_level(std::size_t channel) const;

    // Changes between two known levels (the first known level is none).
    std::size_t transitions() const;
    std::int64_t last_event_us() const { return last_us_; }
    std::size_t events() const { return events_; }

private:
    std::optional<ChannelNews> add_level(std::size_t channel, std::int64_t time_us, int level);
    std::size_t open_changes(std::size_t channel) const;

    Board board_;
    std::int64_t origin_us_;
    std::size_t history_;
    std::int64_t last_us_ = 0;
    std::size_t events_ = 0;
    std::vector<LevelFold> folds_;
    std::vector<std::vector<Edge>> edges_; // the final ones, then the open one
    std::vector<bool> released_;
    std::optional<std::int64_t> program_start_us_;
    std::vector<bool> set_by_program_;
};

} // namespace sim::viewer
