// SPDX-License-Identifier: GPL-3.0-or-later
// relay_bench: step timing, CPU per chase step, peak memory and SIGINT to
// exit latency of relay_sysfs and relay_bcm2835 on the simulated boards, next
// to a shell-script baseline on the same simulated class. Writes a Markdown
// table and a JSON file.
//
//   relay_bench --sysfs BIN --bcm2835 BIN --bcm2835-sim BIN --baseline SCRIPT
//               --out DIR [--latency-runs N]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mount_namespace.h"
#include "sysfs_sim.h"
#include "trace.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Steps of the long runs: more than one whole cycle of sixteen.
constexpr int long_steps = 18;
constexpr int short_steps = 2;

struct Options {
    std::string sysfs;
    std::string bcm2835;
    std::string bcm2835_sim;
    std::string baseline;
    fs::path out;
    int latency_runs = 40;
};

// A started program in a process group of its own, so that SIGINT can go to
// the group as a terminal's Ctrl-C does. Its standard output is read as it
// comes, and each chase line ("Write ...") stamped with its arrival time.
class Process {
public:
    explicit Process(const std::vector<std::string> &argv)
    {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGINT);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        const int err = posix_spawn(&pid_, args[0], &actions, &attr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        close(out[1]);
        if (err != 0) {
            close(out[0]);
            throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(err));
        }
        reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
    }
    ~Process()
    {
        if (!status_) {
            kill(-pid_, SIGKILL);
            wait();
        }
        if (reader_.joinable())
            reader_.join();
    }
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    pid_t pid() const { return pid_; }
    void interrupt_group() const { kill(-pid_, SIGINT); }

    // Blocks until the process ends; its own and its reaped children's usage.
    int wait()
    {
        int status = 0;
        while (wait4(pid_, &status, 0, &usage_) < 0 && errno == EINTR) {
        }
        status_ = status;
        return status;
    }
    const rusage &usage() const { return usage_; }

    // Arrival times of the chase lines once there are `count` of them.
    std::optional<std::vector<std::int64_t>> wait_chase_lines(std::size_t count, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, timeout, [&] { return chase_lines_.size() >= count || closed_; }) ||
            chase_lines_.size() < count)
            return std::nullopt;
        return chase_lines_;
    }

private:
    void read_lines(int fd)
    {
        std::string partial;
        char buf[4096];
        for (;;) {
            const ssize_t got = read(fd, buf, sizeof buf);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            const std::int64_t now = sim::monotonic_us();
            const std::lock_guard lock(mutex_);
            for (ssize_t i = 0; i < got; ++i) {
                partial += buf[i];
                if (buf[i] != '\n')
                    continue;
                if (partial.starts_with("Write "))
                    chase_lines_.push_back(now);
                partial.clear();
            }
            changed_.notify_all();
        }
        close(fd);
        const std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }

    pid_t pid_ = -1;
    std::optional<int> status_;
    rusage usage_{};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::int64_t> chase_lines_;
    bool closed_ = false;
    std::thread reader_;
};

std::int64_t cpu_us(const rusage &u)
{
    const auto us = [](const timeval &t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000 + t.tv_usec; };
    return us(u.ru_utime) + us(u.ru_stime);
}

// Time on the CPU so far, in ns, from the scheduler's accounting.
std::int64_t schedstat_ns(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
    std::int64_t ns = -1;
    in >> ns;
    return ns;
}

std::int64_t vm_hwm_kib(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmHWM:"))
            return std::strtoll(line.c_str() + 6, nullptr, 10);
    return -1;
}

bool is_level_write(const sim::TraceEvent &e) { return e.op == "write" && e.file.ends_with("/value"); }

// Times of the chase's level writes: from the first write of a 0 on.
std::vector<std::int64_t> chase_write_times(const std::vector<sim::TraceEvent> &trace)
{
    std::vector<std::int64_t> times;
    bool chasing = false;
    for (const sim::TraceEvent &e : trace) {
        if (!is_level_write(e) || e.result < 0)
            continue;
        chasing = chasing || e.data.starts_with('0');
        if (chasing)
            times.push_back(e.time_us);
    }
    return times;
}

std::string fixed(double v, int decimals = 0)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

struct Stats {
    double median = 0;
    double p99 = 0;
    double max = 0;
    std::size_t count = 0;
};

Stats stats_of(std::vector<double> values)
{
    Stats s;
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    const auto rank = [&](double q) {
        const auto i = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
        return values[std::min(values.size() - 1, i == 0 ? 0 : i - 1)];
    };
    s.count = values.size();
    s.median = values.size() % 2 == 1 ? values[values.size() / 2]
                                      : (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2;
    s.p99 = rank(0.99);
    s.max = values.back();
    return s;
}

// Error of each interval between consecutive chase writes against the
// nominal step, in microseconds.
Stats step_errors(const std::vector<std::int64_t> &times, std::int64_t nominal_us)
{
    std::vector<double> errors;
    for (std::size_t i = 1; i < times.size(); ++i)
        errors.push_back(static_cast<double>(times[i] - times[i - 1] - nominal_us));
    return stats_of(errors);
}

struct Figures {
    std::string name;
    std::int64_t nominal_us = 0;
    Stats step_error_us;
    std::string step_source;
    double cpu_per_step_us = 0;
    std::string cpu_method;
    // user+system with children (wait4): a long run less a short one.
    double wait4_per_step_us = 0;
    std::int64_t peak_kib = 0;
    std::string peak_method;
    std::optional<Stats> exit_latency_us;
    std::optional<Stats> unexport_latency_us;
};

fs::path scratch;

// Where the programs find /sys/class/gpio: the simulated class (FUSE, traced),
// or plain files on a tmpfs, which cost about what the kernel's own
// in-memory class files cost and show the program without the simulator's
// round trips.
enum class ClassKind { simulated, tmpfs };

// Regular files for the eight lines' control files; unmounted on
// destruction.
class TmpfsClass {
public:
    TmpfsClass()
    {
        sim::make_mount_point(dir_);
        sim::mount_tmpfs(dir_);
        for (const char *name : {"export", "unexport"})
            std::ofstream(dir_ / name).flush();
        for (const int line : {149, 200, 38, 51, 76, 77, 78, 12}) {
            const fs::path d = dir_ / ("gpio" + std::to_string(line));
            fs::create_directory(d);
            std::ofstream(d / "direction").flush();
            std::ofstream(d / "value").flush();
        }
    }
    ~TmpfsClass() { sim::unmount(dir_); }
    TmpfsClass(const TmpfsClass &) = delete;
    TmpfsClass &operator=(const TmpfsClass &) = delete;

private:
    fs::path dir_ = "/sys/class/gpio";
};

// One of the two, for the length of a run.
struct ClassFiles {
    explicit ClassFiles(ClassKind kind)
    {
        if (kind == ClassKind::simulated)
            simulator.emplace();
        else
            tmpfs.emplace();
    }
    std::optional<sim::sysfs::Simulator> simulator;
    std::optional<TmpfsClass> tmpfs;
};

struct SysfsRun {
    std::vector<std::int64_t> chase_times;
    std::int64_t cpu_us = 0;        // whole run, with its children
    std::int64_t chase_cpu_ns = -1; // own, over whole chase steps
    int chase_cpu_steps = 0;
    std::int64_t vm_hwm_kib = -1;
};

// A run ended by SIGINT in the middle of the pause after step `steps`.
// Steps are timed by the class's trace where there is one, else by the
// arrival of the chase lines (printed just before each write).
SysfsRun sysfs_run(const std::vector<std::string> &argv, ClassKind kind, int steps)
{
    constexpr auto step = 1s;
    ClassFiles files(kind);
    Process program(argv);
    SysfsRun run;
    if (!program.wait_chase_lines(2, 30s))
        throw std::runtime_error(argv.back() + ": no chase after 30 s");
    std::this_thread::sleep_for(step / 2);
    const std::int64_t cpu_from = schedstat_ns(program.pid());
    const auto lines = program.wait_chase_lines(static_cast<std::size_t>(steps), step * (steps + 5));
    if (!lines)
        throw std::runtime_error(argv.back() + ": the chase stopped");
    std::this_thread::sleep_for(step / 2);
    run.chase_cpu_ns = schedstat_ns(program.pid()) - cpu_from;
    run.chase_cpu_steps = steps - 2;
    run.vm_hwm_kib = vm_hwm_kib(program.pid());
    program.interrupt_group();
    program.wait();
    run.cpu_us = cpu_us(program.usage());
    run.chase_times = files.simulator ? chase_write_times(files.simulator->trace()) : *lines;
    run.chase_times.resize(static_cast<std::size_t>(steps));
    return run;
}

// SIGINT to the group at a random moment of the first chase second: the
// time until the process has ended, and (simulated class) until the first
// unexport.
std::pair<Stats, std::optional<Stats>> sysfs_latency(const std::vector<std::string> &argv, ClassKind kind, int runs,
                                                     std::mt19937_64 &random)
{
    std::vector<double> to_exit;
    std::vector<double> to_unexport;
    std::uniform_int_distribution<std::int64_t> moment(0, 999'000);
    for (int i = 0; i < runs; ++i) {
        ClassFiles files(kind);
        Process program(argv);
        if (!program.wait_chase_lines(1, 30s))
            throw std::runtime_error(argv.back() + ": no chase after 30 s");
        std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
        const std::int64_t sent = sim::monotonic_us();
        program.interrupt_group();
        program.wait();
        to_exit.push_back(static_cast<double>(sim::monotonic_us() - sent));
        if (files.simulator)
            for (const sim::TraceEvent &e : files.simulator->trace())
                if (e.file == "unexport" && e.time_us >= sent) {
                    to_unexport.push_back(static_cast<double>(e.time_us - sent));
                    break;
                }
    }
    if (to_unexport.empty())
        return {stats_of(to_exit), std::nullopt};
    return {stats_of(to_exit), stats_of(to_unexport)};
}

Figures sysfs_figures(const std::string &name, const std::vector<std::string> &argv, ClassKind kind,
                      int latency_runs, std::mt19937_64 &random, bool own_cpu)
{
    std::cerr << "relay_bench: " << name << ": " << long_steps << " steps, then " << short_steps << ", then "
              << latency_runs << " SIGINT runs\n";
    const SysfsRun full = sysfs_run(argv, kind, long_steps);
    const SysfsRun brief = sysfs_run(argv, kind, short_steps);
    Figures f;
    f.name = name;
    f.nominal_us = 1'000'000;
    f.step_error_us = step_errors(full.chase_times, f.nominal_us);
    f.step_source = kind == ClassKind::simulated ? "trace of the simulated class" : "arrival of the chase lines";
    f.wait4_per_step_us =
        static_cast<double>(full.cpu_us - brief.cpu_us) / static_cast<double>(long_steps - short_steps);
    const std::string wait4_method = "user+system with children (wait4), " + std::to_string(long_steps) +
                                     "-step run less a " + std::to_string(short_steps) + "-step run";
    if (own_cpu) {
        f.cpu_per_step_us = static_cast<double>(full.chase_cpu_ns) / 1000.0 / full.chase_cpu_steps;
        f.cpu_method = "scheduler time of the process over " + std::to_string(full.chase_cpu_steps) +
                       " chase steps (" + wait4_method + ": " + fixed(f.wait4_per_step_us, 1) + " us)";
    } else {
        f.cpu_per_step_us = f.wait4_per_step_us;
        f.cpu_method = wait4_method;
    }
    f.peak_kib = full.vm_hwm_kib;
    f.peak_method = own_cpu ? "VmHWM" : "VmHWM of the shell (each sleep is a process of its own)";
    const auto [exit_latency, unexport_latency] = sysfs_latency(argv, kind, latency_runs, random);
    f.exit_latency_us = exit_latency;
    f.unexport_latency_us = unexport_latency;
    return f;
}

std::optional<pid_t> find_descendant(pid_t ancestor, const std::string &comm)
{
    std::map<pid_t, pid_t> parent;
    std::map<pid_t, std::string> name;
    for (const auto &entry : fs::directory_iterator("/proc")) {
        const std::string pid_text = entry.path().filename();
        if (pid_text.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        const auto pid = static_cast<pid_t>(std::strtol(pid_text.c_str(), nullptr, 10));
        name[pid] = stat.substr(open + 1, close - open - 1);
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        parent[pid] = ppid;
    }
    for (const auto &[pid, n] : name) {
        if (n != comm)
            continue;
        for (pid_t p = parent[pid]; p > 1; p = parent[p])
            if (p == ancestor)
                return pid;
    }
    return std::nullopt;
}

std::vector<std::int64_t> bcm_chase_times(const fs::path &trace)
{
    std::vector<std::int64_t> times;
    bool chasing = false;
    std::error_code ec;
    if (!fs::exists(trace, ec))
        return times;
    for (const sim::TraceEvent &e : sim::read_trace(trace)) {
        if (e.op != "write" || !e.file.ends_with("/value"))
            continue;
        chasing = chasing || (e.file == "gpio5/value" && e.data == "0");
        if (chasing)
            times.push_back(e.time_us);
    }
    return times;
}

Figures bcm2835_figures(const Options &options)
{
    std::cerr << "relay_bench: relay_bcm2835: " << long_steps << " steps\n";
    const fs::path trace = scratch / "bcm2835.trace";
    Process runner({options.bcm2835_sim, "run", "--trace", trace.string(), "--period-us", "50", "--", options.bcm2835});
    const auto wait_steps = [&](std::size_t n, std::chrono::seconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (bcm_chase_times(trace).size() < n) {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("relay_bcm2835: the chase did not come (see " + trace.string() + ")");
            std::this_thread::sleep_for(20ms);
        }
    };
    wait_steps(2, 30s);
    const auto program = find_descendant(runner.pid(), "relay_bcm2835");
    if (!program)
        throw std::runtime_error("relay_bcm2835: no such process under bcm2835-sim");
    const std::int64_t from = schedstat_ns(*program);
    wait_steps(long_steps, 60s);
    std::this_thread::sleep_for(250ms);
    const std::int64_t to = schedstat_ns(*program);
    Figures f;
    f.name = "relay_bcm2835";
    f.nominal_us = 500'000;
    f.peak_kib = vm_hwm_kib(*program);
    f.peak_method = "VmHWM";
    kill(*program, SIGINT);
    runner.wait();
    auto times = bcm_chase_times(trace);
    times.resize(long_steps);
    f.step_error_us = step_errors(times, f.nominal_us);
    f.step_source = "trace of the register watcher (sampling every 50 us)";
    f.cpu_per_step_us = static_cast<double>(to - from) / 1000.0 / (long_steps - 2);
    f.cpu_method = "scheduler time of the process over " + std::to_string(long_steps - 2) + " chase steps";
    return f;
}

std::string json_string(const std::string &s)
{
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + '"';
}

std::string json_stats(const Stats &s)
{
    return "{\"median\": " + fixed(s.median, 1) + ", \"p99\": " + fixed(s.p99, 1) + ", \"max\": " + fixed(s.max, 1) +
           ", \"count\": " + std::to_string(s.count) + "}";
}

struct Machine {
    std::string date;
    std::string cpu;
    unsigned cores = 0;
    std::string kernel;
};

Machine machine()
{
    Machine m;
    const std::time_t now = std::time(nullptr);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
    m.date = date;
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);)
        if (line.starts_with("model name")) {
            m.cpu = line.substr(line.find(':') + 2);
            break;
        }
    m.cores = std::thread::hardware_concurrency();
    utsname u{};
    uname(&u);
    m.kernel = std::string(u.sysname) + ' ' + u.release + ' ' + u.machine;
    return m;
}

struct Target {
    std::string what;
    double value = 0;
    double limit = 0;
    std::string unit;
    bool met() const { return value < limit; }
};

void write_results(const Options &options, const Machine &m, const std::vector<Figures> &all,
                   const std::vector<Target> &targets)
{
    std::ofstream md(options.out / "results.md");
    md << "# Benchmark results\n\n"
       << "Date " << m.date << "; " << m.cpu << ", " << m.cores << " cores; " << m.kernel << ".\n"
       << "The sysfs programs run on the simulated class (FUSE) and on plain files on a tmpfs; relay_bcm2835 on the "
          "simulated GPIO block.\n\n|";
    for (const Figures &f : all)
        md << " | " << f.name;
    md << " |\n|---";
    for (std::size_t i = 0; i < all.size(); ++i)
        md << "|---";
    md << "|\n";
    const auto row = [&](const std::string &label, auto cell) {
        md << "| " << label;
        for (const Figures &f : all)
            md << " | " << cell(f);
        md << " |\n";
    };
    row("nominal step", [](const Figures &f) { return fixed(static_cast<double>(f.nominal_us) / 1000.0) + " ms"; });
    row("step error median / p99 / max (us)", [](const Figures &f) {
        return fixed(f.step_error_us.median) + " / " + fixed(f.step_error_us.p99) + " / " + fixed(f.step_error_us.max);
    });
    row("intervals measured", [](const Figures &f) { return std::to_string(f.step_error_us.count); });
    row("CPU per chase step (us)", [](const Figures &f) { return fixed(f.cpu_per_step_us, 1); });
    row("peak resident memory (KiB)", [](const Figures &f) { return std::to_string(f.peak_kib); });
    row("SIGINT to exit median / max (us)", [](const Figures &f) {
        return f.exit_latency_us ? fixed(f.exit_latency_us->median) + " / " + fixed(f.exit_latency_us->max) +
                                       " (" + std::to_string(f.exit_latency_us->count) + " runs)"
                                 : std::string("no handler (default action)");
    });
    row("SIGINT to first unexport median / max (us)", [](const Figures &f) {
        return f.unexport_latency_us ? fixed(f.unexport_latency_us->median) + " / " + fixed(f.unexport_latency_us->max)
                                     : std::string("-");
    });
    md << "\nHow: step error is each interval between consecutive chase writes less the nominal step, over "
       << long_steps - 1 << " intervals (more than one cycle). SIGINT goes to the process group, as Ctrl-C does, at "
       << "a random moment of the first chase second; exit is when wait4 returns.\n\n";
    for (const Figures &f : all)
        md << "- " << f.name << ": steps from the " << f.step_source << "; CPU: " << f.cpu_method
           << "; memory: " << f.peak_method << ".\n";
    md << "\n## Targets\n\n| target | value | limit | |\n|---|---|---|---|\n";
    for (const Target &t : targets) {
        md << "| " << t.what << " | " << fixed(t.value, 1) << ' ' << t.unit << " | " << fixed(t.limit, 1) << ' ' << t.unit
           << " | ";
        if (t.met())
            md << "met";
        else
            md << "missed by " << fixed(t.value - t.limit, 1) << ' ' << t.unit << " (see bench/README.md)";
        md << " |\n";
    }

    std::ofstream js(options.out / "results.json");
    js << "{\n  \"date\": " << json_string(m.date) << ",\n  \"machine\": {\"cpu\": " << json_string(m.cpu)
       << ", \"cores\": " << m.cores << ", \"kernel\": " << json_string(m.kernel) << "},\n  \"programs\": [\n";
    for (std::size_t i = 0; i < all.size(); ++i) {
        const Figures &f = all[i];
        js << "    {\"name\": " << json_string(f.name) << ", \"nominal_step_us\": " << f.nominal_us
           << ", \"step_error_us\": " << json_stats(f.step_error_us)
           << ", \"cpu_per_step_us\": " << fixed(f.cpu_per_step_us, 2) << ", \"step_source\": " << json_string(f.step_source)
           << ", \"cpu_method\": " << json_string(f.cpu_method) << ", \"wait4_cpu_per_step_us\": " << fixed(f.wait4_per_step_us, 2)
           << ", \"peak_rss_kib\": " << f.peak_kib;
        if (f.exit_latency_us)
            js << ", \"sigint_to_exit_us\": " << json_stats(*f.exit_latency_us);
        if (f.unexport_latency_us)
            js << ", \"sigint_to_first_unexport_us\": " << json_stats(*f.unexport_latency_us);
        js << '}' << (i + 1 < all.size() ? "," : "") << '\n';
    }
    js << "  ],\n  \"targets\": [\n";
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const Target &t = targets[i];
        js << "    {\"what\": " << json_string(t.what) << ", \"value\": " << fixed(t.value, 2)
           << ", \"limit\": " << fixed(t.limit, 2) << ", \"unit\": " << json_string(t.unit)
           << ", \"met\": " << (t.met() ? "true" : "false") << '}' << (i + 1 < targets.size() ? "," : "") << '\n';
    }
    js << "  ]\n}\n";
}

Options parse(int argc, char **argv)
{
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const std::string value = argv[i + 1];
        if (flag == "--sysfs")
            o.sysfs = value;
        else if (flag == "--bcm2835")
            o.bcm2835 = value;
        else if (flag == "--bcm2835-sim")
            o.bcm2835_sim = value;
        else if (flag == "--baseline")
            o.baseline = value;
        else if (flag == "--out")
            o.out = value;
        else if (flag == "--latency-runs")
            o.latency_runs = std::max(1, static_cast<int>(std::strtol(value.c_str(), nullptr, 10)));
        else
            throw std::invalid_argument("unknown option " + flag);
    }
    if (o.sysfs.empty() || o.bcm2835.empty() || o.bcm2835_sim.empty() || o.baseline.empty() || o.out.empty())
        throw std::invalid_argument("usage: relay_bench --sysfs BIN --bcm2835 BIN --bcm2835-sim BIN "
                                    "--baseline SCRIPT --out DIR [--latency-runs N]");
    return o;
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
        std::string dir = (fs::temp_directory_path() / "relay_bench.XXXXXX").string();
        if (!mkdtemp(dir.data()))
            throw std::runtime_error("mkdtemp failed");
        scratch = dir;
        std::mt19937_64 random(std::random_device{}());

        std::vector<Figures> all;
        const int shell_runs = std::max(5, options.latency_runs / 4);
        all.push_back(sysfs_figures("relay_sysfs, simulated class", {options.sysfs}, ClassKind::simulated,
                                    options.latency_runs, random, true));
        all.push_back(sysfs_figures("relay_sysfs, tmpfs class", {options.sysfs}, ClassKind::tmpfs,
                                    options.latency_runs, random, true));
        all.push_back(bcm2835_figures(options));
        all.push_back(sysfs_figures("shell, simulated class", {"/bin/sh", options.baseline}, ClassKind::simulated,
                                    shell_runs, random, false));
        all.push_back(sysfs_figures("shell, tmpfs class", {"/bin/sh", options.baseline}, ClassKind::tmpfs, shell_runs,
                                    random, false));
        const Figures &sim_sysfs = all[0];
        const Figures &tmp_sysfs = all[1];
        const Figures &bcm = all[2];
        const Figures &sim_shell = all[3];
        const Figures &tmp_shell = all[4];
        // The shell's share is like for like: both from wait4 over whole
        // runs, children included; under 5 % is at least 20 times less.
        const auto share = [](const Figures &program, const Figures &shell) {
            return program.wait4_per_step_us / shell.wait4_per_step_us * 100;
        };
        const std::vector<Target> targets = {
            {"relay_sysfs step error median, simulated class", sim_sysfs.step_error_us.median, 300, "us"},
            {"relay_sysfs step error median, tmpfs class", tmp_sysfs.step_error_us.median, 300, "us"},
            {"relay_bcm2835 step error median", bcm.step_error_us.median, 300, "us"},
            {"relay_sysfs CPU per step, simulated class", sim_sysfs.cpu_per_step_us, 50, "us"},
            {"relay_sysfs CPU per step, tmpfs class", tmp_sysfs.cpu_per_step_us, 50, "us"},
            {"relay_bcm2835 CPU per step", bcm.cpu_per_step_us, 50, "us"},
            {"relay_sysfs peak memory", static_cast<double>(std::max(sim_sysfs.peak_kib, tmp_sysfs.peak_kib)), 2048,
             "KiB"},
            {"relay_bcm2835 peak memory", static_cast<double>(bcm.peak_kib), 2048, "KiB"},
            {"relay_sysfs SIGINT to exit median, simulated class", sim_sysfs.exit_latency_us->median, 2000, "us"},
            {"relay_sysfs SIGINT to exit median, tmpfs class", tmp_sysfs.exit_latency_us->median, 2000, "us"},
            {"relay_sysfs CPU per step as a share of the shell's, simulated class", share(sim_sysfs, sim_shell), 5,
             "%"},
            {"relay_sysfs CPU per step as a share of the shell's, tmpfs class", share(tmp_sysfs, tmp_shell), 5, "%"},
        };
        write_results(options, machine(), all, targets);
        std::cout << std::ifstream(options.out / "results.md").rdbuf();
        std::error_code ec;
        fs::remove_all(scratch, ec);
        return 0;
    } catch (const std::exception &e) {
        std::cerr << "relay_bench: " << e.what() << '\n';
        return 1;
    }
}
