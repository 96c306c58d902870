// SPDX-License-Identifier: GPL-3.0-or-later
// pi-board as a runner: its command line and its own statuses, before any
// board boots (the runs it stops are the Pi tier's, tests/pi/pi_test.cpp).
#include "child_process.h"
#include "posix.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The status is the raw wait status, which exited_with decodes, not an exit code; it stays -1 when
// the child has not ended within the wait.
struct Ran {
    int status = -1;
    std::string out;
    std::string err;
};

Ran pi_board(std::vector<std::string> args, const std::string &tmpdir = "")
{
    testsupport::ChildOptions options;
    // Going through env sets TMPDIR for the child alone. env replaces itself with pi-board, so the
    // status read back is pi-board's own.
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
    // The script is made executable so that its content, not its permissions, is what gets it
    // refused.
    fs::permissions(text, fs::perms::owner_all);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says; // on standard error, or standard output for --help
        // Left empty, the child inherits the test's own TMPDIR.
        std::string tmpdir = {};
    };
    // 2 is a bad command line, 127 a program that is not there, 126 one that cannot run on the
    // board, 125 a failure of pi-board itself. The arm64 program gets 126 with no board named, but
    // 125 on raspi3b with a TMPDIR that does not exist.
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
        // front() and back() are undefined on an empty vector, so the case without arguments needs
        // its own label.
        const std::string where = c.args.empty() ? "(none)" : c.args.front() + " ... " + c.args.back();
        EXPECT_TRUE(testsupport::exited_with(run.status, c.status)) << where << ": " << run.status << "\n" << run.err;
        // The usage text belongs on standard output only when asked for; with no arguments the
        // same text must come on standard error.
        EXPECT_NE((c.status == 0 ? run.out : run.err).find(c.says), std::string::npos) << where << ":\n" << run.err;
        // The cases share one trace path, so a file left by one also fails those after it.
        EXPECT_FALSE(fs::exists(trace)) << where;
    }
}

} // namespace
