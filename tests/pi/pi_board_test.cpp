// SPDX-License-Identifier: GPL-3.0-or-later
// pi-board as a runner: its command line and statuses, and a run cut short
// during the boot, which must leave no qemu, no temporary directory and no
// trace of a program that never started.
#include "child_process.h"
#include "eventually.h"
#include "posix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Ran {
    int status = -1;
    std::string out;
    std::string err;
};

Ran pi_board(std::vector<std::string> args, const std::string &tmpdir = "")
{
    testsupport::ChildOptions options;
    options.argv = {"env"};
    if (!tmpdir.empty())
        options.argv.push_back("TMPDIR=" + tmpdir);
    options.argv.push_back(PI_BOARD_BIN);
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    testsupport::Child child(options);
    const auto status = child.wait(30s);
    return {status ? *status : -1, child.stdout_text(), child.stderr_text()};
}

TEST(PiBoardRunner, CommandLineAndItsOwnStatuses)
{
    const sim::TempDir dir("pi-board-test");
    const std::string trace = (dir.path() / "trace.tsv").string();
    const std::string text = (dir.path() / "script").string();
    std::ofstream(text) << "#!/bin/sh\n";
    fs::permissions(text, fs::perms::owner_all);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says; // on standard error, or standard output for --help
        std::string tmpdir = {};
    };
    const std::vector<Case> cases = {
        {{"--help"}, 0, "usage: pi-board run"},
        {{"run", "-h"}, 0, "usage: pi-board run"},
        {{}, 2, "usage: pi-board run"},
        {{"boot"}, 2, "unknown command boot"},
        {{"run", "--trace", trace}, 2, "no command given"},
        {{"run", "--", IDLE_ARM64_BIN}, 2, "--trace FILE is needed"},
        {{"run", "--board", "raspi1", "--trace", trace, "--", IDLE_ARM64_BIN}, 2, "--board must be"},
        {{"run", "--trace", trace, "--", (dir.path() / "none").string()}, 127, "No such file"},
        {{"run", "--trace", trace, "--", "/bin/true"}, 126, "is not an ARM program"},
        {{"run", "--trace", trace, "--", text}, 126, "is not an ELF program"},
        {{"run", "--trace", trace, "--", IDLE_ARM64_BIN}, 126, "32-bit programs only"},
        // It cannot do its part: no place for its temporary directory.
        {{"run", "--board", "raspi3b", "--trace", trace, "--", IDLE_ARM64_BIN},
         125,
         "TMPDIR=",
         (dir.path() / "none").string()},
    };
    for (const Case &c : cases) {
        const Ran run = pi_board(c.args, c.tmpdir);
        const std::string where = c.args.empty() ? "(none)" : c.args.front() + " ... " + c.args.back();
        EXPECT_TRUE(testsupport::exited_with(run.status, c.status)) << where << ": " << run.status << "\n" << run.err;
        EXPECT_NE((c.status == 0 ? run.out : run.err).find(c.says), std::string::npos) << where << ":\n" << run.err;
        EXPECT_FALSE(fs::exists(trace)) << where;
    }
}

// The processes whose command line holds each of `texts`.
std::vector<pid_t> processes_naming(const std::vector<std::string> &texts)
{
    std::vector<pid_t> found;
    for (const auto &entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string cmdline = sim::read_file(entry.path() / "cmdline").value_or("");
        if (std::all_of(texts.begin(), texts.end(),
                        [&](const std::string &text) { return cmdline.find(text) != std::string::npos; }))
            found.push_back(std::stoi(name));
    }
    return found;
}

// Ctrl-C, a hang-up, or a viewer's SIGKILL while the board boots: qemu goes
// with pi-board, and so does its temporary directory; a program that never
// started is said so, and leaves no trace.
TEST(PiBoardRunner, EndedDuringTheBootLeavesNothingBehind)
{
    struct Case {
        int signo;
        int status; // -1: pi-board dies of the signal
    };
    for (const Case c : {Case{SIGINT, 125}, Case{SIGHUP, 125}, Case{SIGTERM, 125}, Case{SIGKILL, -1}}) {
        const sim::TempDir dir("pi-board-boot");
        const fs::path tmp = dir.path() / "tmp";
        fs::create_directory(tmp);
        const fs::path trace = dir.path() / "trace.tsv";
        testsupport::ChildOptions options;
        options.argv = {"env",     "TMPDIR=" + tmp.string(), PI_BOARD_BIN, "run",         "--board", "raspi3b",
                        "--trace", trace.string(),           "--",         IDLE_ARM64_BIN};
        testsupport::Child board(options);
        const std::string signal = sigabbrev_np(c.signo);
        bool skip = false;
        const bool booting = testsupport::eventually(
            [&] {
                skip = !board.running() && board.stderr_text().find("install") != std::string::npos;
                return skip || (board.stderr_text().find("pi-board: booting") != std::string::npos &&
                                !processes_naming({"qemu-system", tmp.string()}).empty());
            },
            240s, 100ms);
        if (skip)
            GTEST_SKIP() << board.stderr_text();
        ASSERT_TRUE(booting) << signal << ": qemu never started\n" << board.stderr_text();
        ASSERT_EQ(kill(board.pid(), c.signo), 0);
        const auto status = board.wait(30s);
        ASSERT_TRUE(status) << signal << ": pi-board did not end\n" << board.stderr_text();
        if (c.status < 0) {
            EXPECT_TRUE(testsupport::killed_by(*status, c.signo)) << signal << ": " << *status;
        } else {
            EXPECT_TRUE(testsupport::exited_with(*status, c.status)) << signal << ": " << *status << "\n"
                                                                     << board.stderr_text();
            EXPECT_NE(board.stderr_text().find("did not start: interrupted by SIG" + signal), std::string::npos)
                << board.stderr_text();
            EXPECT_FALSE(fs::exists(trace)) << signal;
        }
        EXPECT_TRUE(testsupport::eventually([&] { return processes_naming({tmp.string()}).empty(); }, 15s))
            << signal << ": qemu left running";
        EXPECT_TRUE(testsupport::eventually([&] { return fs::is_empty(tmp); }, 15s))
            << signal << ": its temporary directory left";
        for (const pid_t left : processes_naming({tmp.string()}))
            kill(left, SIGKILL);
    }
}

} // namespace
