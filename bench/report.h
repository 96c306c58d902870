// SPDX-License-Identifier: GPL-3.0-or-later
// Reporting: the machine, the targets as ratios to the floor and to the
// shell of the same run, and the results as Markdown and as JSON.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "run.h"

namespace bench {

struct Machine {
    std::string date;
    std::string cpu;
    unsigned cores = 0;
    std::string kernel;
    std::string load_before; // /proc/loadavg's three averages
    std::string load_after;
};

// Everything but load_after, read now.
Machine this_machine();
std::string load_average();

struct Target {
    std::string what;
    double value = 0;
    double limit = 0;
    std::string unit; // "x" for a ratio
    bool met() const { return value <= limit; }
};

std::vector<Target> targets(const std::vector<Figures> &figures);

void write_markdown(std::ostream &out, const Machine &m, const std::vector<Figures> &figures,
                    const std::vector<Target> &targets, int rounds);
void write_json(std::ostream &out, const Machine &m, const std::vector<Figures> &figures,
                const std::vector<Target> &targets);

} // namespace bench
