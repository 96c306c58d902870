// SPDX-License-Identifier: GPL-3.0-or-later
// A program for the runners to start: says "ready PID", then counts the
// SIGINT, SIGTERM, SIGHUP and SIGQUIT it receives. Half a second after the
// first it prints "SIGNAME COUNT SENDER" (SENDER: the sending process, 0 for
// the kernel, as from a terminal) and exits 3.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <unistd.h>

namespace {

std::atomic<int> count{0};
std::atomic<int> first_signal{0};
std::atomic<pid_t> first_sender{-1};

void counted(int signo, siginfo_t *info, void *)
{
    if (count.fetch_add(1) == 0) {
        first_signal = signo;
        first_sender = info->si_pid;
    }
}

const char *name_of(int signo)
{
    const char *name = sigabbrev_np(signo);
    return name ? name : "?";
}

void pause_for(long ns)
{
    timespec left{0, ns};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

} // namespace

int main()
{
    struct sigaction action {};
    action.sa_sigaction = counted;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    for (const int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaction(signo, &action, nullptr);
    std::printf("ready %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    while (count == 0)
        pause_for(10'000'000);
    pause_for(500'000'000);
    std::printf("%s %d %d\n", name_of(first_signal), count.load(), static_cast<int>(first_sender));
    return 3;
}
