// SPDX-License-Identifier: GPL-3.0-or-later
#include "measure.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace bench {

// Takes a copy because it sorts. Empty input gives a default Stats.
Stats stats_of(std::vector<double> values)
{
    Stats s;
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    // Nearest rank, counted from 1: 150 values give ceil(148.5) = 149, hence index 148. With fewer
    // than 100 values the rank is n, so p99 equals the maximum.
    const auto rank = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(n)));
    s.count = n;
    s.median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    s.p99 = values[std::clamp<std::size_t>(rank, 1, n) - 1];
    s.max = values.back();
    return s;
}

// Errors keep their sign: times 0, 1000, 2010, 2990 at a nominal 1000 give 0, 10 and -20. The
// maximum is therefore the longest overrun, not the largest deviation.
Stats interval_errors(const std::vector<std::int64_t> &times, std::int64_t nominal_us)
{
    std::vector<double> errors;
    for (std::size_t i = 1; i < times.size(); ++i)
        errors.push_back(static_cast<double>(times[i] - times[i - 1] - nominal_us));
    return stats_of(errors);
}

// Times 0, 1010, 2020 at a nominal 1000 give a total of 20 over 2 steps and 10 per step. The total
// rests on the first and last stamps alone; the per-step figure is the median slope over all
// pairs, which a few late stamps hardly move. The number of pairs grows with the square of the
// count: 1000 times make 499500.
Drift schedule_drift(const std::vector<std::int64_t> &times, std::int64_t nominal_us)
{
    Drift d;
    if (times.size() < 2)
        return d;
    d.steps = times.size() - 1;
    const std::int64_t due = times.front() + static_cast<std::int64_t>(d.steps) * nominal_us;
    d.total_us = static_cast<double>(times.back() - due);
    std::vector<double> slopes;
    for (std::size_t i = 0; i < times.size(); ++i)
        for (std::size_t j = i + 1; j < times.size(); ++j)
            slopes.push_back(static_cast<double>(times[j] - times[i]) / static_cast<double>(j - i) -
                             static_cast<double>(nominal_us));
    d.per_step_us = stats_of(std::move(slopes)).median;
    return d;
}

// Both ends of the range count.
int count_within(const std::vector<std::int64_t> &times, std::int64_t from, std::int64_t to)
{
    return static_cast<int>(
        std::count_if(times.begin(), times.end(), [&](std::int64_t t) { return t >= from && t <= to; }));
}

std::vector<std::int64_t> chase_writes(const std::vector<sim::TraceEvent> &trace)
{
    std::vector<std::int64_t> times;
    bool chasing = false;
    for (const sim::TraceEvent &e : trace) {
        if (e.op != "write" || !e.file.ends_with("/value") || e.result < 0)
            continue;
        // Set-up writes of "1" are skipped until the first 0, which starts the chase; from then on
        // both levels count. Values 1, 1, 0, 0, 1 yield the last three times.
        chasing = chasing || e.data.starts_with('0');
        if (chasing)
            times.push_back(e.time_us);
    }
    return times;
}

std::vector<std::int64_t> bcm2835_chase_writes(const std::vector<sim::TraceEvent> &trace)
{
    std::vector<std::int64_t> times;
    bool chasing = false;
    for (const sim::TraceEvent &e : trace) {
        if (e.op != "write" || !e.file.ends_with("/value"))
            continue;
        // Here only a 0 on gpio5 starts the chase, so earlier zeros on other lines are left out.
        // Unlike chase_writes, failed writes count too.
        chasing = chasing || (e.file == "gpio5/value" && e.data == "0");
        if (chasing)
            times.push_back(e.time_us);
    }
    return times;
}

CpuClock::CpuClock(pid_t pid)
{
    perf_event_attr attr{};
    attr.size = sizeof attr;
    attr.type = PERF_TYPE_SOFTWARE;
    attr.config = PERF_COUNT_SW_TASK_CLOCK;
    attr.inherit = 1;
    // Follows pid on whichever CPU it runs; inherit adds the children it creates from now on.
    const long fd = syscall(SYS_perf_event_open, &attr, pid, -1, -1, PERF_FLAG_FD_CLOEXEC);
    if (fd < 0)
        sim::fail("perf_event_open task-clock of " + std::to_string(pid));
    fd_.reset(static_cast<int>(fd));
}

std::int64_t CpuClock::ns() const
{
    std::uint64_t count = 0;
    // With no read_format set, a read yields one 64-bit count, in nanoseconds for the task clock.
    if (::read(fd_.get(), &count, sizeof count) != static_cast<ssize_t>(sizeof count))
        sim::fail("read task-clock");
    return static_cast<std::int64_t>(count);
}

std::int64_t peak_resident_kib(pid_t pid)
{
    const auto status = sim::read_file("/proc/" + std::to_string(pid) + "/status");
    if (!status)
        return -1;
    // The newline ties the match to the start of a line, and the 7 below is the length of this
    // key. strtoll skips the blanks and stops at the unit.
    const auto at = status->find("\nVmHWM:");
    if (at == std::string::npos)
        return -1;
    return std::strtoll(status->c_str() + at + 7, nullptr, 10);
}

} // namespace bench
