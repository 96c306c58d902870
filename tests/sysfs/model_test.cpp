// SPDX-License-Identifier: GPL-3.0-or-later
// The model of the sysfs GPIO class in-process, without FUSE or root: the
// shared probes, the class's rules as a table of calls, what descriptors
// see, the line events, and the fault rules' decisions.
#include <cerrno>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>

#include <gtest/gtest.h>

#include "faults.h"
#include "model.h"
#include "path.h"
#include "sim_probes.h"
#include "trace.h"

namespace {

using sim::sysfs::Chip;
using sim::sysfs::Direction;
using sim::sysfs::LinePreset;
using sim::sysfs::Model;

// Checks the model through plain calls: a path is opened to a handle, the handle is read or
// written, then closed, with failures given as negative errno values. Two helpers wrap that
// sequence, and the table-driven suites replay lists of steps through them on a model built anew
// for each case. Steps of one case share that model, so their order matters: a line's files exist
// only once it is exported or preset as requested. The later tests keep handles open across
// changes, supply a clock to pin event times, and try path parsing and fault planning without a
// model.
std::string in_class(std::string_view file) { return "/gpio/" + std::string(file); }

// One write on a handle of its own: the count or -errno of the open or the
// write, as a program sees it.
std::int64_t write_once(Model &model, std::string_view path, std::string_view data, uid_t uid = 0)
{
    // Handles and errors share one return value, so the sign has to be tested before the cast: a
    // negative number is -errno and goes straight back to the caller.
    const std::int64_t handle = model.open(path, O_WRONLY, uid);
    if (handle < 0)
        return handle;
    const std::int64_t result = model.write(static_cast<sim::sysfs::Handle>(handle), data);
    model.close(static_cast<sim::sysfs::Handle>(handle));
    return result;
}

// The whole text, or -errno of the open.
std::optional<std::string> read_once(Model &model, std::string_view path)
{
    // Opened as uid 0, so a nullopt here is not down to the owner's permissions; it means that
    // even root cannot open the file for reading.
    const std::int64_t handle = model.open(path, O_RDONLY, 0);
    if (handle < 0)
        return std::nullopt;
    std::string text;
    // A single read from offset 0, enough for a file of up to 4096 bytes. Its result is not looked
    // at, so callers compare the text itself.
    model.read(static_cast<sim::sysfs::Handle>(handle), 0, 4096, text);
    model.close(static_cast<sim::sysfs::Handle>(handle));
    return text;
}

// --- the probes the kernel tier runs too ---

class ModelProbes : public ::testing::TestWithParam<sysfs_probes::Probe> {};

TEST_P(ModelProbes, BehaveAsTheKernel)
{
    // A fresh model with one default chip for each probe: the steps build on one another, but
    // nothing carries over to the next probe.
    Model model({Chip{}});
    const sysfs_probes::Probe &probe = GetParam();
    for (const auto &step : probe.steps) {
        // An error of 0 stands for a complete write, so the expected count is the length of the
        // data: three bytes want 3. With an error of EINVAL the expected result is -EINVAL.
        const auto expected = step.error == 0 ? static_cast<std::int64_t>(step.data.size()) : -step.error;
        EXPECT_EQ(write_once(model, in_class(step.file), step.data), expected)
            << "write \"" << sim::escape(step.data) << "\" to " << step.file;
    }
    for (const auto &check : probe.checks) {
        const auto got = read_once(model, in_class(check.file));
        // A check without text expects the open to fail, which is how a probe says that a file
        // must be absent or not readable.
        EXPECT_EQ(got, check.text ? std::optional<std::string>(*check.text) : std::nullopt) << check.file;
    }
}

// The probe's name becomes part of the test's name, so it has to be unique in the table and made
// of characters GoogleTest accepts there: letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, ModelProbes, ::testing::ValuesIn(sysfs_probes::probes()),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// --- the rules beyond single writes, as calls and their results ---

enum class Call { open, write, read, stat, list, vanish, reappear };

// One call and what it must give; `call` decides which fields count. For stat, `arg` is the octal
// mode to expect, and leaving it empty skips that check. `uid` matters to open and write only,
// since reads go through read_once() as root. Vanish and reappear use no other field.
struct Step {
    Call call;
    std::string_view path;
    std::int64_t result = 0; // of the open when it fails, else of the call (open: 1 = a handle)
    std::string_view arg{};  // open: "r", "w" or "rw"; write: the bytes; read, list: the text expected
    uid_t uid = 0;
};

// The presets go in after the chips and before the first step, because set_line() throws for a
// line that no chip covers.
struct RuleCase {
    const char *name;
    std::vector<Chip> chips;
    std::vector<LinePreset> presets;
    std::vector<Step> steps;
};

// GoogleTest finds this by argument-dependent lookup and prints the case by name; otherwise it
// would fall back to dumping the bytes of the struct.
void PrintTo(const RuleCase &c, std::ostream *out) { *out << c.name; }

// The uid the model is built with in these cases, hence the one that may write besides root;
// `stranger` is neither of the two.
constexpr uid_t owner = 1000;
constexpr uid_t stranger = 65534;

int flags_of(std::string_view arg) { return arg == "r" ? O_RDONLY : arg == "w" ? O_WRONLY : O_RDWR; }

// Keeps the order of the names, so a list step pins the order of the directory entries as well as
// their presence. No names give an empty text.
std::string joined(const std::vector<std::string> &names)
{
    std::string out;
    for (const auto &n : names)
        out += (out.empty() ? "" : " ") + n;
    return out;
}

class ModelRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(ModelRules, GiveTheKernelsResults)
{
    const RuleCase &c = GetParam();
    Model model(c.chips, owner);
    for (const LinePreset &p : c.presets)
        model.set_line(p);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step &s = c.steps[i];
        // Steps count from 0, so "step 3" in a failure message is the fourth row of the case.
        const std::string where = "step " + std::to_string(i) + " on " + std::string(s.path);
        switch (s.call) {
        case Call::open: {
            const std::int64_t got = model.open(s.path, flags_of(s.arg), s.uid);
            // The number of a handle is of no interest, so any positive value counts as 1. Errors
            // stay as they are, and a 0 would fail the comparison with either.
            EXPECT_EQ(got > 0 ? 1 : got, s.result) << where;
            if (got > 0)
                model.close(static_cast<sim::sysfs::Handle>(got));
            break;
        }
        case Call::write:
            EXPECT_EQ(write_once(model, s.path, s.arg, s.uid), s.result) << where;
            break;
        case Call::read:
            // Any result other than 0 just means that the open must fail; the errno itself is not
            // compared here. A row that cares which error it is uses Call::open instead.
            EXPECT_EQ(read_once(model, s.path), s.result == 0 ? std::optional<std::string>(s.arg) : std::nullopt)
                << where;
            break;
        case Call::stat: {
            sim::sysfs::FileStat st;
            const int got = model.stat(s.path, st);
            EXPECT_EQ(got, s.result) << where;
            // The mode is compared only after a stat that worked and when the row gives one. The
            // mask 07777 drops file type bits, and base 8 turns "644" into 0644, which is 420 in
            // decimal.
            if (got == 0 && !s.arg.empty()) {
                EXPECT_EQ(st.mode & 07777, std::stoul(std::string(s.arg), nullptr, 8)) << where;
            }
            break;
        }
        case Call::list: {
            std::vector<std::string> names;
            // The names are compared even when the call fails, so a refused list must leave them
            // empty, as for the -ENOTDIR row that lists a value file.
            EXPECT_EQ(model.list(s.path, names), s.result) << where;
            EXPECT_EQ(joined(names), s.arg) << where;
            break;
        }
        // Switches the whole class off for the steps that follow; line states must survive until
        // Call::reappear, which the vanishing case checks by reading gpio5 again.
        case Call::vanish:
            model.set_vanished(true);
            break;
        case Call::reappear:
            model.set_vanished(false);
            break;
        }
    }
}

// Requested means already exported, so cases that use this preset find gpio5's files without an
// export step. The level is the physical one.
const LinePreset out5{.line = 5, .requested = true, .direction = Direction::out, .level = 1};

// A positive write result is the byte count, so exporting "149" gives 3. Chip ranges are base to
// base + ngpio - 1: 571 with 54 lines ends at 624, so 625 is refused, and 550 falls in the gap
// after 543. In the active-low case level 1 reads as 0; writing 1 drives the line to 0 and reads
// back as 1. "high" sets physical 1 regardless of the inversion, so value reads 0 again. Unexport
// drops active_low but keeps the level, hence the final 1.
INSTANTIATE_TEST_SUITE_P(
    Table, ModelRules,
    ::testing::Values(
        RuleCase{"ControlFilesWriteOnlyChipFilesReadOnlyEvenForRoot",
                 {Chip{}},
                 {},
                 {{Call::open, "/gpio/export", -EACCES, "r"},
                  {Call::open, "/gpio/unexport", -EACCES, "rw"},
                  {Call::open, "/gpio/unexport", 1, "w"},
                  {Call::open, "/gpio/gpiochip0/base", -EACCES, "w"},
                  {Call::open, "/gpio/gpiochip0/label", 1, "r"},
                  {Call::stat, "/gpio/export", 0, "200"},
                  {Call::stat, "/gpio/gpiochip0/ngpio", 0, "444"}}},
        RuleCase{"OwnerWritesOthersOnlyRead",
                 {Chip{}},
                 {out5},
                 {{Call::open, "/gpio/export", -EACCES, "w", stranger},
                  {Call::open, "/gpio/gpio5/value", -EACCES, "w", stranger},
                  {Call::open, "/gpio/gpio5/value", 1, "r", stranger},
                  {Call::write, "/gpio/gpio5/value", 1, "0", owner},
                  {Call::read, "/gpio/gpio5/value", 0, "0\n"},
                  {Call::stat, "/gpio/gpio5/value", 0, "644"}}},
        RuleCase{"DirectoriesAreNotOpened",
                 {Chip{}},
                 {out5},
                 {{Call::open, "/gpio", -EISDIR, "r"},
                  {Call::open, "/gpio/gpio5", -EISDIR, "r"},
                  {Call::stat, "/gpio/gpio5", 0, "755"},
                  {Call::list, "/gpio/gpio5/value", -ENOTDIR, ""}}},
        RuleCase{"NamesTheClassDoesNotHave",
                 {Chip{}},
                 {out5},
                 {{Call::stat, "/gpio/gpio05/value", -ENOENT},
                  {Call::stat, "/gpio/gpio5/edge", -ENOENT},
                  {Call::stat, "/gpio/gpio6", -ENOENT},
                  {Call::stat, "/gpio/gpiochip1", -ENOENT},
                  {Call::stat, "/gpio/gpiochip0/value", -ENOENT},
                  {Call::stat, "/gpio/gpio-5", -ENOENT},
                  {Call::stat, "/gpiox", -ENOENT},
                  {Call::open, "/gpio/gpio6/value", -ENOENT, "r"}}},
        RuleCase{"ExportAndUnexportAreListedAtOnce",
                 {Chip{}},
                 {},
                 {{Call::list, "/gpio", 0, "export unexport gpiochip0"},
                  {Call::write, "/gpio/export", 3, "149"},
                  {Call::list, "/gpio", 0, "export unexport gpiochip0 gpio149"},
                  {Call::list, "/gpio/gpio149", 0, "direction value active_low"},
                  {Call::write, "/gpio/unexport", 3, "149"},
                  {Call::stat, "/gpio/gpio149", -ENOENT},
                  {Call::list, "/", 0, "gpio console"}}},
        RuleCase{"VanishedClassComesBackIntact",
                 {Chip{}},
                 {out5},
                 {{Call::vanish, ""},
                  {Call::list, "/gpio", 0, ""},
                  {Call::open, "/gpio/export", -ENOENT, "w"},
                  {Call::open, "/gpio/gpio5/value", -ENOENT, "r"},
                  {Call::open, "/gpio/gpiochip0/base", -ENOENT, "r"},
                  {Call::open, "/console", 1, "w"},
                  {Call::reappear, ""},
                  {Call::read, "/gpio/gpio5/value", 0, "1\n"}}},
        RuleCase{"ChipsWithHighBases",
                 {Chip{.base = 512, .ngpio = 32, .label = "pinctrl"}, Chip{.base = 571, .ngpio = 54}},
                 {},
                 {{Call::list, "/gpio", 0, "export unexport gpiochip512 gpiochip571"},
                  {Call::read, "/gpio/gpiochip571/base", 0, "571\n"},
                  {Call::read, "/gpio/gpiochip571/ngpio", 0, "54\n"},
                  {Call::read, "/gpio/gpiochip571/label", 0, "sim-chip571\n"},
                  {Call::read, "/gpio/gpiochip512/label", 0, "pinctrl\n"},
                  {Call::write, "/gpio/export", 3, "571"},
                  {Call::write, "/gpio/export", 3, "624"},
                  {Call::write, "/gpio/export", 3, "543"},
                  {Call::write, "/gpio/export", -EINVAL, "625"},
                  {Call::write, "/gpio/export", -EINVAL, "550"},
                  {Call::write, "/gpio/export", -EINVAL, "511"},
                  {Call::write, "/gpio/export", -EINVAL, "0"},
                  {Call::write, "/gpio/unexport", -EINVAL, "0"}}},
        RuleCase{"PresetLines",
                 {Chip{}},
                 {out5, {.line = 4, .held_by_driver = true}, {.line = 6, .direction = Direction::out, .level = 1}},
                 {{Call::write, "/gpio/export", -EBUSY, "5"},
                  {Call::write, "/gpio/export", -EBUSY, "4"},
                  {Call::write, "/gpio/unexport", -EINVAL, "4"},
                  // Not exported yet, but the chip already drives it.
                  {Call::write, "/gpio/export", 1, "6"},
                  {Call::read, "/gpio/gpio6/direction", 0, "out\n"},
                  {Call::read, "/gpio/gpio6/value", 0, "1\n"}}},
        RuleCase{"ActiveLowInvertsValueBothWaysAndGoesWithTheExport",
                 {Chip{}},
                 {out5},
                 {{Call::write, "/gpio/gpio5/active_low", 1, "1"},
                  {Call::read, "/gpio/gpio5/value", 0, "0\n"},
                  {Call::write, "/gpio/gpio5/value", 1, "1"}, // drives it low
                  {Call::read, "/gpio/gpio5/value", 0, "1\n"},
                  {Call::read, "/gpio/gpio5/active_low", 0, "1\n"},
                  {Call::write, "/gpio/gpio5/direction", 4, "high"},
                  {Call::read, "/gpio/gpio5/value", 0, "0\n"},
                  {Call::write, "/gpio/gpio5/active_low", -EINVAL, "yes"},
                  {Call::write, "/gpio/unexport", 1, "5"},
                  {Call::write, "/gpio/export", 1, "5"},
                  {Call::read, "/gpio/gpio5/active_low", 0, "0\n"},
                  {Call::read, "/gpio/gpio5/value", 0, "1\n"}}},
        RuleCase{"ConsoleKeepsWhatIsWritten",
                 {Chip{}},
                 {},
                 {{Call::write, "/console", 7, "first\r\n"},
                  {Call::write, "/console", 3, "2\r\n"},
                  {Call::read, "/console", 0, "first\r\n2\r\n"},
                  {Call::stat, "/console", 0, "666"}}}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

// --- what a descriptor sees ---

TEST(ModelFiles, ReadsArePositionalAndWritesAreCommands)
{
    Model model({Chip{}});
    model.set_line({.line = 7, .requested = true, .direction = Direction::out, .level = 1});
    // One handle serves every read and write below, so the results show that a read's offset comes
    // from the caller and that earlier calls leave no position behind.
    const auto fd = static_cast<sim::sysfs::Handle>(model.open("/gpio/gpio7/value", O_RDWR, 0));
    std::string got;
    // The file holds two bytes, "1\n". One byte from offset 0 is the digit, ten from offset 1 get
    // just the newline, and offset 2 is the end, where 0 is returned, as it is far beyond at 99.
    EXPECT_EQ(model.read(fd, 0, 1, got), 1);
    EXPECT_EQ(got, "1");
    EXPECT_EQ(model.read(fd, 1, 10, got), 1);
    EXPECT_EQ(got, "\n");
    EXPECT_EQ(model.read(fd, 2, 10, got), 0);
    EXPECT_EQ(model.read(fd, 99, 10, got), 0);
    // The last argument takes the place of the file's own text for this read: from offset 3,
    // "12345" has "45" left, which just fits the limit of 2.
    EXPECT_EQ(model.read(fd, 3, 2, got, std::string("12345")), 2);
    EXPECT_EQ(got, "45");
    // A second write is a command of its own, not "01".
    EXPECT_EQ(model.write(fd, "0"), 1);
    EXPECT_EQ(model.write(fd, "1"), 1);
    EXPECT_EQ(model.line(7).level, 1);
    // An empty write succeeds with 0 and is no command: the level is still 1 at the end.
    EXPECT_EQ(model.write(fd, ""), 0);
    model.close(fd);
    // A closed handle is refused for both directions, and the level check after it shows that the
    // "0" did not reach the line.
    EXPECT_EQ(model.write(fd, "0"), -EBADF);
    EXPECT_EQ(model.read(fd, 0, 1, got), -EBADF);
    EXPECT_EQ(model.line(7).level, 1);
}

TEST(ModelFiles, DescriptorOfAnUnexportedLineGoesStaleEvenAfterAReexport)
{
    Model model({Chip{}});
    model.set_line({.line = 9, .requested = true, .direction = Direction::out});
    const auto fd = static_cast<sim::sysfs::Handle>(model.open("/gpio/gpio9/value", O_RDWR, 0));
    // Opened before the unexport and used for both of them, to set a handle on a control file
    // against one on a line's file.
    const auto control = static_cast<sim::sysfs::Handle>(model.open("/gpio/unexport", O_WRONLY, 0));
    ASSERT_EQ(model.write(control, "9"), 1);
    ASSERT_EQ(write_once(model, "/gpio/export", "9"), 1);
    std::string got;
    EXPECT_EQ(model.write(fd, "1"), -ENODEV);
    EXPECT_EQ(model.read(fd, 0, 2, got), -ENODEV);
    // Still the preset's default of 0, so the refused "1" changed nothing.
    EXPECT_EQ(model.line(9).level, 0);
    // Control files do not go stale.
    EXPECT_EQ(model.write(control, "9"), 1);
    // The count alone would not prove it: the state shows that the second unexport through the old
    // control handle took effect.
    EXPECT_FALSE(model.line(9).requested);
}

TEST(ModelState, LinesOutsideEveryChipAndNoChipsAreRefused)
{
    EXPECT_THROW(Model({}), std::invalid_argument);
    // Covers 512 to 519, so 511 is one below the range and 520 one past it; both the getter and
    // the setter must throw.
    Model model({Chip{.base = 512, .ngpio = 8}});
    EXPECT_THROW((void)model.line(511), std::out_of_range);
    EXPECT_THROW(model.set_line({.line = 520}), std::out_of_range);
    // The last valid line, untouched so far, has the default state.
    EXPECT_EQ(model.line(519), sim::sysfs::LineState{});
}

// --- line events ---

TEST(ModelEvents, EachChangeOnceWithTheTimeItWasApplied)
{
    std::int64_t now = 100;
    // Each reading of the clock gives the next number, starting at 100. Event times without a gap
    // therefore show that the clock is read once per recorded event and not for refused or
    // unchanged writes. `now` is captured by reference and has to outlive the model, so it is
    // declared first.
    Model model({Chip{}}, 0, [&now] { return now++; });
    model.set_line({.line = 3, .direction = Direction::out, .level = 1}); // a preset counts
    model.set_line({.line = 3, .direction = Direction::out, .level = 1}); // the same again does not
    ASSERT_EQ(write_once(model, "/gpio/export", "12"), 2);
    ASSERT_EQ(write_once(model, "/gpio/export", "12"), -EBUSY);
    ASSERT_EQ(write_once(model, "/gpio/gpio12/direction", "out"), 3); // in 0 -> out 0
    ASSERT_EQ(write_once(model, "/gpio/gpio12/value", "1"), 1);
    ASSERT_EQ(write_once(model, "/gpio/gpio12/value", "1"), 1); // no change
    ASSERT_EQ(write_once(model, "/gpio/gpio12/value", "x"), -EINVAL);
    ASSERT_EQ(write_once(model, "/gpio/gpio12/active_low", "1"), 1);
    ASSERT_EQ(write_once(model, "/gpio/gpio12/value", "1"), 1); // active low: physical 0
    ASSERT_EQ(write_once(model, "/gpio/gpio12/direction", "in"), 2);
    ASSERT_EQ(write_once(model, "/gpio/gpio12/direction", "high"), 4);
    ASSERT_EQ(write_once(model, "/gpio/unexport", "12"), 2);
    ASSERT_EQ(write_once(model, "/gpio/unexport", "12"), -EINVAL);
    // Fourteen calls leave eight events of time, line, physical level and state. A line that is
    // not requested shows as "released" even when it drives, like the preset at 100. Setting
    // active_low gives no event, as the physical level stays 1; the value "1" written after it
    // drives the line to 0 at 104. "high" brings 1 at 106 despite the inversion, and the unexport
    // at 107 keeps that level.
    EXPECT_EQ(model.line_events(), (std::vector<sim::LineEvent>{{100, 3, 1, "released"},
                                                                {101, 12, 0, "in"},
                                                                {102, 12, 0, "out"},
                                                                {103, 12, 1, "out"},
                                                                {104, 12, 0, "out"},
                                                                {105, 12, 0, "in"},
                                                                {106, 12, 1, "out"},
                                                                {107, 12, 1, "released"}}));
    model.clear_line_events();
    EXPECT_TRUE(model.line_events().empty());
}

// --- names ---

TEST(Paths, NameWhatTheClassHas)
{
    using sim::sysfs::Kind;
    using sim::sysfs::Node;
    using sim::sysfs::parse_path;
    // The fields are the kind, the chip base or line number, the attribute, and the name relative
    // to the class directory, the form in which Faults::plan() is given files below. Kinds without
    // a number carry 0.
    EXPECT_EQ(parse_path("/"), (Node{Kind::root, 0, "", ""}));
    EXPECT_EQ(parse_path("/console"), (Node{Kind::console, 0, "", "console"}));
    EXPECT_EQ(parse_path("/gpio"), (Node{Kind::class_dir, 0, "", ""}));
    EXPECT_EQ(parse_path("/gpio/unexport"), (Node{Kind::unexport_file, 0, "", "unexport"}));
    EXPECT_EQ(parse_path("/gpio/gpiochip512"), (Node{Kind::chip_dir, 512, "", "gpiochip512"}));
    EXPECT_EQ(parse_path("/gpio/gpiochip0/label"), (Node{Kind::chip_attr, 0, "label", "gpiochip0/label"}));
    EXPECT_EQ(parse_path("/gpio/gpio0"), (Node{Kind::line_dir, 0, "", "gpio0"}));
    EXPECT_EQ(parse_path("/gpio/gpio149/active_low"), (Node{Kind::line_attr, 149, "active_low", "gpio149/active_low"}));
    // Near misses that must not parse. A number is plain decimal without sign, leading zero or
    // trailing characters, so "gpio0" passes and "gpio01" does not. An attribute has to suit its
    // directory, and nothing may follow a file. Only the form is judged: no model is involved, so
    // a path that parses may still name a line or chip that does not exist.
    for (const char *bad :
         {"", "gpio", "/gpiox", "/gpio/", "/gpio/gpio", "/gpio/gpio+1", "/gpio/gpio1x", "/gpio/gpio01", "/gpio/gpio1/",
          "/gpio/gpio1/value/x", "/gpio/gpiochip", "/gpio/gpiochip0/value", "/gpio/export/x", "/console/x"})
        EXPECT_EQ(parse_path(bad), std::nullopt) << bad;
}

// --- fault rules ---

using sim::sysfs::Faults;
using sim::sysfs::Op;

TEST(FaultRules, MatchByFilePrefixLineOperationBytesAndNth)
{
    Faults faults;
    // The slash before the star ends the number, which is why gpio200/direction is not caught.
    // Both conditions must hold, so "high" written to the same file passes too.
    const auto by_prefix = faults.add({.match = {.file = "gpio20/*", .data = "out"}, .action = {.error = EPERM}});
    // The line comes from the path for files under gpio149, and from the written bytes for export
    // and unexport.
    const auto by_line = faults.add({.match = {.line = 149}, .action = {.error = EBUSY}});
    // Names no file, so opens of different files share one count: export is the first, gpio1/value
    // the second, and the rule applies to that one alone.
    const auto second_open = faults.add({.match = {.op = Op::open, .nth = 2}, .action = {.error = EIO}});
    EXPECT_EQ(faults.plan(Op::write, "gpio20/direction", "out").error, EPERM);
    EXPECT_EQ(faults.plan(Op::write, "gpio20/direction", "high").error, 0);
    EXPECT_EQ(faults.plan(Op::read, "gpio20/direction", "out").error, 0); // bytes match writes only
    EXPECT_EQ(faults.plan(Op::write, "gpio200/direction", "out").error, 0);
    // Hexadecimal works out as 9 * 16 + 5 = 149; the next row shows that a trailing newline does
    // not hide the number either.
    EXPECT_EQ(faults.plan(Op::write, "export", "0x95").error, EBUSY); // 149, as the class reads it
    EXPECT_EQ(faults.plan(Op::write, "unexport", "149\n").error, EBUSY);
    EXPECT_EQ(faults.plan(Op::write, "export", "150").error, 0);
    EXPECT_EQ(faults.plan(Op::open, "export", "").error, 0); // the line is not known yet
    EXPECT_EQ(faults.plan(Op::read, "gpio149/value", "").error, EBUSY);
    EXPECT_EQ(faults.plan(Op::open, "gpio1/value", "").error, EIO); // the second open
    EXPECT_EQ(faults.plan(Op::open, "gpio1/value", "").error, 0);   // and none after it
    // Hits count the operations a rule was applied to, not those it looked at. The line rule has
    // three: "0x95", "149\n" and the read of gpio149/value.
    EXPECT_EQ(faults.hits(by_prefix), 1);
    EXPECT_EQ(faults.hits(by_line), 3);
    EXPECT_EQ(faults.hits(second_open), 1);
    faults.remove(by_line);
    // A removed rule reports 0 instead of its former 3, and the same line can be exported without
    // an error again.
    EXPECT_EQ(faults.hits(by_line), 0);
    EXPECT_EQ(faults.plan(Op::write, "export", "149").error, 0);
}

TEST(FaultRules, MatchingRulesCombine)
{
    using std::chrono::milliseconds;
    Faults faults;
    faults.add(
        {.match = {.file = "export"}, .action = {.signal = 2, .delay = milliseconds(5), .error = EAGAIN, .count = 4}});
    // An empty match fits every operation on every file, so this rule joins the other two for the
    // write below.
    faults.add({.match = {}, .action = {.delay = milliseconds(7), .error = EIO, .count = 1, .content = "x"}});
    const auto held = faults.add({.match = {.op = Op::write}, .action = {.signal = 10, .hold = true, .count = 9}});
    const auto plan = faults.plan(Op::write, "export", "1");
    // Signals add up in the order the rules were added; the middle rule sends none and leaves no
    // entry.
    EXPECT_EQ(plan.signals, (std::vector<int>{2, 10}));
    // Delays are summed: 5 + 7, with nothing from the third rule.
    EXPECT_EQ(plan.delay, milliseconds(12));
    // Holds are listed by rule id, so a plan tells which rule is holding the operation.
    EXPECT_EQ(plan.holds, std::vector<sim::sysfs::RuleId>{held});
    EXPECT_EQ(plan.error, EAGAIN); // the first error wins
    // The smallest of 4, 1 and 9, whatever the order of the rules.
    EXPECT_EQ(plan.count, 1U);     // the shortest count
    EXPECT_EQ(plan.content, "x");
    faults.clear();
    // The same call as before now meets no rule, so the earlier results came from the rules and
    // not from state kept between plans.
    const auto none = faults.plan(Op::write, "export", "1");
    EXPECT_TRUE(none.signals.empty() && none.holds.empty() && none.error == 0 && !none.count && !none.content);
}

} // namespace
