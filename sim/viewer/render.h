// SPDX-License-Identifier: GPL-3.0-or-later
// A trace file into its waveform files, read twice and never held whole: the
// first pass checks every line and finds the board and the time span, the
// second streams the edges into the VCD and the SVG.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "board.h"
#include "trace.h"

namespace sim::viewer {

struct RenderRequest {
    std::filesystem::path trace;
    std::filesystem::path out_dir;
    std::string name;                      // what ran: "relay_sysfs", or the trace's file name
    std::optional<Board> board;            // else the trace's header says, else its lines tell
    std::optional<std::int64_t> origin_us; // else the first record's time
    std::optional<std::int64_t> end_us;    // since the origin; else the last record's
    TraceParser::Malformed malformed = TraceParser::Malformed::refuse;
    bool allow_empty = false; // a run whose board wrote nothing
};

struct RenderResult {
    Board board;
    std::filesystem::path vcd, svg;
    std::size_t records = 0;
    std::size_t skipped = 0; // malformed lines, when skipping them
    std::size_t transitions = 0;
};

// Throws sim::TraceError ("FILE:N: ...") for a bad line, std::runtime_error
// for an empty trace or an unknown board, std::system_error when a file
// cannot be read or written; nothing is left half-written in out_dir.
RenderResult render_trace(const RenderRequest &request);

// The board of a trace whose header does not name one: the one whose relay
// lines its line events name first; sysfs when none does.
Board board_of_lines(const std::filesystem::path &trace, TraceParser::Malformed malformed);

} // namespace sim::viewer
