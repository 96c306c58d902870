// SPDX-License-Identifier: GPL-3.0-or-later
#include "campaign.h"

#include <filesystem>
#include <system_error>
#include <thread>

#include <time.h>

#include "under_test.h"

namespace campaign {

namespace fs = std::filesystem;

// Starts the program under test and turns its raw output, open descriptors and simulator trace
// into values that tests can compare. Console chunks become timed lines, and trace events become
// steps without times. Times come from one monotonic clock, so callers can subtract them.
std::string chase_line(int line, int level)
{
    return "Write " + std::to_string(line) + " = " + std::to_string(level) + "\r\n";
}

std::vector<std::string> program_command()
{
    return testsupport::command_line(testsupport::program_under_test("RELAY_SYSFS_BIN", RELAY_SYSFS_DEFAULT_BIN));
}

bool emulated() { return !testsupport::emulator().empty(); }

int slack() { return emulated() ? 3 : 1; }

testsupport::Child start_program()
{
    testsupport::ChildOptions options;
    options.argv = program_command();
    return testsupport::Child(options);
}

std::int64_t now_us() { return sim::monotonic_us(); }

// Expects a time on the clock of now_us; a moment already past returns at once.
void sleep_until_us(std::int64_t when_us)
{
    const std::int64_t left = when_us - now_us();
    if (left > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(left));
}

// A line split over chunks takes the time of the chunk that brought its newline: parts read at 10
// and 20 give 20. Text after the last newline is dropped.
std::vector<ConsoleLine> console_lines(const std::vector<testsupport::Chunk> &chunks)
{
    std::vector<ConsoleLine> lines;
    std::string partial;
    for (const testsupport::Chunk &chunk : chunks) {
        for (const char c : chunk.bytes) {
            partial += c;
            if (c == '\n') {
                lines.push_back({chunk.time_us, partial});
                partial.clear();
            }
        }
    }
    return lines;
}

std::vector<std::string> class_descriptors(pid_t pid, const sim::sysfs::Simulator &simulator)
{
    const std::string seen_as = "/sys/class/gpio";
    const std::string root = simulator.root().string();
    std::vector<std::string> held;
    // With an error code, a process that has already gone gives an empty list instead of an
    // exception.
    std::error_code ec;
    // A descriptor closed while the listing runs just drops out of it.
    for (const auto &entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_ec;
        const std::string target = fs::read_symlink(entry.path(), link_ec).string();
        // The link may name the class by its usual path or by the simulator's own root, so both
        // prefixes count.
        if (!link_ec && (target.starts_with(seen_as) || target.starts_with(root)))
            held.push_back(target);
    }
    return held;
}

std::ostream &operator<<(std::ostream &out, const Step &step)
{
    out << step.op << ' ' << step.file;
    if (step.op == "write")
        out << " \"" << sim::escape(step.data) << '"';
    return out;
}

std::vector<Step> steps_of(const std::vector<sim::TraceEvent> &trace)
{
    std::vector<Step> steps;
    // Only writes keep their data, so an open or close equals an expected step with empty data.
    for (const sim::TraceEvent &e : trace)
        if (e.file != "console")
            steps.push_back({e.file, e.op, e.op == "write" ? e.data : std::string()});
    return steps;
}

} // namespace campaign
