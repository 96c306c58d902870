// SPDX-License-Identifier: GPL-3.0-or-later
// gpio-board as a person or a script runs it, over a scripted stand-in for
// the board's runner, so that no FUSE or root is needed.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "eventually.h"
#include "posix.h"
#include "text.h"
#include "viewer_fixture.h"

using namespace std::chrono_literals;
using testsupport::Child;

namespace {

Child run(std::vector<std::string> argv)
{
    testsupport::ChildOptions options;
    options.argv = std::move(argv);
    return Child(options);
}

// A file with nothing to read gives an empty string, so a missing file and an empty one look
// alike. That suits polling for a file not yet written, but a test that compares contents has to
// check that they are not empty.
std::string slurp(const std::filesystem::path &path) { return sim::read_file(path).value_or(""); }

// Setup of two sysfs lines, a chase step each, then what relay_sysfs does on
// SIGINT, once the signal has come.
const char *const two_line_script = R"(out GPIO config
write export 149
write gpio149/direction out
write gpio149/value 1
write export 200
write gpio200/direction out
write gpio200/value 1
out Write 149 = 0
write gpio149/value 0
sleep 200
err a diagnostic
out Write 200 = 0
write gpio200/value 0
wait-signal
out 
out Handler:exit...
write unexport 149
write unexport 200
exit 0
)";

// GoogleTest builds a new fixture object for each test, so each test has its own directory, while
// several start() calls in one test write to the same one.
class GpioBoard : public ::testing::Test {
protected:
    // Writes the script and starts the viewer on it without waiting. A second call in the same
    // test overwrites the script, so the earlier child should have ended first.
    Child start(const std::string &script, std::vector<std::string> extra = {})
    {
        // The stream is a temporary, destroyed at the end of this statement, so the script is
        // flushed and closed before the child can read it.
        std::ofstream(dir_.path() / "script") << script;
        // The child inherits our environment; these are per test.
        setenv("FAKE_RUNNER_SCRIPT", (dir_.path() / "script").c_str(), 1);
        // The final 1 overwrites a value left by an earlier test in this process, which would name
        // another test's directory.
        setenv("FAKE_RUNNER_SIGNALS", (dir_.path() / "signals").c_str(), 1);
        std::vector<std::string> argv{GPIO_BOARD_BIN, "--runner", FAKE_RUNNER_BIN, "--out", out().string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        // The extra arguments go in before the "--", so the viewer takes them as its own options
        // and not as arguments of the program.
        argv.insert(argv.end(), {"--", "/opt/relay/relay_sysfs", "ignored-argument"});
        return run(argv);
    }

    // The fixture only names this directory and does not create it, so tests can use its existence
    // to tell whether a run was kept.
    std::filesystem::path out() const { return dir_.path() / "out"; }
    // One decimal signal number per line, in order of arrival; empty as long as the runner has
    // noted none.
    std::vector<std::string> signals_seen() const { return testsupport::lines(slurp(dir_.path() / "signals")); }

    viewertest::TempDir dir_;
};

} // namespace

TEST_F(GpioBoard, PlainLinesWhenNotATerminalEachStampedInTimeOrder)
{
    // No --plain here: the viewer has to choose plain lines by itself because its output is not a
    // terminal.
    Child child = start(two_line_script);
    ASSERT_TRUE(child.wait_for_stdout("console: Write 200 = 0", 10s));
    child.signal(SIGINT);
    const auto status = child.wait(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(testsupport::exited_with(*status, 0)) << child.stderr_text();

    const std::string text = child.stdout_text();
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << "no escapes on a pipe";
    EXPECT_EQ(text.find('\r'), std::string::npos);
    const auto lines = testsupport::lines(text);
    // Group 1 is the time in seconds with exactly three decimals, group 2 the event: "  0.215 s
    // ch1 gpio149 pin -: low" gives 0.215 and "ch1 gpio149 pin -: low".
    const std::regex stamped(R"( *(\d+\.\d{3}) s  (.*))");
    std::vector<std::string> events;
    double last = 0;
    for (const std::string &line : lines) {
        std::smatch m;
        if (!std::regex_match(line, m, stamped))
            continue; // the paths after the summary
        const double t = std::stod(m[1]);
        // Equal stamps are allowed, since two events within the same millisecond print the same
        // time.
        EXPECT_GE(t, last) << line;
        last = t;
        events.push_back(m[2]);
    }
    // On each channel, direction "out" shows as low, value 1 as HIGH, value 0 as low again and the
    // unexport as released; the export itself has no line.
    const std::vector<std::string> expected_order{"console: GPIO config",
                                                  "ch1 gpio149 pin -: low",
                                                  "ch1 gpio149 pin -: HIGH",
                                                  "ch2 gpio200 pin -: low",
                                                  "ch2 gpio200 pin -: HIGH",
                                                  "ch1 gpio149 pin -: low",
                                                  "console: Write 149 = 0",
                                                  "stderr: a diagnostic",
                                                  "console: Write 200 = 0",
                                                  "ch2 gpio200 pin -: low",
                                                  "console: ",
                                                  "console: Handler:exit...",
                                                  "ch1 gpio149 pin -: released",
                                                  "ch2 gpio200 pin -: released"};
    // Console and trace reach the viewer by different paths, so only the
    // order within each path is certain; check that order and that all came.
    for (const std::string &kind : {std::string("console: "), std::string("ch1 "), std::string("ch2 ")}) {
        std::vector<std::string> want, got;
        for (const auto &e : expected_order)
            if (e.starts_with(kind))
                want.push_back(e);
        for (const auto &e : events)
            if (e.starts_with(kind))
                got.push_back(e);
        // Comparing whole lists also catches a line that is missing or printed twice. For "ch1 "
        // the list is low, HIGH, low, released.
        EXPECT_EQ(got, want) << kind;
    }
    EXPECT_NE(text.find("signal: SIGINT passed on"), std::string::npos);
    EXPECT_NE(text.find("end: relay_sysfs exited with status 0"), std::string::npos);
    for (const std::string file : {"trace.tsv", "waves.vcd", "timing.svg", "console.txt"}) {
        EXPECT_NE(text.find((out() / file).string()), std::string::npos) << file;
        EXPECT_TRUE(std::filesystem::exists(out() / file)) << file;
    }
    // The program's own bytes are kept as they came.
    EXPECT_EQ(slurp(out() / "console.txt"), "GPIO config\r\nWrite 149 = 0\r\nWrite 200 = 0\r\n\r\nHandler:exit...\r\n");
}

TEST_F(GpioBoard, EachSignalReachesTheProgramOnceAndTheViewerOutlivesIt)
{
    // Waits for two signals, as relay_sysfs's second SIGINT would end it.
    Child child = start("out ready\nwait-signal\nout first\nwait-signal\nout second\nsleep 300\nexit 0\n");
    ASSERT_TRUE(child.wait_for_stdout("console: ready", 10s));
    child.signal(SIGINT);
    // The first wait-signal has then taken the SIGINT, so the SIGTERM sent next can only meet the
    // second one.
    ASSERT_TRUE(child.wait_for_stdout("console: first", 10s));
    // The script is still held at its second wait-signal, so a viewer that is gone by now did not
    // end because its runner did.
    EXPECT_TRUE(child.running()) << "the viewer must not die of the SIGINT it passed on";
    child.signal(SIGTERM);
    const auto status = child.wait(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(testsupport::exited_with(*status, 0));
    // The whole list is compared, so a signal delivered twice fails as well as one that is lost.
    EXPECT_EQ(signals_seen(), (std::vector<std::string>{std::to_string(SIGINT), std::to_string(SIGTERM)}));
    EXPECT_NE(child.stdout_text().find("console: second"), std::string::npos) << "output after the signal is kept";
}

TEST_F(GpioBoard, AKilledViewerEndsItsRunnerInOrder)
{
    Child child = start("out ready\nwait-signal\nexit 0\n");
    ASSERT_TRUE(child.wait_for_stdout("console: ready", 10s));
    // SIGKILL cannot be caught, so the viewer has no chance to pass anything on as it dies.
    child.signal(SIGKILL);
    // This waits for the viewer only. The runner is a separate process that may react later, which
    // is why its signals are polled for below.
    ASSERT_TRUE(child.wait(10s));
    // SIGTERM, which a runner passes on to its program, not a SIGKILL that
    // would leave the program to die without its clean-up.
    EXPECT_TRUE(testsupport::eventually([&] { return !signals_seen().empty(); }, 10s));
    EXPECT_EQ(signals_seen(), std::vector<std::string>{std::to_string(SIGTERM)});
}

// The status is the runner's; the program's end is what the trace says of
// it, and the runner is named only where its status is its own.
TEST_F(GpioBoard, EndsWithTheRunnersStatusAndSaysTheProgramsEndFromTheTrace)
{
    // One way for a run to end: the script that causes it, the viewer's expected exit status, a
    // text it must print, and whether the output directory stays.
    struct End {
        std::string script;
        int code;
        std::string said; // on standard output or error
        bool kept;
    };
    // Status and message can differ on purpose: with "end-record 0" and then "runner-exit 125" the
    // program is reported as ended with 0, while the viewer exits with 125. An end by signal
    // counts as 128 plus its number, so SIGINT (2) gives 130.
    const std::vector<End> cases{
        {"exit 3\n", 3, "end: relay_sysfs exited with status 3", true},
        // A runner that writes no end record: its status is the program's.
        {"runner-exit 3\n", 3, "end: relay_sysfs exited with status 3", true},
        {"runner-exit 130\n", 128 + SIGINT, "end: relay_sysfs ended by SIGINT (status 130)", true},
        // relay_bcm2835 on Ctrl-C
        {"die 2\n", 128 + SIGINT, "end: fake_runner ended by SIGINT before it recorded the end of relay_sysfs", true},
        {"end-record 0\nrunner-exit 125\n", 125,
         "end: relay_sysfs exited with status 0; then fake_runner failed (status 125)", true},
        // Ctrl-C while the board boots, before the program started.
        {"unmarked\nrunner-exit 130\n", 128 + SIGINT,
         "gpio-board: fake_runner exited with status 130 (128 + SIGINT): relay_sysfs did not start", false},
        {"not-started 126 cannot run relay_sysfs: Exec format error\n", 126,
         "gpio-board: relay_sysfs cannot be executed (status 126)", false},
    };
    for (const End &c : cases) {
        SCOPED_TRACE(c.script);
        Child child = start(c.script, {"--plain"});
        const auto status = child.wait(10s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(testsupport::exited_with(*status, c.code)) << child.stdout_text();
        EXPECT_NE((child.stdout_text() + child.stderr_text()).find(c.said), std::string::npos)
            << child.stdout_text() << child.stderr_text();
        if (c.kept) {
            EXPECT_TRUE(std::filesystem::exists(out() / "waves.vcd")) << "waveforms are written however it ends";
        } else {
            EXPECT_FALSE(std::filesystem::exists(out())) << "a program that never started leaves no run";
        }
        // The cases share one output directory, and without --replace the viewer would refuse the
        // next case because of the trace this one left.
        std::filesystem::remove_all(out());
    }
}

TEST_F(GpioBoard, AnEarlierRunIsReplacedOnlyWhenAskedFor)
{
    ASSERT_TRUE(start("write export 149\nexit 0\n").wait(10s));
    const std::string trace = slurp(out() / "trace.tsv");
    // Without this, a trace missing both before and after would pass the "untouched" comparison
    // below as two empty strings.
    ASSERT_NE(trace, "");
    Child again = start("write export 200\nexit 3\n");
    const auto refused = again.wait(10s);
    ASSERT_TRUE(refused);
    // The script would have ended with 3, so a status of 1 is the viewer's own refusal.
    EXPECT_TRUE(testsupport::exited_with(*refused, 1));
    EXPECT_EQ(again.stderr_text(),
              "gpio-board: " + out().string() + " holds an earlier run (trace.tsv); give --replace to replace it\n");
    EXPECT_EQ(slurp(out() / "trace.tsv"), trace) << "the earlier run is untouched";
    Child replacing = start("write export 200\nexit 3\n", {"--replace"});
    const auto replaced = replacing.wait(10s);
    ASSERT_TRUE(replaced);
    EXPECT_TRUE(testsupport::exited_with(*replaced, 3));
    EXPECT_NE(slurp(out() / "trace.tsv").find("export\tO_WRONLY\twrite\t200"), std::string::npos);
}

TEST_F(GpioBoard, ReportsAMissingRunnerAndBadUsage)
{
    {
        Child child = run({GPIO_BOARD_BIN, "--runner", (dir_.path() / "no-such-runner").string(), "--out",
                           out().string(), "--", "relay_sysfs"});
        const auto status = child.wait(10s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(testsupport::exited_with(*status, 127));
        EXPECT_NE(child.stdout_text().find("cannot run"), std::string::npos) << child.stdout_text();
        // The part that failed, not the program that never ran.
        EXPECT_NE(
            child.stdout_text().find("no-such-runner could not be started (status 127): relay_sysfs did not start"),
            std::string::npos)
            << child.stdout_text();
        // 127 is also the shell's status for a command not found, so it could easily be blamed on
        // the program instead of the runner.
        EXPECT_EQ(child.stdout_text().find("relay_sysfs was not found"), std::string::npos) << child.stdout_text();
    }
    // In order: no arguments at all, an unknown board, an unknown option, and an option given
    // twice. Only the first element spells out its type; the braced lists after it take the same
    // one.
    for (const std::vector<std::string> &args : {std::vector<std::string>{GPIO_BOARD_BIN},
                                                 {GPIO_BOARD_BIN, "--board", "pi", "--", "x"},
                                                 {GPIO_BOARD_BIN, "--frobnicate"},
                                                 {GPIO_BOARD_BIN, "--out", "a", "--out", "b", "--", "x"}}) {
        Child child = run(args);
        const auto status = child.wait(10s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(testsupport::exited_with(*status, 2)) << args.back();
        EXPECT_NE(child.stderr_text().find("usage:"), std::string::npos);
    }
}
