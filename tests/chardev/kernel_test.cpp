// SPDX-License-Identifier: GPL-3.0-or-later
// relay_chardev on a real kernel's GPIO character device: Debian's amd64
// kernel under qemu with memgpio.ko (tests/kernel's guest), one boot for
// every scenario of chardev_scenarios, each against a chip loaded afresh.
// The scenarios check in the guest; here each one's verdict and log.
#include "guest.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "posix.h"

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::array<std::string_view, 5> Scenarios = {"defaults", "lines", "busy", "sigkill", "errors"};

fs::path cache_dir()
{
    if (const char *dir = std::getenv("RELAY_KERNEL_CACHE"); dir && *dir)
        return dir;
    return geteuid() == 0 ? fs::path("/var/cache/relay-kernel") : fs::path(RELAY_KERNEL_DEFAULT_CACHE);
}

struct KernelRun {
    std::optional<std::string> skip;
    std::optional<std::string> error;
    kerneltest::BootResult boot;
};

const KernelRun &kernel_run()
{
    static const KernelRun result = [] {
        KernelRun run;
        try {
            const sim::TempDir work("chardev-kernel");
            const kerneltest::Kernel kernel =
                kerneltest::prepare_kernel(cache_dir(), RELAY_KERNEL_MODULE_SRC, work.path());
            kerneltest::BootPlan plan;
            plan.programs = {{RELAY_CHARDEV_BIN, "relay_chardev", {}}, {CHARDEV_SCENARIOS_BIN, "chardev_scenarios", {}}};
            plan.work = work.path();
            plan.timeout = 280s;
            for (const std::string_view name : Scenarios)
                plan.runs.push_back({std::string(name), {"/bin/chardev_scenarios", "--memgpio", std::string(name)}});
            run.boot = kerneltest::boot(kernel, plan);
            if (!run.boot.finished)
                run.error = "the guest stopped before its last run; console:\n" + run.boot.console;
        } catch (const kerneltest::Unavailable &e) {
            run.skip = e.what();
        } catch (const std::exception &e) {
            run.error = e.what();
        }
        return run;
    }();
    return result;
}

class ChardevOnKernel : public testing::TestWithParam<std::string_view> {};

TEST_P(ChardevOnKernel, Scenario)
{
    const KernelRun &run = kernel_run();
    if (run.skip)
        GTEST_SKIP() << "kernel tier: " << *run.skip;
    ASSERT_FALSE(run.error) << *run.error;
    const auto found = run.boot.runs.find(std::string(GetParam()));
    ASSERT_NE(found, run.boot.runs.end()) << "the guest reported nothing for " << GetParam();
    const kerneltest::RunOutput &out = found->second;
    // Each check prints a line; a scenario that checked nothing is a fault.
    EXPECT_NE(out.out.find("ok "), std::string::npos) << out.out << out.err;
    EXPECT_EQ(out.out.find("FAIL "), std::string::npos) << out.out << out.err;
    EXPECT_EQ(out.status, 0) << out.out << out.err;
}

INSTANTIATE_TEST_SUITE_P(Guest, ChardevOnKernel, testing::ValuesIn(Scenarios),
                         [](const testing::TestParamInfo<std::string_view> &param) { return std::string(param.param); });

} // namespace
