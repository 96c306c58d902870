// SPDX-License-Identifier: GPL-3.0-or-later
#include "watcher.h"

#include <string>
#include <utility>

namespace sim::bcm2835 {

TraceEvent register_event(std::int64_t time_us, unsigned pin, std::string_view what, std::string_view data)
{
    TraceEvent e;
    e.time_us = time_us;
    e.file = "gpio" + std::to_string(pin) + '/' + std::string(what);
    e.op = "write";
    e.data = std::string(data);
    return e;
}

Watcher::Watcher(const std::filesystem::path &block_file, std::uint64_t gpio_offset, WatcherOptions options)
    : registers_(block_file, gpio_offset), period_(options.period)
{
    if (options.trace)
        writer_ = std::make_unique<TraceWriter>(*options.trace, TraceHeader{"bcm2835", true});
    // Trigger words left in the file are not writes of the program.
    for (std::size_t i = 0; i < 2; ++i) {
        registers_.take(reg::gpset0 + i);
        registers_.take(reg::gpclr0 + i);
    }
    functions_ = registers_.functions();
    for (unsigned pin = 0; pin < pin_count; ++pin)
        latch_[pin] = levels_[pin] = registers_.level(pin);
    thread_ = std::jthread([this](const std::stop_token &stop) { run(stop); });
}

Watcher::~Watcher() { stop(); }

void Watcher::stop()
{
    if (!thread_.joinable())
        return;
    thread_.request_stop();
    thread_.join();
    sample();
}

void Watcher::run(const std::stop_token &stop)
{
    // A stop ends the pause at once, however long the period.
    std::mutex pause;
    std::condition_variable_any wake;
    while (!stop.stop_requested()) {
        sample();
        std::unique_lock lock(pause);
        wake.wait_for(lock, stop, period_, [] { return false; });
    }
}

void Watcher::sample()
{
    const std::lock_guard sampling(sample_mutex_);
    const std::int64_t now = monotonic_us();
    // Triggers first, functions after: the program selects a function
    // before it writes the level, so a SET seen here is never seen ahead of
    // the function change that preceded it.
    std::array<std::uint32_t, 2> set{};
    std::array<std::uint32_t, 2> clr{};
    for (std::size_t i = 0; i < 2; ++i) {
        set[i] = registers_.take(reg::gpset0 + i);
        clr[i] = registers_.take(reg::gpclr0 + i);
    }
    const auto functions = registers_.functions();

    std::vector<std::pair<TraceEvent, LineEvent>> fresh;
    const std::lock_guard lock(mutex_);
    for (unsigned pin = 0; pin < pin_count; ++pin) {
        if (functions[pin] == functions_[pin])
            continue;
        functions_[pin] = functions[pin];
        // Under "function", not "direction": in the trace format a sysfs
        // "out" drives the line low, while here the level is whatever the
        // latch holds. The event leaves the level unknown: the latch may
        // hold a SET that merged with others unseen.
        fresh.emplace_back(
            register_event(now, pin, "function", function_name(functions[pin])),
            LineEvent{now, static_cast<int>(pin), std::nullopt, std::string(function_name(functions[pin]))});
    }
    const auto triggers = [&](const std::array<std::uint32_t, 2> &words, bool level) {
        for (unsigned pin = 0; pin < pin_count; ++pin) {
            if (((words[pin / 32] >> (pin % 32)) & 1U) == 0)
                continue;
            latch_[pin] = level;
            fresh.emplace_back(register_event(now, pin, "value", level ? "1" : "0"),
                               LineEvent{now, static_cast<int>(pin), level ? 1 : 0, "-"});
        }
    };
    // Within one sample the order of a SET and a CLR of the same pin is
    // lost; SET first matches a set-up followed by the first low write.
    triggers(set, true);
    triggers(clr, false);

    for (unsigned pin = 0; pin < pin_count; ++pin) {
        const bool level = functions_[pin] == Function::output ? latch_[pin] : registers_.level(pin);
        if (functions_[pin] == Function::output && registers_.level(pin) != level)
            registers_.set_level(pin, level);
        levels_[pin] = level;
    }
    if (fresh.empty())
        return;
    for (auto &[event, line] : fresh) {
        if (writer_) {
            writer_->write(event);
            writer_->write(line);
        }
        events_.push_back(std::move(event));
        line_events_.push_back(std::move(line));
    }
    changed_.notify_all();
}

void Watcher::mark(TraceEvent record)
{
    const std::lock_guard sampling(sample_mutex_);
    record.time_us = monotonic_us(); // in order with the records of other threads
    if (writer_)
        writer_->write(record);
}

std::vector<TraceEvent> Watcher::events() const
{
    const std::lock_guard lock(mutex_);
    return events_;
}

std::vector<LineEvent> Watcher::line_events() const
{
    const std::lock_guard lock(mutex_);
    return line_events_;
}

std::array<bool, pin_count> Watcher::levels() const
{
    const std::lock_guard lock(mutex_);
    return levels_;
}

bool Watcher::wait_until(const std::function<bool(const std::vector<TraceEvent> &)> &done,
                         std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(events_); });
}

} // namespace sim::bcm2835
