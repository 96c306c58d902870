// SPDX-License-Identifier: GPL-3.0-or-later
// gpio-board given what it must not take quietly: each case with its exit
// status, the first line it says on standard error, and what it leaves in
// the output directory (whole files or none).
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_process.h"
#include "eventually.h"
#include "session.h"
#include "text.h"
#include "viewer_fixture.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::Child;

namespace {

// What one finished child left behind, in the form the tests compare. The status stays -1 when the
// wait gave no result, a value no exit code or signal maps to, so such a run fails whatever status
// the test expects.
struct Outcome {
    int status = -1;
    std::string first_error_line;
    std::string stdout_text;
};

// Starts the child, waits up to 20 s and folds its end into an Outcome. A uid, when given, serves
// as the group id too. A stdout_file such as /dev/full lets a test choose where standard output
// goes.
Outcome run(std::vector<std::string> argv, std::optional<uid_t> uid = {}, std::optional<std::string> stdout_file = {})
{
    testsupport::ChildOptions options;
    options.argv = std::move(argv);
    options.uid = uid;
    options.gid = uid;
    options.stdout_file = std::move(stdout_file);
    Child child(options);
    const auto status = child.wait(20s);
    Outcome outcome;
    if (!status)
        return outcome;
    // Follows the shell's convention: exit code 1 stays 1, while death by SIGINT (2) becomes 130.
    // An exit with code 130 looks the same here, so a test that must tell them apart reads the
    // wait status itself.
    outcome.status = WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
    std::istringstream err(child.stderr_text());
    // With nothing on standard error, getline leaves the string empty, which is what the
    // successful cases expect.
    std::getline(err, outcome.first_error_line);
    outcome.stdout_text = child.stdout_text();
    return outcome;
}

// A directory that does not exist gives the same empty list as an empty one, so "no files" holds
// whether or not the program got as far as making its output directory.
std::vector<std::string> files_in(const fs::path &dir)
{
    std::vector<std::string> names;
    if (fs::exists(dir))
        for (const auto &entry : fs::directory_iterator(dir))
            names.push_back(entry.path().filename().string());
    // directory_iterator promises no order; sorting lets callers compare against a fixed list,
    // which they must write in alphabetical order.
    std::sort(names.begin(), names.end());
    return names;
}

std::string lines(const std::vector<sim::TraceEvent> &events)
{
    std::string text;
    for (const auto &e : events)
        text += sim::format_event(e) + '\n';
    return text;
}

// 4097 bytes in all. The standard fixes the sequence of mt19937 for a given seed, so the file is
// the same with any standard library.
std::string random_bytes()
{
    std::mt19937 random(1);     // NOLINT(cert-msc32-c,cert-msc51-cpp): the same bytes every run
    std::string bytes = "\x7f"; // so the first line is not blank nor a comment
    for (int i = 0; i < 4096; ++i)
        bytes += static_cast<char>(random() & 0xff);
    return bytes;
}

std::string newest_first()
{
    auto events = viewertest::crafted_sysfs_trace();
    std::reverse(events.begin(), events.end());
    return lines(events);
}

// The seed makes this repeatable with one standard library, but the standard leaves open how
// std::shuffle uses the generator. The line where time first goes back may thus differ elsewhere,
// and the case that uses this checks the message only up to "{trace}:".
std::string shuffled()
{
    auto events = viewertest::crafted_sysfs_trace();
    std::shuffle(events.begin(), events.end(), std::mt19937(7)); // NOLINT(cert-msc32-c,cert-msc51-cpp): same order
    return lines(events);
}

// Three good records, one with four fields instead of seven, then the remaining good ones. The bad
// line is number 4 because no header precedes the records. The good tail matters to
// --skip-bad-lines, which must read on past the fault.
std::string bad_fourth_line()
{
    const auto events = viewertest::crafted_sysfs_trace();
    return lines({events.begin(), events.begin() + 3}) + "10001000\t42\tgpio149/value\tO_WRONLY\n" +
           lines({events.begin() + 3, events.end()});
}

std::string bcm2835_trace(const std::string &board = "bcm2835")
{
    return sim::format_header({board, true}) + "\n" + sim::format_line_event({1'000, 5, std::nullopt, "out"}) + '\n' +
           sim::format_line_event({2'000, 5, 0, "-"}) + '\n' + sim::format_line_event({500'000, 5, 1, "-"}) + '\n';
}

// As the watcher wrote them before traces had a header.
std::string old_bcm2835_trace()
{
    // This first line names columns but no board, so the board has to be found from the records
    // themselves.
    return "# time_us\tpid\tfile\tmode\top\tdata\tresult\n" +
           lines({{1'000, 0, "gpio5/function", "-", "write", "out", 0},
                  {2'000, 0, "gpio5/value", "-", "write", "1", 0},
                  {500'000, 0, "gpio5/value", "-", "write", "0", 0}});
}

// One row of the table: what goes into the trace file, the extra options, and what must come out.
// An empty first_error_line means that the first line on standard error must be empty or absent.
struct Case {
    const char *name;
    std::string trace;
    std::vector<std::string> options;
    int status;
    // An entry that ends in ":" is compared as a prefix, for a case whose line number is not
    // fixed.
    std::string first_error_line; // "{trace}" stands for the trace's path
    // When false, the output directory must be missing or empty; one file of the two fails the
    // case as well.
    bool written;                 // waves.vcd and timing.svg, whole
    // Text that waves.vcd must contain. Empty means no check, and the default lets most rows leave
    // it out.
    std::string in_vcd = {};
};

class RenderBadInput : public ::testing::Test {
protected:
    // googletest builds a new fixture object for each test, so files from one test are not seen by
    // the next. Cases looped over within a test do share this directory.
    viewertest::TempDir dir_;
};

TEST_F(RenderBadInput, EachCaseHasOneClearAnswerAndLeavesNothingHalfWritten)
{
    // Status 1 goes with a trace that cannot be used and 2 with a wrong command line. The -h row
    // has a good trace and still expects no files: help takes the place of the render.
    const std::vector<Case> cases{
        {"random bytes", random_bytes(), {}, 1, "gpio-board: {trace}:1: not a trace record", false},
        {"empty file", "", {}, 1, "gpio-board: {trace}: empty trace (no records)", false},
        {"only comments",
         "# time_us\tpid\n# nothing else\n",
         {},
         1,
         "gpio-board: {trace}: empty trace (no records)",
         false},
        {"text file",
         "Dear reader,\nthis is not a trace.\n",
         {},
         1,
         "gpio-board: {trace}:1: not a trace record",
         false},
        {"malformed line", bad_fourth_line(), {}, 1, "gpio-board: {trace}:4: not a trace record", false},
        {"malformed line skipped", bad_fourth_line(), {"--skip-bad-lines"}, 0, "", true},
        {"newest first",
         newest_first(),
         {},
         1,
         "gpio-board: {trace}:2: time goes back (12500000 after 13000000)",
         false},
        {"shuffled", shuffled(), {}, 1, "gpio-board: {trace}:", false},
        {"record after nothing but a later header",
         "1\tline\t5\t1\t-\n" + sim::format_header({"sysfs", true}) + "\n",
         {},
         1,
         "gpio-board: {trace}:2: a header after the first record",
         false},
        {"unknown board in the header",
         "# trace 2 board=abacus lines=recorded\n1\tline\t5\t1\t-\n",
         {},
         1,
         "gpio-board: {trace}: its header names board abacus, which this viewer does not know; give --board",
         false},
        {"bcm2835 trace, board from its header", bcm2835_trace(), {}, 0, "", true, "ch1_gpio5"},
        {"emulated Pi trace, titled as that board",
         bcm2835_trace("raspi3b"),
         {},
         0,
         "",
         true,
         " on the emulated Raspberry Pi 3B $end"},
        {"emulated Pi trace, with the bcm2835 channels", bcm2835_trace("raspi2b"), {}, 0, "", true, "ch1_gpio5"},
        {"old bcm2835 trace, board from its lines", old_bcm2835_trace(), {}, 0, "", true, "ch1_gpio5"},
        {"unknown trace version",
         "# trace 99 board=sysfs\n1\tline\t149\t1\t-\n",
         {"--skip-bad-lines"},
         1,
         "gpio-board: {trace}:1: trace version 99, which this reader does not know (it reads trace 2)",
         false},
        {"bad level in a line event", "1\tline\t5\t2\t-\n", {}, 1, "gpio-board: {trace}:1: not a trace record", false},
        {"board given twice",
         bcm2835_trace(),
         {"--board", "bcm2835", "--board", "sysfs"},
         2,
         "gpio-board: --board given twice",
         false},
        {"short help", bcm2835_trace(), {"-h"}, 0, "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The case name becomes a file name, so names must be unique and free of slashes. Spaces
        // do no harm, as the arguments reach the program without a shell.
        const fs::path trace = dir_.path() / (std::string(c.name) + ".tsv");
        // The temporary stream is destroyed at the end of the statement, so the bytes are in the
        // file before the program starts. Binary mode keeps them as given.
        std::ofstream(trace, std::ios::binary) << c.trace;
        const fs::path out = dir_.path() / (std::string(c.name) + ".out");
        std::vector<std::string> argv{GPIO_BOARD_BIN, "render", "--out", out.string()};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.push_back(trace.string());
        const Outcome got = run(argv);
        EXPECT_EQ(got.status, c.status);
        std::string want = c.first_error_line;
        // 7 is the length of "{trace}". Rows without the placeholder, such as "--board given
        // twice", are compared as they stand.
        if (const auto at = want.find("{trace}"); at != std::string::npos)
            want.replace(at, 7, trace.string());
        // For the shuffled row the wanted text ends right after the path and colon, so any line
        // number and reason may follow.
        if (c.first_error_line.ends_with(":"))
            EXPECT_TRUE(got.first_error_line.starts_with(want)) << got.first_error_line;
        else
            EXPECT_EQ(got.first_error_line, want);
        // In the sorted order that files_in returns.
        const std::vector<std::string> whole{"timing.svg", "waves.vcd"};
        EXPECT_EQ(files_in(out), c.written ? whole : std::vector<std::string>{});
        if (!c.in_vcd.empty()) {
            // value_or turns an unreadable file into empty text, so the check fails with a message
            // instead of throwing.
            EXPECT_NE(sim::read_file(out / "waves.vcd").value_or("").find(c.in_vcd), std::string::npos);
        }
    }
}

TEST_F(RenderBadInput, WhatIsNoTraceFileIsRefusedAtOnce)
{
    // Nobody opens the other end. An ordinary open for reading would wait for a writer for ever,
    // so the program has to look at the file type first.
    const fs::path fifo = dir_.path() / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A gigabyte of nothing: one line, never ending.
    const fs::path sparse = dir_.path() / "sparse";
    std::ofstream(sparse).close();
    // Growing the file by its size leaves a hole that takes next to no disk space but reads as
    // 2^30 zero bytes with no newline among them.
    fs::resize_file(sparse, std::uintmax_t{1} << 30);
    const std::vector<std::pair<fs::path, std::string>> cases{
        {fifo, ": not a regular file (a FIFO or a device cannot be read twice)"},
        {"/dev/zero", ": not a regular file (a FIFO or a device cannot be read twice)"},
        {sparse, ":1: a line longer than any trace record (over 1 MiB)"},
    };
    for (const auto &[trace, error] : cases) {
        SCOPED_TRACE(trace);
        // All three cases use the same directory; that works because none may leave a file in it.
        const fs::path out = dir_.path() / "out";
        const auto start = std::chrono::steady_clock::now();
        const Outcome got = run({GPIO_BOARD_BIN, "render", "--out", out.string(), trace.string()});
        // Tighter than the 20 s in run(), so a program that is slow but does finish is caught too.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_EQ(got.status, 1);
        EXPECT_EQ(got.first_error_line, "gpio-board: " + trace.string() + error);
        EXPECT_EQ(files_in(out), std::vector<std::string>{});
    }
}

TEST_F(RenderBadInput, ASignalEndsALongRenderAndLeavesNoPartialFile)
{
    const fs::path trace = dir_.path() / "long.tsv";
    {
        // The inner block closes the stream, and so flushes the last records, before a child reads
        // the file.
        std::ofstream file(trace);
        file << sim::format_header({"sysfs", true}) << '\n';
        // The level flips every 10 time units. The LL keeps the product out of int range limits
        // when the event count is large.
        for (int i = 0; i < LONG_TRACE_EVENTS; ++i)
            file << sim::format_line_event({i * 10LL, 149, i % 2, "-"}) << '\n';
    }
    for (const int signo : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signo);
        const fs::path out = dir_.path() / ("out" + std::to_string(signo));
        testsupport::ChildOptions options;
        options.argv = {GPIO_BOARD_BIN, "render", "--out", out.string(), trace.string()};
        Child child(options);
        // Both output files must exist before the signal goes out, or the test would prove nothing
        // about cleaning up. The trace must also be long enough for the render to be still running
        // then; had it finished, the wait status below would be a normal exit.
        ASSERT_TRUE(testsupport::eventually([&] { return files_in(out).size() == 2; }, 20s, 5ms))
            << "its partial files never appeared";
        child.signal(signo);
        const auto status = child.wait(10s);
        ASSERT_TRUE(status);
        // Reads the wait status directly, since run() would give 130 both for death by SIGINT and
        // for a plain exit(130). The program must die of the signal itself, which is how a calling
        // shell learns of the interruption.
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == signo) << "ends as the signal says";
        EXPECT_EQ(files_in(out), std::vector<std::string>{});
    }
}

TEST_F(RenderBadInput, AnOutputThatCannotBeWrittenIsAnErrorWithStatusOne)
{
    const fs::path trace = dir_.path() / "trace.tsv";
    viewertest::write_trace_file(trace, viewertest::crafted_sysfs_trace());
    const fs::path locked = dir_.path() / "locked";
    fs::create_directory(locked);
    std::optional<uid_t> uid;
    // Root ignores permission bits, so as root the child has to run as somebody else; otherwise
    // taking away the write bit is enough.
    if (geteuid() == 0) {
        // An unassigned user, for whom the directory is not writable.
        uid = 64'513;
        // The other user must be able to pass through the temporary directory and read the trace,
        // so that the refusal comes from the output directory and not from an earlier step.
        fs::permissions(dir_.path(), fs::perms(0755));
        fs::permissions(trace, fs::perms(0644));
    } else {
        // Without write permission no file can be made inside, while read and search permission
        // still let files_in list the directory afterwards.
        fs::permissions(locked, fs::perms(0555));
    }
    const Outcome denied = run({GPIO_BOARD_BIN, "render", "--out", locked.string(), trace.string()}, uid);
    EXPECT_EQ(denied.status, 1);
    EXPECT_EQ(denied.first_error_line,
              "gpio-board: cannot write " + (locked / "waves.vcd").string() + ": Permission denied");
    EXPECT_EQ(denied.stdout_text, "") << "no path is printed for a file that is not there";
    EXPECT_EQ(files_in(locked), std::vector<std::string>{});

    const fs::path out = dir_.path() / "out";
    // Opening /dev/full succeeds and writing to it fails with ENOSPC. Here the files can be
    // written, and printing the result is what fails.
    const Outcome full = run({GPIO_BOARD_BIN, "render", "--out", out.string(), trace.string()}, {}, "/dev/full");
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.first_error_line, "gpio-board: standard output: No space left on device");
    const Outcome help = run({GPIO_BOARD_BIN, "--help"}, {}, "/dev/full");
    EXPECT_EQ(help.status, 1);
    EXPECT_EQ(help.first_error_line, "gpio-board: standard output: No space left on device");
    const std::string closed_out = (dir_.path() / "closed").string();
    // These words are split by the shell without quoting, so the temporary path must contain no
    // spaces or special characters.
    for (const std::string &words : {std::string("--help"), "render --out " + closed_out + ' ' + trace.string()}) {
        SCOPED_TRACE(words);
        // ">&-" starts the program with descriptor 1 closed, and exec replaces the shell, so the
        // status is the program's own. A process started this way would get number 1 for the next
        // file it opens, and text meant for standard output could land there.
        const Outcome closed = run({"/bin/sh", "-c", std::string("exec ") + GPIO_BOARD_BIN + ' ' + words + " >&-"});
        EXPECT_EQ(closed.status, 1);
        EXPECT_EQ(closed.first_error_line, "gpio-board: standard output is closed (Bad file descriptor)");
        EXPECT_FALSE(fs::exists(closed_out)) << "nothing made for output that cannot be shown";
    }
}

// A reader that goes (| head, or | cat ended by Ctrl-C): the run ends as on
// Ctrl-C, its files are finished, and the status says why.
TEST_F(RenderBadInput, AReaderThatGoesAwayEndsTheRunAsCtrlCDoes)
{
    // Instructions for the fake runner. Ten ticks are more than the four lines head takes, so the
    // viewer is still writing after its reader has gone.
    std::string script = "write export 149\n";
    for (int i = 0; i < 10; ++i)
        script += "out tick " + std::to_string(i) + "\nsleep 20\n";
    // "bye" is printed after the signal, when standard output is already gone; finding it in
    // console.txt later shows that the run was followed to its end.
    script += "wait-signal\nout bye\nexit 130\n";
    std::ofstream(dir_.path() / "script") << script;
    // The test process sets its own environment, which the shell, the viewer and the fake runner
    // inherit.
    setenv("FAKE_RUNNER_SCRIPT", (dir_.path() / "script").c_str(), 1);
    const fs::path signals = dir_.path() / "signals";
    setenv("FAKE_RUNNER_SIGNALS", signals.c_str(), 1);
    const fs::path out = dir_.path() / "out";
    const fs::path status_file = dir_.path() / "status";
    // The status of a pipeline is that of its last command, head. The braces let the shell save
    // the viewer's own status to a file first.
    const std::string command = "{ " + std::string(GPIO_BOARD_BIN) + " --runner " + FAKE_RUNNER_BIN + " --out " +
                                out.string() + " --plain -- relay_sysfs; echo $? >" + status_file.string() +
                                "; } | head -4";
    testsupport::ChildOptions options;
    // A session of its own, so that whatever the pipeline leaves is ended.
    options.argv = {"setsid", "/bin/sh", "-c", command};
    Child child(options);
    const auto status = child.wait(15s);
    // The negative pid addresses the whole process group that setsid made, so members that
    // outlived the shell go too.
    kill(-child.pid(), SIGKILL);
    // Done before the assertion below, which returns from the test on failure and would leave the
    // variable set for later tests in this process.
    unsetenv("FAKE_RUNNER_SIGNALS");
    ASSERT_TRUE(status) << "the pipeline did not end";
    const std::string text = child.stdout_text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;
    EXPECT_EQ(sim::read_file(signals), std::to_string(SIGINT) + '\n') << "one SIGINT, as from Ctrl-C";
    // SIGPIPE is 13, so the file holds 141: the status names the lost reader, not the 130 with
    // which relay_sysfs ended.
    EXPECT_EQ(sim::read_file(status_file), std::to_string(128 + SIGPIPE) + '\n');
    EXPECT_EQ(child.stderr_text(),
              "gpio-board: standard output is gone (Broken pipe): relay_sysfs exited with status "
              "130; the run is in " +
                  out.string() + '\n');
    EXPECT_EQ(files_in(out), (std::vector<std::string>{"console.txt", "timing.svg", "trace.tsv", "waves.vcd"}));
    // The copy in the file goes on after standard output has failed.
    EXPECT_NE(sim::read_file(out / "console.txt").value_or("").find("bye"), std::string::npos);
}

TEST_F(RenderBadInput, AMalformedLineInALiveTraceEndsTheRunWithItsLineNumber)
{
    // The raw line has two fields and no valid record. The script goes on after it, so the viewer
    // meets the fault while the runner is still at work.
    std::ofstream(dir_.path() / "script") << "write export 149\nraw 12\tgarbage\nsleep 200\nexit 0\n";
    setenv("FAKE_RUNNER_SCRIPT", (dir_.path() / "script").c_str(), 1);
    const fs::path out = dir_.path() / "out";
    const Outcome got =
        run({GPIO_BOARD_BIN, "--runner", FAKE_RUNNER_BIN, "--out", out.string(), "--plain", "--", "relay_sysfs"});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.first_error_line, "gpio-board: " + (out / "trace.tsv").string() + ":5: not a trace record");
    // The trace stays so that the line number in the message can be looked up; no drawing is made
    // from a trace that did not read.
    EXPECT_EQ(files_in(out), (std::vector<std::string>{"console.txt", "trace.tsv"}));
}

// A program the runner never started: the runner's reason and who refused,
// on standard error whatever the display, and no run directory left.
TEST_F(RenderBadInput, ARunnerThatRefusesIsBlamedAndLeavesNoRun)
{
    // The expected status is the runner's own, passed on by the viewer, and the same number
    // appears in the viewer's message.
    struct Refusal {
        const char *name;
        std::string runner;
        std::vector<std::string> options;
        int status;
        // Compared whole and in order: the reason comes first, then the viewer's line saying who
        // refused. One line more or less fails the case.
        std::vector<std::string> stderr_lines; // "{runner}" stands for its path
    };
    const std::string missing = (dir_.path() / "no-such-runner").string();
    const std::vector<Refusal> cases{
        {"an option it does not take",
         FAKE_RUNNER_BIN,
         {"--runner-option", "--bogus"},
         2,
         {"fake_runner: unknown option --bogus",
          "gpio-board: fake_runner refused its command line (status 2): relay_sysfs did not start"}},
        {"a board it cannot set up",
         FAKE_RUNNER_BIN,
         {"--runner-option", "--fail"},
         125,
         {"fake_runner: cannot set the board up here",
          "gpio-board: fake_runner failed (status 125): relay_sysfs did not start"}},
        {"a runner that is not there",
         missing,
         {},
         127,
         {"gpio-board: cannot run " + missing + ": No such file or directory",
          "gpio-board: no-such-runner could not be started (status 127): relay_sysfs did not start"}},
    };
    // A script that would run without trouble, so the refusals come from the options or the
    // missing runner alone.
    std::ofstream(dir_.path() / "script") << "write export 149\nexit 0\n";
    setenv("FAKE_RUNNER_SCRIPT", (dir_.path() / "script").c_str(), 1);
    for (const Refusal &c : cases) {
        for (const char *display : {"--plain", "--panel"}) {
            SCOPED_TRACE(std::string(c.name) + ' ' + display);
            // Six runs, three cases on two displays, name this same directory. Since each must
            // leave none behind, the next starts with a path that does not exist.
            const fs::path out = dir_.path() / "run";
            std::vector<std::string> argv{GPIO_BOARD_BIN, display, "--runner", c.runner, "--out", out.string()};
            argv.insert(argv.end(), c.options.begin(), c.options.end());
            argv.insert(argv.end(), {"--", "relay_sysfs"});
            // Uses Child directly because run() keeps just the first line of standard error, and
            // here all of them count.
            testsupport::ChildOptions options;
            options.argv = argv;
            Child child(options);
            const auto status = child.wait(20s);
            ASSERT_TRUE(status);
            EXPECT_TRUE(testsupport::exited_with(*status, c.status));
            const std::string err = child.stderr_text();
            EXPECT_EQ(testsupport::lines(err), c.stderr_lines);
            // The usual closing line would claim that the program ran and ended, which it did not.
            EXPECT_EQ(child.stdout_text().find(" exited with status"), std::string::npos) << child.stdout_text();
            EXPECT_FALSE(fs::exists(out)) << "a run that never started leaves no directory";
        }
    }
}

// Full disk or a file that may not grow: each failure said with its file and
// errno, the rest of the run kept, and the status not 0.
TEST_F(RenderBadInput, AWriteThatFailsIsSaidAndTheRunEndsWithWhatItHas)
{
    // The limit comes after the export and direction writes, so the trace already has what is
    // needed to draw gpio149 when the value writes run into it.
    std::string cut_script = "write export 149\nwrite gpio149/direction out\nlimit-trace 400\n";
    for (int i = 0; i < 20; ++i)
        cut_script += "write gpio149/value " + std::to_string(i % 2) + "\n";
    cut_script += "out done\nexit 0\n";
    struct Failing {
        const char *name;
        std::string script;
        // Makes console.txt a link to /dev/full before the run, so that the copy fails while the
        // trace is written normally.
        bool console_on_full_disk;
        std::string first_error_line; // "{out}" stands for the run's directory
        // Text looked for anywhere in standard output, which must still tell how the run ended
        // after a write has failed.
        std::string end;
    };
    // The runner's own message is no signal to the viewer: the trace that
    // lacks the program's end is.
    const std::vector<Failing> cases{
        {"the runner's trace", cut_script, false,
         "gpio-board: the trace {out}/trace.tsv may end early: fake_runner failed before it recorded the end of "
         "relay_sysfs",
         "end: fake_runner failed (status 125) before it recorded the end of relay_sysfs"},
        {"the console copy", "out hello\nwrite export 149\nexit 0\n", true,
         "gpio-board: cannot write {out}/console.txt: No space left on device; the copy ends here",
         "end: relay_sysfs exited with status 0"},
    };
    for (const Failing &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = dir_.path() / c.name;
        std::vector<std::string> argv{GPIO_BOARD_BIN, "--plain", "--runner", FAKE_RUNNER_BIN, "--out", out.string()};
        if (c.console_on_full_disk) {
            fs::create_directory(out);
            // The viewer opens its usual file name and reaches the device through the link. The
            // directory has to exist for that, hence --replace below.
            fs::create_symlink("/dev/full", out / "console.txt");
            argv.push_back("--replace");
        }
        argv.insert(argv.end(), {"--", "relay_sysfs"});
        std::ofstream(dir_.path() / "script") << c.script;
        setenv("FAKE_RUNNER_SCRIPT", (dir_.path() / "script").c_str(), 1);
        const Outcome got = run(argv);
        // Holds for the console case too, where relay_sysfs itself ended with 0: a lost copy alone
        // is enough to make the status 1.
        EXPECT_EQ(got.status, 1);
        std::string want = c.first_error_line;
        // 5 is the length of "{out}". Each row must contain it, since replace throws when find
        // returns npos.
        want.replace(want.find("{out}"), 5, out.string());
        EXPECT_EQ(got.first_error_line, want);
        EXPECT_NE(got.stdout_text.find(c.end), std::string::npos) << got.stdout_text;
        // What the trace kept is whole, and drawn.
        EXPECT_NO_THROW(sim::read_line_events(out / "trace.tsv"));
        EXPECT_NE(sim::read_file(out / "waves.vcd").value_or("").find("ch1_gpio149"), std::string::npos);
    }
}

// Asks twice in quick succession, once by bare name and once by path, for the same program. The
// results must differ and both directories must exist on return, so default_out_dir creates what
// it names.
TEST(OutputDirectory, EachRunHasItsOwnEvenInTheSameSecond)
{
    viewertest::TempDir dir;
    const fs::path here = fs::current_path();
    // The default directory is made under the current one. That setting belongs to the whole
    // process, so it is put back before the checks and before the temporary directory is removed.
    fs::current_path(dir.path());
    const fs::path first = sim::viewer::default_out_dir("relay_sysfs");
    const fs::path second = sim::viewer::default_out_dir("/usr/bin/relay_sysfs");
    fs::current_path(here);
    EXPECT_NE(first, second);
    EXPECT_TRUE(fs::is_directory(dir.path() / first));
    EXPECT_TRUE(fs::is_directory(dir.path() / second));
}

} // namespace
