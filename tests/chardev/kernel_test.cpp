// SPDX-License-Identifier: GPL-3.0-or-later
// relay_chardev on a real kernel's GPIO character device: Debian's amd64
// kernel under qemu with memgpio.ko (tests/kernel's guest), one boot for
// every scenario of chardev_scenarios, each against a chip loaded afresh.
// The scenarios check in the guest; here each one's verdict and log.
#include "guest.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "posix.h"

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::array<std::string_view, 5> Scenarios = {"defaults", "lines", "busy", "sigkill", "errors"};

using kerneltest::cache_dir;

const kerneltest::TierRun &kernel_run()
{
    static const kerneltest::TierRun result = kerneltest::run_tier("chardev-kernel", [](const fs::path &work) {
        const kerneltest::Kernel kernel =
            kerneltest::prepare_kernel(kerneltest::kernel_line(), cache_dir(), RELAY_KERNEL_MODULE_SRC, work);
        kerneltest::BootPlan plan;
        plan.programs = {{RELAY_CHARDEV_BIN, "relay_chardev", {}}, {CHARDEV_SCENARIOS_BIN, "chardev_scenarios", {}}};
        plan.work = work;
        plan.timeout = 280s;
        for (const std::string_view name : Scenarios)
            plan.runs.push_back({std::string(name), {"/bin/chardev_scenarios", "--memgpio", std::string(name)}});
        return kerneltest::boot(kernel, plan);
    });
    return result;
}

class ChardevOnKernel : public testing::TestWithParam<std::string_view> {};

TEST_P(ChardevOnKernel, Scenario)
{
    const kerneltest::TierRun &run = kernel_run();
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
    // The pacing figures, for a run that passed too.
    std::istringstream lines(out.out);
    for (std::string line; std::getline(lines, line);)
        if (line.find(" pacing") != std::string::npos)
            std::printf("%s: %s\n", std::string(GetParam()).c_str(), line.c_str());
}

INSTANTIATE_TEST_SUITE_P(Guest, ChardevOnKernel, testing::ValuesIn(Scenarios),
                         [](const testing::TestParamInfo<std::string_view> &param) {
                             return std::string(param.param);
                         });

} // namespace
