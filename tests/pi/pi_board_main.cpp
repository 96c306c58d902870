// SPDX-License-Identifier: GPL-3.0-or-later
// pi-board: runs an ARM program on an emulated Raspberry Pi and writes the
// board's GPIO trace as it happens, in the shape of the simulators' runners,
// so that gpio-board can show it live (scripts/demo pi2|pi3|pi4).
//
//   pi-board run [--board raspi2b|raspi3b|raspi4b] --trace FILE -- PROGRAM [ARGS...]
//
// The program runs as root (/dev/mem is open to it: iomem=relaxed); its
// console reaches standard output, the boot's progress standard error.
// SIGINT or SIGTERM goes on to the program in the guest, over the report
// port, and pi-board ends as the program did (dying of the signal if it
// did); a second one, a SIGHUP, one before the program runs, or a program
// still running 10 s later ends the guest at once, and pi-board dies of the
// signal. Either way its temporary directory is gone first.
#include "board.h"
#include "board_trace.h"

#include "child_process.h"
#include "posix.h"
#include "trace.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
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

std::atomic<int> stop_signal{0};
std::atomic<int> signals{0};

void on_signal(int signo)
{
    stop_signal = signo;
    ++signals;
}

// How a run ended: the status to exit with, or a signal to die of once the
// run's temporary directory is gone.
struct Outcome {
    int status = 0;
    int signal = 0;
};

Outcome died_of(int signo) { return {128 + signo, signo}; }

// As the program ended: by its signal, or with its status.
Outcome as_program(int status)
{
    if (status > 128 && status < 128 + NSIG)
        return died_of(status - 128);
    return {status, 0};
}

[[noreturn]] void die_of(int signo)
{
    std::signal(signo, SIG_DFL);
    raise(signo);
    std::_Exit(128 + signo); // cppcheck-suppress unreachableCode ; for the compiler: raise() does not return here
}

void catch_stop_signals()
{
    struct sigaction action {};
    action.sa_handler = on_signal;
    for (const int signo : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signo, &action, nullptr);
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

// New bytes of a file that qemu is still writing.
class Tail {
public:
    explicit Tail(fs::path path) : path_(std::move(path)) {}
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

std::string triplet_of(const fs::path &program)
{
    const auto bytes = sim::read_file(program);
    if (!bytes || bytes->size() < 20 ||
        bytes->compare(0, 4,
                       "\x7f"
                       "ELF") != 0)
        throw std::runtime_error(program.string() + " is not an ELF program");
    const auto machine = static_cast<unsigned char>((*bytes)[18]) | static_cast<unsigned char>((*bytes)[19]) << 8;
    if (machine == 0x28)
        return "arm-linux-gnueabihf";
    if (machine == 0xb7)
        return "aarch64-linux-gnu";
    throw std::runtime_error(program.string() + " is not an ARM program");
}

int usage()
{
    std::cerr << "usage: pi-board run [--board raspi2b|raspi3b|raspi4b] --trace FILE -- PROGRAM [ARGS...]\n";
    return 2;
}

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
            std::cerr << ("pi-board: making QEMU 10's Debian root in " + root.string() + " (once): " +
                          std::to_string(bytes / 1'000'000) + " MB after " + std::to_string(seconds) + " s\n")
                      << std::flush;
        }
    });
}

Outcome run(const std::string &board_name, const fs::path &trace_path, const std::vector<std::string> &command)
{
    const pitest::Board &board = pitest::board_named(board_name);
    if (board.name == "raspi2b" && triplet_of(command.front()) != "arm-linux-gnueabihf")
        throw std::runtime_error("the 2B's kernel runs 32-bit programs only");
    // Caught before the directory exists: from here on, a signal ends the
    // run through its clean-up.
    catch_stop_signals();
    const sim::TempDir work("pi-board");
    const fs::path cache = pitest::cache_dir();
    std::cerr << "pi-board: preparing " << board.name << "\n";
    if (!kernel_cached(board, cache))
        std::cerr << "pi-board: downloading Debian's kernel for " << board.name << " into " << cache.string()
                  << " (once)\n";
    const pitest::Prepared prepared = [&] {
        const std::jthread progress = root_progress(pitest::emulator_root(cache));
        return pitest::prepare(board, cache, work.path());
    }();
    if (signals > 0)
        return died_of(stop_signal);

    kerneltest::BootPlan plan;
    plan.programs = {{command.front(), "program", triplet_of(command.front())}};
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
    argv.insert(argv.end(), command.begin() + 1, command.end());
    plan.runs = {{"program", argv}};
    plan.work = work.path();
    plan.trace_events = {"memory_region_ops_write"};
    plan.run_timeout = std::chrono::hours(24 * 365);
    plan.report_input = true;
    const kerneltest::Launch launch = kerneltest::prepare_launch(pitest::machine(prepared, {}), plan);
    // Read-write, so that neither this open nor qemu's waits for the other.
    const sim::UniqueFd to_guest(open(launch.report_input.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK));
    if (to_guest.get() < 0)
        throw std::system_error(errno, std::generic_category(), "open " + launch.report_input.string());

    // Named after the machine, so that a viewer titles it as the emulated
    // board; its line events are recorded, as the simulators record theirs.
    sim::TraceWriter writer(trace_path, sim::TraceHeader{std::string(board.name), true});

    testsupport::ChildOptions options;
    options.argv = launch.argv;
    options.own_process_group = true; // the terminal's Ctrl-C is for the program
    const auto started = std::chrono::steady_clock::now();
    const auto seconds = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    testsupport::Child vm(options);
    std::cerr << "pi-board: booting " << board.name << " with Debian's " << prepared.version << " kernel under TCG\n";

    // qemu stamps its trace with the wall clock; the project's traces are
    // monotonic.
    const std::int64_t to_monotonic = sim::monotonic_us() - realtime_us();
    pitest::BoardReplay replay;
    Tail trace(launch.trace);
    Tail console(launch.console);
    Tail report(launch.report);
    std::string partial;
    std::string output;     // the report port until its next whole line
    std::string report_log; // all of it, for the runs' report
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
        writer.write(sim::program_start(last_us, 0, command.front()));
        start_at.reset();
    };
    const auto take = [&] {
        partial += trace.more();
        for (std::size_t end; (end = partial.find('\n')) != std::string::npos; partial.erase(0, end + 1))
            if (auto write =
                    pitest::gpio_write(std::string_view(partial).substr(0, end), board.gpio_base, board.gpio_region)) {
                write->time_us += to_monotonic;
                for (sim::TraceEvent e : replay.feed(*write)) {
                    if (start_at && e.time_us >= *start_at)
                        mark_start();
                    e.time_us = last_us = std::max(last_us, e.time_us);
                    writer.write(e);
                    for (const sim::LineEvent &line : sim::line_events_of(e, sim::TraceHeader{}))
                        writer.write(line);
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
        output += more;
        report_log += more;
        // The program's lines, between the marker and the run's report.
        for (std::size_t end; !program_done && (end = output.find('\n')) != std::string::npos;
             output.erase(0, end + 1)) {
            const std::string_view line = std::string_view(output).substr(0, end + 1);
            if (!program_up) {
                if (line.find("@@console") != std::string_view::npos) {
                    program_up = true;
                    start_at = sim::monotonic_us();
                    std::fprintf(stderr, "pi-board: program started after %.1f s of boot\n", seconds());
                }
            } else if (line.starts_with("@@run ")) {
                program_done = true;
            } else {
                std::fwrite(line.data(), 1, line.size(), stdout);
                std::fflush(stdout);
            }
        }
    };
    int passed_on = 0;
    std::optional<std::chrono::steady_clock::time_point> give_up;
    std::optional<int> status;
    while (!(status = vm.wait(std::chrono::milliseconds(20)))) {
        if (const int received = signals; received > passed_on) {
            if (passed_on > 0 || stop_signal == SIGHUP || !program_up || program_done)
                break;
            const std::string_view name = stop_signal == SIGINT ? "INT\n" : "TERM\n";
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
        vm.signal(SIGTERM);
        vm.wait(std::chrono::seconds(10)); // past that, vm's end kills it, before work goes
        return died_of(stop_signal != 0 ? stop_signal.load() : SIGTERM);
    }
    take(); // what came before qemu exited
    if (start_at)
        mark_start();
    bool finished = false;
    const auto runs = kerneltest::parse_report(report_log, finished);
    const auto found = runs.find("program");
    if (found == runs.end()) {
        std::cerr << "pi-board: the guest ended before the program did\n";
        return {1, 0};
    }
    return as_program(found->second.status);
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args.front() != "run")
        return usage();
    std::string board = "raspi2b";
    std::optional<fs::path> trace;
    std::size_t i = 1;
    for (; i < args.size() && args[i] != "--"; ++i) {
        if (args[i] == "--board" && i + 1 < args.size())
            board = args[++i];
        else if (args[i] == "--trace" && i + 1 < args.size())
            trace = args[++i];
        else
            return usage();
    }
    if (!trace || i + 1 >= args.size())
        return usage();
    Outcome outcome;
    try {
        outcome = run(board, *trace, {args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end()});
    } catch (const std::exception &e) {
        // A Ctrl-C during the preparation ends its tools too: theirs is no
        // failure to report.
        if (stop_signal != 0)
            die_of(stop_signal);
        std::cerr << "pi-board: " << e.what() << "\n";
        return 1;
    }
    if (outcome.signal != 0)
        die_of(outcome.signal);
    return outcome.status;
}
