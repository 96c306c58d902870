// SPDX-License-Identifier: GPL-3.0-or-later
// The live terminal panel and the plain lines that stand in for it when
// standard output is not a terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "timeline.h"

namespace sim::viewer {

struct ConsoleLine {
    std::int64_t time_us = 0; // since the origin
    std::string text;         // as shown: no \r, control bytes escaped
    bool error = false;       // from standard error
};

// Turns a program's raw console line (without its \n) into display text.
std::string display_text(std::string_view raw);

struct PanelStyle {
    bool colour = false;
    bool unicode = false;
};

struct PanelView {
    const Timeline *timeline = nullptr;
    std::string title;
    std::int64_t now_us = 0;
    const std::deque<ConsoleLine> *console = nullptr;
    std::string status;                              // bottom line, wrapped where it does not fit
    std::int64_t column_us = 250'000;                // time a column of the history covers
    const std::vector<std::string> *notes = nullptr; // kept in view above the status
};

// One string per terminal row, none wider than `width` visible columns,
// at most `height` of them. Every channel is shown, if need be all on one
// row; what else does not fit is named in a row below them.
std::vector<std::string> render_panel(const PanelView &view, int width, int height, const PanelStyle &style);

// Columns that a string takes on a terminal: ANSI control sequences take
// none, every UTF-8 character one.
std::size_t visible_width(std::string_view text);

// "   12.345 s  " and the rest of a plain line, for each kind of news.
std::string plain_time(std::int64_t time_us);
std::string plain_news(const Board &board, const ChannelNews &news);
std::string plain_console(const ConsoleLine &line);
// The line that says the program starts (as marked on `timeline`), and what
// the levels before were, where the board had any.
std::string plain_program_start(const Timeline &timeline, std::string_view program);

} // namespace sim::viewer
