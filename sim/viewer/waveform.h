// SPDX-License-Identifier: GPL-3.0-or-later
// A finished run as files that other tools open: a VCD waveform for
// waveform viewers and an SVG timing diagram for anything that shows images.
// Both are written edge by edge in time order, so a trace of any length
// streams through them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "output_file.h"
#include "timeline.h"

namespace sim::viewer {

struct WaveformInfo {
    std::string title;       // e.g. "relay_sysfs on the simulated sysfs GPIO board"
    std::int64_t end_us = 0; // since the origin; the diagram and the dump end here
    // Since the origin: when the runner let the program run (see trace.h);
    // the diagram marks it, and what came before as the board's own.
    std::optional<std::int64_t> program_start_us{};
};

// Turns levels in time order into edges by LevelFold, as Timeline does,
// and hands each on once time has moved past it: all channels' edges of one
// microsecond together, in channel order, so they come out in time order.
class EdgeStream {
public:
    explicit EdgeStream(std::size_t channels) : folds_(channels) {}

    template <typename Emit> void add(std::int64_t time_us, std::size_t channel, int level, Emit &&emit)
    {
        if (time_us != time_us_)
            settle(emit);
        time_us_ = time_us;
        fold_level(folds_.at(channel), time_us, level);
    }
    template <typename Emit> void settle(Emit &&emit)
    {
        for (std::size_t i = 0; i < folds_.size(); ++i)
            if (const auto edge = close_level(folds_[i]))
                emit(i, *edge);
    }
    std::size_t transitions() const
    {
        std::size_t total = 0;
        for (const LevelFold &fold : folds_)
            total += fold.changes;
        return total;
    }

private:
    std::int64_t time_us_ = -1;
    std::vector<LevelFold> folds_;
};

// One 1-bit wire per channel, timescale 1 us, x until the first known level.
class VcdWriter {
public:
    VcdWriter(Sink &out, const Board &board, const std::string &title);
    void edge(std::size_t channel, const Edge &edge); // in time order
    void finish(std::int64_t end_us);

private:
    void dump_start();

    Sink &out_;
    std::vector<std::optional<int>> at_zero_;
    bool started_ = false;
    std::int64_t last_us_ = 0;
};

// Geometry of the diagram, so that a reader of the picture knows where to
// look: rows top to bottom in channel order, time running left to right.
struct SvgLayout {
    int width = 0;
    int height = 0;
    int plot_left = 0;
    int plot_right = 0;
    int row_top = 0; // top of the first row
    int row_height = 0;
    int high_offset = 0; // y of the high level within a row
    int low_offset = 0;  // y of the low level within a row

    double x_of(std::int64_t time_us, std::int64_t end_us) const;
};

SvgLayout svg_layout(const Board &board, const WaveformInfo &info);

// The timing diagram. What falls within one pixel column of a row is drawn
// once: columns of several edges each are one solid band from rail to rail,
// so the picture stays the size of its pixels however many edges it holds.
class SvgWriter {
public:
    SvgWriter(const Board &board, const WaveformInfo &info);
    ~SvgWriter();
    SvgWriter(const SvgWriter &) = delete;
    SvgWriter &operator=(const SvgWriter &) = delete;

    void edge(std::size_t channel, const Edge &edge); // in time order per channel
    void finish(Sink &out, std::size_t transitions);

private:
    struct Row;
    void flush(Row &row);
    void end_band(Row &row, int level_after);
    std::string row_text(std::size_t channel); // the row drawn to the end

    const Board &board_;
    WaveformInfo info_;
    SvgLayout layout_;
    std::vector<Row> rows_;
};

// "0", "500 ms", "1.5 s", "2 min" ...: tick labels and summaries.
std::string duration_text(std::int64_t us);

} // namespace sim::viewer
