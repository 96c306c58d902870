// SPDX-License-Identifier: GPL-3.0-or-later
// The same scenarios on the real kernel (booted once under qemu, see
// guest.h) and on the simulated class: each report must meet the same
// expectations, and the two reports must agree entry by entry. Where they
// disagree the kernel is right.
#include "under_test.h"
#include "board.h"
#include "guest.h"
#include "report.h"
#include "sim_probes.h"

#include "child_process.h"
#include "relay_tables.h"
#include "sysfs_sim.h"
#include "sysfs_testing.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kerneltest::Report;

std::string relay_bin() { return testsupport::program_under_test("RELAY_SYSFS_BIN", RELAY_SYSFS_DEFAULT_BIN); }

using testsupport::emulator;

struct Scenario {
    std::string_view name;
    std::array<std::string_view, 2> args; // after the driver's name; empty ones dropped
};

// Everything the guest runs, in one boot.
constexpr std::array scenarios = {
    Scenario{"relay", {"relay", "/bin/relay_sysfs"}},
    Scenario{"module", {"module", ""}},
    Scenario{"probes", {"probes", ""}},
};

using kerneltest::cache_dir;

std::vector<kerneltest::GuestRun> guest_runs()
{
    std::vector<kerneltest::GuestRun> runs;
    for (const Scenario &scenario : scenarios) {
        kerneltest::GuestRun guest{std::string(scenario.name), {"/bin/sysfs_scenarios"}};
        for (const std::string_view arg : scenario.args)
            if (!arg.empty())
                guest.argv.emplace_back(arg);
        runs.push_back(guest);
    }
    return runs;
}

std::string required_env(const char *name)
{
    const char *value = std::getenv(name);
    if (!value || !*value)
        throw std::runtime_error(std::string(name) + " is not set");
    return value;
}

// The scenarios on an emulated board (tests/pi): the board's kernel with
// memgpio.ko built for it, and the driver and the program of its
// architecture, run natively there.
kerneltest::BootResult boot_board(const std::string &name, const fs::path &work)
{
    const pitest::Board &board = pitest::board_named(name);
    const fs::path cache = cache_dir();
    const char *line = std::getenv("RELAY_KERNEL_LINE");
    const pitest::Prepared prepared = pitest::prepare(board, pitest::kernel_line_named(line ? line : ""), cache, work);
    const fs::path modules = pitest::build_modules(prepared, cache, RELAY_KERNEL_MODULE_SRC, work);
    pitest::MachineOptions options;
    options.files = {{modules / "memgpio.ko", "/memgpio.ko"}};
    kerneltest::BootPlan plan;
    plan.programs = {{required_env("RELAY_BOARD_SCENARIOS_BIN"), "sysfs_scenarios", ""},
                     {required_env("RELAY_BOARD_SYSFS_BIN"), "relay_sysfs", ""}};
    plan.runs = guest_runs();
    plan.work = work;
    plan.timeout = 240s;
    plan.run_setup = "insmod /memgpio.ko base=0 ngpio=256";
    plan.run_teardown = "rmmod memgpio";
    return kerneltest::boot(pitest::machine(prepared, options), plan);
}

// One boot for the whole process, on first use.
const kerneltest::TierRun &kernel_run()
{
    static const kerneltest::TierRun result = [] {
        if (!emulator().empty()) {
            kerneltest::TierRun run;
            run.skip = "the guest runs no emulated program (RELAY_EMULATOR is set)";
            return run;
        }
        return kerneltest::run_tier("kernel-tier", [](const fs::path &work) {
            if (const char *board = std::getenv("RELAY_KERNEL_BOARD"); board && *board)
                return boot_board(board, work);
            const kerneltest::Kernel kernel =
                kerneltest::prepare_kernel(kerneltest::kernel_line(), cache_dir(), RELAY_KERNEL_MODULE_SRC, work);
            kerneltest::BootPlan plan;
            plan.programs = {{SYSFS_SCENARIOS_BIN, "sysfs_scenarios", ""}, {relay_bin(), "relay_sysfs", ""}};
            plan.work = work;
            plan.timeout = 200s;
            plan.runs = guest_runs();
            return kerneltest::boot(kernel, plan);
        });
    }();
    return result;
}

const Scenario &scenario(const std::string &name)
{
    for (const Scenario &s : scenarios)
        if (s.name == name)
            return s;
    throw std::invalid_argument("no scenario " + name);
}

// A backend's report of one scenario, or why the backend cannot run here.
// Failures are recorded in the current test as they are found.
struct Outcome {
    std::optional<Report> report;
    std::optional<std::string> skip;
};

Outcome on_kernel(const std::string &name)
{
    const kerneltest::TierRun &run = kernel_run();
    if (run.skip)
        return {std::nullopt, "kernel tier: " + *run.skip};
    if (run.error) {
        ADD_FAILURE() << *run.error;
        return {};
    }
    const auto found = run.boot.runs.find(name);
    if (found == run.boot.runs.end()) {
        ADD_FAILURE() << "the guest reported nothing for " << name;
        return {};
    }
    EXPECT_EQ(found->second.status, 0) << "in the guest: " << found->second.err;
    return {kerneltest::parse(found->second.out), std::nullopt};
}

// The same scenario on the host, the class served by the simulator (a
// chip of 256 lines at base 0, like the guest's).
Outcome on_simulator(const std::string &name)
{
    if (const auto reason = sim::sysfs::testing::unavailable())
        return {std::nullopt, "simulator: " + *reason};
    sim::sysfs::Simulator simulator;
    std::vector<std::string> argv = {SYSFS_SCENARIOS_BIN};
    for (const std::string_view arg : scenario(name).args) {
        if (arg == "/bin/relay_sysfs") {
            const auto &prefix = emulator();
            argv.insert(argv.end(), prefix.begin(), prefix.end());
            argv.push_back(relay_bin());
        } else if (!arg.empty()) {
            argv.emplace_back(arg);
        }
    }
    testsupport::ChildOptions options;
    options.argv = argv;
    testsupport::Child driver(options);
    const auto status = driver.wait(60s);
    if (!status || !testsupport::exited_with(*status, 0)) {
        ADD_FAILURE() << "driver on the simulator " << (status ? "failed" : "hung") << ": " << driver.stderr_text();
        return {};
    }
    return {kerneltest::parse(driver.stdout_text()), std::nullopt};
}

bool compared(const std::string &key)
{
    // Times differ by nature; the debug table exists only in the kernel.
    return !key.starts_with("kernel ") && key.find("(ms)") == std::string::npos;
}

// Every entry of both reports, in the kernel's order: a difference names
// the key (scenario step, file and bytes) and both values.
void expect_same(const Report &kernel, const Report &simulated)
{
    std::ostringstream differences;
    for (const auto &[key, value] : kernel) {
        if (!compared(key))
            continue;
        const auto other = kerneltest::find(simulated, key);
        if (!other)
            differences << "  " << key << ": kernel \"" << kerneltest::escape(value) << "\", simulator has no entry\n";
        else if (*other != value)
            differences << "  " << key << ": kernel \"" << kerneltest::escape(value) << "\", simulator \""
                        << kerneltest::escape(*other) << "\"\n";
    }
    for (const auto &[key, value] : simulated)
        if (compared(key) && !kerneltest::find(kernel, key))
            differences << "  " << key << ": simulator \"" << kerneltest::escape(value) << "\", kernel has no entry\n";
    EXPECT_TRUE(differences.str().empty()) << "the simulator disagrees with the kernel:\n" << differences.str();
}

std::string value(const Report &report, const std::string &key)
{
    const auto found = kerneltest::find(report, key);
    return found ? *found : "(missing)";
}

long long millis(const Report &report, const std::string &key)
{
    const auto found = kerneltest::find(report, key);
    try {
        return found ? std::stoll(*found) : -1;
    } catch (const std::logic_error &) {
        return -1;
    }
}

// Checks `check` on each backend's report, then the two against each other.
// A backend that cannot run here skips the test once the other is checked.
template <typename Check> void differential(const std::string &name, Check check)
{
    const Outcome kernel = on_kernel(name);
    const Outcome simulated = on_simulator(name);
    if (kernel.report) {
        SCOPED_TRACE("on the kernel");
        check(*kernel.report);
    }
    if (simulated.report) {
        SCOPED_TRACE("on the simulator");
        check(*simulated.report);
    }
    if (kernel.report && simulated.report)
        expect_same(*kernel.report, *simulated.report);
    if (kernel.skip || simulated.skip)
        GTEST_SKIP() << kernel.skip.value_or("") << (kernel.skip && simulated.skip ? "; " : "")
                     << simulated.skip.value_or("");
}

constexpr const auto &relay_lines = sim::sysfs_relay;

void check_relay(const Report &report)
{
    EXPECT_EQ(value(report, "pre-export 38"), "ok");
    EXPECT_EQ(value(report, "console"),
              "GPIO config\r\n"
              "Write 149 = 0\r\n"
              "Write 200 = 0\r\n"
              "Write 38 = 0\r\n"
              "\r\nHandler:exit...\r\n");
    EXPECT_EQ(value(report, "status"), "exit 0");
    // Three writes, a second apart, and the set-up before them.
    const long long third = millis(report, "third low write (ms)");
    EXPECT_GE(third, 1500);
    EXPECT_LE(third, 10000);
    // The interrupt, waiting when the chaser is continued, cuts the pause
    // short, and the clean-up itself takes milliseconds.
    const long long exit_ms = millis(report, "sigint to exit (ms)");
    EXPECT_GE(exit_ms, 0);
    EXPECT_LT(exit_ms, 600);
    for (std::size_t i = 0; i < relay_lines.size(); ++i) {
        const std::string line = std::to_string(relay_lines[i]);
        EXPECT_EQ(value(report, "during " + line), i < 3 ? "out\n0\n" : "out\n1\n") << "line " << line;
        EXPECT_EQ(value(report, "after " + line), "unexported") << "line " << line;
    }
}

TEST(Differential, RelayChaseInterruptedInAPauseWithOneLineExportedBefore) { differential("relay", check_relay); }

// The chip's own view agrees with the files: the chaser's lines are
// requested through the class and driven as the files say, and every one
// is free again after the clean-up.
TEST(Kernel, ChipHoldsWhatTheClassShows)
{
    const Outcome outcome = on_kernel("relay");
    if (outcome.skip)
        GTEST_SKIP() << *outcome.skip;
    if (!outcome.report)
        return;
    const Report *kernel = &*outcome.report;
    for (std::size_t i = 0; i < relay_lines.size(); ++i) {
        const std::string line = std::to_string(relay_lines[i]);
        const std::string during = value(*kernel, "kernel during " + line);
        EXPECT_NE(during.find("|sysfs"), std::string::npos) << during;
        EXPECT_TRUE(during.ends_with(i < 3 ? " out lo" : " out hi")) << during;
        EXPECT_EQ(value(*kernel, "kernel after " + line), "absent");
    }
}

struct ModuleStep {
    const char *key;
    const char *result;
    const char *state;
    const char *read;
};

// Results as the program relies on them: a refused export or unexport is
// still 0 when the line ends up as wanted, -1 otherwise.
constexpr std::array module_steps = {
    ModuleStep{"01 export 149 (free)", "0", "in\n0\n", "0"},
    ModuleStep{"02 export 149 (exported)", "0", "in\n0\n", "0"},
    ModuleStep{"03 export 300 (no such line)", "-1", "unexported", "-1"},
    ModuleStep{"04 export 1000 (no such line)", "-1", "unexported", "-1"},
    ModuleStep{"05 direction 149 in", "0", "in\n0\n", "0"},
    ModuleStep{"06 write 149 1 (input)", "-1", "in\n0\n", "0"},
    ModuleStep{"07 direction 149 out", "0", "out\n0\n", "0"},
    ModuleStep{"08 write 149 1", "0", "out\n1\n", "1"},
    ModuleStep{"09 write 149 0", "0", "out\n0\n", "0"},
    ModuleStep{"10 write 149 1 again", "0", "out\n1\n", "1"},
    ModuleStep{"11 unexport 149 (exported)", "0", "unexported", "-1"},
    ModuleStep{"12 unexport 149 (unexported)", "0", "unexported", "-1"},
    ModuleStep{"13 unexport 300 (no such line)", "0", "unexported", "-1"},
    ModuleStep{"14 direction 149 out (unexported)", "-1", "unexported", "-1"},
    ModuleStep{"15 write 149 1 (unexported)", "-1", "unexported", "-1"},
};

void check_module(const Report &report)
{
    for (const ModuleStep &step : module_steps) {
        const std::string key = step.key;
        EXPECT_EQ(value(report, key + ": result"), step.result) << key;
        EXPECT_EQ(value(report, key + ": state"), step.state) << key;
        EXPECT_EQ(value(report, key + ": read"), step.read) << key;
    }
}

TEST(Differential, ModuleOperationsAndTheirResults) { differential("module", check_module); }

std::string errno_name(int error)
{
    const char *name = strerrorname_np(error);
    return name ? name : std::to_string(error);
}

// The probe table's own expectations, on each backend.
void check_probes(const Report &report)
{
    for (const auto &probe : sysfs_probes::probes()) {
        const std::string name(probe.name);
        int n = 0;
        for (const auto &step : probe.steps) {
            const std::string key = name + " step " + std::to_string(++n) + " " + std::string(step.file) + " \"" +
                                    kerneltest::escape(step.data) + "\"";
            EXPECT_EQ(value(report, key), step.error == 0 ? "ok" : errno_name(step.error)) << key;
        }
        for (const auto &check : probe.checks) {
            const std::string key = name + " check " + std::string(check.file);
            EXPECT_EQ(value(report, key), check.text ? std::string(*check.text) : "missing") << key;
        }
        for (const int line : probe.cleanup)
            EXPECT_EQ(value(report, name + " cleanup " + std::to_string(line)), "ok") << name;
    }
    EXPECT_EQ(value(report, "read export: open"), "EACCES");
    EXPECT_EQ(value(report, "read gpio26/value by single bytes"), "[0][\n][eof]");
}

TEST(Differential, ProbesOfTheClassFiles) { differential("probes", check_probes); }

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Before any thread starts: the simulator needs this process in a
    // private mount namespace, and entering one takes a single thread.
    (void)sim::sysfs::testing::unavailable();
    return RUN_ALL_TESTS();
}
