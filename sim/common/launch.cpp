// SPDX-License-Identifier: GPL-3.0-or-later
#include "launch.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char **environ;

namespace sim {

namespace fs = std::filesystem;

namespace {

struct Resolved {
    std::string path;
    bool found = false;
};

// PATH is searched before the fork, so that the child needs execve alone.
Resolved resolve(const std::string &program)
{
    if (program.find('/') != std::string::npos)
        return {program, true};
    if (const auto found = find_on_path(program, OnPath::any_file))
        return {found->string(), true};
    return {program, false};
}

void with_sigttou_blocked(const std::function<void()> &call)
{
    sigset_t ttou;
    sigset_t before;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &ttou, &before);
    call();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// The child's report to the parent when it cannot exec: errno, then the text.
[[noreturn]] void child_fails(int fd, const ChildFailure &failure, int status)
{
    const int error = failure.error;
    (void)!write(fd, &error, sizeof error);
    (void)!write(fd, failure.what, std::strlen(failure.what));
    _exit(status);
}

// Only a runner that is a job of its own (it leads the terminal's
// foreground group, as a shell starts it) hands the terminal on. Under
// another program in that group (a test harness, say) the terminal's
// signals reach the runner, which passes them on as any other.
UniqueFd terminal_to_hand_on(const LaunchOptions &options)
{
    UniqueFd terminal;
    if (options.foreground && options.own_process_group)
        terminal.reset(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (terminal && (tcgetpgrp(terminal.get()) != getpgrp() || getpgrp() != getpid()))
        terminal.reset();
    return terminal;
}

// All that the child needs, made before the fork: after it, the child may
// make nothing.
struct ChildPlan {
    const LaunchOptions *options;
    const char *path; // as resolved
    char *const *argv;
    const char *exec_what;
    const sigset_t *mask; // the program's; nothing keeps the caller's
    pid_t parent;
    int terminal; // to take the foreground of, or -1
    int go;       // the read end of a held child's pipe, or -1
    int report;   // the write end of the exec state pipe
    int parent_ends[2];
};

void take_group_and_terminal(bool own_group, int terminal)
{
    if (own_group)
        setpgid(0, 0);
    if (terminal < 0)
        return;
    sigset_t ttou;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    sigprocmask(SIG_BLOCK, &ttou, nullptr);
    tcsetpgrp(terminal, getpid());
}

void take_streams(const LaunchOptions &options, int report)
{
    const int streams[3] = {options.stdin_fd, options.stdout_fd, options.stderr_fd};
    for (int fd = 0; fd < 3; ++fd)
        if (streams[fd] >= 0 && dup2(streams[fd], fd) < 0)
            child_fails(report, {"cannot set up the standard streams", errno}, exit_runner_failed);
}

// Whether the runner said go; false when it went away instead.
bool released(int go)
{
    char byte = 0;
    ssize_t got = 0;
    do
        got = read(go, &byte, 1);
    while (got < 0 && errno == EINTR);
    return got == 1;
}

// The child's way from the fork to the program. Only async-signal-safe
// calls: the runner may have threads, and one of them may have held a lock
// when it forked.
[[noreturn]] void become_program(const ChildPlan &plan)
{
    // A held child must see the end of file when the runner dies.
    for (const int fd : plan.parent_ends)
        if (fd >= 0)
            close(fd);
    take_group_and_terminal(plan.options->own_process_group, plan.terminal);
    take_streams(*plan.options, plan.report);
    if (plan.options->prepare)
        if (const auto failure = plan.options->prepare())
            child_fails(plan.report, *failure, exit_runner_failed);
    if (plan.go >= 0 && !released(plan.go))
        _exit(exit_runner_failed);
    // Last, since a change of credentials in prepare clears it.
    prctl(PR_SET_PDEATHSIG, plan.options->parent_death_signal);
    if (getppid() != plan.parent)
        _exit(exit_runner_failed);
    // Everything else the runner holds closes on exec.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (plan.mask != nullptr)
        sigprocmask(SIG_SETMASK, plan.mask, nullptr);
    execve(plan.path, plan.argv, environ);
    child_fails(plan.report, {plan.exec_what, errno}, errno == ENOENT ? exit_not_found : exit_not_executable);
}

} // namespace

std::optional<fs::path> find_on_path(std::string_view name, OnPath match)
{
    const char *path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : default_path;
    std::optional<fs::path> not_executable;
    for (;;) {
        const std::size_t colon = std::min(dirs.find(':'), dirs.size());
        const std::string_view dir = dirs.substr(0, colon);
        fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) {
            if (access(candidate.c_str(), X_OK) == 0)
                return candidate;
            if (!not_executable && match == OnPath::any_file)
                not_executable = std::move(candidate);
        }
        if (colon == dirs.size())
            return not_executable;
        dirs.remove_prefix(colon + 1);
    }
}

int report(const char *tool, const LaunchFailure &failure)
{
    std::fprintf(stderr, "%s: %s\n", tool, failure.message.c_str());
    return failure.status;
}

std::optional<LaunchFailure> check_program(const std::string &program)
{
    const Resolved resolved = resolve(program);
    if (!resolved.found)
        return LaunchFailure{exit_not_found, "cannot run " + program + ": not found"};
    if (access(resolved.path.c_str(), X_OK) != 0)
        return LaunchFailure{errno == ENOENT ? exit_not_found : exit_not_executable,
                             "cannot run " + program + ": " + std::strerror(errno)};
    return std::nullopt;
}

int shell_status(int wait_status)
{
    if (WIFEXITED(wait_status))
        return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status))
        return 128 + WTERMSIG(wait_status);
    return exit_runner_failed;
}

PassedSignals::PassedSignals()
{
    sigemptyset(&blocked_);
    for (const int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD})
        sigaddset(&blocked_, signo);
    pthread_sigmask(SIG_BLOCK, &blocked_, &original_);
}

PassedSignals::~PassedSignals()
{
    // What arrived after the program ended was for it, not for us: taken
    // here, it cannot end the runner on its way out.
    const timespec now{};
    while (sigtimedwait(&blocked_, nullptr, &now) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &original_, nullptr);
}

Launched::Launched(const PassedSignals &signals, const LaunchOptions &options) : Launched(&signals, options) {}

Launched::Launched(const LaunchOptions &options) : Launched(nullptr, options) {}

Launched::Launched(const PassedSignals *signals, const LaunchOptions &options) : signals_(signals)
{
    if (options.argv.empty())
        throw std::invalid_argument("no program to launch");
    program_ = options.argv.front();
    const Resolved resolved = resolve(program_);
    if (!resolved.found) {
        early_ = LaunchFailure{exit_not_found, "cannot run " + program_ + ": not found"};
        return;
    }
    std::vector<char *> argv;
    for (const std::string &word : options.argv)
        argv.push_back(const_cast<char *>(word.c_str()));
    argv.push_back(nullptr);
    const std::string exec_what = "cannot run " + program_;
    UniqueFd terminal = terminal_to_hand_on(options);

    int go[2] = {-1, -1};
    int state[2];
    if (options.hold && pipe2(go, O_CLOEXEC) != 0)
        fail("pipe");
    const UniqueFd go_read(go[0]);
    go_.reset(go[1]);
    if (pipe2(state, O_CLOEXEC) != 0)
        fail("pipe");
    const UniqueFd state_write(state[1]);
    exec_state_.reset(state[0]);

    const ChildPlan plan{.options = &options,
                         .path = resolved.path.c_str(),
                         .argv = argv.data(),
                         .exec_what = exec_what.c_str(),
                         .mask = signals != nullptr ? &signals->original() : nullptr,
                         .parent = getpid(),
                         .terminal = terminal.get(),
                         .go = go_read.get(),
                         .report = state_write.get(),
                         .parent_ends = {go_.get(), exec_state_.get()}};
    const pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0)
        become_program(plan);
    pid_ = pid;
    if (options.own_process_group)
        setpgid(pid, pid); // before any signal to the group can come
    terminal_ = std::move(terminal);
}

Launched::~Launched()
{
    if (pid_ <= 0 || reaped_)
        return;
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    take_terminal_back();
}

std::optional<LaunchFailure> Launched::start()
{
    if (early_)
        return early_;
    if (go_) {
        const char byte = 1;
        (void)!write(go_.get(), &byte, 1);
        go_.reset();
    }
    std::string report;
    char chunk[512];
    for (;;) {
        const ssize_t got = read(exec_state_.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        report.append(chunk, static_cast<std::size_t>(got));
    }
    exec_state_.reset();
    if (report.size() < sizeof(int))
        return std::nullopt;
    int error = 0;
    std::memcpy(&error, report.data(), sizeof error);
    std::string message = report.substr(sizeof error);
    if (error != 0)
        message += std::string(": ") + std::strerror(error);
    const int status = wait();
    early_ = LaunchFailure{WIFEXITED(status) ? WEXITSTATUS(status) : exit_runner_failed, message};
    return early_;
}

int Launched::wait()
{
    for (;;) {
        if (const auto status = try_wait())
            return *status;
        siginfo_t info{};
        if (signals_ == nullptr) {
            // Until it changes state; try_wait collects that.
            waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | (terminal_ ? WSTOPPED : 0));
            continue;
        }
        if (sigwaitinfo(&signals_->blocked(), &info) > 0 && info.si_signo != SIGCHLD)
            pass_on(info.si_signo);
    }
}

std::optional<int> Launched::try_wait()
{
    if (pid_ <= 0)
        throw std::logic_error("no program was started to wait for");
    if (reaped_)
        return status_;
    const int options = WNOHANG | (terminal_ ? WUNTRACED : 0);
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, options);
        if (done == pid_ && WIFSTOPPED(status)) {
            follow_stop();
            continue;
        }
        if (done == pid_ || (done < 0 && errno == ECHILD)) {
            reaped_ = true;
            status_ = status;
            take_terminal_back();
            return status;
        }
        return std::nullopt;
    }
}

void Launched::pass_on(int signo) const
{
    // To its group, as a terminal would; to the program alone when it has
    // left that group.
    if (kill(-pid_, signo) != 0)
        kill(pid_, signo);
}

void Launched::follow_stop()
{
    // Stopped at the terminal (Ctrl-Z): the runner stops too, so that the
    // shell sees its job stopped; when it is continued, so is the program.
    take_terminal_back();
    kill(getpid(), SIGSTOP);
    if (tcgetpgrp(terminal_.get()) == getpgrp())
        with_sigttou_blocked([&] { tcsetpgrp(terminal_.get(), pid_); });
    kill(-pid_, SIGCONT);
}

void Launched::take_terminal_back() const
{
    if (terminal_)
        with_sigttou_blocked([&] { tcsetpgrp(terminal_.get(), getpgrp()); });
}

Reaper::Reaper()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        fail("pipe");
    const pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        // Out of the runner's session, so that neither its terminal nor a
        // signal to its group ends the reaper before its work.
        close(fds[1]);
        setsid();
        const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
        for (int fd = 0; fd < 3; ++fd)
            dup2(null_fd, fd);
        if (fds[0] > 3)
            close_range(3, static_cast<unsigned>(fds[0]) - 1, 0);
        close_range(static_cast<unsigned>(fds[0]) + 1, ~0U, 0);
        std::string paths;
        char chunk[4096];
        for (;;) {
            const ssize_t got = read(fds[0], chunk, sizeof chunk);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            paths.append(chunk, static_cast<std::size_t>(got));
        }
        for (std::size_t start = 0, end = 0; (end = paths.find('\0', start)) != std::string::npos; start = end + 1) {
            std::error_code ignored;
            fs::remove_all(paths.substr(start, end - start), ignored);
        }
        _exit(0);
    }
    close(fds[0]);
    pid_ = pid;
    pipe_.reset(fds[1]);
}

Reaper::~Reaper()
{
    pipe_.reset();
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

void Reaper::remove_when_gone(const fs::path &path)
{
    const std::string text = fs::absolute(path).string();
    if (!write_all(pipe_.get(), std::string_view(text.c_str(), text.size() + 1)))
        fail("reaper");
}

} // namespace sim
