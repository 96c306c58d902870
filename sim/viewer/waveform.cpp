// SPDX-License-Identifier: GPL-3.0-or-later
#include "waveform.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>

namespace sim::viewer {

namespace {

char vcd_id(std::size_t channel) { return static_cast<char>('!' + channel); }

std::string xml_escape(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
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
    return trim(fixed(value / 60e6, 2)) + " min";
}

std::string vcd(const Timeline &timeline, const WaveformInfo &info)
{
    const Board &board = timeline.board();
    std::string out;
    const std::time_t now = std::time(nullptr);
    char date[64] = "";
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S UTC", std::gmtime(&now));
    out += "$date " + std::string(date) + " $end\n";
    out += "$version gpio-board $end\n";
    out += "$comment " + info.title + " $end\n";
    out += "$timescale 1 us $end\n";
    out += "$scope module " + board.kind + " $end\n";
    for (std::size_t i = 0; i < board.channels.size(); ++i) {
        const Channel &channel = board.channels[i];
        out += "$var wire 1 ";
        out += vcd_id(i);
        out += ' ' + wire_name(channel) + " $end\n";
        if (channel.header_pin)
            out += "$comment " + wire_name(channel) + " is header pin " + pin_text(channel) + " $end\n";
    }
    out += "$upscope $end\n$enddefinitions $end\n";

    // Time-ordered value changes; what is known at 0 goes into $dumpvars.
    std::map<std::int64_t, std::string> changes;
    out += "#0\n$dumpvars\n";
    for (std::size_t i = 0; i < board.channels.size(); ++i) {
        const auto &edges = timeline.edges(i);
        const bool at_zero = !edges.empty() && edges.front().time_us == 0;
        out += at_zero ? static_cast<char>('0' + edges.front().level) : 'x';
        out += vcd_id(i);
        out += '\n';
        for (std::size_t e = at_zero ? 1 : 0; e < edges.size(); ++e) {
            changes[edges[e].time_us] += {static_cast<char>('0' + edges[e].level), vcd_id(i), '\n'};
        }
    }
    out += "$end\n";
    std::int64_t last = 0;
    for (const auto &[time, text] : changes) {
        out += '#' + std::to_string(time) + '\n' + text;
        last = time;
    }
    if (info.end_us > last)
        out += '#' + std::to_string(info.end_us) + '\n';
    return out;
}

double SvgLayout::x_of(std::int64_t time_us, std::int64_t end_us) const
{
    if (end_us <= 0)
        return plot_left;
    const double t = std::clamp(static_cast<double>(time_us) / static_cast<double>(end_us), 0.0, 1.0);
    return plot_left + t * (plot_right - plot_left);
}

SvgLayout svg_layout(const Timeline &timeline, const WaveformInfo &info)
{
    SvgLayout layout;
    // 40 px a second keeps 500 ms steps well apart; long runs are capped.
    const double seconds = static_cast<double>(std::max<std::int64_t>(info.end_us, 0)) / 1e6;
    const int plot = static_cast<int>(std::clamp(seconds * 40.0, 600.0, 6000.0));
    layout.plot_left = 200;
    layout.plot_right = layout.plot_left + plot;
    layout.width = layout.plot_right + 30;
    layout.row_top = 50;
    layout.row_height = 40;
    layout.high_offset = 8;
    layout.low_offset = 32;
    layout.height =
        layout.row_top + layout.row_height * static_cast<int>(timeline.board().channels.size()) + 50;
    return layout;
}

namespace {

// A step of 1, 2 or 5 times a power of ten that puts ticks at least
// `min_px` apart.
std::int64_t tick_step(std::int64_t end_us, double plot_px, double min_px)
{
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

std::string svg(const Timeline &timeline, const WaveformInfo &info)
{
    const Board &board = timeline.board();
    const SvgLayout l = svg_layout(timeline, info);
    const std::int64_t end = std::max(info.end_us, timeline.last_event_us());
    auto x = [&](std::int64_t t) { return fixed(l.x_of(t, end), 2); };
    const int rows_bottom = l.row_top + l.row_height * static_cast<int>(board.channels.size());

    std::string out;
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(l.width) + "\" height=\"" +
           std::to_string(l.height) + "\" viewBox=\"0 0 " + std::to_string(l.width) + ' ' +
           std::to_string(l.height) + "\" font-family=\"sans-serif\" font-size=\"13\">\n";
    out += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    out += "<text x=\"10\" y=\"24\" font-size=\"16\" font-weight=\"bold\">" + xml_escape(info.title) + "</text>\n";
    out += "<text x=\"" + std::to_string(l.plot_left) + "\" y=\"42\" fill=\"#555555\">channel / GPIO / header pin" +
           "; " + std::to_string(timeline.transitions()) + " level changes in " + xml_escape(duration_text(end)) +
           "</text>\n";

    // Time grid and axis.
    const std::int64_t step = end > 0 ? tick_step(end, l.plot_right - l.plot_left, 70.0) : 1;
    out += "<g class=\"axis\" stroke=\"#e4e4e4\" stroke-width=\"1\">\n";
    for (std::int64_t t = 0; end > 0 && t <= end; t += step)
        out += "<line x1=\"" + x(t) + "\" y1=\"" + std::to_string(l.row_top) + "\" x2=\"" + x(t) + "\" y2=\"" +
               std::to_string(rows_bottom) + "\"/>\n";
    out += "</g>\n";
    out += "<g class=\"ticks\" stroke=\"#333333\" stroke-width=\"1\" fill=\"#333333\" text-anchor=\"middle\">\n";
    out += "<line x1=\"" + std::to_string(l.plot_left) + "\" y1=\"" + std::to_string(rows_bottom + 4) +
           "\" x2=\"" + std::to_string(l.plot_right) + "\" y2=\"" + std::to_string(rows_bottom + 4) + "\"/>\n";
    for (std::int64_t t = 0; end > 0 && t <= end; t += step) {
        out += "<line x1=\"" + x(t) + "\" y1=\"" + std::to_string(rows_bottom + 4) + "\" x2=\"" + x(t) +
               "\" y2=\"" + std::to_string(rows_bottom + 10) + "\"/>\n";
        out += "<text x=\"" + x(t) + "\" y=\"" + std::to_string(rows_bottom + 24) + "\" stroke=\"none\">" +
               xml_escape(duration_text(t)) + "</text>\n";
    }
    out += "</g>\n";

    for (std::size_t i = 0; i < board.channels.size(); ++i) {
        const Channel &channel = board.channels[i];
        const int top = l.row_top + l.row_height * static_cast<int>(i);
        const std::string high_y = std::to_string(top + l.high_offset);
        const std::string low_y = std::to_string(top + l.low_offset);
        const auto &edges = timeline.edges(i);
        out += "<g class=\"channel\" id=\"" + wire_name(channel) + "\">\n";
        out += "<line x1=\"10\" y1=\"" + std::to_string(top + l.row_height) + "\" x2=\"" +
               std::to_string(l.plot_right) + "\" y2=\"" + std::to_string(top + l.row_height) +
               "\" stroke=\"#f0f0f0\"/>\n";
        out += "<text x=\"10\" y=\"" + std::to_string(top + 25) + "\">ch" + std::to_string(channel.number) +
               "</text><text x=\"50\" y=\"" + std::to_string(top + 25) + "\">GPIO " + std::to_string(channel.gpio) +
               "</text><text x=\"130\" y=\"" + std::to_string(top + 25) + "\">pin " + pin_text(channel) +
               "</text>\n";
        // Before the first known level the line's state is unknown.
        const std::int64_t known = edges.empty() ? end : edges.front().time_us;
        if (known > 0)
            out += "<rect class=\"unknown\" x=\"" + x(0) + "\" y=\"" + high_y + "\" width=\"" +
                   fixed(l.x_of(known, end) - l.x_of(0, end), 2) + "\" height=\"" +
                   std::to_string(l.low_offset - l.high_offset) + "\" fill=\"#eeeeee\"/>\n";
        if (!edges.empty()) {
            for (std::size_t e = 0; e < edges.size(); ++e) {
                if (edges[e].level == 0)
                    continue;
                const std::int64_t until = e + 1 < edges.size() ? edges[e + 1].time_us : end;
                out += "<rect class=\"high\" x=\"" + x(edges[e].time_us) + "\" y=\"" + high_y + "\" width=\"" +
                       fixed(l.x_of(until, end) - l.x_of(edges[e].time_us, end), 2) + "\" height=\"" +
                       std::to_string(l.low_offset - l.high_offset) + "\" fill=\"#d4edd4\"/>\n";
            }
            std::string d = "M" + x(edges.front().time_us) + ' ' + (edges.front().level ? high_y : low_y);
            for (std::size_t e = 1; e < edges.size(); ++e)
                d += " H" + x(edges[e].time_us) + " V" + (edges[e].level ? high_y : low_y);
            d += " H" + x(end);
            out += "<path class=\"wave\" d=\"" + d +
                   "\" fill=\"none\" stroke=\"#1b3f8f\" stroke-width=\"2\" stroke-linejoin=\"miter\"/>\n";
        }
        out += "</g>\n";
    }
    out += "</svg>\n";
    return out;
}

} // namespace sim::viewer
