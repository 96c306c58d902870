// SPDX-License-Identifier: GPL-3.0-or-later
#include <array>
#include <deque>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "board.h"
#include "panel.h"
#include "relay_tables.h"
#include "timeline.h"
#include "viewer_fixture.h"

using namespace sim::viewer;
using viewertest::write_event;

namespace {

// Mid-chase on the sysfs board, with console lines that would not fit.
struct BusyPanel {
    // The second argument is 0, so the microseconds fed in are also the panel's own clock:
    // 2'500'000 is drawn as 2.5 s.
    Timeline timeline{sysfs_board(), 0};
    std::deque<ConsoleLine> console;

    BusyPanel()
    {
        // Each line gets its direction at 1 ms and a 1 at 2 ms, so all eight channels start out
        // high and the later writes stand out against that.
        for (const int gpio : sim::sysfs_relay) {
            viewertest::feed(timeline, write_event(1'000, "gpio" + std::to_string(gpio) + "/direction", "out"));
            viewertest::feed(timeline, write_event(2'000, "gpio" + std::to_string(gpio) + "/value", "1"));
        }
        // Fed in order of time. ch1 falls at 10 ms and ch2 at 1.01 s, while ch3 is only
        // unexported: it gets no new level, which is why the tests expect it both HIGH and freed.
        viewertest::feed(timeline, write_event(10'000, "gpio149/value", "0"));
        viewertest::feed(timeline, write_event(1'010'000, "gpio200/value", "0"));
        viewertest::feed(timeline, write_event(2'000'000, "unexport", "38"));
        console.push_back({0, display_text("GPIO config\r"), false});
        // More lines than a 24-row screen holds, so the panel has to choose. Their stamps run past
        // the 2.5 s at which the panel is drawn, and the tests find lines by text and row, not by
        // stamp.
        for (int i = 0; i < 30; ++i)
            console.push_back({std::int64_t{i} * 1'000'000, display_text("Write 149 = 0\r"), false});
        // Wider than any screen the tests use (120 columns at most), so this line has to be cut.
        // In 80x24 it takes one row, with its neighbours directly above and below.
        console.push_back({31'000'000, std::string(300, 'w'), false});
        // The bell, the tab and a byte that is not valid UTF-8 must each come out as visible text.
        // The last field, true, marks the line as standard error.
        console.push_back({31'500'000, display_text("bell\a and tab\t\xff"), true});
    }

    // render() passes the address of this vector, so a test may fill it after construction and the
    // next render shows it.
    std::vector<std::string> notes;

    // The first flag of the style turns colour on. Tests that compare marks exactly pass {false,
    // false}, which draws levels as # and _.
    std::vector<std::string> render(int width, int height, PanelStyle style = {true, true})
    {
        // The view points at this object's members, so it must not outlive the panel. 2'500'000 is
        // the present moment and 250'000 the time one history column stands for, both in
        // microseconds.
        const PanelView view{&timeline,
                             "relay_sysfs on the simulated sysfs GPIO board",
                             2'500'000,
                             &console,
                             "Ctrl-C or q ends relay_sysfs   output: out/relay_sysfs-20240101-000000",
                             250'000,
                             &notes};
        return render_panel(view, width, height, style);
    }
};

// Removes colour sequences only, from the escape byte through the next 'm':
// "\x1b[1;32mHIGH\x1b[0m" becomes "HIGH". A sequence with another ending, such as "\x1b[K", would
// take the text after it along, up to an 'm' or the row's end.
std::string without_escapes(const std::string &row)
{
    std::string out;
    for (std::size_t i = 0; i < row.size(); ++i) {
        if (row[i] == '\x1b') {
            while (i < row.size() && row[i] != 'm')
                ++i;
            // i rests on the 'm' here and the loop's own ++i steps over it. With no 'm' left, i is
            // already at the end and the loop stops.
            continue;
        }
        out += row[i];
    }
    return out;
}

} // namespace

TEST(VisibleWidth, CountsColumnsNotBytes)
{
    // The block and circle characters take three bytes each but one column. The last case ends its
    // escape sequence in K, so looking for an 'm' alone would count wrongly.
    const std::vector<std::tuple<std::string, std::size_t>> cases{
        {"", 0}, {"plain", 5}, {"\x1b[1;32mHIGH\x1b[0m", 4}, {"\u2580\u2581\u25cf", 3}, {"a\x1b[Kb", 2},
    };
    for (const auto &[text, width] : cases)
        EXPECT_EQ(visible_width(text), width) << text;
}

TEST(DisplayText, DropsCarriageReturnsAndDefusesControlBytes)
{
    EXPECT_EQ(display_text("Write 200 = 0\r"), "Write 200 = 0");
    EXPECT_EQ(display_text("\r"), "");
    // A program's escape sequence must not move the panel's cursor.
    EXPECT_EQ(display_text("\x1b[2Jx\t"), "\\x1b[2Jx\\t");
}

TEST(Panel, FitsTheTerminalAtEverySize)
{
    BusyPanel panel;
    for (const auto &[width, height] :
         std::vector<std::pair<int, int>>{{80, 24}, {120, 40}, {60, 20}, {40, 12}, {20, 6}, {80, 3}, {1, 1}}) {
        // Both styles are tried because escapes and multi-byte marks make a row's byte length
        // differ from its columns, which plain rows would not reveal.
        for (const PanelStyle style : {PanelStyle{true, true}, PanelStyle{false, false}}) {
            const auto rows = panel.render(width, height, style);
            EXPECT_LE(rows.size(), static_cast<std::size_t>(height)) << width << 'x' << height;
            for (const std::string &row : rows) {
                EXPECT_LE(visible_width(row), static_cast<std::size_t>(width)) << width << 'x' << height << ": " << row;
                // A line break inside a row would take up more of the screen than the row count
                // above admits, and a carriage return would overwrite the row's start.
                EXPECT_EQ(row.find('\n'), std::string::npos);
                EXPECT_EQ(row.find('\r'), std::string::npos);
            }
        }
    }
}

TEST(Panel, ShowsChannelsLevelsAndTheLatestConsoleLinesIn80By24)
{
    BusyPanel panel;
    const auto rows = panel.render(80, 24, {false, false});
    ASSERT_EQ(rows.size(), 24U) << "the panel uses the whole screen, status at the bottom";
    EXPECT_NE(rows[0].find("relay_sysfs"), std::string::npos);
    EXPECT_NE(rows[0].find("2.5 s"), std::string::npos);
    // In channel order. The third is the freed ch3, which still shows the last level it had.
    const std::array<std::string, 8> levels{"low", "low", "HIGH", "HIGH", "HIGH", "HIGH", "HIGH", "HIGH"};
    for (std::size_t i = 0; i < levels.size(); ++i) {
        // Row 0 is the title and row 1 the column names, so channel i is on row 2 + i, and the
        // legend follows the eighth channel on row 10.
        const std::string &row = rows[2 + i];
        // The dash is the pin, which this board's lines do not have. The blanks around the number
        // keep a short one such as 12 from matching inside other digits.
        EXPECT_NE(row.find(" " + std::to_string(sim::sysfs_relay[i]) + "    -  "), std::string::npos) << row;
        EXPECT_NE(row.find(levels[i]), std::string::npos) << row;
    }
    EXPECT_NE(rows[4].find("freed"), std::string::npos) << "ch3 was unexported";
    EXPECT_EQ(rows[10], " # HIGH  _ low  ? not yet seen") << "the marks explained below the channels";
    // The newest console lines, the stderr one last, just above the status.
    EXPECT_NE(rows[22].find("bell\\x07 and tab\\t\\xff"), std::string::npos) << rows[22];
    EXPECT_NE(rows[21].find("www"), std::string::npos);
    EXPECT_NE(rows[20].find("Write 149 = 0"), std::string::npos);
    EXPECT_NE(rows[23].find("Ctrl-C or q ends relay_sysfs"), std::string::npos);
}

// However small the terminal, every channel and the whole status stay in
// view; a row says what else had no room.
TEST(Panel, SmallTerminalsKeepEveryChannelAndTheStatusAndSayWhatIsLeftOut)
{
    struct Case {
        int width, height;
        bool channel_rows;   // a row for each channel, not all on one
        const char *missing; // named in the notice; nullptr: no notice
    };
    // At 80x10, eight channels, the notice and the status use up all ten rows. At 80x12 the two
    // rows gained go to the title and the column names, so only the legend and the console are
    // still named. At 80x5 eight channel rows cannot fit, so they share one.
    const Case cases[] = {
        {80, 24, true, nullptr},
        {80, 10, true, "no room (14 rows show all): title, column names, legend, console"},
        {80, 12, true, "rows show all): legend, console"},
        {80, 5, false, "rows show all): a row a channel"},
        {40, 24, true, nullptr},
        {20, 16, true, "no room ("}, // the rest cut at the width
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        BusyPanel panel;
        const auto rows = panel.render(c.width, c.height, {false, false});
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(c.height));
        std::string all;
        for (const std::string &row : rows)
            all += row + '\n';
        if (c.channel_rows) {
            for (const int gpio : sim::sysfs_relay)
                EXPECT_NE(all.find(" " + std::to_string(gpio) + "    -  "), std::string::npos) << gpio << '\n' << all;
        } else {
            // One mark a channel: ch1 and ch2 are low, the other six high, the freed ch3 among
            // them.
            EXPECT_NE(all.find(" ch1-8 __######"), std::string::npos) << all;
        }
        const std::size_t notice = all.find(" no room (");
        if (c.missing) {
            // The search for the missing parts starts at the notice, so the same words higher up
            // on the panel cannot satisfy it.
            ASSERT_NE(notice, std::string::npos) << all;
            EXPECT_NE(all.find(c.missing, notice), std::string::npos) << all;
        } else {
            EXPECT_EQ(notice, std::string::npos) << all;
        }
        // The footer's rows, joined again, are the status whole.
        std::string joined;
        // Goes up from the last row and puts each one in front of what it has, without its leading
        // blank, until the status's first words turn up or the notice is reached. Nothing is put
        // between the pieces, so a status broken over rows must keep its blanks. An empty row
        // would make substr(1) throw.
        for (auto row = rows.rbegin();
             row != rows.rend() && !row->starts_with(" no room") && joined.find("Ctrl-C") == std::string::npos; ++row)
            joined.insert(0, row->substr(1));
        EXPECT_TRUE(joined.starts_with("Ctrl-C or q ends relay_sysfs")) << all;
        EXPECT_NE(joined.find("output: out/relay_sysfs-20240101-000000"), std::string::npos) << all;
    }
}

// The caller's notes stay above the status while the run goes on.
TEST(Panel, NotesStayAboveTheStatus)
{
    BusyPanel panel;
    // With its leading blank this note is 82 columns, too long for the screen, yet it gets one
    // row: the status is on the very next.
    panel.notes = {"scripts/demo: ./out is not writable by uid 65534 in /: this run is kept in /tmp/x"};
    const auto rows = panel.render(80, 24, {false, false});
    ASSERT_EQ(rows.size(), 24U);
    EXPECT_TRUE(rows[22].starts_with(" scripts/demo: ./out is not writable by uid 65534")) << rows[22];
    EXPECT_NE(rows[23].find("Ctrl-C or q ends"), std::string::npos) << rows[23];
    EXPECT_NE(rows[21].find("bell"), std::string::npos) << "the console gives up its oldest row: " << rows[21];
    // At 12 rows, where the legend and the console have to go, the note still has its place above
    // the status.
    EXPECT_NE(panel.render(80, 12, {false, false})[10].find("./out is not writable"), std::string::npos);
}

TEST(Panel, HistoryShowsEachChannelsPastNewestOnTheRight)
{
    BusyPanel panel;
    const auto rows = panel.render(80, 24, {false, false});
    // 250 ms a column, 49 columns, now = 2.5 s: the last 11 columns are
    // 0 s to 2.5 s. ch2 is unknown at 0, high until 1.01 s, low since.
    const std::string history = rows[3].substr(30);
    // 38 columns lie before 0 s and the one at 0 s precedes the first write, which makes 39
    // blanks. The columns at 0.25 to 1.0 s are the four high ones, those at 1.25 to 2.5 s the six
    // low ones. ch1's high from 2 to 10 ms falls between two columns and leaves no mark.
    EXPECT_EQ(history, std::string(39, ' ') + "####" + "______");
    // ch1 went low at 10 ms: known and low in every column from 250 ms on.
    EXPECT_EQ(rows[2].substr(30), std::string(39, ' ') + std::string(10, '_'));
}

TEST(Panel, ColourOnlyWhenAsked)
{
    BusyPanel panel;
    for (const std::string &row : panel.render(80, 24, {false, true}))
        EXPECT_EQ(row.find('\x1b'), std::string::npos) << row;
    const auto coloured = panel.render(80, 24, {true, true});
    EXPECT_NE(coloured[4].find("\x1b[1;32m"), std::string::npos) << "a high line is bright green";
    // Colour may add escapes but must not change the text or its spacing. Row 4 is ch3, a high
    // line.
    EXPECT_EQ(without_escapes(coloured[4]), panel.render(80, 24, {false, true})[4]);
}

// Levels from before the program's start are the board's until the program
// sets them (to the same level, too); the legend says what "board" means.
TEST(Panel, LevelsFromBeforeTheProgramAreMarkedAsTheBoards)
{
    Timeline timeline{sysfs_board(), 0};
    for (const int gpio : {149, 200, 38})
        viewertest::feed(timeline, write_event(1'000, "gpio" + std::to_string(gpio) + "/direction", "out"));
    const std::deque<ConsoleLine> console;
    // Captures by reference, so each call draws the timeline as it stands then. The title leaves
    // out the word "board", because the checks below search whole rows for it.
    const auto render = [&] {
        const PanelView view{&timeline, "relay_sysfs", 3'000'000, &console, "", 250'000};
        return render_panel(view, 100, 24, {false, false});
    };
    for (const std::string &row : render())
        EXPECT_EQ(row.find("board"), std::string::npos) << "no mark, no telling: " << row;

    // Marked after the three direction writes and before the value writes, the order in which a
    // trace has them. Levels already known here count as the board's.
    timeline.mark_program_start(500'000);
    EXPECT_EQ(timeline.program_start_us(), 500'000);
    viewertest::feed(timeline, write_event(2'000'000, "gpio200/value", "1"));
    viewertest::feed(timeline, write_event(2'000'000, "gpio38/value", "0")); // the level it had
    const auto rows = render();
    // ch1 was not written after the start and keeps the mark. ch2 changed, and ch3 was written
    // with the level it had: the write clears the mark, not a change of level.
    EXPECT_NE(rows[2].find("low board"), std::string::npos) << rows[2];
    EXPECT_EQ(rows[3].find("board"), std::string::npos) << rows[3];
    EXPECT_EQ(rows[4].find("board"), std::string::npos) << rows[4];
    EXPECT_NE(rows[10].find("board: from before the program, the board's boot-time state"), std::string::npos)
        << rows[10];
}

// Plain mode's start line speaks of the board's levels only where it had
// some: the sysfs class has none before the program exports its lines.
TEST(PlainLines, TheProgramsStartNamesTheBoardsLevelsOnlyWhereThereWereAny)
{
    Timeline bare{sysfs_board(), 0};
    bare.mark_program_start(500'000);
    EXPECT_EQ(plain_program_start(bare, "relay_sysfs"), "     0.500 s  relay_sysfs starts");
    // Here the line has a function and a level before the start, so there is something for the
    // longer sentence to speak of.
    Timeline preset{bcm2835_board(), 0};
    viewertest::feed(preset, write_event(1'000, "gpio5/function", "out"));
    viewertest::feed(preset, write_event(1'000, "gpio5/value", "1"));
    preset.mark_program_start(500'000);
    EXPECT_EQ(plain_program_start(preset, "relay_bcm2835"),
              "     0.500 s  relay_bcm2835 starts: the levels before were the board's own, its boot-time state");
}

TEST(PlainLines, StampEveryChangeAndConsoleLine)
{
    const Board board = sysfs_board();
    // The channel is an index from 0, so 1 prints as ch2, and 1'234'567 us is rounded to 1.235 s,
    // not cut to 1.234.
    EXPECT_EQ(plain_news(board, {1, 1'234'567, ChannelNews::Kind::level, 0}), "     1.235 s  ch2 gpio200 pin -: low");
    EXPECT_EQ(plain_news(bcm2835_board(), {7, 0, ChannelNews::Kind::level, 1}),
              "     0.000 s  ch8 gpio26 pin 37: HIGH");
    // A release prints no level, although the record's last field is 0, which in a level record
    // reads as low.
    EXPECT_EQ(plain_news(board, {0, 5'000'000, ChannelNews::Kind::released, 0}),
              "     5.000 s  ch1 gpio149 pin -: released");
    EXPECT_EQ(plain_console({2'000'000, "Write 149 = 0", false}), "     2.000 s  console: Write 149 = 0");
    EXPECT_EQ(plain_console({2'000'000, "oops", true}), "     2.000 s  stderr: oops");
}
