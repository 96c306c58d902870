// SPDX-License-Identifier: GPL-3.0-or-later
// relay_bench: pacing, CPU per chase step, peak memory and SIGINT to exit of
// relay_sysfs and relay_bcm2835 on the simulated boards, all at once beside
// a floor (the calls of a step and nothing else), a shell script and a bare
// sleeper. Writes results.md and results.json.
//
#include <algorithm>
#include <array>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>
#include <string>
#include <string_view>
#include <utility>

#include "mount_namespace.h"
#include "options.h"
#include "posix.h"
#include "report.h"
#include "run.h"

namespace {

namespace fs = std::filesystem;

// What parse hands to main: it throws unless all six paths and the output directory are set, so
// main uses them without checking. Only the number of rounds has a default.
struct Options {
    bench::Paths paths;
    fs::path out;
    int rounds = 40;
};

// The options that name a program or script, and where each goes.
constexpr std::array<std::pair<std::string_view, std::string bench::Paths::*>, 6> path_options = {{
    {"--sysfs", &bench::Paths::sysfs},
    {"--bcm2835", &bench::Paths::bcm2835},
    {"--bcm2835-sim", &bench::Paths::bcm2835_sim},
    {"--baseline", &bench::Paths::baseline},
    {"--floor", &bench::Paths::floor},
    {"--sleeper", &bench::Paths::sleeper},
}};

// The default of 40 stated here repeats Options::rounds; change the two together.
const char *const usage =
    "usage: relay_bench --sysfs BIN --bcm2835 BIN --bcm2835-sim BIN --baseline SCRIPT\n"
    "                   --floor BIN --sleeper BIN --out DIR [--sigint-rounds N]\n"
    "\n"
    "Runs every contestant at once on the simulated boards, then N SIGINT rounds\n"
    "(default 40), and writes results.md and results.json to DIR. See\n"
    "bench/README.md.\n";

// Expects the words after the program's name. An option given twice keeps its last value, since
// each one simply assigns.
Options parse(std::vector<std::string> words)
{
    Options o;
    sim::Arguments args(std::move(words));
    while (const auto option = args.next_option()) {
        // The table pairs a flag with a pointer to a member of Paths, so one assignment serves all
        // six program options.
        const auto path = std::find_if(path_options.begin(), path_options.end(),
                                       [&](const auto &entry) { return entry.first == *option; });
        if (path != path_options.end())
            o.paths.*(path->second) = args.value();
        else if (*option == "--out")
            o.out = args.value();
        else if (*option == "--sigint-rounds")
            o.rounds = args.number(1, 1'000'000);
        else
            throw sim::UsageError("unknown option " + *option);
    }
    if (const auto rest = args.rest(); !rest.empty())
        throw sim::UsageError("unexpected " + rest.front());
    // The same table decides what is required: a row added to it is both accepted above and
    // mandatory here.
    for (const auto &[flag, member] : path_options)
        if ((o.paths.*member).empty())
            throw sim::UsageError(std::string(flag) + " is missing");
    if (o.out.empty())
        throw sim::UsageError("--out is missing");
    return o;
}

void write(const fs::path &path, const std::string &text)
{
    if (!sim::write_file(path, text))
        sim::fail("write " + path.string());
}

} // namespace

int main(int argc, char **argv)
{
    return sim::tool_main("relay_bench", usage, [&] {
        const Options options = parse({argv + 1, argv + argc});
        // Comes before the mount point is made and before any contestant starts, as those belong
        // inside the private namespace.
        const sim::Isolation isolation = sim::enter_private_mount_namespace();
        if (!isolation.ok)
            throw std::runtime_error("no private mount namespace: " + isolation.reason);
        // Checked up front, so that a machine without FUSE ends the bench before the long run
        // rather than partway into it.
        if (const sim::Isolation fuse = sim::check_fuse(); !fuse.ok)
            throw std::runtime_error("no FUSE: " + fuse.reason);
        // Where each contestant's own namespace binds its class.
        sim::make_mount_point("/sys/class/gpio");
        // Holds the register watcher's trace during the long run, so it has to outlive that call.
        const sim::TempDir scratch("relay_bench");
        std::mt19937_64 random(std::random_device{}());

        // Read before any contestant starts, so that the load at the start is not the bench's own;
        // the load at the end is filled in after the last round.
        bench::Machine machine = bench::this_machine();
        std::cerr << "relay_bench: every contestant at once, " << bench::window_end_step << " steps\n";
        std::vector<bench::Figures> figures = bench::long_run(options.paths, scratch.path());
        std::cerr << "relay_bench: " << options.rounds << " SIGINT rounds\n";
        // Takes its contestants from the entries in the figures and adds the SIGINT times to them
        // in place, so it must follow long_run and precede targets.
        bench::sigint_rounds(figures, options.rounds, random);
        machine.load_after = bench::load_average();

        const std::vector<bench::Target> targets = bench::targets(figures);
        // Both reports are composed in memory before either is written: an exception while
        // composing leaves no file half done, and the Markdown is needed again for standard
        // output.
        std::ostringstream md;
        bench::write_markdown(md, machine, figures, targets, options.rounds);
        std::ostringstream js;
        bench::write_json(js, machine, figures, targets);
        write(options.out / "results.md", md.str());
        write(options.out / "results.json", js.str());
        std::cout << md.str();
        // A missed target shows in the reports only; the result is 0 either way.
        return 0;
    });
}
