// SPDX-License-Identifier: GPL-3.0-or-later
// What the bench reads off a contestant: the times of its chase writes and
// what they say about its pacing, its time on the CPU, its peak memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include <sys/types.h>

#include "posix.h"
#include "trace.h"

namespace bench {

struct Stats {
    double median = 0;
    double p99 = 0;
    double max = 0;
    std::size_t count = 0;
};

// Median, nearest-rank 99th percentile and maximum; all zero for no values.
Stats stats_of(std::vector<double> values);

// Each interval between consecutive writes less the nominal step, in us.
Stats interval_errors(const std::vector<std::int64_t> &times, std::int64_t nominal_us);

// How far the writes have fallen behind the schedule that the first write
// sets (write k due k nominal steps after it): the lateness of the last
// write, and the rate at which it grows, as the median of the slopes between
// every pair of writes (so that one write seen late, as a chase line read
// under load can be, does not tilt it).
struct Drift {
    double total_us = 0;
    double per_step_us = 0;
    std::size_t steps = 0;
};
Drift schedule_drift(const std::vector<std::int64_t> &times, std::int64_t nominal_us);

// How many of `times` fall within [from, to].
int count_within(const std::vector<std::int64_t> &times, std::int64_t from, std::int64_t to);

// Times of the chase's level writes in a trace of a sysfs class: every
// successful write to a value file from the first write of a 0 on.
std::vector<std::int64_t> chase_writes(const std::vector<sim::TraceEvent> &trace);

// The same from the register watcher's trace of relay_bcm2835 (its chase
// starts with line 5 going low).
std::vector<std::int64_t> bcm2835_chase_writes(const std::vector<sim::TraceEvent> &trace);

// The time on the CPU of a process and of every descendant it starts after
// this is made (a task-clock perf counter that children inherit); exited
// children's time stays in the count.
class CpuClock {
public:
    explicit CpuClock(pid_t pid);
    std::int64_t ns() const;

private:
    sim::UniqueFd fd_;
};

// VmHWM of a live process, in KiB; -1 when it cannot be read.
std::int64_t peak_resident_kib(pid_t pid);

} // namespace bench
