// SPDX-License-Identifier: GPL-3.0-or-later
// The source package as dpkg-source makes it from a tree that has been
// used: build trees and the viewer's runs stay out of its tarball, the
// sources go in.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "artifacts.h"
#include "tools.h"

namespace fs = std::filesystem;

namespace {

TEST(SourcePackage, LeavesOutBuildTreesAndTheViewersRuns)
{
    const packaging::TempDir dir("source-package");
    const fs::path tree = dir.path() / "relay-chaser";
    fs::create_directories(tree);
    fs::copy(fs::path(RELAY_SOURCE_DIR) / "debian", tree / "debian", fs::copy_options::recursive);
    for (const char *file : {"src/kept.cpp", "build/native/CMakeCache.txt", "obj-x86_64-linux-gnu/CMakeCache.txt",
                             "out/relay_sysfs-20260101-120000/trace.tsv"}) {
        fs::create_directories((tree / file).parent_path());
        std::ofstream(tree / file) << "x\n";
    }
    const auto built = packaging::run({"sh", "-c", "cd \"$0\" && dpkg-source -b relay-chaser", dir.path().string()});
    ASSERT_TRUE(built.ok()) << built.out << built.err;
    const auto listed = packaging::run(
        {"tar", "-tJf", (dir.path() / ("relay-chaser_" + std::string(artifacts::version) + ".tar.xz")).string()});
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
