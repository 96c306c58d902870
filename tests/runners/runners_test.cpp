// SPDX-License-Identifier: GPL-3.0-or-later
// Both runners under bad input and signals: one status and one first line for
// each mistake, the program's end passed on as a shell reports it, signals
// passed on once, and nothing left mounted, running or written afterwards.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "child_process.h"
#include "eventually.h"
#include "gpio_block.h"
#include "launch.h"
#include "posix.h"
#include "trace.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Child;

struct RunnerBin {
    std::string name;
    std::string path;
};

// NOLINTBEGIN(cert-err58-cpp): test tables; a throw here ends the test
// program before any test runs, which fails it as it should.
const RunnerBin sysfs{"sysfs-sim", SYSFS_SIM_BIN};
const RunnerBin bcm2835{"bcm2835-sim", BCM2835_SIM_BIN};
// NOLINTEND(cert-err58-cpp)

void PrintTo(const RunnerBin *const &runner, std::ostream *os) { *os << runner->name; }

testsupport::ChildOptions argv_of(std::vector<std::string> argv)
{
    testsupport::ChildOptions options;
    options.argv = std::move(argv);
    return options;
}

// Why a runner cannot work here (no FUSE, no user namespace), as a normal
// user; as root every runner must work, and a failure is the test's.
std::optional<std::string> unusable(const RunnerBin &runner)
{
    if (geteuid() == 0)
        return std::nullopt;
    Child child(argv_of({runner.path, "run", "--", "true"}));
    const auto status = child.wait(10s);
    if (status && testsupport::exited_with(*status, 0))
        return std::nullopt;
    return runner.name + " cannot run here: " + child.stderr_text();
}

#define SKIP_UNLESS_USABLE(runner)                                                                                     \
    do {                                                                                                               \
        if (const auto why = unusable(runner))                                                                         \
            GTEST_SKIP() << *why;                                                                                      \
    } while (false)

std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

std::string first_line(const std::string &text) { return text.substr(0, text.find('\n')); }

bool host_has_simulator_mounted()
{
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);)
        if (line.find("sysfs-sim") != std::string::npos)
            return true;
    return false;
}

// Processes whose command line mentions `marker` (a test's own directory).
std::vector<pid_t> processes_mentioning(const std::string &marker)
{
    std::vector<pid_t> found;
    for (const auto &entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const auto cmdline = sim::read_file(entry.path() / "cmdline");
        if (cmdline && cmdline->find(marker) != std::string::npos)
            found.push_back(std::stoi(name));
    }
    return found;
}

using testsupport::eventually;

// A case's own directory, with the runner's temporary directory inside it
// (TMPDIR), so that what a runner leaves behind is seen.
class Workspace {
public:
    Workspace()
    {
        fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        fs::create_directory(tmp());
        // The program may run as nobody: it must reach the probe's path.
        fs::permissions(tmp(), fs::perms::all | fs::perms::sticky_bit);
        std::ofstream(path() / "small") << "eighteen bytes ok\n";
        std::ofstream(path() / "not-executable") << "#!/bin/sh\nexit 0\n";
        fs::permissions(path() / "not-executable", fs::perms::owner_read | fs::perms::owner_write);
        // Executable, but nothing that the kernel can exec.
        std::ofstream(path() / "no-interpreter-line") << "exit 0\n";
        std::ofstream(path() / "missing-interpreter") << "#!/nonexistent/sh\nexit 0\n";
        for (const char *name : {"no-interpreter-line", "missing-interpreter"})
            fs::permissions(path() / name, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                               fs::perms::others_read | fs::perms::others_exec);
        // A trace that waits for its reader.
        if (mkfifo((path() / "fifo").c_str(), 0600) != 0)
            throw std::system_error(errno, std::generic_category(), "mkfifo");
        fixtures_ = snapshot();
    }

    const fs::path &path() const { return dir_.path(); }
    fs::path tmp() const { return dir_.path() / "tmp"; }

    // Every word with {dir} replaced.
    std::vector<std::string> words(const std::vector<std::string> &words) const
    {
        std::vector<std::string> out;
        for (const std::string &w : words)
            out.push_back(replace_all(w, "{dir}", path().string()));
        return out;
    }

    // The runner with TMPDIR set to tmp(), then `env` ("NAME=VALUE").
    std::vector<std::string> command(const RunnerBin &runner, const std::vector<std::string> &args,
                                     const std::vector<std::string> &env = {}) const
    {
        std::vector<std::string> argv = {"env", "TMPDIR=" + tmp().string()};
        for (const std::string &word : words(env))
            argv.push_back(word);
        argv.push_back(runner.path);
        for (const std::string &word : words(args))
            argv.push_back(word);
        return argv;
    }

    // The fixtures as they were made, nothing added, no runner's directory
    // left in tmp(), no process of this case left.
    void expect_left_as_it_was() const
    {
        EXPECT_TRUE(eventually([&] { return fs::is_empty(tmp()); })) << "left in TMPDIR: " << listing(tmp());
        EXPECT_EQ(snapshot(), fixtures_) << "files of the case changed";
        EXPECT_TRUE(eventually([&] { return processes_mentioning(path().string()).empty(); }))
            << "still running: " << processes_mentioning(path().string()).size() << " processes";
        EXPECT_FALSE(host_has_simulator_mounted());
    }

private:
    // Each file of the directory (tmp/ aside) with its size and content.
    std::map<std::string, std::string> snapshot() const
    {
        std::map<std::string, std::string> files;
        for (const auto &entry : fs::directory_iterator(path())) {
            if (entry.path() == tmp())
                continue;
            const auto text = entry.is_regular_file() ? sim::read_file(entry.path()) : std::nullopt;
            files[entry.path().filename().string()] = text ? *text : "(not a readable file)";
        }
        return files;
    }

    static std::string listing(const fs::path &dir)
    {
        std::string names;
        for (const auto &entry : fs::directory_iterator(dir))
            names += entry.path().filename().string() + ' ';
        return names;
    }

    sim::TempDir dir_{"runners-test"};
    std::map<std::string, std::string> fixtures_;
};

// ---------------------------------------------------------------------------
// Bad input: the same conventions for both runners.

// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): fields in the order a row of the table reads.
struct BadInput {
    const char *name;
    std::vector<const RunnerBin *> runners;
    std::vector<std::string> args; // after the runner; {dir} is the case's directory
    int status;
    std::string first_line; // a prefix of it; {runner} is the runner's name
    bool on_stdout = false; // the first line of standard output, not error
    bool set_up = false;    // found once the runner has set up: it must work here
    std::vector<std::string> env{};
};

// NOLINTBEGIN(cert-err58-cpp): test tables, as above.
const std::vector<const RunnerBin *> both = {&sysfs, &bcm2835};

const BadInput bad_inputs[] = {
    {"NoArguments", both, {}, 2, "usage: {runner} run "},
    {"Help", both, {"--help"}, 0, "usage: {runner} run ", true},
    {"RunHelp", both, {"run", "--trace", "{dir}/trace", "--help"}, 0, "usage: {runner} run ", true},
    {"ShortHelp", both, {"run", "-h"}, 0, "usage: {runner} run ", true},
    {"RepeatedOption",
     both,
     {"run", "--trace", "{dir}/a", "--trace", "{dir}/b", "--", "true"},
     2,
     "{runner}: --trace given twice"},
    {"UnknownCommand", both, {"frobnicate"}, 2, "{runner}: unknown command frobnicate"},
    {"UnknownOption",
     both,
     {"run", "--trace", "{dir}/trace", "--bogus", "--", "true"},
     2,
     "{runner}: unknown option --bogus"},
    {"MissingValue", both, {"run", "--trace"}, 2, "{runner}: --trace needs a value"},
    {"NoCommand", both, {"run", "--trace", "{dir}/trace", "--"}, 2, "{runner}: no command given"},
    {"ProgramMissing",
     both,
     {"run", "--trace", "{dir}/trace", "--", "{dir}/missing"},
     127,
     "{runner}: cannot run {dir}/missing: No such file or directory"},
    {"ProgramNotOnPath",
     both,
     {"run", "--", "no-such-program-anywhere"},
     127,
     "{runner}: cannot run no-such-program-anywhere: not found"},
    {"ProgramNotExecutable",
     both,
     {"run", "--", "{dir}/not-executable"},
     126,
     "{runner}: cannot run {dir}/not-executable: Permission denied"},
    // Both found only by the exec, after the set-up.
    {.name = "ProgramNotAnExecutable",
     .runners = both,
     .args = {"run", "--", "{dir}/no-interpreter-line"},
     .status = 126,
     .first_line = "{runner}: cannot run {dir}/no-interpreter-line: Exec format error",
     .set_up = true},
    {.name = "InterpreterMissing",
     .runners = both,
     .args = {"run", "--", "{dir}/missing-interpreter"},
     .status = 127,
     .first_line = "{runner}: cannot run {dir}/missing-interpreter: No such file or directory",
     .set_up = true},
    {.name = "TmpdirMissing",
     .runners = both,
     .args = {"run", "--", "true"},
     .status = 125,
     .first_line = "{runner}: cannot make a temporary directory in TMPDIR={dir}/nonexistent: No such file or directory",
     .env = {"TMPDIR={dir}/nonexistent"}},
    // As a shell reports it, the runner ending normally: no re-raise, no core.
    {"ProgramKilledBySignal", both, {"run", "--", "sh", "-c", "kill -QUIT $$"}, 128 + SIGQUIT, ""},

    {"ProbeHelp", {&sysfs}, {"probe", "--help"}, 0, "usage: sysfs-sim run ", true},
    {"ChipWithoutCount",
     {&sysfs},
     {"run", "--chip", "5", "--", "true"},
     2,
     "sysfs-sim: --chip wants BASE:COUNT, not \"5\""},
    {"ChipPastTheLastLine",
     {&sysfs},
     {"run", "--chip", "65500:100", "--", "true"},
     2,
     "sysfs-sim: --chip COUNT must be a whole number from 1 to 36, not \"100\""},
    {"LineOutOfRange",
     {&sysfs},
     {"run", "--exported", "70000", "--", "true"},
     2,
     "sysfs-sim: --exported must be a whole number from 0 to 65535, not \"70000\""},
    {"LineOnNoChip",
     {&sysfs},
     {"run", "--held", "300", "--", "true"},
     2,
     "sysfs-sim: line 300 is on no chip (give --chip BASE:COUNT)"},
    {"ListsAddUp", {&sysfs}, {"run", "--exported", "5", "--exported", "6", "--", "sh", "-c", "exit 3"}, 3, ""},
    {"LevelNotABit",
     {&sysfs},
     {"run", "--output", "5=2", "--", "true"},
     2,
     "sysfs-sim: --output LEVEL must be a whole number from 0 to 1, not \"2\""},
    {"HeldAndExported",
     {&sysfs},
     {"run", "--held", "5", "--exported", "5", "--", "true"},
     2,
     "sysfs-sim: line 5 cannot be both --exported and --held"},
    {"OutputTwice",
     {&sysfs},
     {"run", "--output", "5=0", "--output", "5=1", "--", "true"},
     2,
     "sysfs-sim: line 5 is given to --output twice"},
    // The command's output went nowhere: the run is not a success.
    {"ConsoleCopyLost",
     {&sysfs},
     {"run", "--console=/dev/full", "--", "echo", "hi"},
     125,
     "sysfs-sim: cannot copy the console to /dev/full: No space left on device"},

    {"PeriodTooLong",
     {&bcm2835},
     {"run", "--period-us", "20000000", "--", "true"},
     2,
     "bcm2835-sim: --period-us must be a whole number from 1 to 1000000, not \"20000000\""},
    {"PeriodZero",
     {&bcm2835},
     {"run", "--period-us", "0", "--", "true"},
     2,
     "bcm2835-sim: --period-us must be a whole number from 1 to 1000000, not \"0\""},
    {"PrefillPinOutOfRange",
     {&bcm2835},
     {"run", "--prefill", "5=out,54=in", "--", "true"},
     2,
     "bcm2835-sim: --prefill: bad pre-fill item \"54=in\" (PIN from 0 to 53, FUNC in, out or alt0 to alt5, "
     "LEVEL 0 or 1)"},
    {"RepeatedBoard",
     {&bcm2835},
     {"run", "--board", "pi2", "--board", "pi4", "--", "true"},
     2,
     "bcm2835-sim: --board given twice"},
    {"PrefillsAddUp",
     {&bcm2835},
     {"run", "--prefill", "5=out", "--prefill", "6=in", "--", "sh", "-c", "exit 3"},
     3,
     ""},
    {"PrefillPinTwice",
     {&bcm2835},
     {"run", "--prefill", "5=in,5=out", "--", "true"},
     2,
     "bcm2835-sim: --prefill: pin 5 is given twice"},
    {"PrefillPinTwiceAcrossOptions",
     {&bcm2835},
     {"run", "--prefill", "5=in", "--prefill", "6=out,5=in", "--", "true"},
     2,
     "bcm2835-sim: --prefill: pin 5 is given twice"},
    {"PrefillEmpty",
     {&bcm2835},
     {"run", "--prefill", "", "--", "true"},
     2,
     "bcm2835-sim: --prefill needs PIN=FUNC[:LEVEL] items"},
    {"UnknownBoard",
     {&bcm2835},
     {"run", "--board", "pi5", "--", "true"},
     2,
     "bcm2835-sim: --board must be pi1, pi2 or pi4, not \"pi5\""},
    // A file that is no block is kept as it is.
    {"BlockTooSmall",
     {&bcm2835},
     {"run", "--block", "{dir}/small", "--trace", "{dir}/trace", "--", "true"},
     125,
     "bcm2835-sim: {dir}/small holds 18 bytes, not the 16777216 of a block for pi1 through /dev/gpiomem: "
     "refusing to change it"},
    {"BlockIsADirectory",
     {&bcm2835},
     {"run", "--block", "{dir}", "--", "true"},
     125,
     "bcm2835-sim: {dir} is not a regular file: refusing to use it as a block"},
};
// NOLINTEND(cert-err58-cpp)

struct RunnerCase {
    const BadInput *input;
    const RunnerBin *runner;
};

void PrintTo(const RunnerCase &c, std::ostream *os) { *os << c.runner->name << ' ' << c.input->name; }

std::vector<RunnerCase> runner_cases()
{
    std::vector<RunnerCase> cases;
    for (const BadInput &input : bad_inputs)
        for (const RunnerBin *runner : input.runners)
            cases.push_back({&input, runner});
    return cases;
}

class BadInputs : public testing::TestWithParam<RunnerCase> {};

TEST_P(BadInputs, OneStatusOneLineNothingLeft)
{
    const BadInput &c = *GetParam().input;
    const RunnerBin &runner = *GetParam().runner;
    // A wrong command line and a program that cannot start are found before
    // any namespace, so those cases run anywhere.
    if (c.set_up || (c.status != 0 && c.status != 2 && c.status != 126 && c.status != 127))
        SKIP_UNLESS_USABLE(runner);
    const Workspace workspace;
    Child child(argv_of(workspace.command(runner, c.args, c.env)));
    const auto status = child.wait(20s);
    ASSERT_TRUE(status) << "still running";
    EXPECT_TRUE(testsupport::exited_with(*status, c.status)) << "wait status " << *status;

    const std::string expected =
        replace_all(replace_all(c.first_line, "{runner}", runner.name), "{dir}", workspace.path().string());
    const std::string line = first_line(c.on_stdout ? child.stdout_text() : child.stderr_text());
    EXPECT_TRUE(line.starts_with(expected)) << "first line: " << line << "\nexpected:   " << expected;
    if (expected.empty() || c.on_stdout) {
        EXPECT_EQ(child.stderr_text(), "");
    }
    if (c.status == 2) {
        EXPECT_NE(child.stderr_text().find("usage: " + runner.name), std::string::npos) << "the usage follows";
    }
    workspace.expect_left_as_it_was();
}

INSTANTIATE_TEST_SUITE_P(Runners, BadInputs, testing::ValuesIn(runner_cases()), [](const auto &p) {
    return std::string(p.param.runner == &sysfs ? "sysfs_" : "bcm2835_") + p.param.input->name;
});

// ---------------------------------------------------------------------------
// The one PATH search, which the runners, the viewer and the test harness
// share: what a shell would run.

// PATH set for the life of a case, and restored.
class PathSetTo {
public:
    explicit PathSetTo(const std::optional<std::string> &path)
    {
        if (const char *was = std::getenv("PATH"))
            saved_ = was;
        put(path);
    }
    ~PathSetTo() { put(saved_); }
    PathSetTo(const PathSetTo &) = delete;
    PathSetTo &operator=(const PathSetTo &) = delete;

private:
    static void put(const std::optional<std::string> &path)
    {
        if (path)
            setenv("PATH", path->c_str(), 1);
        else
            unsetenv("PATH");
    }
    std::optional<std::string> saved_;
};

TEST(FindOnPath, TheFileAShellWouldRun)
{
    const sim::TempDir dir("find-on-path");
    const fs::path &root = dir.path();
    // plain/prog cannot be run, dir/prog is a directory, run/prog and
    // second/prog can.
    for (const char *sub : {"plain", "dir/prog", "run", "second"})
        fs::create_directories(root / sub);
    std::ofstream(root / "plain/prog") << "#!/bin/sh\n";
    fs::permissions(root / "plain/prog", fs::perms::owner_read | fs::perms::owner_write);
    for (const char *sub : {"run", "second"}) {
        std::ofstream(root / sub / "prog") << "#!/bin/sh\n";
        fs::permissions(root / sub / "prog", fs::perms::owner_all);
    }
    const auto in = [&](const char *sub) { return std::optional<fs::path>(root / sub / "prog"); };
    // A PATH of these directories of root; "" is an empty entry.
    const auto path_of = [&](std::initializer_list<std::string_view> subs) {
        std::string path;
        const char *separator = "";
        for (const std::string_view sub : subs) {
            path += separator;
            if (!sub.empty())
                path += (root / sub).string();
            separator = ":";
        }
        return path;
    };
    struct Case {
        std::string path;
        sim::OnPath match;
        std::optional<fs::path> found;
    };
    const Case cases[] = {
        {path_of({"run", "second"}), sim::OnPath::executable, in("run")},
        {path_of({"plain", "dir", "second"}), sim::OnPath::executable, in("second")},
        {path_of({"plain", "second"}), sim::OnPath::any_file, in("second")},
        {path_of({"dir", "plain"}), sim::OnPath::any_file, in("plain")},
        {path_of({"plain", "dir"}), sim::OnPath::executable, std::nullopt},
    };
    for (const Case &c : cases) {
        const PathSetTo path(c.path);
        EXPECT_EQ(sim::find_on_path("prog", c.match), c.found) << "PATH=" << c.path;
    }

    // An empty entry, wherever it stands, is the current directory.
    const fs::path was = fs::current_path();
    fs::current_path(root / "run");
    for (const std::string &path :
         {path_of({"plain", ""}), path_of({"", "second"}), path_of({"plain", "", "second"})}) {
        const PathSetTo set(path);
        EXPECT_EQ(sim::find_on_path("prog"), fs::path("./prog")) << "PATH=" << path;
    }
    fs::current_path(was);

    const PathSetTo unset(std::nullopt);
    EXPECT_EQ(sim::find_on_path("sh"), sim::find_on_path("sh", sim::OnPath::any_file));
    EXPECT_TRUE(sim::find_on_path("sh")) << "not on " << sim::default_path;
}

// ---------------------------------------------------------------------------
// Signals.

struct SignalCase {
    const RunnerBin *runner;
    int signo;
    bool to_group; // to the runner's process group, else to the runner alone
};

void PrintTo(const SignalCase &c, std::ostream *os) { *os << c.runner->name << ' ' << strsignal(c.signo); }

std::string signal_name(int signo) { return sigabbrev_np(signo); }

// The probe under a runner, in a process group of its own (setsid), as a
// shell's job; its pid as it reports it.
struct ProbeRun {
    Child child;
    pid_t probe = -1;
};

ProbeRun start_probe(const Workspace &workspace, const RunnerBin &runner, std::vector<std::string> args = {})
{
    args.insert(args.begin(), "run");
    args.insert(args.end(), {"--", SIGNAL_PROBE_BIN});
    std::vector<std::string> argv = workspace.command(runner, args);
    argv.insert(argv.begin(), "setsid");
    ProbeRun run{Child(argv_of(argv)), -1};
    const auto ready = run.child.wait_for_stdout("\n", 20s);
    const std::string out = run.child.stdout_text();
    if (ready && out.starts_with("ready "))
        run.probe = std::stoi(out.substr(6));
    return run;
}

class PassedOn : public testing::TestWithParam<SignalCase> {};

TEST_P(PassedOn, OnceThroughTheRunnerWhichWaits)
{
    const SignalCase &c = GetParam();
    SKIP_UNLESS_USABLE(*c.runner);
    const Workspace workspace;
    ProbeRun run = start_probe(workspace, *c.runner);
    ASSERT_GT(run.probe, 0) << "stdout: " << run.child.stdout_text() << "\nstderr: " << run.child.stderr_text();
    ASSERT_EQ(kill(c.to_group ? -run.child.pid() : run.child.pid(), c.signo), 0);
    const auto status = run.child.wait(10s);
    ASSERT_TRUE(status) << "runner still running";
    // The probe's own status, 3, once it has reported.
    EXPECT_TRUE(testsupport::exited_with(*status, 3)) << "wait status " << *status;
    EXPECT_EQ(run.child.stdout_text(), "ready " + std::to_string(run.probe) + '\n' + signal_name(c.signo) + " 1 " +
                                           std::to_string(run.child.pid()) + '\n');
    EXPECT_EQ(run.child.stderr_text(), "");
    workspace.expect_left_as_it_was();
}

std::vector<SignalCase> signal_cases()
{
    std::vector<SignalCase> cases;
    for (const RunnerBin *runner : both)
        for (const int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
            for (const bool to_group : {false, true})
                cases.push_back({runner, signo, to_group});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Runners, PassedOn, testing::ValuesIn(signal_cases()), [](const auto &p) {
    return std::string(p.param.runner == &sysfs ? "sysfs_" : "bcm2835_") + signal_name(p.param.signo) +
           (p.param.to_group ? "_ToGroup" : "_ToRunner");
});

class EachRunner : public testing::TestWithParam<const RunnerBin *> {};

// The runner in a session of its own whose controlling terminal is a new
// pty: it starts in the terminal's foreground, as from a shell.
class OnATerminal {
public:
    explicit OnATerminal(std::vector<std::string> args)
    {
        std::vector<char *> argv;
        for (std::string &arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        int master = -1;
        pid_ = forkpty(&master, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            execvp(argv[0], argv.data());
            _exit(127);
        }
        terminal_.reset(master);
    }
    ~OnATerminal()
    {
        if (pid_ > 0 && !ended_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    OnATerminal(const OnATerminal &) = delete;
    OnATerminal &operator=(const OnATerminal &) = delete;

    pid_t pid() const { return pid_; }
    pid_t foreground() const { return tcgetpgrp(terminal_.get()); }
    bool type(std::string_view keys) const { return sim::write_all(terminal_.get(), keys); }
    const std::string &screen() const { return out_; }

    bool read_until(const std::string &needle)
    {
        return eventually(
            [&] {
                pollfd fd{terminal_.get(), POLLIN, 0};
                if (poll(&fd, 1, 20) > 0) {
                    char buf[256];
                    const ssize_t got = read(terminal_.get(), buf, sizeof buf);
                    if (got > 0)
                        out_.append(buf, static_cast<std::size_t>(got));
                }
                return out_.find(needle, from_) != std::string::npos;
            },
            20s);
    }

    // The runner's next change of state: ended, or stopped.
    std::optional<int> next_status()
    {
        int status = 0;
        if (!eventually([&] { return waitpid(pid_, &status, WNOHANG | WUNTRACED) == pid_; }, 10s))
            return std::nullopt;
        ended_ = !WIFSTOPPED(status);
        from_ = out_.size();
        return status;
    }

private:
    pid_t pid_ = -1;
    sim::UniqueFd terminal_;
    std::string out_;
    std::size_t from_ = 0;
    bool ended_ = false;
};

// Ctrl-C on the runner's terminal reaches the program once, from the
// terminal, and nothing else.
TEST_P(EachRunner, CtrlCOnItsTerminalArrivesOnce)
{
    const RunnerBin &runner = *GetParam();
    SKIP_UNLESS_USABLE(runner);
    const Workspace workspace;
    OnATerminal run(workspace.command(runner, {"run", "--", SIGNAL_PROBE_BIN}));
    ASSERT_GT(run.pid(), 0);
    ASSERT_TRUE(run.read_until("ready ")) << run.screen();
    ASSERT_TRUE(run.read_until("\n")) << run.screen();
    ASSERT_TRUE(run.type("\x03"));
    EXPECT_TRUE(run.read_until(" 0\r\n")) << run.screen();
    const auto status = run.next_status();
    ASSERT_TRUE(status) << "runner still running";
    EXPECT_TRUE(testsupport::exited_with(*status, 3)) << "wait status " << *status;
    EXPECT_NE(run.screen().find("INT 1 0\r\n"), std::string::npos) << run.screen();
    workspace.expect_left_as_it_was();
}

// Ctrl-Z stops the program and the runner with it, as a job; continued, the
// program has the terminal again.
TEST_P(EachRunner, CtrlZStopsBothAndTheyGoOnTogether)
{
    const RunnerBin &runner = *GetParam();
    SKIP_UNLESS_USABLE(runner);
    const Workspace workspace;
    OnATerminal run(workspace.command(runner, {"run", "--", SIGNAL_PROBE_BIN}));
    ASSERT_GT(run.pid(), 0);
    ASSERT_TRUE(run.read_until("ready ")) << run.screen();
    ASSERT_TRUE(run.read_until("\n")) << run.screen();
    ASSERT_TRUE(run.type("\x1a"));
    const auto stopped = run.next_status();
    ASSERT_TRUE(stopped) << "the runner did not stop";
    EXPECT_TRUE(WIFSTOPPED(*stopped)) << "wait status " << *stopped;
    ASSERT_EQ(kill(run.pid(), SIGCONT), 0);
    // The program's group has the terminal again (the runner's group is
    // its own pid, as a session leader's), and its Ctrl-C reaches the
    // continued program, once.
    ASSERT_TRUE(eventually([&] { return run.foreground() > 0 && run.foreground() != run.pid(); }));
    ASSERT_TRUE(run.type("\x03"));
    EXPECT_TRUE(run.read_until(" 0\r\n")) << run.screen();
    const auto status = run.next_status();
    ASSERT_TRUE(status) << "runner still running";
    EXPECT_TRUE(testsupport::exited_with(*status, 3)) << "wait status " << *status;
    EXPECT_NE(run.screen().find("INT 1 0\r\n"), std::string::npos) << run.screen();
}

// Whatever kills the runner, SIGKILL included, kills the program, and the
// runner's temporary directory goes too.
TEST_P(EachRunner, ProgramAndTemporaryDirectoryDieWithAKilledRunner)
{
    const RunnerBin &runner = *GetParam();
    SKIP_UNLESS_USABLE(runner);
    // Orphans come to this process, so that their end can be seen.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const Workspace workspace;
    ProbeRun run = start_probe(workspace, runner);
    ASSERT_GT(run.probe, 0) << "stdout: " << run.child.stdout_text() << "\nstderr: " << run.child.stderr_text();
    EXPECT_FALSE(fs::is_empty(workspace.tmp())) << "the runner works in TMPDIR";
    run.child.signal(SIGKILL);
    ASSERT_TRUE(run.child.wait(10s));
    int status = 0;
    ASSERT_TRUE(eventually([&] { return waitpid(run.probe, &status, WNOHANG) == run.probe; }, 10s))
        << "the program outlived its runner";
    EXPECT_TRUE(testsupport::killed_by(status, SIGKILL)) << "wait status " << status;
    workspace.expect_left_as_it_was();
    while (waitpid(-1, &status, WNOHANG) > 0) {
    }
}

// Whether `pid` has started a process of its own (a runner's reaper, which
// it starts once it holds its signals).
bool has_children(pid_t pid)
{
    const auto children = sim::read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    return children && !children->empty();
}

// A FIFO as the trace waits for its reader; each signal that the runner
// passes on ends that wait as it would have ended the program, which never
// starts.
TEST_P(EachRunner, ASignalEndsTheWaitForATraceReader)
{
    const RunnerBin &runner = *GetParam();
    SKIP_UNLESS_USABLE(runner);
    for (const int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        const Workspace workspace;
        Child child(argv_of(workspace.command(runner, {"run", "--trace", "{dir}/fifo", "--", "echo", "ran"})));
        // Held from here on: it is the wait that has to take it.
        ASSERT_TRUE(eventually([&] { return has_children(child.pid()); })) << child.stderr_text();
        child.signal(signo);
        const auto status = child.wait(10s);
        ASSERT_TRUE(status) << signal_name(signo) << ": still waiting";
        EXPECT_TRUE(testsupport::exited_with(*status, 128 + signo)) << signal_name(signo) << ": " << *status;
        EXPECT_EQ(first_line(child.stderr_text()), runner.name + ": SIG" + signal_name(signo) +
                                                       " while waiting for a reader of the trace " +
                                                       (workspace.path() / "fifo").string());
        EXPECT_EQ(child.stdout_text(), "");
        workspace.expect_left_as_it_was();
    }
}

// A trace in use by another runner is refused, not shared.
TEST_P(EachRunner, RefusesATraceInUse)
{
    const RunnerBin &runner = *GetParam();
    SKIP_UNLESS_USABLE(runner);
    const Workspace workspace;
    ProbeRun holder = start_probe(workspace, runner, {"--trace", "{dir}/trace"});
    ASSERT_GT(holder.probe, 0) << holder.child.stderr_text();
    const auto before = sim::read_file(workspace.path() / "trace");

    Child second(argv_of(workspace.command(runner, {"run", "--trace", "{dir}/trace", "--", "true"})));
    const auto status = second.wait(20s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(testsupport::exited_with(*status, 125)) << "wait status " << *status;
    EXPECT_EQ(first_line(second.stderr_text()),
              runner.name + ": trace " + (workspace.path() / "trace").string() + " is in use by another runner");
    EXPECT_EQ(sim::read_file(workspace.path() / "trace"), before);
    holder.child.signal(SIGTERM);
    ASSERT_TRUE(holder.child.wait(10s));
}

// The trace marks the moment the program is let run, with its pid, ahead of
// its first change of a line: what comes before is the board's own. Its end
// record comes last, with its status.
TEST_P(EachRunner, TheTraceMarksTheProgramsStartBeforeItsFirstRecord)
{
    const RunnerBin &runner = *GetParam();
    SKIP_UNLESS_USABLE(runner);
    const Workspace workspace;
    // A function change at once: GPIO 0 an output, through the first byte
    // of the function select registers.
    const std::string change = &runner == &sysfs ? "echo 5 >/sys/class/gpio/export"
                                                 : "printf '\001' | dd of=/dev/gpiomem conv=notrunc status=none";
    const std::string first_record = &runner == &sysfs ? "export" : "gpio0/function";
    // The runner's test hook waits between the fork and the mark: a program
    // that is not held makes its change in that time.
    Child child(
        argv_of(workspace.command(runner, {"run", "--trace", "{dir}/trace", "--", "sh", "-c", "echo $$; " + change},
                                  {"SIM_TEST_MARK_DELAY_MS=300"})));
    const auto status = child.wait(20s);
    ASSERT_TRUE(status && testsupport::exited_with(*status, 0)) << child.stderr_text();

    sim::TraceFile trace(workspace.path() / "trace");
    std::vector<sim::TraceRecord> records;
    while (auto record = trace.next())
        records.push_back(std::move(*record));
    const auto index_of = [&](const auto &pred) {
        return static_cast<std::size_t>(std::find_if(records.begin(), records.end(), pred) - records.begin());
    };
    const std::size_t mark = index_of([](const sim::TraceRecord &r) { return sim::is_program_start(r); });
    const std::size_t changed = index_of([&](const sim::TraceRecord &r) {
        const auto *event = std::get_if<sim::TraceEvent>(&r);
        return event != nullptr && event->file == first_record;
    });
    ASSERT_LT(mark, records.size()) << "no mark of the program's start";
    ASSERT_LT(changed, records.size()) << "the program's change is not in the trace";
    EXPECT_LT(mark, changed);
    const auto &start = std::get<sim::TraceEvent>(records[mark]);
    EXPECT_EQ(start.data, "sh");
    EXPECT_EQ(std::to_string(start.pid) + '\n', child.stdout_text());
    EXPECT_EQ(index_of([&](const sim::TraceRecord &r) { return &r > &records[mark] && sim::is_program_start(r); }),
              records.size())
        << "marked twice";
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(sim::program_end_of(records.back()), (sim::ProgramEnd{sim::ProgramEnd::How::exited, 0, {}}));
}

INSTANTIATE_TEST_SUITE_P(Runners, EachRunner, testing::Values(&sysfs, &bcm2835),
                         [](const auto &p) { return p.param == &sysfs ? "sysfs" : "bcm2835"; });

// ---------------------------------------------------------------------------
// bcm2835-sim's block files.

namespace bcm = sim::bcm2835;

int run_bcm2835(const Workspace &workspace, const std::vector<std::string> &args, std::string *err = nullptr)
{
    Child child(argv_of(workspace.command(bcm2835, args)));
    const auto status = child.wait(20s);
    if (err)
        *err = child.stderr_text();
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

TEST(BlockFile, AnExistingBlockIsUsedAsItIs)
{
    SKIP_UNLESS_USABLE(bcm2835);
    const Workspace workspace;
    std::string err;
    ASSERT_EQ(run_bcm2835(workspace, {"run", "--block", "{dir}/block", "--prefill", "4=alt2:1", "--", "true"}, &err), 0)
        << err;
    const fs::path block = workspace.path() / "block";
    const bcm::Layout where = bcm::layout(bcm::Access::gpiomem, bcm::Board::pi1);
    {
        bcm::GpioRegisters registers(block, where.gpio_offset);
        registers.set_function(7, bcm::Function::output);
    }
    ASSERT_EQ(run_bcm2835(workspace, {"run", "--block", "{dir}/block", "--", "true"}, &err), 0) << err;
    EXPECT_EQ(fs::file_size(block), where.file_size);
    const bcm::GpioRegisters registers(block, where.gpio_offset);
    EXPECT_EQ(registers.function(4), bcm::Function::alt2);
    EXPECT_TRUE(registers.level(4));
    EXPECT_EQ(registers.function(7), bcm::Function::output);
}

TEST(BlockFile, NewBlockReplacesWhatTheFileHeld)
{
    SKIP_UNLESS_USABLE(bcm2835);
    const Workspace workspace;
    const fs::path file = workspace.path() / "old";
    std::ofstream(file) << "not a block";
    std::string err;
    ASSERT_EQ(run_bcm2835(workspace, {"run", "--new-block", "{dir}/old", "--prefill", "5=out", "--", "true"}, &err), 0)
        << err;
    const bcm::Layout where = bcm::layout(bcm::Access::gpiomem, bcm::Board::pi1);
    EXPECT_EQ(fs::file_size(file), where.file_size);
    const bcm::GpioRegisters registers(file, where.gpio_offset);
    EXPECT_EQ(registers.function(5), bcm::Function::output);
    EXPECT_EQ(registers.load(0) & ~(7U << 15), 0U) << "nothing of the old bytes";
}

TEST(BlockFile, ABlockInUseIsRefused)
{
    SKIP_UNLESS_USABLE(bcm2835);
    const Workspace workspace;
    ProbeRun holder = start_probe(workspace, bcm2835, {"--block", "{dir}/block"});
    ASSERT_GT(holder.probe, 0) << holder.child.stderr_text();
    std::string err;
    EXPECT_EQ(run_bcm2835(workspace, {"run", "--block", "{dir}/block", "--", "true"}, &err), 125);
    EXPECT_EQ(first_line(err),
              "bcm2835-sim: block " + (workspace.path() / "block").string() + " is in use by another runner");
    holder.child.signal(SIGTERM);
    ASSERT_TRUE(holder.child.wait(10s));
}

// The watcher's period does not delay the runner's end: it once slept a
// whole period before it noticed the program had ended.
TEST(Period, TheLongestPeriodDoesNotDelayTheEnd)
{
    SKIP_UNLESS_USABLE(bcm2835);
    const Workspace workspace;
    // Against a run with a short period, so that a slow start on a busy
    // machine (or in the sanitizer build) weighs the same on both sides.
    const auto run_with_period = [&](const char *period_us) {
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(run_bcm2835(workspace, {"run", "--period-us", period_us, "--", "true"}), 0);
        return std::chrono::steady_clock::now() - started;
    };
    const auto short_period = run_with_period("1000");
    const auto longest_period = run_with_period("1000000");
    EXPECT_LT(longest_period - short_period, std::chrono::milliseconds(500));
}

} // namespace
