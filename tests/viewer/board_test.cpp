// SPDX-License-Identifier: GPL-3.0-or-later
// gpio-board with the real programs on the real simulated boards: a short
// run, Ctrl-C, and the waveform it leaves. The program under test can be
// swapped (RELAY_SYSFS_BIN, RELAY_BCM2835_BIN, RELAY_EMULATOR).
#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "under_test.h"
#include "child_process.h"
#include "eventually.h"
#include "launch.h"
#include "posix.h"
#include "tmux.h"
#include "viewer_fixture.h"

using namespace std::chrono_literals;
using testsupport::Child;

namespace {

using testsupport::scaled;
using testsupport::slowdown;

Child run(std::vector<std::string> argv)
{
    testsupport::ChildOptions options;
    options.argv = std::move(argv);
    return Child(options);
}

// Why a runner cannot work here, or empty when it can. A runner that does
// not answer is a fault, not a reason to skip.
std::string runner_unusable(const std::vector<std::string> &check)
{
    Child child = run(check);
    const auto status = child.wait(30s);
    if (!status)
        ADD_FAILURE() << check.front() << " did not answer within 30 s";
    if (!status || testsupport::exited_with(*status, 0))
        return {};
    return "the board's runner cannot run here: " + child.stdout_text() + child.stderr_text();
}

// Value changes per wire name, in order: (time in us, value).
std::map<std::string, std::vector<std::pair<std::int64_t, char>>> read_vcd(const std::filesystem::path &path)
{
    std::ifstream in(path);
    std::map<char, std::string> names;
    std::map<std::string, std::vector<std::pair<std::int64_t, char>>> changes;
    std::string word;
    std::int64_t time = 0;
    while (in >> word) {
        if (word == "$var") {
            std::string type, size, id, name;
            in >> type >> size >> id >> name;
            names[id[0]] = name;
        } else if (word.front() == '#') {
            time = std::stoll(word.substr(1));
        } else if (word.size() == 2 && names.count(word[1]) && std::string("01").find(word[0]) != std::string::npos) {
            changes[names[word[1]]].emplace_back(time, word[0]);
        }
    }
    return changes;
}

// The chase as a waveform: every channel set up low then high (direction
// "out", then 1), then a prefix of the table driven low one `step` apart.
void expect_chase(const std::map<std::string, std::vector<std::pair<std::int64_t, char>>> &changes,
                  const std::vector<std::string> &wires, std::size_t at_least_low, std::chrono::milliseconds step)
{
    std::vector<std::int64_t> low_times;
    bool prefix_ended = false;
    for (const std::string &wire : wires) {
        const auto found = changes.find(wire);
        ASSERT_NE(found, changes.end()) << wire << " never changed";
        std::string levels;
        for (const auto &[time, value] : found->second)
            levels += value;
        // Set-up: "out" (low, unless in the same instant as the next write),
        // then high; then at most the one low write of the chase.
        EXPECT_TRUE(levels == "1" || levels == "01" || levels == "10" || levels == "010") << wire << ": " << levels;
        if (levels.ends_with("10")) {
            EXPECT_FALSE(prefix_ended) << wire << " went low after one before it in the table stayed high";
            low_times.push_back(found->second.back().first);
        } else {
            prefix_ended = true;
        }
    }
    ASSERT_GE(low_times.size(), at_least_low);
    const auto step_us = std::chrono::duration_cast<std::chrono::microseconds>(step).count();
    for (std::size_t i = 1; i < low_times.size(); ++i) {
        const auto gap = low_times[i] - low_times[i - 1];
        EXPECT_GT(gap, step_us * 7 / 10) << "between channel " << i << " and " << i + 1;
        EXPECT_LT(static_cast<double>(gap), static_cast<double>(step_us) * 1.6 * slowdown())
            << "between channel " << i << " and " << i + 1;
    }
}

// A process's state letter ('T' stopped), or '?' when it is gone.
char state_of(pid_t pid)
{
    const std::string text = sim::read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
    const auto paren = text.rfind(')');
    return paren == std::string::npos || paren + 2 >= text.size() ? '?' : text[paren + 2];
}

pid_t parent_of(pid_t pid)
{
    const std::string text = sim::read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
    const auto paren = text.rfind(')');
    return paren == std::string::npos ? -1 : std::stoi(text.substr(paren + 4));
}

// The program's pid, from its runner's start mark, once it is in the trace.
pid_t program_in(const std::filesystem::path &trace)
{
    pid_t pid = -1;
    testsupport::eventually(
        [&] {
            try {
                sim::TraceFile file(trace);
                while (const auto record = file.next())
                    if (sim::is_program_start(*record))
                        pid = std::get<sim::TraceEvent>(*record).pid;
            } catch (const std::exception &) {
            }
            return pid > 0;
        },
        scaled(10s));
    return pid;
}

// gpio-board on relay_sysfs in a tmux window, as a person's job.
std::string sysfs_run_command(const std::filesystem::path &out, const std::string &display)
{
    const auto program =
        testsupport::command_line(testsupport::program_under_test("RELAY_SYSFS_BIN", RELAY_SYSFS_DEFAULT_BIN));
    std::string command = "LANG=C.UTF-8 TERM=screen " + std::string(GPIO_BOARD_BIN) + ' ' + display +
                          " --board sysfs --runner " + SYSFS_SIM_BIN + " --out " + out.string() + " --";
    for (const std::string &word : program)
        command += ' ' + word;
    return command;
}

// gpio-board --plain with the program under test on `board`.
Child watch(const std::string &board, const std::string &runner, const char *env, const char *default_bin,
            const std::filesystem::path &out)
{
    std::vector<std::string> argv{GPIO_BOARD_BIN, "--plain", "--board",    board, "--runner",
                                  runner,         "--out",   out.string(), "--"};
    const auto program = testsupport::command_line(testsupport::program_under_test(env, default_bin));
    argv.insert(argv.end(), program.begin(), program.end());
    return run(argv);
}

} // namespace

TEST(BoardRun, RelaySysfsUntilCtrlCLeavesItsChaseInTheWaveform)
{
    const std::string why = runner_unusable({SYSFS_SIM_BIN, "probe"});
    if (!why.empty())
        GTEST_SKIP() << why;
    if (HasFailure())
        return;
    viewertest::TempDir dir;
    Child child = watch("sysfs", SYSFS_SIM_BIN, "RELAY_SYSFS_BIN", RELAY_SYSFS_DEFAULT_BIN, dir.path() / "out");

    // Three steps of the low half, then Ctrl-C in the middle of a pause.
    ASSERT_TRUE(child.wait_for_stdout("console: Write 38 = 0", scaled(15s))) << child.stdout_text();
    // The announcement comes before the write: wait until the board shows it.
    ASSERT_TRUE(child.wait_for_stdout("ch3 gpio38 pin -: low", scaled(5s))) << child.stdout_text();
    // Deliberate: into the pause, where a Ctrl-C mostly lands.
    std::this_thread::sleep_for(300ms);
    child.signal(SIGINT);
    const auto status = child.wait(scaled(15s));
    ASSERT_TRUE(status);
    EXPECT_TRUE(testsupport::exited_with(*status, 0)) << child.stdout_text() << child.stderr_text();
    const std::string text = child.stdout_text();
    EXPECT_NE(text.find("console: Handler:exit..."), std::string::npos) << text;
    EXPECT_NE(text.find("ch8 gpio12 pin -: released"), std::string::npos) << text;

    expect_chase(read_vcd(dir.path() / "out" / "waves.vcd"),
                 {"ch1_gpio149", "ch2_gpio200", "ch3_gpio38", "ch4_gpio51", "ch5_gpio76", "ch6_gpio77", "ch7_gpio78",
                  "ch8_gpio12"},
                 3, 1000ms);
}

TEST(BoardRun, RelayBcm2835UntilCtrlCLeavesItsChaseInTheWaveform)
{
    const std::string why = runner_unusable({BCM2835_SIM_BIN, "run", "--", "/bin/true"});
    if (!why.empty())
        GTEST_SKIP() << why;
    if (HasFailure())
        return;
    viewertest::TempDir dir;
    Child child = watch("bcm2835", BCM2835_SIM_BIN, "RELAY_BCM2835_BIN", RELAY_BCM2835_DEFAULT_BIN, dir.path() / "out");

    // The set-up is over before the block's watcher samples it, so the
    // first changes it can see are those of the chase: channel 8 low at
    // 3.5 s, then channels 1, 2, 3 high at 4, 4.5 and 5 s.
    ASSERT_TRUE(child.wait_for_stdout("ch3 gpio13 pin 33: HIGH", scaled(20s))) << child.stdout_text();
    // Deliberate: into the pause, where a Ctrl-C mostly lands.
    std::this_thread::sleep_for(150ms);
    child.signal(SIGINT);
    const auto status = child.wait(scaled(15s));
    ASSERT_TRUE(status);
    // relay_bcm2835 dies of the SIGINT, and says so through its runner.
    EXPECT_TRUE(testsupport::exited_with(*status, 128 + SIGINT)) << child.stdout_text() << child.stderr_text();
    const std::string text = child.stdout_text();
    EXPECT_NE(text.find("console: bcm2835 init success"), std::string::npos) << text;
    EXPECT_NE(text.find("SIGINT"), std::string::npos);

    auto changes = read_vcd(dir.path() / "out" / "waves.vcd");
    const auto &ch8 = changes["ch8_gpio26"];
    ASSERT_FALSE(ch8.empty());
    EXPECT_EQ(ch8.back().second, '0') << "channel 8 went low last in the low half";
    std::vector<std::int64_t> steps{ch8.back().first};
    for (const std::string wire : {"ch1_gpio5", "ch2_gpio6", "ch3_gpio13"}) {
        const auto &values = changes[wire];
        ASSERT_FALSE(values.empty()) << wire;
        EXPECT_EQ(values.back().second, '1') << wire;
        steps.push_back(values.back().first);
    }
    for (std::size_t i = 1; i < steps.size(); ++i) {
        const auto gap = steps[i] - steps[i - 1];
        EXPECT_GT(gap, 350'000) << "step " << i;
        EXPECT_LT(static_cast<double>(gap), 800'000 * slowdown()) << "step " << i;
    }
    EXPECT_EQ(changes["ch5_gpio19"].back().second, '0') << "the high half had not reached channel 5";
}

// The real runners' own refusals, which need no FUSE nor root: the runner
// is blamed on standard error, not the program that never ran.
TEST(BoardRun, ARunnerRefusingItsOptionIsBlamedNotTheProgram)
{
    for (const auto &[runner, name] : {std::pair{SYSFS_SIM_BIN, "sysfs-sim"}, {BCM2835_SIM_BIN, "bcm2835-sim"}}) {
        SCOPED_TRACE(name);
        viewertest::TempDir dir;
        Child child = run({GPIO_BOARD_BIN, "--plain", "--runner", runner, "--runner-option", "--bogus", "--out",
                           (dir.path() / "out").string(), "--", "relay_sysfs"});
        const auto status = child.wait(20s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(testsupport::exited_with(*status, 2));
        const std::string err = child.stderr_text();
        EXPECT_TRUE(err.starts_with(std::string(name) + ": unknown option --bogus\n")) << err;
        EXPECT_NE(err.find("gpio-board: " + std::string(name) +
                           " refused its command line (status 2): relay_sysfs did not start\n"),
                  std::string::npos)
            << err;
        EXPECT_EQ(child.stdout_text().find("exited with status"), std::string::npos) << child.stdout_text();
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "out"));
    }
}

// Each end as the runner's trace tells it, on both real runners: a status
// the runners also use for themselves (126, 125) is the program's once it
// has started, and its run is kept; a program that cannot start leaves none.
TEST(BoardRun, TheProgramsEndIsTheTracesNotGuessedFromTheStatus)
{
    struct End {
        const char *name;
        std::vector<std::string> command; // {dir} is the case's directory
        int status;
        std::string end; // the plain "end: " line's start
        bool kept;
    };
    const std::vector<End> ends{
        {"126 after output", {"sh", "-c", "echo hello; exit 126"}, 126, "sh exited with status 126", true},
        {"125 after the start", {"sh", "-c", "exit 125"}, 125, "sh exited with status 125", true},
        {"its own signal", {"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM, "sh ended by SIGTERM (status 143)", true},
        {"no interpreter line", {"{dir}/script"}, 126, "script cannot be executed (status 126)", false},
    };
    for (const auto &[runner, board] : {std::pair{SYSFS_SIM_BIN, "sysfs"}, {BCM2835_SIM_BIN, "bcm2835"}}) {
        const std::string why = runner_unusable({runner, "run", "--", "/bin/true"});
        if (!why.empty())
            GTEST_SKIP() << why;
        for (const End &c : ends) {
            SCOPED_TRACE(std::string(board) + ": " + c.name);
            viewertest::TempDir dir;
            // Executable, but nothing that the kernel can exec: found only
            // after the set-up.
            std::ofstream(dir.path() / "script") << "exit 0\n";
            std::filesystem::permissions(dir.path() / "script", std::filesystem::perms::owner_all |
                                                                    std::filesystem::perms::others_read |
                                                                    std::filesystem::perms::others_exec);
            std::filesystem::permissions(dir.path(), std::filesystem::perms::others_exec,
                                         std::filesystem::perm_options::add);
            const auto out = dir.path() / "out";
            std::vector<std::string> argv{GPIO_BOARD_BIN, "--plain", "--board",    board, "--runner",
                                          runner,         "--out",   out.string(), "--"};
            for (const std::string &word : c.command)
                argv.push_back(word == "{dir}/script" ? (dir.path() / "script").string() : word);
            Child child = run(argv);
            const auto status = child.wait(scaled(20s));
            ASSERT_TRUE(status);
            EXPECT_TRUE(testsupport::exited_with(*status, c.status)) << child.stdout_text() << child.stderr_text();
            const std::string text = child.stdout_text() + child.stderr_text();
            EXPECT_NE(text.find(c.end), std::string::npos) << text;
            EXPECT_EQ(text.find(std::string(board) + "-sim failed"), std::string::npos) << text;
            EXPECT_EQ(std::filesystem::exists(out / "trace.tsv"), c.kept);
            if (c.kept) {
                EXPECT_TRUE(std::filesystem::exists(out / "waves.vcd"));
                if (c.command.back().starts_with("echo hello")) {
                    EXPECT_EQ(sim::read_file(out / "console.txt"), "hello\n");
                }
            } else {
                EXPECT_FALSE(std::filesystem::exists(out)) << "a program that never started leaves no run";
            }
        }
    }
}

// Why gpio-board on relay_sysfs cannot be tried on a terminal here.
std::string why_no_terminal_run()
{
    if (!sim::find_on_path("tmux"))
        return "tmux is missing (scripts/deps installs it)";
    return runner_unusable({SYSFS_SIM_BIN, "probe"});
}

// gpio-board on relay_sysfs in a tmux window of the test's own, and the
// processes of the run once its program has started.
struct TerminalRun {
    viewertest::TempDir dir;
    std::filesystem::path out = dir.path() / "out";
    testsupport::Tmux tmux{dir.path()};
    pid_t program = -1;
    pid_t runner = -1;
    pid_t viewer = -1;

    // In an interactive shell, typed, or as a job of a shell script.
    bool start(const std::string &display, bool interactive_shell)
    {
        const std::string command = sysfs_run_command(out, display);
        if (interactive_shell) {
            tmux.run({"new-session", "-d", "-x", "80", "-y", "24", "bash", "--norc", "-i"});
            tmux.run({"send-keys", "-t", "0", command, "Enter"});
        } else {
            tmux.run({"new-session", "-d", "-x", "80", "-y", "24", "bash", "-c", "set -m; " + command + "; sleep 60"});
        }
        program = program_in(out / "trace.tsv");
        runner = parent_of(program);
        viewer = parent_of(runner);
        return program > 0;
    }
};

// The terminal goes away under a panel (tmux's server killed: a hang-up,
// then EIO on every write): the runner ends the run, nothing of it is
// left running, and the run's files are finished.
TEST(BoardRun, AHungUpTerminalLeavesNothingRunningAndTheRunFinished)
{
    if (const std::string why = why_no_terminal_run(); !why.empty())
        GTEST_SKIP() << why;
    TerminalRun run;
    ASSERT_TRUE(run.start("--panel", false)) << run.tmux.screen();
    ASSERT_TRUE(run.tmux.wait_for_screen("Write", scaled(15s))) << run.tmux.screen();
    run.tmux.run({"kill-server"});
    for (const pid_t pid : {run.viewer, run.runner, run.program})
        EXPECT_TRUE(testsupport::eventually([&] { return kill(pid, 0) != 0; }, scaled(15s)))
            << pid << " is left, in state " << state_of(pid);
    EXPECT_NO_THROW(sim::read_line_events(run.out / "trace.tsv"));
    auto changes = read_vcd(run.out / "waves.vcd");
    EXPECT_FALSE(changes["ch1_gpio149"].empty()) << "no waveform of the run";
    EXPECT_TRUE(std::filesystem::exists(run.out / "timing.svg"));
}

// Ctrl-Z stops the program in its own group, not only its runner's group;
// a SIGCONT from outside (not the shell's fg) continues both.
TEST(BoardRun, CtrlZStopsTheProgramItselfAndASigcontFromOutsideGoesOn)
{
    if (const std::string why = why_no_terminal_run(); !why.empty())
        GTEST_SKIP() << why;
    TerminalRun run;
    ASSERT_TRUE(run.start("--plain", true)) << run.tmux.screen();
    ASSERT_NE(getpgid(run.program), getpgid(run.runner)) << "the program has a group of its own";
    ASSERT_TRUE(run.tmux.wait_for_screen("console: Write", scaled(15s))) << run.tmux.screen();

    run.tmux.run({"send-keys", "-t", "0", "C-z"});
    ASSERT_TRUE(run.tmux.wait_for_screen("Stopped", 10s)) << run.tmux.screen();
    EXPECT_TRUE(testsupport::eventually([&] { return state_of(run.program) == 'T'; })) << "the program goes on";
    EXPECT_TRUE(testsupport::eventually([&] { return state_of(run.runner) == 'T'; })) << "the runner goes on";

    ASSERT_EQ(kill(run.viewer, SIGCONT), 0);
    EXPECT_TRUE(testsupport::eventually([&] { return state_of(run.program) != 'T'; })) << "the program stays stopped";
    EXPECT_TRUE(testsupport::eventually([&] { return state_of(run.runner) != 'T'; })) << "the runner stays stopped";
    kill(run.viewer, SIGTERM);
    EXPECT_TRUE(testsupport::eventually([&] { return kill(run.program, 0) != 0; }, scaled(15s)));
}
