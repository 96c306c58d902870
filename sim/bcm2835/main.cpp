// SPDX-License-Identifier: GPL-3.0-or-later
// bcm2835-sim: runs a program linked with the bcm2835 library against a
// file-backed GPIO block in a private mount namespace, and traces what it
// does to the pins.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <unistd.h>

#include "devices.h"
#include "gpio_block.h"
#include "launch.h"
#include "mount_namespace.h"
#include "options.h"
#include "posix.h"
#include "runner.h"
#include "watcher.h"

namespace fs = std::filesystem;
using namespace sim::bcm2835;

namespace {

// Serves as both the user id and the group id when privileges are dropped, and as the owner given
// to a fresh block.
constexpr uid_t nobody = 65534;
// One second. The help text spells out the same bound, so the two change together.
constexpr unsigned longest_period_us = 1'000'000;

const char *const usage_options =
    "usage: bcm2835-sim run [--root] [--board pi1|pi2|pi4] [--prefill PIN=FUNC[:LEVEL],...]\n"
    "                       [--trace FILE] [--block FILE | --new-block FILE] [--no-device]\n"
    "                       [--period-us N] [--] COMMAND [ARGS...]\n"
    "\n"
    "Runs COMMAND in a private mount namespace whose /dev/gpiomem (or, with\n"
    "--root, /dev/mem) is a sparse file standing in for the GPIO block, and\n"
    "records every change of function and every SET/CLR write of a pin.\n"
    "\n"
    "  --root            run COMMAND as root (uid 0 in the namespace) on /dev/mem\n"
    "  --board B         the chip the library finds: pi1 (default, no device tree),\n"
    "                    pi2 or pi4 (a /proc/device-tree/soc/ranges for COMMAND)\n"
    "  --prefill S       functions and levels of pins before COMMAND starts,\n"
    "                    e.g. 5=in,6=alt0,4=out:1 (FUNC: in out alt0..alt5)\n"
    "  --trace FILE      write the trace here as it happens\n"
    "  --block FILE      the block file, kept after the run: made when missing, used\n"
    "                    as it is when it is a block of this board and access,\n"
    "                    refused otherwise (default: a temporary one)\n"
    "  --new-block FILE  likewise, but FILE is made a fresh block whatever it held\n"
    "  --no-device       no /dev/gpiomem at all (the library's start fails)\n"
    "  --period-us N     sampling period of the watcher, 1 to 1000000 (default 150)\n"
    "\n"
    "Without --root, COMMAND runs as nobody when bcm2835-sim runs as root,\n"
    "and as the caller otherwise.\n"
    "\n";

// The defaults here are what a bare "run COMMAND" gets: unprivileged access, pi1, a temporary
// block, no trace and a 150 microsecond period. An empty block means that a file in the scratch
// directory is used.
struct Options {
    bool root = false;
    Board board = Board::pi1;
    std::vector<PinSetting> prefill;
    std::optional<fs::path> trace;
    std::optional<fs::path> block;
    bool new_block = false;
    bool no_device = false;
    std::chrono::microseconds period{150};
    std::vector<std::string> command;
};

// Turns the words after the program name into Options, or throws: HelpRequest for a leading --help
// or -h, UsageError for bad input. Checks that concern one option sit in the loop; those that need
// the whole command line, such as --root against --no-device, come after it, so option order does
// not matter.
Options parse(const std::vector<std::string> &words)
{
    if (words.empty())
        throw sim::UsageError("");
    if (words[0] == "--help" || words[0] == "-h")
        throw sim::HelpRequest{};
    Options options;
    if (words[0] != "run")
        throw sim::UsageError("unknown command " + words[0]);
    sim::Arguments args({words.begin() + 1, words.end()}, {"--prefill"});
    while (const auto option = args.next_option()) {
        if (*option == "--root") {
            args.no_value();
            options.root = true;
        } else if (*option == "--no-device") {
            args.no_value();
            options.no_device = true;
        } else if (*option == "--board") {
            const std::string name = args.value();
            const auto board = parse_board(name);
            if (!board)
                throw sim::UsageError("--board must be pi1, pi2 or pi4, not \"" + name + '"');
            options.board = *board;
        } else if (*option == "--prefill") {
            const std::string text = args.value();
            if (text.empty())
                throw sim::UsageError("--prefill needs PIN=FUNC[:LEVEL] items, e.g. 5=out:1");
            try {
                for (const PinSetting &s : parse_prefill(text)) {
                    // Compares with pins already accepted, including those of an earlier
                    // --prefill, since the options accumulate. Both "5=in,5=out" and "--prefill
                    // 5=in --prefill 5=out:1" are refused.
                    for (const PinSetting &before : options.prefill)
                        if (before.pin == s.pin)
                            throw sim::UsageError("--prefill: pin " + std::to_string(s.pin) + " is given twice");
                    options.prefill.push_back(s);
                }
            } catch (const std::invalid_argument &e) {
                throw sim::UsageError(std::string("--prefill: ") + e.what());
            }
        } else if (*option == "--trace") {
            options.trace = args.value();
        } else if (*option == "--block" || *option == "--new-block") {
            // The two options share one field, so a second of either kind is refused instead of
            // silently replacing the first. A repeated --trace, by contrast, keeps the last value.
            if (options.block)
                throw sim::UsageError("one --block or --new-block only");
            options.block = args.value();
            options.new_block = *option == "--new-block";
        } else if (*option == "--period-us") {
            options.period = std::chrono::microseconds(args.number(1U, longest_period_us));
        } else {
            throw sim::UsageError("unknown option " + *option);
        }
    }
    options.command = args.rest();
    if (options.command.empty())
        throw sim::UsageError("no command given");
    if (options.root && options.no_device)
        throw sim::UsageError("--no-device is for the unprivileged path only");
    return options;
}

// Written before the fork: the child only writes these bytes.
struct Credentials {
    bool become_root = false; // uid 0 in a user namespace of its own
    bool become_nobody = false;
    std::string uid_map;
    std::string gid_map;
};

// Allocates nothing and throws nothing, as it runs in the child between fork and exec. The text
// must go out in a single write, because the kernel takes an id map only once; a short write
// therefore counts as failure.
bool put(const char *path, const std::string &text) noexcept
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// Runs in the child and changes its identity for the command. With neither flag set it does
// nothing, which covers an ordinary caller without --root and a root caller with it.
std::optional<sim::ChildFailure> take(const Credentials &credentials) noexcept
{
    if (credentials.become_root) {
        // The new namespace must exist before its maps can be written, and an unprivileged process
        // may write gid_map only after setgroups has been denied. The chain stops at the first
        // failure, so errno is read right after it.
        if (unshare(CLONE_NEWUSER) != 0 || !put("/proc/self/setgroups", "deny") ||
            !put("/proc/self/uid_map", credentials.uid_map) || !put("/proc/self/gid_map", credentials.gid_map))
            return sim::ChildFailure{"cannot become root in a user namespace", errno};
    } else if (credentials.become_nobody) {
        // The user id goes last: once it is nobody's, the process no longer has the privilege to
        // change its groups.
        if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0)
            return sim::ChildFailure{"cannot drop to nobody", errno};
    }
    return std::nullopt;
}

// A block that the program, as nobody, can open for reading and writing.
bool nobody_may_write(const ClaimedBlock &block)
{
    // Group permission is not counted. Mode 0640 passes when nobody owns the file, since 0640 &
    // 0600 is 0600; mode 0660 owned by root does not, since 0660 & 0006 is 0.
    return (block.owner == nobody && (block.mode & 0600) == 0600) || (block.mode & 0006) == 0006;
}

// The block and its stand-ins for the program, the watcher on the block.
class Bcm2835Board : public sim::SimulatedBoard {
public:
    Bcm2835Board(const Options &options, sim::RunnerSetUp &set_up, sim::LaunchOptions &launch)
        : as_nobody_(!options.root && geteuid() == 0), scratch_("bcm2835-sim")
    {
        const Access access = options.root ? Access::mem : Access::gpiomem;
        const Layout where = layout(access, options.board);
        const std::string meant_for = std::string(board_info(options.board).name) +
                                      (options.root ? " through /dev/mem" : " through /dev/gpiomem");
        set_up.reaper().remove_when_gone(scratch_.path());
        // The command may run as nobody and must reach nothing here but the
        // device-tree stand-in.
        fs::permissions(scratch_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        const fs::path block = options.block.value_or(scratch_.path() / "block");
        block_lock_ = claim_block_file(block, where, options.new_block, meant_for);
        const ClaimedBlock &claimed = block_lock_;
        // A file that already existed keeps its owner, so it must be writable by nobody as found.
        // Only a block made fresh in this run gets the chown below.
        if (as_nobody_ && !claimed.created && !nobody_may_write(claimed))
            throw std::runtime_error(block.string() + " is not writable by nobody, whom the command runs as: " +
                                     "refusing to change its owner (give --root, or --new-block)");
        if (options.trace)
            set_up.claim_trace(*options.trace);

        // Done before the watcher starts, because the watcher takes the functions and levels it
        // finds as its baseline; the pre-fill thus produces no trace records.
        GpioRegisters(block, where.gpio_offset).apply(options.prefill);
        if (as_nobody_ && claimed.created && chown(block.c_str(), nobody, nobody) != 0)
            sim::fail("chown " + block.string());
        const fs::path decoy = scratch_.path() / "mem";
        // A default Layout has size 0, so the decoy is an empty file. Without --root it takes the
        // place of /dev/mem, and the block is offered only as /dev/gpiomem.
        create_block_file(decoy, {});

        shadow_dev();
        const fs::path mem_file = options.root ? block : decoy;
        mem_.emplace("/dev/mem", mem_file);
        if (!options.root && !options.no_device)
            gpiomem_.emplace("/dev/gpiomem", block);
        require_stand_in("/dev/mem", mem_file);
        // Recorded here so that the child can compare /dev/mem with it just before the command
        // starts.
        mem_id_ = regular_file_id(mem_file);

        device_tree_.emplace(options.board, scratch_.path() / "device-tree");
        credentials_.become_root = options.root && geteuid() != 0;
        credentials_.become_nobody = as_nobody_;
        // Maps one id, the caller's, to 0 inside the namespace: for uid 1000 the line is "0 1000
        // 1". It is built here because after unshare geteuid would no longer return the caller's
        // id.
        credentials_.uid_map = "0 " + std::to_string(geteuid()) + " 1\n";
        credentials_.gid_map = "0 " + std::to_string(getegid()) + " 1\n";
        // The device tree is provided under the identity the child starts with, then the
        // credentials change, and the /dev/mem check comes last, under the identity the command
        // will have. The lambda keeps a pointer to this object, which must therefore stay at its
        // address.
        launch.prepare = [this]() -> std::optional<sim::ChildFailure> {
            if (const auto failure = device_tree_->provide())
                return failure;
            if (const auto failure = take(credentials_))
                return failure;
            // The 0 stands in place of an errno, as no system call failed here.
            if (!is_stand_in("/dev/mem", mem_id_))
                return sim::ChildFailure{"/dev/mem is not the stand-in file: refusing to start the command", 0};
            return std::nullopt;
        };
        // The watcher's first sample comes before the program's first write.
        watcher_.emplace(block, where.gpio_offset, WatcherOptions{options.period, options.trace});
    }

    void mark(const sim::TraceEvent &record) override { watcher_->mark(record); }

    // Stopping the watcher takes a final sample, so the error is asked for afterwards to include
    // that sample's writes. An empty result leaves the exit status to the runner.
    std::optional<int> stop() override
    {
        watcher_->stop();
        // Said as it happened; the trace lacks the program's end.
        if (watcher_->trace_error() != 0)
            return sim::exit_runner_failed;
        return std::nullopt;
    }

private:
    bool as_nobody_;
    const sim::TempDir scratch_;
    ClaimedBlock block_lock_;
    std::optional<StandIn> mem_;
    std::optional<StandIn> gpiomem_;
    FileId mem_id_{};
    std::optional<DeviceTree> device_tree_;
    Credentials credentials_;
    std::optional<Watcher> watcher_;
};

int run(const Options &options)
{
    sim::Runner runner{.tool = "bcm2835-sim", .board = "the bcm2835 GPIO block", .command = options.command};
    // The board is built on the heap, which gives the child's hook a stable address. The captured
    // options outlive the call, since run_program returns before run does.
    runner.set_up = [&](sim::RunnerSetUp &set_up, sim::LaunchOptions &launch) -> std::unique_ptr<sim::SimulatedBoard> {
        return std::make_unique<Bcm2835Board>(options, set_up, launch);
    };
    return sim::run_program(runner);
}

} // namespace

int main(int argc, char **argv)
{
    const std::string usage = usage_options + sim::exit_status_text("bcm2835-sim", "COMMAND") + "See bcm2835-sim(1).\n";
    // Parsing happens inside the callback, so its UsageError and HelpRequest are thrown within
    // tool_main, which holds the usage text.
    return sim::tool_main("bcm2835-sim", usage.c_str(), [&] { return run(parse({argv + 1, argv + argc})); });
}
