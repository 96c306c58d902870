// SPDX-License-Identifier: GPL-3.0-or-later
// The trace as boards write it and viewers read it: records and header back
// as written, level events derived from old-style transactions, strictness.
#include <fstream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "posix.h"
#include "trace.h"
#include "viewer_fixture.h"

namespace {

using sim::LineEvent;
using sim::TraceEvent;

std::vector<sim::TraceRecord> read_all(const std::filesystem::path &path, sim::TraceHeader *header = nullptr)
{
    sim::TraceFile file(path);
    std::vector<sim::TraceRecord> records;
    while (auto record = file.next())
        records.push_back(std::move(*record));
    if (header)
        *header = file.parser().header();
    return records;
}

TEST(Trace, RecordsAndHeaderReadBackAsWritten)
{
    viewertest::TempDir dir;
    const auto path = dir.path() / "trace.tsv";
    const std::vector<sim::TraceRecord> written{
        TraceEvent{10, 7, "gpio5/value", "O_WRONLY", "write", "1\n\t\\\x01", 4},
        LineEvent{10, 5, 1, "-"},
        LineEvent{11, 5, std::nullopt, "alt3"},
        LineEvent{11, 149, 0, "released"},
    };
    {
        sim::TraceWriter writer(path, {"bcm2835", true});
        for (const auto &record : written)
            std::visit([&](const auto &r) { writer.write(r); }, record);
        EXPECT_EQ(writer.error(), 0);
    }
    sim::TraceHeader header;
    EXPECT_EQ(read_all(path, &header), written);
    EXPECT_EQ(header, (sim::TraceHeader{"bcm2835", true}));
    // One row of column names for both kinds of record.
    const std::string text = sim::read_file(path).value_or("");
    std::size_t column_rows = 0;
    for (std::size_t at = 0; (at = text.find("# time_us\t", at)) != std::string::npos; ++at)
        ++column_rows;
    EXPECT_EQ(column_rows, 1U) << text;
    EXPECT_NE(text.find("\tpid or line\t"), std::string::npos) << text;

    // A writer that does not name its board, as older ones: derived lines.
    sim::TraceWriter(path).write(TraceEvent{1, 0, "export", "O_WRONLY", "write", "149", 3});
    read_all(path, &header);
    EXPECT_EQ(header, sim::TraceHeader{});
    // A last line without its newline still counts.
    std::ofstream(path, std::ios::app) << "12\tline\t5\t0\tout";
    EXPECT_EQ(read_all(path).back(), sim::TraceRecord(LineEvent{12, 5, 0, "out"}));
}

TEST(Trace, LineEventsDerivedFromOldStyleTransactions)
{
    const auto write = [](std::string file, std::string data, std::int64_t result = 1) {
        return TraceEvent{100, 42, std::move(file), "O_WRONLY", "write", std::move(data), result};
    };
    using Events = std::vector<LineEvent>;
    const std::vector<std::tuple<TraceEvent, Events>> cases{
        {write("gpio149/value", "0\n"), {{100, 149, 0, "out"}}},
        {write("gpio149/value", "1"), {{100, 149, 1, "out"}}},
        {write("gpio149/value", "1", -1), {}}, // refused: nothing happened
        {TraceEvent{100, 42, "gpio149/value", "O_RDONLY", "read", "1\n", 2}, {}},
        {write("gpio38/direction", "out\n"), {{100, 38, 0, "out"}}},
        {write("gpio38/direction", "low"), {{100, 38, 0, "out"}}},
        {write("gpio38/direction", "high"), {{100, 38, 1, "out"}}},
        {write("gpio38/direction", "in"), {{100, 38, std::nullopt, "in"}}},
        {write("export", "200\n"), {{100, 200, std::nullopt, "-"}}},
        {write("unexport", "200"), {{100, 200, std::nullopt, "released"}}},
        {write("export", "two hundred"), {}},
        {write("gpio5/function", "alt4"), {{100, 5, std::nullopt, "alt4"}}},
        {write("gpio5/function", "alt9"), {}},
        {write("gpio38/active_low", "1"), {}},
        {write("console", "Write 38 = 1\r\n"), {}},
    };
    for (const auto &[event, expected] : cases) {
        EXPECT_EQ(sim::line_events_of(event, sim::TraceHeader{}), expected) << event.file << ' ' << event.data;
        // A writer that records its own line events is never second-guessed.
        EXPECT_EQ(sim::line_events_of(event, sim::TraceHeader{"sysfs", true}), Events{}) << event.file;
    }
}

TEST(Trace, TheProgramStartIsATransactionThatImpliesNoLines)
{
    // The text pinned: readers of older builds take it as any transaction.
    const std::string text = "5\t42\t-\t-\texec\t./relay sysfs\\t\t0";
    EXPECT_EQ(sim::format_event(sim::program_start(5, 42, "./relay sysfs\t")), text);
    sim::TraceParser parser;
    parser.parse("# trace 2 board=sysfs lines=recorded");
    const auto record = parser.parse(text);
    ASSERT_TRUE(record);
    EXPECT_TRUE(sim::is_program_start(*record));
    EXPECT_EQ(std::get<TraceEvent>(*record).data, "./relay sysfs\t");
    for (const sim::TraceHeader &header : {sim::TraceHeader{}, sim::TraceHeader{"sysfs", true}})
        EXPECT_EQ(sim::line_events_of(*record, header), std::vector<LineEvent>{});
    for (const sim::TraceRecord &other : std::vector<sim::TraceRecord>{
             TraceEvent{5, 42, "gpio5/value", "O_WRONLY", "write", "exec", 4}, LineEvent{5, 5, 1, "-"}})
        EXPECT_FALSE(sim::is_program_start(other));
}

TEST(Trace, MalformedRecordsAreRefusedWithTheirLineNumber)
{
    for (const char *line : {"1\tline\t5\t1", "1\tline\t5\t1\t-\textra", "1\tline\t-5\t1\t-", "1\tline\t5\tx\t-",
                             "1\tline\t5\t1\tsideways", "1\tlevel\t5\t1\t-", "1\t42\tf\t-\twrite\t\\q\t0",
                             "x\t42\tf\t-\twrite\t\t0", "garbage"}) {
        sim::TraceParser parser;
        EXPECT_FALSE(parser.parse("# trace 2 board=sysfs lines=recorded"));
        EXPECT_TRUE(parser.parse("1\tline\t5\t1\t-"));
        try {
            parser.parse(line);
            ADD_FAILURE() << "taken: " << line;
        } catch (const sim::TraceError &e) {
            EXPECT_EQ(e.line(), 3U) << line;
        }
    }
}

} // namespace

TEST(TraceFollower, FollowsAFileAsItGrowsLineByLine)
{
    viewertest::TempDir dir;
    const auto path = dir.path() / "trace.tsv";
    sim::TraceFollower follower(path);
    EXPECT_TRUE(follower.poll().empty()); // not there yet

    const auto events = viewertest::crafted_sysfs_trace();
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

TEST(TraceFollower, AMalformedLineIsAnErrorWithItsNumberOrSkippedAndCounted)
{
    viewertest::TempDir dir;
    const auto path = dir.path() / "trace.tsv";
    const auto events = viewertest::crafted_sysfs_trace();
    std::ofstream(path) << "# header\n"
                        << sim::format_event(events[0]) << "\nnot an event\n"
                        << sim::format_event(events[1]) << '\n';
    sim::TraceFollower strict(path);
    try {
        strict.poll();
        ADD_FAILURE() << "a malformed line was taken";
    } catch (const sim::TraceError &e) {
        EXPECT_EQ(e.line(), 3U);
        EXPECT_EQ(std::string(e.what()), path.string() + ":3: not a trace record");
    }
    sim::TraceFollower lenient(path, sim::TraceParser::Malformed::skip);
    EXPECT_EQ(lenient.poll().size(), 2U);
    EXPECT_EQ(lenient.parser().skipped(), 1U);
}
