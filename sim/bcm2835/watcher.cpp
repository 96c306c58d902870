// SPDX-License-Identifier: GPL-3.0-or-later
#include "watcher.h"

#include <string>
#include <utility>

namespace sim::bcm2835 {

RegisterRecord register_record(std::int64_t time_us, const PinChange &change)
{
    const bool function = change.kind == PinChange::Kind::function;
    const std::string_view name = function_name(change.function);
    RegisterRecord r;
    r.event.time_us = time_us;
    r.event.file = "gpio" + std::to_string(change.pin) + (function ? "/function" : "/value");
    r.event.op = "write";
    r.event.data = function ? std::string(name) : change.latch ? "1" : "0";
    const auto line = static_cast<int>(change.pin);
    r.line = function ? LineEvent{time_us, line, std::nullopt, std::string(name)}
                      : LineEvent{time_us, line, change.latch ? 1 : 0, "-"};
    return r;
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
    state_.functions = registers_.functions();
    for (unsigned pin = 0; pin < pin_count; ++pin)
        state_.latch[pin] = levels_[pin] = registers_.level(pin);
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
    std::array<std::uint32_t, (pin_count + 9) / 10> fsel{};
    for (std::size_t i = 0; i < fsel.size(); ++i)
        fsel[i] = registers_.load(reg::gpfsel0 + i);

    std::vector<RegisterRecord> fresh;
    const std::lock_guard lock(mutex_);
    const auto apply = [&](std::size_t word, std::uint32_t value) {
        for (const PinChange &change : apply_write(state_, word, value))
            fresh.push_back(register_record(now, change));
    };
    // Under "function", not "direction": in the trace format a sysfs "out"
    // drives the line low, while here the level is whatever the latch holds.
    for (std::size_t i = 0; i < fsel.size(); ++i)
        apply(reg::gpfsel0 + i, fsel[i]);
    // Within one sample the order of a SET and a CLR of the same pin is
    // lost; SET first matches a set-up followed by the first low write.
    for (std::size_t i = 0; i < 2; ++i)
        apply(reg::gpset0 + i, set[i]);
    for (std::size_t i = 0; i < 2; ++i)
        apply(reg::gpclr0 + i, clr[i]);

    for (unsigned pin = 0; pin < pin_count; ++pin) {
        const bool output = state_.functions[pin] == Function::output;
        const bool level = output ? state_.latch[pin] : registers_.level(pin);
        if (output && registers_.level(pin) != level)
            registers_.set_level(pin, level);
        levels_[pin] = level;
    }
    if (fresh.empty())
        return;
    for (RegisterRecord &r : fresh) {
        if (writer_) {
            writer_->write(r.event);
            writer_->write(r.line);
        }
        events_.push_back(std::move(r.event));
        line_events_.push_back(std::move(r.line));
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
