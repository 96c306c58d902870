// SPDX-License-Identifier: GPL-3.0-or-later
// The source package as Debian checks it: its autopkgtest on the installed
// packages, and two builds of it that must give the same bytes.
#include <algorithm>
#include <regex>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "child_process.h"
#include "guest.h"
#include "tools.h"

namespace {

using packaging::run;
using packaging::TempDir;

const std::string scripts = RELAY_PACKAGING_SCRIPTS;

TEST(Autopkgtest, InstalledPackagesPassDebianTests)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: a chroot testbed and mounts of its own";
    TempDir dir("relay-autopkgtest");
    const auto result = run({"sh", scripts + "/run-autopkgtest", RELAY_SOURCE_DIR, (dir.path() / "work").string(),
                             kerneltest::cache_dir().string()},
                            std::chrono::minutes(10));
    if (testsupport::exited_with(result.status, 77))
        GTEST_SKIP() << result.out << result.err;
    EXPECT_TRUE(result.ok()) << result.out << result.err;
    // Every test of debian/tests/control ran and passed.
    const auto summary = packaging::lines(result.out);
    for (const char *test : {"relay-chardev", "relay-bcm2835", "relay-sysfs"}) {
        const std::regex passed(std::string(test) + " +PASS");
        EXPECT_TRUE(std::ranges::any_of(summary, [&](const std::string &line) { return std::regex_match(line, passed); }))
            << test << " in\n"
            << result.out;
    }
}

// One architecture's, the board's: the cross build is what ships.
TEST(Reproducible, TwoBuildsGiveIdenticalPackages)
{
    TempDir dir("relay-reproducible");
    const auto result = run({"sh", scripts + "/reproducible", RELAY_SOURCE_DIR, (dir.path() / "work").string(), "arm64"},
                            std::chrono::minutes(10));
    EXPECT_TRUE(result.ok()) << result.out << result.err;
}

} // namespace
