// SPDX-License-Identifier: GPL-3.0-or-later
#include "trace.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <time.h>
#include "number.h"

namespace sim {

std::int64_t monotonic_us()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

std::string escape(std::string_view bytes)
{
    std::string out;
    for (const char c : bytes) {
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\\': out += "\\\\"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
                out += hex;
            } else {
                out += c;
            }
        }
    }
    return out;
}

std::optional<std::string> unescape(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i == text.size())
            return std::nullopt;
        switch (text[i]) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case '\\': out += '\\'; break;
        case 'x': {
            unsigned value = 0;
            if (i + 2 >= text.size())
                return std::nullopt;
            const auto *first = text.data() + i + 1;
            const auto [ptr, ec] = std::from_chars(first, first + 2, value, 16);
            if (ec != std::errc{} || ptr != first + 2)
                return std::nullopt;
            out += static_cast<char>(value);
            i += 2;
            break;
        }
        default: return std::nullopt;
        }
    }
    return out;
}

std::string format_event(const TraceEvent &e)
{
    return std::to_string(e.time_us) + '\t' + std::to_string(e.pid) + '\t' + e.file + '\t' + e.mode +
           '\t' + e.op + '\t' + escape(e.data) + '\t' + std::to_string(e.result);
}

std::optional<TraceEvent> parse_event(std::string_view line)
{
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
        if (tab == std::string_view::npos)
            break;
        start = tab + 1;
    }
    if (fields.size() != 7)
        return std::nullopt;
    const auto time_us = whole_number<std::int64_t>(fields[0]);
    const auto pid = whole_number<pid_t>(fields[1]);
    const auto data = unescape(fields[5]);
    const auto result = whole_number<std::int64_t>(fields[6]);
    if (!time_us || !pid || !data || !result)
        return std::nullopt;
    return TraceEvent{*time_us, *pid, std::string(fields[2]), std::string(fields[3]),
                      std::string(fields[4]), *data, *result};
}

std::vector<TraceEvent> read_trace(const std::filesystem::path &path)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read trace " + path.string());
    std::vector<TraceEvent> events;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line.front() == '#')
            continue;
        if (auto event = parse_event(line))
            events.push_back(std::move(*event));
    }
    return events;
}

TraceWriter::TraceWriter(const std::filesystem::path &path) : out_(path, std::ios::trunc)
{
    if (!out_)
        throw std::runtime_error("cannot write trace " + path.string());
    out_ << "# time_us\tpid\tfile\tmode\top\tdata\tresult\n" << std::flush;
}

void TraceWriter::write(const TraceEvent &event)
{
    const std::lock_guard lock(mutex_);
    out_ << format_event(event) << '\n' << std::flush;
}

std::optional<int> line_of(std::string_view file)
{
    if (!file.starts_with("gpio"))
        return std::nullopt;
    const std::size_t slash = file.find('/');
    const auto digits = file.substr(4, slash == std::string_view::npos ? slash : slash - 4);
    if (digits.empty())
        return std::nullopt;
    return whole_number<int>(digits);
}

std::vector<LevelChange> level_changes(const std::vector<TraceEvent> &events)
{
    std::vector<LevelChange> changes;
    for (const TraceEvent &e : events) {
        if (e.op != "write" || e.result < 0)
            continue;
        const auto line = line_of(e.file);
        if (!line)
            continue;
        std::optional<int> level;
        if (e.file.ends_with("/value") && !e.data.empty())
            level = std::strtol(e.data.c_str(), nullptr, 0) == 0 ? 0 : 1;
        else if (e.file.ends_with("/direction")) {
            if (e.data.starts_with("out") || e.data.starts_with("low"))
                level = 0;
            else if (e.data.starts_with("high"))
                level = 1;
        }
        if (level)
            changes.push_back({e.time_us, *line, *level});
    }
    return changes;
}

} // namespace sim
