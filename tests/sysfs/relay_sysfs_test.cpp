// SPDX-License-Identifier: GPL-3.0-or-later
// The real relay_sysfs binary on the simulated sysfs GPIO class: console
// bytes, transaction order, pacing and the SIGINT clean-up.
#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "open_flags.h"
#include "relay_tables.h"
#include "sysfs_sim.h"
#include "sysfs_testing.h"
#include "under_test.h"

namespace {

using namespace std::chrono_literals;
using sim::TraceEvent;
using sim::sysfs::Action;
using sim::sysfs::Direction;
using sim::sysfs::LinePreset;
using sim::sysfs::Match;
using sim::sysfs::Op;
using sim::sysfs::Rule;
using sim::sysfs::Simulator;
using testsupport::Child;

constexpr const auto &relay = sim::sysfs_relay;

std::string program() { return testsupport::program_under_test("RELAY_SYSFS_BIN", RELAY_SYSFS_DEFAULT_BIN); }

using testsupport::scaled;

// Emulated runs are slower to start and to step.
int slack() { return testsupport::emulator().empty() ? 1 : 3; }

// A step is one second; either way off by more than this fails, so that a
// pause of 1.05 s does.
constexpr std::int64_t step_us = 1'000'000;
constexpr std::int64_t step_tolerance_us = 50'000;

Child start(const std::vector<std::string> &args = {}, std::optional<std::string> stdout_file = {})
{
    testsupport::ChildOptions options;
    options.argv = testsupport::command_line(program(), args);
    options.stdout_file = std::move(stdout_file);
    return Child(options);
}

// "export 149", "gpio149/direction out", "gpio149/value 1", "unexport 149":
// the writes the program made, in order, as one readable word each.
std::vector<std::string> writes(const std::vector<TraceEvent> &trace, std::size_t from = 0)
{
    std::vector<std::string> out;
    for (std::size_t i = from; i < trace.size(); ++i)
        if (trace[i].op == "write" && trace[i].file != "console")
            out.push_back(trace[i].file + ' ' + trace[i].data);
    return out;
}

std::vector<std::string> setup_writes()
{
    std::vector<std::string> out;
    for (const int pin : relay) {
        const std::string dir = "gpio" + std::to_string(pin);
        out.push_back("export " + std::to_string(pin));
        out.push_back(dir + "/direction out");
        out.push_back(dir + "/value 1");
    }
    return out;
}

std::vector<std::string> unexport_writes()
{
    std::vector<std::string> out;
    for (const int pin : relay)
        out.push_back("unexport " + std::to_string(pin));
    return out;
}

std::string chase_line(int pin, int level)
{
    return "Write " + std::to_string(pin) + " = " + std::to_string(level) + "\r\n";
}

constexpr char config_line[] = "GPIO config\r\n";
constexpr char farewell[] = "\r\nHandler:exit...\r\n";

bool is_write(const TraceEvent &e, const std::string &file, const std::string &data)
{
    return e.op == "write" && e.file == file && e.data == data;
}

std::optional<std::size_t> find_write(const std::vector<TraceEvent> &trace, const std::string &file,
                                      const std::string &data, std::size_t from = 0)
{
    for (std::size_t i = from; i < trace.size(); ++i)
        if (is_write(trace[i], file, data))
            return i;
    return std::nullopt;
}

// Waits for a clean exit through the clean-up.
void expect_clean_exit(Child &child)
{
    const auto status = child.wait(scaled(5s));
    ASSERT_TRUE(status.has_value()) << "still running after SIGINT";
    EXPECT_TRUE(testsupport::exited_with(*status, 0)) << "wait status " << *status;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class RelaySysfs : public sim::sysfs::testing::SimTest {};

// One run, arguments given (and ignored): console bytes, order of the
// transactions, one second a step, lines reaching a pipe as they are
// written, and a SIGINT in the pause after the third chase write.
TEST_F(RelaySysfs, ChasesAnnouncedWritesOneSecondApartAndCleansUpOnSigint)
{
    Simulator sim;
    Child child = start({"--help", "-x", "149"});
    ASSERT_TRUE(child.wait_for_stdout(chase_line(38, 0), scaled(8s)));
    ASSERT_TRUE(sim.wait_for([](const TraceEvent &e) { return is_write(e, "gpio38/value", "0"); }, scaled(2s)));
    // Deliberate: well into the pause, which the SIGINT is to cut short.
    std::this_thread::sleep_for(300ms);
    const auto signalled = sim::monotonic_us();
    child.signal(SIGINT);
    expect_clean_exit(child);

    EXPECT_EQ(child.stdout_text(),
              config_line + chase_line(149, 0) + chase_line(200, 0) + chase_line(38, 0) + farewell);
    EXPECT_EQ(child.stderr_text(), "");

    const auto trace = sim.trace();
    const std::vector<std::string> chase = {"gpio149/value 0", "gpio200/value 0", "gpio38/value 0"};
    EXPECT_EQ(writes(trace), concat(concat(setup_writes(), chase), unexport_writes()));

    // Every transaction opened its file with the one access mode it needs.
    for (const TraceEvent &e : trace) {
        if (e.op == "open" && e.file != "console") {
            EXPECT_EQ(e.mode, "O_WRONLY") << e.file;
        }
    }

    // One second between chase writes, none between set-up and the first.
    const std::size_t last_setup = *find_write(trace, "gpio12/value", "1");
    std::vector<std::int64_t> at;
    for (const std::string &w : chase) {
        const auto space = w.find(' ');
        at.push_back(trace[*find_write(trace, w.substr(0, space), w.substr(space + 1))].time_us);
    }
    EXPECT_LT(at[0] - trace[last_setup].time_us, 200'000 * slack());
    for (std::size_t i = 1; i < at.size(); ++i) {
        EXPECT_GT(at[i] - at[i - 1], step_us - step_tolerance_us) << "step " << i;
        EXPECT_LT(at[i] - at[i - 1], step_us + step_tolerance_us) << "step " << i;
    }

    // The pause ends at once on SIGINT: the first unexport follows quickly.
    const auto first_unexport = *find_write(trace, "unexport", "149");
    EXPECT_LT(trace[first_unexport].time_us - signalled, 200'000 * slack());

    // Each announcement reached the pipe before its write was made, not at
    // the end of the run.
    const auto chunks = child.stdout_chunks();
    for (std::size_t i = 0; i < chase.size(); ++i) {
        const std::string line = chase_line(relay[i], 0);
        std::string so_far;
        std::int64_t arrived = -1;
        for (const auto &chunk : chunks) {
            so_far += chunk.bytes;
            if (so_far.find(line) != std::string::npos) {
                arrived = chunk.time_us;
                break;
            }
        }
        ASSERT_GE(arrived, 0) << line;
        EXPECT_LT(arrived, at[i] + std::int64_t{100'000} * slack()) << line << " arrived late";
    }

    // Released at the levels they had: the chased three low, the rest high.
    for (const int pin : relay) {
        EXPECT_FALSE(sim.exported(pin)) << pin;
        EXPECT_EQ(sim.level(pin), pin == 149 || pin == 200 || pin == 38 ? 0 : 1) << pin;
    }
}

// Every call the program made on the class, with the flags of its
// descriptor and its bytes, in order: the set-up, one chase step, and the
// clean-up.
TEST_F(RelaySysfs, TranscriptOfEveryCallWithItsFlagsAndBytes)
{
    Simulator sim;
    Child child = start();
    ASSERT_TRUE(sim.wait_for([](const TraceEvent &e) { return e.op == "close" && e.file == "gpio149/value"; },
                             scaled(5s), std::size_t{24} * 3));
    child.signal(SIGINT);
    expect_clean_exit(child);

    std::vector<std::string> got;
    for (const sim::sysfs::Transaction &t : sim.transactions()) {
        const TraceEvent &e = t.event;
        std::string line = e.op + ' ' + e.file + ' ' + sysfs_transcript::flag_names(t.flags);
        if (e.op == "write" || e.op == "read")
            line += " \"" + sim::escape(e.data) + '"';
        got.push_back(line + ' ' + std::to_string(e.result));
    }
    std::vector<std::string> expected;
    const auto call = [&expected](const std::string &file, const std::string &bytes) {
        expected.push_back("open " + file + " O_WRONLY 0");
        expected.push_back("write " + file + " O_WRONLY \"" + bytes + "\" " + std::to_string(bytes.size()));
        expected.push_back("close " + file + " O_WRONLY 0");
    };
    for (const int pin : relay) {
        const std::string dir = "gpio" + std::to_string(pin);
        call("export", std::to_string(pin));
        call(dir + "/direction", "out");
        call(dir + "/value", "1");
    }
    call("gpio149/value", "0");
    for (const int pin : relay)
        call("unexport", std::to_string(pin));
    EXPECT_EQ(got, expected);
}

// A whole cycle: the low half in table order, the high half in the same
// order, sixteen one-second steps, then round again.
TEST_F(RelaySysfs, FullCycleGoesLowThenHighInTableOrder)
{
    Simulator sim;
    Child child = start();
    ASSERT_TRUE(child.wait_for_stdout(chase_line(149, 0), scaled(5s)));
    const auto second_round =
        child.wait_for_stdout(chase_line(149, 0), scaled(20s), std::string_view(config_line).size() + 1);
    ASSERT_TRUE(second_round.has_value());
    const auto first_write = sim.wait_for([](const TraceEvent &e) { return is_write(e, "gpio149/value", "0"); }, 1s);
    ASSERT_TRUE(first_write);
    ASSERT_TRUE(sim.wait_for([](const TraceEvent &e) { return is_write(e, "gpio149/value", "0"); }, scaled(3s),
                             *first_write + 1));
    child.signal(SIGINT);
    expect_clean_exit(child);

    std::string expected = config_line;
    std::vector<std::string> chase;
    for (const int level : {0, 1})
        for (const int pin : relay) {
            expected += chase_line(pin, level);
            chase.push_back("gpio" + std::to_string(pin) + "/value " + std::to_string(level));
        }
    expected += chase_line(149, 0);
    chase.push_back("gpio149/value 0");
    EXPECT_EQ(child.stdout_text(), expected + farewell);
    EXPECT_EQ(writes(sim.trace()), concat(concat(setup_writes(), chase), unexport_writes()));

    const auto trace = sim.trace();
    const auto start_us = trace[*first_write].time_us;
    const auto again_us = trace[*find_write(trace, "gpio149/value", "0", *first_write + 1)].time_us;
    // Sixteen steps, not fifteen or seventeen: a step's own length is checked
    // above, and on a busy machine each step's lateness adds up over the round.
    EXPECT_GT(again_us - start_us, 16 * step_us - step_us / 2);
    EXPECT_LT(again_us - start_us, 16 * step_us + step_us / 2);
}

// Without a usable class the program still prints and paces as on a board,
// and SIGINT still ends it through the clean-up.
struct NoClass {
    const char *name;
    bool vanished;
    int error; // every open fails with this, when not vanished
};

void PrintTo(const NoClass &c, std::ostream *os) { *os << c.name; }

class RelaySysfsNoClass : public RelaySysfs, public ::testing::WithParamInterface<NoClass> {};

TEST_P(RelaySysfsNoClass, ChaseStillPrintsAndPaces)
{
    Simulator sim;
    if (GetParam().vanished)
        sim.set_vanished(true);
    else
        sim.add_rule(Rule{Match{.file = "", .op = Op::open}, Action{.error = GetParam().error}});
    Child child = start();
    ASSERT_TRUE(child.wait_for_stdout(chase_line(200, 0), scaled(5s)));
    const auto first = child.stdout_chunks();
    ASSERT_TRUE(child.wait_for_stdout(chase_line(38, 0), scaled(3s)));
    const auto after = child.stdout_chunks();
    // A second between the announcements of 200 and 38.
    EXPECT_GT(after.back().time_us - first.back().time_us, step_us - step_tolerance_us);
    EXPECT_LT(after.back().time_us - first.back().time_us, step_us + step_tolerance_us);
    child.signal(SIGINT);
    expect_clean_exit(child);
    EXPECT_EQ(child.stdout_text(),
              config_line + chase_line(149, 0) + chase_line(200, 0) + chase_line(38, 0) + farewell);
    EXPECT_TRUE(writes(sim.trace()).empty());
}

INSTANTIATE_TEST_SUITE_P(, RelaySysfsNoClass,
                         ::testing::Values(NoClass{"Absent", true, 0}, NoClass{"NoPermission", false, EACCES}),
                         [](const auto &test_info) { return std::string(test_info.param.name); });

// A line exported (as an input) before the start is driven all the same and
// released with the others.
TEST_F(RelaySysfs, DrivesAndReleasesALineAlreadyExported)
{
    Simulator sim(sim::sysfs::Config{.lines = {LinePreset{.line = 38, .requested = true}}});
    Child child = start();
    ASSERT_TRUE(sim.wait_for([](const TraceEvent &e) { return is_write(e, "gpio149/value", "0"); }, scaled(5s)));
    EXPECT_EQ(sim.direction(38), Direction::out);
    EXPECT_EQ(sim.level(38), 1);
    child.signal(SIGINT);
    expect_clean_exit(child);
    const auto trace = sim.trace();
    const auto refused = find_write(trace, "export", "38");
    ASSERT_TRUE(refused);
    EXPECT_EQ(trace[*refused].result, -EBUSY);
    EXPECT_EQ(writes(trace), concat(concat(setup_writes(), {"gpio149/value 0"}), unexport_writes()));
    EXPECT_FALSE(sim.exported(38));
}

// SIGINT at exact points, sent by the simulator while the program is inside
// the named transaction: that transaction completes, nothing after it but
// the clean-up.
struct InterruptPoint {
    const char *name;
    Match match;
    std::vector<std::string> writes_before_cleanup;
    std::string console_before_farewell;
    bool console_on_file; // the program's stdout goes to the simulator's console
    int error = 0;        // the signalled transaction fails with this
};

void PrintTo(const InterruptPoint &p, std::ostream *os) { *os << p.name; }

class RelaySysfsInterrupt : public RelaySysfs, public ::testing::WithParamInterface<InterruptPoint> {};

TEST_P(RelaySysfsInterrupt, CleansUpFromThatPoint)
{
    const InterruptPoint &point = GetParam();
    Simulator sim;
    sim.add_rule(Rule{point.match, Action{.signal = SIGINT, .error = point.error}});
    Child child = point.console_on_file ? start({}, sim.console_path().string()) : start();
    expect_clean_exit(child);

    const std::string console = point.console_on_file ? sim.console_text() : child.stdout_text();
    EXPECT_EQ(console, point.console_before_farewell + farewell);
    const auto trace = sim.trace();
    EXPECT_EQ(writes(trace), concat(point.writes_before_cleanup, unexport_writes()));
    for (const int pin : relay)
        EXPECT_FALSE(sim.exported(pin)) << pin;
    // The clean-up follows the signalled call at once, with no pause between.
    const auto first_unexport = find_write(trace, "unexport", "149");
    ASSERT_TRUE(first_unexport);
    std::size_t before = *first_unexport;
    while (before > 0 && (trace[before].op != "write" || trace[before].file == "unexport"))
        --before;
    EXPECT_LT(trace[*first_unexport].time_us - trace[before].time_us, 200'000 * slack());
}

std::vector<std::string> setup_through(int pin, int step)
{
    std::vector<std::string> all = setup_writes();
    std::size_t index = 0;
    while (index < 8 && relay[index] != pin)
        ++index;
    all.resize(index * 3 + static_cast<std::size_t>(step));
    return all;
}

INSTANTIATE_TEST_SUITE_P(
    , RelaySysfsInterrupt,
    ::testing::Values(
        // Before the set-up: nothing is exported, all eight are unexported.
        InterruptPoint{
            "AfterConfigLine", Match{.file = "console", .op = Op::write, .data = config_line}, {}, config_line, true},
        // During the set-up: the lines not yet set up are unexported too.
        InterruptPoint{"SetupExport", Match{.file = "export", .line = 76, .op = Op::write}, setup_through(76, 1),
                       config_line, false},
        InterruptPoint{"SetupFirstExport", Match{.file = "export", .line = 149, .op = Op::write}, setup_through(149, 1),
                       config_line, false},
        InterruptPoint{"SetupDirection", Match{.file = "gpio38/direction", .op = Op::write}, setup_through(38, 2),
                       config_line, false},
        InterruptPoint{"SetupLastDirection", Match{.file = "gpio12/direction", .op = Op::write}, setup_through(12, 2),
                       config_line, false},
        InterruptPoint{"SetupValue", Match{.file = "gpio200/value", .op = Op::write}, setup_through(200, 3),
                       config_line, false},
        InterruptPoint{"SetupFirstValue", Match{.file = "gpio149/value", .op = Op::write, .data = "1"},
                       setup_through(149, 3), config_line, false},
        // After the last set-up write and before the first announcement.
        InterruptPoint{"SetupLastValue", Match{.file = "gpio12/value", .op = Op::write, .data = "1"}, setup_writes(),
                       config_line, true},
        InterruptPoint{"SetupLastValueRefused", Match{.file = "gpio12/value", .op = Op::open},
                       [] {
                           auto all = setup_writes();
                           all.pop_back();
                           return all;
                       }(),
                       config_line, false, EACCES},
        // After the chase line is out and before its write: no write.
        InterruptPoint{"AfterAnnouncement", Match{.file = "console", .op = Op::write, .data = "Write 200 = 0\r\n"},
                       concat(setup_writes(), {"gpio149/value 0"}),
                       std::string(config_line) + "Write 149 = 0\r\nWrite 200 = 0\r\n", true},
        InterruptPoint{"AfterFirstAnnouncement", Match{.file = "console", .op = Op::write, .data = "Write 149 = 0\r\n"},
                       setup_writes(), std::string(config_line) + "Write 149 = 0\r\n", true},
        // During a chase write: it completes, and the pause after it is cut.
        InterruptPoint{"DuringChaseWrite", Match{.file = "gpio200/value", .op = Op::write, .data = "0"},
                       concat(setup_writes(), {"gpio149/value 0", "gpio200/value 0"}),
                       std::string(config_line) + "Write 149 = 0\r\nWrite 200 = 0\r\n", false},
        InterruptPoint{"DuringFirstChaseWrite", Match{.file = "gpio149/value", .op = Op::write, .data = "0"},
                       concat(setup_writes(), {"gpio149/value 0"}), std::string(config_line) + "Write 149 = 0\r\n",
                       false}),
    [](const auto &test_info) { return std::string(test_info.param.name); });

// A second SIGINT while the clean-up runs ends the process by the default
// action: the lines after that point stay exported.
TEST_F(RelaySysfs, SecondSigintDuringCleanupEndsItAtOnce)
{
    Simulator sim;
    sim.add_rule(Rule{Match{.file = "unexport", .line = 51, .op = Op::write}, Action{.signal = SIGINT}});
    Child child = start();
    ASSERT_TRUE(child.wait_for_stdout(chase_line(149, 0), scaled(5s)));
    child.signal(SIGINT);
    const auto status = child.wait(scaled(5s));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(testsupport::killed_by(*status, SIGINT)) << "wait status " << *status;
    EXPECT_EQ(child.stdout_text(), config_line + chase_line(149, 0) + farewell);
    // 51 is the fourth line: the three before it are released, the four
    // after it are not.
    for (const int pin : std::span(relay).first(3))
        EXPECT_FALSE(sim.exported(pin)) << pin;
    for (const int pin : std::span(relay).last(4))
        EXPECT_TRUE(sim.exported(pin)) << pin;
    const auto w = writes(sim.trace());
    EXPECT_EQ(std::count(w.begin(), w.end(), "unexport 76"), 0);
}

// A second SIGINT in each phase of the clean-up, after a first one taken
// either by the handler (sent inside the first chase write) or inside the
// pause: the process ends by the default action as the call it is in
// returns, leaving the lines after that point exported.
enum class First { handler, pause };

struct SecondInterrupt {
    const char *name;
    First first;
    Match second;
    std::vector<int> released; // by the clean-up before the end
};

void PrintTo(const SecondInterrupt &c, std::ostream *os) { *os << c.name; }

class RelaySysfsSecondInterrupt : public RelaySysfs, public ::testing::WithParamInterface<SecondInterrupt> {};

TEST_P(RelaySysfsSecondInterrupt, EndsTheCleanUpAtOnce)
{
    const SecondInterrupt &c = GetParam();
    Simulator sim;
    sim.add_rule(Rule{c.second, Action{.signal = SIGINT}});
    const Match first_write{.file = "gpio149/value", .op = Op::write, .data = "0"};
    if (c.first == First::handler)
        sim.add_rule(Rule{first_write, Action{.signal = SIGINT}});
    Child child = start({}, sim.console_path().string());
    std::int64_t signalled = 0;
    if (c.first == First::pause) {
        ASSERT_TRUE(sim.wait_for([](const TraceEvent &e) { return e.op == "close" && e.file == "gpio149/value"; },
                                 scaled(5s), std::size_t{24} * 3));
        // Deliberate: into the pause after the first chase write.
        std::this_thread::sleep_for(200ms);
        signalled = sim::monotonic_us();
        child.signal(SIGINT);
    }
    const auto status = child.wait(scaled(5s));
    ASSERT_TRUE(status.has_value()) << "still running after two SIGINTs";
    EXPECT_TRUE(testsupport::killed_by(*status, SIGINT)) << "wait status " << *status;

    EXPECT_EQ(sim.console_text(), config_line + chase_line(149, 0) + farewell);
    std::vector<std::string> unexports;
    for (const int pin : c.released)
        unexports.push_back("unexport " + std::to_string(pin));
    const auto trace = sim.trace();
    EXPECT_EQ(writes(trace), concat(concat(setup_writes(), {"gpio149/value 0"}), unexports));
    for (const int pin : relay)
        EXPECT_EQ(sim.exported(pin), std::find(c.released.begin(), c.released.end(), pin) == c.released.end()) << pin;
    if (c.first == First::pause) {
        // The pause was cut short by the first SIGINT.
        const auto farewell_at = std::find_if(trace.begin(), trace.end(), [](const TraceEvent &e) {
            return e.op == "write" && e.file == "console" && e.data.find("Handler:exit") != std::string::npos;
        });
        ASSERT_NE(farewell_at, trace.end());
        EXPECT_LT(farewell_at->time_us - signalled, 200'000 * slack());
    }
}

Match farewell_write() { return Match{.file = "console", .op = Op::write, .data = "Handler:exit...\r\n"}; }

Match unexport_of(int pin) { return Match{.file = "unexport", .line = pin, .op = Op::write}; }

// The table's lines from the first through `pin`.
std::vector<int> lines_through(int pin)
{
    const auto *const end = std::find(relay.begin(), relay.end(), pin);
    return {relay.begin(), end + 1};
}

INSTANTIATE_TEST_SUITE_P(
    , RelaySysfsSecondInterrupt,
    ::testing::Values(SecondInterrupt{"HandlerThenFarewell", First::handler, farewell_write(), {}},
                      SecondInterrupt{"PauseThenFarewell", First::pause, farewell_write(), {}},
                      SecondInterrupt{"HandlerThenFirstUnexport", First::handler, unexport_of(149), lines_through(149)},
                      SecondInterrupt{"PauseThenFirstUnexport", First::pause, unexport_of(149), lines_through(149)},
                      SecondInterrupt{"HandlerThenMiddleUnexport", First::handler, unexport_of(51), lines_through(51)},
                      SecondInterrupt{"PauseThenMiddleUnexport", First::pause, unexport_of(51), lines_through(51)},
                      SecondInterrupt{"HandlerThenLastUnexport", First::handler, unexport_of(12), lines_through(12)},
                      SecondInterrupt{"PauseThenLastUnexport", First::pause, unexport_of(12), lines_through(12)}),
    [](const auto &test_info) { return std::string(test_info.param.name); });

} // namespace
