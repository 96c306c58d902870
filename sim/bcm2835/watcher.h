// SPDX-License-Identifier: GPL-3.0-or-later
// Watches a GPIO block file that a program drives and turns what it sees
// into the shared trace: "gpioN/function" for a change of function,
// "gpioN/value" for each SET or CLR bit, each with its line event. See
// README.md for what sampling can and cannot see.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "gpio_block.h"
#include "trace.h"

namespace sim::bcm2835 {

// The trace's records of a register write's change to a pin (apply_write):
// "gpioN/function" or "gpioN/value" written with the function's name or the
// level, and its line event. A function change leaves the level unknown:
// the watcher's latch may hold a SET that merged with others unseen. The
// emulated board's trace (sim/pi) records the same.
struct RegisterRecord {
    TraceEvent event;
    LineEvent line;
};
RegisterRecord register_record(std::int64_t time_us, const PinChange &change);

struct WatcherOptions {
    std::chrono::microseconds period{150};
    std::optional<std::filesystem::path> trace; // also written here, as it happens
};

class Watcher {
public:
    // Starts sampling at once; the current functions and levels are the
    // starting point, so pre-fill the block first.
    Watcher(const std::filesystem::path &block_file, std::uint64_t gpio_offset, WatcherOptions options = {});
    ~Watcher();
    Watcher(const Watcher &) = delete;
    Watcher &operator=(const Watcher &) = delete;

    // Takes a last sample and stops the thread. Idempotent.
    void stop();

    // Writes a runner's record (the program's start or end) to the trace
    // file, between two samples, stamped with the time it is written.
    void mark(TraceEvent record);
    // errno of the trace file's first failed write (it ends there), or 0.
    int trace_error() const { return writer_ ? writer_->error() : 0; }

    std::vector<TraceEvent> events() const;
    std::vector<LineEvent> line_events() const;
    // Derived level of every pin: an output's is the last SET/CLR written
    // to it, any other pin's is what GPLEV held.
    std::array<bool, pin_count> levels() const;

    // Waits until `done(events)` holds or the time-out passes; says which.
    bool wait_until(const std::function<bool(const std::vector<TraceEvent> &)> &done,
                    std::chrono::milliseconds timeout) const;

private:
    void run(const std::stop_token &stop);
    void sample();

    GpioRegisters registers_;
    std::unique_ptr<TraceWriter> writer_;
    std::chrono::microseconds period_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<TraceEvent> events_;
    std::vector<LineEvent> line_events_;
    PinState state_;
    std::array<bool, pin_count> levels_{};

    std::mutex sample_mutex_; // one sampler at a time: the thread, or stop()
    std::jthread thread_;
};

} // namespace sim::bcm2835
