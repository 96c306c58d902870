// SPDX-License-Identifier: GPL-3.0-or-later
// The source package as Debian checks it: its autopkgtest on the installed
// packages, and two builds of it that must give the same bytes.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <string_view>

#include <unistd.h>

#include <gtest/gtest.h>

#include "artifacts.h"
#include "child_process.h"
#include "guest.h"
#include "posix.h"
#include "tools.h"

namespace {

namespace fs = std::filesystem;
using packaging::run;
using packaging::TempDir;

constexpr std::string_view scripts = RELAY_PACKAGING_SCRIPTS;

TEST(Autopkgtest, InstalledPackagesPassDebianTests)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: a chroot testbed and mounts of its own";
    TempDir dir("relay-autopkgtest");
    const auto result = run({"sh", std::string(scripts) + "/run-autopkgtest", RELAY_SOURCE_DIR,
                             (dir.path() / "work").string(), kerneltest::cache_dir().string()},
                            std::chrono::minutes(10));
    if (testsupport::exited_with(result.status, 77))
        GTEST_SKIP() << result.out << result.err;
    EXPECT_TRUE(result.ok()) << result.out << result.err;
    // Every test of debian/tests/control ran and passed, relay-bcm2835's on
    // an ARM testbed wherever this machine is not one. That testbed needs a
    // user namespace (none in a chroot), as the packaged board's root does.
    const auto sandbox =
        run({"sh", std::string(RELAY_SOURCE_DIR) + "/tests/support/arm64-sandbox", dir.path().string(), "true"});
    const bool no_arm_testbed =
        testsupport::exited_with(sandbox.status, 77) || testsupport::exited_with(sandbox.status, 78);
    const auto summary = packaging::lines(result.out);
    for (const char *test : {"relay-chardev", "relay-bcm2835", "relay-sysfs"}) {
        const std::regex passed(std::string(test) + (no_arm_testbed && std::string_view(test) == "relay-bcm2835"
                                                         ? " +(PASS|SKIP no arm64 testbed: .*)"
                                                         : " +PASS"));
        EXPECT_TRUE(
            std::ranges::any_of(summary, [&](const std::string &line) { return std::regex_match(line, passed); }))
            << test << " in\n"
            << result.out;
    }
}

// The boards' builds, which are what ships: arm64's packages, and armel's,
// which also make the static tarball.
// `also`: a file that must be among those compared.
struct Rebuilt {
    const char *arch;
    std::string also; // cppcheck-suppress unusedStructMember ; read through GetParam()
};

void PrintTo(const Rebuilt &rebuilt, std::ostream *os) { *os << rebuilt.arch; }

class Reproducible : public testing::TestWithParam<Rebuilt> {};

TEST_P(Reproducible, TwoBuildsGiveIdenticalFiles)
{
    TempDir dir("relay-reproducible");
    const auto result = run({"sh", std::string(scripts) + "/reproducible", RELAY_SOURCE_DIR,
                             (dir.path() / "work").string(), GetParam().arch},
                            std::chrono::minutes(10));
    EXPECT_TRUE(result.ok()) << result.out << result.err;
    EXPECT_NE(result.out.find(GetParam().also), std::string::npos) << "not compared: " << result.out;
}

INSTANTIATE_TEST_SUITE_P(Boards, Reproducible,
                         testing::Values(Rebuilt{"arm64", ".deb"},
                                         Rebuilt{"armel", "relay-chaser-" + std::string(artifacts::version) +
                                                              "-armel-static.tar.gz"}),
                         [](const testing::TestParamInfo<Rebuilt> &param) { return std::string(param.param.arch); });

// The cross build trees' tests are named by the architecture that each
// tree was configured for, which GoogleTest takes whatever the folder is
// called: a folder's name such as a commit's (39300e9-armhf) is no test
// name, and aborted the build when the tests were listed.
TEST(CrossTrees, TestsNamedByTheTreesArchitecture)
{
    TempDir dir("relay-cross-trees");
    const auto tree = dir.path() / "39300e9-armhf";
    fs::create_directory(tree);
    std::ofstream(tree / "CMakeCache.txt") << "RELAY_DEB_ARCH:STRING=armhf\nRELAY_BUILD_BCM2835:BOOL=ON\n";
    const auto build = dir.path() / "native";
    const auto configured = run({RELAY_CMAKE_COMMAND, "-S", RELAY_SOURCE_DIR, "-B", build.string(),
                                 "-DRELAY_CROSS_BUILD_DIRS=" + tree.string()},
                                std::chrono::minutes(2));
    ASSERT_TRUE(configured.ok()) << configured.out << configured.err;
    const std::string artifacts = sim::read_file(build / "tests/packaging/generated/artifacts.h").value_or("");
    EXPECT_NE(artifacts.find("{\"armhf\", R\"(" + (tree / "relay-chaser_1.0.0.dsc").string() + ")\"}"),
              std::string::npos)
        << artifacts;
    EXPECT_NE(artifacts.find("{\"armhf_relay_sysfs\", \"relay-sysfs\""), std::string::npos) << artifacts;
    EXPECT_EQ(artifacts.find("39300e9-armhf\""), std::string::npos) << "a folder's name as a test's:\n" << artifacts;
}

// The source package as dpkg-source makes it from a tree that has been
// used: build trees and the viewer's runs stay out of its tarball, the
// sources go in.
TEST(SourceTarball, LeavesOutBuildTreesAndTheViewersRuns)
{
    const TempDir dir("source-package");
    const fs::path tree = dir.path() / "relay-chaser";
    fs::create_directories(tree);
    fs::copy(fs::path(RELAY_SOURCE_DIR) / "debian", tree / "debian", fs::copy_options::recursive);
    for (const char *file : {"src/kept.cpp", "build/native/CMakeCache.txt", "obj-x86_64-linux-gnu/CMakeCache.txt",
                             "out/relay_sysfs-20260101-120000/trace.tsv"}) {
        fs::create_directories((tree / file).parent_path());
        std::ofstream(tree / file) << "x\n";
    }
    const auto built = run({"sh", "-c", "cd \"$0\" && dpkg-source -b relay-chaser", dir.path().string()});
    ASSERT_TRUE(built.ok()) << built.out << built.err;
    const auto listed =
        run({"tar", "-tJf", (dir.path() / ("relay-chaser_" + std::string(artifacts::version) + ".tar.xz")).string()});
    ASSERT_TRUE(listed.ok()) << listed.err;
    bool kept = false;
    for (const std::string &entry : packaging::lines(listed.out)) {
        kept = kept || entry == "relay-chaser/src/kept.cpp";
        for (const char *left : {"relay-chaser/build/", "relay-chaser/obj-", "relay-chaser/out/"})
            EXPECT_FALSE(entry.starts_with(left)) << entry;
    }
    EXPECT_TRUE(kept) << listed.out;
}

} // namespace
