// SPDX-License-Identifier: GPL-3.0-or-later
// A board's runner, written once: "TOOL run [OPTIONS] -- COMMAND" checks the
// program, holds the signals it passes on, starts its reaper, enters a
// private mount namespace, has the board set up, starts the program held
// until its start mark is in the trace, waits for it, and ends with the
// program's end record and its status as a shell gives it (launch.h). A
// board supplies its isolation, its set-up, its marks and its stop.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "launch.h"
#include "posix.h"
#include "trace.h"

namespace sim {

// A board set up for the program.
class SimulatedBoard {
public:
    SimulatedBoard() = default;
    virtual ~SimulatedBoard() = default;
    SimulatedBoard(const SimulatedBoard &) = delete;
    SimulatedBoard &operator=(const SimulatedBoard &) = delete;

    // Writes a runner's record (program_start, program_end) to the trace,
    // in order with the board's own: stamped with the time it is written.
    virtual void mark(const TraceEvent &record) = 0;
    // The program is over: the board records nothing more. A status to end
    // with instead of the program's when the board failed its part (said
    // on standard error: a trace cut short, say), or nothing.
    virtual std::optional<int> stop() = 0;
};

// What a board's set-up is given: the run so far.
class RunnerSetUp {
public:
    RunnerSetUp(const PassedSignals &signals, Reaper &reaper) : signals_(signals), reaper_(reaper) {}

    Reaper &reaper() const { return reaper_; }
    // Locks the trace file for the run (one runner at a time). A FIFO waits
    // for its reader; a passed signal ends the wait, and the runner with
    // 128 + N, as if the program, which never ran, had died of it.
    void claim_trace(const std::filesystem::path &path);

private:
    const PassedSignals &signals_;
    Reaper &reaper_;
    UniqueFd trace_lock_;
};

struct Runner {
    const char *tool;                 // "TOOL: " begins what it says
    const char *board;                // "cannot simulate BOARD here: WHY"
    std::vector<std::string> command; // the program and its arguments
    // The program runs on this machine: it is checked first, and started
    // in a private mount namespace, and the runner writes its marks.
    // Otherwise (an emulated board) the set-up gives the argv to start (the
    // emulator), the board writes the marks as the guest starts and ends
    // the program, and its stop() gives the program's status.
    bool on_this_machine = true;
    // In the private mount namespace: why the board cannot be here, if it
    // cannot. May be empty.
    std::function<std::optional<std::string>()> isolate{};
    // Sets the board up and says how the program is launched (its streams,
    // its prepare); the hold is the runner's, and so is the argv for a
    // program on this machine.
    std::function<std::unique_ptr<SimulatedBoard>(RunnerSetUp &, LaunchOptions &)> set_up{};
};

// The whole run; the status to exit with.
int run_program(const Runner &runner);

} // namespace sim
