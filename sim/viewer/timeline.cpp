// SPDX-License-Identifier: GPL-3.0-or-later
#include "timeline.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim::viewer {

Timeline::Timeline(Board board, std::int64_t origin_us, std::size_t history)
    : board_(std::move(board)), origin_us_(origin_us), history_(std::max<std::size_t>(history, 2)),
      edges_(board_.channels.size()), released_(board_.channels.size(), false)
{
}

std::int64_t Timeline::to_relative(std::int64_t absolute_us) const
{
    return std::max<std::int64_t>(0, absolute_us - origin_us_);
}

std::optional<int> Timeline::level(std::size_t channel) const
{
    const auto &line = edges_.at(channel);
    if (line.empty())
        return std::nullopt;
    return line.back().level;
}

std::optional<ChannelNews> Timeline::add_level(std::size_t channel, std::int64_t time_us, int level)
{
    auto &line = edges_[channel];
    if (!line.empty() && line.back().level == level)
        return std::nullopt;
    const ChannelNews news{channel, time_us, ChannelNews::Kind::level, level};
    if (!line.empty() && line.back().time_us == time_us) {
        // A glitch no one could see: fold it into what came before.
        line.pop_back();
        if (!line.empty())
            --transitions_;
        if (!line.empty() && line.back().level == level)
            return news;
    }
    if (!line.empty())
        ++transitions_;
    line.push_back({time_us, level});
    if (line.size() > history_)
        line.erase(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(line.size() - history_ / 2));
    return news;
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
    if (event.level)
        if (auto item = add_level(*channel, time_us, *event.level))
            news.push_back(*item);
    return news;
}

TraceFollower::TraceFollower(std::filesystem::path path, TraceParser::Malformed malformed)
    : path_(std::move(path)), parser_(malformed)
{
}

std::vector<TraceRecord> TraceFollower::poll()
{
    std::vector<TraceRecord> records;
    if (!fd_) {
        fd_.reset(open(path_.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd_)
            return records;
    }
    struct stat st {};
    if (fstat(fd_.get(), &st) == 0 && st.st_size < offset_) {
        // Truncated and begun anew by its writer.
        offset_ = 0;
        partial_.clear();
        parser_ = TraceParser(parser_.malformed());
    }
    char buf[8192];
    for (;;) {
        const ssize_t got = pread(fd_.get(), buf, sizeof buf, offset_);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        offset_ += got;
        partial_.append(buf, static_cast<std::size_t>(got));
    }
    std::size_t start = 0;
    for (std::size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
        try {
            if (auto record = parser_.parse(std::string_view(partial_).substr(start, nl - start)))
                records.push_back(std::move(*record));
        } catch (const TraceError &e) {
            partial_.erase(0, nl + 1);
            throw TraceError(e.line(), e.reason(), path_.string());
        }
    }
    partial_.erase(0, start);
    return records;
}

} // namespace sim::viewer
