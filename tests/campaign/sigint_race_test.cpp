// SPDX-License-Identifier: GPL-3.0-or-later
// SIGINT at any moment of the real relay_sysfs: at a random time over the
// set-up and the first seconds of the chase, inside each transaction of the
// set-up and the chase, and a second SIGINT inside each unexport of the
// clean-up.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <iterator>
#include <random>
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
using sim::TraceEvent;
using sim::sysfs::Action;
using sim::sysfs::Match;
using sim::sysfs::Op;
using sim::sysfs::RuleId;
using sim::sysfs::Simulator;

constexpr std::int64_t latency_bound_us = 50'000;

bool is_level_write(const TraceEvent &e) { return e.op == "write" && e.file.ends_with("/value"); }

// The steps of a healthy set-up and chase, as far as `chase` steps.
std::vector<Step> healthy_steps(int chase)
{
    std::vector<Step> steps;
    const auto transaction = [&](const std::string &file, const std::string &data) {
        steps.push_back({file, "open", ""});
        steps.push_back({file, "write", data});
        steps.push_back({file, "close", ""});
    };
    for (const int line : relay) {
        transaction("export", std::to_string(line));
        transaction("gpio" + std::to_string(line) + "/direction", "out");
        transaction("gpio" + std::to_string(line) + "/value", "1");
    }
    for (int k = 0; k < chase; ++k) {
        const int line = relay[static_cast<std::size_t>(k) % relay.size()];
        transaction("gpio" + std::to_string(line) + "/value", (k / 8) % 2 == 0 ? "0" : "1");
    }
    return steps;
}

std::vector<Step> clean_up_steps()
{
    std::vector<Step> steps;
    for (const int line : relay) {
        steps.push_back({"unexport", "open", ""});
        steps.push_back({"unexport", "write", std::to_string(line)});
        steps.push_back({"unexport", "close", ""});
    }
    return steps;
}

std::string chase_text(int steps)
{
    std::string text;
    for (int k = 0; k < steps; ++k)
        text += chase_line(relay[static_cast<std::size_t>(k) % relay.size()], (k / 8) % 2);
    return text;
}

std::size_t count_of(const std::string &text, std::string_view needle)
{
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

// Checks one run that got a single SIGINT at `signalled_us` and has ended
// with `status`; returns the time from the signal to the first unexport
// (nothing when there was none).
std::optional<std::int64_t> check_interrupted(const testsupport::Child &program, int status, const Simulator &simulator,
                                              std::int64_t signalled_us)
{
    EXPECT_TRUE(testsupport::exited_with(status, 0)) << "wait status " << status;

    // The console: the start line, the chase lines of a healthy run as far
    // as it came, the farewell once, nothing after it.
    const std::string out = program.stdout_text();
    EXPECT_EQ(count_of(out, farewell), 1U) << out;
    EXPECT_TRUE(out.starts_with(config_line) && out.ends_with(farewell)) << out;
    const std::size_t chase_lines = count_of(out, "Write ");
    EXPECT_EQ(out, std::string(config_line) + chase_text(static_cast<int>(chase_lines)) + std::string(farewell));

    // The class: a healthy run cut after a whole transaction, then the
    // eight unexports in table order and nothing else.
    const std::vector<TraceEvent> trace = simulator.trace();
    const std::vector<Step> steps = steps_of(trace);
    const auto first_unexport =
        std::find_if(steps.begin(), steps.end(), [](const Step &s) { return s.file == "unexport"; });
    const auto cut = static_cast<std::size_t>(first_unexport - steps.begin());
    EXPECT_EQ(cut % 3, 0U) << "cut inside a transaction";
    const std::vector<Step> before(steps.begin(), first_unexport);
    const std::vector<Step> healthy = healthy_steps(static_cast<int>(cut / 3) - 24);
    EXPECT_EQ(before, std::vector<Step>(healthy.begin(),
                                        healthy.begin() + static_cast<std::ptrdiff_t>(std::min(cut, healthy.size()))));
    EXPECT_EQ(std::vector<Step>(first_unexport, steps.end()), clean_up_steps());
    for (const int line : relay)
        EXPECT_FALSE(simulator.exported(line)) << line;

    // At most the operation under way when the signal came: one level write
    // and one chase line.
    const auto level_writes_after = std::count_if(
        trace.begin(), trace.end(), [&](const TraceEvent &e) { return is_level_write(e) && e.time_us > signalled_us; });
    EXPECT_LE(level_writes_after, 1) << "level writes after the signal";
    const std::vector<ConsoleLine> lines = console_lines(program.stdout_chunks());
    const auto chase_lines_after = std::count_if(lines.begin(), lines.end(), [&](const ConsoleLine &l) {
        return l.time_us > signalled_us && l.text.starts_with("Write ");
    });
    EXPECT_LE(chase_lines_after, 1) << "chase lines after the signal";

    const auto first =
        std::find_if(trace.begin(), trace.end(), [](const TraceEvent &e) { return e.file == "unexport"; });
    if (first == trace.end())
        return std::nullopt;
    const std::int64_t latency = first->time_us - signalled_us;
    EXPECT_LT(latency, latency_bound_us * slack()) << "signal to the first unexport, us";
    return latency;
}

int env_int(const char *name, int fallback)
{
    const char *text = std::getenv(name);
    return text && *text ? static_cast<int>(std::strtol(text, nullptr, 10)) : fallback;
}

// RELAY_RACE_RUNS runs in all (200 by default), spread over the shards; a
// failing run names its seed for RELAY_RACE_SEED. Each shard is its own test
// process, with its own namespace and its own simulators, so ctest -j runs
// the shards side by side.
constexpr int shards = 16;

class SigintRace : public ::testing::TestWithParam<int> {};

TEST_P(SigintRace, EveryRunCleansUpOnceAtOnce)
{
    SYSFS_SIM_REQUIRE();
    const int shard = GetParam();
    const int total = std::max(1, env_int("RELAY_RACE_RUNS", 200));
    const int runs = (total + shards - 1) / shards;
    const char *seed_text = std::getenv("RELAY_RACE_SEED");
    const std::uint64_t seed = seed_text && *seed_text ? std::strtoull(seed_text, nullptr, 10) : std::random_device{}();
    std::mt19937_64 random(seed + static_cast<std::uint64_t>(shard));
    const int s = slack();

    // The window opens when the start line shows (the handler is in place
    // by then) and spans the rest of the set-up plus three chase seconds.
    std::int64_t set_up_us = 5'000;
    std::int64_t worst_us = 0;
    int done = 0;
    for (int run = 0; run < runs && !HasFailure(); ++run) {
        Simulator simulator;
        testsupport::Child program = start_program();
        ASSERT_TRUE(program.wait_for_stdout(config_line, 10s * s)) << program.stderr_text();
        const std::int64_t opened_us = now_us();
        std::uniform_int_distribution<std::int64_t> moment(0, set_up_us + 3'000'000);
        const std::int64_t offset_us = moment(random);
        sleep_until_us(opened_us + offset_us);
        const std::int64_t signalled_us = now_us();
        program.signal(SIGINT);
        const auto status = program.wait(10s * s);
        ASSERT_TRUE(status) << "run " << run << ": still running after SIGINT";
        SCOPED_TRACE("seed " + std::to_string(seed) + ", run " + std::to_string(run) + ", SIGINT " +
                     std::to_string(offset_us) + " us after the start line");
        if (const auto latency = check_interrupted(program, *status, simulator, signalled_us))
            worst_us = std::max(worst_us, *latency);
        const std::vector<TraceEvent> trace = simulator.trace();
        if (const auto chase = std::find_if(trace.begin() + std::min<std::ptrdiff_t>(72, std::ssize(trace)),
                                            trace.end(), is_level_write);
            chase != trace.end())
            set_up_us = std::max(set_up_us, chase->time_us - opened_us);
        ++done;
    }
    RecordProperty("runs", done);
    RecordProperty("worst_latency_us", static_cast<int>(worst_us));
    std::printf("SIGINT race shard %d: %d runs (seed %llu), worst signal to first unexport %lld us\n", shard, done,
                static_cast<unsigned long long>(seed), static_cast<long long>(worst_us));
}

INSTANTIATE_TEST_SUITE_P(Shards, SigintRace, ::testing::Range(0, shards));

// The simulator sends SIGINT while the program is inside its nth
// transaction: every open, write and close of the set-up and of the first
// three chase steps.
constexpr int swept_chase_steps = 3;
constexpr int swept = 3 * (3 * 8 + swept_chase_steps);

class SigintInTransaction : public ::testing::TestWithParam<int> {};

TEST_P(SigintInTransaction, CleanUpFollowsTheTransaction)
{
    SYSFS_SIM_REQUIRE();
    const int nth = GetParam();
    const int s = slack();
    Simulator simulator;
    const RuleId rule = simulator.add_rule({Match{{}, {}, {}, {}, nth}, Action{.signal = SIGINT}});
    testsupport::Child program = start_program();
    const auto status = program.wait(10s * s);
    ASSERT_TRUE(status) << "still running; console:\n" << program.stdout_text();
    ASSERT_EQ(simulator.hits(rule), 1);

    const std::vector<TraceEvent> trace = simulator.trace();
    ASSERT_GE(trace.size(), static_cast<std::size_t>(nth));
    const TraceEvent &signalled = trace[static_cast<std::size_t>(nth) - 1];
    SCOPED_TRACE("SIGINT inside " + signalled.op + ' ' + signalled.file);
    // The event's time is the end of the transaction, a little after the
    // signal: only transactions after it count as after the signal.
    const auto latency = check_interrupted(program, *status, simulator, signalled.time_us);
    ASSERT_TRUE(latency);
    RecordProperty("latency_us", static_cast<int>(*latency));
    // Nothing of the set-up or the chase after the transaction under way.
    const auto next =
        std::find_if(trace.begin() + nth, trace.end(), [](const TraceEvent &e) { return e.op == "open"; });
    if (next != trace.end()) {
        EXPECT_EQ(next->file, "unexport") << "first transaction opened after the signalled one";
    }
}

INSTANTIATE_TEST_SUITE_P(Transactions, SigintInTransaction, ::testing::Range(1, swept + 1));

// A second SIGINT inside the kth unexport of the clean-up: the default
// action ends the program as that unexport returns; the lines after it stay
// exported.
class SecondSigint : public ::testing::TestWithParam<int> {};

TEST_P(SecondSigint, EndsTheCleanUpWhereItStands)
{
    SYSFS_SIM_REQUIRE();
    const int k = GetParam();
    const int s = slack();
    Simulator simulator;
    const RuleId rule =
        simulator.add_rule({Match{"unexport", {}, Op::write, {}, k}, Action{.signal = SIGINT, .hold = true}});
    testsupport::Child program = start_program();
    ASSERT_TRUE(program.wait_for_stdout(chase_line(relay[0], 0), 10s * s)) << program.stdout_text();
    ASSERT_TRUE(simulator.wait_for(
        [](const TraceEvent &e) { return e.op == "write" && e.file == "gpio149/value" && e.data == "0"; }, 10s * s))
        << "the first chase write never came";
    // Deliberate: the first SIGINT in the pause after it.
    std::this_thread::sleep_for(300ms);
    program.signal(SIGINT);
    const auto held = simulator.wait_held(rule, 10s * s);
    ASSERT_TRUE(held) << "unexport " << k << " never came; console:\n" << program.stdout_text();
    EXPECT_EQ(held->data, std::to_string(relay[static_cast<std::size_t>(k) - 1]));
    simulator.release(rule);
    const auto status = program.wait(10s * s);
    ASSERT_TRUE(status) << "still running after the second SIGINT";

    EXPECT_TRUE(testsupport::killed_by(*status, SIGINT)) << "wait status " << *status;
    EXPECT_EQ(count_of(program.stdout_text(), farewell), 1U);
    std::vector<std::string> unexported;
    for (const TraceEvent &e : simulator.trace())
        if (e.file == "unexport" && e.op == "write")
            unexported.push_back(e.data);
    std::vector<std::string> wanted;
    for (int j = 0; j < k; ++j)
        wanted.push_back(std::to_string(relay[static_cast<std::size_t>(j)]));
    EXPECT_EQ(unexported, wanted);
    for (int j = 0; j < 8; ++j)
        EXPECT_EQ(simulator.exported(relay[static_cast<std::size_t>(j)]), j >= k)
            << "line " << relay[static_cast<std::size_t>(j)];
}

INSTANTIATE_TEST_SUITE_P(Unexports, SecondSigint, ::testing::Range(1, 9));

} // namespace
