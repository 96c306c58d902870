// SPDX-License-Identifier: GPL-3.0-or-later
// The panel on a real terminal: tmux, 80x24, read back with capture-pane as
// a person would see it, and Ctrl-C typed into it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "launch.h"
#include "eventually.h"
#include "panel.h"
#include "text.h"
#include "tmux.h"
#include "viewer_fixture.h"

using namespace std::chrono_literals;

TEST(Terminal, PanelIn80By24AndCtrlCEndsTheProgramNotTheViewer)
{
    if (!sim::find_on_path("tmux"))
        GTEST_SKIP() << "tmux is missing (scripts/deps installs it)";
    viewertest::TempDir dir;
    std::ofstream(dir.path() / "script") << "out GPIO config\nwrite gpio149/value 1\nwrite gpio38/value 0\n"
                                            "out Write 149 = 0\nwait-signal\nsleep 300\nout \nout Handler:exit...\n"
                                            "write unexport 149\nexit 0\n";
    // As from a person's shell: gpio-board is a job of its own in the
    // terminal's foreground (job control), the shell stays and keeps the
    // status; the screen is left as the person would see it.
    const auto status_file = dir.path() / "status";
    const std::string command =
        "set -m; LANG=C.UTF-8 TERM=screen FAKE_RUNNER_SCRIPT=" + (dir.path() / "script").string() + ' ' +
        GPIO_BOARD_BIN + " --runner " + FAKE_RUNNER_BIN + " --out " + (dir.path() / "out").string() +
        " -- relay_sysfs; echo $? >" + status_file.string() + "; sleep 60";
    const testsupport::Tmux tmux(dir.path());
    tmux.run({"new-session", "-d", "-x", "80", "-y", "24", "bash", "-c", command});

    ASSERT_TRUE(tmux.wait_for_screen("Write 149 = 0", 10s)) << tmux.screen();
    // Deliberate: a redraw or two with the clock running, whose rows must fit too.
    std::this_thread::sleep_for(300ms);
    const auto rows = testsupport::lines(tmux.screen());
    ASSERT_LE(rows.size(), 24U);
    for (const std::string &row : rows)
        EXPECT_LE(sim::viewer::visible_width(row), 80U) << row;
    ASSERT_GE(rows.size(), 12U);
    EXPECT_NE(rows[0].find("relay_sysfs on the simulated sysfs GPIO board"), std::string::npos) << rows[0];
    EXPECT_NE(rows[2].find("149"), std::string::npos);
    EXPECT_NE(rows[2].find("HIGH"), std::string::npos) << rows[2];
    EXPECT_NE(rows[4].find("low"), std::string::npos) << rows[4];
    EXPECT_NE(rows[9].find("12"), std::string::npos);

    tmux.run({"send-keys", "-t", "0", "C-c"});
    // The viewer has the terminal: its Ctrl-C came to the viewer, which passed it on.
    EXPECT_TRUE(tmux.wait_for_screen("SIGINT passed on", 10s)) << tmux.screen();
    ASSERT_TRUE(tmux.wait_for_screen("waves.vcd", 10s)) << tmux.screen();
    const std::string last = tmux.screen();
    EXPECT_NE(last.find("Handler:exit..."), std::string::npos) << last;
    EXPECT_NE(last.find("relay_sysfs exited with status 0"), std::string::npos) << last;
    // The final panel stays on the screen above the summary, all eight rows.
    const auto final_rows = testsupport::lines(last);
    ASSERT_GE(final_rows.size(), 10U) << last;
    EXPECT_NE(final_rows[0].find("relay_sysfs on"), std::string::npos) << last;
    EXPECT_NE(final_rows[9].find("   12    -"), std::string::npos) << last;
    // The shell writes the status after gpio-board has ended: a whole line.
    std::string status;
    EXPECT_TRUE(testsupport::eventually(
        [&] {
            status = sim::read_file(status_file).value_or("");
            return status.ends_with('\n');
        },
        10s, 100ms))
        << "no status line";
    EXPECT_EQ(status, "0\n") << "gpio-board ends with the program's status";
}

// q ends the run as Ctrl-C does, the footer says so and keeps the caller's
// note in view, which the end says again; the terminal's own modes (echo,
// whole lines) are back afterwards.
TEST(Terminal, QEndsTheRunAsCtrlCDoesAndTheTerminalIsGivenBack)
{
    if (!sim::find_on_path("tmux"))
        GTEST_SKIP() << "tmux is missing (scripts/deps installs it)";
    viewertest::TempDir dir;
    std::ofstream(dir.path() / "script")
        << "out GPIO config\nwrite gpio149/value 1\nwait-signal\nsleep 300\nout Handler:exit...\n"
           "exit 0\n";
    const auto after = dir.path() / "after";
    const std::string command =
        "set -m; LANG=C.UTF-8 TERM=screen FAKE_RUNNER_SCRIPT=" + (dir.path() / "script").string() + ' ' +
        GPIO_BOARD_BIN + " --runner " + FAKE_RUNNER_BIN + " --out " + (dir.path() / "out").string() +
        " --note 'demo: ./out is not writable' -- relay_sysfs; echo $? >" + after.string() + "; stty -a >>" +
        after.string() + "; sleep 60";
    const testsupport::Tmux tmux(dir.path());
    tmux.run({"new-session", "-d", "-x", "80", "-y", "24", "bash", "-c", command});
    ASSERT_TRUE(tmux.wait_for_screen("GPIO config", 10s)) << tmux.screen();
    const auto rows = testsupport::lines(tmux.screen());
    ASSERT_EQ(rows.size(), 24U) << tmux.screen();
    EXPECT_NE(rows[22].find("demo: ./out is not writable"), std::string::npos) << tmux.screen();
    EXPECT_NE(rows[23].find("Ctrl-C or q ends relay_sysfs"), std::string::npos) << tmux.screen();
    tmux.run({"send-keys", "-t", "0", "q"});
    EXPECT_TRUE(tmux.wait_for_screen("SIGINT passed on", 10s)) << tmux.screen();
    ASSERT_TRUE(tmux.wait_for_screen("waves.vcd", 10s)) << tmux.screen();
    const std::string last = tmux.screen();
    EXPECT_NE(last.find("relay_sysfs exited with status 0"), std::string::npos) << last;
    EXPECT_NE(last.find("console.txt\ndemo: ./out is not writable"), std::string::npos) << last;
    std::string text;
    EXPECT_TRUE(testsupport::eventually(
        [&] {
            text = sim::read_file(after).value_or("");
            return text.find("icanon") != std::string::npos;
        },
        10s, 100ms))
        << text;
    EXPECT_TRUE(text.starts_with("0\n")) << text;
    EXPECT_EQ(text.find("-icanon"), std::string::npos) << text;
    EXPECT_EQ(text.find("-echo "), std::string::npos) << text;
}

TEST(Terminal, CtrlZStopsTheWholeRunAndFgContinuesIt)
{
    if (!sim::find_on_path("tmux"))
        GTEST_SKIP() << "tmux is missing (scripts/deps installs it)";
    viewertest::TempDir dir;
    std::string script = "write export 149\n";
    for (int i = 0; i < 100; ++i)
        script += "out tick " + std::to_string(i) + "\nwrite gpio149/value " + std::to_string(i % 2) + "\nsleep 100\n";
    std::ofstream(dir.path() / "script") << script << "exit 0\n";
    const std::string command =
        "set -m; LANG=C.UTF-8 TERM=screen FAKE_RUNNER_SCRIPT=" + (dir.path() / "script").string() + ' ' +
        GPIO_BOARD_BIN + " --runner " + FAKE_RUNNER_BIN + " --out " + (dir.path() / "out").string() + " -- relay_sysfs";
    const testsupport::Tmux tmux(dir.path());
    tmux.run({"new-session", "-d", "-x", "80", "-y", "24", "bash", "--norc", "-i"});
    tmux.run({"send-keys", "-t", "0", command, "Enter"});
    ASSERT_TRUE(tmux.wait_for_screen("tick 3", 10s)) << tmux.screen();
    const auto events = sim::read_trace(dir.path() / "out" / "trace.tsv");
    ASSERT_FALSE(events.empty());
    const std::string stat = "/proc/" + std::to_string(events.front().pid) + "/stat";
    const auto state = [&] {
        const std::string text = sim::read_file(stat).value_or("");
        const auto paren = text.rfind(')');
        return paren == std::string::npos || paren + 2 >= text.size() ? '?' : text[paren + 2];
    };

    tmux.run({"send-keys", "-t", "0", "C-z"});
    EXPECT_TRUE(tmux.wait_for_screen("Stopped", 10s)) << "the shell has its job stopped: " << tmux.screen();
    EXPECT_TRUE(testsupport::eventually([&] { return state() == 'T'; }, 5s)) << "the runner goes on: " << state();
    // The runner writes its trace itself, so a trace that grows is a run
    // that goes on.
    const auto records = [&] { return sim::read_trace(dir.path() / "out" / "trace.tsv").size(); };
    const std::size_t stopped_at = records();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(records(), stopped_at) << "nothing runs while stopped";

    tmux.run({"send-keys", "-t", "0", "fg", "Enter"});
    EXPECT_TRUE(testsupport::eventually([&] { return state() != 'T'; }, 5s)) << "fg continues the runner";
    EXPECT_TRUE(testsupport::eventually([&] { return records() > stopped_at; }, 5s)) << "nor the chase";
}
