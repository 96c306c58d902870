// SPDX-License-Identifier: GPL-3.0-or-later
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "board.h"
#include "timeline.h"
#include "viewer_fixture.h"
#include "waveform.h"

using namespace sim::viewer;
using viewertest::crafted_sysfs_trace;

namespace {

Timeline crafted_timeline()
{
    const auto events = crafted_sysfs_trace();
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
    std::istringstream in(text.substr(text.find("$enddefinitions")));
    std::vector<VcdChange> changes;
    std::string word;
    std::int64_t time = -1;
    while (in >> word) {
        if (word.front() == '#')
            time = std::stoll(word.substr(1));
        else if (word.size() == 2 && std::string("01xz").find(word[0]) != std::string::npos)
            changes.push_back({time, word[1], word[0]});
    }
    if (last_time)
        *last_time = time;
    return changes;
}

} // namespace

TEST(Timeline, KeepsOnlyRealLevelChangesOfTheBoardsLines)
{
    const Timeline timeline = crafted_timeline();
    EXPECT_EQ(timeline.edges(0), (std::vector<Edge>{{1'000, 0}, {2'000, 1}, {1'002'000, 0}, {2'002'000, 1}}));
    EXPECT_EQ(timeline.edges(1), (std::vector<Edge>{{500'000, 0}, {1'500'000, 1}}));
    EXPECT_EQ(timeline.edges(2), (std::vector<Edge>{{700'000, 0}, {2'500'000, 1}}));
    for (std::size_t ch = 3; ch < 8; ++ch)
        EXPECT_TRUE(timeline.edges(ch).empty()) << "channel " << ch + 1;
    EXPECT_EQ(timeline.transitions(), 5U);
    EXPECT_TRUE(timeline.released(0));
    EXPECT_FALSE(timeline.released(1));
}

TEST(Timeline, FollowsAFileAsItGrowsLineByLine)
{
    viewertest::TempDir dir;
    const auto path = dir.path() / "trace.tsv";
    TraceFollower follower(path);
    EXPECT_TRUE(follower.poll().empty()); // not there yet

    const auto events = crafted_sysfs_trace();
    {
        std::ofstream out(path);
        out << "# header\n" << sim::format_event(events[0]) << '\n';
        const std::string second = sim::format_event(events[1]);
        out << second.substr(0, 5) << std::flush; // half a line
        auto got = follower.poll();
        ASSERT_EQ(got.size(), 1U);
        EXPECT_EQ(got[0], sim::TraceRecord(events[0]));
        out << second.substr(5) << '\n' << std::flush;
        got = follower.poll();
        ASSERT_EQ(got.size(), 1U);
        EXPECT_EQ(got[0], sim::TraceRecord(events[1]));
    }
    // A writer that starts the file anew is followed from its start.
    std::ofstream(path, std::ios::trunc) << sim::format_event(events[2]) << '\n';
    const auto got = follower.poll();
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0], sim::TraceRecord(events[2]));
}

TEST(Timeline, AFollowedMalformedLineIsAnErrorWithItsNumberOrSkippedAndCounted)
{
    viewertest::TempDir dir;
    const auto path = dir.path() / "trace.tsv";
    const auto events = crafted_sysfs_trace();
    std::ofstream(path) << "# header\n"
                        << sim::format_event(events[0]) << "\nnot an event\n"
                        << sim::format_event(events[1]) << '\n';
    TraceFollower strict(path);
    try {
        strict.poll();
        ADD_FAILURE() << "a malformed line was taken";
    } catch (const sim::TraceError &e) {
        EXPECT_EQ(e.line(), 3U);
        EXPECT_EQ(std::string(e.what()), path.string() + ":3: not a trace record");
    }
    TraceFollower lenient(path, sim::TraceParser::Malformed::skip);
    EXPECT_EQ(lenient.poll().size(), 2U);
    EXPECT_EQ(lenient.parser().skipped(), 1U);
}

TEST(Vcd, HeaderDeclaresOneWirePerChannelInMicroseconds)
{
    const Timeline timeline = crafted_timeline();
    const std::string text = vcd(timeline, {"crafted", 3'500'000});
    EXPECT_NE(text.find("$timescale 1 us $end"), std::string::npos);
    std::size_t at = 0;
    const std::vector<std::string> names{"ch1_gpio149", "ch2_gpio200", "ch3_gpio38", "ch4_gpio51",
                                         "ch5_gpio76",  "ch6_gpio77",  "ch7_gpio78", "ch8_gpio12"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string var = std::string("$var wire 1 ") + static_cast<char>('!' + i) + ' ' + names[i] + " $end";
        const std::size_t found = text.find(var, at);
        ASSERT_NE(found, std::string::npos) << var;
        at = found; // in channel order
    }
    EXPECT_LT(at, text.find("$enddefinitions $end"));
}

TEST(Vcd, OneValueChangePerLevelChangeAtItsTime)
{
    const Timeline timeline = crafted_timeline();
    std::int64_t last_time = 0;
    const auto changes = vcd_changes(vcd(timeline, {"crafted", 3'500'000}), &last_time);
    // Every line is unknown until its first level (ch1's comes 1 ms in).
    std::vector<VcdChange> expected{{0, '!', 'x'}, {0, '"', 'x'}, {0, '#', 'x'},  {0, '$', 'x'},
                                    {0, '%', 'x'}, {0, '&', 'x'}, {0, '\'', 'x'}, {0, '(', 'x'}};
    expected.insert(expected.end(), {{1'000, '!', '0'},
                                     {2'000, '!', '1'},
                                     {500'000, '"', '0'},
                                     {700'000, '#', '0'},
                                     {1'002'000, '!', '0'},
                                     {1'500'000, '"', '1'},
                                     {2'002'000, '!', '1'},
                                     {2'500'000, '#', '1'}});
    EXPECT_EQ(changes, expected);
    EXPECT_EQ(last_time, 3'500'000) << "the dump ends at the end of the run";
}

TEST(Vcd, LevelKnownAtTimeZeroReplacesTheUnknown)
{
    // Origin at the first event, which is itself a level change.
    const std::vector<sim::TraceEvent> events{viewertest::write_event(5'000, "gpio13/direction", "out"),
                                              viewertest::write_event(9'000, "gpio13/value", "1")};
    Timeline timeline(bcm2835_board(), 5'000);
    for (const auto &event : events)
        viewertest::feed(timeline, event);
    const std::string text = vcd(timeline, {"t", 4'000});
    const auto changes = vcd_changes(text);
    EXPECT_EQ(changes[2], (VcdChange{0, '#', '0'}));
    EXPECT_EQ(changes.back(), (VcdChange{4'000, '#', '1'}));
    EXPECT_EQ(changes.size(), 9U);
    EXPECT_NE(text.find("ch3_gpio13 is header pin 33"), std::string::npos);
}

TEST(DurationText, ReadsAsAPersonWouldWriteIt)
{
    const std::vector<std::tuple<std::int64_t, std::string>> cases{
        {0, "0 s"},         {250, "250 us"},      {1'500, "1.5 ms"},    {500'000, "500 ms"},
        {1'000'000, "1 s"}, {2'500'000, "2.5 s"}, {90'000'000, "90 s"}, {180'000'000, "3 min"},
    };
    for (const auto &[us, text] : cases)
        EXPECT_EQ(duration_text(us), text) << us;
}
