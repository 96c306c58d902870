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
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "exit_status.h"
#include "launch.h"
#include "number.h"
#include "output_file.h"
#include "panel.h"
#include "posix.h"
#include "render.h"
#include "terminal.h"
#include "timeline.h"
#include "trace.h"

namespace fs = std::filesystem;

namespace sim::viewer {

namespace {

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

// What the trace tells of the program: the runner's start mark and its
// end record, when it wrote them.
struct Fate {
    bool started = false;
    std::optional<ProgramEnd> end;
};

// Whether the program never ran: no start mark, or an end record that says
// it did not start; or no runner at all.
bool program_never_ran(bool runner_started, const Fate &fate)
{
    return !runner_started || !fate.started || (fate.end && fate.end->how == ProgramEnd::How::not_started);
}

// The end a runner's status stands for, by launch.h's contract.
ProgramEnd ended_with(int code)
{
    if (code > 128 && code < 128 + NSIG)
        return {ProgramEnd::How::killed, code, {}};
    return {ProgramEnd::How::exited, code, {}};
}

std::string describe_program_end(const std::string &program, const ProgramEnd &end)
{
    const std::string status = "(status " + std::to_string(end.status) + ')';
    if (end.how == ProgramEnd::How::exited)
        return program + " exited with status " + std::to_string(end.status);
    if (end.how == ProgramEnd::How::killed)
        return program + " ended by " + signal_name(end.status - 128) + ' ' + status;
    if (end.status == exit_not_executable)
        return program + " cannot be executed " + status;
    if (end.status == exit_not_found)
        return program + " was not found " + status;
    return program + " did not start " + status + ": " + end.why;
}

// Who ended how. The program's end is the trace's; the runner's status is
// the runner's own, said where it is not the program's: its failure, its
// refusal, or its end before it started the program or recorded its end.
std::string describe_run_end(const std::string &program, const std::string &runner, int status, bool runner_started,
                             const Fate &fate)
{
    const int code = shell_status(status);
    if (!runner_started)
        return runner + " could not be started (status " + std::to_string(code) + "): " + program + " did not start";
    if (fate.end) {
        std::string text = describe_program_end(program, *fate.end);
        if (fate.end->how != ProgramEnd::How::not_started && (!WIFEXITED(status) || code != fate.end->status))
            text += "; then " + runner +
                    (WIFEXITED(status) && code == exit_runner_failed ? " failed (status " + std::to_string(code) + ")"
                                                                     : ' ' + describe_end(status));
        return text;
    }
    if (fate.started && WIFEXITED(status) && code != exit_runner_failed)
        // A runner that writes no end record: its status is the program's
        // (launch.h), 128 + N for signal N.
        return describe_program_end(program, ended_with(code));
    if (fate.started)
        return runner +
               (WIFEXITED(status) ? " failed (status " + std::to_string(code) + ")" : ' ' + describe_end(status)) +
               " before it recorded the end of " + program;
    if (WIFEXITED(status) && code == exit_usage)
        return runner + " refused its command line (status " + std::to_string(code) + "): " + program +
               " did not start";
    if (WIFEXITED(status) && code == exit_runner_failed)
        return runner + " failed (status " + std::to_string(code) + "): " + program + " did not start";
    // Found before the runner set anything up.
    if (WIFEXITED(status) && (code == exit_not_executable || code == exit_not_found))
        return describe_program_end(program, {ProgramEnd::How::not_started, code, {}});
    return runner + ' ' + describe_end(status) + ": " + program + " did not start";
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

// Signals arrive through a descriptor, so that the loop sees them in order
// with everything else and no handler races the redraw: those passed on to
// the runner, SIGWINCH, and the terminal's stop (SIGTSTP) and SIGCONT. The
// mask is given back at the end.
class SignalQueue {
public:
    SignalQueue()
    {
        sigset_t own;
        sigemptyset(&own);
        // SIGPIPE too, so that a reader that left is an EPIPE the run can
        // end on; the runner gets its own mask from before.
        for (const int signo : {SIGWINCH, SIGTSTP, SIGCONT, SIGPIPE})
            sigaddset(&own, signo);
        // After the passed ones, so that the runner does not get them blocked.
        pthread_sigmask(SIG_BLOCK, &own, nullptr);
        sigset_t handled = passed_.blocked();
        for (const int signo : {SIGWINCH, SIGTSTP, SIGCONT})
            sigaddset(&handled, signo);
        fd_.reset(signalfd(-1, &handled, SFD_CLOEXEC));
        if (!fd_)
            fail("signalfd");
    }

    ~SignalQueue()
    {
        // A broken pipe's SIGPIPE, said already: not to end us once unblocked.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        const timespec now{};
        while (sigtimedwait(&pipe, nullptr, &now) > 0) {
        }
    }
    SignalQueue(const SignalQueue &) = delete;
    SignalQueue &operator=(const SignalQueue &) = delete;

    const PassedSignals &passed() const { return passed_; }
    int fd() const { return fd_.get(); }
    // The next signal, or 0.
    int take() const
    {
        signalfd_siginfo info{};
        if (read(fd_.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info))
            return 0;
        return static_cast<int>(info.ssi_signo);
    }

private:
    const PassedSignals passed_; // gives the mask back, SIGWINCH and the others included
    UniqueFd fd_;
};

// One run: the runner on its pipes, the trace it writes, what is shown.
class Session {
public:
    explicit Session(const SessionOptions &options);
    SessionResult run();

private:
    std::optional<LaunchFailure> start_runner();
    void runner_ended(int status);
    std::int64_t now() const { return std::max<std::int64_t>(0, monotonic_us() - origin_); }
    void console_line(std::string_view raw, bool error);
    void note(const std::string &text);
    void write_failed(const std::string &what);
    std::string end_text() const;
    void leave_nothing();
    void take_trace();
    void flush_plain();
    void draw(int reserve_rows);
    bool read_pipe(int which);
    bool handle_signal();
    bool read_keys();
    std::string running_status() const;
    void pass_on(int signo);
    template <typename F> void show(F &&write);
    void output_lost(int error);
    void give_up_on_runner();
    void stop_whole_run();
    void signal_run(int signo) const;
    void finish();

    const SessionOptions &options_;
    const std::string program_;
    const std::string title_;
    SessionResult result_;
    const bool panel_;
    PanelStyle style_;
    SignalQueue signals_;
    UniqueFd pipes_[2]; // the runner's standard output and error
    UniqueFd console_file_;
    std::optional<Launched> runner_;
    std::int64_t origin_ = 0;
    TraceFollower follower_;
    Timeline timeline_;
    std::deque<ConsoleLine> console_;
    std::vector<std::string> errors_;       // the first few, whole, for the summary: the panel cuts rows
    std::vector<std::string> write_errors_; // files of the run cut short, said again at the end
    LineSplitter splitters_[2];
    std::size_t console_count_ = 0;
    std::optional<int> wait_status_;
    Fate fate_;
    bool never_ran_ = false;
    bool runner_started_ = true;
    std::int64_t end_us_ = 0;
    int interrupts_ = 0;
    bool ending_ = false;                    // a signal was passed on to end the run
    std::optional<std::int64_t> kill_at_us_; // then SIGKILL, if the runner is still there
    int output_error_ = 0;                   // standard output is gone: EIO, EPIPE
    std::string status_;
    // Plain lines wait for the end of a turn of the loop and go out in time
    // order, since console and trace arrive on different paths.
    std::vector<std::pair<std::int64_t, std::string>> pending_;
    std::optional<Terminal> terminal_;
    std::int64_t last_draw_ = -1'000'000;
};

bool wants_panel(Display display)
{
    return display == Display::panel || (display == Display::automatic && terminal_can_redraw());
}

Session::Session(const SessionOptions &options)
    : options_(options), program_(fs::path(options.command.front()).filename().string()),
      title_(program_ + " on " + options.board.description), panel_(wants_panel(options.display)),
      follower_(options.out_dir / "trace.tsv", options.malformed),
      // The panel shows the last chase cycles; the files are made from the trace.
      timeline_(options.board, 0, 4096)
{
    make_directory(options.out_dir);
    result_.trace = options.out_dir / "trace.tsv";
    result_.vcd = options.out_dir / "waves.vcd";
    result_.svg = options.out_dir / "timing.svg";
    result_.console = options.out_dir / "console.txt";
    fs::remove(result_.trace);
    console_file_.reset(open(result_.console.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!console_file_)
        fail("cannot write " + result_.console.string());
    std::setlocale(LC_CTYPE, "");
    style_ = {panel_ && !std::getenv("NO_COLOR"), std::string_view(nl_langinfo(CODESET)) == "UTF-8"};
    status_ = running_status();
}

std::optional<LaunchFailure> Session::start_runner()
{
    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0)
        fail("pipe");
    pipes_[0].reset(out_pipe[0]);
    const UniqueFd out_write(out_pipe[1]);
    if (pipe2(err_pipe, O_CLOEXEC) != 0)
        fail("pipe");
    pipes_[1].reset(err_pipe[0]);
    const UniqueFd err_write(err_pipe[1]);
    const UniqueFd null(open("/dev/null", O_RDONLY | O_CLOEXEC));

    LaunchOptions launch;
    // A path, as given: a bare name is in the current directory, not on PATH.
    const std::string runner = options_.runner.string();
    launch.argv = {runner.find('/') == std::string::npos ? "./" + runner : runner, "run"};
    launch.argv.insert(launch.argv.end(), options_.runner_options.begin(), options_.runner_options.end());
    launch.argv.insert(launch.argv.end(), {"--trace", result_.trace.string(), "--"});
    launch.argv.insert(launch.argv.end(), options_.command.begin(), options_.command.end());
    launch.stdin_fd = null.get();
    launch.stdout_fd = out_write.get();
    launch.stderr_fd = err_write.get();
    // A runner ends its program in order when we are gone.
    launch.parent_death_signal = SIGTERM;
    // The terminal stays ours: the panel draws on it, and its Ctrl-C reaches
    // us alone, to be passed on once, so the program sees exactly one SIGINT.
    launch.foreground = false;

    origin_ = monotonic_us();
    timeline_ = Timeline(options_.board, origin_, 4096);
    runner_.emplace(signals_.passed(), launch);
    return runner_->start();
}

std::string Session::end_text() const
{
    return describe_run_end(program_, options_.runner.filename().string(), *wait_status_, runner_started_, fate_);
}

void Session::runner_ended(int status)
{
    wait_status_ = status;
    end_us_ = now();
    // The runner's records are all written before it ends.
    take_trace();
    never_ran_ = program_never_ran(runner_started_, fate_);
    status_ = end_text() + (never_ran_ ? "" : "; writing the waveforms");
}

// The run goes on with what it has; the end says it again, and fails.
void Session::write_failed(const std::string &what)
{
    if (write_errors_.size() < 10)
        write_errors_.push_back(what);
    status_ = what;
    note(what);
}

void Session::console_line(std::string_view raw, bool error)
{
    ConsoleLine line{now(), display_text(raw), error};
    if (error && errors_.size() < 10)
        errors_.push_back(line.text);
    if (!error)
        ++console_count_;
    if (!panel_)
        pending_.emplace_back(line.time_us, plain_console(line));
    console_.push_back(std::move(line));
    if (console_.size() > 200)
        console_.pop_front();
}

void Session::note(const std::string &text)
{
    if (!panel_)
        pending_.emplace_back(now(), plain_time(now()) + text);
}

void Session::take_trace()
{
    for (const TraceRecord &record : follower_.poll()) {
        if (auto end = program_end_of(record))
            fate_.end = std::move(end);
        fate_.started = fate_.started || is_program_start(record);
        if (is_program_start(record) && !timeline_.program_start_us()) {
            timeline_.mark_program_start(std::get<TraceEvent>(record).time_us);
            if (!panel_)
                pending_.emplace_back(*timeline_.program_start_us(), plain_program_start(timeline_, program_));
        }
        for (const LineEvent &event : line_events_of(record, follower_.parser().header()))
            for (const ChannelNews &news : timeline_.feed(event))
                if (!panel_)
                    pending_.emplace_back(news.time_us, plain_news(options_.board, news));
    }
}

void Session::flush_plain()
{
    std::stable_sort(pending_.begin(), pending_.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    std::string text;
    for (const auto &item : pending_)
        text += item.second + '\n';
    pending_.clear();
    show([&] { print(text); });
}

void Session::draw(int reserve_rows)
{
    const TerminalSize size = terminal_->size();
    // Half a step a column: one chase cycle fits in the history.
    const std::int64_t column_us = options_.board.step_us / 2;
    const PanelView view{&timeline_, title_,         wait_status_ ? end_us_ : now(), &console_, status_,
                         column_us,  &options_.notes};
    show([&] { terminal_->draw(render_panel(view, size.columns, size.rows - reserve_rows, style_)); });
    last_draw_ = now();
}

// Reads what the runner wrote on one pipe; false when nothing came.
bool Session::read_pipe(int which)
{
    char buf[4096];
    const ssize_t got = read(pipes_[which].get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR)
        return false;
    const bool error = which == 1;
    const auto emit = [&](std::string_view raw) { console_line(raw, error); };
    if (got <= 0) {
        splitters_[which].finish(emit);
        pipes_[which].reset();
        return true;
    }
    const std::string_view bytes(buf, static_cast<std::size_t>(got));
    if (which == 0 && console_file_ && !write_all(console_file_.get(), bytes)) {
        const std::string why = std::strerror(errno);
        console_file_.reset();
        write_failed("cannot write " + result_.console.string() + ": " + why + "; the copy ends here");
    }
    splitters_[which].feed(bytes, emit);
    return true;
}

std::string Session::running_status() const
{
    return (panel_ ? "Ctrl-C or q ends " : "Ctrl-C ends ") + program_ + "   output: " + options_.out_dir.string();
}

// q at the panel is a Ctrl-C.
bool Session::read_keys()
{
    char keys[64];
    const ssize_t got = read(STDIN_FILENO, keys, sizeof keys);
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
        return false;
    if (got <= 0) {
        terminal_->stop_listening();
        return false;
    }
    if (wait_status_ ||
        std::string_view(keys, static_cast<std::size_t>(got)).find_first_of("qQ") == std::string_view::npos)
        return false;
    pass_on(SIGINT);
    return true;
}

bool Session::handle_signal()
{
    const int signo = signals_.take();
    if (signo == 0)
        return false;
    if (signo == SIGCHLD) {
        if (!wait_status_)
            if (const auto status = runner_->try_wait())
                runner_ended(*status);
    } else if (signo == SIGWINCH) {
        if (terminal_)
            terminal_->clear();
    } else if (signo == SIGTSTP) {
        if (!wait_status_)
            stop_whole_run();
    } else if (signo == SIGCONT) {
        // Continued by a shell's fg or bg, or by anyone: the run goes on too.
        if (!wait_status_)
            signal_run(SIGCONT);
        if (terminal_)
            terminal_->clear();
    } else if (!wait_status_) {
        pass_on(signo);
        // The terminal has gone: the runner gets its time to end the run.
        if (signo == SIGHUP)
            give_up_on_runner();
    }
    return true;
}

void Session::pass_on(int signo)
{
    if (signo == SIGINT)
        ++interrupts_;
    // A third Ctrl-C means the program does not listen.
    const int pass = signo == SIGINT && interrupts_ >= 3 ? SIGKILL : signo;
    runner_->pass_on(pass);
    ending_ = true;
    status_ = signal_name(pass) + " passed on; waiting for " + program_ + " to end";
    note("signal: " + status_);
}

// Standard output, while it is there: once a write fails, nothing more is
// shown and the run ends (output_lost).
template <typename F> void Session::show(F &&write)
{
    if (output_error_ != 0)
        return;
    try {
        write();
    } catch (const std::system_error &e) {
        output_lost(e.code().value() != 0 ? e.code().value() : EIO);
    }
}

// A hung-up terminal (EIO) ends the run as its hang-up does; a reader that
// left (EPIPE) as Ctrl-C does. The runner ends it, so that its files are
// finished, within a bound.
void Session::output_lost(int error)
{
    output_error_ = error;
    pending_.clear();
    if (wait_status_)
        return;
    if (!ending_)
        pass_on(error == EPIPE ? SIGINT : SIGHUP);
    give_up_on_runner();
}

void Session::give_up_on_runner()
{
    if (!kill_at_us_)
        kill_at_us_ = now() + 5'000'000;
}

// The runner's group and those of its children (the program's, of its own):
// the runner alone cannot say which of its children is the program.
void Session::signal_run(int signo) const
{
    std::vector<pid_t> children;
    const std::string tasks = "/proc/" + std::to_string(runner_->pid()) + "/task";
    std::error_code ec;
    for (const auto &task : fs::directory_iterator(tasks, ec)) {
        std::string text = read_file(task.path() / "children").value_or("");
        for (std::size_t at = 0, end = 0; at < text.size(); at = end + 1) {
            end = std::min(text.find(' ', at), text.size());
            if (const auto pid = whole_number<pid_t>(std::string_view(text).substr(at, end - at)))
                children.push_back(*pid);
        }
    }
    // The program first, so that it does not run on against a stopped board.
    for (const pid_t child : children)
        if (kill(-child, signo) != 0)
            kill(child, signo);
    runner_->pass_on(signo);
}

// Ctrl-Z: the program, its runner and the viewer stop together, and the
// shell sees its job stopped; fg continues all three (SIGCONT).
void Session::stop_whole_run()
{
    signal_run(SIGSTOP);
    note("signal: SIGTSTP; " + program_ + " and its runner stopped");
    if (panel_) {
        status_ = program_ + " stopped (fg continues it)";
        draw(0);
        show([] { print("\x1b[0m\x1b[?25h\r\n"); });
        terminal_->clear();
        terminal_->stop_listening();
    } else {
        flush_plain();
    }
    raise(SIGSTOP);
    // Continued: before the SIGCONT is read, so that nothing waits for it.
    signal_run(SIGCONT);
    note("signal: SIGCONT; " + program_ + " continued");
    status_ = running_status();
}

SessionResult Session::run()
{
    const auto failure = start_runner();
    if (panel_)
        terminal_.emplace();
    note("gpio-board: " + title_ + "; output in " + options_.out_dir.string());
    // Shown as the runner's own complaint would be: a line on its standard
    // error, and its end.
    if (failure) {
        runner_started_ = false;
        console_line("gpio-board: " + failure->message, true);
        runner_ended(W_EXITCODE(failure->status, 0));
    }
    for (;;) {
        // Again after a stop, or once the shell has given us the terminal.
        const bool keys = terminal_ && !wait_status_ && terminal_->listen_for_keys();
        pollfd fds[4] = {{pipes_[0].get(), POLLIN, 0},
                         {pipes_[1].get(), POLLIN, 0},
                         {signals_.fd(), POLLIN, 0},
                         {keys ? STDIN_FILENO : -1, POLLIN, 0}};
        if (poll(fds, 4, 100) < 0 && errno != EINTR)
            fail("poll");
        bool dirty = false;
        for (int i = 0; i < 2; ++i)
            if (fds[i].fd >= 0 && fds[i].revents != 0)
                dirty |= read_pipe(i);
        if (fds[2].revents != 0)
            dirty |= handle_signal();
        if (fds[3].revents != 0)
            dirty |= read_keys();
        take_trace();
        if (panel_) {
            if (dirty || now() - last_draw_ >= 100'000)
                draw(0);
        } else {
            flush_plain();
        }
        if (kill_at_us_ && !wait_status_ && now() > *kill_at_us_) {
            kill(runner_->pid(), SIGKILL); // its program dies with it, its reaper cleans up
            kill_at_us_.reset();
        }
        // Output still coming after the end is waited for, a little.
        if (wait_status_ && ((!pipes_[0] && !pipes_[1]) || now() > end_us_ + 2'000'000))
            break;
    }
    take_trace();
    for (int i = 0; i < 2; ++i)
        splitters_[i].finish([&](std::string_view raw) { console_line(raw, i == 1); });
    finish();
    return result_;
}

// A run that never started keeps no files: no empty trace, VCD or SVG
// that looks like a run.
void Session::leave_nothing()
{
    console_file_.reset();
    std::error_code ignored;
    for (const fs::path &file : {result_.trace, result_.console})
        fs::remove(file, ignored);
    if (options_.out_dir_is_new)
        fs::remove(options_.out_dir, ignored); // only when empty
}

void Session::finish()
{
    const int st = *wait_status_;
    result_.wait_status = st;
    result_.exit_code = shell_status(st);
    const std::string end = end_text();
    if (never_ran_) {
        leave_nothing();
        // Said on standard error whatever the display: the runner's reason,
        // then who refused.
        std::string text;
        if (!errors_.empty())
            text += errors_.front() + '\n';
        text += "gpio-board: " + end + '\n';
        if (panel_) {
            status_ = end;
            terminal_->clear();
            draw(4);
            show([] { print("\x1b[0m\r\n"); });
        } else {
            note("end: " + end);
            flush_plain();
        }
        (void)!write_all(STDERR_FILENO, text);
        return;
    }
    if (console_file_ && close(console_file_.release()) != 0)
        write_failed("cannot write " + result_.console.string() + ": " + std::strerror(errno));
    if (fate_.started && !fate_.end && WIFEXITED(st) && shell_status(st) == exit_runner_failed)
        write_failed("the trace " + result_.trace.string() + " may end early: " + options_.runner.filename().string() +
                     " failed before it recorded the end of " + program_);

    RenderRequest request;
    request.trace = result_.trace;
    request.out_dir = options_.out_dir;
    request.name = program_;
    request.board = options_.board;
    request.origin_us = origin_;
    request.end_us = end_us_;
    request.malformed = options_.malformed;
    request.allow_empty = true;
    std::optional<RenderResult> rendered;
    try {
        if (!fs::exists(result_.trace))
            TraceWriter(result_.trace, TraceHeader{options_.board.kind, true}); // a runner that never started one
        rendered = render_trace(request);
    } catch (const std::system_error &e) {
        write_failed(e.what());
    }

    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f s", static_cast<double>(end_us_) / 1e6);
    std::string summary = end + " after " + seconds + '\n';
    if (panel_)
        for (const std::string &line : errors_)
            summary += "  stderr    " + line + '\n';
    if (rendered) {
        summary += "  " + std::to_string(rendered->transitions) + " level changes, " + std::to_string(console_count_) +
                   (console_count_ == 1 ? " console line\n" : " console lines\n");
        if (rendered->records == 0)
            summary += "  (the board's runner wrote no trace events)\n";
        if (rendered->skipped > 0)
            summary += "  " + std::to_string(rendered->skipped) + " malformed trace lines skipped\n";
    }
    summary += "  trace     " + result_.trace.string() + '\n';
    if (rendered) {
        summary += "  waveform  " + result_.vcd.string() + "  (VCD: GTKWave, PulseView)\n";
        summary += "  diagram   " + result_.svg.string() + '\n';
    } else {
        summary += "  (gpio-board render " + result_.trace.string() + " makes the waveform and the diagram)\n";
    }
    summary += "  console   " + result_.console.string() + '\n';
    if (panel_) {
        for (const std::string &note : options_.notes)
            summary += note + '\n';
        status_ = end;
        terminal_->clear();
        // Room for the summary and the shell's prompt below it.
        draw(static_cast<int>(std::count(summary.begin(), summary.end(), '\n')) + 2);
        show([&] { print("\x1b[0m\r\n" + summary); });
    } else {
        note("end: " + summary.substr(0, summary.find('\n')));
        flush_plain();
        show([&] { print(summary.substr(summary.find('\n') + 1)); });
    }
    if (!write_errors_.empty()) {
        std::string text;
        for (const std::string &what : write_errors_)
            text += "gpio-board: " + what + '\n';
        (void)!write_all(STDERR_FILENO, text);
        result_.exit_code = exit_failed;
    }
    if (output_error_ != 0) {
        // Said where it may still be read; the status says it too.
        (void)!write_all(STDERR_FILENO, "gpio-board: standard output is gone (" +
                                            std::string(std::strerror(output_error_)) + "): " + end +
                                            "; the run is in " + options_.out_dir.string() + '\n');
        result_.exit_code = 128 + (output_error_ == EPIPE ? SIGPIPE : SIGHUP);
    }
}

} // namespace

SessionResult run_session(const SessionOptions &options)
{
    if (options.command.empty())
        throw std::invalid_argument("no program to run");
    // A reader that has gone (| head) ends us quietly, as it would any filter.
    std::signal(SIGPIPE, SIG_DFL);
    Session session(options);
    return session.run();
}

fs::path default_out_dir(const std::string &program)
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return new_directory("out", fs::path(program).filename().string() + '-' + stamp);
}

std::optional<fs::path> earlier_run_in(const fs::path &dir)
{
    for (const char *name : {"trace.tsv", "waves.vcd", "timing.svg", "console.txt"}) {
        std::error_code ec;
        if (fs::exists(dir / name, ec))
            return dir / name;
    }
    return std::nullopt;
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
    return find_on_path(name);
}

} // namespace sim::viewer
