// SPDX-License-Identifier: GPL-3.0-or-later
// sysfs-sim: runs a command with the simulated sysfs GPIO class mounted at
// /sys/class/gpio, in a private mount namespace of its own.
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "launch.h"
#include "mount_namespace.h"
#include "options.h"
#include "posix.h"
#include "runner.h"
#include "sysfs_sim.h"

namespace {

// Either probes whether the simulated class can be mounted here or runs a command against it. For
// a run, parse_run turns the arguments into one RunOptions and rejects contradictions before
// anything is mounted; run then hands the runner callbacks that check FUSE and build a SysfsBoard.
// The board owns the simulator and the console descriptors, points the command's standard output
// at the simulated console when asked, and reports at the stop whether the copy or the trace
// failed. A probe goes through the same mounting, but leaves the class directory alone and answers
// with a yes or no line and its exit status.
const char *const usage_options =
    "usage: sysfs-sim run [--chip BASE:COUNT]... [--trace FILE] [--exported N]... [--held N]...\n"
    "                     [--output N=LEVEL]... [--console[=FILE]] [--] COMMAND [ARGS...]\n"
    "       sysfs-sim probe\n"
    "\n"
    "  --chip BASE:COUNT  a chip of COUNT lines from BASE (default: 0:256); repeatable;\n"
    "                     lines are numbered from 0 to 65535\n"
    "  --trace FILE       write every transaction to FILE as it happens\n"
    "  --exported N       line N is exported before the command starts\n"
    "  --held N           line N is held by a driver (export refuses it)\n"
    "  --output N=LEVEL   line N is an output at LEVEL (0 or 1) before the command starts\n"
    "  --console[=FILE]   the command's standard output goes to the simulated console\n"
    "                     (traced as \"console\"); its bytes are passed on to FILE,\n"
    "                     or to this standard output\n"
    "\n";

// Bounds chip ranges as well as line numbers, so base + ngpio never exceeds 65536 for a chip given
// here and the range sums below cannot overflow an int.
constexpr int last_line = 65535;

struct RunOptions {
    sim::sysfs::Config config;
    bool console = false;
    // Unset means the console's bytes go to this process's standard output; it is read only when
    // console is true.
    std::optional<std::string> console_file;
    std::vector<std::string> command;
};

// Finds or appends the one preset of a line, so that several options add up: "--exported 5
// --output 5=1" gives a single entry that is both requested and an output at 1. The reference
// points into config.lines and is good only until the next preset is appended.
sim::sysfs::LinePreset &preset_of(sim::sysfs::Config &config, int line)
{
    for (auto &p : config.lines)
        if (p.line == line)
            return p;
    config.lines.push_back({});
    config.lines.back().line = line;
    return config.lines.back();
}

sim::sysfs::Chip chip_option(const std::string &text)
{
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos)
        throw sim::UsageError("--chip wants BASE:COUNT, not \"" + text + '"');
    const int base = sim::bounded_number("--chip BASE", std::string_view(text).substr(0, colon), 0, last_line);
    // The largest count depends on the base: base 0 allows 65536 lines, base 65535 just one.
    const int count =
        sim::bounded_number("--chip COUNT", std::string_view(text).substr(colon + 1), 1, last_line + 1 - base);
    return {base, count, {}};
}

// Runs over the finished configuration, because options may come in any order: a --held may
// precede the --chip that carries its line.
void check_lines(const sim::sysfs::Config &config)
{
    for (std::size_t i = 0; i < config.chips.size(); ++i)
        for (std::size_t j = 0; j < i; ++j) {
            const auto &a = config.chips[i];
            const auto &b = config.chips[j];
            // Ranges are half-open, so neighbours pass: 0:256 and 256:32 do not overlap since 256
            // < 256 is false, while 0:256 and 255:1 do. Starting j below i compares each pair once
            // and no chip with itself.
            if (a.base < b.base + b.ngpio && b.base < a.base + a.ngpio)
                throw sim::UsageError("--chip " + std::to_string(a.base) + ':' + std::to_string(a.ngpio) +
                                      " overlaps " + std::to_string(b.base) + ':' + std::to_string(b.ngpio));
        }
    for (const auto &preset : config.lines) {
        if (preset.requested && preset.held_by_driver)
            throw sim::UsageError("line " + std::to_string(preset.line) + " cannot be both --exported and --held");
        bool on_a_chip = false;
        for (const auto &chip : config.chips)
            on_a_chip = on_a_chip || (preset.line >= chip.base && preset.line < chip.base + chip.ngpio);
        if (!on_a_chip)
            throw sim::UsageError("line " + std::to_string(preset.line) + " is on no chip (give --chip BASE:COUNT)");
    }
}

RunOptions parse_run(sim::Arguments args)
{
    RunOptions options;
    bool chips_given = false;
    // Keyed by option and line together: the same line may appear under --exported and --output,
    // but twice under one option is an error, even with equal values.
    std::set<std::pair<std::string, int>> named;
    const auto preset_for = [&](const std::string &option, int line) -> sim::sysfs::LinePreset & {
        if (!named.emplace(option, line).second)
            throw sim::UsageError("line " + std::to_string(line) + " is given to " + option + " twice");
        return preset_of(options.config, line);
    };
    while (const auto option = args.next_option()) {
        if (*option == "--chip") {
            // The first --chip replaces the default chip; later ones add to the list. Without the
            // flag each --chip would throw away the one before.
            if (!chips_given)
                options.config.chips.clear();
            chips_given = true;
            options.config.chips.push_back(chip_option(args.value()));
        } else if (*option == "--trace") {
            options.config.trace_file = args.value();
        } else if (*option == "--exported") {
            preset_for(*option, args.number(0, last_line)).requested = true;
        } else if (*option == "--held") {
            preset_for(*option, args.number(0, last_line)).held_by_driver = true;
        } else if (*option == "--output") {
            const std::string text = args.value();
            const std::size_t equals = text.find('=');
            if (equals == std::string::npos)
                throw sim::UsageError("--output wants N=LEVEL, not \"" + text + '"');
            auto &preset = preset_for(*option, sim::bounded_number("--output N", text.substr(0, equals), 0, last_line));
            preset.direction = sim::sysfs::Direction::out;
            preset.level = sim::bounded_number("--output LEVEL", text.substr(equals + 1), 0, 1);
        } else if (*option == "--console") {
            options.console = true;
            // A plain --console leaves this unset, which selects standard output; "--console="
            // yields an empty name and is refused, so the two cannot be confused.
            options.console_file = args.attached_value();
            if (options.console_file && options.console_file->empty())
                throw sim::UsageError("--console= needs a FILE");
        } else {
            throw sim::UsageError("unknown option " + *option);
        }
    }
    options.command = args.rest();
    if (options.command.empty())
        throw sim::UsageError("no command given");
    check_lines(options.config);
    return options;
}

bool available(std::string &why)
{
    // Has to come before any mounting: State::mount_all throws while the process still shares its
    // mount namespace with its parent or with init.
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

// The class mounted for the program; the console copy's failure is the
// runner's.
class SysfsBoard : public sim::SimulatedBoard {
public:
    SysfsBoard(const RunOptions &options, const sim::RunnerSetUp &set_up, sim::LaunchOptions &launch)
        : forward_(console_forward(options)), simulator_(config_of(options, forward_.get())),
          console_file_(options.console_file)
    {
        set_up.reaper().remove_when_gone(simulator_.root().parent_path());
        if (options.console) {
            // Possible only once the simulator is up, since the path is served by it. Writes
            // through this descriptor reach the class as transactions, which is how the command's
            // output gets into the trace.
            console_.reset(open(simulator_.console_path().c_str(), O_WRONLY | O_CLOEXEC));
            if (!console_)
                sim::fail("open the console");
        }
        launch.stdout_fd = console_.get();
    }

    void mark(const sim::TraceEvent &record) override { simulator_.mark(record); }

    // A failed copy is invisible to the command: op_write still returns the class's count, keeps
    // the first errno and copies nothing more. It surfaces here instead, and is checked before the
    // trace, so its message is printed even if both failed.
    std::optional<int> stop() override
    {
        // The command's writes are done: each is answered after its copy.
        if (const int error = simulator_.console_forward_error()) {
            std::fprintf(stderr, "sysfs-sim: cannot copy the console to %s: %s\n",
                         console_file_.value_or("the standard output").c_str(), std::strerror(error));
            return sim::exit_runner_failed;
        }
        // Said as it happened; the trace lacks the program's end.
        if (simulator_.trace_error() != 0)
            return sim::exit_runner_failed;
        return std::nullopt;
    }

private:
    static sim::UniqueFd console_forward(const RunOptions &options)
    {
        if (!options.console)
            return {};
        // The standard output is duplicated, not borrowed, so closing the owned descriptor leaves
        // the original open. The 3 keeps the duplicate clear of the standard descriptors 0 to 2.
        sim::UniqueFd forward =
            options.console_file
                ? sim::UniqueFd(open(options.console_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644))
                : sim::UniqueFd(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
        if (!forward)
            sim::fail("console copy " + options.console_file.value_or("to the standard output"));
        return forward;
    }

    static sim::sysfs::Config config_of(const RunOptions &options, int forward_fd)
    {
        sim::sysfs::Config config = options.config;
        config.console_forward_fd = forward_fd;
        return config;
    }

    // Declaration order matters: forward_ must exist before simulator_ takes its number, and must
    // outlive it because console writes are copied there. console_ comes last, so it is closed
    // before the simulator goes.
    sim::UniqueFd forward_;
    sim::sysfs::Simulator simulator_;
    std::optional<std::string> console_file_;
    sim::UniqueFd console_;
};

int run(const RunOptions &options)
{
    sim::Runner runner{.tool = "sysfs-sim", .board = "the sysfs GPIO class", .command = options.command};
    runner.isolate = [] {
        const sim::Isolation fuse = sim::check_fuse();
        return fuse.ok ? std::nullopt : std::optional<std::string>(fuse.reason);
    };
    // The trace path is claimed before the board is built, as the simulator in it receives the
    // same path through its configuration.
    runner.set_up = [&](sim::RunnerSetUp &set_up, sim::LaunchOptions &launch) -> std::unique_ptr<sim::SimulatedBoard> {
        if (options.config.trace_file)
            set_up.claim_trace(*options.config.trace_file);
        return std::make_unique<SysfsBoard>(options, set_up, launch);
    };
    return sim::run_program(runner);
}

int probe()
{
    std::string why;
    if (!available(why)) {
        std::printf("no: %s\n", why.c_str());
        return 1;
    }
    try {
        sim::sysfs::Config config;
        // With an empty class directory mount_all skips the bind mount, so the probe exercises
        // FUSE on a temporary directory only.
        config.class_dir.clear();
        const sim::sysfs::Simulator simulator(config);
        std::printf("yes: the simulated class mounts here\n");
    } catch (const std::exception &e) {
        std::printf("no: %s\n", e.what());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    const std::string usage = usage_options + sim::exit_status_text("sysfs-sim", "COMMAND") + "See sysfs-sim(1).\n";
    // Parsing happens inside the callback, so usage errors and help requests are thrown beneath
    // tool_main, which holds the usage text.
    return sim::tool_main("sysfs-sim", usage.c_str(), [&] {
        if (!args.empty() && args[0] == "probe") {
            if (args.size() > 1 && (args[1] == "--help" || args[1] == "-h"))
                throw sim::HelpRequest{};
            if (args.size() > 1)
                throw sim::UsageError("probe takes no arguments");
            return probe();
        }
        return run(parse_run(sim::run_command(args, {"--chip", "--exported", "--held", "--output"})));
    });
}
