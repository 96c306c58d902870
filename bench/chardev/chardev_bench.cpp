// SPDX-License-Identifier: GPL-3.0-or-later
// Boots the kernel tier's guest (sim/pi/guest.h) with relay_chardev,
// the floor program and the guest side of the benchmark, prints the
// figures and writes them to OUT/chardev-results.md.
//   chardev-bench [--step-ms N] [--out DIR]
#include "guest.h"
#include "posix.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

using kerneltest::cache_dir;

} // namespace

// Exits 0 only if the guest's benchmark ran and returned 0; a missing run, a non-zero status and a
// caught exception all give 1.
int main(int argc, char *argv[])
{
    std::string step = "50";
    fs::path out;
    const std::vector<std::string> args(argv + 1, argv + argc);
    // Options are taken in pairs, so a last option without a value is ignored, and an unknown one
    // is skipped together with its value.
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
        if (args[i] == "--step-ms")
            step = args[i + 1];
        else if (args[i] == "--out")
            out = args[i + 1];
    }
    try {
        const sim::TempDir work("chardev-bench");
        const kerneltest::Kernel kernel =
            kerneltest::prepare_kernel(kerneltest::kernel_line(), cache_dir(), RELAY_KERNEL_MODULE_SRC, work.path());
        kerneltest::BootPlan plan;
        // The guest benchmark starts the other two by path, as /bin/relay_chardev and
        // /bin/chardev_floor, so these names have to match the ones in guest_bench.cpp.
        plan.programs = {{RELAY_CHARDEV_BIN, "relay_chardev", {}},
                         {CHARDEV_FLOOR_BIN, "chardev_floor", {}},
                         {CHARDEV_BENCH_GUEST_BIN, "chardev_bench_guest", {}}};
        plan.runs = {{"bench", {"/bin/chardev_bench_guest", step}}};
        plan.work = work.path();
        // The guest's 300 paced drift steps alone take 15 s at the default 50 ms, but 300 s at
        // 1000 ms, so a long --step-ms outgrows this limit.
        plan.timeout = std::chrono::seconds(280);
        const kerneltest::BootResult result = kerneltest::boot(kernel, plan);
        // The key is the name given to the run in plan.runs.
        const auto run = result.runs.find("bench");
        if (run == result.runs.end()) {
            std::cerr << "chardev-bench: the guest reported nothing; console:\n" << result.console;
            return 1;
        }
        std::cout << run->second.out;
        if (run->second.status != 0 || !run->second.err.empty())
            std::cerr << "guest: status " << run->second.status << "\n" << run->second.err;
        // The table is written for a failed run too, with whatever rows the guest printed before
        // it ended.
        if (!out.empty()) {
            std::ofstream md(out / "chardev-results.md");
            md << "# relay_chardev beside the floor, kernel-tier guest (" << kernel.version << ", qemu TCG)\n\n"
               << "| figure | value |\n|---|---|\n";
            std::istringstream lines(run->second.out);
            for (std::string line; std::getline(lines, line);) {
                // Splits at the first tab: "floor VmHWM (KiB)<TAB>900" becomes "| floor VmHWM
                // (KiB) | 900 |". Lines without a tab reach only the console.
                const std::size_t tab = line.find('\t');
                if (tab != std::string::npos)
                    md << "| " << line.substr(0, tab) << " | " << line.substr(tab + 1) << " |\n";
            }
        }
        return run->second.status == 0 ? 0 : 1;
    } catch (const std::exception &e) {
        std::cerr << "chardev-bench: " << e.what() << "\n";
        return 1;
    }
}
