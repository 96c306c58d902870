// SPDX-License-Identifier: GPL-3.0-or-later
// Starting the program under test from a runner, and passing its end on, the
// same way in every tool:
//
// - SIGINT, SIGTERM, SIGHUP and SIGQUIT sent to the runner or to the runner's
//   process group reach the program once each, and the runner waits for it.
//   The program runs in a process group of its own, so a group's signal is
//   never delivered twice; when the runner is a job of its own in the
//   foreground of its terminal, the program's group is given the foreground
//   for the run, so that the terminal's Ctrl-C reaches it directly, and a
//   Ctrl-Z stops both.
// - The program dies (SIGKILL) with the thread that launched it, however the
//   runner ends: a parent-death signal. Launch from the main thread.
// - Its end is reported as a shell reports it: the exit code, or 128 + N for
//   signal N; the runner never dies of the program's signal.
// - Exit statuses of the runner itself: exit_usage for a wrong command line,
//   exit_runner_failed when the runner cannot do its part, exit_not_executable
//   and exit_not_found when the program cannot be started.
//
// A tool that starts programs for a run of its own (the viewer starts a
// runner, the bench its contestants, the test harness the programs under
// test) uses the same unit, with the parts of the convention it needs:
// another parent-death signal or none, no terminal, no group of its own, or
// no signals passed on at all.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <signal.h>
#include <sys/types.h>

#include "exit_status.h"
#include "posix.h"

namespace sim {

// The code of a wait status as a shell gives it: the exit code, or 128 + N.
int shell_status(int wait_status);

// Holds SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGCHLD blocked, so that they
// wait for Launched::wait and no thread dies of them. Make it before any
// thread starts (threads inherit the mask); the program gets the mask that
// was in force before.
class PassedSignals {
public:
    PassedSignals();
    ~PassedSignals();
    PassedSignals(const PassedSignals &) = delete;
    PassedSignals &operator=(const PassedSignals &) = delete;

    const sigset_t &blocked() const { return blocked_; }
    const sigset_t &original() const { return original_; }

private:
    sigset_t blocked_{};
    sigset_t original_{};
};

// What went wrong in the child before exec: a fixed text and an errno.
struct ChildFailure {
    const char *what = "";
    int error = 0;
};

struct LaunchOptions {
    std::vector<std::string> argv; // argv[0] is looked up on PATH unless it has a '/'
    // Become the program's standard streams; -1 leaves the runner's.
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
    // Runs in the child after its streams are set, before it is released:
    // async-signal-safe calls only (the runner may have threads), on data
    // made before the launch. A failure ends the child with
    // exit_runner_failed.
    std::function<std::optional<ChildFailure>()> prepare{};
    // The child waits before exec until start(): the runner can get ready
    // (start its watcher, say) knowing where the program is.
    bool hold = false;
    // What the program gets when the launching thread ends: SIGTERM lets a
    // program that is itself a runner end its own program in order; 0 sends
    // nothing, for a caller that may launch from a thread that ends first.
    int parent_death_signal = SIGKILL;
    // A process group of its own (see above). A caller whose programs are
    // to share its group's signals (a test harness) says no, and the
    // terminal then stays where it is.
    bool own_process_group = true;
    // Whether the program may be given the terminal's foreground (see
    // above). A caller that keeps the terminal for itself (a panel) or runs
    // several programs at once says no.
    bool foreground = true;
};

// Why the program did not start: the exit status to give, and the reason.
struct LaunchFailure {
    int status = exit_runner_failed;
    std::string message;
};

// Says why on standard error ("TOOL: MESSAGE"); the status to exit with.
int report(const char *tool, const LaunchFailure &failure);

// The directories searched where PATH is not set: those of Debian's /bin/sh.
inline constexpr const char *default_path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

enum class OnPath {
    executable, // the first executable regular file
    any_file,   // that, or else the first regular file: a shell tries it, and
                // it fails as not executable
};

// Where a shell finds `name` (a bare name, no '/') in the directories of
// PATH, or of default_path; an empty entry is the current directory. Every
// program search of the project's tools and tests goes through here.
std::optional<std::filesystem::path> find_on_path(std::string_view name, OnPath match = OnPath::executable);

// Whether `program` can be started, as far as can be told before: a runner
// asks before it sets anything up. Launched finds the same.
std::optional<LaunchFailure> check_program(const std::string &program);

class Launched {
public:
    // Forks; throws std::system_error when it cannot.
    Launched(const PassedSignals &signals, const LaunchOptions &options);
    // For a caller that passes no signals on and blocks none: the program
    // gets the caller's mask as it is (prepare may set another), and wait()
    // only waits.
    explicit Launched(const LaunchOptions &options);
    // A program still running when the runner gives up is killed and reaped.
    ~Launched();
    Launched(const Launched &) = delete;
    Launched &operator=(const Launched &) = delete;

    pid_t pid() const { return pid_; }

    // Releases a held child and waits until the program is executing: nothing
    // then, or why it is not (the child has ended).
    std::optional<LaunchFailure> start();

    // Passes the signals on, if there are any to pass, until the program
    // ends; its wait status.
    int wait();

    // For a caller with a loop of its own (signals through a signalfd, say):
    // the wait status once the program has ended, without blocking, and
    // passing one signal on.
    std::optional<int> try_wait();
    void pass_on(int signo) const;

private:
    Launched(const PassedSignals *signals, const LaunchOptions &options);
    void follow_stop();
    void take_terminal_back() const;

    const PassedSignals *signals_; // nothing: no signals are passed on
    std::string program_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    UniqueFd terminal_;   // when the program has the foreground
    UniqueFd go_;         // closing it releases a held child
    UniqueFd exec_state_; // the child's failure before exec, or end of file
    std::optional<LaunchFailure> early_;
};

// Removes paths once the runner has ended, however it ended (SIGKILL
// included): a process of its own that waits for the end of a pipe. Make it
// before any thread starts and before the runner enters its namespaces, so
// that it sees the paths as the caller does.
class Reaper {
public:
    Reaper();
    ~Reaper(); // an orderly end: the reaper removes what is left, and is reaped
    Reaper(const Reaper &) = delete;
    Reaper &operator=(const Reaper &) = delete;

    void remove_when_gone(const std::filesystem::path &path);

private:
    pid_t pid_ = -1;
    UniqueFd pipe_;
};

} // namespace sim
