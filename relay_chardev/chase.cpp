// SPDX-License-Identifier: GPL-3.0-or-later
#include "chase.h"

#include "request.h"
#include "schedule.h"

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <signal.h>
#include <time.h>

namespace {

volatile std::sig_atomic_t Stopped = 0;

void Handler(int signo)
{
    (void)signo;
    Stopped = 1;
}

Nanoseconds monotonic_now()
{
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return Nanoseconds{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

sigset_t stop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

enum class Pause { Over, Stop };

// The stop signals are blocked for the whole chase and taken only here,
// by sigtimedwait: one that comes during a step's work waits for the pause,
// which then ends at once, so there is no window before the pause to
// close and no signal mask to change each step. The deadline is absolute,
// so an early return (a stop and continue) does not stretch the step. One
// clock reading a step in the usual case: it serves both the schedule and
// the wait.
Pause pause_after_write(Nanoseconds &scheduled, Nanoseconds step)
{
    const sigset_t stops = stop_signals();
    Nanoseconds now = monotonic_now();
    scheduled = next_deadline(scheduled, now, step);
    for (;;) {
        // Even a pause that is already over takes a signal that is waiting.
        const Nanoseconds left = scheduled > now ? scheduled - now : 0;
        const timespec wait = {static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
        const int signo = sigtimedwait(&stops, nullptr, &wait);
        if (signo == SIGINT || signo == SIGTERM)
            return Pause::Stop;
        if (signo < 0 && errno == EAGAIN)
            return Pause::Over; // the whole wait
        now = monotonic_now();  // cut short (a stop and continue): the rest
    }
}

} // namespace

// One-shot, not blocked in the handler, no SA_RESTART: during the set-up a
// stop signal is recorded and ends the program before the chase; a second
// one during the clean-up ends it at once (the kernel releases the lines
// all the same).
void install_handlers()
{
    struct sigaction action = {};
    action.sa_handler = Handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool stop_requested() { return Stopped != 0; }

// The stop signal that got here is the one-shot's (or was taken by the
// pause): the next one takes the default action, now or as soon as it is
// unblocked.
void say_farewell()
{
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    const sigset_t stops = stop_signals();
    sigprocmask(SIG_UNBLOCK, &stops, nullptr);
    std::puts("\r\nHandler:exit...\r");
}

ChaseEnd chase(const Plan &plan, const Options &options, Message &error)
{
    const sigset_t stops = stop_signals();
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    // One that came after main's last look, before the block.
    if (Stopped)
        return ChaseEnd::Stopped;
    const Nanoseconds step = Nanoseconds{options.step_ms} * 1'000'000;
    Nanoseconds scheduled = monotonic_now();
    for (;;) {
        for (const int level : {0, 1}) {
            for (std::size_t i = 0; i < plan.line_count; ++i) {
                if (!options.quiet)
                    std::printf("Write %s = %d\r\n", plan.lines[i].display.data(), level);
                if (!write_level(plan, i, level, error))
                    return ChaseEnd::WriteFailed;
                if (pause_after_write(scheduled, step) == Pause::Stop)
                    return ChaseEnd::Stopped;
            }
        }
    }
}
