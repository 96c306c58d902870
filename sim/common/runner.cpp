// SPDX-License-Identifier: GPL-3.0-or-later
#include "runner.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fcntl.h>

#include "mount_namespace.h"
#include "number.h"

namespace sim {

namespace {

// A test's hook: time for a program that was not held to run ahead of its
// start mark, so that a missing hold shows every time.
void test_delay_before_mark()
{
    const char *text = std::getenv("SIM_TEST_MARK_DELAY_MS");
    if (const auto ms = whole_number<int>(text != nullptr ? text : ""))
        std::this_thread::sleep_for(std::chrono::milliseconds(*ms));
}

// What the board set up; the program's status, or the runner's instead.
int launch_on(SimulatedBoard &board, const Runner &runner, const PassedSignals &signals, LaunchOptions &launch)
{
    const bool marks = runner.on_this_machine;
    if (marks)
        launch.argv = runner.command;
    launch.hold = true; // so that the mark comes before the program's first record
    std::fflush(stdout);
    Launched program(signals, launch);
    test_delay_before_mark();
    if (marks)
        board.mark(program_start(monotonic_us(), program.pid(), runner.command.front()));
    if (const auto failure = program.start()) {
        (void)board.stop();
        if (marks)
            board.mark(program_end(monotonic_us(), program.pid(),
                                   {ProgramEnd::How::not_started, failure->status, failure->message}));
        return report(runner.tool, *failure);
    }
    const int wait_status = program.wait();
    const std::optional<int> failed = board.stop();
    if (marks)
        board.mark(program_end(monotonic_us(), program.pid(), program_ended(wait_status)));
    return failed.value_or(shell_status(wait_status));
}

} // namespace

void RunnerSetUp::claim_trace(const std::filesystem::path &path)
{
    trace_lock_ = claim_file(path, O_WRONLY | O_CREAT, "trace", &signals_.blocked());
}

int run_program(const Runner &runner)
{
    if (runner.on_this_machine)
        if (const auto failure = check_program(runner.command.front()))
            return report(runner.tool, *failure);
    // Both before any thread and any namespace.
    const PassedSignals signals;
    Reaper reaper;

    const Isolation isolation = runner.on_this_machine ? enter_private_mount_namespace() : Isolation{true, false, {}};
    std::optional<std::string> unfit;
    if (!isolation.ok)
        unfit = "no private mount namespace: " + isolation.reason;
    else if (runner.isolate)
        unfit = runner.isolate();
    if (unfit) {
        std::fprintf(stderr, "%s: cannot simulate %s here: %s\n", runner.tool, runner.board, unfit->c_str());
        return exit_runner_failed;
    }
    RunnerSetUp set_up(signals, reaper);
    LaunchOptions launch;
    std::unique_ptr<SimulatedBoard> board;
    try {
        board = runner.set_up(set_up, launch);
    } catch (const Interrupted &e) {
        std::fprintf(stderr, "%s: %s\n", runner.tool, e.what());
        return 128 + e.signo;
    }
    return launch_on(*board, runner, signals, launch);
}

} // namespace sim
