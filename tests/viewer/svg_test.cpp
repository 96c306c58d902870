// SPDX-License-Identifier: GPL-3.0-or-later
// The timing diagram is checked as a picture: rendered by librsvg, then one
// pixel row through the middle of each channel's row crosses exactly one
// vertical edge per level change.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>

#include "board.h"
#include "child_process.h"
#include "launch.h"
#include "render.h"
#include "render_fixture.h"
#include "viewer_fixture.h"
#include "waveform.h"

using namespace sim::viewer;

namespace {

struct Image {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgba;

    const unsigned char *pixel(int x, int y) const
    {
        return &rgba[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4];
    }
    // Tinted yellow, as the stretch before the program is: much more red than blue.
    bool warm(int x, int y) const { return pixel(x, y)[0] > pixel(x, y)[2] + 20; }

    // Dark enough to be the waveform's stroke, not the fills, grid or band.
    bool dark(int x, int y) const
    {
        const auto *p =
            &rgba[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4];
        return p[3] > 128 && (p[0] * 3 + p[1] * 6 + p[2]) / 10 < 110;
    }
};

Image read_png(const std::filesystem::path &path)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        throw std::runtime_error("cannot read " + path.string() + ": " + image.message);
    image.format = PNG_FORMAT_RGBA;
    Image out;
    out.width = static_cast<int>(image.width);
    out.height = static_cast<int>(image.height);
    out.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr))
        throw std::runtime_error("cannot decode " + path.string() + ": " + image.message);
    return out;
}

int runs_of_dark(const Image &image, int y, int from, int to)
{
    int runs = 0;
    bool in_run = false;
    for (int x = from; x < to; ++x) {
        const bool d = image.dark(x, y);
        if (d && !in_run)
            ++runs;
        in_run = d;
    }
    return runs;
}

class SvgPicture : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!sim::find_on_path("rsvg-convert"))
            GTEST_SKIP() << "rsvg-convert is missing (Debian's librsvg2-bin; scripts/deps installs it)";
    }

    // Renders the diagram of a run as gpio-board does, and returns the picture.
    Image render(const RenderResult &result)
    {
        const auto svg_path = result.svg;
        const auto png_path = dir_.path() / "timing.png";
        testsupport::ChildOptions options;
        options.argv = {"rsvg-convert", "-o", png_path.string(), svg_path.string()};
        testsupport::Child rsvg(options);
        const auto status = rsvg.wait(std::chrono::seconds(60));
        if (!status || !testsupport::exited_with(*status, 0))
            throw std::runtime_error("rsvg-convert rejected the SVG: " + rsvg.stderr_text());
        return read_png(png_path);
    }

    viewertest::TempDir dir_;
};

} // namespace

TEST_F(SvgPicture, RendersWithOneDrawnEdgePerLevelChange)
{
    const auto events = viewertest::crafted_sysfs_trace();
    const WaveformInfo info{"crafted", 3'500'000};
    const RenderResult result =
        viewertest::render_events(dir_.path(), events, sysfs_board(), events.front().time_us, info.end_us, info.title);
    const Image image = render(result);
    const SvgLayout layout = svg_layout(sysfs_board(), info);
    ASSERT_EQ(image.width, layout.width);
    ASSERT_EQ(image.height, layout.height);

    // Counted by hand from the trace (see the fixture).
    const std::vector<int> expected{3, 1, 1, 0, 0, 0, 0, 0};
    int drawn = 0;
    for (std::size_t ch = 0; ch < expected.size(); ++ch) {
        const int top = layout.row_top + layout.row_height * static_cast<int>(ch);
        const int middle = top + (layout.high_offset + layout.low_offset) / 2;
        const int edges = runs_of_dark(image, middle, layout.plot_left - 4, layout.plot_right + 4);
        EXPECT_EQ(edges, expected[ch]) << "channel " << ch + 1;
        drawn += edges;
    }
    EXPECT_EQ(drawn, static_cast<int>(result.transitions));

    // And the steps sit at the right levels: ch2 is low at 1 s and high at 2 s.
    const int top2 = layout.row_top + layout.row_height;
    const int at_1s = static_cast<int>(layout.x_of(1'000'000, info.end_us));
    const int at_2s = static_cast<int>(layout.x_of(2'000'000, info.end_us));
    EXPECT_TRUE(image.dark(at_1s, top2 + layout.low_offset));
    EXPECT_FALSE(image.dark(at_1s, top2 + layout.high_offset));
    EXPECT_TRUE(image.dark(at_2s, top2 + layout.high_offset));
    EXPECT_FALSE(image.dark(at_2s, top2 + layout.low_offset));
}

TEST_F(SvgPicture, LabelsRowsAndTimeAxis)
{
    const std::vector<sim::TraceEvent> events{viewertest::write_event(100'000, "gpio5/value", "0")};
    const auto run = [&](std::int64_t end_us) {
        return viewertest::render_events(dir_.path(), events, bcm2835_board(), 0, end_us, "labels");
    };
    const std::string text = viewertest::file_text(run(4'000'000).svg);
    for (const std::string label : {"GPIO 5", "pin 29", "GPIO 26", "pin 37", ">0 s<", ">1 s<", ">4 s<"})
        EXPECT_NE(text.find(label), std::string::npos) << label;
    // A long run keeps its ticks apart instead of crowding the axis.
    const RenderResult long_run = run(3'600'000'000);
    const std::string long_text = viewertest::file_text(long_run.svg);
    std::size_t ticks = 0;
    for (std::size_t at = 0; (at = long_text.find("stroke=\"none\">", at)) != std::string::npos; ++at)
        ++ticks;
    EXPECT_GE(ticks, 5U);
    EXPECT_LE(ticks, 100U);
    EXPECT_NO_THROW(render(long_run));
}

// A board's boot-time low on ch1, the program's start at 1 s, then its own
// edges: the stretch before the start is tinted as the board's, the start is
// a line, and the legend says what both mean; a trace without the mark (an
// older runner's) has none of it. Times are the clock's, since the origin:
// at 0 as a test writes them, and a minute in as a board writes them.
TEST_F(SvgPicture, MarksTheProgramsStartAndTheBoardsStateBeforeIt)
{
    for (const std::int64_t origin : {std::int64_t{0}, std::int64_t{60'000'000}}) {
        SCOPED_TRACE("origin " + std::to_string(origin));
        const std::vector<sim::TraceEvent> events{viewertest::write_event(origin, "gpio149/direction", "out"),
                                                  sim::program_start(origin + 1'000'000, 42, "relay_sysfs"),
                                                  viewertest::write_event(origin + 2'000'000, "gpio149/value", "1"),
                                                  viewertest::write_event(origin + 3'000'000, "gpio149/value", "0")};
        const WaveformInfo info{"start", 4'000'000, 1'000'000};
        const RenderResult result =
            viewertest::render_events(dir_.path(), events, sysfs_board(), origin, info.end_us, info.title);
        EXPECT_EQ(result.transitions, 2U) << "the board's level is no change of the program's";
        const std::string text = viewertest::file_text(result.svg);
        EXPECT_NE(text.find("before the program: the board's boot-time state"), std::string::npos);
        EXPECT_NE(text.find("the program starts"), std::string::npos);

        const Image image = render(result);
        const SvgLayout layout = svg_layout(sysfs_board(), info);
        ASSERT_EQ(image.height, layout.height) << "room for the legend's second row";
        const auto x = [&](std::int64_t us) { return static_cast<int>(layout.x_of(us, info.end_us)); };
        const auto middle = [&](int row) { return layout.row_top + layout.row_height * row + layout.row_height / 2; };
        // ch1 (known, low) and ch3 (never seen) alike: tinted before, not after.
        for (const int row : {0, 2}) {
            EXPECT_TRUE(image.warm(x(500'000), middle(row))) << "row " << row;
            EXPECT_FALSE(image.warm(x(1'500'000), middle(row))) << "row " << row;
        }
        // The start line, dashed, crosses a row that nothing else draws on.
        const auto dark_in_row = [&](int at) {
            int dark = 0;
            for (int y = middle(2) - layout.row_height / 2; y < middle(2) + layout.row_height / 2; ++y)
                for (int dx = -1; dx <= 1; ++dx)
                    dark += image.dark(at + dx, y) ? 1 : 0;
            return dark;
        };
        EXPECT_GT(dark_in_row(x(1'000'000)), layout.row_height / 3) << "no start line at 1 s";
        EXPECT_EQ(dark_in_row(x(1'500'000)), 0);
    }

    const std::vector<sim::TraceEvent> events{viewertest::write_event(0, "gpio149/direction", "out"),
                                              viewertest::write_event(2'000'000, "gpio149/value", "1"),
                                              viewertest::write_event(3'000'000, "gpio149/value", "0")};
    const std::string unmarked =
        viewertest::file_text(viewertest::render_events(dir_.path(), events, sysfs_board(), 0, 4'000'000, "old").svg);
    EXPECT_EQ(unmarked.find("program"), std::string::npos);
}
