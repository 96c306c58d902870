// SPDX-License-Identifier: GPL-3.0-or-later
// The native relay_sysfs under ptrace on the simulated class: every system
// call it makes on the class's files, with the flags exactly as passed to
// open(2) (O_CREAT and O_EXCL too, which the kernel keeps from FUSE and so
// from the simulator's own record) and the bytes, in order.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "open_flags.h"
#include "posix.h"
#include "relay_tables.h"
#include "sysfs_sim.h"
#include "sysfs_testing.h"
#include "trace.h"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view class_dir = "/sys/class/gpio/";

std::string read_memory(pid_t pid, std::uint64_t address, std::size_t size)
{
    std::string bytes(size, '\0');
    iovec local{bytes.data(), size};
    iovec remote{reinterpret_cast<void *>(address), size}; // NOLINT(performance-no-int-to-ptr)
    const ssize_t got = process_vm_readv(pid, &local, 1, &remote, 1, 0);
    bytes.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return bytes;
}

std::string read_path(pid_t pid, std::uint64_t address)
{
    std::string path = read_memory(pid, address, 256);
    return path.substr(0, path.find('\0'));
}

// Follows one traced process from its exec to its end and writes down the
// calls on the class: "open export O_WRONLY 0", "write export \"149\" 3",
// "close export 0", "access gpio38 0". Sends SIGINT once it has
// `stop_after` calls.
class Tracer {
public:
    Tracer(pid_t pid, std::size_t stop_after) : pid_(pid), stop_after_(stop_after) {}

    // The wait status at the end, or nothing when the process outlives
    // `timeout` (then it is killed).
    std::optional<int> run(std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        if (waitpid(pid_, &status, 0) != pid_ || !WIFSTOPPED(status))
            return status;
        ptrace(PTRACE_SETOPTIONS, pid_, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACEEXEC);
        int deliver = 0;
        for (;;) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                return std::nullopt;
            }
            ptrace(PTRACE_SYSCALL, pid_, nullptr, deliver);
            deliver = 0;
            if (waitpid(pid_, &status, 0) != pid_)
                return std::nullopt;
            if (WIFEXITED(status) || WIFSIGNALED(status))
                return status;
            if (WSTOPSIG(status) == (SIGTRAP | 0x80))
                on_syscall_stop();
            else if (status >> 16 == 0) // a signal for the process, not a ptrace event
                deliver = WSTOPSIG(status);
        }
    }

    const std::vector<std::string> &calls() const { return calls_; }

private:
    void on_syscall_stop()
    {
        __ptrace_syscall_info info{};
        if (ptrace(PTRACE_GET_SYSCALL_INFO, pid_, sizeof info, &info) <= 0)
            return;
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
            entry_ = info.entry.nr;
            std::copy(std::begin(info.entry.args), std::end(info.entry.args), std::begin(args_));
            return;
        }
        if (info.op != PTRACE_SYSCALL_INFO_EXIT)
            return;
        on_call(entry_, info.exit.rval);
        if (calls_.size() == stop_after_ && !stopped_) {
            stopped_ = true;
            kill(pid_, SIGINT);
        }
    }

    void on_call(std::uint64_t nr, std::int64_t result)
    {
        const auto fd = static_cast<int>(args_[0]);
        switch (nr) {
        case SYS_openat:
        case SYS_open: {
            const bool at = nr == SYS_openat;
            const std::string path = read_path(pid_, args_[at ? 1 : 0]);
            if (!path.starts_with(class_dir))
                return;
            const std::string file = path.substr(class_dir.size());
            const auto flags = static_cast<int>(args_[at ? 2 : 1]);
            calls_.push_back("open " + file + ' ' + sysfs_transcript::flag_names(flags) + ' ' +
                             std::to_string(result < 0 ? result : 0));
            if (result >= 0)
                files_[static_cast<int>(result)] = file;
            return;
        }
        case SYS_access:
        case SYS_faccessat:
        case SYS_faccessat2: {
            const std::string path = read_path(pid_, args_[nr == SYS_access ? 0 : 1]);
            if (path.starts_with(class_dir))
                calls_.push_back("access " + path.substr(class_dir.size()) + ' ' + std::to_string(result));
            return;
        }
        case SYS_write:
        case SYS_read: {
            const auto it = files_.find(fd);
            if (it == files_.end())
                return;
            const std::size_t size =
                nr == SYS_write ? args_[2] : static_cast<std::size_t>(std::max<std::int64_t>(result, 0));
            calls_.push_back(std::string(nr == SYS_write ? "write " : "read ") + it->second + " \"" +
                             sim::escape(read_memory(pid_, args_[1], size)) + "\" " + std::to_string(result));
            return;
        }
        case SYS_close: {
            const auto it = files_.find(fd);
            if (it == files_.end())
                return;
            calls_.push_back("close " + it->second + ' ' + std::to_string(result));
            files_.erase(it);
            return;
        }
        default:
            // Any other call on a descriptor of the class (a seek, a stat,
            // a dup) is part of the transcript too.
            if (files_.contains(fd) && nr != SYS_rt_sigprocmask)
                calls_.push_back("syscall " + std::to_string(nr) + " on " + files_[fd] + ' ' + std::to_string(result));
            return;
        }
    }

    pid_t pid_;
    std::size_t stop_after_;
    bool stopped_ = false;
    std::uint64_t entry_ = 0;
    std::uint64_t args_[6] = {};
    std::map<int, std::string> files_;
    std::vector<std::string> calls_;
};

constexpr const auto &relay = sim::sysfs_relay;

class RelaySysfsSyscalls : public sim::sysfs::testing::SimTest {};

// The set-up, one chase step, a SIGINT in the pause after it, the clean-up.
TEST_F(RelaySysfsSyscalls, EveryCallOnTheClassWithItsFlagsAndBytes)
{
    const sim::sysfs::Simulator sim;
    const sim::UniqueFd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(null);
    // Made before the fork: the child may not allocate.
    std::string program = RELAY_SYSFS_DEFAULT_BIN;
    char *argv[] = {program.data(), nullptr}; // cppcheck-suppress variableScope
    // A sanitizer build's leak check stops the process with ptrace, which a
    // traced process cannot do.
    std::vector<std::string> environment;
    std::string sanitizer = "ASAN_OPTIONS=detect_leaks=0";
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        if (entry.starts_with("ASAN_OPTIONS="))
            sanitizer = std::string(entry) + ":detect_leaks=0";
        else
            environment.emplace_back(entry);
    }
    environment.push_back(sanitizer);
    std::vector<char *> envp;
    for (std::string &e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Only async-signal-safe calls: the simulator's threads run on.
        dup2(null.get(), STDOUT_FILENO);
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        raise(SIGSTOP);                     // the tracer sets its options; returns when it resumes us
        execve(argv[0], argv, envp.data()); // cppcheck-suppress unreachableCode ; raise(SIGSTOP) returns
        _exit(127);
    }
    // Three calls for each of 24 set-up writes and the first chase write.
    Tracer tracer(pid, std::size_t{25} * 3);
    const auto status = tracer.run(20s);
    ASSERT_TRUE(status.has_value()) << "the program did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;

    std::vector<std::string> expected;
    const auto call = [&expected](const std::string &file, const std::string &bytes) {
        expected.push_back("open " + file + " O_WRONLY 0");
        expected.push_back("write " + file + " \"" + bytes + "\" " + std::to_string(bytes.size()));
        expected.push_back("close " + file + " 0");
    };
    for (const int pin : relay) {
        call("export", std::to_string(pin));
        call("gpio" + std::to_string(pin) + "/direction", "out");
        call("gpio" + std::to_string(pin) + "/value", "1");
    }
    call("gpio149/value", "0");
    for (const int pin : relay)
        call("unexport", std::to_string(pin));
    EXPECT_EQ(tracer.calls(), expected);
}

} // namespace
