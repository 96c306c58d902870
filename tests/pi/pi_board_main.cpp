// SPDX-License-Identifier: GPL-3.0-or-later
// pi-board: runs an ARM program on an emulated Raspberry Pi and writes the
// board's GPIO trace as it happens, in the shape of the simulators' runners,
// so that gpio-board can show it live (scripts/demo pi2|pi3).
//
//   pi-board run [--board raspi2b|raspi3b] --trace FILE -- PROGRAM [ARGS...]
//
// The program runs as root through /dev/mem (iomem=relaxed); its console
// reaches standard output, the boot's progress standard error. SIGINT or
// SIGTERM ends the guest, and pi-board then dies of that signal, as the
// program would.
#include "board.h"
#include "board_trace.h"

#include "child_process.h"
#include "posix.h"
#include "trace.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::atomic<int> stop_signal{0};

void on_signal(int signo) { stop_signal = signo; }

// New bytes of a file that qemu is still writing.
class Tail {
public:
    explicit Tail(fs::path path) : path_(std::move(path)) {}
    std::string more()
    {
        if (fd_.get() < 0)
            fd_ = sim::UniqueFd(open(path_.c_str(), O_RDONLY | O_CLOEXEC));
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
    if (!bytes || bytes->size() < 20 || bytes->compare(0, 4, "\x7f" "ELF") != 0)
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
    std::cerr << "usage: pi-board run [--board raspi2b|raspi3b] --trace FILE -- PROGRAM [ARGS...]\n";
    return 2;
}

int run(const std::string &board_name, const fs::path &trace_path, const std::vector<std::string> &command)
{
    const pitest::Board &board = pitest::board_named(board_name);
    if (board.name == "raspi2b" && triplet_of(command.front()) != "arm-linux-gnueabihf")
        throw std::runtime_error("the 2B's kernel runs 32-bit programs only");
    const sim::TempDir work("pi-board");
    std::cerr << "pi-board: preparing " << board.name << " (the first run downloads Debian's kernel)\n";
    const pitest::Prepared prepared = pitest::prepare(board, pitest::cache_dir(RELAY_KERNEL_DEFAULT_CACHE), work.path());

    kerneltest::BootPlan plan;
    plan.programs = {{command.front(), "program", triplet_of(command.front())}};
    std::vector<std::string> argv = {
        // The report port, raw already: the 3B's first UART has no tty
        // for user space (its dtb gives it to the bluetooth node).
        "sh", "-c", "echo @@console >/dev/ttyS1; exec /bin/program \"$@\" >/dev/ttyS1 2>&1",
        "program"};
    argv.insert(argv.end(), command.begin() + 1, command.end());
    plan.runs = {{"program", argv}};
    plan.work = work.path();
    plan.trace_events = {"memory_region_ops_write"};
    plan.run_timeout = std::chrono::hours(24 * 365);
    const kerneltest::Launch launch = kerneltest::prepare_launch(pitest::machine(prepared, {}), plan);

    sim::TraceWriter writer(trace_path);
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);

    testsupport::ChildOptions options;
    options.argv = launch.argv;
    const auto started = std::chrono::steady_clock::now();
    const auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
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
    std::string output; // the report port until its next whole line
    bool kernel_up = false;
    bool program_up = false;
    bool program_done = false;
    std::optional<int> status;
    while (!(status = vm.wait(20ms))) {
        if (stop_signal != 0)
            break;
        partial += trace.more();
        for (std::size_t end; (end = partial.find('\n')) != std::string::npos; partial.erase(0, end + 1))
            if (auto write = pitest::gpio_write(std::string_view(partial).substr(0, end))) {
                write->time_us += to_monotonic;
                for (const sim::TraceEvent &e : replay.feed(*write))
                    writer.write(e);
            }
        if (!kernel_up && !console.more().empty()) {
            kernel_up = true;
            std::fprintf(stderr, "pi-board: kernel up after %.1f s\n", seconds());
        }
        output += report.more();
        // The program's lines, between the marker and the run's report.
        for (std::size_t end; !program_done && (end = output.find('\n')) != std::string::npos; output.erase(0, end + 1)) {
            const std::string_view line = std::string_view(output).substr(0, end + 1);
            if (!program_up) {
                if (line.find("@@console") != std::string_view::npos) {
                    program_up = true;
                    std::fprintf(stderr, "pi-board: program started after %.1f s of boot\n", seconds());
                }
            } else if (line.starts_with("@@run ")) {
                program_done = true;
            } else {
                std::fwrite(line.data(), 1, line.size(), stdout);
                std::fflush(stdout);
            }
        }
    }
    if (stop_signal != 0) {
        // qemu may have had the terminal's signal too.
        if (!status) {
            vm.signal(SIGTERM);
            vm.wait(10s);
        }
        const int signo = stop_signal;
        std::signal(signo, SIG_DFL);
        raise(signo);
        return 128 + signo;
    }
    bool finished = false;
    const auto runs = kerneltest::parse_report(sim::read_file(launch.report).value_or(""), finished);
    const auto found = runs.find("program");
    if (found == runs.end()) {
        std::cerr << "pi-board: the guest ended before the program did\n";
        return 1;
    }
    return found->second.status;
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
    try {
        return run(board, *trace, {args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end()});
    } catch (const std::exception &e) {
        std::cerr << "pi-board: " << e.what() << "\n";
        return 1;
    }
}
