// SPDX-License-Identifier: GPL-3.0-or-later
// For GoogleTest tests that need the simulated class: call
// SYSFS_SIM_REQUIRE() first in the test body (or derive from
// sim::sysfs::testing::SimTest). It enters a private mount namespace once
// per process and skips the test, with the reason, when that or FUSE is not
// possible here.
#pragma once

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "sysfs_sim.h"

namespace sim::sysfs::testing {

// Nothing when the simulator can be mounted; otherwise why not.
std::optional<std::string> unavailable();

class SimTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const auto reason = unavailable())
            GTEST_SKIP() << *reason;
    }
};

} // namespace sim::sysfs::testing

#define SYSFS_SIM_REQUIRE()                                                                                            \
    do {                                                                                                               \
        if (const auto sysfs_sim_reason_ = ::sim::sysfs::testing::unavailable())                                       \
            GTEST_SKIP() << *sysfs_sim_reason_;                                                                        \
    } while (false)
