// SPDX-License-Identifier: GPL-3.0-or-later
#include "timeline.h"
#include "number.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim::viewer {

Timeline::Timeline(Board board, std::int64_t origin_us)
    : board_(std::move(board)), origin_us_(origin_us), edges_(board_.channels.size()),
      released_(board_.channels.size(), false)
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

std::size_t Timeline::transitions() const
{
    std::size_t count = 0;
    for (const auto &line : edges_)
        count += line.empty() ? 0 : line.size() - 1;
    return count;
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
        if (!line.empty() && line.back().level == level)
            return news;
    }
    line.push_back({time_us, level});
    return news;
}

namespace {

std::optional<int> number_in(std::string_view text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.remove_suffix(1);
    return whole_number<int>(text);
}

} // namespace

std::vector<ChannelNews> Timeline::feed(const TraceEvent &event)
{
    ++events_;
    // Events come in order; a clock step back must not reorder the picture.
    const std::int64_t time_us = std::max(last_us_, to_relative(event.time_us));
    last_us_ = time_us;

    std::vector<ChannelNews> news;
    if (event.op != "write" || event.result < 0)
        return news;
    if (event.file == "export" || event.file == "unexport") {
        const auto gpio = number_in(event.data);
        const auto channel = gpio ? board_.channel_of(*gpio) : std::nullopt;
        if (!channel)
            return news;
        const bool release = event.file == "unexport";
        if (released_[*channel] != release) {
            released_[*channel] = release;
            news.push_back({*channel, time_us,
                            release ? ChannelNews::Kind::released : ChannelNews::Kind::claimed, 0});
        }
        return news;
    }
    for (const LevelChange &change : level_changes({event})) {
        const auto channel = board_.channel_of(change.line);
        if (!channel)
            continue;
        if (auto item = add_level(*channel, time_us, change.level))
            news.push_back(*item);
    }
    return news;
}

TraceFollower::TraceFollower(std::filesystem::path path) : path_(std::move(path)) {}

TraceFollower::~TraceFollower()
{
    if (fd_ >= 0)
        close(fd_);
}

std::vector<TraceEvent> TraceFollower::poll()
{
    std::vector<TraceEvent> events;
    if (fd_ < 0) {
        fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0)
            return events;
    }
    struct stat st {};
    if (fstat(fd_, &st) == 0 && st.st_size < offset_) {
        // Truncated and begun anew by its writer.
        offset_ = 0;
        partial_.clear();
    }
    char buf[8192];
    for (;;) {
        const ssize_t got = pread(fd_, buf, sizeof buf, offset_);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        offset_ += got;
        partial_.append(buf, static_cast<std::size_t>(got));
    }
    std::size_t start = 0;
    for (std::size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
        const std::string_view line(partial_.data() + start, nl - start);
        if (line.empty() || line.front() == '#')
            continue;
        if (auto event = parse_event(line))
            events.push_back(std::move(*event));
        else
            ++malformed_;
    }
    partial_.erase(0, start);
    return events;
}

Timeline timeline_of_file(const Board &board, const std::filesystem::path &trace)
{
    const std::vector<TraceEvent> events = read_trace(trace);
    Timeline timeline(board, events.empty() ? 0 : events.front().time_us);
    for (const TraceEvent &event : events)
        timeline.feed(event);
    return timeline;
}

} // namespace sim::viewer
