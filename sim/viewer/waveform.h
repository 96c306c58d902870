// SPDX-License-Identifier: GPL-3.0-or-later
// A finished run as files that other tools open: a VCD waveform for
// waveform viewers and an SVG timing diagram for anything that shows images.
#pragma once

#include <cstdint>
#include <string>

#include "timeline.h"

namespace sim::viewer {

struct WaveformInfo {
    std::string title;      // e.g. "relay_sysfs on the simulated sysfs GPIO board"
    std::int64_t end_us = 0; // since the origin; the diagram and the dump end here
};

// One 1-bit wire per channel, timescale 1 us, x until the first known level.
std::string vcd(const Timeline &timeline, const WaveformInfo &info);

// Geometry of the diagram, so that a reader of the picture knows where to
// look: rows top to bottom in channel order, time running left to right.
struct SvgLayout {
    int width = 0;
    int height = 0;
    int plot_left = 0;
    int plot_right = 0;
    int row_top = 0;       // top of the first row
    int row_height = 0;
    int high_offset = 0;   // y of the high level within a row
    int low_offset = 0;    // y of the low level within a row

    double x_of(std::int64_t time_us, std::int64_t end_us) const;
};

SvgLayout svg_layout(const Timeline &timeline, const WaveformInfo &info);
std::string svg(const Timeline &timeline, const WaveformInfo &info);

// "0", "500 ms", "1.5 s", "2 min" ...: tick labels and summaries.
std::string duration_text(std::int64_t us);

} // namespace sim::viewer
