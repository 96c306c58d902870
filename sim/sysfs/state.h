// SPDX-License-Identifier: GPL-3.0-or-later
// What the Simulator and its FUSE operations share: the model, the rules,
// the trace and the held transactions under one lock, and the mount.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>
#include <time.h>

#include "posix.h"
#include "sysfs_sim.h"

struct fuse;

namespace sim::sysfs::detail {

struct HeldEntry {
    RuleId rule = 0;
    TraceEvent event; // cppcheck-suppress unusedStructMember ; read through the shared_ptr
    bool released = false;
};

struct FuseDeleter {
    void operator()(fuse *f) const;
};

struct State {
    explicit State(Config c);

    Config config;
    uid_t owner = 0;
    gid_t group = 0;
    timespec started{};
    std::optional<TempDir> base_dir; // private, holds the mount point
    std::filesystem::path root_dir;  // FUSE mount point inside it
    bool class_bound = false;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    Model model;
    Faults faults;
    std::vector<Transaction> transactions;
    std::unique_ptr<TraceWriter> writer;
    std::list<std::shared_ptr<HeldEntry>> held;
    bool stopping = false;
    int console_forward_errno = 0; // the first failed copy's; later ones are not tried

    std::unique_ptr<fuse, FuseDeleter> handle;
    std::thread loop;

    // Runs one transaction of process `pid` through the rules, then `body`
    // (with the mutex held) unless a rule fails it, and traces it. `body`
    // gets the plan and the transaction's data, which a read fills in.
    template <typename Body>
    std::int64_t transact(pid_t pid, Op op, const std::string &file, int flags, std::string data, Body body);

    void release_where(const std::function<bool(const HeldEntry &)> &which);
    void mount_all();
    void unmount_all() noexcept;

private:
    Plan plan_and_hold(pid_t pid, Op op, const TraceEvent &event);
    // Stamps the transaction under the lock, so that the trace's times never
    // go back, and writes the line events it caused right after it.
    void record(Transaction transaction, std::size_t first_line_event, std::size_t end_line_event);
    void write_line_events(std::int64_t time_us, std::size_t first, std::size_t end);
};

const char *mode_name(int flags);

template <typename Body>
std::int64_t State::transact(pid_t pid, Op op, const std::string &file, int flags, std::string data, Body body)
{
    TraceEvent event{0, pid, file, mode_name(flags), to_string(op), data, 0};
    const Plan plan = plan_and_hold(pid, op, event);
    std::int64_t result = 0;
    std::size_t first_line_event = 0;
    std::size_t end_line_event = 0;
    {
        const std::lock_guard lock(mutex);
        first_line_event = model.line_events().size();
        result = plan.error != 0 ? -plan.error : body(plan, data);
        end_line_event = model.line_events().size();
    }
    if (op == Op::write && result > 0 && plan.count)
        result = std::min<std::int64_t>(result, static_cast<std::int64_t>(*plan.count));
    event.data = std::move(data);
    event.result = result;
    record({std::move(event), flags}, first_line_event, end_line_event);
    return result;
}

} // namespace sim::sysfs::detail
