// SPDX-License-Identifier: GPL-3.0-or-later
// A signal passed on reaches the program once: to its group, or to it
// alone, never both. Two sends of one signal merge in the program's pending
// set as often as not, so the program cannot count them; every kill() of
// this process is counted here instead.
#include <csignal>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "launch.h"

namespace {

std::mutex sent_mutex;
std::vector<std::pair<pid_t, int>> sent;

int real_kill(pid_t pid, int signo) { return static_cast<int>(syscall(SYS_kill, pid, signo)); }

} // namespace

// Takes the place of the C library's for the whole test program, the
// launcher's calls included.
extern "C" int kill(pid_t pid, int signo) noexcept
{
    {
        const std::lock_guard lock(sent_mutex);
        sent.emplace_back(pid, signo);
    }
    return real_kill(pid, signo);
}

namespace {

TEST(PassOn, ASignalToTheRunnerReachesItsProgramOnce)
{
    for (const int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(sigabbrev_np(signo));
        const sim::PassedSignals signals;
        sim::LaunchOptions options;
        options.argv = {"sleep", "30"};
        options.foreground = false;
        sim::Launched program(signals, options);
        ASSERT_FALSE(program.start());
        {
            const std::lock_guard lock(sent_mutex);
            sent.clear();
        }
        ASSERT_EQ(real_kill(getpid(), signo), 0); // as from outside: waits, blocked, for wait()
        const int status = program.wait();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signo) << "wait status " << status;
        const std::lock_guard lock(sent_mutex);
        int to_program = 0;
        for (const auto &[pid, sig] : sent)
            to_program += sig == signo && (pid == program.pid() || pid == -program.pid()) ? 1 : 0;
        EXPECT_EQ(to_program, 1);
    }
}

} // namespace
