// SPDX-License-Identifier: GPL-3.0-or-later
// Runs in the kernel tier's guest (memgpio.ko at /memgpio.ko): relay_chardev
// and the floor program (floor.cpp) side by side, at the same moment, each
// on eight lines of its own of the same chip, so that whatever else the
// guest's one CPU and its host are doing weighs on both alike. Prints
// "key<TAB>value" lines:
//   drift: both announcing on pipes, at 1 ms steps (3000 steps, three
//     rounds) and at STEP_MS (300 steps); the arrival of the last
//     announcement against the first plus the steps, and the spread of
//     single steps;
//   cpu: scheduler run time (/proc/PID/schedstat) between the middles of
//     two pauses 40 steps apart, over 40, in 6 rounds, both quiet; the
//     median and the least of the rounds, and the median of the ratios
//     within a round;
//   rss: resident memory from the page tables (Rss of
//     /proc/PID/smaps_rollup), read at both edges of the CPU window; the
//     largest. VmHWM beside it: Linux 6.1 keeps the per-task counters that
//     it comes from in batches, so it misses up to a megabyte of a small
//     process;
//   sigint: SIGINT in the middle of a pause to the end of the process.
//   chardev_bench_guest STEP_MS
#include "child_process.h"
#include "trace.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <sys/wait.h>

namespace {

using namespace std::chrono_literals;
using testsupport::Child;

constexpr auto Patience = 30s;

void sleep_until_us(std::int64_t when)
{
    const std::int64_t left = when - sim::monotonic_us();
    if (left > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(left));
}

std::int64_t run_time_ns(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
    std::int64_t ns = -1;
    in >> ns;
    return ns;
}

// The value in KiB of the first line of a /proc file that starts with `key`.
long proc_kib(pid_t pid, const std::string &file, const std::string &key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key))
            return std::stol(line.substr(key.size()));
    return -1;
}

void say(const std::string &key, const std::string &value) { std::printf("%s\t%s\n", key.c_str(), value.c_str()); }

std::string num(double value)
{
    std::ostringstream out;
    out.precision(2);
    out << std::fixed << value;
    return out.str();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

double least(const std::vector<double> &values)
{
    return values.empty() ? -1 : *std::min_element(values.begin(), values.end());
}

struct Program {
    std::string name;
    std::vector<std::string> argv;
    std::string ready; // stdout once the lines are held
};

Program chardev(long step_ms, bool announce)
{
    Program program{"relay_chardev", {"/bin/relay_chardev", "--step-ms", std::to_string(step_ms)}, "GPIO config\r\n"};
    if (!announce)
        program.argv.emplace_back("--quiet");
    return program;
}

// Eight lines that relay_chardev's defaults (GPIO5, 6, 13, ...) leave free.
Program floor_program(long step_ms, bool announce)
{
    Program program{"floor", {"/bin/chardev_floor"}, "ready\n"};
    if (announce)
        program.argv.emplace_back("--announce");
    for (const std::string &arg :
         {std::string("/dev/gpiochip0"), std::to_string(step_ms), std::string("0"), std::string("1"), std::string("2"),
          std::string("3"), std::string("4"), std::string("7"), std::string("8"), std::string("9")})
        program.argv.push_back(arg);
    return program;
}

Child start(const Program &program)
{
    testsupport::ChildOptions options;
    options.argv = program.argv;
    return Child(options);
}

// The time at which stdout first held `text`, from the arrival stamps.
std::int64_t arrival_of(Child &child, const std::string &text)
{
    if (!child.wait_for_stdout(text, Patience))
        return -1;
    std::string seen;
    for (const auto &chunk : child.stdout_chunks()) {
        seen += chunk.bytes;
        if (seen.find(text) != std::string::npos)
            return chunk.time_us;
    }
    return -1;
}

// The arrival of each announcement.
std::vector<std::int64_t> announcements(const Child &child)
{
    std::vector<std::int64_t> times;
    for (const auto &chunk : child.stdout_chunks())
        for (std::size_t at = chunk.bytes.find("Write "); at != std::string::npos;
             at = chunk.bytes.find("Write ", at + 1))
            times.push_back(chunk.time_us);
    return times;
}

// SIGINT, then the time until the process has ended (not yet reaped, so
// that Child still collects it).
std::int64_t stop_latency_us(Child &child)
{
    const std::int64_t sent = sim::monotonic_us();
    kill(child.pid(), SIGINT);
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOWAIT);
    const std::int64_t ended = sim::monotonic_us();
    child.wait(Patience);
    return ended - sent;
}

// Both announcing, side by side, until each has made `steps` steps.
void drift(long step_ms, std::size_t steps, const std::string &label)
{
    const std::vector<Program> programs = {chardev(step_ms, true), floor_program(step_ms, true)};
    std::vector<Child> children;
    for (const Program &program : programs)
        children.push_back(start(program));
    const std::int64_t give_up = sim::monotonic_us() + static_cast<std::int64_t>(steps) * step_ms * 3000 + 30'000'000;
    const auto done = [&] {
        return std::all_of(children.begin(), children.end(),
                           [&](const Child &child) { return announcements(child).size() > steps; });
    };
    while (!done() && sim::monotonic_us() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::max(step_ms, 20L)));
    const std::int64_t step_us = step_ms * 1000;
    for (std::size_t p = 0; p < programs.size(); ++p) {
        const std::vector<std::int64_t> times = announcements(children[p]);
        children[p].signal(SIGINT);
        children[p].wait(Patience);
        const std::string key = programs[p].name + " " + label;
        if (times.size() <= steps) {
            say(key + " error", children[p].stderr_text());
            continue;
        }
        const std::int64_t accumulated = times[steps] - times[0] - static_cast<std::int64_t>(steps) * step_us;
        std::vector<double> errors;
        for (std::size_t k = 1; k <= steps; ++k)
            errors.push_back(static_cast<double>(std::llabs(times[k] - times[k - 1] - step_us)));
        say(key + " drift (us)", std::to_string(accumulated));
        say(key + " step error median / max (us)",
            num(median(errors)) + " / " + num(*std::max_element(errors.begin(), errors.end())));
    }
}

struct Figures {
    std::vector<double> cpu_us;
    long rss_kib = -1; // smaps_rollup
    long hwm_kib = -1; // VmHWM
    std::vector<double> stop_us;
};

void read_memory(pid_t pid, Figures &figures)
{
    figures.rss_kib = std::max(figures.rss_kib, proc_kib(pid, "smaps_rollup", "Rss:"));
    figures.hwm_kib = std::max(figures.hwm_kib, proc_kib(pid, "status", "VmHWM:"));
}

// One round, both quiet and side by side: CPU over 40 steps and memory
// (`cpu`), or memory after two steps; then SIGINT in the middle of a pause
// to each in turn.
bool measure_round(const std::vector<Program> &programs, long step_ms, std::vector<Figures> &figures, bool cpu)
{
    const std::int64_t step_us = step_ms * 1000;
    std::vector<Child> children;
    std::vector<std::int64_t> starts;
    for (const Program &program : programs)
        children.push_back(start(program));
    for (std::size_t p = 0; p < programs.size(); ++p) {
        starts.push_back(arrival_of(children[p], programs[p].ready));
        if (starts.back() < 0) {
            say(programs[p].name + " error", children[p].stderr_text());
            return false;
        }
    }
    const std::int64_t start = *std::max_element(starts.begin(), starts.end());
    const auto edge = [&](int after_step) {
        sleep_until_us(start + after_step * step_us + step_us / 2);
        std::vector<std::int64_t> ns;
        for (std::size_t p = 0; p < programs.size(); ++p) {
            ns.push_back(run_time_ns(children[p].pid()));
            read_memory(children[p].pid(), figures[p]);
        }
        return ns;
    };
    if (cpu) {
        const std::vector<std::int64_t> before = edge(4);
        const std::vector<std::int64_t> after = edge(44);
        for (std::size_t p = 0; p < programs.size(); ++p)
            figures[p].cpu_us.push_back(static_cast<double>(after[p] - before[p]) / 40 / 1000);
    } else {
        edge(2);
    }
    // Each SIGINT in the middle of the pause of the program it goes to.
    for (std::size_t p = 0; p < programs.size(); ++p) {
        const std::int64_t now = sim::monotonic_us();
        const std::int64_t steps_done = (now - starts[p]) / step_us + 1;
        sleep_until_us(starts[p] + steps_done * step_us + step_us / 2);
        figures[p].stop_us.push_back(static_cast<double>(stop_latency_us(children[p])));
    }
    return true;
}

void load_memgpio()
{
    std::string names = "names=GPIO0";
    for (int i = 1; i < 32; ++i)
        names += ",GPIO" + std::to_string(i);
    for (const std::vector<std::string> &argv :
         {std::vector<std::string>{"/bin/rmmod", "memgpio"}, {"/bin/insmod", "/memgpio.ko", "ngpio=32", names}}) {
        testsupport::ChildOptions options;
        options.argv = argv;
        Child child(options);
        child.wait(Patience);
    }
}

void cpu_memory_and_stop(long step_ms)
{
    const std::vector<Program> programs = {chardev(step_ms, false), floor_program(step_ms, false)};
    std::vector<Figures> figures(programs.size());
    for (int round = 0; round < 10; ++round)
        measure_round(programs, step_ms, figures, round < 6);
    for (std::size_t p = 0; p < programs.size(); ++p) {
        const Figures &f = figures[p];
        const std::string &name = programs[p].name;
        say(name + " CPU per step, median / least of " + std::to_string(f.cpu_us.size()) + " rounds (us)",
            num(median(f.cpu_us)) + " / " + num(least(f.cpu_us)));
        say(name + " RSS, smaps_rollup (KiB)", std::to_string(f.rss_kib));
        say(name + " VmHWM (KiB)", std::to_string(f.hwm_kib));
        say(name + " SIGINT to exit median / max of " + std::to_string(f.stop_us.size()) + " (us)",
            num(median(f.stop_us)) + " / " +
                num(f.stop_us.empty() ? -1 : *std::max_element(f.stop_us.begin(), f.stop_us.end())));
    }
    const std::vector<double> &mine = figures[0].cpu_us;
    const std::vector<double> &floor = figures[1].cpu_us;
    if (mine.empty() || mine.size() != floor.size())
        return;
    std::vector<double> ratios;
    for (std::size_t k = 0; k < mine.size(); ++k)
        ratios.push_back(mine[k] / floor[k]);
    say("CPU per step, relay_chardev / floor: ratio of the medians", num(median(mine) / median(floor)));
    say("CPU per step, relay_chardev / floor: ratios within a round, least / median / most",
        num(least(ratios)) + " / " + num(median(ratios)) + " / " +
            num(*std::max_element(ratios.begin(), ratios.end())));
}

} // namespace

int main(int argc, char *argv[])
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const long step_ms = argc > 1 ? std::stol(argv[1]) : 50;
    load_memgpio();
    say("step (ms)", std::to_string(step_ms));
    for (int round = 1; round <= 3; ++round)
        drift(1, 3000, "1 ms x 3000, round " + std::to_string(round));
    drift(step_ms, 300, std::to_string(step_ms) + " ms x 300");
    cpu_memory_and_stop(step_ms);
    std::ifstream clocksource("/sys/devices/system/clocksource/clocksource0/current_clocksource");
    std::string source;
    clocksource >> source;
    say("guest clock source", source);
    return 0;
}
