// SPDX-License-Identifier: GPL-3.0-or-later
// pi-board: runs an ARM program on an emulated Raspberry Pi and writes the
// board's GPIO trace as it happens, in the shape of the simulators' runners,
// so that gpio-board can show it live (scripts/demo pi2|pi3|pi4).
#include "board.h"
#include "board_trace.h"

#include "launch.h"
#include "options.h"
#include "posix.h"
#include "runner.h"
#include "trace.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

const char *const usage_options =
    "usage: pi-board run [--board raspi0|raspi1ap|raspi2b|raspi3b|raspi4b] --trace FILE [--]\n"
    "                     PROGRAM [ARGS...]\n"
    "\n"
    "Boots an emulated Raspberry Pi (QEMU, with Debian's kernel, downloaded once)\n"
    "and runs PROGRAM, an ARM build, on it as root; writes the board's GPIO trace\n"
    "to FILE as it happens. PROGRAM's console reaches standard output, the boot's\n"
    "progress standard error.\n"
    "\n"
    "  --board B     the machine: raspi2b (default), raspi0 or raspi1ap, all\n"
    "                three for 32-bit programs only (the last two ARMv6: armel\n"
    "                or static builds), raspi3b or raspi4b\n"
    "  --trace FILE  write the trace here\n"
    "\n"
    "SIGINT and SIGTERM go on to PROGRAM in the guest; a second one, a SIGHUP,\n"
    "standard output gone, or a PROGRAM still running 10 s after the signal ends\n"
    "the guest at once. QEMU and the temporary directory go with pi-board,\n"
    "however it ends. The trace ends with PROGRAM's end, or with why it did not\n"
    "start (a signal while preparing or booting is then pi-board's 128+N).\n"
    "\n";

struct Options {
    const pitest::Board *board = &pitest::raspi2b();
    fs::path trace;
    std::vector<std::string> command;
};

Options parse(const std::vector<std::string> &words)
{
    Options options;
    std::optional<fs::path> trace;
    sim::Arguments args = sim::run_command(words);
    while (const auto option = args.next_option()) {
        if (*option == "--board") {
            const std::string name = args.value();
            try {
                options.board = &pitest::board_named(name);
            } catch (const std::invalid_argument &) {
                throw sim::UsageError("--board must be raspi0, raspi1ap, raspi2b, raspi3b or raspi4b, not \"" + name +
                                      '"');
            }
        } else if (*option == "--trace") {
            trace = args.value();
        } else {
            throw sim::UsageError("unknown option " + *option);
        }
    }
    options.command = args.rest();
    if (options.command.empty())
        throw sim::UsageError("no command given");
    if (!trace)
        throw sim::UsageError("--trace FILE is needed");
    options.trace = *trace;
    return options;
}

// The next signal the runner holds for its program, waiting up to `wait`;
// 0 for none, and for SIGCHLD, which only wakes the wait for qemu's end.
int next_signal(const sim::PassedSignals &signals, std::chrono::milliseconds wait)
{
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    const timespec timeout{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    const int signo = sigtimedwait(&signals.blocked(), nullptr, &timeout);
    return signo > 0 && signo != SIGCHLD ? signo : 0;
}

// The first raspi4b on an old QEMU makes a Debian root with QEMU 10
// (mmdebstrap, quietly, some 20 s): its size as it grows, so the wait is
// not silent. The root is made as ROOT.part and renamed (cache_root).
std::jthread root_progress(const fs::path &root)
{
    return std::jthread([part = fs::path(root.string() + ".part"), root](const std::stop_token &stop) {
        // Every 3 s, ended within 0.1 s of the stop.
        const auto next_look = [&stop] {
            for (int slice = 0; slice < 30 && !stop.stop_requested(); ++slice)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return !stop.stop_requested();
        };
        const auto started = std::chrono::steady_clock::now();
        while (next_look()) {
            std::error_code ec;
            std::uintmax_t bytes = 0;
            // The root's links may point nowhere outside it: never followed;
            // nor the kernel's file systems that mmdebstrap mounts in it.
            for (fs::recursive_directory_iterator it(part, fs::directory_options::skip_permission_denied, ec), end;
                 !ec && it != end; it.increment(ec)) {
                std::error_code entry;
                const std::string name = it->path().filename().string();
                if (it.depth() == 0 && (name == "proc" || name == "sys" || name == "dev"))
                    it.disable_recursion_pending();
                else if (it->symlink_status(entry).type() == fs::file_type::regular)
                    if (const std::uintmax_t size = it->file_size(entry); !entry)
                        bytes += size;
            }
            if (bytes < 1'000'000)
                continue;
            const auto seconds =
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
            std::fprintf(stderr, "pi-board: making QEMU 10's Debian root in %s (once): %llu MB after %lld s\n",
                         root.c_str(), static_cast<unsigned long long>(bytes / 1'000'000),
                         static_cast<long long>(seconds));
        }
    });
}

// Whether the board's kernel is in the cache already, so that prepare()
// will not download it.
bool kernel_cached(const pitest::Board &board, const fs::path &cache)
{
    try {
        const std::string version =
            kerneltest::image_version("linux-image-" + std::string(board.flavour) + ":" + std::string(board.deb_arch));
        return fs::exists(cache / version / ("vmlinuz-" + version));
    } catch (const std::exception &) {
        return false; // prepare() says why
    }
}

// New bytes of a file or FIFO that qemu is still writing.
class Tail {
public:
    explicit Tail(fs::path path) : path_(std::move(path)) {}

    // Opens it now, read-write: a FIFO then neither blocks qemu's open nor
    // ends when qemu closes it.
    void hold_open()
    {
        fd_ = sim::UniqueFd(open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK));
        if (fd_.get() < 0)
            throw std::system_error(errno, std::generic_category(), "open " + path_.string());
        // Room for the boot's bursts between two reads; the default will do.
        fcntl(fd_.get(), F_SETPIPE_SZ, 1 << 20);
    }

    std::string more()
    {
        if (fd_.get() < 0) // not blocking: the report port is a FIFO
            fd_ = sim::UniqueFd(open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        std::string bytes;
        char buffer[65536];
        ssize_t n = 0;
        while (fd_.get() >= 0 && (n = read(fd_.get(), buffer, sizeof buffer)) > 0)
            bytes.append(buffer, static_cast<std::size_t>(n));
        return bytes;
    }

private:
    fs::path path_;
    sim::UniqueFd fd_;
};

std::int64_t realtime_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The program cannot run on the board: as a shell's "cannot execute".
struct NotForBoard : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string triplet_of(const fs::path &program)
{
    const auto bytes = sim::read_file(program);
    if (!bytes || bytes->size() < 40 ||
        bytes->compare(0, 4,
                       "\x7f"
                       "ELF") != 0)
        throw NotForBoard(program.string() + " is not an ELF program");
    const auto machine = static_cast<unsigned char>((*bytes)[18]) | static_cast<unsigned char>((*bytes)[19]) << 8;
    if (machine == 0x28) {
        // EF_ARM_ABI_FLOAT_HARD (0x400), in e_flags' second byte: armhf, not armel.
        const unsigned flags = static_cast<unsigned char>((*bytes)[37]);
        return (flags & 0x04U) != 0 ? "arm-linux-gnueabihf" : "arm-linux-gnueabi";
    }
    if (machine == 0xb7)
        return "aarch64-linux-gnu";
    throw NotForBoard(program.string() + " is not an ARM program");
}

std::string signal_text(int signo)
{
    if (signo == SIGPIPE)
        return "standard output gone";
    return sim::signal_name(signo);
}

// The program on the emulated board: its kernel and qemu's argv prepared,
// the guest followed from its boot to its report, its GPIO writes traced.
class PiBoard : public sim::SimulatedBoard {
public:
    PiBoard(const Options &options, fs::path host, std::string triplet, sim::RunnerSetUp &set_up)
        : board_(*options.board), program_(options.command.front()), host_(std::move(host)),
          triplet_(std::move(triplet)), signals_(set_up.signals()), work_("pi-board")
    {
        set_up.reaper().remove_when_gone(work_.path());
        set_up.claim_trace(options.trace);
        // Named after the machine, so that a viewer titles it as the
        // emulated board; its line events are recorded, as the simulators
        // record theirs.
        writer_.emplace(options.trace, sim::TraceHeader{std::string(board_.name), true});
        arguments_.assign(options.command.begin() + 1, options.command.end());
    }

    void prepare(sim::LaunchOptions &launch) override
    {
        const fs::path cache = pitest::cache_dir();
        std::fprintf(stderr, "pi-board: preparing %s\n", std::string(board_.name).c_str());
        if (!kernel_cached(board_, cache))
            std::fprintf(stderr, "pi-board: downloading Debian's kernel for %s into %s (once)\n",
                         std::string(board_.name).c_str(), cache.c_str());
        const auto interrupted = [&] {
            if (const int signo = next_signal(signals_, std::chrono::milliseconds(0)))
                throw sim::Interrupted(signo, "preparing the board");
        };
        try {
            const std::jthread progress = root_progress(pitest::emulator_root(cache));
            prepared_ = pitest::prepare(board_, cache, work_.path());
        } catch (const std::exception &) {
            // A Ctrl-C during the preparation ends its tools too: theirs is
            // no failure to report.
            interrupted();
            throw;
        }
        interrupted();

        kerneltest::BootPlan plan;
        plan.programs = {{host_, "program", triplet_}};
        std::vector<std::string> argv = {
            // The report port, raw already: the 3B's first UART has no tty
            // for user space (its dtb gives it to the bluetooth node). A
            // signal's name on it is sent to the program, which runs in the
            // shell's place ($$) so that it keeps SIGINT's default action.
            "sh", "-c",
            "echo @@console >/dev/ttyS1\n"
            "(while read -r signal; do case $signal in INT|TERM) kill -$signal $$ ;; esac; done) </dev/ttyS1 &\n"
            "exec /bin/program \"$@\" >/dev/ttyS1 2>&1",
            "program"};
        argv.insert(argv.end(), arguments_.begin(), arguments_.end());
        plan.runs = {{"program", argv}};
        plan.work = work_.path();
        plan.trace_events = {"memory_region_ops_write"};
        plan.trace_pipe = true;
        plan.run_timeout = std::chrono::hours(24 * 365);
        plan.report_input = true;
        const kerneltest::Launch qemu = kerneltest::prepare_launch(pitest::machine(*prepared_, {}), plan);
        // Read-write, so that neither this open nor qemu's waits for the other.
        to_guest_ = sim::UniqueFd(open(qemu.report_input.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK));
        if (!to_guest_)
            throw std::system_error(errno, std::generic_category(), "open " + qemu.report_input.string());
        trace_.emplace(qemu.trace);
        trace_->hold_open();
        console_.emplace(qemu.console);
        report_.emplace(qemu.report);

        null_in_ = sim::UniqueFd(open("/dev/null", O_RDONLY | O_CLOEXEC));
        const fs::path log = work_.path() / "qemu.log";
        qemu_log_ = sim::UniqueFd(open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!null_in_ || !qemu_log_)
            sim::fail("open qemu's streams");
        launch.argv = qemu.argv;
        launch.stdin_fd = null_in_.get();
        launch.stdout_fd = launch.stderr_fd = qemu_log_.get();
        // The terminal's Ctrl-C is for the program, passed on through the
        // guest; qemu's group of its own keeps it from qemu, and qemu dies
        // with pi-board (the parent-death signal).
        launch.foreground = false;
    }

    void mark(const sim::TraceEvent &record) override
    {
        // Time never goes back: qemu's stamps run ahead of the host's.
        sim::TraceEvent stamped = record;
        stamped.time_us = last_us_ = std::max(last_us_, record.time_us);
        writer_->write(stamped);
    }

    std::optional<sim::ProgramEnd> follow(sim::Launched &vm) override;

    std::optional<int> stop() override
    {
        // Said as it happened; the trace lacks the program's end.
        if (writer_->error() != 0)
            return sim::exit_runner_failed;
        return std::nullopt;
    }

private:
    double seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - booted_).count(); }
    void noticed(int signo)
    {
        stop_signal_ = signo;
        ++signals_seen_;
    }
    void mark_start()
    {
        mark(sim::program_start(*start_at_, 0, program_));
        start_at_.reset();
    }
    void take();

    const pitest::Board &board_;
    std::string program_;
    std::vector<std::string> arguments_;
    fs::path host_; // the program's file here
    std::string triplet_;
    const sim::PassedSignals &signals_;
    const sim::TempDir work_;
    std::optional<sim::TraceWriter> writer_;
    std::optional<pitest::Prepared> prepared_;
    sim::UniqueFd to_guest_;
    sim::UniqueFd null_in_;
    sim::UniqueFd qemu_log_;
    std::optional<Tail> trace_;
    std::optional<Tail> console_;
    std::optional<Tail> report_;

    std::chrono::steady_clock::time_point booted_;
    // qemu stamps its trace with the wall clock; the project's traces are
    // monotonic.
    std::int64_t to_monotonic_ = 0;
    pitest::BoardReplay replay_;
    std::string partial_;
    std::string output_;     // the report port until its next whole line
    std::string report_log_; // all of it but the program's console, for the run's report
    bool kernel_up_ = false;
    bool program_up_ = false;
    bool program_done_ = false;
    // The program's start as the report port shows it, until the trace has
    // caught up with it: the mark goes between the boot's records and the
    // program's.
    std::optional<std::int64_t> start_at_;
    std::int64_t last_us_ = 0;
    int stop_signal_ = 0;
    int signals_seen_ = 0;
};

void PiBoard::take()
{
    partial_ += trace_->more();
    for (std::size_t end; (end = partial_.find('\n')) != std::string::npos; partial_.erase(0, end + 1))
        if (auto write =
                pitest::gpio_write(std::string_view(partial_).substr(0, end), board_.gpio_base, board_.gpio_region)) {
            write->time_us += to_monotonic_;
            for (sim::bcm2835::RegisterRecord &r : replay_.feed(*write)) {
                if (start_at_ && r.event.time_us >= *start_at_)
                    mark_start();
                r.event.time_us = r.line.time_us = last_us_ = std::max(last_us_, r.event.time_us);
                writer_->write(r.event);
                writer_->write(r.line);
            }
        }
    // A program that drives no line is marked all the same, once the trace
    // has surely caught up.
    if (start_at_ && sim::monotonic_us() - *start_at_ > 1'000'000)
        mark_start();
    if (!kernel_up_ && !console_->more().empty()) {
        kernel_up_ = true;
        std::fprintf(stderr, "pi-board: kernel up after %.1f s\n", seconds());
    }
    const std::string more = report_->more();
    if (program_done_) {
        report_log_ += more;
        return;
    }
    output_ += more;
    // The program's lines, between the marker and the run's report.
    for (std::size_t end; !program_done_ && (end = output_.find('\n')) != std::string::npos;
         output_.erase(0, end + 1)) {
        const std::string_view line = std::string_view(output_).substr(0, end + 1);
        if (!program_up_) {
            report_log_ += line;
            if (line.find("@@console") != std::string_view::npos) {
                program_up_ = true;
                start_at_ = sim::monotonic_us();
                std::fprintf(stderr, "pi-board: program started after %.1f s of boot\n", seconds());
            }
        } else if (line.starts_with("@@run ")) {
            program_done_ = true;
            report_log_ += line;
        } else if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
            noticed(SIGPIPE); // nobody reads the console: as a hang-up
        }
    }
    if (program_done_) {
        report_log_ += output_;
        output_.clear();
    }
}

std::optional<sim::ProgramEnd> PiBoard::follow(sim::Launched &vm)
{
    booted_ = std::chrono::steady_clock::now();
    to_monotonic_ = sim::monotonic_us() - realtime_us();
    std::fprintf(stderr, "pi-board: booting %s with Debian's %s kernel under TCG\n", std::string(board_.name).c_str(),
                 prepared_->version.c_str());
    int passed_on = 0;
    std::optional<std::chrono::steady_clock::time_point> give_up;
    std::optional<int> status;
    while (!(status = vm.try_wait())) {
        if (const int signo = next_signal(signals_, std::chrono::milliseconds(20)))
            noticed(signo);
        if (signals_seen_ > passed_on) {
            if (passed_on > 0 || (stop_signal_ != SIGINT && stop_signal_ != SIGTERM) || !program_up_ || program_done_)
                break;
            const std::string_view name = stop_signal_ == SIGINT ? "INT\n" : "TERM\n";
            if (write(to_guest_.get(), name.data(), name.size()) != static_cast<ssize_t>(name.size()))
                break;
            passed_on = signals_seen_;
            give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        }
        if (give_up && std::chrono::steady_clock::now() > *give_up)
            break;
        take();
    }
    if (!status) {
        // The guest ends now; what its trace holds so far is written first.
        vm.pass_on(SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!vm.try_wait() && std::chrono::steady_clock::now() < deadline) // past that, vm's end kills it
            next_signal(signals_, std::chrono::milliseconds(20));
    }
    take(); // what came before qemu exited
    if (start_at_)
        mark_start();
    if (!status) {
        if (!program_up_)
            return sim::ProgramEnd{sim::ProgramEnd::How::not_started, 128 + stop_signal_,
                                   "interrupted by " + signal_text(stop_signal_) + " during the boot"};
        return sim::ProgramEnd{sim::ProgramEnd::How::killed, 128 + stop_signal_, {}};
    }
    if (!program_up_)
        return sim::ProgramEnd{sim::ProgramEnd::How::not_started, sim::exit_runner_failed,
                               "the guest ended during the boot"};
    bool finished = false;
    const auto runs = kerneltest::parse_report(report_log_, finished);
    const auto found = runs.find("program");
    if (found == runs.end()) {
        std::fprintf(stderr, "pi-board: the guest ended before %s did\n", program_.c_str());
        return std::nullopt;
    }
    // As a shell gives it: 128 + N for the program's signal N.
    const int code = found->second.status;
    const bool killed = code > 128 && code < 128 + NSIG;
    return sim::ProgramEnd{killed ? sim::ProgramEnd::How::killed : sim::ProgramEnd::How::exited, code, {}};
}

int run(const Options &options)
{
    // A reader gone is seen as EPIPE, and ends the run in order.
    std::signal(SIGPIPE, SIG_IGN);
    const std::string &program = options.command.front();
    const pitest::Board &board = *options.board;
    fs::path host;
    std::string triplet;
    sim::Runner runner{
        .tool = "pi-board", .board = "an emulated Raspberry Pi", .command = options.command, .on_this_machine = false};
    runner.check = [&]() -> std::optional<sim::LaunchFailure> {
        host = program.find('/') == std::string::npos ? *sim::find_on_path(program) : fs::path(program);
        try {
            triplet = triplet_of(host);
            if (board.qemu == "qemu-system-arm" && triplet == "aarch64-linux-gnu")
                throw NotForBoard(program + ": the " + std::string(board.name) + "'s kernel runs 32-bit programs only");
        } catch (const NotForBoard &e) {
            return sim::LaunchFailure{sim::exit_not_executable, e.what()};
        }
        return std::nullopt;
    };
    runner.set_up = [&](sim::RunnerSetUp &set_up, sim::LaunchOptions &) -> std::unique_ptr<sim::SimulatedBoard> {
        return std::make_unique<PiBoard>(options, host, triplet, set_up);
    };
    return sim::run_program(runner);
}

} // namespace

int main(int argc, char **argv)
{
    const std::string usage = usage_options + sim::exit_status_text("pi-board", "PROGRAM");
    return sim::tool_main("pi-board", usage.c_str(), [&] { return run(parse({argv + 1, argv + argc})); });
}
