// SPDX-License-Identifier: GPL-3.0-or-later
#include "report.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <thread>

#include <sys/utsname.h>

#include "posix.h"

namespace bench {

namespace {

// Within a quarter of the floor: twice what two identical floors have been
// seen to differ by on this machine (13 %).
constexpr double floor_limit = 1.25;
// At least twenty times less than the shell.
constexpr double shell_limit = 0.05;
// In KiB, like the peaks it is compared with: 2 MiB.
constexpr double memory_limit_kib = 2048;

// Rounds to the given number of decimals: 0.0333 with 3 gives "0.033", and 162.7 with none gives
// "163". Text beyond 63 characters would be cut off.
std::string fixed(double v, int decimals = 0)
{
    std::array<char, 64> buf{};
    std::snprintf(buf.data(), buf.size(), "%.*f", decimals, v);
    return buf.data();
}

// Twins are skipped, so asking for a floor gives the first of the two. A kind of nullopt matches
// only entries without a class. The reference points into the vector and lasts only while that is
// not changed.
const Figures &find(const std::vector<Figures> &figures, Role role, std::optional<ClassKind> kind)
{
    const auto it = std::find_if(figures.begin(), figures.end(), [&](const Figures &f) {
        return f.entry.role == role && f.entry.kind == kind && !f.entry.twin;
    });
    if (it == figures.end())
        throw std::logic_error("no such contestant");
    return *it;
}

// Role is not asked for, because sysfs_entries marks only the second floor of each class as a
// twin. A twin of another role would make this lookup ambiguous.
const Figures &twin_of(const std::vector<Figures> &figures, ClassKind kind)
{
    const auto it = std::find_if(figures.begin(), figures.end(),
                                 [&](const Figures &f) { return f.entry.twin && f.entry.kind == kind; });
    if (it == figures.end())
        throw std::logic_error("no second floor");
    return *it;
}

// The floor of one class: the mean of its two identical floors, which
// halves what either alone adds by chance.
struct Floor {
    double interval_error_median_us = 0;
    double cpu_per_step_us = 0;
};

// Averages the two medians rather than pooling the intervals: medians of 100 and 120 us give 110
// us. Throws if either floor is missing.
Floor floor_of(const std::vector<Figures> &figures, ClassKind kind)
{
    const Figures &a = find(figures, Role::floor, kind);
    const Figures &b = twin_of(figures, kind);
    return {(a.interval_error_us.median + b.interval_error_us.median) / 2, (a.cpu_per_step_us + b.cpu_per_step_us) / 2};
}

// The same words as sysfs_entries puts in the contestants' names, so that targets and table rows
// can be matched; keep them alike.
const char *label(ClassKind kind) { return kind == ClassKind::simulated ? "simulated class" : "tmpfs class"; }

// Escapes quotes and backslashes and copies every other byte as it is, so the text passed in must
// hold no control characters.
std::string json_string(const std::string &s)
{
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + '"';
}

// The count tells the zeros that stats_of gives for no values from zeros that were measured.
std::string json_stats(const Stats &s)
{
    return "{\"median\": " + fixed(s.median, 1) + ", \"p99\": " + fixed(s.p99, 1) + ", \"max\": " + fixed(s.max, 1) +
           ", \"count\": " + std::to_string(s.count) + "}";
}

// The sleeper writes no chase, so its interval errors and drift stay at their defaults; both
// reports ask here whether to leave them out.
bool paced(const Figures &f) { return f.entry.role != Role::sleeper; }

} // namespace

std::string load_average()
{
    const auto text = sim::read_file("/proc/loadavg");
    // Stands in for the averages in the reports, so that an unreadable file does not stop the
    // bench.
    if (!text)
        return "?";
    std::string load;
    int fields = 0;
    for (const char c : *text) {
        // The count goes up on spaces only, and the third one ends the copy: "0.52 0.48 0.50 2/345
        // 6789" gives "0.52 0.48 0.50".
        if (c == ' ' && ++fields == 3)
            break;
        load += c;
    }
    return load;
}

Machine this_machine()
{
    Machine m;
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    // UTC, as the Z at the end of the format below promises.
    gmtime_r(&now, &utc);
    std::array<char, 32> date{};
    std::strftime(date.data(), date.size(), "%Y-%m-%dT%H:%M:%SZ", &utc);
    m.date = date.data();
    if (const auto cpuinfo = sim::read_file("/proc/cpuinfo")) {
        const auto at = cpuinfo->find("model name");
        // When the name was not found, the search starts at npos and finds nothing either, so both
        // results can be checked together below.
        const auto colon = cpuinfo->find(": ", at);
        // Takes the first processor's name only: the text after ": " up to the end of its line.
        // Without such a line the name stays empty.
        if (at != std::string::npos && colon != std::string::npos)
            m.cpu = cpuinfo->substr(colon + 2, cpuinfo->find('\n', colon) - colon - 2);
    }
    // The library may give 0 here when it cannot tell.
    m.cores = std::thread::hardware_concurrency();
    utsname u{};
    uname(&u);
    m.kernel = std::string(u.sysname) + ' ' + u.release + ' ' + u.machine;
    m.load_before = load_average();
    return m;
}

// Every value is judged against an upper limit, and the order here is the order in both reports.
// Call it after sigint_rounds, or the SIGINT targets are left out. A missing contestant throws.
std::vector<Target> targets(const std::vector<Figures> &figures)
{
    std::vector<Target> out;
    // A divisor that is not above zero gives 0 instead of an infinity or NaN, neither of which
    // JSON can hold as a number.
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
    for (const ClassKind kind : {ClassKind::simulated, ClassKind::tmpfs}) {
        const Figures &p = find(figures, Role::program, kind);
        // The first floor alone, needed for SIGINT: its twin takes no part in those rounds. The
        // other ratios use the mean of the two.
        const Figures &f = find(figures, Role::floor, kind);
        const Floor both = floor_of(figures, kind);
        const Figures &sh = find(figures, Role::shell, kind);
        const std::string where = std::string(", ") + label(kind);
        out.push_back({"relay_sysfs interval error median / floor's" + where,
                       ratio(p.interval_error_us.median, both.interval_error_median_us), floor_limit, "x"});
        out.push_back({"relay_sysfs CPU per step / floor's" + where, ratio(p.cpu_per_step_us, both.cpu_per_step_us),
                       floor_limit, "x"});
        // The one ratio here not taken to the floor: 30 us against the shell's 900 us gives 0.033,
        // within the limit of 0.05.
        out.push_back({"relay_sysfs CPU per step / shell's" + where, ratio(p.cpu_per_step_us, sh.cpu_per_step_us),
                       shell_limit, "x"});
        if (p.exit_us && f.exit_us)
            out.push_back({"relay_sysfs SIGINT to exit median / floor's" + where,
                           ratio(p.exit_us->median, f.exit_us->median), floor_limit, "x"});
    }
    // relay_bcm2835 runs on no sysfs class, hence nullopt; the sleeper has none either, and the
    // role tells them apart.
    const Figures &bcm = find(figures, Role::program, std::nullopt);
    const Floor tmpfs_floor = floor_of(figures, ClassKind::tmpfs);
    out.push_back({"relay_bcm2835 interval error median / floor's, tmpfs class",
                   ratio(bcm.interval_error_us.median, tmpfs_floor.interval_error_median_us), floor_limit, "x"});
    // relay_bcm2835 steps every 500 ms, but its CPU time is already divided by its own steps in
    // the window, so the costs compare step for step.
    out.push_back({"relay_bcm2835 CPU per step / floor's, tmpfs class",
                   ratio(bcm.cpu_per_step_us, tmpfs_floor.cpu_per_step_us), floor_limit, "x"});
    const Figures &sim_program = find(figures, Role::program, ClassKind::simulated);
    const Figures &tmpfs_program = find(figures, Role::program, ClassKind::tmpfs);
    // One target covers both classes, so the larger of the two peaks has to keep to the limit.
    out.push_back({"relay_sysfs peak memory",
                   static_cast<double>(std::max(sim_program.peak_kib, tmpfs_program.peak_kib)), memory_limit_kib,
                   "KiB"});
    out.push_back({"relay_bcm2835 peak memory", static_cast<double>(bcm.peak_kib), memory_limit_kib, "KiB"});
    return out;
}

// Expects targets made from these same figures. The lookups for the floor and shell comparisons
// can throw after part of the text is out, so the stream should be one that can be thrown away.
void write_markdown(std::ostream &md, const Machine &m, const std::vector<Figures> &figures,
                    const std::vector<Target> &targets, int rounds)
{
    md << "# Benchmark results\n\n"
       << "Date " << m.date << "; " << m.cpu << ", " << m.cores << " cores; " << m.kernel << ".\n"
       << "Load average (1, 5, 15 min) " << m.load_before << " at the start, " << m.load_after
       << " at the end: other work shared the machine.\n\n"
       << "Every contestant ran at the same time, each sysfs one on a class of its own. Pacing, CPU and memory come "
          "from one long chase; CPU is each contestant's time on the CPU, children included, over the same "
          "sixteen-second window. SIGINT figures come from "
       << rounds << " rounds in which all contestants with a handler started together.\n\n"
       << "| contestant | nominal step | interval error median / p99 / max (us) | behind schedule after N steps "
          "(us) | behind schedule per step (us) | CPU per step (us) | steps in window | peak memory (KiB) | SIGINT to "
          "exit "
          "median / max (us) | SIGINT to first unexport median / max (us) |\n"
       << "|---|---|---|---|---|---|---|---|---|---|\n";
    for (const Figures &f : figures) {
        md << "| " << f.entry.name << " | ";
        // Both branches must fill the same four columns, from the nominal step to the lateness per
        // step, or the rest of the row shifts against the header.
        if (paced(f))
            md << fixed(static_cast<double>(f.entry.nominal_us) / 1000.0) << " ms | "
               << fixed(f.interval_error_us.median) << " / " << fixed(f.interval_error_us.p99) << " / "
               << fixed(f.interval_error_us.max) << " | " << fixed(f.drift.total_us) << " after " << f.drift.steps
               << " | " << fixed(f.drift.per_step_us) << " | ";
        else
            md << "1000 ms (wake-ups) | - | - | - | ";
        md << fixed(f.cpu_per_step_us, 1) << " | " << f.window_steps << " | " << f.peak_kib << " | ";
        // Set by sigint_rounds only for contestants with a class that are not twins; the second
        // floor, relay_bcm2835 and the sleeper get a dash.
        if (f.exit_us)
            md << fixed(f.exit_us->median) << " / " << fixed(f.exit_us->max);
        else
            md << "-";
        md << " | ";
        // Needs a trace of the class to find the unexport in, so a contestant can have an exit
        // time and still a dash here.
        if (f.unexport_us)
            md << fixed(f.unexport_us->median) << " / " << fixed(f.unexport_us->max);
        else
            md << "-";
        md << " |\n";
    }
    md << "\nInterval error: each interval between consecutive chase writes less the nominal step. Behind schedule: "
          "the last write's lateness against the first write plus whole steps; per step, the median slope between "
          "every two writes, which one write seen late does not tilt. "
          "Write times come from the simulated class's trace, from the register watcher's trace (relay_bcm2835, "
          "to 50 us), or on the tmpfs class from the arrival of each chase line, printed just before its write. "
          "The sleeper only sleeps a second at a time: its CPU per step is the cost of one bare wake-up.\n\n"
          "Two identical floors side by side (floor B / floor):";
    // Identical programs should come out near 1.00x, so the distance from 1 shows how much chance
    // there is in the other ratios: 110 us against 100 us prints 1.10x. The punctuation relies on
    // the tmpfs class coming last.
    for (const ClassKind kind : {ClassKind::simulated, ClassKind::tmpfs}) {
        const Figures &f = find(figures, Role::floor, kind);
        const Figures &b = twin_of(figures, kind);
        md << ' ' << label(kind) << " CPU " << fixed(b.cpu_per_step_us / f.cpu_per_step_us, 2) << "x, interval error "
           << fixed(b.interval_error_us.median / f.interval_error_us.median, 2) << "x"
           << (kind == ClassKind::simulated ? ";" : ".\n");
    }
    md << "\nThe floor's own CPU per step against the shell's (mean of the two floors):";
    // Shows how much of the shell limit the bare system calls use up: at 0.030x, a program has
    // 0.020 left for its own work under a limit of 0.05.
    for (const ClassKind kind : {ClassKind::simulated, ClassKind::tmpfs})
        md << ' ' << label(kind) << ' '
           << fixed(floor_of(figures, kind).cpu_per_step_us / find(figures, Role::shell, kind).cpu_per_step_us, 3)
           << 'x' << (kind == ClassKind::simulated ? ";" : ".\n");
    md << "\n## Targets\n\nRatios to the floor (the system calls of a step, nothing else; the mean of the two "
          "identical floors, except for SIGINT, where one floor runs) and to the shell of the same run.\n\n| target | "
          "value | limit | |\n|---|---|---|---|\n";
    for (const Target &t : targets) {
        // Ratios need the decimals to be told from their limits; memory is in whole KiB.
        const int decimals = t.unit == "x" ? 3 : 0;
        md << "| " << t.what << " | " << fixed(t.value, decimals) << ' ' << t.unit << " | " << fixed(t.limit, decimals)
           << ' ' << t.unit << " | ";
        // Judged on the unrounded value: a ratio of 1.2503 prints as 1.250 beside a limit of 1.250
        // and is still missed, by 0.000 x.
        if (t.met())
            md << "met";
        else
            md << "missed by " << fixed(t.value - t.limit, decimals) << ' ' << t.unit << " (see bench/README.md)";
        md << " |\n";
    }
}

// A figure that a contestant does not have is left out rather than written as null, so readers
// must test for the key.
void write_json(std::ostream &js, const Machine &m, const std::vector<Figures> &figures,
                const std::vector<Target> &targets)
{
    js << "{\n  \"date\": " << json_string(m.date) << ",\n  \"machine\": {\"cpu\": " << json_string(m.cpu)
       << ", \"cores\": " << m.cores << ", \"kernel\": " << json_string(m.kernel)
       << ", \"load_before\": " << json_string(m.load_before) << ", \"load_after\": " << json_string(m.load_after)
       << "},\n  \"contestants\": [\n";
    // Goes by index because JSON allows no comma after the last element, which the end of the loop
    // has to recognise.
    for (std::size_t i = 0; i < figures.size(); ++i) {
        const Figures &f = figures[i];
        js << "    {\"name\": " << json_string(f.entry.name) << ", \"nominal_step_us\": " << f.entry.nominal_us;
        // Each optional group brings its own leading comma, so any of them can be absent and the
        // object stays well formed.
        if (paced(f))
            js << ", \"interval_error_us\": " << json_stats(f.interval_error_us)
               << ", \"behind_schedule_us\": " << fixed(f.drift.total_us, 1)
               << ", \"behind_schedule_steps\": " << f.drift.steps
               << ", \"behind_schedule_per_step_us\": " << fixed(f.drift.per_step_us, 1)
               << ", \"step_source\": " << json_string(f.step_source);
        // Two decimals here against one in the Markdown table, so the two files can differ in the
        // last digit.
        js << ", \"cpu_per_step_us\": " << fixed(f.cpu_per_step_us, 2) << ", \"window_steps\": " << f.window_steps
           << ", \"peak_rss_kib\": " << f.peak_kib;
        if (f.exit_us)
            js << ", \"sigint_to_exit_us\": " << json_stats(*f.exit_us);
        if (f.unexport_us)
            js << ", \"sigint_to_first_unexport_us\": " << json_stats(*f.unexport_us);
        js << '}' << (i + 1 < figures.size() ? "," : "") << '\n';
    }
    js << "  ],\n  \"targets\": [\n";
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const Target &t = targets[i];
        // Three decimals whatever the unit, so a peak of 1504 KiB reads 1504.000. Whether it is
        // met comes from the unrounded value, as in the Markdown.
        js << "    {\"what\": " << json_string(t.what) << ", \"value\": " << fixed(t.value, 3)
           << ", \"limit\": " << fixed(t.limit, 3) << ", \"unit\": " << json_string(t.unit)
           << ", \"met\": " << (t.met() ? "true" : "false") << '}' << (i + 1 < targets.size() ? "," : "") << '\n';
    }
    js << "  ]\n}\n";
}

} // namespace bench
