// SPDX-License-Identifier: GPL-3.0-or-later
#include "child_process.h"

#include "launch.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace testsupport {

namespace {

// Monotonic time in microseconds, unaffected by changes to the wall clock: 2 s and 5,000,000 ns
// give 2,005,000.
std::int64_t now_us()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

// Resolves a bare program name on PATH before fork, so that the child only
// has to call execv.
std::string resolve(const std::string &program)
{
    if (program.find('/') != std::string::npos)
        return program;
    // A name that is not found is returned unchanged. execv does not search PATH, so the child
    // then normally exits with 127.
    const auto found = sim::find_on_path(program);
    return found ? found->string() : program;
}

// Reads errno, so call it straight after the failing call, before anything else can change it.
[[noreturn]] void fail(const char *what) { throw std::system_error(errno, std::generic_category(), what); }

} // namespace

// Lives on the heap at a fixed address, because the reader thread keeps a raw pointer to it while
// the owning Child may be moved. The mutex guards what both threads use: the texts, the chunks,
// out_closed and the changes to the two descriptors.
struct Child::State {
    State() = default;
    State(const State &) = delete;
    State &operator=(const State &) = delete;
    State(State &&) = delete;
    State &operator=(State &&) = delete;

    pid_t pid = -1;
    int out_fd = -1;
    int err_fd = -1;
    // The raw status from waitpid, empty until the child is reaped. Once it is set, the pid may
    // belong to another process and must not be signalled.
    std::optional<int> status;

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::string out;
    std::string err;
    std::vector<Chunk> chunks;
    // Also true from the start when stdout goes to a file, so that nobody waits for text that
    // cannot come.
    bool out_closed = false;
    std::thread reader;
    int stop_pipe[2] = {-1, -1}; // wakes the reader when the owner goes

    // Runs on the reader thread until both pipes have ended or the stop pipe wakes it.
    void read_pipes()
    {
        while (out_fd >= 0 || err_fd >= 0) {
            // poll skips negative descriptors, so a pipe already closed can stay in the array as
            // -1.
            pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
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
                // Reads outside the lock, so callers asking for the text are held up only while it
                // is appended. End of file and a read error both close the pipe.
                const ssize_t got = read(fds[i].fd, buf, sizeof buf);
                const std::lock_guard lock(mutex);
                if (got <= 0) {
                    close(fds[i].fd);
                    (i == 0 ? out_fd : err_fd) = -1;
                    if (i == 0)
                        out_closed = true;
                } else if (i == 0) {
                    out.append(buf, static_cast<std::size_t>(got));
                    // The time is when the reader took the bytes, not when the child wrote them.
                    // Quick writes may share a chunk, and one of more than 4096 bytes is split.
                    chunks.push_back({now_us(), std::string(buf, static_cast<std::size_t>(got))});
                } else {
                    err.append(buf, static_cast<std::size_t>(got));
                }
                // Closings are announced too, since wait() needs to hear of both pipes ending.
                changed.notify_all();
            }
        }
    }

    ~State()
    {
        if (pid > 0 && !status) {
            // An unreaped child keeps its pid, so the signal cannot reach a stranger. The waitpid
            // then leaves no zombie.
            kill(pid, SIGKILL);
            int st = 0;
            waitpid(pid, &st, 0);
        }
        if (reader.joinable()) {
            // Killing the child may not end the pipes, because a process it started can still hold
            // them. Without this byte the join could block for as long as that process lives.
            const char stop = 0;
            (void)!write(stop_pipe[1], &stop, 1);
            reader.join();
        }
        // Comes after the join, when the reader no longer uses the descriptors. Those it closed
        // itself are -1 and are skipped.
        for (const int fd : {out_fd, err_fd, stop_pipe[0], stop_pipe[1]})
            if (fd >= 0)
                close(fd);
    }
};

Child::Child(const ChildOptions &options) : state_(std::make_unique<State>())
{
    if (options.argv.empty())
        throw std::invalid_argument("Child: empty argv");
    const std::string program = resolve(options.argv.front());
    std::vector<char *> argv;
    // The pointers borrow from options.argv, which stays alive until execv. The cast is only for
    // execv's signature.
    for (const std::string &arg : options.argv)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);

    int out_pipe[2] = {-1, -1};
    int err_pipe[2];
    int out_file = -1;
    if (options.stdout_file) {
        // Without O_CREAT or O_TRUNC the file must already exist, and its old contents are not
        // cleared.
        out_file = open(options.stdout_file->c_str(), O_WRONLY | O_CLOEXEC);
        if (out_file < 0)
            fail("open stdout file");
    } else if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        fail("pipe");
    }
    // Close-on-exec keeps a program started meanwhile by another thread from inheriting a write
    // end, which would delay end of file.
    if (pipe2(err_pipe, O_CLOEXEC) != 0 || pipe2(state_->stop_pipe, O_CLOEXEC) != 0)
        fail("pipe");

    const pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        // Only async-signal-safe calls from here on: the parent may have
        // threads (a simulator's file system loop) that held locks.
        sigset_t none;
        // The signal mask and ignored signals survive execv, so both are reset for the new
        // program.
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (options.own_process_group)
            setpgid(0, 0);
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        ::signal(SIGPIPE, SIG_DFL);
        const int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        dup2(out_file >= 0 ? out_file : out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // dup2 leaves 0, 1 and 2 without close-on-exec. Everything above them is closed, including
        // descriptors opened without that flag.
        close_range(3, ~0U, 0);
        // Root's supplementary groups would go with it otherwise.
        if ((options.gid || options.uid) && geteuid() == 0 && setgroups(0, nullptr) != 0)
            _exit(126);
        // The group goes first: once setuid has given up root, setgid would be refused.
        if (options.gid && setgid(*options.gid) != 0)
            _exit(126);
        if (options.uid && setuid(*options.uid) != 0)
            _exit(126);
        execv(program.c_str(), argv.data());
        // _exit skips the exit handlers and the stdio buffers copied from the parent. 127 means
        // that execv failed, 126 that changing user or group did.
        _exit(127);
    }
    state_->pid = pid;
    if (options.own_process_group)
        setpgid(pid, pid); // before any signal to the group can come
    if (out_file >= 0) {
        close(out_file);
        state_->out_closed = true;
    } else {
        // The parent must give up its write ends, or the reader would never see end of file.
        close(out_pipe[1]);
        state_->out_fd = out_pipe[0];
    }
    close(err_pipe[1]);
    state_->err_fd = err_pipe[0];
    // Started last, once the descriptors it reads without the lock are in place.
    state_->reader = std::thread([s = state_.get()] { s->read_pipes(); });
}

// Defaulted here, where State is complete, as unique_ptr needs to delete it. Assigning over a
// Child kills the process it held if that has not been reaped.
Child::~Child() = default;
Child::Child(Child &&) noexcept = default;
Child &Child::operator=(Child &&) noexcept = default;

pid_t Child::pid() const { return state_->pid; }

void Child::signal(int signo) const
{
    if (!state_->status)
        kill(state_->pid, signo);
}

// Returns the offset just past the match, ready to pass as the next `from`: "ready " in "ready 42"
// gives 6. Each wakeup searches from `from` again, so a needle split over two reads is found. It
// gives up early once stdout closes.
std::optional<std::size_t> Child::wait_for_stdout(std::string_view needle, std::chrono::milliseconds timeout,
                                                  std::size_t from)
{
    std::unique_lock lock(state_->mutex);
    std::optional<std::size_t> found;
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
    // A child can be reaped only once, so later calls answer from the stored status.
    if (state_->status)
        return state_->status;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st = 0;
        const pid_t done = waitpid(state_->pid, &st, WNOHANG);
        if (done == state_->pid) {
            state_->status = st;
            break;
        }
        if (done < 0 && errno != EINTR)
            break;
        // Checked after waitpid, so a timeout of zero still looks once, which running() relies on.
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Let the reader take what the child wrote last; the pipes close with the
    // child unless it left them to a process of its own.
    std::unique_lock lock(state_->mutex);
    // These two seconds come on top of the caller's timeout.
    state_->changed.wait_for(lock, std::chrono::seconds(2), [&] { return state_->out_fd < 0 && state_->err_fd < 0; });
    return state_->status;
}

// Reaps a child that has ended, after which signal() does nothing.
bool Child::running() { return !wait(std::chrono::milliseconds(0)).has_value(); }

bool exited_with(int wait_status, int code) { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == code; }

// A child that catches the signal and then exits by itself does not count as killed.
bool killed_by(int wait_status, int signo) { return WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == signo; }

} // namespace testsupport
