// SPDX-License-Identifier: GPL-3.0-or-later
// A stand-in for the kernel's sysfs GPIO class, served over FUSE, so that a
// program that drives lines through /sys/class/gpio runs unchanged on a PC.
//
// A test builds a Simulator (after entering a private mount namespace, see
// tests/support/sysfs_testing.h), runs the program, and then looks at the
// trace and the line state; the destructor unmounts everything. The FUSE
// root is a private directory holding `gpio/` (the class) and `console` (a
// file a program's standard output can be pointed at); `gpio/` is bound
// onto /sys/class/gpio.
//
// The class itself is the model (model.h, over the line core of
// gpio_core.h), fault rules are faults.h; this adapter serves the model
// over FUSE and carries the rules out.
//
// Fault rules act on transactions (open, read, write, close) before the
// simulated class sees them: fail, shorten, delay, hold until released, or
// signal the calling process while it is still inside the system call.
//
// What the trace holds: every open, read, write and close(2) that reaches
// the simulator, stamped when its reply is made, pid being the calling
// process. A lookup that fails (a file of a line that is not exported, the
// vanished class) ends in the kernel before any open, so it leaves no event.
// "close" is each close(2) of a descriptor, dup()ed and inherited ones too.
//
// Declare the Simulator before the programs that use it (a
// testsupport::Child, say), so that they are gone before it unmounts; a
// descriptor still open when it does fails with ENOTCONN from then on.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "faults.h"
#include "model.h"
#include "trace.h"

namespace sim::sysfs {

struct Config {
    std::vector<Chip> chips = {Chip{}};
    std::vector<LinePreset> lines{};
    // Mount the class here; empty leaves it at <root>/gpio only (a test that
    // wants no bind, or a second simulator in the same namespace).
    std::filesystem::path class_dir = "/sys/class/gpio";
    // Each event is also appended to this file as it happens.
    std::optional<std::filesystem::path> trace_file{};
    // Owner of every file; callers with another uid (and not root) cannot
    // open writable files for writing. Empty: the simulator's own euid.
    std::optional<uid_t> owner{};
    // Bytes written to the console are passed on to this descriptor too
    // (e.g. the runner's standard output); -1: kept only in memory.
    int console_forward_fd = -1;
};

// One transaction as the trace has it, with the full flags the descriptor
// was opened with (the trace file keeps only the access mode).
struct Transaction {
    TraceEvent event;
    int flags = 0;

    bool operator==(const Transaction &) const = default;
};

namespace detail {
struct State;
}

class Simulator {
public:
    // Mounts and serves; throws std::system_error or std::runtime_error when
    // it cannot (the caller must already be in a private mount namespace).
    explicit Simulator(Config config = {});
    ~Simulator(); // releases holds, unmounts, joins the FUSE threads
    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;

    // The FUSE root and the paths inside it.
    const std::filesystem::path &root() const;
    std::filesystem::path class_root() const;   // <root>/gpio
    std::filesystem::path console_path() const; // <root>/console

    // --- trace ---
    std::vector<TraceEvent> trace() const;
    std::vector<Transaction> transactions() const; // the same, with open flags
    // Every change of a line's direction or level, in order.
    std::vector<LineEvent> line_events() const;
    void clear_trace(); // forgets transactions and line events
    // Writes a runner's record (the program's start or end) to the trace
    // file (only there: it is no transaction of the program's), stamped
    // with the time it is written.
    void mark(TraceEvent record);
    // errno of the trace file's first failed write (it ends there), or 0.
    int trace_error() const;
    // Waits until an event at index >= `from` satisfies `pred`; returns its
    // index.
    std::optional<std::size_t> wait_for(const std::function<bool(const TraceEvent &)> &pred,
                                        std::chrono::milliseconds timeout, std::size_t from = 0) const;

    // --- line state ---
    LineState line(int number) const; // throws std::out_of_range for a number in no chip
    bool exported(int number) const;
    Direction direction(int number) const;
    int level(int number) const; // physical level
    // Changes state behind the program's back: an external level on an
    // input, a driver taking or freeing a line, a pre-exported line.
    void set_line(const LinePreset &preset);

    // The whole class vanishes (every lookup and open under gpio/ fails with
    // ENOENT, the listing is empty) or comes back with its state intact.
    void set_vanished(bool vanished);

    // --- console ---
    std::string console_text() const;
    // The error of the first write to console_forward_fd that failed, or 0.
    int console_forward_error() const;

    // --- faults ---
    RuleId add_rule(const Rule &rule);
    void remove_rule(RuleId id); // releases what it holds
    void clear_rules();          // releases everything
    // How many transactions the rule has acted on.
    int hits(RuleId id) const;

    // Waits until a transaction of this rule (any rule: nullopt) is held;
    // returns it as far as it is known (file, mode, op, pid, data of a
    // write; no time or result yet).
    std::optional<TraceEvent> wait_held(std::optional<RuleId> id, std::chrono::milliseconds timeout) const;
    // Lets the transactions held by this rule (any rule: nullopt) go on.
    void release(std::optional<RuleId> id = std::nullopt);

private:
    std::unique_ptr<detail::State> impl_{};
};

} // namespace sim::sysfs
