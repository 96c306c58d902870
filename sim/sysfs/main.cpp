// SPDX-License-Identifier: GPL-3.0-or-later
// sysfs-sim: runs a command with the simulated sysfs GPIO class mounted at
// /sys/class/gpio, in a private mount namespace of its own.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mount_namespace.h"
#include "sysfs_sim.h"
#include "number.h"

namespace {

constexpr int runner_failed = 125;

void usage()
{
    std::fputs("usage: sysfs-sim run [--chip BASE:COUNT]... [--trace FILE] [--exported N]... [--held N]...\n"
               "                     [--output N=LEVEL]... [--console[=FILE]] -- COMMAND [ARGS...]\n"
               "       sysfs-sim probe\n"
               "\n"
               "  --chip BASE:COUNT  a chip of COUNT lines from BASE (default: 0:256); repeatable\n"
               "  --trace FILE       write every transaction to FILE as it happens\n"
               "  --exported N       line N is exported before the command starts\n"
               "  --held N           line N is held by a driver (export refuses it)\n"
               "  --output N=LEVEL   line N is an output at LEVEL before the command starts\n"
               "  --console[=FILE]   the command's standard output goes to the simulated console\n"
               "                     (traced as \"console\"); its bytes are passed on to FILE,\n"
               "                     or to this standard output\n",
               stderr);
}

std::optional<int> number(std::string_view text) { return sim::whole_number<int>(text); }

sim::sysfs::LinePreset &preset_of(sim::sysfs::Config &config, int line)
{
    for (auto &p : config.lines)
        if (p.line == line)
            return p;
    config.lines.push_back({});
    config.lines.back().line = line;
    return config.lines.back();
}

volatile pid_t child_pid = 0;

// A termination request for the runner is passed on to the command, which
// decides; the runner ends when it does.
void forward(int signo)
{
    if (child_pid > 0)
        kill(child_pid, signo);
}

bool available(std::string &why)
{
    const sim::Isolation isolation = sim::enter_private_mount_namespace();
    if (!isolation.ok) {
        why = "no private mount namespace: " + isolation.reason;
        return false;
    }
    const sim::Isolation fuse = sim::check_fuse();
    if (!fuse.ok) {
        why = fuse.reason;
        return false;
    }
    return true;
}

int run(const std::vector<std::string> &args)
{
    sim::sysfs::Config config;
    bool chips_given = false;
    bool console = false;
    std::optional<std::string> console_file;
    std::size_t i = 0;
    auto value_of = [&](std::string_view option) -> std::optional<std::string> {
        if (i + 1 >= args.size()) {
            std::fprintf(stderr, "sysfs-sim: %.*s needs a value\n", static_cast<int>(option.size()), option.data());
            return std::nullopt;
        }
        return args[++i];
    };
    for (; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "--chip") {
            const auto v = value_of(a);
            if (!v)
                return runner_failed;
            const auto colon = v->find(':');
            const auto base = number(std::string_view(*v).substr(0, colon));
            const auto count =
                colon == std::string::npos ? std::nullopt : number(std::string_view(*v).substr(colon + 1));
            if (!base || !count || *base < 0 || *count <= 0) {
                std::fprintf(stderr, "sysfs-sim: --chip wants BASE:COUNT, not %s\n", v->c_str());
                return runner_failed;
            }
            if (!chips_given)
                config.chips.clear();
            chips_given = true;
            config.chips.push_back({*base, *count, {}});
        } else if (a == "--trace") {
            const auto v = value_of(a);
            if (!v)
                return runner_failed;
            config.trace_file = *v;
        } else if (a == "--exported" || a == "--held") {
            const auto v = value_of(a);
            const auto n = v ? number(*v) : std::nullopt;
            if (!n) {
                std::fprintf(stderr, "sysfs-sim: %s wants a line number\n", a.c_str());
                return runner_failed;
            }
            auto &p = preset_of(config, *n);
            (a == "--exported" ? p.exported : p.held_by_driver) = true;
        } else if (a == "--output") {
            const auto v = value_of(a);
            const auto eq = v ? v->find('=') : std::string::npos;
            const auto n = eq == std::string::npos ? std::nullopt : number(std::string_view(*v).substr(0, eq));
            const auto level = eq == std::string::npos ? std::nullopt : number(std::string_view(*v).substr(eq + 1));
            if (!n || !level) {
                std::fprintf(stderr, "sysfs-sim: --output wants N=LEVEL\n");
                return runner_failed;
            }
            auto &p = preset_of(config, *n);
            p.direction = sim::sysfs::Direction::out;
            p.level = *level != 0 ? 1 : 0;
        } else if (a == "--console") {
            console = true;
        } else if (a.starts_with("--console=")) {
            console = true;
            console_file = a.substr(10);
        } else {
            std::fprintf(stderr, "sysfs-sim: unknown option %s\n", a.c_str());
            usage();
            return runner_failed;
        }
    }
    if (i >= args.size()) {
        std::fputs("sysfs-sim: no command given\n", stderr);
        usage();
        return runner_failed;
    }
    std::vector<std::string> command(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());

    std::string why;
    if (!available(why)) {
        std::fprintf(stderr, "sysfs-sim: cannot simulate the sysfs GPIO class here: %s\n", why.c_str());
        return runner_failed;
    }
    int forward_fd = -1;
    if (console) {
        forward_fd = console_file ? open(console_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
                                  : fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        if (forward_fd < 0) {
            std::fprintf(stderr, "sysfs-sim: console copy: %s\n", std::strerror(errno));
            return runner_failed;
        }
        config.console_forward_fd = forward_fd;
    }

    // Ctrl-C goes to the whole process group: the command handles it, the
    // runner waits for the command.
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGQUIT, SIG_IGN);

    int status = 0;
    try {
        sim::sysfs::Simulator simulator(config);
        int console_fd = -1;
        if (console) {
            console_fd = open(simulator.console_path().c_str(), O_WRONLY | O_CLOEXEC);
            if (console_fd < 0) {
                std::fprintf(stderr, "sysfs-sim: open console: %s\n", std::strerror(errno));
                return runner_failed;
            }
        }
        std::vector<char *> argv;
        for (auto &c : command)
            argv.push_back(c.data());
        argv.push_back(nullptr);
        const pid_t pid = fork();
        if (pid < 0) {
            std::perror("sysfs-sim: fork");
            return runner_failed;
        }
        if (pid == 0) {
            std::signal(SIGINT, SIG_DFL);
            std::signal(SIGQUIT, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            if (console_fd >= 0)
                dup2(console_fd, STDOUT_FILENO);
            // Only the three standard streams reach the command.
            syscall(SYS_close_range, 3U, ~0U, 0U);
            execvp(argv[0], argv.data());
            std::fprintf(stderr, "sysfs-sim: %s: %s\n", argv[0], std::strerror(errno));
            _exit(errno == ENOENT ? 127 : 126);
        }
        if (console_fd >= 0)
            close(console_fd);
        child_pid = pid;
        std::signal(SIGTERM, forward);
        std::signal(SIGHUP, forward);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        child_pid = 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "sysfs-sim: %s\n", e.what());
        return runner_failed;
    }
    if (forward_fd >= 0)
        close(forward_fd);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

} // namespace

int main(int argc, char *argv[])
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        usage();
        return 2;
    }
    if (args[0] == "run")
        return run({args.begin() + 1, args.end()});
    if (args[0] == "probe") {
        std::string why;
        if (!available(why)) {
            std::printf("no: %s\n", why.c_str());
            return 1;
        }
        try {
            sim::sysfs::Config config;
            config.class_dir.clear();
            const sim::sysfs::Simulator simulator(config);
            std::printf("yes: the simulated class mounts here\n");
        } catch (const std::exception &e) {
            std::printf("no: %s\n", e.what());
            return 1;
        }
        return 0;
    }
    usage();
    return 2;
}
