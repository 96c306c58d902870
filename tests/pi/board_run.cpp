// SPDX-License-Identifier: GPL-3.0-or-later
#include "board_run.h"

#include "trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace pitest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Boots an emulated Raspberry Pi board and turns qemu's write trace into facts a test can check. A
// Scenario goes through boot(), directly or by way of boot_for_test() and boot_here(), and comes
// back as a Booted whose register writes and report lines are parsed from the same trace. window()
// finds a run's begin and end among those lines, and the functions after it use such times to
// select or replay the writes. Replaying relies on the writes being in time order. The table
// behind cells() stands apart and pairs checks with boards and kernels.
Pacing pacing_of(const Booted &booted, const std::vector<std::int64_t> &step_times_us, double step_ms)
{
    Pacing p;
    // A single step has no interval, so every figure stays 0; this also keeps front() and back()
    // below off empty vectors.
    if (step_times_us.size() < 2)
        return p;
    std::vector<double> intervals;
    for (std::size_t k = 1; k < step_times_us.size(); ++k)
        intervals.push_back(static_cast<double>(step_times_us[k] - step_times_us[k - 1]) / 1000.0);
    std::sort(intervals.begin(), intervals.end());
    p.intervals = intervals.size();
    p.min_ms = intervals.front();
    p.max_ms = intervals.back();
    // With an even count this is the upper of the two middle values: of 4 intervals, the third
    // smallest.
    p.median_ms = intervals[intervals.size() / 2];
    const std::int64_t span_us = step_times_us.back() - step_times_us.front();
    // Steps at 0, 100000 and 210000 us with a step of 100 ms span 210 ms over 2 intervals, so the
    // last is 10 ms behind. A negative result means it came early.
    p.behind_ms = static_cast<double>(span_us) / 1000.0 - static_cast<double>(p.intervals) * step_ms;
    // The difference below has a meaning only if this clock counts from the same epoch as the
    // trace's stamps.
    const auto started_us =
        std::chrono::duration_cast<std::chrono::microseconds>(booted.result.started.time_since_epoch()).count();
    p.boot_to_first_step_s = static_cast<double>(step_times_us.front() - started_us) / 1e6;
    return p;
}

const std::vector<Cell> &cells()
{
    using C = Check;
    // These are pointers to the functions, not calls, so filling the table looks up no board or
    // kernel.
    const auto r0 = raspi0, r1 = raspi1ap, r2 = raspi2b, r3 = raspi3b, r4 = raspi4b;
    const auto k61 = linux_6_1, k612 = linux_6_12;
    static const std::vector<Cell> table = {
        // board, kernel, check, program build
        {r2, k61, C::bcm2835_root, "armhf"},
        {r3, k61, C::bcm2835_root, "armhf"},
        {r3, k61, C::bcm2835_root, "arm64"},
        {r4, k61, C::bcm2835_root, "armhf"},
        {r4, k61, C::bcm2835_root, "arm64"},
        {r2, k612, C::bcm2835_root, "armhf"},
        {r3, k612, C::bcm2835_root, "armhf"},
        {r3, k612, C::bcm2835_root, "arm64"},
        {r4, k612, C::bcm2835_root, "armhf"},
        {r4, k612, C::bcm2835_root, "arm64"},
        {r0, k61, C::bcm2835_root, "armel"},
        {r1, k61, C::bcm2835_root, "armel"},
        {r0, k612, C::bcm2835_root, "armel"},
        {r1, k612, C::bcm2835_root, "armel"},

        {r2, k61, C::bcm2835_refused, "armhf"},
        {r3, k61, C::bcm2835_refused, "arm64"},
        {r4, k61, C::bcm2835_refused, "arm64"},
        {r2, k612, C::bcm2835_refused, "armhf"},
        {r3, k612, C::bcm2835_refused, "arm64"},
        {r4, k612, C::bcm2835_refused, "arm64"},
        {r0, k61, C::bcm2835_refused, "armel"},
        {r1, k61, C::bcm2835_refused, "armel"},
        {r0, k612, C::bcm2835_refused, "armel"},
        {r1, k612, C::bcm2835_refused, "armel"},

        {r2, k61, C::chardev, "armhf"},
        {r3, k61, C::chardev, "arm64"},
        {r4, k61, C::chardev, "armhf"},
        {r4, k61, C::chardev, "arm64"},
        {r2, k612, C::chardev, "armhf"},
        {r3, k612, C::chardev, "arm64"},
        {r4, k612, C::chardev, "armhf"},
        {r4, k612, C::chardev, "arm64"},
        {r0, k61, C::chardev, "armel"},
        {r1, k61, C::chardev, "armel"},
        {r0, k612, C::chardev, "armel"},
        {r1, k612, C::chardev, "armel"},

        {r2, k61, C::driver_chain, ""},
        {r3, k61, C::driver_chain, ""},
        {r4, k61, C::driver_chain, ""},
        {r2, k612, C::driver_chain, ""},
        {r3, k612, C::driver_chain, ""},
        {r4, k612, C::driver_chain, ""},
        {r0, k61, C::driver_chain, ""},
        {r0, k612, C::driver_chain, ""},

        // relay_sysfs's fixed numbers are those of a Pi kernel of its day;
        // its scenarios run on memgpio.ko on the 3B instead, on both lines
        // (pi.sysfs_arm64, pi.sysfs_arm64_6_12).
        {r2, k61, C::sysfs_numbers, "armhf", "the 2B's chip is numbered from 1994 on 6.1: the numbers name nothing"},
        {r3, k61, C::sysfs_numbers, "arm64", "the 3B's chip is numbered from 458 on 6.1: the numbers name nothing"},
        {r4, k61, C::sysfs_numbers, "arm64", "the 4B's chip is numbered from 454 on 6.1: the numbers name nothing"},
        {r2, k612, C::sysfs_numbers, "armhf", "6.12 numbers the chip from 512: the numbers name nothing"},
        {r3, k612, C::sysfs_numbers, "arm64", "6.12 numbers the chip from 512: the numbers name nothing"},
        {r4, k612, C::sysfs_numbers, "arm64", "6.12 numbers the chip from 512: the numbers name nothing"},
        {r0, k61, C::sysfs_numbers, "armel", "the Zero's chip is numbered from 458 on 6.1: the numbers name nothing"},
        {r0, k612, C::sysfs_numbers, "armel", "6.12 numbers the chip from 512: the numbers name nothing"},

        // The block as the Pi 2 and 3 have it (pi2) and as the Pi 4 has it.
        {r2, k61, C::simulated_block, "armhf"},
        {r4, k61, C::simulated_block, "arm64"},
        {r3, k61, C::simulated_block, "arm64"},
        // The BCM2835's own block (pi1).
        {r0, k61, C::simulated_block, "armel"},

        // The ARMv7 code of Debian's armhf port on the ARMv6 Zero.
        {r0, k61, C::armv7_on_armv6, "armhf"},

        {r0, k61, C::static_builds, "armel"},
        {r0, k612, C::static_builds, "armel"},
    };
    return table;
}

// Cells with a reason in `cannot` are left out, so a check whose cells all carry one, as
// sysfs_numbers does, gives an empty list.
std::vector<Cell> cells_of(Check check)
{
    std::vector<Cell> of;
    for (const Cell &c : cells())
        if (c.check == check && c.cannot.empty())
            of.push_back(c);
    return of;
}

void PrintTo(const Cell &c, std::ostream *out)
{
    *out << c.board().name << " " << c.line().name << (c.arch.empty() ? "" : " ") << c.arch;
}

std::string cell_name(const Cell &c)
{
    std::string name = std::string(c.board().name) + "_" + std::string(c.line().name);
    if (!c.arch.empty())
        name += "_" + std::string(c.arch);
    // The dot in a name such as 6.12 has to go because gtest allows only letters, digits and
    // underscores in the names of parameterized tests.
    std::replace(name.begin(), name.end(), '.', '_');
    return name;
}

Booted boot(const Scenario &scenario, const sim::TempDir &work)
{
    const fs::path cache = cache_dir();
    const Prepared prepared = prepare(*scenario.board, *scenario.line, cache, work.path());
    MachineOptions options = scenario.options;
    if (scenario.modules) {
        // The modules are built from the same prepared kernel that is booted below, since a module
        // has to match the kernel that loads it.
        const fs::path modules = build_modules(prepared, cache, RELAY_KERNEL_MODULE_SRC, work.path());
        options.files.push_back({modules / "memgpio.ko", "/memgpio.ko"});
        options.files.push_back({modules / "gpiomem.ko", "/gpiomem.ko"});
    }
    kerneltest::BootPlan plan;
    plan.programs = scenario.programs;
    plan.runs = scenario.runs;
    plan.work = work.path();
    plan.timeout = 180s;
    // Both the GPIO writes and the report port's lines are parsed from this event, so window() and
    // the replays depend on it.
    plan.trace_events = {"memory_region_ops_write"};
    const Board &board = *scenario.board;
    if (!prepared.unserved.empty())
        std::printf("%s: the archive does not serve %s, the newest it names; %s ran instead\n",
                    std::string(board.name).c_str(), prepared.unserved.c_str(), prepared.version.c_str());
    // The running guest writes a timer register every few ms.
    if (board.stalls)
        plan.stall_after = 2s;
    // Seen in about a third of the boots on a busy host.
    constexpr int boots = 6;
    Booted booted;
    // Only a stall leads to another try; other exceptions leave at once. The sixth stall is passed
    // on to the caller, so a Booted that is returned counts 5 stalls at most.
    for (int n = 1;; ++n) {
        try {
            booted.result = kerneltest::boot(machine(prepared, options), plan);
            break;
        } catch (const kerneltest::Stalled &e) {
            ++booted.stalls;
            std::printf("%s with %s, boot %d of %d at most: %s\n", std::string(board.name).c_str(),
                        prepared.version.c_str(), n, boots, e.what());
            // Standard output may be buffered when it is not a terminal; flushing shows the stall
            // before the next boot, which can take minutes.
            std::fflush(stdout);
            if (n == boots)
                throw;
        }
    }
    // A trace that cannot be read counts as an empty log and raises no error here.
    booted.trace_log = sim::read_file(booted.result.trace).value_or("");
    booted.writes = gpio_writes(booted.trace_log, board.gpio_base, board.gpio_region);
    booted.port = port_lines(booted.trace_log, board.aux_base);
    booted.machine = std::string(board.name);
    booted.version = prepared.version;
    return booted;
}

// `skip` is written only when nothing is returned. Exceptions of other types pass through to the
// caller.
std::optional<Booted> boot_here(const Scenario &scenario, const sim::TempDir &work, std::string &skip)
{
    try {
        return boot(scenario, work);
    } catch (const kerneltest::Unavailable &e) {
        skip = e.what();
        return std::nullopt;
    }
}

std::optional<Booted> boot_for_test(const Scenario &scenario, const sim::TempDir &work)
{
    std::string skip;
    std::optional<Booted> booted = boot_here(scenario, work, skip);
    // GTEST_SKIP returns from the function it stands in, which must be void, hence the lambda. It
    // does not end the test body, so the caller has to return when it gets nothing.
    if (!booted)
        [&] { GTEST_SKIP() << skip; }();
    else if (!booted->result.finished) {
        // The console is copied into the message before reset() discards it.
        ADD_FAILURE() << "the guest stopped before its last run; console:\n" << booted->result.console;
        booted.reset();
    }
    return booted;
}

std::optional<Window> window(const Booted &booted, const std::string &name)
{
    std::optional<std::int64_t> begin;
    for (const PortLine &line : booted.port) {
        // The marker is matched at the line's end because junk can precede it, as in "XX@@begin
        // a". A repeated begin replaces the earlier one, and a run line ahead of any begin is
        // ignored.
        if (line.text.ends_with("@@begin " + name))
            begin = line.time_us;
        else if (begin && line.text.ends_with("@@run " + name))
            return Window{*begin, line.time_us};
    }
    return std::nullopt;
}

std::vector<RegisterWrite> writes_in(const Booted &booted, const Window &w)
{
    std::vector<RegisterWrite> in;
    // The end is exclusive, so a write stamped where one window ends and the next begins is
    // counted in the later one only.
    for (const RegisterWrite &write : booted.writes)
        if (write.time_us >= w.begin_us && write.time_us < w.end_us)
            in.push_back(write);
    return in;
}

std::array<std::uint32_t, 6> fsel_before(const Booted &booted, std::int64_t until_us)
{
    std::array<std::uint32_t, 6> fsel{};
    // The six registers fill offsets 0x00 to 0x17, four bytes each, so a write at 0x04 lands in
    // fsel[1]. Later writes replace earlier ones whole.
    for (const RegisterWrite &w : booted.writes)
        if (w.time_us < until_us && w.offset < 0x18 && w.offset % 4 == 0)
            fsel[w.offset / 4] = w.value;
    return fsel;
}

std::string describe(const RegisterWrite &w)
{
    char text[64];
    // The longest text, with eight digits for both numbers, is 24 characters and fits the buffer.
    std::snprintf(text, sizeof text, "+0x%02x = 0x%08x", w.offset, w.value);
    return text;
}

std::vector<Levels> decoded_levels(const Booted &booted, std::span<const unsigned> pins, const Window &w,
                                   Levels &before)
{
    before = Levels(pins.size(), '-');
    std::vector<Levels> states;
    Levels now = before;
    // The replay starts at the first write of the boot, not at the window, because the levels at
    // its start come from earlier writes.
    for (const sim::TraceEvent &e : board_events(booted.writes)) {
        const auto line = sim::line_of(e.file);
        // A file that names no line becomes ~0U, which matches no real pin number.
        const auto at = std::find(pins.begin(), pins.end(), line ? static_cast<unsigned>(*line) : ~0U);
        if (at == pins.end())
            continue;
        const auto i = static_cast<std::size_t>(at - pins.begin());
        // A change to "out" falls through to the last branch: the value event after it brings the
        // level, so no state is recorded in between.
        if (e.file.ends_with("/function") && e.data != "out")
            now[i] = '-';
        else if (e.file.ends_with("/value"))
            now[i] = e.data == "1" ? '1' : '0';
        else
            continue;
        // Events are taken one by one, so a single write that raises two pins shows as "00", "10",
        // "11". An event that leaves the levels as they were adds nothing.
        if (e.time_us < w.begin_us)
            before = now;
        else if (e.time_us < w.end_us && (states.empty() ? before : states.back()) != now)
            states.push_back(now);
    }
    // The starting state goes in last, since an empty list above means comparing with `before`.
    // The result therefore has at least one entry, even for a window without changes.
    states.insert(states.begin(), before);
    return states;
}

} // namespace pitest
