// SPDX-License-Identifier: GPL-3.0-or-later
#include "faults.h"

#include <algorithm>
#include <string_view>

#include "model.h"
#include "trace.h"

namespace sim::sysfs {

// Turns the stored fault rules into one decision per transaction. Faults::plan walks the rules in
// the order they were added, tests each through matches, and folds the actions of those that apply
// into a single Plan. Each entry carries its own counters, so asking for a plan changes what later
// calls return.
const char *to_string(Op op)
{
    switch (op) {
    case Op::open:
        return "open";
    case Op::read:
        return "read";
    case Op::write:
        return "write";
    case Op::close:
        return "close";
    }
    return "?";
}

namespace {

bool file_matches(const std::string &pattern, const std::string &file)
{
    if (pattern.empty())
        return true;
    if (pattern.back() == '*')
        return file.starts_with(std::string_view(pattern).substr(0, pattern.size() - 1));
    return pattern == file;
}

bool line_matches(int wanted, const std::string &file, Op op, const std::string &data)
{
    // A file that belongs to a line is decided by that line's number alone. For export and
    // unexport the number is in the written data, so their other operations match no line, nor
    // does data that fails to parse.
    if (const auto n = line_of(file))
        return *n == wanted;
    if ((file == "export" || file == "unexport") && op == Op::write) {
        const Parsed p = parse_kstrtol(data);
        return p.error == 0 && p.value == wanted;
    }
    return false;
}

bool matches(const Match &m, Op op, const std::string &file, const std::string &data)
{
    return file_matches(m.file, file) && (!m.op || *m.op == op) && (!m.line || line_matches(*m.line, file, op, data)) &&
           (!m.data || (op == Op::write && *m.data == data));
}

} // namespace

RuleId Faults::add(const Rule &rule)
{
    const RuleId id = next_++;
    rules_.push_back(Entry{id, rule, 0, 0});
    return id;
}

void Faults::remove(RuleId id)
{
    std::erase_if(rules_, [id](const Entry &e) { return e.id == id; });
}

void Faults::clear() { rules_.clear(); }

int Faults::hits(RuleId id) const
{
    for (const Entry &e : rules_)
        if (e.id == id)
            return e.hits;
    return 0;
}

Plan Faults::plan(Op op, const std::string &file, const std::string &data)
{
    Plan plan;
    for (Entry &r : rules_) {
        const Match &m = r.rule.match;
        if (!matches(m, op, file, data))
            continue;
        // Counted before the nth test: with nth = 2 the first match is passed over at seen 1, the
        // second acts, and the third is passed over at seen 3.
        ++r.seen;
        if (m.nth != 0 && r.seen != m.nth)
            continue;
        ++r.hits;
        const Action &a = r.rule.action;
        if (a.signal != 0)
            plan.signals.push_back(a.signal);
        plan.delay += a.delay;
        if (a.hold)
            plan.holds.push_back(r.id);
        if (a.error != 0 && plan.error == 0)
            plan.error = a.error;
        // The smallest count wins, so 8 and then 3 gives 3.
        if (a.count)
            plan.count = plan.count ? std::min(*plan.count, *a.count) : *a.count;
        // Here the last rule wins, unlike error.
        if (a.content)
            plan.content = a.content;
    }
    return plan;
}

} // namespace sim::sysfs
