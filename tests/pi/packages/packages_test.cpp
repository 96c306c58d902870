// SPDX-License-Identifier: GPL-3.0-or-later
// The arm64 packages' whole life on a booted board, as a user lives it:
// Debian 12, or 13, with systemd on the SD card of an emulated Raspberry Pi 3B,
// memgpio loaded by modules-load.d. A unit of the test's own
// (packages/overlay) installs the packages with apt, enables relay_sysfs
// and relay_bcm2835 and watches their chase, stops them; then sets
// relay_chardev's lines in its conffile, starts all three, upgrades to a
// higher version with apt, removes the packages while all run, purges
// them, installs them again and starts relay_sysfs, then kills it. Between,
// relay_sysfs and relay_chardev start before memgpio is loaded. It reports
// each step on the second UART and powers the board off.
#include "board.h"
#include "board_trace.h"
#include "chase_judge.h"

#include "child_process.h"
#include "posix.h"
#include "relay_tables.h"
#include "text.h"
#include "trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const auto &bcm2835_pins = sim::bcm2835_relay;
constexpr const auto &sysfs_lines = sim::sysfs_relay;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

constexpr const char *upgrade_version = "1.0.0+1";

// The same package at a higher version, every file of it replaced on
// upgrade: the packages rebuilt with nothing but their version changed.
void repack(const fs::path &deb, const fs::path &into, const fs::path &scratch)
{
    const fs::path tree = scratch / deb.stem();
    kerneltest::host_command({"dpkg-deb", "-R", deb.string(), tree.string()});
    const fs::path control = tree / "DEBIAN" / "control";
    std::string text;
    for (const std::string &line : testsupport::lines(sim::read_file(control).value_or("")))
        if (!line.empty())
            text += (line.starts_with("Version: ") ? std::string("Version: ") + upgrade_version : line) + '\n';
    if (!sim::write_file(control, text))
        throw std::runtime_error("cannot write " + control.string());
    kerneltest::host_command({"dpkg-deb", "--build", tree.string(), into.string()});
}

// What relay-check's state() printed after a step: each unit's
// "key=value"s, the lines' counts, each package's dpkg status and version,
// the files left, apt's status, relay_chardev's command line.
struct Step {
    std::map<std::string, std::map<std::string, std::string>> units;
    std::map<std::string, std::string> lines;
    std::map<std::string, std::string> packages;
    std::vector<std::string> left;
    std::map<std::string, std::string> apt;
    std::string cmdline;

    std::string unit(const std::string &name, const std::string &key) const
    {
        const auto u = units.find(name);
        if (u == units.end())
            return "(no unit " + name + ")";
        const auto v = u->second.find(key);
        return v == u->second.end() ? "(none)" : v->second;
    }
};

std::map<std::string, std::string> pairs(const std::vector<std::string> &words)
{
    std::map<std::string, std::string> out;
    for (const std::string &w : words)
        if (const auto eq = w.find('='); eq != std::string::npos)
            out[w.substr(0, eq)] = w.substr(eq + 1);
    return out;
}

Step step_of(const std::vector<std::string> &section)
{
    Step step;
    for (const std::string &line : section) {
        std::istringstream in(line);
        std::vector<std::string> words;
        for (std::string w; in >> w;)
            words.push_back(w);
        if (words.empty())
            continue;
        if (words[0].starts_with("relay_"))
            step.units[words[0]] = pairs(words);
        else if (words[0] == "lines")
            step.lines = pairs(words);
        else if (words[0] == "package" && words.size() >= 2)
            step.packages[words[1]] = words.size() > 2 ? words[2] : "";
        else if (words[0] == "left" && words.size() == 2)
            step.left.push_back(words[1]);
        else if (words[0] == "apt" && words.size() == 3)
            step.apt[words[1]] = words[2];
        else if (words[0] == "cmdline")
            step.cmdline = line.substr(std::string("cmdline ").size());
    }
    return step;
}

// The report port: "@@name" heads each section; bytes before the first
// head (the UART's start-up junk) are dropped.
std::map<std::string, std::vector<std::string>> sections(const std::string &report)
{
    std::map<std::string, std::vector<std::string>> out;
    std::vector<std::string> *current = nullptr;
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (const auto at = line.find("@@"); at != std::string::npos) {
            current = &out[line.substr(at + 2)];
            continue;
        }
        if (current)
            current->push_back(line);
    }
    return out;
}

std::string joined(const std::vector<std::string> &items)
{
    std::string text;
    for (const std::string &item : items)
        text += (text.empty() ? "" : " ") + item;
    return text;
}

std::string field(const std::vector<std::string> &lines, const std::string &name)
{
    for (const std::string &line : lines)
        if (line.starts_with(name + "="))
            return line.substr(name.size() + 1);
    return "(none)";
}

std::set<std::string> binfmt_entries()
{
    std::set<std::string> names;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator("/proc/sys/fs/binfmt_misc", ec))
        names.insert(entry.path().filename().string());
    return names;
}

// The decoded levels of relay_bcm2835's eight pins from the board's reset
// ('-' while a pin is not an output), one state per change, until `until_us`.
std::vector<std::string> bcm2835_states(const std::vector<sim::TraceEvent> &events, std::int64_t until_us,
                                        std::int64_t &first_after_us)
{
    std::string now(8, '-');
    std::vector<std::string> states = {now};
    first_after_us = 0;
    for (const sim::TraceEvent &e : events) {
        const auto line = sim::line_of(e.file);
        const auto at = std::find(bcm2835_pins.begin(), bcm2835_pins.end(), line ? static_cast<unsigned>(*line) : 99U);
        if (at == bcm2835_pins.end())
            continue;
        if (e.time_us >= until_us) {
            if (first_after_us == 0)
                first_after_us = e.time_us;
            continue;
        }
        const auto i = static_cast<std::size_t>(at - bcm2835_pins.begin());
        if (e.file.ends_with("/function"))
            now[i] = e.data == "out" ? now[i] : '-';
        else if (e.file.ends_with("/value"))
            now[i] = e.data == "1" ? '1' : '0';
        if (now != states.back())
            states.push_back(now);
    }
    return states;
}

// What relay_bcm2835's set-up shows from reset: each pin in turn an output
// at its latch (0), then high; then the chase.
std::vector<std::string> bcm2835_expected(std::size_t count)
{
    std::vector<std::string> states = {std::string(8, '-')};
    for (std::size_t i = 0; i < 8; ++i) {
        std::string next = states.back();
        next[i] = '0';
        states.push_back(next);
        next[i] = '1';
        states.push_back(next);
    }
    const std::vector<std::string> chase = pitest::chase_states(count > states.size() ? count - states.size() + 1 : 1);
    states.insert(states.end(), chase.begin() + 1, chase.end());
    states.resize(count);
    return states;
}

// The Debian release of the board's root: Debian 12, and Debian 13, on
// which the Raspberry Pi's current system is based.
struct Release {
    const char *name;
    const char *suite;
};

void PrintTo(const Release &release, std::ostream *os) { *os << release.name << " (" << release.suite << ")"; }

class PackagedBoard : public testing::TestWithParam<Release> {};

TEST_P(PackagedBoard, InstallChaseUpgradeRemovePurgeReinstall)
{
    const std::string suite = GetParam().suite;
    const Clock::time_point test_start = Clock::now();
    if (geteuid() != 0)
        GTEST_SKIP() << "pi-packages: needs root (a Debian root of its own, made in user namespaces)";
    sim::TempDir work("pi-packages");
    const fs::path cache = pitest::cache_dir();
    std::optional<pitest::Prepared> ready;
    const fs::path debs = work.path() / "debs";
    fs::path boot_modules;
    fs::path modules;
    std::string made;
    std::set<std::string> binfmt_before;
    Clock::time_point root_start;
    try {
        ready = pitest::prepare(pitest::raspi3b(), cache, work.path());
        const std::string &v = ready->version;
        // The kernel's own modules that the initramfs needs for the card.
        boot_modules = cache / v / "boot-modules";
        std::vector<std::string> members;
        for (const char *m : {"drivers/mmc/host/bcm2835.ko", "drivers/mmc/host/sdhci.ko",
                              "drivers/mmc/host/sdhci-pltfm.ko", "drivers/mmc/host/sdhci-iproc.ko", "fs/ext4/ext4.ko",
                              "fs/jbd2/jbd2.ko", "fs/mbcache.ko", "lib/crc16.ko", "crypto/crc32c_generic.ko"})
            members.push_back("./lib/modules/" + v + "/kernel/" + m);
        kerneltest::cache_members(boot_modules, "linux-image-" + v + ":arm64", members);
        modules = pitest::build_modules(*ready, cache, RELAY_KERNEL_MODULE_SRC, work.path());

        // The packages, and the same at a higher version for the upgrade.
        fs::create_directories(debs / "1");
        fs::create_directories(debs / "2");
        fs::create_directories(work.path() / "repack");
        for (const fs::path deb : {RELAY_DEB_SYSFS, RELAY_DEB_BCM2835, RELAY_DEB_CHARDEV}) {
            fs::copy_file(deb, debs / "1" / deb.filename());
            repack(deb, debs / "2", work.path() / "repack");
        }

        // The root and the card; the machine's binfmt_misc must stay as it is.
        binfmt_before = binfmt_entries();
        root_start = Clock::now();
        made = kerneltest::host_command(
            {"env", "RELAY_PI_ROOT_SUITE=" + suite, "sh", RELAY_PI_BOARD_ROOT, work.path().string(), v,
             ready->vmlinuz.string(), ready->dtb.string(), ready->busybox.string(), boot_modules.string(),
             (modules / "memgpio.ko").string() + " " + ready->watchdog.string(), debs.string()},
            2400s);
    } catch (const kerneltest::Unavailable &e) {
        GTEST_SKIP() << "pi-packages: " << e.what();
    }
    const pitest::Prepared &prepared = *ready;
    const double root_s = seconds_since(root_start);
    EXPECT_EQ(binfmt_entries(), binfmt_before) << "the machine's binfmt_misc was changed";
    std::map<std::string, double> phases;
    const std::regex phase(R"(board-root: (.*) ([0-9.]+) s)");
    for (auto it = std::sregex_iterator(made.begin(), made.end(), phase); it != std::sregex_iterator(); ++it)
        phases[(*it)[1]] = std::stod((*it)[2]);
    ASSERT_TRUE(phases.count("base root made") || phases.count("base root cached")) << made;
    ASSERT_TRUE(phases.count("card made")) << made;
    EXPECT_NE(made.find("board-root: suite " + suite + "\n"), std::string::npos) << made;

    // The board, until the test's unit powers it off.
    const fs::path console = work.path() / "console.log";
    const fs::path report = work.path() / "report.log";
    const fs::path trace = work.path() / "qemu-trace.log";
    testsupport::ChildOptions qemu;
    // One TCG thread, as the board tier boots the 3B: on one host core as
    // fast as the default's four on two (bench/README.md).
    qemu.argv = {"qemu-system-aarch64",
                 "-M",
                 "raspi3b",
                 "-accel",
                 std::string(prepared.board->accel),
                 "-dtb",
                 prepared.dtb.string(),
                 "-kernel",
                 prepared.vmlinuz.string(),
                 "-initrd",
                 (work.path() / "initrd.cpio").string(),
                 "-append",
                 "console=ttyAMA0 quiet iomem=relaxed panic=-1",
                 "-drive",
                 "file=" + (work.path() / "sd.img").string() + ",if=sd,format=raw",
                 "-display",
                 "none",
                 "-no-reboot",
                 "-monitor",
                 "none",
                 "-serial",
                 "file:" + console.string(),
                 "-serial",
                 "file:" + report.string(),
                 "-trace",
                 "memory_region_ops_write",
                 "-msg",
                 "timestamp=on",
                 "-D",
                 trace.string()};
    const auto boot_started = std::chrono::system_clock::now();
    testsupport::Child board(qemu);
    // apt's five runs on the emulated board take most of it: about 9 min on
    // an idle core, over 20 min on 2 cores that two other loops share.
    const std::optional<int> status = board.wait(2400s);
    const std::string console_text = sim::read_file(console).value_or("");
    ASSERT_TRUE(status) << "the board did not power off in 2400 s; console:\n" << console_text;
    EXPECT_TRUE(testsupport::exited_with(*status, 0)) << board.stderr_text();
    EXPECT_NE(console_text.find("reboot: Power down"), std::string::npos) << console_text;

    auto report_of = sections(sim::read_file(report).value_or(""));
    ASSERT_TRUE(report_of.count("end")) << "the test's unit did not finish; console:\n" << console_text;
    const std::string apt_log = joined(report_of["apt"]);

    // Installed by apt with systemd running: nothing enabled, nothing
    // started, no line touched.
    {
        const Step installed = step_of(report_of["installed"]);
        EXPECT_EQ(installed.apt, (std::map<std::string, std::string>{{"install", "0"}})) << apt_log;
        for (const std::string unit : {"relay_sysfs", "relay_chardev", "relay_bcm2835"}) {
            EXPECT_EQ(installed.unit(unit, "active"), "inactive") << unit;
            EXPECT_EQ(installed.unit(unit, "enabled"), "disabled") << unit;
        }
        EXPECT_EQ(installed.lines,
                  (std::map<std::string, std::string>{{"processes", "0"}, {"exported", "0"}, {"held", "-"}}));
        for (const auto &[package, got] : installed.packages)
            EXPECT_EQ(got, "ii_1.0.0") << package;
        EXPECT_EQ(installed.packages.size(), 3U);
    }
    const auto &start = report_of.at("start");
    EXPECT_EQ(std::count(start.begin(), start.end(), "active"), 2) << joined(start);
    EXPECT_NE(std::find(start.begin(), start.end(), "memgpio"), start.end()) << "modules-load.d: " << joined(start);

    // relay_sysfs on memgpio, its levels read through the sysfs class: a
    // state of the chase (it may be under way when the unit looks), then
    // one line at a time, none skipped but where the sampler was away for
    // longer than the states it missed.
    {
        const pitest::ChaseVerdict chase = pitest::judge_chase(report_of["levels"], 1.0);
        std::string faults;
        for (const std::string &fault : chase.faults)
            faults += fault + "\n";
        EXPECT_TRUE(chase.ok()) << faults << "samples: " << joined(report_of["levels"]);
        EXPECT_GE(chase.steps, 6U) << "at least six 1 s steps in 12 s";
        for (const std::string &excused : chase.excused)
            std::printf("relay_sysfs's levels: %s\n", excused.c_str());
    }
    // Stopped by SIGINT: the program's own exit, status 0, its lines
    // unexported. relay_bcm2835 dies of its unit's stop signal, SIGTERM,
    // which systemd counts as a clean stop.
    const auto &sysfs_stop = report_of["stop relay_sysfs"];
    EXPECT_EQ(field(sysfs_stop, "Result"), "success");
    EXPECT_EQ(field(sysfs_stop, "ExecMainCode"), "1") << "CLD_EXITED";
    EXPECT_EQ(field(sysfs_stop, "ExecMainStatus"), "0");
    EXPECT_TRUE(report_of["exported"].empty()) << joined(report_of["exported"]);
    const auto &bcm_stop = report_of["stop relay_bcm2835"];
    EXPECT_EQ(field(bcm_stop, "Result"), "success");
    EXPECT_EQ(field(bcm_stop, "ExecMainCode"), "2") << "CLD_KILLED";
    EXPECT_EQ(field(bcm_stop, "ExecMainStatus"), "15");

    // The journal holds their console lines, in the programs' order.
    const std::regex line_of(R"(^\[ *([0-9.]+)\] \S+ relay_(sysfs|bcm2835)\[[0-9]+\]: (.*)$)");
    std::map<std::string, std::vector<std::string>> printed;
    double sysfs_first_step = -1;
    for (const std::string unit : {"relay_sysfs", "relay_bcm2835"})
        for (const std::string &line : report_of["journal " + unit]) {
            std::smatch m;
            if (!std::regex_match(line, m, line_of) || m[3].str().empty())
                continue;
            printed[unit].push_back(m[3]);
            if (unit == "relay_sysfs" && sysfs_first_step < 0 && m[3] == "Write 149 = 0")
                sysfs_first_step = std::stod(m[1]);
        }
    ASSERT_GE(printed["relay_sysfs"].size(), 3U) << joined(report_of["journal relay_sysfs"]);
    EXPECT_EQ(printed["relay_sysfs"].front(), "GPIO config");
    EXPECT_EQ(printed["relay_sysfs"].back(), "Handler:exit...");
    for (std::size_t i = 1; i + 1 < printed["relay_sysfs"].size(); ++i) {
        const std::size_t step = i - 1;
        const std::string want =
            "Write " + std::to_string(sysfs_lines[step % 8]) + " = " + (step / 8 % 2 == 0 ? "0" : "1");
        ASSERT_EQ(printed["relay_sysfs"][i], want) << "line " << i;
    }
    EXPECT_EQ(printed["relay_bcm2835"], std::vector<std::string>{"bcm2835 init success"});

    // relay_bcm2835 through /dev/mem on the board's own GPIO block: every
    // level of its eight pins from reset, and nothing after its stop.
    const std::string trace_log = sim::read_file(trace).value_or("");
    const std::vector<pitest::RegisterWrite> writes = pitest::gpio_writes(trace_log);
    std::int64_t stopped_us = 0;
    std::int64_t again_us = 0; // started again, for the rest of the life
    const std::vector<pitest::PortLine> port = pitest::port_lines(trace_log);
    for (const pitest::PortLine &line : port) {
        if (line.text.ends_with("@@stopped"))
            stopped_us = line.time_us;
        if (line.text.ends_with("@@again"))
            again_us = line.time_us;
    }
    ASSERT_NE(stopped_us, 0) << "no @@stopped in qemu's trace of the report port";
    ASSERT_GT(again_us, stopped_us) << "no @@again after @@stopped in qemu's trace of the report port";
    std::int64_t after_us = 0;
    const std::vector<std::string> states = bcm2835_states(pitest::board_events(writes), stopped_us, after_us);
    EXPECT_GE(states.size(), 17U + 20U) << "set-up and at least 20 chase steps";
    EXPECT_EQ(states, bcm2835_expected(states.size()));
    EXPECT_TRUE(after_us == 0 || after_us > again_us) << "a relay pin changed after relay_bcm2835 was stopped";

    // Its chase writes (GPSET0/GPCLR0 of one relay pin) 500 ms apart.
    std::vector<std::int64_t> steps;
    for (const pitest::RegisterWrite &w : writes)
        if ((w.offset == 0x1c || w.offset == 0x28) && w.time_us < stopped_us &&
            std::any_of(bcm2835_pins.begin(), bcm2835_pins.end(), [&](unsigned pin) { return w.value == 1U << pin; }))
            steps.push_back(w.time_us);
    ASSERT_GT(steps.size(), 10U);
    steps.erase(steps.begin(), steps.begin() + 8); // the set-up's SETs
    std::vector<double> intervals;
    for (std::size_t i = 1; i < steps.size(); ++i)
        intervals.push_back(static_cast<double>(steps[i] - steps[i - 1]) / 1000.0);
    std::sort(intervals.begin(), intervals.end());
    const double median = intervals[intervals.size() / 2];
    EXPECT_NEAR(median, 500.0, 10.0);

    // The GPIO driver loaded only after relay_sysfs and relay_chardev were
    // started: each waits for its chip, and both chase once it is there.
    {
        const auto &late = report_of["late"];
        ASSERT_NE(std::find(late.begin(), late.end(), "rmmod 0"), late.end()) << joined(late);
        Step unloaded = step_of(late);
        EXPECT_EQ(unloaded.lines["exported"], "0") << "memgpio still there: " << joined(late);
        const Step loaded = step_of(report_of["late loaded"]);
        for (const std::string unit : {"relay_sysfs", "relay_chardev"})
            EXPECT_EQ(loaded.unit(unit, "active"), "active") << unit << " after its chip came: " << joined(late);
        EXPECT_EQ(loaded.lines,
                  (std::map<std::string, std::string>{
                      {"processes", "2"}, {"exported", "8"}, {"held", "gpio-100,gpio-101,gpio-102,gpio-103"}}));
    }

    // The rest of the life, all three running through it.
    const std::string chardev_cmdline =
        "/usr/bin/relay_chardev --quiet --lines memgpio:100,memgpio:101,memgpio:102,memgpio:103 --step-ms 250 ";
    const std::map<std::string, std::string> all_running = {
        {"processes", "3"}, {"exported", "8"}, {"held", "gpio-100,gpio-101,gpio-102,gpio-103"}};
    const std::map<std::string, std::string> nothing = {{"processes", "0"}, {"exported", "0"}, {"held", "-"}};
    const Step enabled = step_of(report_of["enabled"]);
    for (const std::string unit : {"relay_sysfs", "relay_chardev", "relay_bcm2835"}) {
        EXPECT_EQ(enabled.unit(unit, "active"), "active") << unit;
        EXPECT_EQ(enabled.unit(unit, "enabled"), "enabled") << unit;
    }
    EXPECT_EQ(enabled.lines, all_running) << "relay_chardev on the conffile's lines";
    EXPECT_EQ(enabled.cmdline, chardev_cmdline);

    // Upgraded while all run: each restarted on the new files, its lines
    // held again by the new process alone; the administrator's settings kept.
    const Step upgraded = step_of(report_of["upgraded"]);
    EXPECT_EQ(upgraded.apt, (std::map<std::string, std::string>{{"install", "0"}})) << apt_log;
    for (const auto &[package, got] : upgraded.packages)
        EXPECT_EQ(got, std::string("ii_") + upgrade_version) << package;
    for (const std::string program : {"relay_sysfs", "relay_chardev", "relay_bcm2835"}) {
        EXPECT_EQ(upgraded.unit(program, "active"), "active") << program;
        EXPECT_NE(upgraded.unit(program, "pid"), enabled.unit(program, "pid")) << program << " not restarted";
        EXPECT_EQ(upgraded.unit(program, "exe"), "/usr/bin/" + program) << "the old binary still runs";
    }
    EXPECT_EQ(upgraded.lines, all_running);
    EXPECT_EQ(upgraded.cmdline, chardev_cmdline) << "the conffile did not survive the upgrade";

    // Removed while all run: stopped, lines released, no program left;
    // only the conffile and dpkg's own record of it stay.
    const Step removed = step_of(report_of["removed"]);
    EXPECT_EQ(removed.apt, (std::map<std::string, std::string>{{"remove", "0"}})) << apt_log;
    for (const std::string unit : {"relay_sysfs", "relay_chardev", "relay_bcm2835"})
        EXPECT_NE(removed.unit(unit, "active"), "active") << unit;
    EXPECT_EQ(removed.lines, nothing);
    for (const auto &[package, got] : removed.packages)
        EXPECT_EQ(got, std::string("rc_") + upgrade_version) << package;
    EXPECT_NE(std::find(removed.left.begin(), removed.left.end(), "/etc/default/relay-chardev"), removed.left.end());
    for (const std::string &file : removed.left)
        EXPECT_FALSE(file.starts_with("/usr/") || file.starts_with("/lib/")) << file;

    // Purged: no file, link or state of the packages or their scripts.
    const Step purged = step_of(report_of["purged"]);
    EXPECT_EQ(purged.apt, (std::map<std::string, std::string>{{"purge", "0"}})) << apt_log;
    EXPECT_EQ(purged.left, std::vector<std::string>{});
    for (const auto &[package, got] : purged.packages)
        EXPECT_EQ(got, "") << package;
    EXPECT_EQ(purged.lines, nothing);

    // Installed again: as new, disabled and stopped; it starts and chases.
    const Step reinstalled = step_of(report_of["reinstalled"]);
    EXPECT_EQ(reinstalled.apt, (std::map<std::string, std::string>{{"install", "0"}})) << apt_log;
    for (const std::string unit : {"relay_sysfs", "relay_chardev", "relay_bcm2835"}) {
        EXPECT_EQ(reinstalled.unit(unit, "active"), "inactive") << unit;
        EXPECT_EQ(reinstalled.unit(unit, "enabled"), "disabled") << unit;
    }
    EXPECT_EQ(reinstalled.lines, nothing);
    const Step restarted = step_of(report_of["started"]);
    EXPECT_EQ(restarted.unit("relay_sysfs", "active"), "active");
    EXPECT_EQ(restarted.lines,
              (std::map<std::string, std::string>{{"processes", "1"}, {"exported", "8"}, {"held", "-"}}));

    // Killed by SIGKILL: its lines released all the same, by its unit.
    const auto &killed = report_of["killed"];
    EXPECT_EQ(field(killed, "Result"), "signal") << joined(killed);
    EXPECT_EQ(field(killed, "ExecMainCode"), "2") << "CLD_KILLED";
    EXPECT_EQ(field(killed, "ExecMainStatus"), "9");
    EXPECT_EQ(std::count_if(killed.begin(), killed.end(), [](const std::string &l) { return l.starts_with("gpio"); }),
              0)
        << "left exported after SIGKILL: " << joined(killed);

    // Every relay_sysfs run of the boot (the chase, the late chip's,
    // enabled, after the upgrade) but the killed one after the reinstall
    // ended by SIGINT in its own clean-up, so its lines were unexported:
    // the upgrade's and the removal's stops too.
    {
        const std::regex message(R"(^\[ *[0-9.]+\] \S+ relay_sysfs\[([0-9]+)\]: (.*)$)");
        std::vector<std::string> order;
        std::map<std::string, std::vector<std::string>> said;
        for (const std::string &line : report_of["runs relay_sysfs"]) {
            std::smatch m;
            if (!std::regex_match(line, m, message) || m[2].str().empty())
                continue;
            if (!said.count(m[1]))
                order.push_back(m[1]);
            said[m[1]].push_back(m[2]);
        }
        EXPECT_EQ(order.size(), 5U) << joined(report_of["runs relay_sysfs"]);
        for (const std::string &pid : order) {
            EXPECT_EQ(said[pid].front(), "GPIO config") << "pid " << pid;
            if (pid == order.back())
                EXPECT_TRUE(said[pid].back().starts_with("Write ")) << "pid " << pid << " was killed";
            else
                EXPECT_EQ(said[pid].back(), "Handler:exit...") << "pid " << pid;
        }
    }

    const auto started_us =
        std::chrono::duration_cast<std::chrono::microseconds>(boot_started.time_since_epoch()).count();
    const double bcm_first_step = static_cast<double>(steps.front() - started_us) / 1e6;
    const double total = seconds_since(test_start);
    const double root_phase = phases.count("base root made") ? phases["base root made"] : phases["base root cached"];
    const std::smatch maker = [&] {
        std::smatch m;
        std::regex_search(made, m, std::regex("board-root: maker (\\w+)"));
        return m;
    }();
    char installed[64] = "installed at the board's first boot";
    if (phases.count("test files installed"))
        std::snprintf(installed, sizeof installed, "installed %.1f s", phases["test files installed"]);
    std::printf("root (%s): %s %.1f s, test files %s, card made %.1f s (board-root %.1f s)\n",
                maker.empty() ? "?" : maker[1].str().c_str(), phases.count("base root made") ? "made" : "cached",
                root_phase, installed, phases["card made"], root_s);
    std::printf(
        "boot: relay_bcm2835's first chase step %.1f s after qemu started; relay_sysfs's at %.1f s of the "
        "board's uptime; step median %.3f ms over %zu\n",
        bcm_first_step, sysfs_first_step, median, intervals.size());
    // Where the board's time went: each step's start after qemu's.
    std::string marks;
    for (const pitest::PortLine &line : port)
        if (const auto at = line.text.find("@@"); at != std::string::npos) {
            char mark[96];
            std::snprintf(mark, sizeof mark, " %s %.0f s,", line.text.substr(at + 2).c_str(),
                          static_cast<double>(line.time_us - started_us) / 1e6);
            marks += mark;
        }
    std::printf("steps:%s\n", marks.c_str());
    std::printf("whole test %.1f s\n", total);
    ::testing::Test::RecordProperty("root_s", std::to_string(root_phase));
    ::testing::Test::RecordProperty("boot_to_first_step_s", std::to_string(bcm_first_step));
    ::testing::Test::RecordProperty("total_s", std::to_string(total));
}

INSTANTIATE_TEST_SUITE_P(Releases, PackagedBoard,
                         testing::Values(Release{"debian12", "bookworm"}, Release{"debian13", "trixie"}),
                         [](const testing::TestParamInfo<Release> &param) { return std::string(param.param.name); });

} // namespace
