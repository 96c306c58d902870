// SPDX-License-Identifier: GPL-3.0-or-later
// The sysfs-sim command: runs a program on the simulated class in a
// namespace of its own, passes its status on, leaves nothing behind.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "child_process.h"
#include "mount_namespace.h"
#include "trace.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::ChildOptions;

// Searches the mount table of the test process itself. A mount made in another process's private
// namespace is not listed there, so false means that the runner's mount stayed inside its own
// namespace.
bool host_sees_simulator()
{
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.find("sysfs-sim") != std::string::npos)
            return true;
    return false;
}

class Runner : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip here keeps the test body from running, but TearDown still runs, with dir_ left
        // empty.
        if (const sim::Isolation fuse = sim::check_fuse(); !fuse.ok)
            GTEST_SKIP() << "the runner needs FUSE: " << fuse.reason;
        // The process id keeps test programs that run side by side apart. Tests within one process
        // get the same path again, which is why TearDown has to remove it: two tests here write a
        // file called trace.
        dir_ = std::filesystem::path(::testing::TempDir()) / ("sysfs-runner-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override
    {
        // With an error_code, remove_all reports trouble instead of throwing, so a failed cleanup
        // does not fail the test.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Builds the command line in order: an optional setsid, the runner, "run", the runner's own
    // options, then "--" and a shell with the script. With args {"--console"} and script "exit 7"
    // the runner gets: run --console -- /bin/sh -c "exit 7".
    static Child run(std::vector<std::string> args, const std::string &script, bool own_group = false)
    {
        ChildOptions options;
        if (own_group)
            options.argv.push_back("setsid"); // so that a "Ctrl-C" can go to the whole group
        options.argv.push_back(SYSFS_SIM_BIN);
        options.argv.push_back("run");
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        for (const char *word : {"--", "/bin/sh", "-c"})
            options.argv.push_back(word);
        options.argv.push_back(script);
        return Child(options);
    }

    std::filesystem::path dir_;
};

TEST_F(Runner, RunsTheCommandOnTheClassAndPassesItsStatusOn)
{
    const auto trace = dir_ / "trace";
    Child child = run({"--chip", "512:64", "--exported", "520", "--output", "530=1", "--trace", trace.string()},
                      "cat /sys/class/gpio/gpiochip512/ngpio /sys/class/gpio/gpio520/direction;"
                      "echo 530 > /sys/class/gpio/export && cat /sys/class/gpio/gpio530/value; exit 7");
    const auto status = child.wait(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(testsupport::exited_with(*status, 7)) << child.stderr_text();
    EXPECT_EQ(child.stdout_text(), "64\nin\n1\n");
    const auto events = sim::read_trace(trace);
    // echo appends a newline, so the traced data is "530\n" and the result is 4 bytes, not 3.
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const sim::TraceEvent &e) {
        return e.file == "export" && e.op == "write" && e.data == "530\n" && e.result == 4;
    }));
    EXPECT_FALSE(host_sees_simulator());
}

TEST_F(Runner, SignalDeathBecomes128PlusTheSignal)
{
    Child child = run({}, "kill -USR1 $$");
    const auto status = child.wait(10s);
    ASSERT_TRUE(status);
    // The runner itself must exit normally: with SIGUSR1 as 10 the status is 138, as a shell would
    // report it.
    EXPECT_TRUE(testsupport::exited_with(*status, 128 + SIGUSR1));
}

TEST_F(Runner, ConsoleIsTracedAndPassedOn)
{
    const auto trace = dir_ / "trace";
    Child child = run({"--console", "--trace", trace.string()}, "printf 'one\\r\\n'; printf 'two\\r\\n'");
    const auto status = child.wait(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(testsupport::exited_with(*status, 0)) << child.stderr_text();
    EXPECT_EQ(child.stdout_text(), "one\r\ntwo\r\n");
    std::vector<std::string> lines;
    // Opens and closes of the console are left out. One entry per write remains, so two writes
    // merged into one would fail the comparison.
    for (const auto &e : sim::read_trace(trace))
        if (e.file == "console" && e.op == "write")
            lines.push_back(e.data);
    EXPECT_EQ(lines, (std::vector<std::string>{"one\r\n", "two\r\n"}));
}

TEST_F(Runner, CtrlCReachesTheCommandAndTheRunnerWaitsForIt)
{
    // "ready" is printed after the trap is set, so a signal sent on seeing it cannot arrive too
    // early. The shell runs a trap once its foreground command ends, and the short sleep keeps
    // that wait small.
    Child child = run({}, "trap 'echo caught; exit 3' INT; echo ready; while :; do sleep 0.05; done", true);
    ASSERT_TRUE(child.wait_for_stdout("ready\n", 10s));
    // The host never sees the simulator, not even while it runs.
    EXPECT_FALSE(host_sees_simulator());
    // A negative id signals the whole process group, which setsid made the child's own, so the
    // test program is not hit. Runner and shell both get the signal, and the runner has to outlast
    // it to report the 3.
    kill(-child.pid(), SIGINT);
    const auto status = child.wait(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(testsupport::exited_with(*status, 3)) << "wait status " << *status;
    EXPECT_EQ(child.stdout_text(), "ready\ncaught\n");
}

TEST_F(Runner, TerminationOfTheRunnerIsPassedToTheCommand)
{
    Child child = run({}, "trap 'echo term; exit 4' TERM; echo ready; while :; do sleep 0.05; done");
    ASSERT_TRUE(child.wait_for_stdout("ready\n", 10s));
    child.signal(SIGTERM);
    const auto status = child.wait(10s);
    ASSERT_TRUE(status);
    // Only the shell's trap exits with 4, so this status shows both that the signal got through
    // and that the runner waited for the command.
    EXPECT_TRUE(testsupport::exited_with(*status, 4)) << "wait status " << *status;
}

// A user for whom /dev/fuse does not open, on any machine: an id that no
// account has, in a mount namespace where /dev/fuse is a file it may not
// open (it would open a 0666 device node). Where that user may make no user
// namespace (in a chroot, say), the runner stops one step earlier, and says
// that instead.
TEST_F(Runner, WithoutFuseItSaysWhy)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run the runner as another user with /dev/fuse shadowed";
    // The number serves as user and group id alike, so it has to be free in both databases.
    id_t stranger = 2'000'000'000;
    while (getpwuid(stranger) || getgrgid(stranger))
        ++stranger;
    const std::string id = std::to_string(stranger);
    ChildOptions probe;
    // Tries, under the same identity, whether a user and mount namespace can be made. The outcome
    // decides which of the two messages the runner is expected to print.
    probe.argv = {"setpriv", "--reuid", id,       "--regid", id,    "--clear-groups",
                  "--",      "unshare", "--user", "--mount", "true"};
    Child may_unshare(probe);
    const auto unshared = may_unshare.wait(10s);
    ASSERT_TRUE(unshared) << "unshare as the stranger still running";
    const std::string why = testsupport::exited_with(*unshared, 0) ? "/dev/fuse cannot be opened"
                                                                   : "not root, and no user namespace allowed";
    const auto locked = dir_ / "fuse";
    std::ofstream(locked).close();
    std::filesystem::permissions(locked, std::filesystem::perms::none);
    // The word "sh" after the script fills $0, so $1 is the locked file, $2 the id and $3 the
    // runner. Status 99 tells a failed bind mount from the runner's 125, and exec makes the
    // runner's status that of the shell.
    const std::string script =
        "if [ -e /dev/fuse ]; then mount --bind \"$1\" /dev/fuse || exit 99; fi; "
        "exec setpriv --reuid \"$2\" --regid \"$2\" --clear-groups -- \"$3\" run -- /bin/true";
    ChildOptions options;
    // Private propagation keeps the bind mount over /dev/fuse inside this namespace, so the
    // machine's own device stays usable.
    options.argv = {"unshare", "--mount", "--propagation", "private", "--",         "/bin/sh", "-c",
                    script,    "sh",      locked.string(), id,        SYSFS_SIM_BIN};
    Child child(options);
    const auto status = child.wait(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(testsupport::exited_with(*status, 125)) << "wait status " << *status << ": " << child.stderr_text();
    EXPECT_NE(child.stderr_text().find(why), std::string::npos) << child.stderr_text();
}

} // namespace
