// SPDX-License-Identifier: GPL-3.0-or-later
// The programs' systemd units as they are in the tree: hardened (systemd's
// own exposure rating), yet still granting what each program needs, and
// pointing at the manual page.
#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "posix.h"
#include "tools.h"

namespace {

namespace fs = std::filesystem;

// Checks each program's unit file in the source tree, without installing or starting it. A case
// pairs a program with the exact lines its unit must hold; the test looks for these, for the
// manual page, and then lets systemd-analyze rate the unit's exposure. The two sides pull against
// each other: tightening a unit must not drop a needed line, and granting more must not push the
// rating over the limit.
struct UnitCase {
    const char *program;
    std::vector<std::string> needs; // lines the program cannot run without
};

// GoogleTest finds this by argument-dependent lookup and prints the program's name in place of the
// struct's bytes.
void PrintTo(const UnitCase &c, std::ostream *os) { *os << c.program; }

class Unit : public testing::TestWithParam<UnitCase> {};

TEST_P(Unit, HardenedToWhatTheProgramNeeds)
{
    const UnitCase &c = GetParam();
    const fs::path unit = fs::path(RELAY_SOURCE_DIR) / "packaging" / (std::string(c.program) + ".service");
    const auto text = sim::read_file(unit);
    ASSERT_TRUE(text) << unit;
    const auto settings = packaging::lines(*text);
    // Compares whole lines, so "CapabilityBoundingSet=" matches only the empty setting and not one
    // that goes on to list a capability.
    const auto has = [&](const std::string &line) { return std::ranges::find(settings, line) != settings.end(); };

    EXPECT_TRUE(has("Documentation=man:" + std::string(c.program) + "(1)")) << *text;
    EXPECT_TRUE(fs::exists(fs::path(RELAY_SOURCE_DIR) / "packaging" / (std::string(c.program) + ".1")));
    for (const std::string &line : c.needs)
        EXPECT_TRUE(has(line)) << "missing: " << line;

    // Offline mode rates the file itself instead of a loaded unit. The exit status is not looked
    // at: the overall line must be found in the output.
    const auto rating = packaging::run({"systemd-analyze", "security", "--offline=yes", "--no-pager", unit.string()});
    std::smatch level;
    const std::regex overall(R"(Overall exposure level for \S+: ([0-9]+\.[0-9]))");
    ASSERT_TRUE(std::regex_search(rating.out, level, overall)) << rating.out << rating.err;
    // A lower number means less exposure: 4.0 still passes, 4.1 fails.
    EXPECT_LE(std::stod(level[1]), 4.0) << rating.out;
}

INSTANTIATE_TEST_SUITE_P(Programs, Unit,
                         testing::Values(UnitCase{"relay_sysfs",
                                                  {"ReadWritePaths=-/sys/class/gpio -/sys/devices", "KillSignal=SIGINT",
                                                   "CapabilityBoundingSet=", "PrivateMounts=yes"}},
                                         UnitCase{"relay_bcm2835",
                                                  {"DeviceAllow=/dev/gpiomem rw", "DeviceAllow=/dev/mem rw",
                                                   "CapabilityBoundingSet=CAP_SYS_RAWIO", "PrivateMounts=yes"}},
                                         UnitCase{"relay_chardev",
                                                  {"DeviceAllow=char-gpiochip rw", "KillSignal=SIGINT",
                                                   "CapabilityBoundingSet=", "PrivateMounts=yes",
                                                   "EnvironmentFile=-/etc/default/relay-chardev"}}),
                         [](const auto &p) { return std::string(p.param.program); });

} // namespace
