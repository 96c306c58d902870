// SPDX-License-Identifier: GPL-3.0-or-later
#include "panel.h"

#include <algorithm>
#include <cstdio>

namespace sim::viewer {

namespace {

constexpr std::string_view reset = "\x1b[0m";

// Builds one row, cutting it at the width however many styled pieces it has.
class Row {
public:
    Row(std::size_t width, const PanelStyle &style) : width_(width), style_(style) {}

    Row &add(std::string_view text, std::string_view sgr = {})
    {
        if (!sgr.empty() && style_.colour)
            out_ += "\x1b[" + std::string(sgr) + 'm';
        for (std::size_t i = 0; i < text.size();) {
            // Whole UTF-8 characters only.
            std::size_t len = 1;
            const auto lead = static_cast<unsigned char>(text[i]);
            if (lead >= 0xf0)
                len = 4;
            else if (lead >= 0xe0)
                len = 3;
            else if (lead >= 0xc0)
                len = 2;
            if (used_ >= width_)
                break;
            out_.append(text.substr(i, len));
            ++used_;
            i += len;
        }
        if (!sgr.empty() && style_.colour)
            out_ += reset;
        return *this;
    }

    Row &pad_to(std::size_t column)
    {
        if (used_ < column)
            add(std::string(column - used_, ' '));
        return *this;
    }

    std::size_t used() const { return used_; }
    std::string str() const { return out_; }

private:
    std::size_t width_;
    const PanelStyle &style_;
    std::string out_;
    std::size_t used_ = 0;
};

std::string level_word(std::optional<int> level)
{
    if (!level)
        return "?";
    return *level ? "HIGH" : "low";
}

// The level a channel had at `time_us`, from its edges.
std::optional<int> level_at(const std::vector<Edge> &edges, std::int64_t time_us)
{
    std::optional<int> level;
    for (const Edge &edge : edges) {
        if (edge.time_us > time_us)
            break;
        level = edge.level;
    }
    return level;
}

} // namespace

std::string display_text(std::string_view raw)
{
    std::string kept;
    for (const char c : raw)
        if (c != '\r')
            kept += c;
    return escape(kept);
}

std::size_t visible_width(std::string_view text)
{
    std::size_t width = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == 0x1b && i + 1 < text.size() && text[i + 1] == '[') {
            i += 2;
            while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7e))
                ++i;
            continue;
        }
        if ((c & 0xc0) != 0x80)
            ++width;
    }
    return width;
}

std::vector<std::string> render_panel(const PanelView &view, int width_in, int height_in, const PanelStyle &style)
{
    const std::size_t width = static_cast<std::size_t>(std::max(width_in, 1));
    const std::size_t height = static_cast<std::size_t>(std::max(height_in, 1));
    const Timeline &timeline = *view.timeline;
    const Board &board = timeline.board();
    const std::int64_t column_us = std::max<std::int64_t>(view.column_us, 1);
    std::vector<std::string> rows;

    {
        char clock[32];
        std::snprintf(clock, sizeof clock, "%.1f s", static_cast<double>(view.now_us) / 1e6);
        Row row(width, style);
        const std::size_t clock_len = std::string_view(clock).size();
        row.add(" ").add(view.title, "1");
        if (width > clock_len + 2) {
            row.pad_to(width - clock_len - 1);
            if (row.used() == width - clock_len - 1)
                row.add(clock, "1");
        }
        rows.push_back(row.str());
    }

    // " ch  GPIO  pin  level": the history fills what is left of the row.
    constexpr std::size_t history_column = 30;
    const std::size_t history = width > history_column + 1 ? width - history_column - 1 : 0;
    {
        Row row(width, style);
        row.add(" ch  GPIO  pin  level", "2");
        if (history >= 10) {
            row.pad_to(history_column);
            char label[64];
            std::snprintf(label, sizeof label, "last %.0f s, newest on the right",
                          static_cast<double>(history) * static_cast<double>(column_us) / 1e6);
            row.add(label, "2");
        }
        rows.push_back(row.str());
    }

    for (std::size_t i = 0; i < board.channels.size(); ++i) {
        const Channel &channel = board.channels[i];
        const auto level = timeline.level(i);
        char head[32];
        std::snprintf(head, sizeof head, " %2d  %4d  %3s  ", channel.number, channel.gpio, pin_text(channel).c_str());
        Row row(width, style);
        row.add(head);
        const std::string mark = style.unicode ? (level ? (*level ? "\u25cf " : "\u25cb ") : "\u00b7 ")
                                               : (level ? (*level ? "# " : "_ ") : "? ");
        const std::string_view sgr = !level ? "2" : (*level ? "1;32" : "31");
        row.add(mark + level_word(level), sgr);
        if (timeline.board_level(i))
            row.add(" board", "2");
        if (timeline.released(i))
            row.add(" freed", "2");
        row.pad_to(history_column);
        const auto &edges = timeline.edges(i);
        for (std::size_t c = 0; c < history; ++c) {
            const std::int64_t t = view.now_us - static_cast<std::int64_t>(history - 1 - c) * column_us;
            const auto at = t < 0 ? std::nullopt : level_at(edges, t);
            if (!at)
                row.add(" ");
            else if (*at)
                row.add(style.unicode ? "\u2580" : "#", "32");
            else
                row.add(style.unicode ? "\u2581" : "_", "2");
        }
        rows.push_back(row.str());
    }

    {
        // What the marks mean: "?" is a level the panel has not seen yet.
        Row legend(width, style);
        legend.add(" ");
        legend.add(style.unicode ? "\u25cf HIGH  \u25cb low  \u00b7 ? not yet seen" : "# HIGH  _ low  ? not yet seen",
                   "2");
        bool any_board = false;
        for (std::size_t i = 0; i < board.channels.size(); ++i)
            any_board = any_board || timeline.board_level(i);
        if (any_board)
            legend.add("  board: from before the program, the board's boot-time state", "2");
        rows.push_back(legend.str());
    }
    {
        Row heading(width, style);
        heading.add(" console", "2");
        rows.push_back(heading.str());
    }
    // Whatever rows are left below the channels belong to the console, so
    // the status line stays at the bottom.
    const std::size_t fixed = rows.size() + 1;
    const std::size_t room = height > fixed ? height - fixed : 0;
    const auto &console = *view.console;
    const std::size_t shown = std::min(room, console.size());
    for (std::size_t i = console.size() - shown; i < console.size(); ++i) {
        const ConsoleLine &line = console[i];
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, " %8.3f  ", static_cast<double>(line.time_us) / 1e6);
        Row row(width, style);
        row.add(stamp, "2");
        row.add(line.text, line.error ? "33" : "");
        rows.push_back(row.str());
    }
    rows.resize(fixed - 1 + room);
    Row status(width, style);
    status.add(" ").add(view.status, "7");
    rows.push_back(status.str());
    // A very short terminal keeps the title, the first channels and the status.
    if (rows.size() > height)
        rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(height) - 1, rows.end() - 1);
    return rows;
}

std::string plain_time(std::int64_t time_us)
{
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%10.3f s  ", static_cast<double>(time_us) / 1e6);
    return stamp;
}

std::string plain_news(const Board &board, const ChannelNews &news)
{
    const Channel &channel = board.channels.at(news.channel);
    std::string line = plain_time(news.time_us) + "ch" + std::to_string(channel.number) + " gpio" +
                       std::to_string(channel.gpio) + " pin " + pin_text(channel) + ": ";
    switch (news.kind) {
    case ChannelNews::Kind::level:
        line += news.level ? "HIGH" : "low";
        break;
    case ChannelNews::Kind::released:
        line += "released";
        break;
    case ChannelNews::Kind::claimed:
        line += "claimed";
        break;
    }
    return line;
}

std::string plain_program_start(const Timeline &timeline, std::string_view program)
{
    bool any_board = false;
    for (std::size_t i = 0; i < timeline.board().channels.size(); ++i)
        any_board = any_board || timeline.board_level(i);
    return plain_time(timeline.program_start_us().value_or(0)) + std::string(program) +
           (any_board ? " starts: the levels before were the board's own, its boot-time state" : " starts");
}

std::string plain_console(const ConsoleLine &line)
{
    return plain_time(line.time_us) + (line.error ? "stderr: " : "console: ") + line.text;
}

} // namespace sim::viewer
