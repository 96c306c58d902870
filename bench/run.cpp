// SPDX-License-Identifier: GPL-3.0-or-later
#include "run.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <list>
#include <stdexcept>
#include <thread>

#include "trace.h"

namespace bench {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t second_us = 1'000'000;
// How long a contestant may take to come to its chase.
constexpr std::chrono::seconds start_limit{30};
constexpr std::chrono::milliseconds poll_period{20};

void sleep_until_us(std::int64_t when)
{
    const std::int64_t left = when - sim::monotonic_us();
    if (left > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(left));
}

std::vector<std::int64_t> up_to(std::vector<std::int64_t> times, std::int64_t end)
{
    std::erase_if(times, [&](std::int64_t t) { return t > end; });
    return times;
}

std::vector<std::int64_t> bcm2835_writes(const fs::path &trace)
{
    std::error_code ec;
    if (!fs::exists(trace, ec))
        return {};
    return bcm2835_chase_writes(sim::read_trace(trace));
}

// The pacing figures of one contestant from its chase writes up to `end`.
void pacing(Figures &f, std::vector<std::int64_t> times, std::int64_t from, std::int64_t end)
{
    times = up_to(std::move(times), end);
    f.interval_error_us = interval_errors(times, f.entry.nominal_us);
    f.drift = schedule_drift(times, f.entry.nominal_us);
    f.window_steps = count_within(times, from, end);
}

// `at`, moved by at most a fifth of a step so that it falls no nearer than
// that to a write of a chaser that last wrote at `last` every `step`: a
// window edge next to a write would count that step in or out by chance.
// The window is a whole number of such steps long, so both edges are clear.
std::int64_t clear_of(std::int64_t at, std::int64_t last, std::int64_t step)
{
    const std::int64_t margin = step / 5;
    const std::int64_t phase = ((at - last) % step + step) % step;
    if (phase < margin)
        return at + margin - phase;
    if (phase > step - margin)
        return at - (phase - (step - margin));
    return at;
}

std::vector<std::int64_t> read_all(const std::vector<const CpuClock *> &clocks)
{
    std::vector<std::int64_t> ns;
    for (const CpuClock *clock : clocks)
        ns.push_back(clock->ns());
    return ns;
}

double per_step_us(std::int64_t ns, int steps) { return steps > 0 ? static_cast<double>(ns) / 1000.0 / steps : 0; }

} // namespace

std::vector<Entry> sysfs_entries(const Paths &paths)
{
    std::vector<Entry> entries;
    for (const auto &[kind, label] :
         {std::pair{ClassKind::simulated, "simulated class"}, {ClassKind::tmpfs, "tmpfs class"}}) {
        const std::string where = std::string(", ") + label;
        entries.push_back({"relay_sysfs" + where, Role::program, kind, {paths.sysfs}});
        entries.push_back({"floor" + where, Role::floor, kind, {paths.floor}});
        entries.push_back({"floor B" + where, Role::floor, kind, {paths.floor}, second_us, true});
        entries.push_back({"shell" + where, Role::shell, kind, {"/bin/sh", paths.baseline}});
    }
    return entries;
}

namespace {

// The CPU time each clock took over the common window, and its true edges.
struct Window {
    std::int64_t t0 = 0;
    std::int64_t t1 = 0;
    std::vector<std::int64_t> cpu_ns;
};

Entry bcm2835_entry(const Paths &paths, const fs::path &trace)
{
    return {"relay_bcm2835",
            Role::program,
            std::nullopt,
            {paths.bcm2835_sim, "run", "--trace", trace.string(), "--period-us", "50", "--", paths.bcm2835},
            500'000};
}

// Waits for every sysfs contestant's second chase step; the latest of them.
std::int64_t second_steps(std::list<Contestant> &sysfs, const std::vector<Entry> &entries)
{
    std::int64_t second_step = 0;
    auto entry = entries.begin();
    for (Contestant &c : sysfs) {
        const auto lines = c.wait_chase_lines(2, start_limit);
        if (!lines)
            throw std::runtime_error(entry->name + ": no chase after " + std::to_string(start_limit.count()) + " s");
        second_step = std::max(second_step, (*lines)[1]);
        ++entry;
    }
    return second_step;
}

// Waits for relay_bcm2835's chase under its runner; its process.
pid_t bcm2835_chasing(const Contestant &runner, const fs::path &trace)
{
    const auto deadline = std::chrono::steady_clock::now() + start_limit;
    while (bcm2835_writes(trace).size() < 2) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("relay_bcm2835: the chase did not come (see " + trace.string() + ")");
        std::this_thread::sleep_for(poll_period);
    }
    const auto bcm = find_descendant(runner.pid(), "relay_bcm2835");
    if (!bcm)
        throw std::runtime_error("relay_bcm2835: no such process under bcm2835-sim");
    return *bcm;
}

// Each clock read at both edges of the window from `from`, `window_us` long.
Window measure_window(const std::vector<const CpuClock *> &clocks, std::int64_t from, std::int64_t window_us)
{
    Window w;
    sleep_until_us(from);
    const std::vector<std::int64_t> cpu_from = read_all(clocks);
    w.t0 = sim::monotonic_us();
    sleep_until_us(from + window_us);
    const std::vector<std::int64_t> cpu_to = read_all(clocks);
    w.t1 = sim::monotonic_us();
    for (std::size_t i = 0; i < clocks.size(); ++i)
        w.cpu_ns.push_back(cpu_to[i] - cpu_from[i]);
    return w;
}

// Pacing and CPU of the sysfs contestants, into figures that hold their peaks.
void sysfs_figures(std::vector<Figures> &figures, const std::vector<Entry> &entries, std::list<Contestant> &sysfs,
                   const std::list<GpioClass> &classes, const Window &w)
{
    std::size_t i = 0;
    auto cls = classes.begin();
    for (Contestant &c : sysfs) {
        Figures &f = figures[i];
        f.entry = entries[i];
        const auto trace = cls->trace();
        f.step_source = trace ? "trace of the simulated class" : "arrival of the chase lines";
        pacing(f, trace ? chase_writes(*trace) : c.chase_lines(), w.t0, w.t1);
        f.cpu_per_step_us = per_step_us(w.cpu_ns[i], f.window_steps);
        ++i;
        ++cls;
    }
}

Figures bcm2835_figures(const Entry &entry, const fs::path &trace, const Window &w, std::size_t clock,
                        std::int64_t peak_kib)
{
    Figures b;
    b.entry = entry;
    b.step_source = "trace of the register watcher (sampling every 50 us)";
    pacing(b, bcm2835_writes(trace), w.t0, w.t1);
    b.cpu_per_step_us = per_step_us(w.cpu_ns[clock], b.window_steps);
    b.peak_kib = peak_kib;
    return b;
}

// The sleeper prints nothing: its wake-ups are due a whole number of seconds
// after its start, which the window's edges are well clear of.
Figures sleeper_figures(const Entry &entry, std::int64_t start, const Window &w, std::size_t clock,
                        std::int64_t peak_kib)
{
    Figures s;
    s.entry = entry;
    s.step_source = "-";
    for (std::int64_t due = start + second_us; due <= w.t1; due += second_us)
        s.window_steps += due >= w.t0 ? 1 : 0;
    s.cpu_per_step_us = per_step_us(w.cpu_ns[clock], s.window_steps);
    s.peak_kib = peak_kib;
    return s;
}

} // namespace

std::vector<Figures> long_run(const Paths &paths, const fs::path &scratch)
{
    const std::vector<Entry> entries = sysfs_entries(paths);
    const fs::path bcm_trace = scratch / "bcm2835.trace";
    const Entry bcm_entry = bcm2835_entry(paths, bcm_trace);
    const Entry sleeper_entry{"sleeper", Role::sleeper, std::nullopt, {paths.sleeper}};

    // Classes first, so that every program is gone before its class is.
    std::list<GpioClass> classes;
    std::list<Contestant> sysfs;
    for (const Entry &e : entries) {
        classes.emplace_back(*e.kind);
        sysfs.emplace_back(e.argv, classes.back().dir());
    }
    Contestant bcm_runner(bcm_entry.argv, std::nullopt);
    Contestant sleeper(sleeper_entry.argv, std::nullopt);
    const std::int64_t sleeper_start = sim::monotonic_us();

    const std::int64_t second_step = second_steps(sysfs, entries);
    const pid_t bcm = bcm2835_chasing(bcm_runner, bcm_trace);
    const CpuClock bcm_cpu(bcm);

    // The common window: from the middle of the pause after every sysfs
    // contestant's second step, sixteen seconds.
    const std::int64_t window_us = (window_end_step - 2) * second_us;
    const std::int64_t from =
        clear_of(second_step + second_us / 2, bcm2835_writes(bcm_trace).back(), bcm_entry.nominal_us);
    // Every sysfs contestant's clock in order, then relay_bcm2835's, then the
    // sleeper's.
    std::vector<const CpuClock *> clocks;
    for (const Contestant &c : sysfs)
        clocks.push_back(&c.cpu());
    clocks.push_back(&bcm_cpu);
    clocks.push_back(&sleeper.cpu());
    const Window window = measure_window(clocks, from, window_us);

    std::vector<Figures> figures;
    for (const Contestant &c : sysfs) {
        Figures f;
        f.peak_kib = peak_resident_kib(c.pid());
        figures.push_back(f);
    }
    const std::int64_t bcm_peak = peak_resident_kib(bcm);
    const std::int64_t sleeper_peak = peak_resident_kib(sleeper.pid());
    for (Contestant &c : sysfs) {
        c.interrupt_group();
        c.wait();
    }
    kill(bcm, SIGINT);
    bcm_runner.wait();

    sysfs_figures(figures, entries, sysfs, classes, window);
    figures.push_back(bcm2835_figures(bcm_entry, bcm_trace, window, sysfs.size(), bcm_peak));
    figures.push_back(sleeper_figures(sleeper_entry, sleeper_start, window, sysfs.size() + 1, sleeper_peak));
    return figures;
}

void sigint_rounds(std::vector<Figures> &figures, int rounds, std::mt19937_64 &random)
{
    struct Subject {
        std::size_t figure = 0;
        std::vector<double> to_exit;
        std::vector<double> to_unexport;
    };
    std::vector<Subject> subjects;
    for (std::size_t i = 0; i < figures.size(); ++i) {
        const Entry &e = figures[i].entry;
        if (e.kind && !e.twin)
            subjects.push_back({i, {}, {}});
    }
    std::uniform_int_distribution<std::int64_t> moment(0, second_us - 1000);
    for (int round = 0; round < rounds; ++round) {
        std::list<GpioClass> classes;
        std::list<Contestant> running;
        for (const Subject &s : subjects) {
            classes.emplace_back(*figures[s.figure].entry.kind);
            running.emplace_back(figures[s.figure].entry.argv, classes.back().dir());
        }
        struct Shot {
            Subject *subject;
            GpioClass *gpio_class;
            Contestant *contestant;
            std::int64_t at;
        };
        std::vector<Shot> shots;
        auto cls = classes.begin();
        auto subject = subjects.begin();
        for (Contestant &c : running) {
            const auto first = c.wait_chase_lines(1, start_limit);
            if (!first)
                throw std::runtime_error(figures[subject->figure].entry.name + ": no chase after " +
                                         std::to_string(start_limit.count()) + " s");
            shots.push_back({&*subject, &*cls, &c, first->front() + moment(random)});
            ++cls;
            ++subject;
        }
        std::sort(shots.begin(), shots.end(), [](const Shot &a, const Shot &b) { return a.at < b.at; });
        for (const Shot &shot : shots) {
            sleep_until_us(shot.at);
            const std::int64_t sent = sim::monotonic_us();
            shot.contestant->interrupt_group();
            shot.contestant->wait();
            shot.subject->to_exit.push_back(static_cast<double>(sim::monotonic_us() - sent));
            const auto trace = shot.gpio_class->trace();
            if (!trace)
                continue;
            const auto unexport = std::find_if(trace->begin(), trace->end(), [&](const sim::TraceEvent &e) {
                return e.file == "unexport" && e.time_us >= sent;
            });
            if (unexport != trace->end())
                shot.subject->to_unexport.push_back(static_cast<double>(unexport->time_us - sent));
        }
    }
    for (const Subject &s : subjects) {
        figures[s.figure].exit_us = stats_of(s.to_exit);
        if (!s.to_unexport.empty())
            figures[s.figure].unexport_us = stats_of(s.to_unexport);
    }
}

} // namespace bench
