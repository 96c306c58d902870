// SPDX-License-Identifier: GPL-3.0-or-later
// relay_bench: pacing, CPU per chase step, peak memory and SIGINT to exit of
// relay_sysfs and relay_bcm2835 on the simulated boards, all at once beside
// a floor (the calls of a step and nothing else), a shell script and a bare
// sleeper. Writes results.md and results.json.
//
//   relay_bench --sysfs BIN --bcm2835 BIN --bcm2835-sim BIN --baseline SCRIPT
//               --floor BIN --sleeper BIN --out DIR [--sigint-rounds N]
#include <algorithm>
#include <array>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "mount_namespace.h"
#include "number.h"
#include "posix.h"
#include "report.h"
#include "run.h"

namespace {

namespace fs = std::filesystem;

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

Options parse(int argc, char **argv)
{
    const auto refuse = [](std::string what) {
        what +=
            "; usage: relay_bench --sysfs BIN --bcm2835 BIN --bcm2835-sim BIN --baseline SCRIPT --floor BIN "
            "--sleeper BIN --out DIR [--sigint-rounds N]";
        return std::invalid_argument(what);
    };
    Options o;
    for (int i = 1; i < argc; i += 2) {
        const std::string flag = argv[i];
        if (i + 1 == argc)
            throw refuse(flag + " needs a value");
        const std::string_view value = argv[i + 1];
        const auto path = std::find_if(path_options.begin(), path_options.end(),
                                       [&](const auto &option) { return option.first == flag; });
        if (path != path_options.end()) {
            o.paths.*(path->second) = value;
        } else if (flag == "--out") {
            o.out = value;
        } else if (flag == "--sigint-rounds") {
            const auto n = sim::whole_number<int>(value);
            if (!n || *n < 1)
                throw refuse("bad --sigint-rounds " + std::string(value));
            o.rounds = *n;
        } else {
            throw refuse("unknown option " + flag);
        }
    }
    for (const auto &[flag, member] : path_options)
        if ((o.paths.*member).empty())
            throw refuse(std::string(flag) + " is missing");
    if (o.out.empty())
        throw refuse("--out is missing");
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
    try {
        const Options options = parse(argc, argv);
        const sim::Isolation isolation = sim::enter_private_mount_namespace();
        if (!isolation.ok)
            throw std::runtime_error("no private mount namespace: " + isolation.reason);
        if (const sim::Isolation fuse = sim::check_fuse(); !fuse.ok)
            throw std::runtime_error("no FUSE: " + fuse.reason);
        // Where each contestant's own namespace binds its class.
        sim::make_mount_point("/sys/class/gpio");
        const sim::TempDir scratch("relay_bench");
        std::mt19937_64 random(std::random_device{}());

        bench::Machine machine = bench::this_machine();
        std::cerr << "relay_bench: every contestant at once, " << bench::window_end_step << " steps\n";
        std::vector<bench::Figures> figures = bench::long_run(options.paths, scratch.path());
        std::cerr << "relay_bench: " << options.rounds << " SIGINT rounds\n";
        bench::sigint_rounds(figures, options.rounds, random);
        machine.load_after = bench::load_average();

        const std::vector<bench::Target> targets = bench::targets(figures);
        std::ostringstream md;
        bench::write_markdown(md, machine, figures, targets, options.rounds);
        std::ostringstream js;
        bench::write_json(js, machine, figures, targets);
        write(options.out / "results.md", md.str());
        write(options.out / "results.json", js.str());
        std::cout << md.str();
        return 0;
    } catch (const std::exception &e) {
        std::cerr << "relay_bench: " << e.what() << '\n';
        return 1;
    }
}
