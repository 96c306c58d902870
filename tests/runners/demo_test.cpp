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
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "eventually.h"
#include "posix.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string quoted(const std::string &text) { return "'" + text + "'"; }

// A tmux command on the test's own server; what it printed.
std::string tmux(const fs::path &dir, const std::vector<std::string> &args)
{
    testsupport::ChildOptions options;
    options.argv = {"tmux", "-u", "-S", (dir / "tmux.sock").string(), "-f", "/dev/null"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    testsupport::Child child(options);
    child.wait(10s);
    return child.stdout_text();
}

const std::string reason = "sysfs-sim: cannot simulate the sysfs GPIO class here: /dev/fuse cannot be opened "
                           "(Permission denied): FUSE needs root or a /dev/fuse open to this user";

TEST(Demo, ABoardThatCannotStartIsReportedWholeAndAsTheRunners)
{
    if (std::system("command -v tmux >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tmux is missing (scripts/deps installs it)";
    const sim::TempDir dir("demo-test");
    const fs::path runner = dir.path() / "sysfs-sim";
    std::ofstream(runner) << "#!/bin/sh\necho " << quoted(reason) << " >&2\nexit 125\n";
    fs::permissions(runner, fs::perms::owner_all);
    const std::string command = "TERM=screen " + std::string(GPIO_BOARD_BIN) + " --runner " + runner.string() +
                                " --out " + (dir.path() / "out").string() + " -- relay_sysfs; sleep 60";
    tmux(dir.path(), {"new-session", "-d", "-x", "80", "-y", "24", "bash", "-c", command});

    std::string screen;
    (void)testsupport::eventually([&] {
        // Wrapped rows joined, so that a long line reads as one.
        screen = tmux(dir.path(), {"capture-pane", "-p", "-J", "-t", "0"});
        return screen.find("console.txt") != std::string::npos;
    }, 20s, 100ms);
    tmux(dir.path(), {"kill-server"});
    EXPECT_NE(screen.find(reason), std::string::npos) << screen;
    EXPECT_NE(screen.find("sysfs-sim failed (status 125): relay_sysfs did not start"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("relay_sysfs exited with status 125"), std::string::npos) << screen;
}

} // namespace
