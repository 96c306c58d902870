// SPDX-License-Identifier: GPL-3.0-or-later
#include "chase_judge.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <sstream>

namespace pitest {

namespace {

// /proc/uptime counts in hundredths.
constexpr double clock_resolution_s = 0.01;

struct Sample {
    double start_s = 0;
    double end_s = 0;
    std::string state;
};

std::optional<Sample> sample_of(const std::string &line)
{
    std::istringstream in(line);
    Sample s;
    std::string rest;
    if (!(in >> s.start_s >> s.end_s >> s.state) || (in >> rest) || s.end_s < s.start_s)
        return std::nullopt;
    return s;
}

std::string seconds(double s)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", s);
    return text;
}

} // namespace

std::vector<std::string> chase_states(std::size_t count)
{
    std::vector<std::string> states = {std::string(8, '1')};
    for (std::size_t step = 0; states.size() < count; ++step) {
        std::string next = states.back();
        next[step % 8] = step / 8 % 2 == 0 ? '0' : '1';
        states.push_back(next);
    }
    return states;
}

ChaseVerdict judge_chase(const std::vector<std::string> &samples, double step_s)
{
    std::vector<std::string> cycle = chase_states(17);
    cycle.pop_back(); // all high again
    const auto index_of = [&](const std::string &state) -> std::optional<std::size_t> {
        const auto at = std::find(cycle.begin(), cycle.end(), state);
        return at == cycle.end() ? std::nullopt : std::optional<std::size_t>(at - cycle.begin());
    };

    ChaseVerdict verdict;
    std::optional<Sample> last; // the latest sample of the current state
    std::size_t current = 0;
    for (const std::string &line : samples) {
        const std::optional<Sample> s = sample_of(line);
        if (!s) {
            verdict.faults.push_back("not a sample: \"" + line + "\"");
            continue;
        }
        const std::optional<std::size_t> at = index_of(s->state);
        if (!last) {
            // Before the program's set-up is done the lines may be missing
            // or not yet all high.
            if (at) {
                last = s;
                current = *at;
            }
            continue;
        }
        if (!at) {
            // One line changes a step, so a read that fits in one step sees
            // the state before or after it.
            if (s->end_s - s->start_s + clock_resolution_s < step_s) {
                verdict.faults.push_back("at " + seconds(s->start_s) + ": " + s->state + " is no state of the chase");
                // The sampler was there, so no state hid from it here.
                last->start_s = s->start_s;
            }
            continue;
        }
        if (*at == current) {
            last = s;
            continue;
        }
        const std::size_t ahead = (*at + cycle.size() - current) % cycle.size();
        verdict.steps += ahead;
        if (ahead > 1) {
            const std::size_t missed = ahead - 1;
            // The missed states lay between the last read of the one state
            // and the first read of the next.
            const double away = s->end_s - last->start_s;
            std::string which;
            for (std::size_t k = 1; k <= missed; ++k)
                which += (which.empty() ? "" : " ") + cycle[(current + k) % cycle.size()];
            const std::string what = "after " + cycle[current] + " came " + s->state + " at " + seconds(s->start_s) +
                                     ", missing " + which + ", the sampler away " + seconds(away);
            if (away + clock_resolution_s >= static_cast<double>(missed) * step_s)
                verdict.excused.push_back(what);
            else
                verdict.faults.push_back(what + " (less than " + std::to_string(missed) + " step(s))");
        }
        last = s;
        current = *at;
    }
    if (!last)
        verdict.faults.push_back("no state of the chase among the samples");
    return verdict;
}

} // namespace pitest
