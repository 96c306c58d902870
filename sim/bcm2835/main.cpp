// SPDX-License-Identifier: GPL-3.0-or-later
// bcm2835-sim: runs a program linked with the bcm2835 library against a
// file-backed GPIO block in a private mount namespace, and traces what it
// does to the pins.
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include "devices.h"
#include "gpio_block.h"
#include "mount_namespace.h"
#include "watcher.h"

namespace fs = std::filesystem;
using namespace sim::bcm2835;

namespace {

constexpr uid_t nobody = 65534;

const char *const usage =
    "usage: bcm2835-sim run [--root] [--board pi1|pi2|pi4] [--prefill PIN=FUNC[:LEVEL],...]\n"
    "                       [--trace FILE] [--block FILE] [--no-device] [--period-us N]\n"
    "                       -- COMMAND [ARGS...]\n"
    "\n"
    "Runs COMMAND in a private mount namespace whose /dev/gpiomem (or, with\n"
    "--root, /dev/mem) is a sparse file standing in for the GPIO block, and\n"
    "records every change of function and every SET/CLR write of a pin.\n"
    "\n"
    "  --root        run COMMAND as root (uid 0 in the namespace) on /dev/mem\n"
    "  --board B     the chip the library finds: pi1 (default, no device tree),\n"
    "                pi2 or pi4 (a /proc/device-tree/soc/ranges for COMMAND)\n"
    "  --prefill S   functions and levels of pins before COMMAND starts,\n"
    "                e.g. 5=in,6=alt0,4=out:1 (FUNC: in out alt0..alt5)\n"
    "  --trace FILE  write the trace here as it happens\n"
    "  --block FILE  use and keep this block file (default: a temporary one)\n"
    "  --no-device   no /dev/gpiomem at all (the library's start fails)\n"
    "  --period-us N sampling period of the watcher (default 150)\n"
    "\n"
    "Without --root, COMMAND runs as nobody when bcm2835-sim runs as root,\n"
    "and as the caller otherwise. The exit status is COMMAND's; a COMMAND\n"
    "killed by a signal makes bcm2835-sim end by the same signal.\n";

struct Options {
    bool root = false;
    Board board = Board::pi1;
    std::vector<PinSetting> prefill;
    std::optional<fs::path> trace;
    std::optional<fs::path> block;
    bool no_device = false;
    std::chrono::microseconds period{150};
    std::vector<std::string> command;
};

struct UsageError {
    std::string message;
};

Options parse(int argc, char **argv)
{
    if (argc < 2 || std::string_view(argv[1]) != "run")
        throw UsageError{argc < 2 ? "" : "unknown command " + std::string(argv[1])};
    Options options;
    int i = 2;
    const auto value = [&](std::string_view flag) -> std::string {
        if (i + 1 >= argc)
            throw UsageError{std::string(flag) + " needs a value"};
        return argv[++i];
    };
    for (; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg == "--root") {
            options.root = true;
        } else if (arg == "--no-device") {
            options.no_device = true;
        } else if (arg == "--board") {
            const std::string name = value(arg);
            const auto board = parse_board(name);
            if (!board)
                throw UsageError{"unknown board " + name};
            options.board = *board;
        } else if (arg == "--prefill") {
            try {
                for (const PinSetting &s : parse_prefill(value(arg)))
                    options.prefill.push_back(s);
            } catch (const std::invalid_argument &e) {
                throw UsageError{e.what()};
            }
        } else if (arg == "--trace") {
            options.trace = value(arg);
        } else if (arg == "--block") {
            options.block = value(arg);
        } else if (arg == "--period-us") {
            const std::string text = value(arg);
            unsigned us = 0;
            const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), us);
            if (ec != std::errc{} || ptr != text.data() + text.size() || us == 0)
                throw UsageError{"bad --period-us " + text};
            options.period = std::chrono::microseconds(us);
        } else {
            throw UsageError{"unknown option " + std::string(arg)};
        }
    }
    for (; i < argc; ++i)
        options.command.emplace_back(argv[i]);
    if (options.command.empty())
        throw UsageError{"no command given after --"};
    if (options.root && options.no_device)
        throw UsageError{"--no-device is for the unprivileged path only"};
    return options;
}

class ScratchDir {
public:
    ScratchDir()
    {
        std::string name = (fs::temp_directory_path() / "bcm2835-sim.XXXXXX").string();
        if (mkdtemp(name.data()) == nullptr)
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        path_ = name;
        // The command may run as nobody and must reach nothing here but the
        // device-tree stand-in.
        fs::permissions(path_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    }
    ~ScratchDir()
    {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    const fs::path &path() const { return path_; }

private:
    fs::path path_;
};

bool write_text(const char *path, const std::string &text)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// uid 0 for the command without being root: a user namespace of its own that
// maps 0 to the caller.
bool become_namespace_root()
{
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    return unshare(CLONE_NEWUSER) == 0 && write_text("/proc/self/setgroups", "deny") &&
           write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") &&
           write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n");
}

bool drop_to_nobody()
{
    return setgroups(0, nullptr) == 0 && setgid(nobody) == 0 && setuid(nobody) == 0;
}

[[noreturn]] void child_fails(const std::string &what)
{
    std::fprintf(stderr, "bcm2835-sim: %s\n", what.c_str());
    std::fflush(stderr);
    _exit(127);
}

// Runs in the forked child; the parent was single-threaded when it forked.
[[noreturn]] void start_command(const Options &options, const ScratchDir &scratch, const FileId &mem_id,
                                int go_fd, const sigset_t &blocked)
{
    try {
        provide_device_tree(options.board, scratch.path() / "device-tree");
    } catch (const std::exception &e) {
        child_fails(std::string("device tree: ") + e.what());
    }
    if (options.root) {
        if (geteuid() != 0 && !become_namespace_root())
            child_fails(std::string("cannot become root in a user namespace: ") + std::strerror(errno));
    } else if (geteuid() == 0 && !drop_to_nobody()) {
        child_fails(std::string("cannot drop to nobody: ") + std::strerror(errno));
    }
    char go = 0;
    if (read(go_fd, &go, 1) != 1)
        _exit(127);
    close(go_fd);
    if (!is_stand_in("/dev/mem", mem_id))
        child_fails("/dev/mem is not the stand-in file: refusing to start the command");
    sigprocmask(SIG_UNBLOCK, &blocked, nullptr);
    std::vector<char *> argv;
    for (const std::string &arg : options.command)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    child_fails("cannot run " + options.command.front() + ": " + std::strerror(errno));
}

int run(const Options &options)
{
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int signo : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&blocked, signo);
    // Before any thread starts, so that every thread keeps them blocked and
    // the main thread takes them with sigwaitinfo.
    sigprocmask(SIG_BLOCK, &blocked, nullptr);

    const sim::Isolation isolation = sim::enter_private_mount_namespace();
    if (!isolation.ok) {
        std::cerr << "bcm2835-sim: " << isolation.reason << '\n';
        return 125;
    }

    const ScratchDir scratch;
    const Access access = options.root ? Access::mem : Access::gpiomem;
    const Layout where = layout(access, options.board);
    const fs::path block = options.block.value_or(scratch.path() / "block");
    create_block_file(block, where);
    GpioRegisters(block, where.gpio_offset).apply(options.prefill);
    if (!options.root && geteuid() == 0 && chown(block.c_str(), nobody, nobody) != 0)
        throw std::system_error(errno, std::generic_category(), "chown " + block.string());
    const fs::path decoy = scratch.path() / "mem";
    create_block_file(decoy, {});

    shadow_dev();
    const fs::path mem_file = options.root ? block : decoy;
    const StandIn mem("/dev/mem", mem_file);
    std::optional<StandIn> gpiomem;
    if (!options.root && !options.no_device)
        gpiomem.emplace("/dev/gpiomem", block);
    require_stand_in("/dev/mem", mem_file);
    const FileId mem_id = regular_file_id(mem_file);

    int go[2];
    if (pipe2(go, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
    std::cout.flush();
    const pid_t child = fork();
    if (child < 0)
        throw std::system_error(errno, std::generic_category(), "fork");
    if (child == 0) {
        close(go[1]);
        start_command(options, scratch, mem_id, go[0], blocked);
    }
    close(go[0]);

    Watcher watcher(block, where.gpio_offset, {options.period, options.trace});
    const char byte = 1;
    (void)!write(go[1], &byte, 1);
    close(go[1]);

    int status = 0;
    for (;;) {
        siginfo_t info{};
        if (sigwaitinfo(&blocked, &info) < 0)
            continue;
        if (info.si_signo != SIGCHLD) {
            kill(child, info.si_signo);
            continue;
        }
        if (waitpid(child, &status, WNOHANG) == child)
            break;
    }
    watcher.stop();
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        std::cout << usage;
        return 0;
    }
    int status = 0;
    try {
        status = run(parse(argc, argv));
    } catch (const UsageError &e) {
        if (!e.message.empty())
            std::cerr << "bcm2835-sim: " << e.message << "\n\n";
        std::cerr << usage;
        return 2;
    } catch (const std::exception &e) {
        std::cerr << "bcm2835-sim: " << e.what() << '\n';
        return 125;
    }
    // Everything is cleaned up; end the way the command ended.
    if (WIFSIGNALED(status)) {
        const int signo = WTERMSIG(status);
        std::signal(signo, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, signo);
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
        raise(signo);
        return 128 + signo;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
