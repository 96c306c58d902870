// SPDX-License-Identifier: GPL-3.0-or-later
// relay_sysfs: chases eight relay lines through the sysfs GPIO class, one
// second a step, until SIGINT releases the lines and ends the program.
#include "sysfs_gpio.h"

#include <array>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <signal.h>
#include <time.h>

namespace {

// Set-up, chase and clean-up order.
constexpr std::array<std::uint8_t, 8> Relay = {149, 200, 38, 51, 76, 77, 78, 12};

volatile std::sig_atomic_t Interrupted = 0;

void Handler(int signo)
{
    (void)signo;
    Interrupted = 1;
}

// System V one-shot semantics: back to the default action on delivery, so a
// second SIGINT ends the clean-up at once; not blocked while the handler
// runs; no SA_RESTART, so an interrupted wait returns.
void install_handler()
{
    struct sigaction action = {};
    action.sa_handler = Handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
    sigaction(SIGINT, &action, nullptr);
}

[[noreturn]] void clean_up()
{
    std::puts("\r\nHandler:exit...\r");
    for (const std::uint8_t pin : Relay)
        SYSFS_GPIO_Unexport(pin);
    std::exit(0);
}

void check_interrupt()
{
    if (Interrupted)
        clean_up();
}

// SIGINT stays blocked from the last test of the flag until sigtimedwait
// waits for it, so a signal that lands just before the pause still cuts it
// short instead of holding the clean-up back for a second. A SIGINT taken
// here does what the handler and its one-shot disposition would have done.
// (ppoll would unblock atomically too, but rounds a one-second timeout up
// by a millisecond.) The deadline is absolute, so a stop and continue,
// which ends the wait early, does not stretch the step.
void pause_one_second()
{
    sigset_t sigint;
    sigset_t previous;
    sigemptyset(&sigint);
    sigaddset(&sigint, SIGINT);
    sigprocmask(SIG_BLOCK, &sigint, &previous);
    timespec deadline = {};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += 1;
    while (!Interrupted) {
        timespec now = {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        timespec left = {deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
        if (left.tv_nsec < 0) {
            left.tv_sec -= 1;
            left.tv_nsec += 1'000'000'000L;
        }
        if (left.tv_sec < 0)
            break;
        if (sigtimedwait(&sigint, nullptr, &left) == SIGINT) {
            signal(SIGINT, SIG_DFL);
            Handler(SIGINT);
        }
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    check_interrupt();
}

void chase_half(int level)
{
    for (const std::uint8_t pin : Relay) {
        check_interrupt();
        std::printf("Write %d = %d\r\n", pin, level);
        check_interrupt();
        SYSFS_GPIO_Write(pin, level);
        pause_one_second();
    }
}

} // namespace

int main(int argc, char *argv[])
{
    (void)argc;
    (void)argv;
    // Line buffering, so that every line reaches a pipe, a file or a journal
    // as soon as it is complete; nothing is left in a buffer that a signal
    // could throw away.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    install_handler();
    std::puts("GPIO config\r");
    for (const std::uint8_t pin : Relay) {
        check_interrupt();
        SYSFS_GPIO_Export(pin);
        check_interrupt();
        SYSFS_GPIO_Direction(pin, 1);
        check_interrupt();
        SYSFS_GPIO_Write(pin, 1);
    }
    for (;;) {
        chase_half(0);
        chase_half(1);
    }
}
