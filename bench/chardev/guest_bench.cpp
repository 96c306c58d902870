// SPDX-License-Identifier: GPL-3.0-or-later
// Runs in the kernel tier's guest (memgpio.ko at /memgpio.ko): relay_chardev
// beside the floor program (floor.cpp), on the same chip, one after the
// other. Prints "key<TAB>value" lines:
//   drift: relay_chardev announced, 300 steps; accumulated drift of the
//     last announcement against the first plus 300 steps, and the spread of
//     single steps;
//   cpu: scheduler run time (/proc/PID/schedstat) between the middles of
//     two pauses 40 steps apart, over 40, in 6 runs of each program taken
//     in turn, relay_chardev quiet; the median and the least (the run
//     least disturbed by the host, whose load a TCG guest's clock sees);
//   rss: VmHWM before the stop;
//   sigint: SIGINT in the middle of a pause to the end of the process.
//   chardev_bench_guest STEP_MS
#include "child_process.h"
#include "trace.h"

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdio>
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

long vm_hwm_kib(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmHWM:"))
            return std::stol(line.substr(6));
    return -1;
}

void say(const std::string &key, const std::string &value) { std::printf("%s\t%s\n", key.c_str(), value.c_str()); }

std::string num(double value)
{
    std::ostringstream out;
    out.precision(1);
    out << std::fixed << value;
    return out.str();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

struct Program {
    std::string name;
    std::vector<std::string> argv;
    std::string ready; // stdout once the lines are held
};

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

struct Figures {
    std::vector<double> cpu_us;
    long rss_kib = -1;
    std::vector<double> stop_us;
};

// One run: CPU over 40 steps, peak RSS, then SIGINT in the middle of the
// pause after step `stop_step` (or after the 40 steps).
bool measure_once(const Program &program, long step_ms, Figures &figures, bool cpu)
{
    const std::int64_t step_us = step_ms * 1000;
    testsupport::ChildOptions options;
    options.argv = program.argv;
    Child child(options);
    const std::int64_t start = arrival_of(child, program.ready);
    if (start < 0) {
        say(program.name + " error", child.stderr_text());
        return false;
    }
    if (cpu) {
        sleep_until_us(start + 4 * step_us + step_us / 2);
        const std::int64_t before = run_time_ns(child.pid());
        sleep_until_us(start + 44 * step_us + step_us / 2);
        const std::int64_t after = run_time_ns(child.pid());
        figures.cpu_us.push_back(static_cast<double>(after - before) / 40 / 1000);
    } else {
        sleep_until_us(start + 2 * step_us + step_us / 2);
    }
    figures.rss_kib = std::max(figures.rss_kib, vm_hwm_kib(child.pid()));
    figures.stop_us.push_back(static_cast<double>(stop_latency_us(child)));
    return true;
}

void drift(long step_ms)
{
    constexpr std::size_t Steps = 300;
    testsupport::ChildOptions options;
    options.argv = {"/bin/relay_chardev", "--step-ms", std::to_string(step_ms)};
    Child child(options);
    const auto announced = [&] {
        std::vector<std::int64_t> times; // arrival of each announcement
        for (const auto &chunk : child.stdout_chunks())
            for (std::size_t at = chunk.bytes.find("Write "); at != std::string::npos;
                 at = chunk.bytes.find("Write ", at + 1))
                times.push_back(chunk.time_us);
        return times;
    };
    const std::int64_t give_up = sim::monotonic_us() + static_cast<std::int64_t>(Steps) * step_ms * 2000 + 30'000'000;
    while (announced().size() <= Steps && sim::monotonic_us() < give_up && child.running())
        std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
    const std::vector<std::int64_t> times = announced();
    child.signal(SIGINT);
    child.wait(Patience);
    if (times.size() <= Steps) {
        say("drift error", child.stderr_text());
        return;
    }
    const std::int64_t step_us = step_ms * 1000;
    const std::int64_t accumulated = times[Steps] - times[0] - static_cast<std::int64_t>(Steps) * step_us;
    std::vector<double> errors;
    for (std::size_t k = 1; k <= Steps; ++k)
        errors.push_back(static_cast<double>(std::llabs(times[k] - times[k - 1] - step_us)));
    say("relay_chardev drift over 300 steps (us)", std::to_string(accumulated));
    say("relay_chardev step error median (us)", num(median(errors)));
    say("relay_chardev step error max (us)", num(*std::max_element(errors.begin(), errors.end())));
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

} // namespace

int main(int argc, char *argv[])
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const long step_ms = argc > 1 ? std::stol(argv[1]) : 50;
    load_memgpio();
    say("step (ms)", std::to_string(step_ms));
    drift(step_ms);
    const std::string step = std::to_string(step_ms);
    const Program chardev{"relay_chardev", {"/bin/relay_chardev", "--quiet", "--step-ms", step}, "GPIO config\r\n"};
    const Program floor{"floor",
                        {"/bin/chardev_floor", "/dev/gpiochip0", step, "5", "6", "13", "16", "19", "20", "21", "26"},
                        "ready\n"};
    // Alternately, so that a change of load on the host falls on both.
    std::vector<Figures> figures(2);
    const std::vector<Program> programs = {chardev, floor};
    for (int run = 0; run < 10; ++run)
        for (std::size_t p = 0; p < programs.size(); ++p)
            measure_once(programs[p], step_ms, figures[p], run < 6);
    for (std::size_t p = 0; p < programs.size(); ++p) {
        const Figures &f = figures[p];
        const std::string &name = programs[p].name;
        say(name + " CPU per step, median of " + std::to_string(f.cpu_us.size()) + " runs (us)", num(median(f.cpu_us)));
        say(name + " CPU per step, least of the runs (us)",
            num(f.cpu_us.empty() ? -1 : *std::min_element(f.cpu_us.begin(), f.cpu_us.end())));
        say(name + " peak RSS (KiB)", std::to_string(f.rss_kib));
        say(name + " SIGINT to exit median (us)", num(median(f.stop_us)));
        say(name + " SIGINT to exit max (us)",
            num(f.stop_us.empty() ? -1 : *std::max_element(f.stop_us.begin(), f.stop_us.end())));
        say(name + " SIGINT runs", std::to_string(f.stop_us.size()));
    }
    if (!figures[0].cpu_us.empty() && !figures[1].cpu_us.empty()) {
        const auto least = [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); };
        say("CPU per step, relay_chardev / floor, medians",
            num(median(figures[0].cpu_us) / median(figures[1].cpu_us) * 100) + " %");
        say("CPU per step, relay_chardev / floor, least",
            num(least(figures[0].cpu_us) / least(figures[1].cpu_us) * 100) + " %");
    }
    std::ifstream clocksource("/sys/devices/system/clocksource/clocksource0/current_clocksource");
    std::string source;
    clocksource >> source;
    say("guest clock source", source);
    return 0;
}
