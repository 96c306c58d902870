// SPDX-License-Identifier: GPL-3.0-or-later
#include "session.h"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "panel.h"
#include "timeline.h"
#include "trace.h"
#include "waveform.h"

namespace fs = std::filesystem;

namespace sim::viewer {

namespace {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd(Fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd &operator=(Fd &&other) noexcept
    {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    void reset()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

[[noreturn]] void fail(const std::string &what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

void write_all(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t done = write(fd, text.data(), text.size());
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return; // a closed terminal or pipe must not stop the run
        text.remove_prefix(static_cast<std::size_t>(done));
    }
}

std::string signal_name(int signo)
{
    switch (signo) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGQUIT: return "SIGQUIT";
    case SIGKILL: return "SIGKILL";
    case SIGPIPE: return "SIGPIPE";
    case SIGSEGV: return "SIGSEGV";
    case SIGABRT: return "SIGABRT";
    default: return "signal " + std::to_string(signo);
    }
}

std::string describe_end(int status)
{
    if (WIFEXITED(status)) {
        const int code = WEXITSTATUS(status);
        // Runners that cannot die of the program's signal report it so.
        const std::string signal = code > 128 && code < 128 + 32 ? " (128 + " + signal_name(code - 128) + ")" : "";
        return "exited with status " + std::to_string(code) + signal;
    }
    if (WIFSIGNALED(status))
        return "ended by " + signal_name(WTERMSIG(status));
    return "ended";
}

// Who ended how: the runner's own statuses (its failure, a program it could
// not start) name the part that failed, not the program that never ran.
std::string describe_run_end(const std::string &program, const std::string &runner, int status)
{
    if (WIFEXITED(status) && WEXITSTATUS(status) == 125)
        return runner + " failed (status 125): " + program + " did not start";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 126)
        return program + " cannot be executed (status 126)";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
        return program + " was not found (status 127)";
    return program + ' ' + describe_end(status);
}

// Splits what arrives on a pipe into console lines.
struct LineSplitter {
    std::string partial;

    template <typename F> void feed(std::string_view bytes, F &&emit)
    {
        partial.append(bytes);
        std::size_t start = 0;
        for (std::size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1)
            emit(std::string_view(partial).substr(start, nl - start));
        partial.erase(0, start);
    }

    template <typename F> void finish(F &&emit)
    {
        if (!partial.empty())
            emit(std::string_view(partial));
        partial.clear();
    }
};

struct TerminalSize {
    int columns = 80;
    int rows = 24;
};

TerminalSize terminal_size(int fd)
{
    winsize ws{};
    TerminalSize size;
    if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
        size.columns = ws.ws_col;
        size.rows = ws.ws_row;
    }
    return size;
}

bool terminal_can_redraw()
{
    if (!isatty(STDOUT_FILENO))
        return false;
    const char *term = std::getenv("TERM");
    return term && *term && std::string_view(term) != "dumb";
}

// Whatever ends the run, the terminal gets its cursor and colours back.
class TerminalRestore {
public:
    explicit TerminalRestore(bool active) : active_(active) {}
    ~TerminalRestore()
    {
        if (active_)
            write_all(STDOUT_FILENO, "\x1b[0m\x1b[?25h");
    }
    TerminalRestore(const TerminalRestore &) = delete;
    TerminalRestore &operator=(const TerminalRestore &) = delete;

private:
    bool active_;
};

} // namespace

fs::path default_out_dir(const std::string &program)
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const fs::path base = fs::path("out") / (fs::path(program).filename().string() + '-' + stamp);
    fs::path dir = base;
    for (int n = 2; fs::exists(dir); ++n)
        dir = base.string() + '-' + std::to_string(n);
    return dir;
}

std::optional<fs::path> find_runner(const Board &board)
{
    const std::string name = board.kind + "-sim";
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const fs::path dir = self.parent_path();
        for (const fs::path &candidate : {dir.parent_path() / board.kind / name, dir / name})
            if (access(candidate.c_str(), X_OK) == 0)
                return candidate;
    }
    const char *path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!dirs.empty()) {
        const std::size_t colon = std::min(dirs.find(':'), dirs.size());
        const fs::path candidate = fs::path(dirs.substr(0, colon)) / name;
        if (colon > 0 && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        dirs.remove_prefix(std::min(colon + 1, dirs.size()));
    }
    return std::nullopt;
}

void write_waveforms(const Board &board, const fs::path &trace, const fs::path &out_dir, const std::string &title)
{
    const Timeline timeline = timeline_of_file(board, trace);
    const WaveformInfo info{title, timeline.last_event_us()};
    fs::create_directories(out_dir);
    std::ofstream(out_dir / "waves.vcd") << vcd(timeline, info);
    std::ofstream(out_dir / "timing.svg") << svg(timeline, info);
}

SessionResult run_session(const SessionOptions &options)
{
    if (options.command.empty())
        throw std::invalid_argument("no program to run");
    const std::string program = fs::path(options.command.front()).filename().string();
    const std::string runner = options.runner.filename().string();
    const std::string title = program + " on " + options.board.description;

    SessionResult result;
    fs::create_directories(options.out_dir);
    result.trace = options.out_dir / "trace.tsv";
    result.vcd = options.out_dir / "waves.vcd";
    result.svg = options.out_dir / "timing.svg";
    result.console = options.out_dir / "console.txt";
    fs::remove(result.trace);
    std::ofstream console_file(result.console, std::ios::binary | std::ios::trunc);

    const bool panel = options.display == Display::panel ||
                       (options.display == Display::automatic && terminal_can_redraw());
    std::setlocale(LC_CTYPE, "");
    const PanelStyle style{panel && !std::getenv("NO_COLOR"), std::string_view(nl_langinfo(CODESET)) == "UTF-8"};

    // Signals arrive through a descriptor, so that the loop below sees them
    // in order with everything else and no handler races the redraw.
    sigset_t handled;
    sigemptyset(&handled);
    for (const int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGWINCH})
        sigaddset(&handled, signo);
    sigset_t previous_mask;
    sigprocmask(SIG_BLOCK, &handled, &previous_mask);
    Fd signals(signalfd(-1, &handled, SFD_CLOEXEC));
    if (signals.get() < 0)
        fail("signalfd");
    std::signal(SIGPIPE, SIG_IGN);

    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0)
        fail("pipe");
    if (pipe2(err_pipe, O_CLOEXEC) != 0)
        fail("pipe");
    Fd out_read(out_pipe[0]), out_write(out_pipe[1]), err_read(err_pipe[0]), err_write(err_pipe[1]);

    std::vector<std::string> args{options.runner.string(), "run"};
    args.insert(args.end(), options.runner_options.begin(), options.runner_options.end());
    args.insert(args.end(), {"--trace", result.trace.string(), "--"});
    args.insert(args.end(), options.command.begin(), options.command.end());
    std::vector<char *> argv;
    argv.reserve(args.size() + 1);
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    const std::string exec_failed = "gpio-board: cannot run " + options.runner.string() + "\n";

    const std::int64_t origin = monotonic_us();
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        // Its own process group: the terminal's Ctrl-C reaches us alone, and
        // we pass it on once, so the program sees exactly one SIGINT.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(127);
        std::signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null_fd >= 0)
            dup2(null_fd, STDIN_FILENO);
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        execv(argv[0], argv.data());
        (void)!write(STDERR_FILENO, exec_failed.data(), exec_failed.size());
        _exit(127);
    }
    setpgid(pid, pid);
    out_write.reset();
    err_write.reset();

    TraceFollower follower(result.trace);
    Timeline timeline(options.board, origin);
    std::deque<ConsoleLine> console;
    std::vector<std::string> errors; // the first few, whole, for the summary: the panel cuts rows
    LineSplitter out_lines, err_lines;
    std::size_t console_count = 0;
    std::optional<int> wait_status;
    std::int64_t end_us = 0;
    int interrupts = 0;
    std::string status = "Ctrl-C ends " + program + "   output: " + options.out_dir.string();

    // Plain lines wait for the end of a turn of the loop and go out in time
    // order, since console and trace arrive on different paths.
    std::vector<std::pair<std::int64_t, std::string>> pending;
    auto now_rel = [&] { return std::max<std::int64_t>(0, monotonic_us() - origin); };
    auto add_console = [&](bool error) {
        return [&, error](std::string_view raw) {
            ConsoleLine line{now_rel(), display_text(raw), error};
            if (error && errors.size() < 10)
                errors.push_back(line.text);
            if (!error)
                ++console_count;
            if (!panel)
                pending.emplace_back(line.time_us, plain_console(line));
            console.push_back(std::move(line));
            if (console.size() > 200)
                console.pop_front();
        };
    };
    auto note = [&](const std::string &text) {
        if (!panel)
            pending.emplace_back(now_rel(), plain_time(now_rel()) + text);
    };
    auto take_trace = [&] {
        for (const TraceEvent &event : follower.poll())
            for (const ChannelNews &news : timeline.feed(event))
                if (!panel)
                    pending.emplace_back(news.time_us, plain_news(options.board, news));
    };
    auto flush_plain = [&] {
        std::stable_sort(pending.begin(), pending.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        std::string text;
        for (const auto &item : pending)
            text += item.second + '\n';
        pending.clear();
        write_all(STDOUT_FILENO, text);
    };

    const TerminalRestore restore(panel);

    bool clear_screen = true;
    std::int64_t last_draw = -1'000'000;
    auto draw = [&](int reserve_rows) {
        const TerminalSize size = terminal_size(STDOUT_FILENO);
        // Half a step a column: one chase cycle fits in the history.
        const std::int64_t column_us = options.board.kind == "bcm2835" ? 250'000 : 500'000;
        const PanelView view{&timeline, title, wait_status ? end_us : now_rel(), &console, status, column_us};
        const auto rows = render_panel(view, size.columns, size.rows - reserve_rows, style);
        std::string frame = clear_screen ? "\x1b[?25l\x1b[H\x1b[2J" : "\x1b[H";
        clear_screen = false;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            frame += rows[i] + "\x1b[K";
            if (i + 1 < rows.size())
                frame += "\r\n";
        }
        frame += "\x1b[J";
        write_all(STDOUT_FILENO, frame);
        last_draw = now_rel();
    };

    note("gpio-board: " + title + "; output in " + options.out_dir.string());
    std::int64_t pipes_deadline = 0;
    for (;;) {
        pollfd fds[3] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}, {signals.get(), POLLIN, 0}};
        const int ready = poll(fds, 3, 100);
        if (ready < 0 && errno != EINTR)
            fail("poll");
        bool dirty = false;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[4096];
            const ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got < 0 && errno == EINTR)
                continue;
            auto &splitter = i == 0 ? out_lines : err_lines;
            if (got <= 0) {
                splitter.finish(add_console(i == 1));
                (i == 0 ? out_read : err_read).reset();
            } else {
                const std::string_view bytes(buf, static_cast<std::size_t>(got));
                if (i == 0)
                    console_file.write(buf, got).flush();
                splitter.feed(bytes, add_console(i == 1));
            }
            dirty = true;
        }
        if (fds[2].revents != 0) {
            signalfd_siginfo info{};
            if (read(signals.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                const int signo = static_cast<int>(info.ssi_signo);
                if (signo == SIGCHLD) {
                    int st = 0;
                    if (!wait_status && waitpid(pid, &st, WNOHANG) == pid) {
                        wait_status = st;
                        end_us = now_rel();
                        pipes_deadline = end_us + 2'000'000;
                        status = describe_run_end(program, runner, st) + "; writing the waveforms";
                    }
                } else if (signo == SIGWINCH) {
                    clear_screen = true;
                } else if (!wait_status) {
                    if (signo == SIGINT)
                        ++interrupts;
                    // A third Ctrl-C means the program does not listen.
                    const int pass = signo == SIGINT && interrupts >= 3 ? SIGKILL : signo;
                    kill(-pid, pass);
                    status = signal_name(pass) + " passed on; waiting for " + program + " to end";
                    note("signal: " + status);
                }
                dirty = true;
            }
        }
        take_trace();
        if (panel) {
            if (dirty || clear_screen || now_rel() - last_draw >= 100'000)
                draw(0);
        } else {
            flush_plain();
        }
        if (wait_status && ((out_read.get() < 0 && err_read.get() < 0) || now_rel() > pipes_deadline))
            break;
    }
    take_trace();
    out_lines.finish(add_console(false));
    err_lines.finish(add_console(true));
    sigprocmask(SIG_SETMASK, &previous_mask, nullptr);

    result.wait_status = *wait_status;
    result.exit_code = WIFEXITED(*wait_status) ? WEXITSTATUS(*wait_status)
                       : WIFSIGNALED(*wait_status) ? 128 + WTERMSIG(*wait_status) : 1;

    const WaveformInfo info{title, std::max(end_us, timeline.last_event_us())};
    std::ofstream(result.vcd) << vcd(timeline, info);
    std::ofstream(result.svg) << svg(timeline, info);

    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f s", static_cast<double>(end_us) / 1e6);
    std::string summary = describe_run_end(program, runner, *wait_status) + " after " + seconds + '\n';
    if (panel)
        for (const std::string &line : errors)
            summary += "  stderr    " + line + '\n';
    summary += "  " + std::to_string(timeline.transitions()) + " level changes, " + std::to_string(console_count) +
               (console_count == 1 ? " console line\n" : " console lines\n");
    if (timeline.events() == 0)
        summary += "  (the board's runner wrote no trace events)\n";
    summary += "  trace     " + result.trace.string() + '\n';
    summary += "  waveform  " + result.vcd.string() + "  (VCD: GTKWave, PulseView)\n";
    summary += "  diagram   " + result.svg.string() + '\n';
    summary += "  console   " + result.console.string() + '\n';
    if (panel) {
        status = describe_run_end(program, runner, *wait_status);
        clear_screen = true;
        // Room for the summary and the shell's prompt below it.
        draw(static_cast<int>(std::count(summary.begin(), summary.end(), '\n')) + 2);
        write_all(STDOUT_FILENO, "\x1b[0m\r\n" + summary);
    } else {
        note("end: " + summary.substr(0, summary.find('\n')));
        flush_plain();
        write_all(STDOUT_FILENO, summary.substr(summary.find('\n') + 1));
    }
    return result;
}

} // namespace sim::viewer
