// SPDX-License-Identifier: GPL-3.0-or-later
// The packaged board's judge of relay_sysfs's chase, on samples of a model
// board: a chase that is right or deliberately wrong, read by a sampler
// that keeps up or falls behind.
#include "chase_judge.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr double step_s = 1.0;
constexpr double origin_s = 40.0; // the board's uptime when the chase is first read

// The states the program goes through, each held one step from origin_s:
// the chase from `first`, with the states at the positions in `dropped`
// left out (a program that skips them) and `swapped` pairs exchanged.
std::vector<std::string> timeline(std::size_t first, std::size_t count, std::vector<std::size_t> dropped = {},
                                  const std::vector<std::pair<std::size_t, std::size_t>> &swapped = {})
{
    const std::vector<std::string> chase = pitest::chase_states(first + count);
    std::vector<std::string> out(chase.begin() + static_cast<std::ptrdiff_t>(first), chase.end());
    for (const auto &[a, b] : swapped)
        std::swap(out[a], out[b]);
    for (auto d = dropped.rbegin(); d != dropped.rend(); ++d)
        out.erase(out.begin() + static_cast<std::ptrdiff_t>(*d));
    return out;
}

// A sampler every 50 ms, each read taking 10 ms, that is away (reads
// nothing) from a to b in each of `away`.
std::vector<std::string> sampled(const std::vector<std::string> &states,
                                 const std::vector<std::pair<double, double>> &away = {},
                                 const std::string &before = "")
{
    std::vector<std::string> lines;
    char text[64];
    if (!before.empty()) {
        std::snprintf(text, sizeof text, "%.2f %.2f %s", origin_s - 0.5, origin_s - 0.49, before.c_str());
        lines.push_back(text);
    }
    const double end = origin_s + static_cast<double>(states.size()) * step_s;
    for (int k = 0; origin_s + k * 0.05 < end; ++k) {
        const double t = origin_s + k * 0.05;
        bool skipped = false;
        for (const auto &[a, b] : away)
            if (t > a && t < b)
                skipped = true;
        if (skipped)
            continue;
        const auto i = static_cast<std::size_t>((t - origin_s) / step_s);
        std::snprintf(text, sizeof text, "%.2f %.2f %s", t, t + 0.01, states[i].c_str());
        lines.push_back(text);
    }
    return lines;
}

struct Case {
    const char *name;
    std::vector<std::string> samples;
    bool ok;
    std::size_t excused;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class Judge : public testing::TestWithParam<Case> {};

TEST_P(Judge, ChaseFromSamples)
{
    const Case &c = GetParam();
    const pitest::ChaseVerdict v = pitest::judge_chase(c.samples, step_s);
    std::string said;
    for (const std::string &f : v.faults)
        said += "fault: " + f + "\n";
    for (const std::string &e : v.excused)
        said += "excused: " + e + "\n";
    EXPECT_EQ(v.ok(), c.ok) << said;
    EXPECT_EQ(v.excused.size(), c.excused) << said;
}

// The flake seen in CI: 00111111, then 00001111, and 00011111 between them
// not among the samples. Position 3 of a chase from the start is 00011111.
INSTANTIATE_TEST_SUITE_P(
    Samples, Judge,
    testing::Values(
        Case{"right_chase_kept_up", sampled(timeline(5, 12), {}, "--------"), true, 0},
        Case{"right_chase_across_the_half", sampled(timeline(12, 12)), true, 0},
        Case{"state_missed_while_the_sampler_was_away", sampled(timeline(0, 12), {{42.9, 44.02}}), true, 1},
        Case{"two_states_missed_in_one_long_absence", sampled(timeline(0, 12), {{41.9, 45.02}}), true, 1},
        Case{"program_skips_a_state", sampled(timeline(0, 12, {3})), false, 0},
        Case{"program_skips_a_state_in_a_short_absence", sampled(timeline(0, 12, {3}), {{42.5, 43.3}}), false, 0},
        Case{"two_skipped_but_the_sampler_away_one_step", sampled(timeline(0, 12, {3, 4}), {{42.9, 44.02}}), false, 0},
        Case{"lines_in_the_wrong_order", sampled(timeline(0, 12, {}, {{2, 3}})), false, 0},
        Case{"a_state_no_chase_has", sampled({"11111111", "01111111", "01011111", "00011111"}), false, 0},
        Case{"no_line_ever_readable", sampled({"--------", "--------"}), false, 0},
        Case{"garbled_report_line", {"40.00 40.01 11111111", "40.05 01111111"}, false, 0}),
    [](const testing::TestParamInfo<Case> &p) { return std::string(p.param.name); });

TEST(Judge, CountsTheStepsAndSaysWhatItExcused)
{
    const pitest::ChaseVerdict v = pitest::judge_chase(sampled(timeline(0, 12), {{42.9, 44.02}}), step_s);
    EXPECT_EQ(v.steps, 11U);
    ASSERT_EQ(v.excused.size(), 1U);
    EXPECT_NE(v.excused[0].find("missing 00011111"), std::string::npos) << v.excused[0];
    EXPECT_NE(v.excused[0].find("the sampler away 1."), std::string::npos) << v.excused[0];

    EXPECT_EQ(pitest::judge_chase(sampled(std::vector<std::string>(12, "00001111")), step_s).steps, 0U)
        << "a chase that stands still takes no step";
}

// relay_sysfs's levels as a Debian 12 board under load sampled them, some
// 0.2 s apart; 00000111 is the state its samples 10 to 13 (from 1) show.
std::vector<std::string> board_samples()
{
    std::ifstream in(RELAY_CHASE_FIXTURES "/levels-debian12.txt");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST(Judge, BoardSamplesWithAStateLostOrSkipped)
{
    std::vector<std::string> kept = board_samples();
    ASSERT_EQ(kept.size(), 44U) << RELAY_CHASE_FIXTURES;
    const pitest::ChaseVerdict as_sampled = pitest::judge_chase(kept, step_s);
    EXPECT_TRUE(as_sampled.ok()) << as_sampled.faults.front();
    EXPECT_TRUE(as_sampled.excused.empty());
    EXPECT_EQ(as_sampled.steps, 11U);

    // The sampler held back over the whole of 00000111: excused, and said.
    std::vector<std::string> away = kept;
    away.erase(away.begin() + 9, away.begin() + 13);
    const pitest::ChaseVerdict held_back = pitest::judge_chase(away, step_s);
    EXPECT_TRUE(held_back.ok());
    ASSERT_EQ(held_back.excused.size(), 1U);
    EXPECT_NE(held_back.excused[0].find("missing 00000111"), std::string::npos) << held_back.excused[0];

    // The program went on to the next state at once: its samples show it.
    std::vector<std::string> skipped = kept;
    for (std::size_t i = 9; i < 13; ++i)
        skipped[i].replace(skipped[i].size() - 8, 8, "00000011");
    const pitest::ChaseVerdict skipping = pitest::judge_chase(skipped, step_s);
    ASSERT_EQ(skipping.faults.size(), 1U);
    EXPECT_NE(skipping.faults[0].find("missing 00000111"), std::string::npos) << skipping.faults[0];
}

} // namespace
