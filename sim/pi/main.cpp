// SPDX-License-Identifier: GPL-3.0-or-later
// pi-board: runs an ARM program on an emulated Raspberry Pi and writes the
// board's GPIO trace as it happens, in the shape of the simulators' runners,
// so that gpio-board can show it live (scripts/demo pi2|pi3|pi4).
#include "board.h"
#include "board_trace.h"

#include "child_process.h"
#include "launch.h"
#include "options.h"
#include "posix.h"
#include "trace.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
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

const char *const usage =
    "usage: pi-board run [--board raspi2b|raspi3b|raspi4b] --trace FILE [--] PROGRAM [ARGS...]\n"
    "\n"
    "Boots an emulated Raspberry Pi (QEMU, with Debian's kernel, downloaded once)\n"
    "and runs PROGRAM, an ARM build, on it as root; writes the board's GPIO trace\n"
    "to FILE as it happens. PROGRAM's console reaches standard output, the boot's\n"
    "progress standard error.\n"
    "\n"
    "  --board B     the machine: raspi2b (default, 32-bit programs only),\n"
    "                raspi3b or raspi4b\n"
    "  --trace FILE  write the trace here\n"
    "\n"
    "SIGINT and SIGTERM go on to PROGRAM in the guest; a second one, a SIGHUP,\n"
    "standard output gone, or a PROGRAM still running 10 s after the signal ends\n"
    "the guest at once. QEMU and the temporary directory go with pi-board,\n"
    "however it ends.\n"
    "\n"
    "The exit status is PROGRAM's, or 128+N when signal N ended it; 125 when\n"
    "pi-board itself fails or the run ends before PROGRAM starts (the trace is\n"
    "then removed), 126 when PROGRAM cannot run on the board, 127 when it is not\n"
    "found, 2 for a wrong command line.\n";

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
                throw sim::UsageError("--board must be raspi2b, raspi3b or raspi4b, not \"" + name + '"');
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

std::atomic<int> stop_signal{0};
std::atomic<int> signals{0};

void on_signal(int signo)
{
    stop_signal = signo;
    ++signals;
}

void catch_stop_signals()
{
    struct sigaction action {};
    action.sa_handler = on_signal;
    for (const int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaction(signo, &action, nullptr);
    // A reader gone is seen as EPIPE, and ends the run in order.
    std::signal(SIGPIPE, SIG_IGN);
}

// Whether the board's kernel is in the cache already, so that prepare()
// will not download it.
// The first raspi4b on an old QEMU makes a Debian root with QEMU 10
// (mmdebstrap, quietly, some 20 s): its size as it grows, so the wait is
// not silent. The root is made as ROOT.part and renamed (cache_root).
std::jthread root_progress(const fs::path &root)
{
    return std::jthread([part = fs::path(root.string() + ".part"), root](const std::stop_token &stop) {
        std::mutex mutex;
        std::condition_variable_any tick;
        std::unique_lock lock(mutex);
        const auto started = std::chrono::steady_clock::now();
        while (!tick.wait_for(lock, stop, std::chrono::seconds(3), [] { return false; }) && !stop.stop_requested()) {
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
            std::fprintf(stderr, "pi-board: making QEMU 10's Debian root in %s (once): %ju MB after %lld s\n",
                         root.c_str(), bytes / 1'000'000, static_cast<long long>(seconds));
        }
    });
}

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
    if (!bytes || bytes->size() < 20 ||
        bytes->compare(0, 4,
                       "\x7f"
                       "ELF") != 0)
        throw NotForBoard(program.string() + " is not an ELF program");
    const auto machine = static_cast<unsigned char>((*bytes)[18]) | static_cast<unsigned char>((*bytes)[19]) << 8;
    if (machine == 0x28)
        return "arm-linux-gnueabihf";
    if (machine == 0xb7)
        return "aarch64-linux-gnu";
    throw NotForBoard(program.string() + " is not an ARM program");
}

std::string signal_text(int signo)
{
    if (signo == SIGPIPE)
        return "standard output gone";
    const char *name = sigabbrev_np(signo);
    return name != nullptr ? std::string("SIG") + name : "signal " + std::to_string(signo);
}

// A run that ends before the program starts: the runner did not do its part
// (launch.h), and leaves no trace, so that a viewer takes the program as
// never started.
int did_not_start(const std::optional<fs::path> &trace_made, const std::string &program, const std::string &why)
{
    if (trace_made) {
        std::error_code ignored;
        fs::remove(*trace_made, ignored);
    }
    std::fprintf(stderr, "pi-board: %s did not start: %s\n", program.c_str(), why.c_str());
    return sim::exit_runner_failed;
}

int run(const Options &options)
{
    const std::string &program = options.command.front();
    if (const auto failure = sim::check_program(program))
        return sim::report("pi-board", *failure);
    const fs::path host = program.find('/') == std::string::npos ? *sim::find_on_path(program) : fs::path(program);
    const pitest::Board &board = *options.board;
    std::string triplet;
    try {
        triplet = triplet_of(host);
        if (board.name == "raspi2b" && triplet != "arm-linux-gnueabihf")
            throw NotForBoard(program + ": the 2B's kernel runs 32-bit programs only");
    } catch (const NotForBoard &e) {
        std::fprintf(stderr, "pi-board: %s\n", e.what());
        return sim::exit_not_executable;
    }
    // Before any thread: it removes the temporary directory however
    // pi-board ends, SIGKILL included.
    sim::Reaper reaper;
    // Caught before the directory exists: from here on, a signal ends the
    // run through its clean-up.
    catch_stop_signals();
    const sim::TempDir work("pi-board");
    reaper.remove_when_gone(work.path());
    std::optional<fs::path> trace_made;
    const auto interrupted = [&](const char *when) {
        return did_not_start(trace_made, program, "interrupted by " + signal_text(stop_signal) + " " + when);
    };

    const fs::path cache = pitest::cache_dir();
    std::fprintf(stderr, "pi-board: preparing %s\n", std::string(board.name).c_str());
    if (!kernel_cached(board, cache))
        std::fprintf(stderr, "pi-board: downloading Debian's kernel for %s into %s (once)\n",
                     std::string(board.name).c_str(), cache.c_str());
    std::optional<pitest::Prepared> prepared;
    try {
        const std::jthread progress = root_progress(pitest::emulator_root(cache));
        prepared = pitest::prepare(board, cache, work.path());
    } catch (const std::exception &) {
        // A Ctrl-C during the preparation ends its tools too: theirs is no
        // failure to report.
        if (signals > 0)
            return interrupted("while preparing the board");
        throw;
    }
    if (signals > 0)
        return interrupted("while preparing the board");

    kerneltest::BootPlan plan;
    plan.programs = {{host, "program", triplet}};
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
    argv.insert(argv.end(), options.command.begin() + 1, options.command.end());
    plan.runs = {{"program", argv}};
    plan.work = work.path();
    plan.trace_events = {"memory_region_ops_write"};
    plan.trace_pipe = true;
    plan.run_timeout = std::chrono::hours(24 * 365);
    plan.report_input = true;
    const kerneltest::Launch launch = kerneltest::prepare_launch(pitest::machine(*prepared, {}), plan);
    // Read-write, so that neither this open nor qemu's waits for the other.
    const sim::UniqueFd to_guest(open(launch.report_input.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK));
    if (to_guest.get() < 0)
        throw std::system_error(errno, std::generic_category(), "open " + launch.report_input.string());
    Tail trace(launch.trace);
    trace.hold_open();

    // Named after the machine, so that a viewer titles it as the emulated
    // board; its line events are recorded, as the simulators record theirs.
    sim::TraceWriter writer(options.trace, sim::TraceHeader{std::string(board.name), true});
    trace_made = options.trace;

    testsupport::ChildOptions child;
    child.argv = launch.argv;
    child.own_process_group = true;      // the terminal's Ctrl-C is for the program
    child.parent_death_signal = SIGKILL; // and qemu never outlives pi-board
    const auto started = std::chrono::steady_clock::now();
    const auto seconds = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    testsupport::Child vm(child);
    std::fprintf(stderr, "pi-board: booting %s with Debian's %s kernel under TCG\n", std::string(board.name).c_str(),
                 prepared->version.c_str());

    // qemu stamps its trace with the wall clock; the project's traces are
    // monotonic.
    const std::int64_t to_monotonic = sim::monotonic_us() - realtime_us();
    pitest::BoardReplay replay;
    Tail console(launch.console);
    Tail report(launch.report);
    std::string partial;
    std::string output;     // the report port until its next whole line
    std::string report_log; // all of it but the program's console, for the run's report
    bool kernel_up = false;
    bool program_up = false;
    bool program_done = false;
    // The program's start as the report port shows it, until the trace has
    // caught up with it: the mark goes between the boot's records and the
    // program's, and time never goes back.
    std::optional<std::int64_t> start_at;
    std::int64_t last_us = 0;
    const auto mark_start = [&] {
        last_us = std::max(last_us, *start_at);
        writer.write(sim::program_start(last_us, 0, program));
        start_at.reset();
    };
    const auto take = [&] {
        partial += trace.more();
        for (std::size_t end; (end = partial.find('\n')) != std::string::npos; partial.erase(0, end + 1))
            if (auto write =
                    pitest::gpio_write(std::string_view(partial).substr(0, end), board.gpio_base, board.gpio_region)) {
                write->time_us += to_monotonic;
                for (sim::bcm2835::RegisterRecord &r : replay.feed(*write)) {
                    if (start_at && r.event.time_us >= *start_at)
                        mark_start();
                    r.event.time_us = r.line.time_us = last_us = std::max(last_us, r.event.time_us);
                    writer.write(r.event);
                    writer.write(r.line);
                }
            }
        // A program that drives no line is marked all the same, once the
        // trace has surely caught up.
        if (start_at && sim::monotonic_us() - *start_at > 1'000'000)
            mark_start();
        if (!kernel_up && !console.more().empty()) {
            kernel_up = true;
            std::fprintf(stderr, "pi-board: kernel up after %.1f s\n", seconds());
        }
        const std::string more = report.more();
        if (program_done) {
            report_log += more;
            return;
        }
        output += more;
        // The program's lines, between the marker and the run's report.
        for (std::size_t end; !program_done && (end = output.find('\n')) != std::string::npos;
             output.erase(0, end + 1)) {
            const std::string_view line = std::string_view(output).substr(0, end + 1);
            if (!program_up) {
                report_log += line;
                if (line.find("@@console") != std::string_view::npos) {
                    program_up = true;
                    start_at = sim::monotonic_us();
                    std::fprintf(stderr, "pi-board: program started after %.1f s of boot\n", seconds());
                }
            } else if (line.starts_with("@@run ")) {
                program_done = true;
                report_log += line;
            } else if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
                on_signal(SIGPIPE); // nobody reads the console: as a hang-up
            }
        }
        if (program_done) {
            report_log += output;
            output.clear();
        }
    };
    int passed_on = 0;
    std::optional<std::chrono::steady_clock::time_point> give_up;
    std::optional<int> status;
    while (!(status = vm.wait(std::chrono::milliseconds(20)))) {
        if (const int received = signals; received > passed_on) {
            const int signo = stop_signal;
            if (passed_on > 0 || (signo != SIGINT && signo != SIGTERM) || !program_up || program_done)
                break;
            const std::string_view name = signo == SIGINT ? "INT\n" : "TERM\n";
            if (write(to_guest.get(), name.data(), name.size()) != static_cast<ssize_t>(name.size()))
                break;
            passed_on = received;
            give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        }
        if (give_up && std::chrono::steady_clock::now() > *give_up)
            break;
        take();
    }
    if (!status) {
        // The guest ends now; what its trace holds so far is written first.
        vm.signal(SIGTERM);
        vm.wait(std::chrono::seconds(10)); // past that, vm's end kills it
        take();
        if (start_at)
            mark_start();
        if (!program_up)
            return interrupted("during the boot");
        return 128 + stop_signal;
    }
    take(); // what came before qemu exited
    if (start_at)
        mark_start();
    bool finished = false;
    const auto runs = kerneltest::parse_report(report_log, finished);
    const auto found = runs.find("program");
    if (!program_up)
        return did_not_start(trace_made, program, "the guest ended during the boot");
    if (found == runs.end()) {
        std::fprintf(stderr, "pi-board: the guest ended before %s did\n", program.c_str());
        return sim::exit_runner_failed;
    }
    return found->second.status;
}

} // namespace

int main(int argc, char **argv)
{
    return sim::tool_main("pi-board", usage, [&] { return run(parse({argv + 1, argv + argc})); });
}
