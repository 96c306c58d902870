// SPDX-License-Identifier: GPL-3.0-or-later
// The relay_chardev binary where no GPIO chip is reachable: its command
// line and its refusals. The program under test can be swapped
// (RELAY_CHARDEV_BIN, RELAY_EMULATOR) to run a cross build under qemu-user.
#include "child_process.h"
#include "under_test.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Outcome of one finished run. `status` is the raw wait status rather than an exit code, so it is
// read through exited_with, and it may be empty, so each test checks it before dereferencing.
struct Ran {
    std::optional<int> status;
    std::string out;
    std::string err;
};

// `options` is taken by value: argv is overwritten here whatever the caller put in it, while its
// other settings, such as stdout_file or uid, reach the child.
Ran run(const std::vector<std::string> &args, testsupport::ChildOptions options = {})
{
    options.argv = testsupport::command_line(
        testsupport::program_under_test("RELAY_CHARDEV_BIN", RELAY_CHARDEV_DEFAULT_BIN), args);
    testsupport::Child child(options);
    Ran ran;
    // Wait first, then read the two texts, so that a run that ended in time is judged by its
    // finished output.
    ran.status = child.wait(testsupport::scaled(10s));
    ran.out = child.stdout_text();
    ran.err = child.stderr_text();
    return ran;
}

TEST(Command, HelpNamesEveryOption)
{
    for (const char *help : {"--help", "-h"}) {
        const Ran ran = run({help});
        ASSERT_TRUE(ran.status && testsupport::exited_with(*ran.status, 0)) << help << ": " << ran.err;
        EXPECT_TRUE(ran.out.starts_with("Usage: relay_chardev ")) << ran.out;
        // The last entry is a piece of a line list, not an option; each is searched for as a plain
        // substring.
        for (const char *option : {"--lines", "--step-ms", "--quiet", "--version", "GPIO5,GPIO6,GPIO13,GPIO16"})
            EXPECT_NE(ran.out.find(option), std::string::npos) << option;
        EXPECT_TRUE(ran.err.empty()) << ran.err;
    }
}

TEST(Command, Version)
{
    const Ran ran = run({"--version"});
    ASSERT_TRUE(ran.status && testsupport::exited_with(*ran.status, 0)) << ran.err;
    // The literals are joined at compile time, so RELAY_VERSION must itself be a string literal.
    EXPECT_EQ(ran.out, "relay_chardev " RELAY_VERSION "\n");
}

// Status 1, nothing on standard output, one line on standard error.
TEST(Command, EachRefusalIsOneLineAndStatusOne)
{
    struct Case {
        std::vector<std::string> args;
        std::string says;
        // Empty means no redirection. Writes to /dev/full fail with ENOSPC, so those rows require
        // a failed write to end in status 1.
        std::string stdout_file = {};
    };
    const Case cases[] = {
        {{"--step-ms", "abc"}, "relay_chardev: --step-ms: 'abc' is not a whole number of milliseconds"},
        {{"--bogus"}, "relay_chardev: unknown option '--bogus'"},
        {{"--lines", "GPIO5,,GPIO6"}, "relay_chardev: --lines: empty entry"},
        {{"--lines", "/nonexistent/gpiochip0:3"}, "relay_chardev: /nonexistent/gpiochip0: No such file or directory"},
        {{"--lines", "/dev/null:3"}, "relay_chardev: /dev/null: not a GPIO chip"},
        {{"-x"}, "relay_chardev: unknown option '-x'"},
        {{"--help"}, "relay_chardev: standard output: No space left on device", "/dev/full"},
        {{"--version"}, "relay_chardev: standard output: No space left on device", "/dev/full"},
    };
    for (const Case &c : cases) {
        testsupport::ChildOptions options;
        if (!c.stdout_file.empty())
            options.stdout_file = c.stdout_file;
        const Ran ran = run(c.args, options);
        ASSERT_TRUE(ran.status) << c.says << ": no end";
        EXPECT_TRUE(testsupport::exited_with(*ran.status, 1)) << c.says << ": wait status " << *ran.status;
        EXPECT_TRUE(ran.out.empty()) << ran.out;
        EXPECT_TRUE(ran.err.starts_with(c.says)) << ran.err;
        // The first newline must also be the last character: "ab\n" gives 2 == 3 - 1. An empty
        // text would pass too, as npos equals 0 - 1, but the prefix check above rejects it.
        EXPECT_EQ(ran.err.find('\n'), ran.err.size() - 1) << "one line: " << ran.err;
    }
}

// A chip that cannot be opened: the failure names the line it was for.
TEST(Command, AChipItCannotOpenNamesTheLine)
{
    const testsupport::TempDir dir("chardev-cli");
    // Mode 0701 lets another uid pass through the directory to the file without listing it.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
    const std::filesystem::path chip = dir.path() / "gpiochip9";
    std::ofstream{chip}.put('x');
    // Mode 0600 shuts out uid 65534, which is not the owner.
    std::filesystem::permissions(chip, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    testsupport::ChildOptions options;
    if (geteuid() == 0) { // root opens any file: run as nobody
        options.uid = 65534;
        options.gid = 65534;
    } else {
        // Here the child runs as the file's owner, so the owner bits must go as well.
        std::filesystem::permissions(chip, std::filesystem::perms::none);
    }
    const std::string line = chip.string() + ":3";
    const Ran ran = run({"--lines", line}, options);
    ASSERT_TRUE(ran.status && testsupport::exited_with(*ran.status, 1)) << ran.err;
    EXPECT_EQ(ran.err, "relay_chardev: " + chip.string() + ": Permission denied (for line " + line + ")\n");
}

} // namespace
