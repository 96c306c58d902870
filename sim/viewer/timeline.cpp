// SPDX-License-Identifier: GPL-3.0-or-later
#include "timeline.h"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace sim::viewer {

// Turns line events into edges and news per channel. feed() keeps time from running backwards,
// maps the line to a channel and hands a level to add_level(), which runs it through the channel's
// LevelFold and mirrors the outcome in edges_. The fold holds the edge of the latest microsecond
// open, so the last entry of edges_ can still change or vanish.
std::optional<Edge> fold_level(LevelFold &fold, std::int64_t time_us, int level)
{
    std::optional<Edge> done;
    if (time_us != fold.open_us)
        done = close_level(fold);
    fold.open_us = time_us;
    if (level != fold.before)
        fold.open = Edge{time_us, level};
    else
        fold.open.reset();
    return done;
}

std::optional<Edge> close_level(LevelFold &fold)
{
    const std::optional<Edge> done = fold.open;
    if (done) {
        if (fold.before)
            ++fold.changes;
        fold.before = done->level;
    }
    fold.open.reset();
    return done;
}

Timeline::Timeline(Board board, std::int64_t origin_us, std::size_t history)
    : board_(std::move(board)), origin_us_(origin_us), history_(std::max<std::size_t>(history, 2)),
      folds_(board_.channels.size()), edges_(board_.channels.size()), released_(board_.channels.size(), false),
      set_by_program_(board_.channels.size(), false)
{
}

std::int64_t Timeline::to_relative(std::int64_t absolute_us) const
{
    return std::max<std::int64_t>(0, absolute_us - origin_us_);
}

std::optional<int> Timeline::level(std::size_t channel) const { return folds_.at(channel).shown(); }

void Timeline::mark_program_start(std::int64_t absolute_us)
{
    // Only the first mark counts, and it cannot fall before an event already fed.
    if (!program_start_us_)
        program_start_us_ = std::max(last_us_, to_relative(absolute_us));
}

bool Timeline::board_level(std::size_t channel) const
{
    // Tests that a level is known, not that it is high.
    return program_start_us_ && level(channel) && !set_by_program_.at(channel);
}

std::size_t Timeline::open_changes(std::size_t channel) const
{
    const LevelFold &fold = folds_[channel];
    return fold.open && fold.before ? 1 : 0;
}

std::size_t Timeline::transitions() const
{
    std::size_t total = 0;
    for (std::size_t i = 0; i < folds_.size(); ++i)
        total += folds_[i].changes + open_changes(i);
    return total;
}

std::optional<ChannelNews> Timeline::add_level(std::size_t channel, std::int64_t time_us, int level)
{
    LevelFold &fold = folds_[channel];
    if (fold.shown() == level)
        return std::nullopt;
    auto &line = edges_[channel];
    // It comes back below, either final or refolded. With 0 before, a 1 and then a 0 at 5 us leave
    // no edge at all.
    if (fold.open)
        line.pop_back(); // the open edge, folded anew
    if (const auto done = fold_level(fold, time_us, level))
        line.push_back(*done);
    if (fold.open)
        line.push_back(*fold.open);
    // Trims in bulk: with a history of 100, the 101st edge leaves the newest 50. The constructor's
    // minimum of 2 makes that half at least one, so an open edge is still there for the next
    // pop_back().
    if (line.size() > history_)
        line.erase(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(line.size() - history_ / 2));
    return ChannelNews{channel, time_us, ChannelNews::Kind::level, level};
}

std::vector<ChannelNews> Timeline::feed(const LineEvent &event)
{
    ++events_;
    // Events come in order; a clock step back must not reorder the picture.
    const std::int64_t time_us = std::max(last_us_, to_relative(event.time_us));
    last_us_ = time_us;

    std::vector<ChannelNews> news;
    const auto channel = board_.channel_of(event.line);
    if (!channel)
        return news;
    const bool release = event.function == "released";
    if (released_[*channel] != release) {
        released_[*channel] = release;
        news.push_back({*channel, time_us, release ? ChannelNews::Kind::released : ChannelNews::Kind::claimed, 0});
    }
    // Set even when the level repeats the one shown and add_level() drops it, so a program that
    // writes the boot-time level again still ends board_level().
    if (event.level && program_start_us_)
        set_by_program_[*channel] = true;
    if (event.level)
        if (auto item = add_level(*channel, time_us, *event.level))
            news.push_back(*item);
    return news;
}

} // namespace sim::viewer
