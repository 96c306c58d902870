// SPDX-License-Identifier: GPL-3.0-or-later
// A board's runner, written once: "TOOL run [OPTIONS] -- COMMAND" checks the
// program, holds the signals it passes on, starts its reaper, enters a
// private mount namespace, has the board set up, starts the program held
// until its start mark is in the trace, waits for it, and ends with the
// program's end record and its status as a shell gives it (launch.h). A
// board supplies its check, isolation, set-up, marks and stop; an emulated
// board its preparation and how it follows the guest too.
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
    // What may take long once the board writes its trace (an emulated
    // board's kernel to fetch). A passed signal ends it with Interrupted,
    // and the run with the record that the program did not start.
    virtual void prepare(LaunchOptions &) {}
    // From the program's start to its end: how it ended, or nothing when
    // that is not known (the board said why, and the runner fails). An
    // emulated board follows its guest here and marks the start itself.
    virtual std::optional<ProgramEnd> follow(Launched &program) { return program_ended(program.wait()); }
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
    const PassedSignals &signals() const { return signals_; }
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
    // The program runs on this machine: it is started in a private mount
    // namespace, and the runner writes its start mark. Otherwise (an
    // emulated board) the set-up gives the argv to start (the emulator),
    // and the board's follow() marks the start as the guest sees it. The
    // runner writes the end record either way.
    bool on_this_machine = true;
    // Whether the board can run the program, after the runner found it
    // (an emulated board: its machine code). May be empty.
    std::function<std::optional<LaunchFailure>()> check{};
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
