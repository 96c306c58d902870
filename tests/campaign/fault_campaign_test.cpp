// SPDX-License-Identifier: GPL-3.0-or-later
// The real relay_sysfs on the simulated class, with one kind of fault at a
// time on every transaction of a phase: the class refuses, is slow, or
// vanishes. Whatever the class does, the console, the order of the steps,
// the one-second pacing, the descriptors held between steps and the SIGINT
// clean-up stay what they are on a healthy board.
#include <array>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "campaign.h"
#include "sysfs_sim.h"
#include "sysfs_testing.h"

namespace {

using namespace campaign;
using namespace std::chrono_literals;
using sim::sysfs::Action;
using sim::sysfs::Match;
using sim::sysfs::Op;
using sim::sysfs::Rule;
using sim::sysfs::RuleId;
using sim::sysfs::Simulator;
using std::chrono::microseconds;

// A short run: the set-up, this many chase steps, then SIGINT in the pause.
constexpr int chase_steps = 3;

enum class Phase { set_up_export, set_up_direction, set_up_value, chase, clean_up };

// One kind of fault on every transaction of a phase: `error` fails the
// operation, `delay` makes it slow.
struct Fault {
    Phase phase = Phase::chase;
    Op op = Op::write;
    int error = 0;
    microseconds delay{0};
};

// The class is gone from the nominal transaction `from` up to `to` (-1: for
// the rest of the run). A start in the set-up must follow an export, which
// is held while the class goes; starts and ends in the chase fall into the
// pause after a step.
struct Vanish {
    int from = 0;
    int to = -1;
};

struct Case {
    std::string name;
    std::optional<Fault> fault;
    std::optional<Vanish> vanish;
};

void PrintTo(const Case &c, std::ostream *out) { *out << c.name; }

// One transaction of a healthy run, in the program's order.
struct Transaction {
    Phase phase;
    int line;
    std::string file;
    std::string data;
};

std::string line_file(int line, const char *attr) { return "gpio" + std::to_string(line) + '/' + attr; }

constexpr int first_chase = 3 * static_cast<int>(relay.size());
constexpr int first_clean_up = first_chase + chase_steps;

std::vector<Transaction> nominal()
{
    std::vector<Transaction> all;
    for (const int line : relay) {
        all.push_back({Phase::set_up_export, line, "export", std::to_string(line)});
        all.push_back({Phase::set_up_direction, line, line_file(line, "direction"), "out"});
        all.push_back({Phase::set_up_value, line, line_file(line, "value"), "1"});
    }
    for (int k = 0; k < chase_steps; ++k)
        all.push_back({Phase::chase, relay[static_cast<std::size_t>(k)],
                       line_file(relay[static_cast<std::size_t>(k)], "value"), "0"});
    for (const int line : relay)
        all.push_back({Phase::clean_up, line, "unexport", std::to_string(line)});
    return all;
}

std::vector<Rule> rules_for(const Fault &fault)
{
    const Action action{
        .signal = 0, .delay = fault.delay, .hold = false, .error = fault.error, .count = {}, .content = {}};
    const auto on = [&](std::string file, int nth) {
        return Rule{Match{std::move(file), {}, fault.op, {}, nth}, action};
    };
    std::vector<Rule> rules;
    switch (fault.phase) {
    case Phase::set_up_export:
        rules.push_back(on("export", 0));
        break;
    case Phase::clean_up:
        rules.push_back(on("unexport", 0));
        break;
    case Phase::set_up_direction:
        for (const int line : relay)
            rules.push_back(on(line_file(line, "direction"), 0));
        break;
    // The set-up's level write is the first transaction on a value file, a
    // chase write the second.
    case Phase::set_up_value:
        for (const int line : relay)
            rules.push_back(on(line_file(line, "value"), 1));
        break;
    case Phase::chase:
        for (int k = 0; k < chase_steps; ++k)
            rules.push_back(on(line_file(relay[static_cast<std::size_t>(k)], "value"), 2));
        break;
    }
    return rules;
}

// What the class sees of a run with the case's faults, and the time the
// faults add to each stretch of it.
struct Expected {
    std::vector<Step> steps;
    microseconds set_up{0};
    std::array<microseconds, chase_steps> chase{};
    microseconds clean_up{0};
};

Expected expect(const Case &c)
{
    Expected expected;
    std::map<int, bool> exported;
    const std::vector<Transaction> all = nominal();
    for (int i = 0; i < static_cast<int>(all.size()); ++i) {
        const Transaction &t = all[static_cast<std::size_t>(i)];
        const bool gone = c.vanish && i >= c.vanish->from && (c.vanish->to < 0 || i < c.vanish->to);
        const bool control_file = t.phase == Phase::set_up_export || t.phase == Phase::clean_up;
        // A file that is not there fails at the lookup: no open reaches the
        // class.
        if (gone || (!control_file && !exported[t.line]))
            continue;
        const bool faulted = c.fault && c.fault->phase == t.phase;
        const auto fails = [&](Op op) { return faulted && c.fault->op == op && c.fault->error != 0; };
        const auto delay = [&](Op op) { return faulted && c.fault->op == op ? c.fault->delay : microseconds(0); };
        microseconds spent = delay(Op::open);
        expected.steps.push_back({t.file, "open", ""});
        if (!fails(Op::open)) {
            expected.steps.push_back({t.file, "write", t.data});
            spent += delay(Op::write);
            if (!fails(Op::write)) {
                if (t.phase == Phase::set_up_export)
                    exported[t.line] = true;
                if (t.phase == Phase::clean_up)
                    exported[t.line] = false;
            }
            expected.steps.push_back({t.file, "close", ""});
            spent += delay(Op::close);
        }
        if (i < first_chase)
            expected.set_up += spent;
        else if (i < first_clean_up)
            expected.chase[static_cast<std::size_t>(i - first_chase)] += spent;
        else
            expected.clean_up += spent;
    }
    return expected;
}

std::string expected_console()
{
    std::string text(config_line);
    for (int k = 0; k < chase_steps; ++k)
        text += chase_line(relay[static_cast<std::size_t>(k)], 0);
    return text + std::string(farewell);
}

std::int64_t us(microseconds d) { return d.count(); }

class FaultCampaign : public ::testing::TestWithParam<Case> {};

TEST_P(FaultCampaign, ProgramRunsAsOnAHealthyBoard)
{
    SYSFS_SIM_REQUIRE();
    const Case &c = GetParam();
    const Expected expected = expect(c);
    const int s = slack();

    Simulator simulator;
    if (c.fault)
        for (const Rule &rule : rules_for(*c.fault))
            simulator.add_rule(rule);
    std::optional<RuleId> vanish_hold;
    if (c.vanish && c.vanish->from < first_chase) {
        const int line = relay[static_cast<std::size_t>((c.vanish->from - 1) / 3)];
        vanish_hold = simulator.add_rule({Match{"export", line, Op::write, {}, 0}, Action{.hold = true}});
    }

    testsupport::Child program = start_program();
    if (vanish_hold) {
        ASSERT_TRUE(simulator.wait_held(*vanish_hold, 10s * s)) << program.stdout_text();
        simulator.set_vanished(true);
        simulator.release(*vanish_hold);
    }

    std::size_t offset = 0;
    for (int k = 0; k < chase_steps; ++k) {
        const auto at = program.wait_for_stdout(chase_line(relay[static_cast<std::size_t>(k)], 0), 10s * s, offset);
        ASSERT_TRUE(at) << "no chase step " << k << "; console so far:\n" << program.stdout_text();
        offset = *at;
        // Deliberate: the middle of the pause after the step, where nothing
        // of the class may be held.
        std::this_thread::sleep_for(expected.chase[static_cast<std::size_t>(k)] + 500ms);
        EXPECT_EQ(class_descriptors(program.pid(), simulator), std::vector<std::string>{})
            << "descriptors of the class held in the pause after chase step " << k;
        const int boundary = first_chase + k + 1;
        if (c.vanish && c.vanish->from == boundary)
            simulator.set_vanished(true);
        if (c.vanish && c.vanish->to == boundary)
            simulator.set_vanished(false);
    }
    const std::int64_t signalled_us = now_us();
    program.signal(SIGINT);
    const auto status =
        program.wait(std::chrono::duration_cast<std::chrono::milliseconds>(expected.clean_up) + 10s * s);
    ASSERT_TRUE(status) << "still running after SIGINT; console:\n" << program.stdout_text();

    EXPECT_TRUE(testsupport::exited_with(*status, 0)) << "wait status " << *status;
    EXPECT_EQ(program.stdout_text(), expected_console());
    EXPECT_EQ(program.stderr_text(), "");
    EXPECT_EQ(steps_of(simulator.trace()), expected.steps);

    const std::vector<ConsoleLine> lines = console_lines(program.stdout_chunks());
    ASSERT_EQ(lines.size(), 1U + chase_steps + 2U);
    // Only the faults' own delays stretch the set-up, and every chase step
    // is one second plus the delays of its own write. Bounds: a late pipe
    // read can shorten an interval a little; a busy machine lengthens it.
    const std::int64_t early = 50'000;
    const std::int64_t late = std::int64_t{300'000} * s;
    const std::int64_t set_up = lines[1].time_us - lines[0].time_us;
    EXPECT_GE(set_up, us(expected.set_up) - early);
    EXPECT_LE(set_up, us(expected.set_up) + late);
    for (int k = 0; k + 1 < chase_steps; ++k) {
        const std::int64_t step =
            lines[static_cast<std::size_t>(k) + 2].time_us - lines[static_cast<std::size_t>(k) + 1].time_us;
        const std::int64_t nominal_step = 1'000'000 + us(expected.chase[static_cast<std::size_t>(k)]);
        EXPECT_GE(step, nominal_step - early) << "chase step " << k;
        EXPECT_LE(step, nominal_step + late) << "chase step " << k;
    }
    // SIGINT lands in a pause: the farewell follows at once.
    EXPECT_LE(lines[chase_steps + 1].time_us - signalled_us, late) << "SIGINT to the farewell line";
}

// Opens fail when the class goes or permissions change; the class's store
// functions refuse writes with these four (which of them a given file gives
// depends on the driver, so every write gets all four); a close reports what
// the flush of the file returned.
std::vector<Case> cases()
{
    struct Named {
        Phase phase;
        const char *name;
    };
    const Named phases[] = {{Phase::set_up_export, "SetUpExport"},
                            {Phase::set_up_direction, "SetUpDirection"},
                            {Phase::set_up_value, "SetUpValue"},
                            {Phase::chase, "ChaseWrite"},
                            {Phase::clean_up, "CleanUpUnexport"}};
    struct Errors {
        Op op;
        std::vector<int> errors;
    };
    const Errors errors[] = {
        {Op::open, {ENOENT, EACCES}}, {Op::write, {EBUSY, EINVAL, EPERM, EIO}}, {Op::close, {EIO}}};
    std::vector<Case> all;
    for (const Named &phase : phases) {
        for (const Errors &e : errors) {
            const std::string op = sim::sysfs::to_string(e.op);
            for (const int error : e.errors)
                all.push_back({std::string(phase.name) + '_' + op + '_' + strerrorname_np(error),
                               Fault{phase.phase, e.op, error, {}},
                               {}});
            all.push_back({std::string(phase.name) + '_' + op + "_slow", Fault{phase.phase, e.op, 0, 100ms}, {}});
        }
    }
    // Gone just after the export of the fourth line, back for the third
    // chase step; gone for one chase step; gone for good from the second.
    all.push_back({"VanishDuringSetUp", {}, Vanish{3 * 3 + 1, first_chase + 2}});
    all.push_back({"VanishForOneChaseStep", {}, Vanish{first_chase + 1, first_chase + 2}});
    all.push_back({"VanishForGood", {}, Vanish{first_chase + 1, -1}});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultCampaign, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case> &param) { return param.param.name; });

} // namespace
