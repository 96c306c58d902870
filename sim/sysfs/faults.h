// SPDX-License-Identifier: GPL-3.0-or-later
// Fault rules: which transactions (open, read, write, close) a rule acts
// on, and what the matching rules together ask of one transaction before
// the class sees it. Holding and signalling are carried out by the
// simulator (sysfs_sim.h); this unit only decides.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace sim::sysfs {

enum class Op { open, read, write, close };

const char *to_string(Op op);

// Which transactions a rule acts on. Every field that is set must match.
struct Match {
    // A file relative to the class root ("export", "gpio149/value",
    // "gpiochip0/base", or "console"); a trailing '*' matches a prefix
    // ("gpio149/*"). Empty: any file.
    std::string file{};
    // Files of this line (gpioN/...) and writes of this number to export or
    // unexport (parsed as the kernel would).
    std::optional<int> line{};
    std::optional<Op> op{};
    // Writes of exactly these bytes only.
    std::optional<std::string> data{};
    // Act on the nth matching transaction only (1-based), and on none after
    // it; 0 acts on every match.
    int nth = 0;
};

// What a rule does to a matching transaction, in this order: signal, delay,
// hold, then fail or go on. Several matching rules all apply, in the order
// they were added; the first error wins.
struct Action {
    // Sent to the calling process while it waits in the system call, before
    // the reply, so that its handler runs just as the call returns.
    int signal = 0;
    std::chrono::microseconds delay{0};
    // Blocks the transaction until release() (or the simulator ends).
    bool hold = false;
    // Fail with -error; the class does not see the transaction.
    int error = 0;
    // A write still acts as a whole command but reports this many bytes; a
    // read delivers at most this many.
    std::optional<std::size_t> count{};
    // Reads deliver this text (positionally, like the file's own text)
    // instead of the file's.
    std::optional<std::string> content{};
};

struct Rule {
    Match match;
    Action action;
};

using RuleId = int;

// What the matching rules ask of one transaction.
struct Plan {
    std::vector<int> signals{};
    std::chrono::microseconds delay{0};
    std::vector<RuleId> holds{};
    int error = 0;
    std::optional<std::size_t> count{};
    std::optional<std::string> content{};
};

class Faults {
public:
    RuleId add(const Rule &rule);
    void remove(RuleId id);
    void clear();
    // How many transactions the rule has acted on (0 for a removed one).
    int hits(RuleId id) const;
    // Counts the transaction against every rule it matches.
    Plan plan(Op op, const std::string &file, const std::string &data);

private:
    struct Entry {
        RuleId id = 0;
        Rule rule;
        int seen = 0;
        int hits = 0;
    };
    std::vector<Entry> rules_{};
    RuleId next_ = 1;
};

} // namespace sim::sysfs
