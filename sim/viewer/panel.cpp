// SPDX-License-Identifier: GPL-3.0-or-later
#include "panel.h"

#include <algorithm>
#include <cstdio>

namespace sim::viewer {

namespace {

// Turns the state of a run into terminal rows for the live panel, and single events into plain
// text lines. render_panel shares out the height in a fixed order: the footer first, then the
// channels, then title, column names, legend and console from what remains, with a notice for what
// was left out. Text goes into rows through Row, which counts characters and not styling bytes, so
// that a cut cannot split a character or leave a colour switched on. No state survives a call: a
// panel is computed afresh from the view, whose timeline and console must be set.
constexpr std::string_view reset = "\x1b[0m";
// " ch  GPIO  pin  level": a channel's history fills what is left of its row.
constexpr std::size_t history_column = 30;

// Builds one row, cutting it at the width however many styled pieces it has.
class Row {
public:
    Row(std::size_t width, const PanelStyle &style) : width_(width), style_(style) {}

    // `sgr` is the parameter part of a colour sequence, such as "1;32". The sequence and its reset
    // go out even when the row is already full, and neither counts as columns. An escape sequence
    // inside `text` would be counted byte by byte, so styling has to come in through `sgr`.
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
            // substr stops at the end of the text, so a character whose last bytes are missing
            // adds just the bytes that are there, and the loop ends.
            out_.append(text.substr(i, len));
            ++used_;
            i += len;
        }
        if (!sgr.empty() && style_.colour)
            out_ += reset;
        return *this;
    }

    // Does nothing when the row has already reached the column, and stops at the width like any
    // other text. A caller that needs the exact position has to check used() afterwards.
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
    // A reference, so the style must outlive the row.
    const PanelStyle &style_;
    std::string out_;
    std::size_t used_ = 0;
};

// `text` in rows of at most `width` columns: whole parts (split at runs of
// three blanks) where they fit, a part longer than a row in pieces, broken
// after a blank where there is one.
std::vector<std::string> wrapped(std::string_view text, std::size_t width)
{
    std::vector<std::string> rows;
    std::string row;
    // `<=` lets an empty text through once, as one empty part, and after the last part `at` lies
    // beyond the end, which stops the loop.
    for (std::size_t at = 0; at <= text.size();) {
        const std::size_t gap = std::min(text.find("   ", at), text.size());
        std::string_view part = text.substr(at, gap - at);
        at = gap + 3;
        if (!row.empty() && visible_width(row) + 3 + visible_width(part) <= width) {
            row += "   " + std::string(part);
            continue;
        }
        if (!row.empty())
            rows.push_back(row);
        row.clear();
        // The width must be at least 1: with 0 the cut would stay at the first byte and the part
        // would never get shorter. With width 8, "relay board on" is first cut after "relay bo",
        // then moved back behind the blank, giving "relay " and "board on".
        while (visible_width(part) > width) {
            std::size_t cut = 0;
            for (std::size_t columns = 0; cut < part.size(); ++cut)
                if ((static_cast<unsigned char>(part[cut]) & 0xc0) != 0x80 && columns++ == width)
                    break;
            const std::size_t blank = part.substr(0, cut).rfind(' ');
            // A blank at the very start is no place to break: it would make a row of that one
            // blank.
            if (blank != std::string_view::npos && blank > 0)
                cut = blank + 1;
            rows.emplace_back(part.substr(0, cut));
            part.remove_prefix(cut);
        }
        row = part;
    }
    // An empty text still gives one row, so an empty status keeps its line.
    if (!row.empty() || rows.empty())
        rows.push_back(row);
    return rows;
}

std::string level_word(std::optional<int> level)
{
    if (!level)
        return "?";
    return *level ? "HIGH" : "low";
}

// The level a channel had at `time_us`, from its edges.
std::optional<int> level_at(const std::vector<Edge> &edges, std::int64_t time_us)
{
    // The edges must be in order of time, since the search stops at the first later one. With
    // edges to 1 at 100 and to 0 at 200, time 150 gives 1, time 200 gives 0, and time 50 gives
    // nothing, as the level is not known yet.
    std::optional<int> level;
    for (const Edge &edge : edges) {
        if (edge.time_us > time_us)
            break;
        level = edge.level;
    }
    return level;
}

// Each mark is one column wide, in either character set, which keeps the columns after it aligned.
std::string mark(std::optional<int> level, const PanelStyle &style)
{
    return style.unicode ? (level ? (*level ? "\u25cf" : "\u25cb") : "\u00b7") : (level ? (*level ? "#" : "_") : "?");
}

// Dim for unknown, bold green for high, red for low.
std::string_view level_sgr(std::optional<int> level) { return !level ? "2" : (*level ? "1;32" : "31"); }

// The status whole (wrapped, never cut short of the screen), the notes
// above it while there is room.
std::vector<std::string> footer_rows(const PanelView &view, std::size_t width, std::size_t height,
                                     const PanelStyle &style)
{
    std::vector<std::string> footer;
    // One column less than the row, for the blank in front of each part, but never 0, which
    // wrapped() cannot take.
    for (const std::string &part : wrapped(view.status, width > 1 ? width - 1 : 1)) {
        Row row(width, style);
        row.add(" ").add(part, "7");
        footer.push_back(row.str());
    }
    // Callers subtract the footer's size from the height as unsigned numbers, so it must not be
    // larger.
    if (footer.size() > height)
        footer.erase(footer.begin() + static_cast<std::ptrdiff_t>(height), footer.end());
    // Walks from the last note back and inserts at the front, which keeps their order and drops
    // the earliest when room is short. One row stays free for the rest of the panel: with height 5
    // and a one-row status, the last three notes get in. The height must be at least 1, or `height
    // - 1` would wrap round.
    if (view.notes)
        for (auto note = view.notes->rbegin(); note != view.notes->rend() && footer.size() < height - 1; ++note) {
            Row row(width, style);
            row.add(" ").add(*note, "33");
            footer.insert(footer.begin(), row.str());
        }
    return footer;
}

// A row for each channel, with its history (`history` columns), where
// `room` has that many rows; else all of them on one row.
std::vector<std::string> channel_rows(const PanelView &view, std::size_t width, std::size_t room, std::size_t history,
                                      const PanelStyle &style)
{
    const Timeline &timeline = *view.timeline;
    const Board &board = timeline.board();
    const std::size_t channels = board.channels.size();
    // With 0 or less, the columns would not run back in time.
    const std::int64_t column_us = std::max<std::int64_t>(view.column_us, 1);
    std::vector<std::string> shown_channels;
    if (room >= channels) {
        for (std::size_t i = 0; i < channels; ++i) {
            const Channel &channel = board.channels[i];
            const auto level = timeline.level(i);
            // Sixteen columns when the numbers fit their fields, which puts the mark under "level"
            // in render_panel's header. The two formats have to change together.
            char head[32];
            std::snprintf(head, sizeof head, " %2d  %4d  %3s  ", channel.number, channel.gpio,
                          pin_text(channel).c_str());
            Row row(width, style);
            row.add(head);
            row.add(mark(level, style) + ' ' + level_word(level), level_sgr(level));
            if (timeline.board_level(i))
                row.add(" board", "2");
            if (timeline.released(i))
                row.add(" freed", "2");
            row.pad_to(history_column);
            const auto &edges = timeline.edges(i);
            for (std::size_t c = 0; c < history; ++c) {
                // The rightmost column is now, and each one to its left is a step earlier. With 4
                // columns of 250000 us at 600000 us, the times are -150000, 100000, 350000 and
                // 600000; the first is before the origin and stays blank. A column samples one
                // instant, so a pulse between two samples leaves no mark.
                const std::int64_t t = view.now_us - static_cast<std::int64_t>(history - 1 - c) * column_us;
                const auto at = t < 0 ? std::nullopt : level_at(edges, t);
                if (!at)
                    row.add(" ");
                else if (*at)
                    row.add(style.unicode ? "\u2580" : "#", "32");
                else
                    row.add(style.unicode ? "\u2581" : "_", "2");
            }
            shown_channels.push_back(row.str());
        }
    } else if (room > 0) {
        // Too short for a row each: every channel's mark on one row.
        Row row(width, style);
        row.add(" ch1-" + std::to_string(channels) + ' ');
        for (std::size_t i = 0; i < channels; ++i)
            row.add(mark(timeline.level(i), style), level_sgr(timeline.level(i)));
        shown_channels.push_back(row.str());
    }
    return shown_channels;
}

} // namespace

// The \r is dropped before escape() can see it, wherever it stands in the line.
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
        // Skips to the sequence's final byte, and the loop's own step passes that byte. A sequence
        // cut off before it swallows the rest of the text. "\x1b[1;32mHIGH\x1b[0m" comes out as 4.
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
    // A size of 0 or below becomes 1 before the cast, since a negative one would turn into a huge
    // unsigned number.
    const std::size_t width = static_cast<std::size_t>(std::max(width_in, 1));
    const std::size_t height = static_cast<std::size_t>(std::max(height_in, 1));
    const Timeline &timeline = *view.timeline;
    const Board &board = timeline.board();
    const std::size_t channels = board.channels.size();
    // The same lower bound as in channel_rows, so that the label states the span actually drawn.
    const std::int64_t column_us = std::max<std::int64_t>(view.column_us, 1);
    const std::vector<std::string> footer = footer_rows(view, width, height, style);
    std::size_t room = height - footer.size();

    // The last column stays empty. A width of 80 leaves 49 columns, at 250 ms each about 12 s; the
    // test keeps the subtraction from wrapping on narrow terminals.
    const std::size_t history = width > history_column + 1 ? width - history_column - 1 : 0;
    const std::vector<std::string> shown_channels = channel_rows(view, width, room, history, style);
    // Cannot wrap: channel_rows returns no more rows than it was given room for.
    room -= shown_channels.size();

    Row title(width, style);
    {
        char clock[32];
        std::snprintf(clock, sizeof clock, "%.1f s", static_cast<double>(view.now_us) / 1e6);
        const std::size_t clock_len = std::string_view(clock).size();
        title.add(" ").add(view.title, "1");
        // The clock ends one column before the edge. At width 40, "12.3 s" starts at column 33; a
        // title that already runs past that column keeps its text and the clock is left out.
        if (width > clock_len + 2) {
            title.pad_to(width - clock_len - 1);
            if (title.used() == width - clock_len - 1)
                title.add(clock, "1");
        }
    }
    Row header(width, style);
    {
        header.add(" ch  GPIO  pin  level", "2");
        if (history >= 10) {
            header.pad_to(history_column);
            char label[64];
            std::snprintf(label, sizeof label, "last %.0f s, newest on the right",
                          static_cast<double>(history) * static_cast<double>(column_us) / 1e6);
            header.add(label, "2");
        }
    }
    // What the marks mean: "?" is a level the panel has not seen yet.
    Row legend(width, style);
    {
        legend.add(" ");
        legend.add(style.unicode ? "\u25cf HIGH  \u25cb low  \u00b7 ? not yet seen" : "# HIGH  _ low  ? not yet seen",
                   "2");
        bool any_board = false;
        for (std::size_t i = 0; i < channels; ++i)
            any_board = any_board || timeline.board_level(i);
        if (any_board)
            legend.add("  board: from before the program, the board's boot-time state", "2");
    }

    // The console wants its heading and a line; with less room than all of
    // it the rest goes, the title last, and a row says what went.
    const auto &console = *view.console;
    const std::size_t console_rows = console.empty() ? 1 : 2;
    // Holds for a single channel too: the shared row is used only when room is below the channel
    // count, and with one channel that means no room and no row.
    const bool all_channel_rows = shown_channels.size() == channels;
    const bool all = all_channel_rows && room >= 3 + console_rows;
    // When something has to go, one row is set aside for the notice. With height 13, a one-row
    // footer, 8 channels and some console text, room is 4 where 5 are needed, so 3 are shared out:
    // title, column names and legend fit, the console does not.
    std::size_t left = all ? room : (room > 0 ? room - 1 : 0);
    const auto take = [&](std::size_t rows) {
        const bool fits = left >= rows;
        if (fits)
            left -= rows;
        return fits;
    };
    // take() uses up rows, so the order of these calls is the order of priority. The channel test
    // stands before the call so that a part that is not shown takes no rows.
    const bool show_title = take(1);
    const bool show_header = all_channel_rows && take(1);
    const bool show_legend = all_channel_rows && take(1);
    const bool show_console = take(console_rows);

    std::vector<std::string> rows;
    if (show_title)
        rows.push_back(title.str());
    if (show_header)
        rows.push_back(header.str());
    rows.insert(rows.end(), shown_channels.begin(), shown_channels.end());
    if (show_legend)
        rows.push_back(legend.str());
    if (show_console) {
        Row heading(width, style);
        heading.add(" console", "2");
        rows.push_back(heading.str());
        // Whatever rows are left belong to the console, so the footer stays
        // at the bottom.
        const std::size_t lines = std::min(left + console_rows - 1, console.size());
        for (std::size_t i = console.size() - lines; i < console.size(); ++i) {
            const ConsoleLine &line = console[i];
            char stamp[32];
            std::snprintf(stamp, sizeof stamp, " %8.3f  ", static_cast<double>(line.time_us) / 1e6);
            Row row(width, style);
            row.add(stamp, "2");
            row.add(line.text, line.error ? "33" : "");
            rows.push_back(row.str());
        }
    }
    if (!all && room > 0) {
        std::string hidden;
        const auto name = [&](bool shown, const char *what) {
            if (!shown)
                hidden += (hidden.empty() ? "" : ", ") + std::string(what);
        };
        name(all_channel_rows, "a row a channel");
        name(show_title, "title");
        name(show_header, "column names");
        name(show_legend, "legend");
        name(show_console, "console");
        // The 3 are title, column names and legend. In the example of height 13 this is 1 + 8 + 3
        // + 2 = 14.
        const std::size_t wanted = footer.size() + channels + 3 + console_rows;
        Row notice(width, style);
        notice.add(" no room (" + std::to_string(wanted) + " rows show all): " + hidden, "2");
        rows.push_back(notice.str());
    }
    // Fills up with empty rows when the console is short, so the result has exactly `height` rows
    // and the footer ends on the last.
    rows.resize(height - footer.size());
    rows.insert(rows.end(), footer.begin(), footer.end());
    return rows;
}

// The number is padded to ten characters, so the texts after it line up until the time passes
// 999999.999 s.
std::string plain_time(std::int64_t time_us)
{
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%10.3f s  ", static_cast<double>(time_us) / 1e6);
    return stamp;
}

std::string plain_news(const Board &board, const ChannelNews &news)
{
    // `news.channel` is an index into the board's channels, not the channel's number; at() throws
    // std::out_of_range for one the board does not have.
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

// Asks the timeline as it stands at the call, so it belongs right after the start is marked,
// before later events are fed in. Without a mark the time reads 0.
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
