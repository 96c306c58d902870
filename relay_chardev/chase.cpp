// SPDX-License-Identifier: GPL-3.0-or-later
#include "chase.h"

#include "request.h"
#include "schedule.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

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

// The pause after a write: the schedule's next deadline from the time the
// write was done, then a wait to it. The stop signals stay blocked from the
// last test of the flag until sigtimedwait waits for them, so one that
// lands just before the pause still cuts it short. One taken here does what
// the handler and its one-shot disposition would have done. The deadline is
// absolute, so an early return (a stop and continue) does not stretch the
// step. One clock reading a step in the usual case: it serves both the
// schedule and the wait.
void pause_after_write(Plan &plan, Nanoseconds &scheduled, Nanoseconds step)
{
    const sigset_t stops = stop_signals();
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &stops, &previous);
    Nanoseconds now = monotonic_now();
    scheduled = next_deadline(scheduled, now, step);
    while (!Stopped && now < scheduled) {
        const Nanoseconds left = scheduled - now;
        const timespec wait = {static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
        const int signo = sigtimedwait(&stops, nullptr, &wait);
        if (signo == SIGINT || signo == SIGTERM) {
            signal(signo, SIG_DFL);
            Handler(signo);
        } else if (signo < 0 && errno == EAGAIN) {
            break; // the whole wait
        }
        now = monotonic_now();
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    check_stop(plan);
}

} // namespace

// One-shot, not blocked in the handler, no SA_RESTART: a second signal
// during the clean-up ends the program at once (the kernel releases the
// lines all the same), and a write blocked on a full pipe returns.
void install_handlers()
{
    struct sigaction action = {};
    action.sa_handler = Handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void check_stop(Plan &plan)
{
    if (Stopped)
        clean_up(plan);
}

void clean_up(Plan &plan)
{
    std::puts("\r\nHandler:exit...\r");
    release_lines(plan);
    std::exit(0);
}

void chase(Plan &plan, const Options &options)
{
    const Nanoseconds step = Nanoseconds{options.step_ms} * 1'000'000;
    Nanoseconds scheduled = monotonic_now();
    for (;;) {
        for (const int level : {0, 1}) {
            for (std::size_t i = 0; i < plan.line_count; ++i) {
                check_stop(plan);
                if (!options.quiet)
                    std::printf("Write %s = %d\r\n", plan.lines[i].display.data(), level);
                check_stop(plan);
                Message error;
                if (!write_level(plan, i, level, error)) {
                    std::fprintf(stderr, "relay_chardev: %s\n", error.text.data());
                    release_lines(plan);
                    std::exit(1);
                }
                pause_after_write(plan, scheduled, step);
            }
        }
    }
}
