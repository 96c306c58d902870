// SPDX-License-Identifier: GPL-3.0-or-later
#include "waveform.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

namespace sim::viewer {

namespace {

// Turns level edges into two pictures of a run, both written to a Sink. The VCD writer puts its
// header out at construction and each later edge as it comes, so it needs edges in time order over
// all channels. The SVG writer gathers one row per channel in memory and writes everything in
// finish(), so it needs order only within a channel, but its end time must be known at
// construction because it sets the horizontal scale. For both, finish() comes once, after the last
// edge.
char vcd_id(std::size_t channel) { return static_cast<char>('!' + channel); }

std::string xml_escape(std::string_view text)
{
    // One pass over the input, so the & of an entity just added is not escaped again.
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string fixed(double value, int decimals)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

} // namespace

std::string duration_text(std::int64_t us)
{
    if (us == 0)
        return "0 s";
    const double value = static_cast<double>(us);
    auto trim = [](std::string text) {
        // Only zeros behind a point may go: "1.500" becomes "1.5", and "20.000" becomes "20" with
        // the point removed last.
        if (text.find('.') != std::string::npos) {
            while (text.back() == '0')
                text.pop_back();
            if (text.back() == '.')
                text.pop_back();
        }
        return text;
    };
    if (us % 1000 != 0 && std::llabs(us) < 1000)
        return std::to_string(us) + " us";
    if (std::llabs(us) < 1'000'000)
        return trim(fixed(value / 1e3, 3)) + " ms";
    if (std::llabs(us) < 120'000'000)
        return trim(fixed(value / 1e6, 3)) + " s";
    // As a clock reads it, "2:03" rather than "2.05 min".
    const long long seconds = std::llabs(us) / 1'000'000;
    char clock[48];
    if (seconds >= 3600)
        std::snprintf(clock, sizeof clock, "%s%lld:%02lld:%02lld", us < 0 ? "-" : "", seconds / 3600, seconds / 60 % 60,
                      seconds % 60);
    else
        std::snprintf(clock, sizeof clock, "%s%lld:%02lld", us < 0 ? "-" : "", seconds / 60, seconds % 60);
    // Milliseconds are cut, not rounded, so they cannot carry into the seconds already printed:
    // 3723500000 us reads "1:02:03.5".
    const long long ms = std::llabs(us) % 1'000'000 / 1000;
    if (ms == 0)
        return clock;
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03lld", ms);
    return trim(clock + std::string(fraction));
}

VcdWriter::VcdWriter(Sink &out, const Board &board, const std::string &title)
    : out_(out), at_zero_(board.channels.size())
{
    std::string text;
    const std::time_t now = std::time(nullptr);
    char date[64] = "";
    std::tm utc{};
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S UTC", gmtime_r(&now, &utc));
    text += "$date " + std::string(date) + " $end\n";
    text += "$version gpio-board $end\n";
    text += "$comment " + title + " $end\n";
    text += "$timescale 1 us $end\n";
    text += "$scope module " + board.kind + " $end\n";
    for (std::size_t i = 0; i < board.channels.size(); ++i) {
        const Channel &channel = board.channels[i];
        text += "$var wire 1 ";
        // The identifier is a single character counted up from '!', so channel 2 is '#'. The value
        // lines name the channel by the same character, so both must come from vcd_id().
        text += vcd_id(i);
        text += ' ' + wire_name(channel) + " $end\n";
        if (channel.header_pin)
            text += "$comment " + wire_name(channel) + " is header pin " + pin_text(channel) + " $end\n";
    }
    text += "$upscope $end\n$enddefinitions $end\n";
    out_.put(text);
}

void VcdWriter::dump_start()
{
    // What is known at 0 goes into $dumpvars.
    std::string text = "#0\n$dumpvars\n";
    for (std::size_t i = 0; i < at_zero_.size(); ++i) {
        // A channel with no level by time 0 is dumped as x, the VCD value for unknown, until its
        // first edge.
        text += at_zero_[i] ? static_cast<char>('0' + *at_zero_[i]) : 'x';
        text += vcd_id(i);
        text += '\n';
    }
    text += "$end\n";
    out_.put(text);
    started_ = true;
}

void VcdWriter::edge(std::size_t channel, const Edge &edge)
{
    // Levels at time 0 are held back, because $dumpvars lists all channels together and others may
    // still report. The first later edge, from whichever channel, or finish() writes the block; if
    // a channel reports twice before that, the last level counts.
    if (!started_ && edge.time_us <= 0) {
        at_zero_.at(channel) = edge.level;
        return;
    }
    if (!started_)
        dump_start();
    std::string text;
    // Edges of several channels in one microsecond share a time stamp. The test is for a different
    // time, not a later one, so an edge out of order would write a stamp that goes back.
    if (edge.time_us != last_us_)
        text += '#' + std::to_string(edge.time_us) + '\n';
    last_us_ = edge.time_us;
    text += static_cast<char>('0' + edge.level);
    text += vcd_id(channel);
    text += '\n';
    out_.put(text);
}

void VcdWriter::finish(std::int64_t end_us)
{
    if (!started_)
        dump_start();
    // A bare time stamp makes the file last until the end of the run, so the final levels keep
    // their length in a viewer.
    if (end_us > last_us_)
        out_.put('#' + std::to_string(end_us) + '\n');
}

double SvgLayout::x_of(std::int64_t time_us, std::int64_t end_us) const
{
    // A run of no length has no scale; this also keeps the division below from dividing by zero.
    // Times outside the run are clamped to the edges of the plot.
    if (end_us <= 0)
        return plot_left;
    const double t = std::clamp(static_cast<double>(time_us) / static_cast<double>(end_us), 0.0, 1.0);
    return plot_left + t * (plot_right - plot_left);
}

SvgLayout svg_layout(const Board &board, const WaveformInfo &info)
{
    SvgLayout layout;
    // 40 px a second keeps 500 ms steps well apart; long runs are capped.
    const double seconds = static_cast<double>(std::max<std::int64_t>(info.end_us, 0)) / 1e6;
    // Runs up to 15 s all get 600 px and runs from 150 s on get 6000 px; 20 s gets 800 px.
    const int plot = static_cast<int>(std::clamp(seconds * 40.0, 600.0, 6000.0));
    layout.plot_left = 200;
    layout.plot_right = layout.plot_left + plot;
    layout.width = layout.plot_right + 30;
    layout.row_top = 50;
    layout.row_height = 40;
    layout.high_offset = 8;
    layout.low_offset = 32;
    // The 64 px below the rows hold the axis labels, at 24, and the legend, at 40 to 50. The
    // second legend row starts at 58 and needs the extra 18. These numbers must move together with
    // those in time_axis() and legend().
    layout.height = layout.row_top + layout.row_height * static_cast<int>(board.channels.size()) + 64 +
                    (info.program_start_us ? 18 : 0); // a second row of the legend
    return layout;
}

namespace {

// A step of 1, 2 or 5 times a power of ten that puts ticks at least
// `min_px` apart.
std::int64_t tick_step(std::int64_t end_us, double plot_px, double min_px)
{
    // The time that min_px covers. For 10 s on 600 px with ticks 70 px apart it is about 1.17 s,
    // so the loop passes 1 s and returns 2 s, which is 120 px.
    const double wanted = static_cast<double>(end_us) * min_px / plot_px;
    std::int64_t step = 1;
    for (;;) {
        for (const std::int64_t m : {1, 2, 5})
            if (static_cast<double>(step * m) >= wanted)
                return step * m;
        step *= 10;
    }
}

} // namespace

// One channel's wave as far as it has come. Finished pieces are already text in rects and path;
// the rest describes the pixel column still being gathered, and a band or high stretch that waits
// for its right end. high_from has meaning only while the line is high.
struct SvgWriter::Row {
    std::optional<Edge> first;
    std::string rects;   // the high stretches and busy bands
    std::string path;    // the wave
    long column = 0;     // pixel column being gathered
    int entry = 0;       // level where that column starts
    int level = 0;       // level now
    int changes = 0;     // within the column
    double column_x = 0; // x of its first change
    double high_from = 0;
    std::optional<double> band_from; // columns of several changes each, side by side
    double band_to = 0;
};

SvgWriter::SvgWriter(const Board &board, const WaveformInfo &info)
    : board_(board), info_(info), layout_(svg_layout(board, info)), rows_(board.channels.size())
{
}

// Defined here, where Row is complete, since destroying the rows needs the full type.
SvgWriter::~SvgWriter() = default;

namespace {

std::string rect(const std::string &kind, double from, double to, int top, const SvgLayout &l, const char *fill)
{
    return "<rect class=\"" + kind + "\" x=\"" + fixed(from, 2) + "\" y=\"" + std::to_string(top + l.high_offset) +
           "\" width=\"" + fixed(to - from, 2) + "\" height=\"" + std::to_string(l.low_offset - l.high_offset) +
           "\" fill=\"" + fill + "\"/>\n";
}

} // namespace

// Closes the open band, which must exist. The wave runs level up to the band's left side, then M
// lifts the pen to its right side at level_after, so no line crosses the band. If the line leaves
// the band high, a new high stretch starts there.
void SvgWriter::end_band(Row &row, int level_after)
{
    // The row number comes from the position in rows_, so `row` must be an element of that vector
    // and not a copy.
    const int top = layout_.row_top + layout_.row_height * static_cast<int>(&row - rows_.data());
    row.rects += rect("busy", *row.band_from, row.band_to, top, layout_, "#1b3f8f");
    row.path += " H" + fixed(*row.band_from, 2) + " M" + fixed(row.band_to, 2) + ' ' +
                std::to_string(top + (level_after ? layout_.high_offset : layout_.low_offset));
    if (level_after == 1)
        row.high_from = row.band_to;
    row.band_from.reset();
}

void SvgWriter::flush(Row &row)
{
    if (row.changes == 0)
        return;
    const int top = layout_.row_top + layout_.row_height * static_cast<int>(&row - rows_.data());
    if (row.changes > 1) {
        // More than one change in a pixel: no eye tells them apart, so a
        // run of such columns is one solid band from rail to rail.
        if (!row.band_from) {
            // The high stretch stops where the band begins, so the two fills do not overlap.
            if (row.entry == 1)
                row.rects += rect("high", row.high_from, row.column_x, top, layout_, "#d4edd4");
            row.band_from = row.column_x;
        }
        row.band_to = std::min<double>(static_cast<double>(row.column + 1), layout_.plot_right);
        row.changes = 0;
        return;
    }
    // This column's one change is not drawn yet, so the level on leaving the band is the one at
    // the column's start, not row.level.
    if (row.band_from)
        end_band(row, row.entry);
    row.path += " H" + fixed(row.column_x, 2) + " V" +
                std::to_string(top + (row.level ? layout_.high_offset : layout_.low_offset));
    if (row.entry == 0 && row.level == 1)
        row.high_from = row.column_x;
    if (row.entry == 1 && row.level == 0)
        row.rects += rect("high", row.high_from, row.column_x, top, layout_, "#d4edd4");
    row.changes = 0;
}

// Only gathers: a column is drawn once an edge falls in another column, or in row_text() for the
// last one. This keeps the text small when a program switches thousands of times within a pixel.
void SvgWriter::edge(std::size_t channel, const Edge &edge)
{
    Row &row = rows_.at(channel);
    const double x = layout_.x_of(edge.time_us, info_.end_us);
    const long column = std::lround(std::floor(x));
    // The first level is where the wave starts, not a change, so it leaves the count at 0.
    if (!row.first) {
        row.first = edge;
        const int top = layout_.row_top + layout_.row_height * static_cast<int>(channel);
        row.path =
            "M" + fixed(x, 2) + ' ' + std::to_string(top + (edge.level ? layout_.high_offset : layout_.low_offset));
        row.column = column;
        row.entry = row.level = edge.level;
        row.high_from = x;
        return;
    }
    // The order matters: flush() reads the old column and its entry level, which are then replaced
    // for the new one.
    if (column != row.column) {
        flush(row);
        row.column = column;
        row.entry = row.level;
    }
    if (row.changes == 0)
        row.column_x = x;
    ++row.changes;
    row.level = edge.level;
}

namespace {

std::string svg_head(const SvgLayout &l, const std::string &title, std::size_t transitions, std::int64_t end)
{
    std::string text;
    text += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    text += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(l.width) + "\" height=\"" +
            std::to_string(l.height) + "\" viewBox=\"0 0 " + std::to_string(l.width) + ' ' + std::to_string(l.height) +
            "\" font-family=\"sans-serif\" font-size=\"13\">\n";
    text += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    text += "<text x=\"10\" y=\"24\" font-size=\"16\" font-weight=\"bold\">" + xml_escape(title) + "</text>\n";
    text += "<text x=\"" + std::to_string(l.plot_left) + "\" y=\"42\" fill=\"#555555\">channel / GPIO / header pin" +
            "; " + std::to_string(transitions) + " level changes in " + xml_escape(duration_text(end)) + "</text>\n";
    return text;
}

// The time grid behind the rows and the axis below them, to `end`.
std::string time_axis(const SvgLayout &l, std::int64_t end, int rows_bottom)
{
    auto x = [&](std::int64_t t) { return fixed(l.x_of(t, end), 2); };
    // A run of no length has no ticks; the loops below test `end` again, so the step of 1 is then
    // unused.
    const std::int64_t step = end > 0 ? tick_step(end, l.plot_right - l.plot_left, 70.0) : 1;
    std::string text = "<g class=\"axis\" stroke=\"#e4e4e4\" stroke-width=\"1\">\n";
    for (std::int64_t t = 0; end > 0 && t <= end; t += step)
        text += "<line x1=\"" + x(t) + "\" y1=\"" + std::to_string(l.row_top) + "\" x2=\"" + x(t) + "\" y2=\"" +
                std::to_string(rows_bottom) + "\"/>\n";
    text += "</g>\n";
    text += "<g class=\"ticks\" stroke=\"#333333\" stroke-width=\"1\" fill=\"#333333\" text-anchor=\"middle\">\n";
    text += "<line x1=\"" + std::to_string(l.plot_left) + "\" y1=\"" + std::to_string(rows_bottom + 4) + "\" x2=\"" +
            std::to_string(l.plot_right) + "\" y2=\"" + std::to_string(rows_bottom + 4) + "\"/>\n";
    for (std::int64_t t = 0; end > 0 && t <= end; t += step) {
        text += "<line x1=\"" + x(t) + "\" y1=\"" + std::to_string(rows_bottom + 4) + "\" x2=\"" + x(t) + "\" y2=\"" +
                std::to_string(rows_bottom + 10) + "\"/>\n";
        // Without stroke="none" the labels would inherit the group's stroke and look bold.
        text += "<text x=\"" + x(t) + "\" y=\"" + std::to_string(rows_bottom + 24) + "\" stroke=\"none\">" +
                xml_escape(duration_text(t)) + "</text>\n";
    }
    text += "</g>\n";
    return text;
}

// Shared by the mark over the rows and its key in the legend, so the two cannot drift apart.
constexpr const char *before_program_fill = "#f5d98b";
constexpr const char *program_start_stroke = "#b03a2e";

std::string program_start_key(int y)
{
    return "<line x1=\"10\" y1=\"" + std::to_string(y - 1) + "\" x2=\"10\" y2=\"" + std::to_string(y + 11) +
           "\" stroke=\"" + program_start_stroke +
           "\" stroke-width=\"2\" stroke-dasharray=\"4 2\"/><text x=\"18\" y=\"" + std::to_string(y + 10) +
           "\">the program starts</text>\n<rect x=\"170\" y=\"" + std::to_string(y) +
           "\" width=\"16\" height=\"10\" fill=\"" + before_program_fill +
           "\" fill-opacity=\"0.35\" stroke=\"#999999\"/><text x=\"192\" y=\"" + std::to_string(y + 10) +
           "\">before the program: the board's boot-time state</text>\n";
}

// Over the rows: the stretch before the program tinted, its start a line.
std::string program_start_mark(const SvgLayout &l, std::int64_t start, std::int64_t end, int rows_bottom)
{
    const double x = l.x_of(start, end);
    const double left = l.x_of(0, end);
    std::string text = "<g class=\"program-start\">\n";
    // A program that starts at time 0 has no stretch before it, so only the line is drawn. The
    // tint is mostly transparent, as it lies over the waves.
    if (x > left)
        text += "<rect class=\"before-program\" x=\"" + fixed(left, 2) + "\" y=\"" + std::to_string(l.row_top) +
                "\" width=\"" + fixed(x - left, 2) + "\" height=\"" + std::to_string(rows_bottom - l.row_top) +
                "\" fill=\"" + before_program_fill + "\" fill-opacity=\"0.35\"/>\n";
    text += "<line class=\"start\" x1=\"" + fixed(x, 2) + "\" y1=\"" + std::to_string(l.row_top) + "\" x2=\"" +
            fixed(x, 2) + "\" y2=\"" + std::to_string(rows_bottom) + "\" stroke=\"" + program_start_stroke +
            "\" stroke-width=\"2\" stroke-dasharray=\"4 2\"/>\n</g>\n";
    return text;
}

// What the fills mean, below the axis.
std::string legend(int rows_bottom, bool program_start)
{
    const int y = rows_bottom + 40;
    const auto key = [&](int x, const char *fill, const char *meaning) {
        return "<rect x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) +
               "\" width=\"16\" height=\"10\" fill=\"" + fill + "\" stroke=\"#999999\"/><text x=\"" +
               std::to_string(x + 22) + "\" y=\"" + std::to_string(y + 10) + "\">" + meaning + "</text>\n";
    };
    return "<g class=\"legend\" fill=\"#555555\">\n" + key(10, "#eeeeee", "level not yet seen") +
           key(170, "#d4edd4", "high") + key(250, "#1b3f8f", "many changes within a pixel") +
           (program_start ? program_start_key(rows_bottom + 58) : std::string()) + "</g>\n";
}

// A row's rule and its labels: channel, GPIO and header pin.
std::string row_labels(const SvgLayout &l, const Channel &channel, int top)
{
    std::string text = "<line x1=\"10\" y1=\"" + std::to_string(top + l.row_height) + "\" x2=\"" +
                       std::to_string(l.plot_right) + "\" y2=\"" + std::to_string(top + l.row_height) +
                       "\" stroke=\"#f0f0f0\"/>\n";
    text += "<text x=\"10\" y=\"" + std::to_string(top + 25) + "\">ch" + std::to_string(channel.number) +
            "</text><text x=\"50\" y=\"" + std::to_string(top + 25) + "\">GPIO " + std::to_string(channel.gpio) +
            "</text><text x=\"130\" y=\"" + std::to_string(top + 25) + "\">pin " + pin_text(channel) + "</text>\n";
    return text;
}

} // namespace

// Finishes one row and returns its group. It appends the last stretch to the row's own text, so it
// may run only once per row, after the last edge.
std::string SvgWriter::row_text(std::size_t i)
{
    const SvgLayout &l = layout_;
    const std::int64_t end = info_.end_us;
    const Channel &channel = board_.channels[i];
    Row &row = rows_[i];
    // The last column is still pending. It goes first, because it may itself open, extend or end a
    // band, and only then is it known whether one is left to close.
    flush(row);
    if (row.band_from)
        end_band(row, row.level);
    const int top = l.row_top + l.row_height * static_cast<int>(i);
    std::string text = "<g class=\"channel\" id=\"" + wire_name(channel) + "\">\n";
    text += row_labels(l, channel, top);
    // Before the first known level the line's state is unknown.
    const std::int64_t known = row.first ? row.first->time_us : end;
    if (known > 0)
        text += "<rect class=\"unknown\" x=\"" + fixed(l.x_of(0, end), 2) + "\" y=\"" +
                std::to_string(top + l.high_offset) + "\" width=\"" + fixed(l.x_of(known, end) - l.x_of(0, end), 2) +
                "\" height=\"" + std::to_string(l.low_offset - l.high_offset) + "\" fill=\"#eeeeee\"/>\n";
    if (row.first) {
        // A line still high at the end has had no falling edge to close its rectangle.
        if (row.level == 1)
            row.rects += rect("high", row.high_from, l.x_of(end, end), top, l, "#d4edd4");
        text += row.rects;
        text += "<path class=\"wave\" d=\"" + row.path + " H" + fixed(l.x_of(end, end), 2) +
                "\" fill=\"none\" stroke=\"#1b3f8f\" stroke-width=\"2\" stroke-linejoin=\"miter\"/>\n";
    }
    text += "</g>\n";
    return text;
}

void SvgWriter::finish(Sink &out, std::size_t transitions)
{
    const int rows_bottom = layout_.row_top + layout_.row_height * static_cast<int>(board_.channels.size());
    // SVG paints in document order, so the grid comes first, the rows cover it and the program's
    // start lies on top. Rows are built and put out one at a time, not joined into a single
    // string.
    out.put(svg_head(layout_, info_.title, transitions, info_.end_us) + time_axis(layout_, info_.end_us, rows_bottom) +
            legend(rows_bottom, info_.program_start_us.has_value()));
    for (std::size_t i = 0; i < board_.channels.size(); ++i)
        out.put(row_text(i));
    if (info_.program_start_us)
        out.put(program_start_mark(layout_, *info_.program_start_us, info_.end_us, rows_bottom));
    out.put("</svg>\n");
}

} // namespace sim::viewer
