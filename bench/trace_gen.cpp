// SPDX-License-Identifier: GPL-3.0-or-later
// Writes a long synthetic relay_sysfs run as a trace, for measuring the
// viewer on big traces without committing one:
//
//   trace_gen [--derived] MEGABYTES FILE
//
// Each chase step is a value file's open, write and close one second apart,
// with its line event unless --derived asks for a transaction-only trace
// of the kind older writers left.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "number.h"
#include "relay_tables.h"
#include "trace.h"

int main(int argc, char **argv)
{
    bool derived = false;
    int arg = 1;
    if (arg < argc && std::string_view(argv[arg]) == "--derived") {
        derived = true;
        ++arg;
    }
    const auto megabytes = arg + 2 == argc ? sim::whole_number<unsigned>(argv[arg]) : std::nullopt;
    if (!megabytes) {
        std::cerr << "usage: trace_gen [--derived] MEGABYTES FILE\n";
        return 2;
    }
    const std::filesystem::path path = argv[arg + 1];
    try {
        sim::TraceWriter writer(path, sim::TraceHeader{"sysfs", !derived});
        const std::uintmax_t limit = std::uintmax_t{*megabytes} << 20;
        std::int64_t t = 10'000'000;
        for (std::uint64_t step = 0;; ++step) {
            // Check the size now and then, not every line.
            if (step % 4096 == 0 && std::filesystem::file_size(path) >= limit)
                break;
            const int line = sim::sysfs_relay[step % 8];
            const int level = (step / 8) % 2 == 0 ? 0 : 1;
            const std::string file = "gpio" + std::to_string(line) + "/value";
            writer.write(sim::TraceEvent{t, 4242, file, "O_WRONLY", "open", "", 0});
            writer.write(sim::TraceEvent{t + 20, 4242, file, "O_WRONLY", "write", std::to_string(level), 1});
            if (!derived)
                writer.write(sim::LineEvent{t + 20, line, level, "-"});
            writer.write(sim::TraceEvent{t + 30, 4242, file, "O_WRONLY", "close", "", 0});
            t += 1'000'000;
        }
        if (writer.error() != 0) {
            std::cerr << "trace_gen: cannot write " << path.string() << '\n';
            return 1;
        }
    } catch (const std::exception &e) {
        std::cerr << "trace_gen: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
