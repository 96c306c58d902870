// SPDX-License-Identifier: GPL-3.0-or-later
// What the demo shows when the board cannot start: gpio-board's panel on an
// 80-column terminal (tmux), with a runner that fails as sysfs-sim does
// without FUSE. The whole reason must be readable, and the runner named as
// the part that failed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "posix.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string quoted(const std::string &text) { return "'" + text + "'"; }

std::string output_of(const std::string &command)
{
    std::string out;
    if (FILE *pipe = popen(command.c_str(), "r")) {
        char buf[4096];
        for (std::size_t got; (got = fread(buf, 1, sizeof buf, pipe)) > 0;)
            out.append(buf, got);
        pclose(pipe);
    }
    return out;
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
    const std::string tmux = "tmux -u -S " + quoted((dir.path() / "tmux.sock").string()) + " -f /dev/null ";
    const std::string command = "TERM=screen " + std::string(GPIO_BOARD_BIN) + " --runner " + runner.string() +
                                " --out " + (dir.path() / "out").string() + " -- relay_sysfs; sleep 60";
    output_of(tmux + "new-session -d -x 80 -y 24 bash -c " + quoted(command) + " 2>/dev/null");

    std::string screen;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (screen.find("console.txt") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        // Wrapped rows joined, so that a long line reads as one.
        screen = output_of(tmux + "capture-pane -p -J -t 0 2>/dev/null");
    }
    output_of(tmux + "kill-server 2>/dev/null");
    EXPECT_NE(screen.find(reason), std::string::npos) << screen;
    EXPECT_NE(screen.find("sysfs-sim failed (status 125): relay_sysfs did not start"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("relay_sysfs exited with status 125"), std::string::npos) << screen;
}

} // namespace
