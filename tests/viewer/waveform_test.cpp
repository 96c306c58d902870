// SPDX-License-Identifier: GPL-3.0-or-later
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "board.h"
#include "timeline.h"
#include "render_fixture.h"
#include "viewer_fixture.h"
#include "waveform.h"

using namespace sim::viewer;
using viewertest::crafted_sysfs_trace;

namespace {

using Levels = std::vector<std::pair<std::int64_t, int>>; // time, level

// The edges of one channel's levels as the fold makes them, and how many
// level changes it counts. An edge may only come out once time is past it.
std::pair<std::vector<Edge>, std::size_t> folded(const Levels &levels)
{
    // The fold holds back the latest edge until a later time arrives, since another level in the
    // same microsecond may still replace it or cancel it.
    LevelFold fold;
    std::vector<Edge> edges;
    for (const auto &[time_us, level] : levels)
        if (const auto edge = fold_level(fold, time_us, level)) {
            // For {3,1}, {3,0}, {8,1} nothing comes out at 3; the level at 8 releases {3,0}.
            EXPECT_LT(edge->time_us, time_us) << "an edge handed on before time moved past it";
            edges.push_back(*edge);
        }
    // The last edge has no later level to release it, so it must be closed by hand or it would be
    // missing. In the example this gives {8,1}.
    if (const auto edge = close_level(fold))
        edges.push_back(*edge);
    return {edges, fold.changes};
}

// The same levels on channel 1 of a timeline and of an edge stream.
std::pair<std::vector<Edge>, std::size_t> in_timeline(const Levels &levels)
{
    Timeline timeline(sysfs_board(), 0);
    for (const auto &[time_us, level] : levels)
        timeline.feed({time_us, 149, level, "out"});
    // No other line is fed, so the timeline's total of transitions is this channel's own.
    return {timeline.edges(0), timeline.transitions()};
}

std::pair<std::vector<Edge>, std::size_t> in_edge_stream(const Levels &levels)
{
    EdgeStream stream(2);
    std::vector<Edge> edges;
    // Edges of both channels arrive here; those of the neighbour are dropped.
    const auto emit = [&](std::size_t channel, const Edge &edge) {
        if (channel == 0)
            edges.push_back(edge);
    };
    for (const auto &[time_us, level] : levels) {
        stream.add(time_us, 0, level, emit);
        // The neighbour gets the opposite level at the same time, so it changes exactly when
        // channel 0 does.
        stream.add(time_us, 1, 1 - level, emit); // a busy neighbour changes nothing here
    }
    // Hands on the edges still held at the end, as close_level does for a single fold.
    stream.settle(emit);
    // The stream counts both channels together and they change equally often: levels 0, 1, 0 make
    // two changes each, four in all, halved to 2.
    return {edges, stream.transitions() / 2};
}

Timeline crafted_timeline()
{
    const auto events = crafted_sysfs_trace();
    // The first event's time is the origin, so edges are expected relative to it and not at 10 s
    // and later.
    Timeline timeline(sysfs_board(), events.front().time_us);
    for (const auto &event : events)
        viewertest::feed(timeline, event);
    return timeline;
}

struct VcdChange {
    std::int64_t time_us;
    char id;
    char value;
    bool operator==(const VcdChange &) const = default;
};

// The value changes after $enddefinitions, with the time each belongs to.
std::vector<VcdChange> vcd_changes(const std::string &text, std::int64_t *last_time = nullptr)
{
    // Starts past the declarations, whose words could otherwise be taken for changes. A text
    // without $enddefinitions makes substr throw, which fails the test.
    std::istringstream in(text.substr(text.find("$enddefinitions")));
    std::vector<VcdChange> changes;
    std::string word;
    std::int64_t time = -1;
    while (in >> word) {
        // A timestamp is told by its first character. The third channel's id is also '#', but a
        // change puts its value first, as in "0#", so the two can't be confused.
        if (word.front() == '#')
            time = std::stoll(word.substr(1));
        else if (word.size() == 2 && std::string("01xz").find(word[0]) != std::string::npos)
            changes.push_back({time, word[1], word[0]});
    }
    // The last timestamp counts even when no change follows it, which lets a test check where the
    // dump ends.
    if (last_time)
        *last_time = time;
    return changes;
}

} // namespace

TEST(LevelFold, OneRuleForThePanelAndTheFiles)
{
    struct Case {
        const char *what;
        Levels levels;
        std::vector<Edge> edges;
        std::size_t changes;
    };
    // Times and levels go in; edges and the count of changes come out. In the glitch case the 1
    // and the 0 at time 5 cancel, so only the first edge at 0 remains and nothing is counted.
    const std::vector<Case> cases{
        {"nothing", {}, {}, 0},
        {"a first level is an edge, not a change", {{0, 1}}, {{0, 1}}, 0},
        {"a repeated level is none", {{0, 1}, {5, 1}, {9, 1}}, {{0, 1}}, 0},
        {"each change its edge", {{0, 0}, {1, 1}, {2, 0}}, {{0, 0}, {1, 1}, {2, 0}}, 2},
        {"a glitch within a microsecond folds away", {{0, 0}, {5, 1}, {5, 0}, {7, 0}}, {{0, 0}}, 0},
        {"a microsecond keeps its last level", {{0, 0}, {5, 1}, {5, 0}, {5, 1}}, {{0, 0}, {5, 1}}, 1},
        {"the first microsecond too", {{3, 1}, {3, 0}, {8, 1}}, {{3, 0}, {8, 1}}, 1},
    };
    for (const Case &c : cases) {
        // Edges and count are compared as one pair, so an implementation with the right edges but
        // a wrong count fails too.
        const std::pair expected{c.edges, c.changes};
        EXPECT_EQ(folded(c.levels), expected) << c.what;
        EXPECT_EQ(in_timeline(c.levels), expected) << "timeline: " << c.what;
        EXPECT_EQ(in_edge_stream(c.levels), expected) << "edge stream: " << c.what;
    }
}

TEST(Timeline, KeepsOnlyRealLevelChangesOfTheBoardsLines)
{
    const Timeline timeline = crafted_timeline();
    // The repeated 1 at 2'500 and the read at 3'000 leave no edge, and neither does the unexport
    // at the end.
    EXPECT_EQ(timeline.edges(0), (std::vector<Edge>{{1'000, 0}, {2'000, 1}, {1'002'000, 0}, {2'002'000, 1}}));
    EXPECT_EQ(timeline.edges(1), (std::vector<Edge>{{500'000, 0}, {1'500'000, 1}}));
    // At 700'000 the line is written 1 and then 0; the last level wins and is the first one known.
    EXPECT_EQ(timeline.edges(2), (std::vector<Edge>{{700'000, 0}, {2'500'000, 1}}));
    for (std::size_t ch = 3; ch < 8; ++ch)
        EXPECT_TRUE(timeline.edges(ch).empty()) << "channel " << ch + 1;
    // Eight edges less the three first levels: 3 + 1 + 1 changes.
    EXPECT_EQ(timeline.transitions(), 5U);
    EXPECT_TRUE(timeline.released(0));
    EXPECT_FALSE(timeline.released(1));
}

namespace {

// The crafted trace's VCD as `gpio-board render` writes it.
std::string crafted_vcd(const viewertest::TempDir &dir)
{
    const auto events = crafted_sysfs_trace();
    // The end is given relative to the origin and lies half a second after the last event.
    const auto result =
        viewertest::render_events(dir.path(), events, sysfs_board(), events.front().time_us, 3'500'000, "crafted");
    EXPECT_EQ(result.transitions, 5U);
    return viewertest::file_text(result.vcd);
}

} // namespace

TEST(Vcd, HeaderDeclaresOneWirePerChannelInMicroseconds)
{
    const viewertest::TempDir dir;
    const std::string text = crafted_vcd(dir);
    EXPECT_NE(text.find("$timescale 1 us $end"), std::string::npos);
    std::size_t at = 0;
    const std::vector<std::string> names{"ch1_gpio149", "ch2_gpio200", "ch3_gpio38", "ch4_gpio51",
                                         "ch5_gpio76",  "ch6_gpio77",  "ch7_gpio78", "ch8_gpio12"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Ids are consecutive characters from '!', so the eight channels take '!' to '('.
        const std::string var = std::string("$var wire 1 ") + static_cast<char>('!' + i) + ' ' + names[i] + " $end";
        // Searching from the previous hit makes a declaration out of order go unfound.
        const std::size_t found = text.find(var, at);
        ASSERT_NE(found, std::string::npos) << var;
        at = found; // in channel order
    }
    EXPECT_LT(at, text.find("$enddefinitions $end"));
}

TEST(Vcd, OneValueChangePerLevelChangeAtItsTime)
{
    const viewertest::TempDir dir;
    std::int64_t last_time = 0;
    const auto changes = vcd_changes(crafted_vcd(dir), &last_time);
    // Every line is unknown until its first level (ch1's comes 1 ms in).
    std::vector<VcdChange> expected{{0, '!', 'x'}, {0, '"', 'x'}, {0, '#', 'x'},  {0, '$', 'x'},
                                    {0, '%', 'x'}, {0, '&', 'x'}, {0, '\'', 'x'}, {0, '(', 'x'}};
    // The channels are merged in order of time, and times count from the first event. The failed
    // write to gpio200 at 600'000 has no entry.
    expected.insert(expected.end(), {{1'000, '!', '0'},
                                     {2'000, '!', '1'},
                                     {500'000, '"', '0'},
                                     {700'000, '#', '0'},
                                     {1'002'000, '!', '0'},
                                     {1'500'000, '"', '1'},
                                     {2'002'000, '!', '1'},
                                     {2'500'000, '#', '1'}});
    EXPECT_EQ(changes, expected);
    // The last change is at 2'500'000, so this time can only come from a closing timestamp.
    EXPECT_EQ(last_time, 3'500'000) << "the dump ends at the end of the run";
}

TEST(Vcd, LevelKnownAtTimeZeroReplacesTheUnknown)
{
    // Origin at the first event, which is itself a level change.
    const std::vector<sim::TraceEvent> events{viewertest::write_event(5'000, "gpio13/direction", "out"),
                                              viewertest::write_event(9'000, "gpio13/value", "1")};
    const viewertest::TempDir dir;
    const std::string text =
        viewertest::file_text(viewertest::render_events(dir.path(), events, bcm2835_board(), 5'000, 4'000, "t").vcd);
    // The first write falls on the origin and becomes time 0; the second, at 9'000, becomes 4'000,
    // which is also the end of the run and must still be written.
    const auto changes = vcd_changes(text);
    EXPECT_EQ(changes[2], (VcdChange{0, '#', '0'}));
    EXPECT_EQ(changes.back(), (VcdChange{4'000, '#', '1'}));
    // Eight values at time 0, one per channel, and one later change. A ninth value at time 0, an
    // 'x' before the known level, would make it ten.
    EXPECT_EQ(changes.size(), 9U);
    EXPECT_NE(text.find("ch3_gpio13 is header pin 33"), std::string::npos);
}

TEST(DurationText, ReadsAsAPersonWouldWriteIt)
{
    // The forms with colons carry over: 123.4 s is 2 minutes and 3.4 s, and 3723 s is 1 hour, 2
    // minutes and 3 s, with minutes and seconds padded to two digits after a colon. 90 s is still
    // written in seconds.
    const std::vector<std::tuple<std::int64_t, std::string>> cases{
        {0, "0 s"},
        {250, "250 us"},
        {1'500, "1.5 ms"},
        {500'000, "500 ms"},
        {1'000'000, "1 s"},
        {2'500'000, "2.5 s"},
        {90'000'000, "90 s"},
        {180'000'000, "3:00"},
        {123'400'000, "2:03.4"},
        {3'723'000'000, "1:02:03"},
    };
    for (const auto &[us, text] : cases)
        EXPECT_EQ(duration_text(us), text) << us;
}
