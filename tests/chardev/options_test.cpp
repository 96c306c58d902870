// SPDX-License-Identifier: GPL-3.0-or-later
// The command line and the list of lines, before any chip is asked.
#include "line_list.h"
#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The error text is copied out of the Message into a string of its own, so a test can still search
// it once parse() has returned.
struct Parse {
    Parsed result;
    Options options;
    std::string error;
};

// Runs parse_options on a command line as main would get it: a program name goes in front as
// argv[0], so the first given argument sits at index 1. The vector of pointers dies on return, but
// the tests pass string literals, so anything in the options that still points at an argument
// stays valid.
Parse parse(const std::vector<const char *> &given)
{
    std::vector<const char *> args = {"relay_chardev"};
    args.insert(args.end(), given.begin(), given.end());
    // The braces give every field a defined value, whatever parse_options leaves unset on an early
    // return.
    Parse out{};
    Message error;
    out.result = parse_options(static_cast<int>(args.size()), args.data(), out.options, error);
    out.error = error.text.data();
    return out;
}

TEST(Options, DefaultsAreThePiBoardAtOneSecond)
{
    const Parse p = parse({});
    ASSERT_EQ(p.result, Parsed::Run);
    EXPECT_EQ(p.options.lines, "GPIO5,GPIO6,GPIO13,GPIO16,GPIO19,GPIO20,GPIO21,GPIO26");
    EXPECT_EQ(p.options.step_ms, 1000u);
    EXPECT_FALSE(p.options.quiet);
}

TEST(Options, BothSpellingsOfValues)
{
    // The same three options in opposite order, so neither the spelling nor the place of --quiet
    // may change the outcome.
    for (const auto &args : {std::vector<const char *>{"--lines", "a,b", "--step-ms", "250", "--quiet"},
                             std::vector<const char *>{"--quiet", "--step-ms=250", "--lines=a,b"}}) {
        const Parse p = parse(args);
        ASSERT_EQ(p.result, Parsed::Run) << p.error;
        EXPECT_EQ(p.options.lines, "a,b");
        EXPECT_EQ(p.options.step_ms, 250u);
        EXPECT_TRUE(p.options.quiet);
    }
}

// Parsing stops at the first --help or --version. Read on, "--bogus" would be an unknown option
// and "x" an unexpected argument, and both would give Error. An ordinary option in front, such as
// --quiet, does not get in the way.
TEST(Options, HelpAndVersionWinOverWhatFollows)
{
    EXPECT_EQ(parse({"--help", "--bogus"}).result, Parsed::Help);
    EXPECT_EQ(parse({"--quiet", "--version", "x"}).result, Parsed::Version);
}

// Both ends of the range are inclusive; 86400000 ms is 24 hours. The values just outside, 0 and
// 86400001, are among the bad command lines below.
TEST(Options, StepBounds)
{
    EXPECT_EQ(parse({"--step-ms", "1"}).options.step_ms, 1u);
    EXPECT_EQ(parse({"--step-ms", "86400000"}).options.step_ms, 86'400'000u);
}

TEST(Options, EachBadCommandLineIsAnErrorThatSaysWhy)
{
    struct Case {
        std::vector<const char *> args;
        const char *says;
    };
    // The twenty-digit number is larger than 64 bits can hold and must be refused, not wrapped
    // into range. A repeat counts even when the two spellings are mixed, and "--linesX" shows that
    // a known option's name as a mere prefix is not enough.
    const Case cases[] = {
        {{"--step-ms", "0"}, "'0' is not a whole number"},
        {{"--step-ms", "86400001"}, "from 1 to 86400000"},
        {{"--step-ms", "-5"}, "'-5'"},
        {{"--step-ms", "1.5"}, "'1.5'"},
        {{"--step-ms", ""}, "''"},
        {{"--step-ms", "99999999999999999999"}, "not a whole number"},
        {{"--step-ms"}, "--step-ms needs"},
        {{"--lines"}, "--lines needs"},
        {{"--lines", "a", "--lines", "b"}, "--lines given twice"},
        {{"--step-ms=5", "--step-ms", "6"}, "--step-ms given twice"},
        {{"--linesX"}, "unknown option '--linesX'"},
        {{"-q"}, "unknown option '-q'"},
        {{"GPIO5"}, "unexpected argument 'GPIO5'"},
    };
    for (const Case &c : cases) {
        const Parse p = parse(c.args);
        EXPECT_EQ(p.result, Parsed::Error) << c.says;
        EXPECT_NE(p.error.find(c.says), std::string::npos) << "got: " << p.error;
    }
}

// A wrong outcome is recorded without ending the test, and the list comes back as far as it was
// filled. Callers therefore assert the count before they index the entries.
LineList lines_of(std::string_view list, bool expect_ok = true)
{
    LineList lines;
    Message error;
    EXPECT_EQ(parse_line_list(list, lines, error), expect_ok) << list << ": " << error.text.data();
    return lines;
}

// What follows the colon decides the kind of entry: digits make it an offset on a chip, and the
// chip part is kept just as written, whether a name, a path or a label.
TEST(LineList, NamesAndChipOffsetsInOrder)
{
    const LineList lines = lines_of("GPIO5,gpiochip0:6,/dev/gpiochip1:0,pinctrl-bcm2835:26,SPI:CE0");
    ASSERT_EQ(lines.count, 5u);
    EXPECT_FALSE(lines.entries[0].by_offset);
    EXPECT_EQ(lines.entries[0].text, "GPIO5");
    EXPECT_TRUE(lines.entries[1].by_offset);
    EXPECT_EQ(lines.entries[1].chip, "gpiochip0");
    EXPECT_EQ(lines.entries[1].offset, 6u);
    EXPECT_EQ(lines.entries[2].chip, "/dev/gpiochip1");
    EXPECT_EQ(lines.entries[2].offset, 0u);
    EXPECT_EQ(lines.entries[3].chip, "pinctrl-bcm2835");
    EXPECT_EQ(lines.entries[3].offset, 26u);
    // Not a number after the colon: a name with a colon in it.
    EXPECT_FALSE(lines.entries[4].by_offset);
    EXPECT_EQ(lines.entries[4].text, "SPI:CE0");
}

TEST(LineList, TheDefaultListIsEightNames)
{
    const LineList lines = lines_of(DefaultLines);
    ASSERT_EQ(lines.count, 8u);
    EXPECT_EQ(lines.entries[0].text, "GPIO5");
    EXPECT_EQ(lines.entries[7].text, "GPIO26");
    for (std::size_t i = 0; i < lines.count; ++i)
        EXPECT_FALSE(lines.entries[i].by_offset);
}

TEST(LineList, SixtyFourLinesButNotSixtyFive)
{
    // The loop appends c:1 to c:63 to the first entry, which makes 64; the c:64 added further down
    // is the sixty-fifth.
    std::string list = "c:0";
    for (int i = 1; i < 64; ++i)
        list += ",c:" + std::to_string(i);
    EXPECT_EQ(lines_of(list).count, 64u);
    Message error;
    LineList lines;
    EXPECT_FALSE(parse_line_list(list + ",c:64", lines, error));
    EXPECT_STREQ(error.text.data(), "--lines: more than 64 lines");
}

TEST(LineList, BadEntriesSayWhich)
{
    struct Case {
        const char *list;
        const char *says;
    };
    // A trailing comma leaves an empty last entry, and an empty list counts as one empty entry.
    // 4294967296 is 2^32, one more than 32 unsigned bits hold. The long name has 26 letters and 6
    // digits, 32 characters, so it is one over the limit.
    const Case cases[] = {
        {"", "empty entry"},
        {"GPIO5,,GPIO6", "empty entry"},
        {"GPIO5,", "empty entry"},
        {":5", "line ':5': no chip before the offset"},
        {"gpiochip0:4294967296", "line 'gpiochip0:4294967296': offset out of range"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", "at most 31 characters"},
    };
    for (const Case &c : cases) {
        LineList lines;
        Message error;
        EXPECT_FALSE(parse_line_list(c.list, lines, error)) << c.list;
        EXPECT_NE(std::string(error.text.data()).find(c.says), std::string::npos)
            << c.list << " got: " << error.text.data();
    }
    // The longest name the kernel can hold is fine.
    EXPECT_EQ(lines_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ01234").count, 1u);
}

} // namespace
