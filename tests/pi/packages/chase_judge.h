// SPDX-License-Identifier: GPL-3.0-or-later
// relay_sysfs's chase as a sampler inside the board saw it: each sample is
// "START END STATE", the board's uptime in seconds before and after it read
// the eight lines' values, and the values ('-' where a line had no value
// file). A sampler can fall behind on a loaded board; the times say by how
// much, so a state missing from the samples is forgiven only where the
// sampler was away longer than the states it missed lasted.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace pitest {

// The states of eight lines that a chase passes through, after all are
// high: each line low in turn, then each high again, and so on.
std::vector<std::string> chase_states(std::size_t count);

struct ChaseVerdict {
    std::vector<std::string> faults;  // what no sampler delay explains
    std::vector<std::string> excused; // states missed while the sampler was away
    std::size_t steps = 0;            // chase steps from the first state seen to the last

    bool ok() const { return faults.empty(); }
};

// step_s: how long the program holds each state (at least).
ChaseVerdict judge_chase(const std::vector<std::string> &samples, double step_s);

} // namespace pitest
