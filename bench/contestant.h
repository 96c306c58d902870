// SPDX-License-Identifier: GPL-3.0-or-later
// Running the contestants side by side: each sysfs contestant gets a GPIO
// class of its own, bound at /sys/class/gpio in a mount namespace of its
// own, so that all of them chase at once without seeing one another.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "launch.h"
#include "measure.h"
#include "posix.h"
#include "sysfs_sim.h"

namespace bench {

// The simulated class (FUSE, traced), or plain files on a tmpfs, which cost
// about what the kernel's own in-memory class files cost and show a program
// without the simulator's round trips.
enum class ClassKind { simulated, tmpfs };

// One contestant's class, for the length of its run. The bench must be in a
// private mount namespace already.
class GpioClass {
public:
    explicit GpioClass(ClassKind kind);
    ~GpioClass();
    GpioClass(const GpioClass &) = delete;
    GpioClass &operator=(const GpioClass &) = delete;

    // What the contestant sees at /sys/class/gpio.
    const std::filesystem::path &dir() const { return dir_; }
    // The simulator's trace; nothing on a tmpfs.
    std::optional<std::vector<sim::TraceEvent>> trace() const;

private:
    std::optional<sim::TempDir> tmpfs_;
    std::optional<sim::sysfs::Simulator> simulator_;
    std::filesystem::path dir_;
};

// A started program in a process group of its own, so that SIGINT can go to
// the group as a terminal's Ctrl-C does; killed (its group) and reaped on
// destruction, and killed with the bench.
// Its standard output is read as it comes, each chase line ("Write ...")
// stamped with its arrival time; its CPU time is counted from the start.
class Contestant {
public:
    // `gpio_class`: bound at /sys/class/gpio in the program's own mount
    // namespace; nothing: the bench's namespace as it is.
    Contestant(const std::vector<std::string> &argv, const std::optional<std::filesystem::path> &gpio_class);
    ~Contestant();
    Contestant(const Contestant &) = delete;
    Contestant &operator=(const Contestant &) = delete;

    pid_t pid() const;
    const CpuClock &cpu() const { return *cpu_; }
    void interrupt_group() const;
    // Blocks until the program has ended; its wait status.
    int wait();

    // Arrival times of the chase lines once there are `count` of them.
    std::optional<std::vector<std::int64_t>> wait_chase_lines(std::size_t count, std::chrono::milliseconds timeout);
    std::vector<std::int64_t> chase_lines();

private:
    void read_lines(sim::UniqueFd out);

    std::optional<sim::Launched> launched_;
    bool reaped_ = false;
    std::optional<CpuClock> cpu_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::int64_t> chase_lines_;
    bool closed_ = false;
    std::thread reader_;
};

// The first process named `comm` below `ancestor`.
std::optional<pid_t> find_descendant(pid_t ancestor, const std::string &comm);

} // namespace bench
