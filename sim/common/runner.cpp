// SPDX-License-Identifier: GPL-3.0-or-later
#include "runner.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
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

// The program is over, or never started: the board's end, then the record.
int finish(SimulatedBoard &board, pid_t pid, const std::optional<ProgramEnd> &end)
{
    const std::optional<int> failed = board.stop();
    if (end)
        board.mark(program_end(monotonic_us(), pid, *end));
    return failed.value_or(end ? end->status : exit_runner_failed);
}

// What the board set up; the program's status, or the runner's instead.
int launch_on(SimulatedBoard &board, const Runner &runner, const PassedSignals &signals, LaunchOptions &launch)
{
    const bool marks = runner.on_this_machine;
    const auto not_started = [&](int status, const std::string &why) {
        std::fprintf(stderr, "%s: %s did not start: %s\n", runner.tool, runner.command.front().c_str(), why.c_str());
        return finish(board, 0, ProgramEnd{ProgramEnd::How::not_started, status, why});
    };
    try {
        board.prepare(launch);
    } catch (const Interrupted &e) {
        return not_started(128 + e.signo, std::string("interrupted by ") + e.what());
    } catch (const std::exception &e) {
        return not_started(exit_runner_failed, e.what());
    }
    if (marks)
        launch.argv = runner.command;
    launch.hold = true; // so that the mark comes before the program's first record
    std::fflush(stdout);
    Launched program(signals, launch);
    // A guest's program has no pid here.
    const pid_t pid = marks ? program.pid() : 0;
    test_delay_before_mark();
    if (marks)
        board.mark(program_start(monotonic_us(), pid, runner.command.front()));
    if (const auto failure = program.start()) {
        (void)finish(board, pid, ProgramEnd{ProgramEnd::How::not_started, failure->status, failure->message});
        return report(runner.tool, *failure);
    }
    const std::optional<ProgramEnd> end = board.follow(program);
    if (end && end->how == ProgramEnd::How::not_started) // an emulated board's boot
        return not_started(end->status, end->why);
    return finish(board, pid, end);
}

} // namespace

void RunnerSetUp::claim_trace(const std::filesystem::path &path)
{
    trace_lock_ = claim_file(path, O_WRONLY | O_CREAT, "trace", &signals_.blocked());
}

int run_program(const Runner &runner)
{
    std::optional<LaunchFailure> failure = check_program(runner.command.front());
    if (!failure && runner.check)
        failure = runner.check();
    if (failure)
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
