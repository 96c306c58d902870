// SPDX-License-Identifier: GPL-3.0-or-later
// The trace as boards write it and viewers read it: records and header back
// as written, level events derived from old-style transactions, strictness.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>

#include "posix.h"
#include "trace.h"
#include "viewer_fixture.h"

namespace {

using sim::LineEvent;
using sim::TraceEvent;

// Drains the file through next() until it yields nothing, so the result holds just the records;
// header and comment lines only show in the parser's state.
std::vector<sim::TraceRecord> read_all(const std::filesystem::path &path, sim::TraceHeader *header = nullptr)
{
    sim::TraceFile file(path);
    std::vector<sim::TraceRecord> records;
    while (auto record = file.next())
        records.push_back(std::move(*record));
    // The header is taken after the loop because the parser learns it from the lines it passes.
    // The whole struct is assigned, so nothing of the caller's earlier value stays.
    if (header)
        *header = file.parser().header();
    return records;
}

TEST(Trace, RecordsAndHeaderReadBackAsWritten)
{
    viewertest::TempDir dir;
    const auto path = dir.path() / "trace.tsv";
    // The first record's data holds a newline, a tab, a backslash and a control byte, which would
    // break a tab-separated line if they were written raw. The third has no level at all, which
    // must read back as nullopt and not as 0.
    const std::vector<sim::TraceRecord> written{
        TraceEvent{10, 7, "gpio5/value", "O_WRONLY", "write", "1\n\t\\\x01", 4},
        LineEvent{10, 5, 1, "-"},
        LineEvent{11, 5, std::nullopt, "alt3"},
        LineEvent{11, 149, 0, "released"},
    };
    {
        // The inner block ends the writer's life before the file is read back.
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
    // Stepping one past each match keeps the search from finding the same row again. An unreadable
    // file gives an empty text and a count of 0, which fails the check below.
    for (std::size_t at = 0; (at = text.find("# time_us\t", at)) != std::string::npos; ++at)
        ++column_rows;
    EXPECT_EQ(column_rows, 1U) << text;
    EXPECT_NE(text.find("\tpid or line\t"), std::string::npos) << text;

    // A writer that does not name its board, as older ones: derived lines.
    sim::TraceWriter(path).write(TraceEvent{1, 0, "export", "O_WRONLY", "write", "149", 3});
    // The variable still holds bcm2835 from above, so comparing it with a default header also
    // shows that it was overwritten.
    read_all(path, &header);
    EXPECT_EQ(header, sim::TraceHeader{});
    // A last line without its newline still counts.
    std::ofstream(path, std::ios::app) << "12\tline\t5\t0\tout";
    EXPECT_EQ(read_all(path).back(), sim::TraceRecord(LineEvent{12, 5, 0, "out"}));
}

TEST(Trace, LineEventsDerivedFromOldStyleTransactions)
{
    // The result defaults to 1 whatever the length of the data, so "0\n" with result 1 still has
    // to count as done; only the case with -1 stands for a failed write.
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
        // A default header has its recorded flag off, which is what makes the derivation run. With
        // the flag on the same transaction must yield nothing, or a change would be counted twice.
        EXPECT_EQ(sim::line_events_of(event, sim::TraceHeader{}), expected) << event.file << ' ' << event.data;
        // A writer that records its own line events is never second-guessed.
        EXPECT_EQ(sim::line_events_of(event, sim::TraceHeader{"sysfs", true}), Events{}) << event.file;
    }
}

TEST(Trace, TheProgramStartIsATransactionThatImpliesNoLines)
{
    // The text pinned: readers of older builds take it as any transaction.
    const std::string text = "5\t42\t-\t-\texec\t./relay sysfs\\t\t0";
    // The command ends in a tab of its own: it is written as backslash and t, and the real tab
    // after it separates the data from the result 0.
    EXPECT_EQ(sim::format_event(sim::program_start(5, 42, "./relay sysfs\t")), text);
    sim::TraceParser parser;
    parser.parse("# trace 2 board=sysfs lines=recorded");
    const auto record = parser.parse(text);
    ASSERT_TRUE(record);
    EXPECT_TRUE(sim::is_program_start(*record));
    EXPECT_EQ(std::get<TraceEvent>(*record).data, "./relay sysfs\t");
    // The default header is the telling case, since with recorded lines no transaction yields
    // events anyway.
    for (const sim::TraceHeader &header : {sim::TraceHeader{}, sim::TraceHeader{"sysfs", true}})
        EXPECT_EQ(sim::line_events_of(*record, header), std::vector<LineEvent>{});
    // The first record has "exec" as its data but "write" as its operation, so the data alone must
    // not make it a start mark. The second is the other kind of record.
    for (const sim::TraceRecord &other : std::vector<sim::TraceRecord>{
             TraceEvent{5, 42, "gpio5/value", "O_WRONLY", "write", "exec", 4}, LineEvent{5, 5, 1, "-"}})
        EXPECT_FALSE(sim::is_program_start(other));
}

// The texts pinned, as the start mark's: an older reader passes "end" by
// as any transaction it does not use, so the trace version stays 2.
TEST(Trace, TheProgramsEndReadsBackAndImpliesNoLines)
{
    using How = sim::ProgramEnd::How;
    // The operation is "end", the data says how it ended, and the result column carries the code:
    // signal 2 gives 128 + 2 = 130. For a program that did not start, the reason follows "not
    // started: " in the data, with its tab escaped.
    const struct {
        sim::ProgramEnd end;
        std::string text;
    } cases[] = {
        {{How::exited, 126, {}}, "7\t42\t-\t-\tend\texited\t126"},
        {{How::killed, 128 + 2, {}}, "7\t42\t-\t-\tend\tkilled\t130"},
        {{How::not_started, 127, "cannot run x:\tgone"}, "7\t42\t-\t-\tend\tnot started: cannot run x:\\tgone\t127"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(sim::format_event(sim::program_end(7, 42, c.end)), c.text);
        sim::TraceParser parser;
        parser.parse("# trace 2 board=sysfs lines=derived");
        const auto record = parser.parse(c.text);
        ASSERT_TRUE(record);
        EXPECT_EQ(sim::program_end_of(*record), c.end);
        EXPECT_FALSE(sim::is_program_start(*record));
        // With a default header events would be derived if the record implied any.
        EXPECT_EQ(sim::line_events_of(*record, sim::TraceHeader{}), std::vector<LineEvent>{});
    }
    // From a wait status, as the runner writes it.
    EXPECT_EQ(sim::program_ended(W_EXITCODE(125, 0)), (sim::ProgramEnd{How::exited, 125, {}}));
    // W_EXITCODE packs an exit code and a signal into a wait status. A status with a signal reads
    // as killed, and its code is 128 plus the signal, 143 for SIGTERM (15).
    EXPECT_EQ(sim::program_ended(W_EXITCODE(0, SIGTERM)), (sim::ProgramEnd{How::killed, 128 + SIGTERM, {}}));
    // Another op, or another file, is no end record.
    for (const sim::TraceRecord &other : std::vector<sim::TraceRecord>{
             sim::program_start(7, 42, "end"), TraceEvent{7, 42, "gpio5/value", "-", "end", "exited", 0},
             TraceEvent{7, 42, "-", "-", "end", "vanished", 0}})
        EXPECT_FALSE(sim::program_end_of(other));
}

TEST(Trace, MalformedRecordsAreRefusedWithTheirLineNumber)
{
    // Each line breaks one rule: a field too few or too many, a negative line, a level or time
    // that is no number, an unknown function, a second column that is neither "line" nor a pid, an
    // unknown escape, and text without tabs.
    for (const char *line : {"1\tline\t5\t1", "1\tline\t5\t1\t-\textra", "1\tline\t-5\t1\t-", "1\tline\t5\tx\t-",
                             "1\tline\t5\t1\tsideways", "1\tlevel\t5\t1\t-", "1\t42\tf\t-\twrite\t\\q\t0",
                             "x\t42\tf\t-\twrite\t\t0", "garbage"}) {
        sim::TraceParser parser;
        // The header and one good record come first, so the bad line is the third. A new parser
        // for each case starts the count again.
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

// Only version 2 is read; a header of any other is an error even when
// bad lines are skipped, and "# trace" without a version is a comment.
TEST(Trace, OnlyTheVersionItKnowsIsReadAsAHeader)
{
    // Three outcomes are told apart: a header is set, both members are empty for a comment, or a
    // version is set for a refusal. Entries that leave out the version get the null default.
    struct Case {
        const char *line = nullptr;
        std::optional<sim::TraceHeader> header; // nothing: a comment
        const char *version = nullptr;          // refused as this version
    };
    // The version is the whole word after "# trace ", compared as text: "20", "2x" and "02" are
    // not 2. Extra blanks and unknown keys are accepted, and without "lines=recorded" the flag
    // stays false.
    const Case cases[] = {
        {"# trace 2", sim::TraceHeader{}},
        {"# trace 2 board=sysfs lines=recorded", sim::TraceHeader{"sysfs", true}},
        {"# trace 2  board=bcm2835 colour=blue", sim::TraceHeader{"bcm2835", false}},
        {"# trace 20", std::nullopt, "20"},
        {"# trace 2x board=sysfs", std::nullopt, "2x"},
        {"# trace 2.1 board=sysfs", std::nullopt, "2.1"},
        {"# trace 02", std::nullopt, "02"},
        {"# trace 1", std::nullopt, "1"},
        {"# trace 99 board=sysfs", std::nullopt, "99"},
        {"# trace ", std::nullopt, ""},
        {"# trace2 board=sysfs", std::nullopt},
        {"# traces 2", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // parse_header gives nothing both for a comment and for an unknown version; only the
        // parser, below, tells them apart by throwing.
        EXPECT_EQ(sim::parse_header(c.line), c.header);
        for (const auto malformed : {sim::TraceParser::Malformed::refuse, sim::TraceParser::Malformed::skip}) {
            sim::TraceParser parser(malformed);
            try {
                EXPECT_FALSE(parser.parse(c.line));
                // Reached only when parse did not throw, so a case that names a version fails
                // here.
                EXPECT_EQ(c.version, nullptr) << "taken";
                EXPECT_EQ(parser.header(), c.header.value_or(sim::TraceHeader{}));
            } catch (const sim::TraceError &e) {
                // This has to stop the test on null, because a std::string is built from the
                // version next.
                ASSERT_NE(c.version, nullptr) << e.what();
                EXPECT_EQ(e.reason(), "trace version " + std::string(c.version) +
                                          ", which this reader does not know (it reads trace 2)");
            }
        }
    }
}

// Lines up to 1 MiB are read whole, wherever the reads cut them; one byte
// more is refused, with or without its newline.
TEST(LineReader, TheLimitIsExactlyOneMebibyte)
{
    viewertest::TempDir dir;
    const auto path = dir.path() / "long";
    // The limit counts the line without its newline: 1048576 bytes followed by a newline still
    // pass.
    constexpr std::size_t max = std::size_t{1} << 20;
    // The 1000 bytes and their newline move the long line to offset 1001, so reads of a fixed size
    // cut it at other places.
    for (const std::size_t before : {std::size_t{0}, std::size_t{1000}}) {
        for (const std::size_t length : {max - 1, max, max + 1, max + 2000}) {
            for (const bool newline : {true, false}) {
                SCOPED_TRACE(std::to_string(before) + " bytes before a line of " + std::to_string(length) +
                             (newline ? "" : " without its newline"));
                {
                    // The stream closes at the end of this block, so the whole content is in the
                    // file before it is opened for reading.
                    std::ofstream out(path, std::ios::binary | std::ios::trunc);
                    out << std::string(before, '#') << (before ? "\n" : "") << std::string(length, 'x')
                        << (newline ? "\n" : "");
                }
                const sim::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
                ASSERT_TRUE(fd);
                sim::LineReader reader;
                try {
                    std::size_t longest = 0;
                    // The largest size is kept because the 1000-byte line comes out first in half
                    // of the cases; it is always shorter than the line under test.
                    while (const auto line = reader.next(fd.get(), "it"))
                        longest = std::max(longest, line->size());
                    // A final line without its newline is not given by next(); last() hands out
                    // what is left.
                    if (const auto line = reader.last())
                        longest = std::max(longest, line->size());
                    EXPECT_LE(length, max) << "taken";
                    EXPECT_EQ(longest, length);
                } catch (const std::length_error &e) {
                    EXPECT_GT(length, max) << e.what();
                    EXPECT_STREQ(e.what(), "a line longer than any trace record (over 1 MiB)");
                }
            }
        }
    }
}

// The file may grow to `bytes` only, while it lives; a write beyond fails
// with EFBIG instead of killing the process.
class FileSizeLimit {
public:
    // The signal is ignored before the limit is lowered, since by default SIGXFSZ ends the
    // process.
    explicit FileSizeLimit(rlim_t bytes) : old_handler_(std::signal(SIGXFSZ, SIG_IGN))
    {
        getrlimit(RLIMIT_FSIZE, &old_);
        // Only the soft limit is lowered. The hard one is kept, because an unprivileged process
        // could not raise it again. The limit holds for the whole process, so other files written
        // meanwhile are bound by it too.
        const rlimit limit{bytes, old_.rlim_max};
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    ~FileSizeLimit()
    {
        // The limit goes back before the handler, so no write can meet the low limit with the
        // default action in place.
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }
    // A copy would restore the limit and the handler a second time.
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    rlimit old_{};
    void (*old_handler_)(int);
};

// The write that fails tears its line, which is cut off; the records before
// it stay, and none after is written even when the file could take it again.
TEST(TraceWriter, AFailedWriteEndsTheTraceAtTheRecordBefore)
{
    viewertest::TempDir dir;
    const auto path = dir.path() / "trace.tsv";
    std::vector<sim::TraceRecord> events;
    // The times all have seven digits and the levels one, so all six lines are equally long and
    // the sizes below can be reckoned from the first.
    for (int i = 0; i < 6; ++i)
        events.emplace_back(LineEvent{1'000'000 + i * 10, 5, i % 2, "-"});
    sim::TraceWriter writer(path, {"sysfs", true});
    // Taken before any record is written, so it is the size of the header alone; the constructor
    // must already have put it in the file.
    const auto header_bytes = std::filesystem::file_size(path);
    const auto write = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i)
            writer.write(std::get<LineEvent>(events[i]));
    };
    const std::size_t line_bytes = sim::format_line_event(std::get<LineEvent>(events[0])).size() + 1;
    {
        // With "1000000", "line", "5", "0" and "-" a line is 19 bytes including its newline, so
        // there is room for the header, two lines and 9 bytes of the third.
        const FileSizeLimit limit(header_bytes + 2 * line_bytes + line_bytes / 2);
        write(0, 3);
    }
    EXPECT_EQ(writer.error(), EFBIG);
    // The limit is lifted by now, so these writes could succeed; the error has to stay and the
    // size must not grow.
    write(3, 6);
    EXPECT_EQ(writer.error(), EFBIG);
    EXPECT_EQ(std::filesystem::file_size(path), header_bytes + 2 * line_bytes);
    sim::TraceHeader header;
    EXPECT_EQ(read_all(path, &header), std::vector<sim::TraceRecord>(events.begin(), events.begin() + 2));
    EXPECT_EQ(header, (sim::TraceHeader{"sysfs", true}));
}

} // namespace

TEST(TraceFollower, FollowsAFileAsItGrowsLineByLine)
{
    viewertest::TempDir dir;
    const auto path = dir.path() / "trace.tsv";
    // Made before the file exists: a missing file has to mean no records yet, not an error.
    sim::TraceFollower follower(path);
    EXPECT_TRUE(follower.poll().empty()); // not there yet

    const auto events = viewertest::crafted_sysfs_trace();
    {
        std::ofstream out(path);
        out << "# header\n" << sim::format_event(events[0]) << '\n';
        const std::string second = sim::format_event(events[1]);
        // The flush makes the header, the first record and five characters of the second visible
        // to the follower while the stream stays open.
        out << second.substr(0, 5) << std::flush; // half a line
        auto got = follower.poll();
        ASSERT_EQ(got.size(), 1U);
        EXPECT_EQ(got[0], sim::TraceRecord(events[0]));
        // The rest of the line arrives, and the record must come out whole, once, without the
        // first one being given again.
        out << second.substr(5) << '\n' << std::flush;
        got = follower.poll();
        ASSERT_EQ(got.size(), 1U);
        EXPECT_EQ(got[0], sim::TraceRecord(events[1]));
    }
    // A writer that starts the file anew is followed from its start.
    std::ofstream(path, std::ios::trunc) << sim::format_event(events[2]) << '\n';
    // The new file is shorter than what was already read, so going on from the old position would
    // miss its only record.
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
        // The comment line counts too, which makes the bad line the third.
        EXPECT_EQ(e.line(), 3U);
        EXPECT_EQ(std::string(e.what()), path.string() + ":3: not a trace record");
    }
    sim::TraceFollower lenient(path, sim::TraceParser::Malformed::skip);
    // Both good records come from one poll, the second from after the bad line. The comment line
    // is not counted as skipped.
    EXPECT_EQ(lenient.poll().size(), 2U);
    EXPECT_EQ(lenient.parser().skipped(), 1U);
}
