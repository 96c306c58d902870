// SPDX-License-Identifier: GPL-3.0-or-later
#include "child_process.h"

#include "launch.h"
#include "posix.h"
#include "trace.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

namespace {

// In the child, before exec: a clean signal state, then the user. Only
// async-signal-safe calls.
std::optional<sim::ChildFailure> become_test_program(std::optional<uid_t> uid, std::optional<gid_t> gid)
{
    // The mask survives exec, and Launched restores none here because no PassedSignals is given,
    // so signals blocked in the test would stay blocked in the program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Exec resets handlers but keeps ignored signals ignored, so a test that ignores SIGPIPE would
    // hand that on.
    for (const int signo : {SIGINT, SIGTERM, SIGPIPE})
        ::signal(signo, SIG_DFL);
    // Root's supplementary groups would go with it otherwise.
    if ((gid || uid) && geteuid() == 0 && setgroups(0, nullptr) != 0)
        return sim::ChildFailure{"cannot drop the supplementary groups", errno};
    // The group goes first: once setuid has given up root, setgid to another group would be
    // refused.
    if (gid && setgid(*gid) != 0)
        return sim::ChildFailure{"cannot switch the group", errno};
    if (uid && setuid(*uid) != 0)
        return sim::ChildFailure{"cannot switch the user", errno};
    return std::nullopt;
}

// Returns the read end and puts the write end in `write_end`. Both close on exec; the copies that
// dup2 makes as the child's streams do not.
sim::UniqueFd pipe_into(sim::UniqueFd &write_end)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        sim::fail("pipe");
    write_end.reset(fds[1]);
    return sim::UniqueFd(fds[0]);
}

} // namespace

// Lives on the heap and never moves, since the reader thread holds a plain pointer to it while the
// owning Child may be moved.
struct Child::State {
    State() = default;
    State(const State &) = delete;
    State &operator=(const State &) = delete;
    State(State &&) = delete;
    State &operator=(State &&) = delete;

    std::optional<sim::Launched> launched;
    // Set once the child is reaped; from then on its pid may belong to another process.
    std::optional<int> status;

    // The read ends; the reader closes each at its end of file.
    int out_fd = -1;
    int err_fd = -1;
    sim::UniqueFd stop_read; // wakes the reader when the owner goes
    sim::UniqueFd stop_write;

    // Guards the collected output, `out_closed` and, once the reader runs, its changes to `out_fd`
    // and `err_fd`.
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::string out;
    std::string err;
    std::vector<Chunk> chunks;
    bool out_closed = false;
    std::thread reader;

    void read_pipes()
    {
        while (out_fd >= 0 || err_fd >= 0) {
            // poll skips a negative descriptor and leaves its revents at 0, so a pipe already
            // closed drops out while the other is still read.
            pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {stop_read.get(), POLLIN, 0}};
            if (poll(fds, 3, -1) < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            if (fds[2].revents != 0)
                break;
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0)
                    continue;
                char buf[4096];
                const ssize_t got = read(fds[i].fd, buf, sizeof buf);
                const std::lock_guard lock(mutex);
                // A read error counts as end of file, so the loop cannot spin on a broken
                // descriptor.
                if (got <= 0) {
                    close(fds[i].fd);
                    (i == 0 ? out_fd : err_fd) = -1;
                    if (i == 0)
                        out_closed = true;
                } else if (i == 0) {
                    out.append(buf, static_cast<std::size_t>(got));
                    // A chunk is whatever one read returned, at most 4096 bytes, so a line may be
                    // split over two; searches use `out` instead.
                    chunks.push_back({sim::monotonic_us(), std::string(buf, static_cast<std::size_t>(got))});
                } else {
                    err.append(buf, static_cast<std::size_t>(got));
                }
                changed.notify_all();
            }
        }
    }

    // Also runs when the Child constructor throws, when there may be no reader yet. The reader is
    // joined before the descriptors are closed, as it still uses them.
    ~State()
    {
        launched.reset(); // kills (SIGKILL) and reaps a child still running
        if (reader.joinable()) {
            // Killing the child may not end the pipes, as a process it started can hold them open;
            // this byte ends the reader's poll regardless.
            const char stop = 0;
            (void)!write(stop_write.get(), &stop, 1);
            reader.join();
        }
        for (const int fd : {out_fd, err_fd})
            if (fd >= 0)
                close(fd);
    }
};

Child::Child(const ChildOptions &options) : state_(std::make_unique<State>())
{
    const sim::UniqueFd null_in(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null_in)
        sim::fail("open /dev/null");
    sim::UniqueFd out_write;
    sim::UniqueFd err_write;
    if (options.stdout_file) {
        out_write.reset(open(options.stdout_file->c_str(), O_WRONLY | O_CLOEXEC));
        if (!out_write)
            sim::fail("open stdout file " + *options.stdout_file);
        // With no pipe to read, wait_for_stdout returns nothing at once instead of sitting out its
        // time-out.
        state_->out_closed = true;
    } else {
        state_->out_fd = pipe_into(out_write).release();
    }
    state_->err_fd = pipe_into(err_write).release();
    state_->stop_read = pipe_into(state_->stop_write);

    sim::LaunchOptions launch;
    launch.argv = options.argv;
    launch.stdin_fd = null_in.get();
    launch.stdout_fd = out_write.get();
    launch.stderr_fd = err_write.get();
    launch.prepare = [uid = options.uid, gid = options.gid] { return become_test_program(uid, gid); };
    // Run from a shell, a test keeps the terminal.
    launch.parent_death_signal = options.parent_death_signal;
    launch.own_process_group = options.own_process_group;
    launch.foreground = false;
    // Forks here; the reader thread is started only after start() has reported success.
    state_->launched.emplace(launch);
    if (const auto failure = state_->launched->start())
        throw std::runtime_error(failure->message);
    // The write ends are the child's alone now, so that the pipes end with it.
    out_write.reset();
    err_write.reset();
    state_->reader = std::thread([s = state_.get()] { s->read_pipes(); });
}

// Defaulted here, where State is complete, as unique_ptr needs to delete it. A moved-from Child
// has no state and may only be destroyed or assigned to.
Child::~Child() = default;
Child::Child(Child &&) noexcept = default;
Child &Child::operator=(Child &&) noexcept = default;

pid_t Child::pid() const { return state_->launched->pid(); }

void Child::signal(int signo) const
{
    if (!state_->status)
        kill(pid(), signo);
}

std::optional<std::size_t> Child::wait_for_stdout(std::string_view needle, std::chrono::milliseconds timeout,
                                                  std::size_t from)
{
    std::unique_lock lock(state_->mutex);
    std::optional<std::size_t> found;
    // Each wake-up searches again from `from`, so a needle that arrives in pieces is found. With
    // "ready" at byte 0 the result is 5, which can serve as the next `from`.
    state_->changed.wait_for(lock, timeout, [&] {
        const std::size_t at = state_->out.find(needle, from);
        if (at != std::string::npos)
            found = at + needle.size();
        return found.has_value() || state_->out_closed;
    });
    return found;
}

std::string Child::stdout_text() const
{
    const std::lock_guard lock(state_->mutex);
    return state_->out;
}

std::string Child::stderr_text() const
{
    const std::lock_guard lock(state_->mutex);
    return state_->err;
}

std::vector<Chunk> Child::stdout_chunks() const
{
    const std::lock_guard lock(state_->mutex);
    return state_->chunks;
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout)
{
    if (state_->status)
        return state_->status;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The child is polled at least once, even with a zero time-out, and then about every
    // millisecond.
    while (!(state_->status = state_->launched->try_wait())) {
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Let the reader take what the child wrote last; the pipes close with the
    // child unless it left them to a process of its own.
    std::unique_lock lock(state_->mutex);
    // Comes on top of `timeout`: up to two seconds if another process still holds a pipe, after
    // which the status is returned anyway.
    state_->changed.wait_for(lock, std::chrono::seconds(2), [&] { return state_->out_fd < 0 && state_->err_fd < 0; });
    return state_->status;
}

// Not a pure query: it reaps a child that has ended and keeps the status for later calls.
bool Child::running() { return !wait(std::chrono::milliseconds(0)).has_value(); }

bool exited_with(int wait_status, int code) { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == code; }

// Takes the raw wait status, not a shell's code: a program that itself exits with 137 was not
// killed by signal 9 here.
bool killed_by(int wait_status, int signo) { return WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == signo; }

} // namespace testsupport
