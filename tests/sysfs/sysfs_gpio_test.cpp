// SPDX-License-Identifier: GPL-3.0-or-later
// The sysfs access module of relay_sysfs against the simulated class: the
// exact bytes and open modes of every transaction, the results it reports,
// and that it leaves no descriptor behind.
#include <cerrno>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sysfs_gpio.h"
#include "sysfs_sim.h"
#include "sysfs_testing.h"

namespace {

using sim::TraceEvent;
using sim::sysfs::Chip;
using sim::sysfs::Config;
using sim::sysfs::Direction;
using sim::sysfs::LinePreset;
using sim::sysfs::Op;
using sim::sysfs::Simulator;

// The transactions of one call, without times and pids: "open export
// O_WRONLY 0", "write export 149 3", "close export 0".
std::vector<std::string> transactions(const std::vector<TraceEvent> &trace)
{
    std::vector<std::string> out;
    for (const TraceEvent &e : trace) {
        std::string text = e.op + ' ' + e.file + ' ' + e.mode;
        // Opens and closes get no quoted part. A read that delivers nothing still shows an empty
        // pair of quotes, so the expected text must have them too.
        if (e.op == "write" || e.op == "read")
            text += " \"" + sim::escape(e.data) + '"';
        // The last word is the byte count for an accepted transfer and the negated errno for a
        // refused one, which is why the tests build it from values such as -EINVAL.
        out.push_back(text + ' ' + std::to_string(e.result));
    }
    return out;
}

// One complete write transaction on `file` with `bytes`, all accepted.
std::vector<std::string> write_transaction(const std::string &file, const std::string &bytes)
{
    // The write must report all of its bytes, 3 for "149", so a short write does not match.
    // Comparing whole vectors also fixes the order and rules out a second write or a missing
    // close.
    return {"open " + file + " O_WRONLY 0",
            "write " + file + " O_WRONLY \"" + bytes + "\" " + std::to_string(bytes.size()),
            "close " + file + " O_WRONLY 0"};
}

std::set<std::string> open_descriptors()
{
    // The iterator's own descriptor is in the list as well. The kernel hands out the lowest free
    // number, so it is the same in two snapshots unless something opened in between stayed open.
    std::set<std::string> fds;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
        fds.insert(entry.path().filename().string());
    return fds;
}

// The simulator is held in an optional because each test picks its own configuration. A test must
// call start() before sim() or calls(), since both reach through the optional without looking
// whether it is filled.
class SysfsGpio : public sim::sysfs::testing::SimTest {
protected:
    void start(Config config = {}) { sim_.emplace(std::move(config)); }
    Simulator &sim() { return *sim_; }
    std::vector<std::string> calls()
    {
        // Taking the trace also empties it, so each check sees just the transactions since the one
        // before. Tests that need numeric results, or the history of several calls, read
        // sim().trace() instead.
        auto t = transactions(sim().trace());
        sim().clear_trace();
        return t;
    }

    std::optional<Simulator> sim_;
};

// --- export and unexport: the full decimal text of the number ---

struct NumberCase {
    // The number under test must lie within one of these chips, or the class refuses the export.
    std::vector<Chip> chips;
    int pin;
    // Serves both as the exact bytes expected and as the end of the test's name, so it must differ
    // from case to case.
    std::string text;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter; without it
// the report would be a dump of the object's bytes.
void PrintTo(const NumberCase &c, std::ostream *out) { *out << c.pin; }

class SysfsGpioNumbers : public SysfsGpio, public ::testing::WithParamInterface<NumberCase> {};

TEST_P(SysfsGpioNumbers, ExportAndUnexportWriteTheNumberWhole)
{
    const NumberCase &c = GetParam();
    start({.chips = c.chips});
    EXPECT_EQ(SYSFS_GPIO_Export(c.pin), 0);
    // Comparing the bytes catches a number cut to fewer digits, which could otherwise export
    // another line and still return 0.
    EXPECT_EQ(calls(), write_transaction("export", c.text));
    EXPECT_TRUE(sim().exported(c.pin));
    EXPECT_EQ(SYSFS_GPIO_Unexport(c.pin), 0);
    EXPECT_EQ(calls(), write_transaction("unexport", c.text));
    EXPECT_FALSE(sim().exported(c.pin));
}

// NOLINTBEGIN(cert-err58-cpp): test tables; a throw here ends the test
// program before any test runs, which fails it as it should.
const std::vector<Chip> one_chip = {Chip{}};
const std::vector<Chip> high_chip = {Chip{.base = 512, .ngpio = 600}};
// NOLINTEND(cert-err58-cpp)

INSTANTIATE_TEST_SUITE_P(Pins, SysfsGpioNumbers,
                         ::testing::Values(NumberCase{one_chip, 149, "149"}, NumberCase{one_chip, 12, "12"},
                                           NumberCase{one_chip, 0, "0"}, NumberCase{one_chip, 255, "255"},
                                           NumberCase{high_chip, 571, "571"}, NumberCase{high_chip, 1023, "1023"},
                                           NumberCase{high_chip, 1111, "1111"}),
                         [](const auto &param_info) { return "Line" + param_info.param.text; });

TEST_F(SysfsGpio, ExportOfExportedAndUnexportOfReleasedLineSucceed)
{
    start({.lines = {LinePreset{.line = 149, .requested = true}}});
    EXPECT_EQ(SYSFS_GPIO_Export(149), 0);
    // Event 0 is the open, 1 the write and 2 the close. The size is asserted first because
    // indexing a shorter trace would be undefined.
    auto t = sim().trace();
    ASSERT_GE(t.size(), 2U);
    EXPECT_EQ(t[1].result, -EBUSY); // refused, and yet the line is there
    // The first call releases the line and the second finds it released. Both return 0, because
    // the state of the line decides and not the answer to the write.
    EXPECT_EQ(SYSFS_GPIO_Unexport(149), 0);
    EXPECT_EQ(SYSFS_GPIO_Unexport(149), 0);
    t = sim().trace();
    EXPECT_EQ(t.back().op, "close");
    // The trace was not cleared, so its last two events are the write and close of the second
    // unexport, the one that was refused.
    EXPECT_EQ(t[t.size() - 2].result, -EINVAL);
}

// A refused export that leaves the line unexported is a failure, and so is
// a refused unexport that leaves it exported.
TEST_F(SysfsGpio, RefusedExportOrUnexportFailsWhenTheLineIsNotInTheWantedState)
{
    start({.chips = {Chip{.base = 0, .ngpio = 256}}, .lines = {LinePreset{.line = 149, .held_by_driver = true}}});
    EXPECT_EQ(SYSFS_GPIO_Export(300), -1); // in no chip
    // The parentheses around the vector are needed: the preprocessor would take the commas within
    // the braces as separators of macro arguments.
    EXPECT_EQ(calls(), (std::vector<std::string>{"open export O_WRONLY 0",
                                                 "write export O_WRONLY \"300\" " + std::to_string(-EINVAL),
                                                 "close export O_WRONLY 0"}));
    EXPECT_EQ(SYSFS_GPIO_Export(149), -1); // held by a driver
    // calls() empties the trace, so it can be asked once per call under test; index 1 is the write
    // between open and close.
    EXPECT_EQ(calls()[1], "write export O_WRONLY \"149\" " + std::to_string(-EBUSY));
    // A negative number is not stopped beforehand: its text "-1" reaches the class, and the
    // failure comes from the refusal there.
    EXPECT_EQ(SYSFS_GPIO_Export(-1), -1);
    EXPECT_EQ(calls()[1], "write export O_WRONLY \"-1\" " + std::to_string(-EINVAL));

    EXPECT_EQ(SYSFS_GPIO_Export(38), 0);
    sim().add_rule({.match = {.file = "unexport", .op = Op::write}, .action = {.error = EBUSY}});
    EXPECT_EQ(SYSFS_GPIO_Unexport(38), -1);
    EXPECT_TRUE(sim().exported(38));
}

TEST_F(SysfsGpio, MissingControlFilesFailWithNothingWritten)
{
    start();
    // While the files are gone the opens fail before they reach the simulated class, so they leave
    // no event behind.
    sim().set_vanished(true);
    EXPECT_EQ(SYSFS_GPIO_Export(149), -1);
    EXPECT_EQ(SYSFS_GPIO_Unexport(149), -1);
    sim().set_vanished(false);
    // Line 200 is not exported: its files do not exist.
    EXPECT_EQ(SYSFS_GPIO_Direction(200, 1), -1);
    EXPECT_EQ(SYSFS_GPIO_Write(200, 1), -1);
    EXPECT_EQ(SYSFS_GPIO_Read(200), -1);
    // Covers the five calls above at once, as nothing has emptied the trace since the start.
    EXPECT_EQ(calls(), std::vector<std::string>{});
    // An open refused by the class itself.
    sim().add_rule({.match = {.file = "export", .op = Op::open}, .action = {.error = EACCES}});
    // Unlike the missing files, this open does reach the class, so it appears in the trace with
    // its error.
    EXPECT_EQ(SYSFS_GPIO_Export(149), -1);
    EXPECT_EQ(calls(), std::vector<std::string>{"open export O_WRONLY " + std::to_string(-EACCES)});
    EXPECT_FALSE(sim().exported(149));
    // A control file that cannot be opened fails the call even when the line
    // is already in the wanted state: nothing was asked of the class.
    sim().set_line({.line = 149, .requested = true});
    EXPECT_EQ(SYSFS_GPIO_Export(149), -1);
    sim().add_rule({.match = {.file = "unexport", .op = Op::open}, .action = {.error = EACCES}});
    EXPECT_EQ(SYSFS_GPIO_Unexport(200), -1);
    // Each call ends at its failed open: no write follows, and no close either, because there is
    // no descriptor to close.
    EXPECT_EQ(calls(), (std::vector<std::string>{"open export O_WRONLY " + std::to_string(-EACCES),
                                                 "open unexport O_WRONLY " + std::to_string(-EACCES)}));
}

// --- direction and value: the words and characters ---

struct WordCase {
    // The number handed to the call under test, with the text it must put in the file; there is no
    // newline at the end of that text.
    int argument;
    std::string text;
};

void PrintTo(const WordCase &c, std::ostream *out) { *out << c.argument << " -> \"" << c.text << '"'; }

class SysfsGpioDirection : public SysfsGpio, public ::testing::WithParamInterface<WordCase> {};

TEST_P(SysfsGpioDirection, WritesTheWord)
{
    // Starts as a high output, so that "out" shows by driving it low.
    start({.lines = {LinePreset{.line = 77, .requested = true, .direction = Direction::out, .level = 1}}});
    EXPECT_EQ(SYSFS_GPIO_Direction(77, GetParam().argument), 0);
    EXPECT_EQ(calls(), write_transaction("gpio77/direction", GetParam().text));
    EXPECT_EQ(sim().direction(77), GetParam().text == "in" ? Direction::in : Direction::out);
    // Writing "in" leaves the level at the preset 1, while "out" drives it to 0, so the level also
    // tells the two words apart.
    EXPECT_EQ(sim().level(77), GetParam().text == "in" ? 1 : 0);
}

// Just 0 selects the input; 2 and -1 show that other nonzero arguments count as output, not 1
// alone.
INSTANTIATE_TEST_SUITE_P(Dir, SysfsGpioDirection,
                         ::testing::Values(WordCase{0, "in"}, WordCase{1, "out"}, WordCase{2, "out"},
                                           WordCase{-1, "out"}),
                         [](const auto &param_info) {
                             // The index keeps the names unique, as they must be within a suite:
                             // "out" occurs three times, giving Dir1_out, Dir2_out and Dir3_out.
                             return "Dir" + std::to_string(param_info.index) + "_" + param_info.param.text;
                         });

class SysfsGpioWrite : public SysfsGpio, public ::testing::WithParamInterface<WordCase> {};

TEST_P(SysfsGpioWrite, WritesOneCharacter)
{
    // Starting from the opposite level means the last check cannot pass unless the write took
    // effect.
    const int start_level = GetParam().text == "0" ? 1 : 0;
    start({.lines = {LinePreset{.line = 51, .requested = true, .direction = Direction::out, .level = start_level}}});
    EXPECT_EQ(SYSFS_GPIO_Write(51, GetParam().argument), 0);
    EXPECT_EQ(calls(), write_transaction("gpio51/value", GetParam().text));
    EXPECT_EQ(sim().level(51), GetParam().text == "1" ? 1 : 0);
}

// As with the direction, a nonzero argument is reduced to one character: 2 and -1 both write "1".
INSTANTIATE_TEST_SUITE_P(Value, SysfsGpioWrite,
                         ::testing::Values(WordCase{0, "0"}, WordCase{1, "1"}, WordCase{2, "1"}, WordCase{-1, "1"}),
                         [](const auto &param_info) {
                             return "Value" + std::to_string(param_info.index) + "_" + param_info.param.text;
                         });

TEST_F(SysfsGpio, RefusedWritesFailAndShortWritesSucceed)
{
    start({.lines = {LinePreset{.line = 12, .requested = true}}});
    // The class itself refuses a level for an input.
    EXPECT_EQ(SYSFS_GPIO_Write(12, 1), -1);
    EXPECT_EQ(calls()[1], "write gpio12/value O_WRONLY \"1\" " + std::to_string(-EPERM));
    // Matching by line and not by file covers both gpio12/direction and gpio12/value. The handle
    // is kept so that this one rule can be taken away again before the next part.
    const auto refuse = sim().add_rule({.match = {.line = 12, .op = Op::write}, .action = {.error = EIO}});
    EXPECT_EQ(SYSFS_GPIO_Direction(12, 1), -1);
    EXPECT_EQ(sim().direction(12), Direction::in);
    sim().remove_rule(refuse);

    // The write now reports 0 bytes taken, which is no error, so the calls return 0. The level
    // check shows that the class acted on the words all the same.
    sim().add_rule({.match = {.line = 12, .op = Op::write}, .action = {.count = 0}});
    EXPECT_EQ(SYSFS_GPIO_Direction(12, 1), 0);
    EXPECT_EQ(SYSFS_GPIO_Write(12, 1), 0);
    EXPECT_EQ(sim().level(12), 1);
}

// --- read ---

struct ReadCase {
    // Becomes the end of the test's name, so it may hold no blanks or signs, which the contents
    // do.
    const char *name;
    std::string content;
    int expected;
};

void PrintTo(const ReadCase &c, std::ostream *out) { *out << '"' << sim::escape(c.content) << "\" -> " << c.expected; }

class SysfsGpioRead : public SysfsGpio, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(SysfsGpioRead, ParsesTheNumberAtTheStart)
{
    start({.lines = {LinePreset{.line = 78, .requested = true}}});
    // The rule supplies the content in place of the line's level, so the parser can be given text
    // that a line would not produce.
    sim().add_rule({.match = {.file = "gpio78/value", .op = Op::read}, .action = {.content = GetParam().content}});
    EXPECT_EQ(SYSFS_GPIO_Read(78), GetParam().expected);
    const auto t = calls();
    // Asserted, not merely expected, because the lines below index all three events.
    ASSERT_EQ(t.size(), 3U);
    EXPECT_EQ(t[0], "open gpio78/value O_RDONLY 0");
    // One read of at most three bytes: nothing beyond them is looked at.
    const std::string delivered = GetParam().content.substr(0, 3);
    // For the content "12345" the read delivers "123" with result 3 and the call returns 123; for
    // empty content the result is 0 and so is the value.
    EXPECT_EQ(t[1],
              "read gpio78/value O_RDONLY \"" + sim::escape(delivered) + "\" " + std::to_string(delivered.size()));
    EXPECT_EQ(t[2], "close gpio78/value O_RDONLY 0");
}

// Leading blanks and a sign are accepted, and text without digits or no text at all gives 0, not a
// failure.
INSTANTIATE_TEST_SUITE_P(Contents, SysfsGpioRead,
                         ::testing::Values(ReadCase{"One", "1\n", 1}, ReadCase{"Zero", "0\n", 0},
                                           ReadCase{"OneBare", "1", 1}, ReadCase{"Nothing", "", 0},
                                           ReadCase{"MinusOne", "-1", -1}, ReadCase{"LeadingSpace", " 1", 1},
                                           ReadCase{"PlusSign", "+1", 1}, ReadCase{"Letters", "ab", 0},
                                           ReadCase{"FiveDigits", "12345", 123}),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

TEST_F(SysfsGpio, ReadsTheLevelAndFailsOnARefusedRead)
{
    start({.lines = {LinePreset{.line = 76, .requested = true, .direction = Direction::out}}});
    EXPECT_EQ(SYSFS_GPIO_Read(76), 0);
    EXPECT_EQ(SYSFS_GPIO_Write(76, 1), 0);
    EXPECT_EQ(SYSFS_GPIO_Read(76), 1);
    // The reads before this show that the line works, so the -1 can only come from the refused
    // read.
    sim().add_rule({.match = {.file = "gpio76/value", .op = Op::read}, .action = {.error = EIO}});
    EXPECT_EQ(SYSFS_GPIO_Read(76), -1);
}

// --- descriptors ---

TEST_F(SysfsGpio, LeavesNoDescriptorOpen)
{
    start({.lines = {LinePreset{.line = 5, .held_by_driver = true}}});
    // Taken after start(), so whatever the simulator itself holds open is in both snapshots.
    const auto before = open_descriptors();
    for (const int pin : {149, 149, 5, 300}) // fresh, exported, held, in no chip
        SYSFS_GPIO_Export(pin);
    // Results are ignored in this test: the calls are there to go through as many ways out as
    // possible, and just the descriptors count.
    SYSFS_GPIO_Direction(149, 1);
    SYSFS_GPIO_Direction(6, 1); // not exported
    SYSFS_GPIO_Write(149, 1);
    SYSFS_GPIO_Read(149);
    SYSFS_GPIO_Read(6);
    sim().add_rule({.match = {.op = Op::write}, .action = {.error = EIO}});
    sim().add_rule({.match = {.op = Op::read}, .action = {.error = EIO}});
    SYSFS_GPIO_Direction(149, 0);
    SYSFS_GPIO_Write(149, 0);
    SYSFS_GPIO_Read(149);
    SYSFS_GPIO_Unexport(149);
    sim().clear_rules();
    sim().add_rule({.match = {.op = Op::write}, .action = {.count = 0}});
    SYSFS_GPIO_Write(149, 0);
    SYSFS_GPIO_Unexport(149);
    SYSFS_GPIO_Unexport(149);
    // The last path: an export whose control file cannot be opened at all.
    sim().set_vanished(true);
    SYSFS_GPIO_Export(149);
    EXPECT_EQ(open_descriptors(), before);

    // Every open the class saw was closed again.
    int opened = 0;
    int closed = 0;
    for (const TraceEvent &e : sim().trace()) {
        // A failed open yields no descriptor and needs no close, so opens count only with result
        // 0.
        opened += e.op == "open" && e.result == 0;
        closed += e.op == "close";
    }
    // Keeps the equality below from passing on an empty trace, where both counts would be 0.
    EXPECT_GT(opened, 10);
    EXPECT_EQ(opened, closed);
}

} // namespace
