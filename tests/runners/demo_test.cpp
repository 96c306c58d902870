// SPDX-License-Identifier: GPL-3.0-or-later
// scripts/demo: what it builds and runs for each mode (on a tree of fakes:
// cmake, the viewer and the programs record what they were given), what it
// refuses before building anything, and what the demo shows when the board
// cannot start: gpio-board's panel on an 80-column terminal (tmux), with a
// runner that fails as sysfs-sim does without FUSE. The whole reason must be
// readable, and the runner named as the part that failed.
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <unistd.h>

#include "child_process.h"
#include "launch.h"
#include "posix.h"
#include "tmux.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string quoted(const std::string &text) { return "'" + text + "'"; }

constexpr std::string_view reason =
    "sysfs-sim: cannot simulate the sysfs GPIO class here: /dev/fuse cannot be opened "
    "(Permission denied): FUSE needs root or a /dev/fuse open to this user";

TEST(Demo, ABoardThatCannotStartIsReportedWholeAndAsTheRunners)
{
    if (!sim::find_on_path("tmux"))
        GTEST_SKIP() << "tmux is missing (scripts/deps installs it)";
    const sim::TempDir dir("demo-test");
    const fs::path runner = dir.path() / "sysfs-sim";
    std::ofstream(runner) << "#!/bin/sh\necho " << quoted(std::string(reason)) << " >&2\nexit 125\n";
    fs::permissions(runner, fs::perms::owner_all);
    const std::string command = "TERM=screen " + std::string(GPIO_BOARD_BIN) + " --runner " + runner.string() +
                                " --out " + (dir.path() / "out").string() + " -- relay_sysfs; sleep 60";
    std::string screen;
    {
        const testsupport::Tmux tmux(dir.path());
        tmux.run({"new-session", "-d", "-x", "80", "-y", "24", "bash", "-c", command});
        (void)tmux.wait_for_screen("console.txt", 20s);
        screen = tmux.screen();
    }
    EXPECT_NE(screen.find(reason), std::string::npos) << screen;
    EXPECT_NE(screen.find("sysfs-sim failed (status 125): relay_sysfs did not start"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("relay_sysfs exited with status 125"), std::string::npos) << screen;
}

// A checkout with scripts/demo and fakes for all it runs: scripts/deps and
// cmake log their calls ("start"/"end" lines with the time in ns) to
// calls.log, a build prints cmake's "Built target" lines, the viewer writes
// its arguments to tmp()/viewer.args, sysfs-sim's probe answers $FAKE_PROBE.
class DemoTree {
public:
    DemoTree()
    {
        fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        fs::create_directories(root() / "scripts");
        fs::copy_file(DEMO_SCRIPT, root() / "scripts/demo");
        fake("scripts/deps",
             "echo \"start $(date +%s%N) deps $*\" >>" + log() + "\necho \"end $(date +%s%N)\" >>" + log() + "\n");
        fake("bin/cmake", "echo \"start $(date +%s%N) $*\" >>" + log() + "\n" +
                              "case $1 in\n"
                              "--preset) mkdir -p build/$2 && echo \"CMAKE_HOME_DIRECTORY:INTERNAL=$(pwd)\" "
                              ">build/$2/CMakeCache.txt ;;\n"
                              "--build) i=0; while [ $i -lt 100 ]; do echo \"[ $i%] Built target t$i\"; "
                              "i=$((i + 1)); done; sleep \"${FAKE_BUILD_SECONDS:-0}\" ;;\n"
                              "esac\n"
                              "echo \"end $(date +%s%N)\" >>" +
                              log() + "\n");
        fs::create_directories(tmp());
        fs::permissions(tmp(), fs::perms::all | fs::perms::sticky_bit);
        fake("build/native/sim/viewer/gpio-board",
             "printf '%s\\n' \"$@\" >" + quoted((tmp() / "viewer.args").string()) + "\n");
        fake("build/native/sim/sysfs/sysfs-sim",
             "echo \"${FAKE_PROBE:-yes: fake}\"\n"
             "case ${FAKE_PROBE:-yes} in no*) exit 1 ;; esac\n");
        for (const char *program : {"native/relay_sysfs/relay_sysfs", "native/relay_bcm2835/relay_bcm2835",
                                    "native/sim/pi/pi-board", "armhf/relay_bcm2835/relay_bcm2835",
                                    "armhf/relay_chardev/relay_chardev", "arm64/relay_chardev/relay_chardev"})
            fake(fs::path("build") / program, "exit 0\n");
        for (const char *tree : {"native", "armhf", "arm64"})
            configured(tree, root());
        fs::create_directories(cwd());
    }

    fs::path root() const { return dir_.path() / "checkout"; }
    fs::path cwd() const { return dir_.path() / "cwd"; }
    fs::path tmp() const { return dir_.path() / "tmp"; }
    std::string log() const { return quoted((dir_.path() / "calls.log").string()); }

    // The demo run in cwd() with `args`, the fakes first on PATH.
    testsupport::ChildOptions demo(const std::vector<std::string> &args, const std::vector<std::string> &env = {}) const
    {
        testsupport::ChildOptions options;
        options.argv = {"env", "PATH=" + (root() / "bin").string() + ":/usr/bin:/bin", "TMPDIR=" + tmp().string()};
        options.argv.insert(options.argv.end(), env.begin(), env.end());
        options.argv.insert(options.argv.end(), {"sh", "-c", "cd \"$0\" && exec \"$@\"", cwd().string(), "sh",
                                                 (root() / "scripts/demo").string()});
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        return options;
    }

    // Another of the checkout's scripts, the fakes first on PATH.
    testsupport::ChildOptions script(const fs::path &relative, const std::vector<std::string> &args = {}) const
    {
        testsupport::ChildOptions options;
        options.argv = {"env", "PATH=" + (root() / "bin").string() + ":/usr/bin:/bin", (root() / relative).string()};
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        return options;
    }

    // Each call of cmake or deps, in order, as "ARGS" (no times).
    std::vector<std::string> calls() const
    {
        std::vector<std::string> out;
        std::istringstream in(sim::read_file(dir_.path() / "calls.log").value_or(""));
        for (std::string word, time, rest; in >> word >> time;) {
            std::getline(in, rest);
            if (word == "start")
                out.push_back(rest.substr(rest.find_first_not_of(' ')));
        }
        return out;
    }

    // Whether two calls ever ran at the same time.
    bool calls_overlap() const
    {
        std::istringstream in(sim::read_file(dir_.path() / "calls.log").value_or(""));
        int running = 0;
        for (std::string line; std::getline(in, line);) {
            running += line.starts_with("start ") ? 1 : -1;
            if (running > 1)
                return true;
        }
        return false;
    }

    std::vector<std::string> viewer_args() const
    {
        std::vector<std::string> out;
        std::istringstream in(sim::read_file(tmp() / "viewer.args").value_or(""));
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }

    void fresh() const { fs::remove(root() / "build/native/CMakeCache.txt"); }
    // build/TREE as cmake configures it from `source`.
    void configured(const std::string &tree, const fs::path &source) const
    {
        std::ofstream(root() / "build" / tree / "CMakeCache.txt")
            << "CMAKE_HOME_DIRECTORY:INTERNAL=" << source.string() << "\n";
    }

    // The checkout's own `relative` (a script, a directory), in place of a fake.
    void real(const fs::path &relative) const
    {
        fs::remove_all(root() / relative);
        fs::create_directories((root() / relative).parent_path());
        fs::copy(fs::path(DEMO_SCRIPT).parent_path().parent_path() / relative, root() / relative,
                 fs::copy_options::recursive);
    }

    void fake(const fs::path &relative, const std::string &body) const
    {
        const fs::path path = root() / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "#!/bin/sh\n" << body;
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }

private:
    sim::TempDir dir_{"demo-tree"};
};

// Run as nobody when the tests run as root: a normal user's view.
testsupport::ChildOptions as_normal_user(testsupport::ChildOptions options)
{
    if (geteuid() == 0) {
        options.uid = 65534;
        options.gid = 65534;
    }
    return options;
}

std::string joined(const std::vector<std::string> &words)
{
    std::string out;
    for (const std::string &w : words)
        out += (out.empty() ? "" : " ") + w;
    return out;
}

// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): fields in the order a row of the table reads.
struct DemoCase {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> fresh;  // no native build yet: the deps and configure calls expected; empty: built
    std::vector<std::string> builds; // "TREE TARGETS" of each cmake --build, in order
    std::vector<std::string> viewer; // words the viewer's arguments must hold, in order
};

void PrintTo(const DemoCase &c, std::ostream *os) { *os << c.name; }

class DemoModes : public testing::TestWithParam<DemoCase> {};

// Each mode builds its program, runner and viewer and nothing else, without
// the build's own lines, and runs the viewer on them.
TEST_P(DemoModes, BuildWhatTheModeRunsQuietlyAndRunIt)
{
    const DemoCase &c = GetParam();
    const DemoTree tree;
    if (!c.fresh.empty())
        tree.fresh();
    testsupport::Child demo(tree.demo(c.args));
    const auto status = demo.wait(20s);
    ASSERT_TRUE(status) << "still running";
    EXPECT_TRUE(testsupport::exited_with(*status, 0)) << *status << " " << demo.stderr_text();

    std::vector<std::string> builds;
    std::vector<std::string> configures;
    for (const std::string &call : tree.calls()) {
        if (call.starts_with("--build ")) {
            std::istringstream words(call.substr(8));
            std::string dir;
            std::string target;
            words >> dir;
            std::string line = fs::path(dir).filename().string();
            while (words >> target && target != "--target") {
            }
            while (words >> target)
                line += " " + target;
            builds.push_back(line);
        } else {
            configures.push_back(call);
        }
    }
    EXPECT_EQ(builds, c.builds);
    EXPECT_EQ(configures, c.fresh);
    const std::string all = demo.stdout_text() + demo.stderr_text();
    EXPECT_EQ(all.find("Built target"), std::string::npos) << all;

    const std::string args = joined(tree.viewer_args());
    std::size_t at = 0;
    for (const std::string &word : c.viewer) {
        const std::size_t found = args.find(word, at);
        EXPECT_NE(found, std::string::npos) << "no \"" << word << "\" after offset " << at << " in: " << args;
        at = found == std::string::npos ? at : found + word.size();
    }
    EXPECT_FALSE(fs::exists(tree.cwd() / "out")) << "made by the demo, not the viewer";
}

// NOLINTBEGIN(cert-err58-cpp): a test table; a throw here fails the test program.
const DemoCase demo_cases[] = {
    {"Default", {}, {}, {"native relay_sysfs sysfs-sim gpio-board"}, {"--", "build/native/relay_sysfs/relay_sysfs"}},
    {"FirstRun",
     {},
     {"deps base", "--preset native"},
     {"native relay_sysfs sysfs-sim gpio-board"},
     {"--", "relay_sysfs"}},
    {"FirstPi2Run",
     {"pi2"},
     {"deps base pi", "--preset native"},
     {"native pi-board gpio-board", "armhf relay_bcm2835"},
     {"--board raspi2b", "--", "build/armhf/relay_bcm2835/relay_bcm2835"}},
    {"Bcm2835WithOptions",
     {"relay_bcm2835", "--plain"},
     {},
     {"native relay_bcm2835 bcm2835-sim gpio-board"},
     {"--plain --", "build/native/relay_bcm2835/relay_bcm2835"}},
    {"Pi2",
     {"pi2", "--plain"},
     {},
     {"native pi-board gpio-board", "armhf relay_bcm2835"},
     {"--board raspi2b", "pi-board", "--out out/raspi2b-relay_bcm2835-", "--plain --",
      "build/armhf/relay_bcm2835/relay_bcm2835"}},
    {"ChardevOnThe3B",
     {"relay_chardev"},
     {},
     {"native pi-board gpio-board", "arm64 relay_chardev"},
     {"--board raspi3b", "--out out/raspi3b-relay_chardev-", "--", "build/arm64/relay_chardev/relay_chardev"}},
    {"ChardevOnThe2B",
     {"relay_chardev", "pi2"},
     {},
     {"native pi-board gpio-board", "armhf relay_chardev"},
     {"--board raspi2b", "--out out/raspi2b-relay_chardev-", "--", "build/armhf/relay_chardev/relay_chardev"}},
    {"Pi4",
     {"pi4"},
     {},
     {"native pi-board gpio-board", "armhf relay_bcm2835"},
     {"--board raspi4b", "--out out/raspi4b-relay_bcm2835-", "--", "build/armhf/relay_bcm2835/relay_bcm2835"}},
    {"ChardevOnThe4B",
     {"relay_chardev", "pi4"},
     {},
     {"native pi-board gpio-board", "arm64 relay_chardev"},
     {"--board raspi4b", "--out out/raspi4b-relay_chardev-", "--", "build/arm64/relay_chardev/relay_chardev"}},
};
// NOLINTEND(cert-err58-cpp)

INSTANTIATE_TEST_SUITE_P(Demo, DemoModes, testing::ValuesIn(demo_cases),
                         [](const auto &p) { return std::string(p.param.name); });

// A mode or board the demo does not know is a typo: refused before anything
// is built or written.
TEST(Demo, UnknownModesAndBoardsAreUsageErrorsThatLeaveNothing)
{
    const std::vector<std::vector<std::string>> wrong = {
        {"bogus"}, {"relay_chardev", "pi5"}, {"relay_sysfs", "pi3"}, {"pi2", "relay_chardev"}};
    for (const auto &args : wrong) {
        SCOPED_TRACE(joined(args));
        const DemoTree tree;
        testsupport::Child demo(tree.demo(args));
        const auto status = demo.wait(20s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(testsupport::exited_with(*status, 2)) << *status;
        EXPECT_NE(demo.stderr_text().find("\"" + args.back() + "\""), std::string::npos) << demo.stderr_text();
        EXPECT_NE(demo.stderr_text().find("usage: "), std::string::npos) << demo.stderr_text();
        EXPECT_EQ(tree.calls(), std::vector<std::string>{});
        EXPECT_TRUE(tree.viewer_args().empty());
        EXPECT_TRUE(fs::is_empty(tree.cwd()));
    }
}

// Without FUSE the default mode cannot run: the demo says so before the run,
// with the mode that can.
TEST(Demo, WithoutFuseItNamesTheModeThatNeedsNoRoot)
{
    const DemoTree tree;
    testsupport::Child demo(tree.demo({}, {"FAKE_PROBE=no: /dev/fuse cannot be opened (Permission denied)"}));
    const auto status = demo.wait(20s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(testsupport::exited_with(*status, 1)) << *status;
    const std::string err = demo.stderr_text();
    EXPECT_NE(err.find("cannot start here: /dev/fuse cannot be opened (Permission denied)"), std::string::npos) << err;
    EXPECT_NE(err.find("scripts/demo relay_bcm2835 runs without root"), std::string::npos) << err;
    EXPECT_TRUE(tree.viewer_args().empty());
    EXPECT_TRUE(fs::is_empty(tree.cwd()));
}

// Two demos started together: the second waits for the first one's build.
TEST(Demo, TwoDemosDoNotBuildTheTreeAtOnce)
{
    const DemoTree tree;
    tree.fresh();
    testsupport::Child first(tree.demo({}, {"FAKE_BUILD_SECONDS=1"}));
    testsupport::Child second(tree.demo({"relay_bcm2835"}, {"FAKE_BUILD_SECONDS=1"}));
    const auto one = first.wait(30s);
    const auto two = second.wait(30s);
    ASSERT_TRUE(one && two);
    EXPECT_TRUE(testsupport::exited_with(*one, 0)) << first.stderr_text();
    EXPECT_TRUE(testsupport::exited_with(*two, 0)) << second.stderr_text();
    EXPECT_EQ(tree.calls().size(), 4U) << "deps, configure, two builds";
    EXPECT_FALSE(tree.calls_overlap()) << sim::read_file(tree.root().parent_path() / "calls.log").value_or("");
}

// A user who cannot write ./out (nor the build) is told where the run goes,
// and it goes there; the build the tree has is run as it is.
TEST(Demo, AnUnwritableOutIsNamedWithWhereTheRunGoes)
{
    const DemoTree tree;
    fs::permissions(tree.cwd(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    testsupport::Child demo(as_normal_user(tree.demo({})));
    const auto status = demo.wait(20s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(testsupport::exited_with(*status, 0)) << *status << " " << demo.stderr_text();
    const std::string place =
        (tree.tmp() / ("relay-demo-" + std::to_string(geteuid() == 0 ? 65534 : getuid())) / "relay_sysfs-").string();
    const std::string err = demo.stderr_text();
    EXPECT_NE(err.find("./out is not writable"), std::string::npos) << err;
    EXPECT_NE(err.find(place), std::string::npos) << err;
    EXPECT_NE(joined(tree.viewer_args()).find("--out " + place), std::string::npos) << joined(tree.viewer_args());
    // Kept in view on the panel, which would draw over the terminal's lines.
    EXPECT_NE(joined(tree.viewer_args()).find("--note scripts/demo: ./out is not writable"), std::string::npos)
        << joined(tree.viewer_args());
}

// Help is the demo's own, at once: its modes, nothing built or run.
TEST(Demo, HelpNamesTheModesAndBuildsNothing)
{
    for (const std::vector<std::string> &args : {std::vector<std::string>{"--help"}, {"pi2", "-h"}}) {
        SCOPED_TRACE(joined(args));
        const DemoTree tree;
        tree.fresh();
        testsupport::Child demo(tree.demo(args));
        const auto status = demo.wait(20s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(testsupport::exited_with(*status, 0)) << *status << demo.stderr_text();
        const std::string out = demo.stdout_text();
        for (const char *mode : {"relay_sysfs", "relay_bcm2835", "pi2, pi3, pi4", "relay_chardev [pi2|pi3|pi4]"})
            EXPECT_NE(out.find(mode), std::string::npos) << mode << " in: " << out;
        EXPECT_EQ(tree.calls(), std::vector<std::string>{});
        EXPECT_TRUE(tree.viewer_args().empty());
    }
}

// scripts/deps with lists installs those alone; as a normal user it names
// what is missing and stops, installing nothing.
TEST(Demo, DepsNamesWhatTheListsGivenLackAndStops)
{
    const DemoTree tree;
    tree.real("scripts/deps");
    tree.real("scripts/deps.d");
    fs::permissions(tree.root() / "scripts/deps.d", fs::perms::all);
    for (const auto &entry : fs::directory_iterator(tree.root() / "scripts/deps.d"))
        fs::permissions(entry.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    // Nothing is installed; apt-get must not be reached.
    tree.fake("bin/dpkg-query", "exit 1\n");
    tree.fake("bin/dpkg", "echo amd64\n");
    tree.fake("bin/apt-get", "echo \"start 0 apt-get $*\" >>" + tree.log() + "\n");
    const auto deps = [&](const std::vector<std::string> &lists) {
        testsupport::Child child(as_normal_user(tree.script("scripts/deps", lists)));
        const auto status = child.wait(20s);
        EXPECT_TRUE(status);
        return std::pair{status.value_or(-1), child.stderr_text()};
    };
    const auto [base_status, base] = deps({"base"});
    EXPECT_TRUE(testsupport::exited_with(base_status, 1)) << base_status << base;
    EXPECT_NE(base.find("missing Debian packages:"), std::string::npos) << base;
    EXPECT_NE(base.find(" cmake"), std::string::npos) << base;
    EXPECT_EQ(base.find("qemu-system-arm"), std::string::npos) << "not the default mode's: " << base;
    const auto [all_status, all] = deps({});
    EXPECT_TRUE(testsupport::exited_with(all_status, 1)) << all_status << all;
    for (const char *package : {" cmake", " qemu-system-arm", " lintian", " tmux"})
        EXPECT_NE(all.find(package), std::string::npos) << package << " in: " << all;
    const auto [typo_status, typo] = deps({"base", "nosuch"});
    EXPECT_TRUE(testsupport::exited_with(typo_status, 2)) << typo_status << typo;
    EXPECT_NE(typo.find("\"nosuch\""), std::string::npos) << typo;
    EXPECT_EQ(tree.calls(), std::vector<std::string>{});
}

// A cross tree that cmake configured from another source (scripts/build-cross
// once made build/arm64 from a copy it then deleted) is configured again from
// the checkout before it is built; what else is in it stays.
TEST(Demo, ACrossTreeFromAnotherSourceIsConfiguredAgain)
{
    const DemoTree tree;
    tree.configured("arm64", tree.root().parent_path() / "gone/relay-chaser");
    fs::create_directories(tree.root() / "build/arm64/CMakeFiles");
    ASSERT_TRUE(sim::write_file(tree.root() / "build/arm64/relay-chardev_1.0.0_arm64.deb", ""));
    testsupport::Child demo(tree.demo({"relay_chardev"}));
    const auto status = demo.wait(20s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(testsupport::exited_with(*status, 0)) << *status << demo.stderr_text();
    const std::vector<std::string> calls = tree.calls();
    ASSERT_EQ(calls.size(), 4U) << joined(calls);
    EXPECT_TRUE(calls[0].starts_with("--build ") && calls[0].ends_with("pi-board gpio-board")) << calls[0];
    EXPECT_EQ(calls[1], "deps base pi");
    EXPECT_EQ(calls[2], "--preset arm64");
    EXPECT_TRUE(calls[3].ends_with("--target relay_chardev")) << calls[3];
    EXPECT_FALSE(fs::exists(tree.root() / "build/arm64/CMakeFiles"));
    EXPECT_TRUE(fs::exists(tree.root() / "build/arm64/relay-chardev_1.0.0_arm64.deb"));
    EXPECT_NE(demo.stderr_text().find("configured from another source"), std::string::npos) << demo.stderr_text();
}

// scripts/build-cross (over a fake dpkg-buildpackage that lists the copy it
// builds) keeps its trees and packages in build/packages, leaves the trees
// the demo builds in alone, and copies no runs of the viewer into the source.
TEST(Demo, BuildCrossLeavesTheDemosTreesAndRunsAlone)
{
    const DemoTree tree;
    tree.real("scripts/build-cross");
    fs::create_directories(tree.root() / "out/relay_sysfs-20260101-120000");
    ASSERT_TRUE(sim::write_file(tree.root() / "out/relay_sysfs-20260101-120000/trace.tsv", ""));
    ASSERT_TRUE(sim::write_file(tree.root() / "CMakeLists.txt", ""));
    const fs::path copied = tree.tmp() / "copied.txt";
    tree.fake("bin/dpkg-buildpackage",
              "find . >" + quoted(copied.string()) +
                  "\nmkdir -p \"$RELAY_BUILD_DIR\" && echo "
                  "\"CMAKE_HOME_DIRECTORY:INTERNAL=$(pwd)\" >\"$RELAY_BUILD_DIR/CMakeCache.txt\"\n"
                  "for f in a.deb a.dsc a.tar.xz a.changes a.buildinfo; do touch ../$f; done\n");
    testsupport::Child cross(tree.script("scripts/build-cross"));
    const auto status = cross.wait(20s);
    ASSERT_TRUE(status);
    ASSERT_TRUE(testsupport::exited_with(*status, 0)) << *status << cross.stderr_text();
    for (const char *arch : {"armhf", "arm64"}) {
        EXPECT_TRUE(fs::exists(tree.root() / "build/packages" / arch / "a.deb")) << arch;
        EXPECT_EQ(sim::read_file(tree.root() / "build" / arch / "CMakeCache.txt").value_or("gone"),
                  "CMAKE_HOME_DIRECTORY:INTERNAL=" + tree.root().string() + "\n")
            << arch;
    }
    const std::string listed = sim::read_file(copied).value_or("");
    EXPECT_NE(listed.find("./CMakeLists.txt"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("./out"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("./build"), std::string::npos) << listed;

    // And the demo builds its tree after it, as before.
    testsupport::Child demo(tree.demo({"pi2"}));
    const auto demo_status = demo.wait(20s);
    ASSERT_TRUE(demo_status);
    EXPECT_TRUE(testsupport::exited_with(*demo_status, 0)) << *demo_status << demo.stderr_text();
    ASSERT_FALSE(tree.calls().empty());
    const std::string last = tree.calls().back();
    EXPECT_TRUE(last.starts_with("--build " + (tree.root() / "build/armhf").string() + " ") &&
                last.ends_with(" --target relay_bcm2835"))
        << last;
}

} // namespace
