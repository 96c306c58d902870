// SPDX-License-Identifier: GPL-3.0-or-later
// The Simulator's controls and the path of one transaction through the
// rules; the FUSE side is fuse_adapter.cpp.
#include "sysfs_sim.h"

#include <algorithm>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "state.h"

namespace sim::sysfs {

namespace detail {

// Takes each transaction through the fault rules into the trace, and gives a test its controls
// over the same state. plan_and_hold signals, delays or holds the caller, transact (state.h) then
// runs the body under the mutex, and record stamps and stores the outcome. The mutex is given up
// between these steps, so other transactions and the controls can run in between. Held
// transactions, wait_for and wait_held all sleep on the one condition variable `changed`, so
// whatever alters what they look at must notify all of them.
const char *mode_name(int flags)
{
    // O_ACCMODE masks out the other flags: O_WRONLY | O_TRUNC still gives "O_WRONLY".
    switch (flags & O_ACCMODE) {
    case O_RDONLY:
        return "O_RDONLY";
    case O_WRONLY:
        return "O_WRONLY";
    default:
        return "O_RDWR";
    }
}

// Members are initialised in the order state.h declares them, so `owner` reads the config already
// moved in, and the model gets the settled owner. Moving these members about in state.h would
// break that.
State::State(Config c)
    : config(std::move(c)), owner(config.owner.value_or(geteuid())), group(getegid()), model(config.chips, owner)
{
    clock_gettime(CLOCK_REALTIME, &started);
    if (config.trace_file)
        writer = std::make_unique<TraceWriter>(*config.trace_file, TraceHeader{"sysfs", true});
    for (const LinePreset &preset : config.lines)
        model.set_line(preset);
    // No transaction caused the presets' line events, so record would not write them; they go to
    // the trace file here.
    write_line_events(monotonic_us(), 0, model.line_events().size());
}

// Carries out the plan's signals, delay and holds, in that order; its error and count are left for
// transact. Call it without the mutex, which it takes itself and which is not recursive.
Plan State::plan_and_hold(pid_t pid, Op op, const TraceEvent &event)
{
    Plan plan;
    {
        const std::lock_guard lock(mutex);
        plan = faults.plan(op, event.file, event.data);
    }
    // Signals and the delay run with the mutex free, so that a sleeping transaction does not stop
    // the others. The check on pid matters because kill() with 0 or a negative number addresses
    // whole groups of processes.
    for (const int signo : plan.signals)
        if (pid > 0)
            kill(pid, signo);
    if (plan.delay.count() > 0)
        std::this_thread::sleep_for(plan.delay);
    if (plan.holds.empty())
        return plan;
    std::unique_lock lock(mutex);
    std::vector<std::shared_ptr<HeldEntry>> mine;
    // One entry for each holding rule: a transaction held by two rules goes on only after both
    // have let it go. Once `stopping` is set, entries start out released and the wait below ends
    // at once.
    for (const RuleId id : plan.holds) {
        auto entry = std::make_shared<HeldEntry>(HeldEntry{id, event, stopping});
        held.push_back(entry);
        mine.push_back(entry);
    }
    changed.notify_all();
    changed.wait(lock,
                 [&] { return std::all_of(mine.begin(), mine.end(), [](const auto &e) { return e->released; }); });
    // A release only marks an entry; the thread that added it takes it out here, comparing
    // pointers, so that equal-looking entries of other transactions stay.
    held.remove_if([&](const auto &e) { return std::find(mine.begin(), mine.end(), e) != mine.end(); });
    return plan;
}

// Stamping and storing under one lock keeps the order of `transactions` and that of the times the
// same. The line event indexes were taken under an earlier lock: if they were 5 and 7 and the list
// has been emptied since, both become 0 and nothing is written.
void State::record(Transaction transaction, std::size_t first_line_event, std::size_t end_line_event)
{
    const std::lock_guard lock(mutex);
    transaction.event.time_us = monotonic_us();
    if (writer)
        writer->write(transaction.event);
    // A clear_trace() since the body ran took its events with it.
    write_line_events(transaction.event.time_us, std::min(first_line_event, model.line_events().size()),
                      std::min(end_line_event, model.line_events().size()));
    transactions.push_back(std::move(transaction));
    changed.notify_all();
}

// Writes the half-open range [first, end). Apart from the constructor's call, the mutex must be
// held, as the model's list is read in place.
void State::write_line_events(std::int64_t time_us, std::size_t first, std::size_t end)
{
    if (!writer)
        return;
    const auto &events = model.line_events();
    for (std::size_t i = first; i < end; ++i) {
        // A copy, so that the model's own event keeps its time.
        LineEvent event = events[i];
        event.time_us = time_us; // the transaction's, so that the trace reads in order
        writer->write(event);
    }
}

// `which` runs with the mutex held, so it must not call anything that locks it again.
void State::release_where(const std::function<bool(const HeldEntry &)> &which)
{
    const std::lock_guard lock(mutex);
    for (const auto &entry : held)
        if (which(*entry))
            entry->released = true;
    changed.notify_all();
}

} // namespace detail

using detail::State;

Simulator::Simulator(Config config) : impl_(std::make_unique<State>(std::move(config)))
{
    // A constructor that throws gets no destructor call, so a mount that got only part of the way
    // is undone here.
    try {
        impl_->mount_all();
    } catch (...) {
        impl_->unmount_all();
        throw;
    }
}

Simulator::~Simulator() { impl_->unmount_all(); }

const std::filesystem::path &Simulator::root() const { return impl_->root_dir; }

std::filesystem::path Simulator::class_root() const { return impl_->root_dir / "gpio"; }

std::filesystem::path Simulator::console_path() const { return impl_->root_dir / "console"; }

void Simulator::mark(TraceEvent record)
{
    const std::lock_guard lock(impl_->mutex);
    record.time_us = monotonic_us(); // in order with the records of other threads
    if (impl_->writer)
        impl_->writer->write(record);
}

int Simulator::trace_error() const
{
    const std::lock_guard lock(impl_->mutex);
    return impl_->writer ? impl_->writer->error() : 0;
}

std::vector<TraceEvent> Simulator::trace() const
{
    const std::lock_guard lock(impl_->mutex);
    std::vector<TraceEvent> events;
    events.reserve(impl_->transactions.size());
    for (const Transaction &t : impl_->transactions)
        events.push_back(t.event);
    return events;
}

std::vector<Transaction> Simulator::transactions() const
{
    const std::lock_guard lock(impl_->mutex);
    return impl_->transactions;
}

std::vector<LineEvent> Simulator::line_events() const
{
    const std::lock_guard lock(impl_->mutex);
    return impl_->model.line_events();
}

// Indexes start again from 0 after this, so a `from` taken earlier for wait_for no longer fits.
void Simulator::clear_trace()
{
    const std::lock_guard lock(impl_->mutex);
    impl_->transactions.clear();
    impl_->model.clear_line_events();
}

// Events already recorded count too: with three transactions stored, `from` = 3 waits for a
// fourth, while 0 looks at the old ones first. Gives nullopt on timeout. `pred` runs under the
// mutex, so it must not call back into the Simulator.
std::optional<std::size_t> Simulator::wait_for(const std::function<bool(const TraceEvent &)> &pred,
                                               std::chrono::milliseconds timeout, std::size_t from) const
{
    std::unique_lock lock(impl_->mutex);
    std::optional<std::size_t> found;
    impl_->changed.wait_for(lock, timeout, [&] {
        for (std::size_t i = from; i < impl_->transactions.size(); ++i)
            if (pred(impl_->transactions[i].event)) {
                found = i;
                return true;
            }
        return false;
    });
    return found;
}

LineState Simulator::line(int number) const
{
    const std::lock_guard lock(impl_->mutex);
    return impl_->model.line(number);
}

// This and the two below each take their own snapshot through line(), so separate calls may see
// different moments; for values that belong together, call line() once.
bool Simulator::exported(int number) const { return line(number).requested; }

Direction Simulator::direction(int number) const { return line(number).direction; }

int Simulator::level(int number) const { return line(number).level; }

void Simulator::set_line(const LinePreset &preset)
{
    const std::lock_guard lock(impl_->mutex);
    impl_->model.set_line(preset);
}

void Simulator::set_vanished(bool vanished)
{
    const std::lock_guard lock(impl_->mutex);
    impl_->model.set_vanished(vanished);
}

std::string Simulator::console_text() const
{
    const std::lock_guard lock(impl_->mutex);
    return impl_->model.console();
}

int Simulator::console_forward_error() const
{
    const std::lock_guard lock(impl_->mutex);
    return impl_->console_forward_errno;
}

RuleId Simulator::add_rule(const Rule &rule)
{
    const std::lock_guard lock(impl_->mutex);
    return impl_->faults.add(rule);
}

void Simulator::remove_rule(RuleId id)
{
    {
        const std::lock_guard lock(impl_->mutex);
        impl_->faults.remove(id);
    }
    // Outside the block above, because release() takes the mutex itself. The rule goes first, so
    // that a transaction planned after the release is not held by it.
    release(id);
}

void Simulator::clear_rules()
{
    {
        const std::lock_guard lock(impl_->mutex);
        impl_->faults.clear();
    }
    release();
}

int Simulator::hits(RuleId id) const
{
    const std::lock_guard lock(impl_->mutex);
    return impl_->faults.hits(id);
}

// A transaction held before the call counts as well. With no id, the one that has been held
// longest is returned, as a copy, since its entry goes away after release.
std::optional<TraceEvent> Simulator::wait_held(std::optional<RuleId> id, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(impl_->mutex);
    std::optional<TraceEvent> found;
    impl_->changed.wait_for(lock, timeout, [&] {
        for (const auto &entry : impl_->held)
            if (!entry->released && (!id || entry->rule == *id)) {
                found = entry->event;
                return true;
            }
        return false;
    });
    return found;
}

void Simulator::release(std::optional<RuleId> id)
{
    impl_->release_where([&](const detail::HeldEntry &e) { return !id || e.rule == *id; });
}

} // namespace sim::sysfs
