// SPDX-License-Identifier: GPL-3.0-or-later
// What the demo shows when the board cannot start: gpio-board's panel on an
// 80-column terminal (tmux), with a runner that fails as sysfs-sim does
// without FUSE. The whole reason must be readable, and the runner named as
// the part that failed.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "launch.h"
#include "posix.h"
#include "tmux.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string quoted(const std::string &text) { return "'" + text + "'"; }

constexpr std::string_view reason =
    "sysfs-sim: cannot simulate the sysfs GPIO class here: /dev/fuse cannot be opened "
    "(Permission denied): FUSE needs root or a /dev/fuse open to this user";

TEST(Demo, ABoardThatCannotStartIsReportedWholeAndAsTheRunners)
{
    if (!sim::find_on_path("tmux"))
        GTEST_SKIP() << "tmux is missing (scripts/deps installs it)";
    const sim::TempDir dir("demo-test");
    const fs::path runner = dir.path() / "sysfs-sim";
    std::ofstream(runner) << "#!/bin/sh\necho " << quoted(std::string(reason)) << " >&2\nexit 125\n";
    fs::permissions(runner, fs::perms::owner_all);
    const std::string command = "TERM=screen " + std::string(GPIO_BOARD_BIN) + " --runner " + runner.string() +
                                " --out " + (dir.path() / "out").string() + " -- relay_sysfs; sleep 60";
    std::string screen;
    {
        const testsupport::Tmux tmux(dir.path());
        tmux.run({"new-session", "-d", "-x", "80", "-y", "24", "bash", "-c", command});
        (void)tmux.wait_for_screen("console.txt", 20s);
        screen = tmux.screen();
    }
    EXPECT_NE(screen.find(reason), std::string::npos) << screen;
    EXPECT_NE(screen.find("sysfs-sim failed (status 125): relay_sysfs did not start"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("relay_sysfs exited with status 125"), std::string::npos) << screen;
}

} // namespace
