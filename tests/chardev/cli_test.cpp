// SPDX-License-Identifier: GPL-3.0-or-later
// The relay_chardev binary where no GPIO chip is reachable: its command
// line and its refusals. The program under test can be swapped
// (RELAY_CHARDEV_BIN, RELAY_EMULATOR) to run a cross build under qemu-user.
#include "child_process.h"
#include "under_test.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct Ran {
    std::optional<int> status;
    std::string out;
    std::string err;
};

Ran run(const std::vector<std::string> &args)
{
    testsupport::ChildOptions options;
    options.argv = testsupport::command_line(
        testsupport::program_under_test("RELAY_CHARDEV_BIN", RELAY_CHARDEV_DEFAULT_BIN), args);
    testsupport::Child child(options);
    Ran ran;
    ran.status = child.wait(testsupport::scaled(10s));
    ran.out = child.stdout_text();
    ran.err = child.stderr_text();
    return ran;
}

TEST(Command, HelpNamesEveryOption)
{
    const Ran ran = run({"--help"});
    ASSERT_TRUE(ran.status && testsupport::exited_with(*ran.status, 0)) << ran.err;
    EXPECT_TRUE(ran.out.starts_with("Usage: relay_chardev ")) << ran.out;
    for (const char *option : {"--lines", "--step-ms", "--quiet", "--version", "GPIO5,GPIO6,GPIO13,GPIO16"})
        EXPECT_NE(ran.out.find(option), std::string::npos) << option;
    EXPECT_TRUE(ran.err.empty()) << ran.err;
}

TEST(Command, Version)
{
    const Ran ran = run({"--version"});
    ASSERT_TRUE(ran.status && testsupport::exited_with(*ran.status, 0)) << ran.err;
    EXPECT_EQ(ran.out, "relay_chardev " RELAY_VERSION "\n");
}

// Status 1, nothing on standard output, one line on standard error.
TEST(Command, EachRefusalIsOneLineAndStatusOne)
{
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const Case cases[] = {
        {{"--step-ms", "abc"}, "relay_chardev: --step-ms: 'abc' is not a whole number of milliseconds"},
        {{"--bogus"}, "relay_chardev: unknown option '--bogus'"},
        {{"--lines", "GPIO5,,GPIO6"}, "relay_chardev: --lines: empty entry"},
        {{"--lines", "/nonexistent/gpiochip0:3"}, "relay_chardev: /nonexistent/gpiochip0: No such file or directory"},
        {{"--lines", "/dev/null:3"}, "relay_chardev: /dev/null: not a GPIO chip"},
    };
    for (const Case &c : cases) {
        const Ran ran = run(c.args);
        ASSERT_TRUE(ran.status) << c.says << ": no end";
        EXPECT_TRUE(testsupport::exited_with(*ran.status, 1)) << c.says << ": wait status " << *ran.status;
        EXPECT_TRUE(ran.out.empty()) << ran.out;
        EXPECT_TRUE(ran.err.starts_with(c.says)) << ran.err;
        EXPECT_EQ(ran.err.find('\n'), ran.err.size() - 1) << "one line: " << ran.err;
    }
}

} // namespace
