// SPDX-License-Identifier: GPL-3.0-or-later
// sysfs_scenarios: runs one scenario against whatever /sys/class/gpio is
// (the real kernel's in a guest, the simulator's on the host) and prints a
// report (report.h) of every result and line state it saw.
//
//   sysfs_scenarios relay PROGRAM [ARGS...]   the chaser, interrupted in a pause
//   sysfs_scenarios module                    the sysfs_gpio operations
//   sysfs_scenarios probes                    raw writes and reads (sim_probes.h)
//
// Entries whose key starts with "kernel " come from /sys/kernel/debug/gpio
// and exist only where the kernel serves it.
#include "eventually.h"
#include "posix.h"
#include "relay_tables.h"
#include "report.h"
#include "sysfs_gpio.h"
#include "sim_probes.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using kerneltest::Entry;
using Clock = std::chrono::steady_clock;

using Fd = sim::UniqueFd;

void emit(const std::string &key, std::string_view value)
{
    std::fputs(kerneltest::format(Entry{key, std::string(value)}).c_str(), stdout);
}

std::string errno_name(int error)
{
    const char *name = strerrorname_np(error);
    return name ? name : "errno " + std::to_string(error);
}

// A file of the class: "export", "gpio26/value".
std::string in_class(std::string_view file) { return "/sys/class/gpio/" + std::string(file); }

// Unlike sim::read_file, a read that fails half way gives what came before:
// the report shows it, from the kernel and the simulator alike.
std::optional<std::string> read_file(const std::string &path)
{
    Fd fd(open(path.c_str(), O_RDONLY));
    if (!fd)
        return std::nullopt;
    std::string text;
    std::array<char, 256> buf{};
    for (;;) {
        const ssize_t got = read(fd.get(), buf.data(), buf.size());
        if (got <= 0)
            break;
        text.append(buf.data(), static_cast<std::size_t>(got));
    }
    return text;
}

// What the class shows of a line: its direction and value files, or
// "unexported" when its directory is missing.
std::string line_state(int line)
{
    const std::string dir = in_class("gpio" + std::to_string(line));
    if (access(dir.c_str(), F_OK) != 0)
        return "unexported";
    const auto direction = read_file(dir + "/direction");
    const auto value = read_file(dir + "/value");
    return (direction ? *direction : "(unreadable)") + (value ? *value : "(unreadable)");
}

// The kernel's own view of a line: its row in /sys/kernel/debug/gpio, which
// says who requested it ("sysfs") and how the chip drives it.
void emit_debugfs(const std::string &prefix, const std::vector<int> &lines)
{
    const auto table = read_file("/sys/kernel/debug/gpio");
    if (!table)
        return;
    for (const int line : lines) {
        const std::string tag = "gpio-" + std::to_string(line) + " ";
        std::string row = "absent";
        std::istringstream rows(*table);
        for (std::string text; std::getline(rows, text);) {
            const std::size_t start = text.find_first_not_of(' ');
            if (start != std::string::npos && text.compare(start, tag.size(), tag) == 0) {
                const std::size_t end = text.find_last_not_of(' ');
                row = text.substr(start, end - start + 1);
            }
        }
        emit("kernel " + prefix + " " + std::to_string(line), row);
    }
}

std::string write_result(ssize_t written, std::size_t offered, int error)
{
    if (written < 0)
        return errno_name(error);
    if (static_cast<std::size_t>(written) == offered)
        return "ok";
    return "short " + std::to_string(written);
}

std::string raw_write(const std::string &path, std::string_view bytes)
{
    Fd fd(open(path.c_str(), O_WRONLY));
    if (!fd)
        return "open " + errno_name(errno);
    const ssize_t written = write(fd.get(), bytes.data(), bytes.size());
    return write_result(written, bytes.size(), errno);
}

std::string two_digits(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

std::string file_text(const std::string &path)
{
    const auto text = read_file(path);
    return text ? *text : "missing";
}

// Each probe's writes, what its checks read afterwards, and its clean-up,
// all recorded whatever the table expects: the host compares.
int run_probes()
{
    for (const auto &probe : sysfs_probes::probes()) {
        const std::string name(probe.name);
        int n = 0;
        for (const auto &step : probe.steps)
            emit(name + " step " + std::to_string(++n) + " " + std::string(step.file) + " \"" +
                     kerneltest::escape(step.data) + "\"",
                 raw_write(in_class(step.file), step.data));
        for (const auto &check : probe.checks)
            emit(name + " check " + std::string(check.file), file_text(in_class(check.file)));
        for (const int line : probe.cleanup)
            emit(name + " cleanup " + std::to_string(line), raw_write(in_class("unexport"), std::to_string(line)));
    }

    // The control files are write-only even for root; a value file reads
    // positionally, one byte at a time if asked.
    {
        Fd fd(open(in_class("export").c_str(), O_RDONLY));
        emit("read export: open", fd ? "ok" : errno_name(errno));
    }
    emit("read setup: export", raw_write(in_class("export"), "26"));
    {
        Fd fd(open(in_class("gpio26/value").c_str(), O_RDONLY));
        std::string pieces;
        for (int i = 0; fd && i < 3; ++i) {
            char c = 0;
            const ssize_t got = read(fd.get(), &c, 1);
            pieces += got < 0 ? "[" + errno_name(errno) + "]" : got == 0 ? "[eof]" : "[" + std::string(1, c) + "]";
        }
        emit("read gpio26/value by single bytes", fd ? pieces : "open " + errno_name(errno));
    }
    emit("read cleanup: unexport", raw_write(in_class("unexport"), "26"));
    return 0;
}

int run_module()
{
    struct Step {
        std::string_view name;
        int (*call)();
        int line; // whose state and SYSFS_GPIO_Read follow
    };
    // The lines: 149 free, 300 and 1000 in no chip (1000 cut to three
    // characters would name line 100, which must stay free).
    static constexpr std::array steps = {
        Step{"export 149 (free)", [] { return SYSFS_GPIO_Export(149); }, 149},
        Step{"export 149 (exported)", [] { return SYSFS_GPIO_Export(149); }, 149},
        Step{"export 300 (no such line)", [] { return SYSFS_GPIO_Export(300); }, 300},
        Step{"export 1000 (no such line)", [] { return SYSFS_GPIO_Export(1000); }, 100},
        Step{"direction 149 in", [] { return SYSFS_GPIO_Direction(149, 0); }, 149},
        Step{"write 149 1 (input)", [] { return SYSFS_GPIO_Write(149, 1); }, 149},
        Step{"direction 149 out", [] { return SYSFS_GPIO_Direction(149, 1); }, 149},
        Step{"write 149 1", [] { return SYSFS_GPIO_Write(149, 1); }, 149},
        Step{"write 149 0", [] { return SYSFS_GPIO_Write(149, 0); }, 149},
        Step{"write 149 1 again", [] { return SYSFS_GPIO_Write(149, 1); }, 149},
        Step{"unexport 149 (exported)", [] { return SYSFS_GPIO_Unexport(149); }, 149},
        Step{"unexport 149 (unexported)", [] { return SYSFS_GPIO_Unexport(149); }, 149},
        Step{"unexport 300 (no such line)", [] { return SYSFS_GPIO_Unexport(300); }, 300},
        Step{"direction 149 out (unexported)", [] { return SYSFS_GPIO_Direction(149, 1); }, 149},
        Step{"write 149 1 (unexported)", [] { return SYSFS_GPIO_Write(149, 1); }, 149},
    };
    int n = 0;
    for (const Step &step : steps) {
        const std::string key = two_digits(++n) + " " + std::string(step.name);
        emit(key + ": result", std::to_string(step.call()));
        emit(key + ": state", line_state(step.line));
        emit(key + ": read", std::to_string(SYSFS_GPIO_Read(step.line)));
    }
    return 0;
}

constexpr const auto &relay_lines = sim::sysfs_relay;
constexpr int pre_exported = 38;

// The chaser's standard output, gathered as it comes.
class Output {
public:
    explicit Output(Fd fd) : fd_(std::move(fd)) {}

    // Reads until `needle` has arrived, the pipe closes or the time is up.
    bool wait_for(std::string_view needle, std::chrono::milliseconds timeout)
    {
        const auto deadline = Clock::now() + timeout;
        while (text_.find(needle) == std::string::npos) {
            if (!read_some(deadline))
                return false;
        }
        return true;
    }
    void drain(std::chrono::milliseconds timeout)
    {
        const auto deadline = Clock::now() + timeout;
        while (read_some(deadline)) {
        }
    }
    const std::string &text() const { return text_; }

private:
    bool read_some(Clock::time_point deadline)
    {
        if (closed_)
            return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        pollfd pfd{fd_.get(), POLLIN, 0};
        const int ready = poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            return true;
        if (ready <= 0)
            return false;
        std::array<char, 512> buf{};
        const ssize_t got = read(fd_.get(), buf.data(), buf.size());
        if (got <= 0) {
            closed_ = true;
            return false;
        }
        text_.append(buf.data(), static_cast<std::size_t>(got));
        return true;
    }

    Fd fd_;
    std::string text_;
    bool closed_ = false;
};

std::string describe_status(int status)
{
    if (WIFEXITED(status))
        return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds timeout)
{
    int status = 0;
    pid_t done = 0;
    if (!testsupport::eventually([&] { return (done = waitpid(pid, &status, WNOHANG)) != 0; }, timeout, 5ms) ||
        done != pid)
        return std::nullopt;
    return status;
}

long long ms_since(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A line already exported (as an input) when the chaser starts; SIGINT in
// the pause after the third low write, so that three lines are low and five
// high when they are looked at and released. The chaser is stopped for the
// look and continued with the interrupt waiting: however long a busy guest
// takes to look, no fourth write comes first, on the kernel as on the
// simulator.
int run_relay(const std::vector<std::string> &command)
{
    emit("pre-export " + std::to_string(pre_exported), raw_write(in_class("export"), std::to_string(pre_exported)));

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        std::perror("pipe2");
        return 2;
    }
    std::vector<char *> argv;
    for (const std::string &arg : command)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);

    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        return 2;
    }
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    Output output{Fd(out[0])};

    const bool third = output.wait_for("Write 38 = 0\r\n", 20s);
    emit("third low write (ms)", third ? std::to_string(ms_since(start)) : "never");
    // The announcement comes before the write: wait for the line to go low.
    (void)testsupport::eventually([] { return line_state(38) == "out\n0\n"; }, 5s, 5ms);
    kill(pid, SIGSTOP);
    for (const int line : relay_lines)
        emit("during " + std::to_string(line), line_state(line));
    emit_debugfs("during", {relay_lines.begin(), relay_lines.end()});

    kill(pid, SIGINT);
    const auto interrupt = Clock::now();
    kill(pid, SIGCONT);
    output.drain(10s);
    auto status = wait_child(pid, 5s);
    const long long exit_ms = ms_since(interrupt);
    if (!status) {
        kill(pid, SIGKILL);
        status = wait_child(pid, 5s);
        emit("status", "hung");
    } else {
        emit("status", describe_status(*status));
    }
    emit("sigint to exit (ms)", std::to_string(exit_ms));
    emit("console", output.text());
    for (const int line : relay_lines)
        emit("after " + std::to_string(line), line_state(line));
    emit_debugfs("after", {relay_lines.begin(), relay_lines.end()});
    return 0;
}

int usage()
{
    std::fputs("usage: sysfs_scenarios relay PROGRAM [ARGS...] | module | probes\n", stderr);
    return 2;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 2)
        return usage();
    const std::string_view scenario = argv[1];
    int status = 2;
    if (scenario == "probes" && argc == 2)
        status = run_probes();
    else if (scenario == "module" && argc == 2)
        status = run_module();
    else if (scenario == "relay" && argc >= 3)
        status = run_relay({argv + 2, argv + argc});
    else
        return usage();
    std::fflush(stdout);
    return status;
}
