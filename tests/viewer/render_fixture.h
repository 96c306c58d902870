// SPDX-License-Identifier: GPL-3.0-or-later
// The waveform files of a crafted run, made by the path that gpio-board's
// render and the end of every run take.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "posix.h"
#include "render.h"
#include "viewer_fixture.h"

namespace viewertest {

// The waveform files of a run, made as gpio-board makes them: the events as
// a trace file in `dir`, rendered from `origin_us` to `end_us` after it.
inline sim::viewer::RenderResult render_events(const std::filesystem::path &dir,
                                               const std::vector<sim::TraceEvent> &events,
                                               const sim::viewer::Board &board, std::int64_t origin_us,
                                               std::int64_t end_us, const std::string &name)
{
    sim::viewer::RenderRequest request;
    request.trace = dir / "trace.tsv";
    request.out_dir = dir;
    request.name = name;
    request.board = board;
    request.origin_us = origin_us;
    request.end_us = end_us;
    write_trace_file(request.trace, events);
    return sim::viewer::render_trace(request);
}

inline std::string file_text(const std::filesystem::path &path)
{
    auto text = sim::read_file(path);
    EXPECT_TRUE(text) << "cannot read " << path;
    return text.value_or("");
}

} // namespace viewertest
