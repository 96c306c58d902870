// SPDX-License-Identifier: GPL-3.0-or-later
#include "render.h"

#include <stdexcept>

#include "output_file.h"
#include "waveform.h"

namespace sim::viewer {

namespace {

// Turns a trace file into a VCD and an SVG through temporary files. survey reads the whole trace
// first, so a bad line, an empty trace or an unknown board throws before any output is created.
// render_trace then settles board, origin and end time, reads the trace again and sends each edge
// to both writers. When neither the request nor the header names a board, board_of_lines adds a
// read in between.
struct Survey {
    TraceHeader header;
    std::size_t records = 0;
    std::size_t skipped = 0;
    // First and last in file order, on the trace's own clock; render_trace subtracts the origin.
    std::int64_t first_us = 0;
    std::int64_t last_us = 0;
    std::optional<std::int64_t> program_start_us;
};

Survey survey(const std::filesystem::path &trace, TraceParser::Malformed malformed)
{
    TraceFile file(trace, malformed, true);
    Survey s;
    while (auto record = file.next()) {
        const std::int64_t time_us = std::visit([](const auto &r) { return r.time_us; }, *record);
        if (s.records++ == 0)
            s.first_us = time_us;
        s.last_us = time_us;
        if (!s.program_start_us && is_program_start(*record))
            s.program_start_us = time_us;
    }
    // Read after the loop, when the parser has seen the whole file and its skipped count is
    // complete.
    s.header = file.parser().header();
    s.skipped = file.parser().skipped();
    return s;
}

} // namespace

Board board_of_lines(const std::filesystem::path &trace, TraceParser::Malformed malformed)
{
    // Order matters: a line that both boards have counts as sysfs.
    const Board boards[] = {sysfs_board(), bcm2835_board()};
    TraceFile file(trace, malformed);
    while (auto record = file.next())
        for (const LineEvent &event : line_events_of(*record, file.parser().header()))
            for (const Board &board : boards)
                if (board.channel_of(event.line))
                    return board;
    return sysfs_board();
}

RenderResult render_trace(const RenderRequest &request)
{
    const Survey s = survey(request.trace, request.malformed);
    if (s.records == 0 && !request.allow_empty)
        throw std::runtime_error(request.trace.string() + ": empty trace (no records)" +
                                 (s.skipped > 0 ? ", " + std::to_string(s.skipped) + " malformed lines skipped" : ""));
    RenderResult result;
    if (request.board) {
        result.board = *request.board;
    } else if (!s.header.board.empty()) {
        // An unknown name in the header is an error and not a reason to guess from the lines; only
        // an empty name leads there.
        const auto named = board_named(s.header.board);
        if (!named)
            throw std::runtime_error(request.trace.string() + ": its header names board " + s.header.board +
                                     ", which this viewer does not know; give --board");
        result.board = *named;
    } else {
        result.board = board_of_lines(request.trace, request.malformed);
    }
    result.records = s.records;
    result.skipped = s.skipped;

    const std::int64_t origin = request.origin_us.value_or(s.first_us);
    // A requested end can lengthen the span but never cut off records: with origin 1 s, last
    // record 5 s and end 3 s, the result is 4 s. Without a request the 0 keeps it from going
    // negative.
    WaveformInfo info{request.name + " on " + result.board.description,
                      std::max<std::int64_t>(request.end_us.value_or(0), s.last_us - origin)};
    if (s.program_start_us)
        info.program_start_us = std::max<std::int64_t>(0, *s.program_start_us - origin);
    // Comes after the checks above, so a refused trace leaves no new directory.
    make_directory(request.out_dir);
    result.vcd = request.out_dir / "waves.vcd";
    result.svg = request.out_dir / "timing.svg";
    OutputFile vcd_file(result.vcd);
    OutputFile svg_file(result.svg);
    VcdWriter vcd(vcd_file, result.board, info.title);
    SvgWriter svg(result.board, info);
    EdgeStream edges(result.board.channels.size());
    // Both writers get the same edges in the same order, so the two files agree.
    const auto emit = [&](std::size_t channel, const Edge &edge) {
        vcd.edge(channel, edge);
        svg.edge(channel, edge);
    };

    TraceFile file(request.trace, request.malformed);
    while (auto record = file.next()) {
        for (const LineEvent &event : line_events_of(*record, file.parser().header())) {
            // Events on lines outside the board, or without a level, add no edge. Times before the
            // origin are moved to 0.
            const auto channel = result.board.channel_of(event.line);
            if (channel && event.level)
                edges.add(std::max<std::int64_t>(0, event.time_us - origin), *channel, *event.level, emit);
        }
    }
    // May still emit edges, so it must run before the count is taken and the writers finish.
    edges.settle(emit);
    result.transitions = edges.transitions();
    vcd.finish(info.end_us);
    svg.finish(svg_file, result.transitions);
    // Both files are complete before either is renamed into place; an exception earlier drops both
    // temporaries.
    vcd_file.commit();
    svg_file.commit();
    return result;
}

} // namespace sim::viewer
