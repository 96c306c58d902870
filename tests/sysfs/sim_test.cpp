// SPDX-License-Identifier: GPL-3.0-or-later
// The simulated sysfs GPIO class against the kernel's behaviour, and the
// simulator's own controls: trace, presets, faults, console, mounting.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sim_probes.h"
#include "sysfs_testing.h"
#include "trace.h"

namespace {

using namespace std::chrono_literals;
using sim::sysfs::Action;
using sim::sysfs::Config;
using sim::sysfs::Direction;
using sim::sysfs::Match;
using sim::sysfs::Op;
using sim::sysfs::Rule;
using sim::sysfs::Simulator;

const std::string gpio = "/sys/class/gpio/";

// One write(2) on a descriptor of its own: the count, or -errno of the open
// or the write.
long write_file(const std::string &path, std::string_view data)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    const ssize_t n = write(fd, data.data(), data.size());
    const long result = n < 0 ? -errno : static_cast<long>(n);
    close(fd);
    return result;
}

// The whole text, or -errno of the open as the error.
struct ReadResult {
    int error = 0;
    std::string text;
};

ReadResult read_file(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {errno, {}};
    std::string text;
    char buf[256];
    ssize_t n = 0;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<std::size_t>(n));
    const int error = n < 0 ? errno : 0;
    close(fd);
    return {error, text};
}

int open_error(const std::string &path, int flags)
{
    const int fd = open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0)
        return errno;
    close(fd);
    return 0;
}

std::vector<std::string> listing(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return names;
    while (const dirent *e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

bool is_dir(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class SimTest : public sim::sysfs::testing::SimTest {
protected:
    void start(Config config = {})
    {
        sim_.emplace(std::move(config));
    }
    Simulator &sim() { return *sim_; }

    std::optional<Simulator> sim_;
};

// --- the class, probe by probe ---

class Probes : public sim::sysfs::testing::SimTest,
               public ::testing::WithParamInterface<sysfs_probes::Probe> {};

TEST_P(Probes, BehaveAsTheKernel)
{
    const Simulator simulator;
    const sysfs_probes::Probe &probe = GetParam();
    for (const auto &step : probe.steps) {
        const long expected = step.error == 0 ? static_cast<long>(step.data.size()) : -step.error;
        EXPECT_EQ(write_file(gpio + std::string(step.file), step.data), expected)
            << "write \"" << sim::escape(step.data) << "\" to " << step.file;
    }
    for (const auto &check : probe.checks) {
        const ReadResult got = read_file(gpio + std::string(check.file));
        if (check.text) {
            EXPECT_EQ(got.error, 0) << check.file;
            EXPECT_EQ(got.text, *check.text) << check.file;
        } else {
            EXPECT_EQ(got.error, ENOENT) << check.file;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Probes, ::testing::ValuesIn(sysfs_probes::probes),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// --- the class, beyond single writes ---

TEST_F(SimTest, ControlFilesAreWriteOnlyAndChipFilesReadOnlyEvenForRoot)
{
    start();
    for (const char *control : {"export", "unexport"}) {
        EXPECT_EQ(open_error(gpio + control, O_RDONLY), EACCES) << control;
        EXPECT_EQ(open_error(gpio + control, O_RDWR), EACCES) << control;
        EXPECT_EQ(open_error(gpio + control, O_WRONLY), 0) << control;
    }
    EXPECT_EQ(open_error(gpio + "gpiochip0/base", O_WRONLY), EACCES);
    EXPECT_EQ(open_error(gpio + "gpiochip0/base", O_RDONLY), 0);
}

TEST_F(SimTest, OtherUsersMayReadButNotWrite)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    start();
    sim().set_line({.line = 5, .exported = true, .direction = Direction::out, .level = 1});
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(10);
        if (open_error(gpio + "export", O_WRONLY) != EACCES)
            _exit(11);
        if (open_error(gpio + "gpio5/value", O_WRONLY) != EACCES)
            _exit(12);
        if (read_file(gpio + "gpio5/value").text != "1\n")
            _exit(13);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "step that failed: " << WEXITSTATUS(status) - 10;
}

TEST_F(SimTest, ReadsArePositional)
{
    start({.lines = {{.line = 7, .exported = true, .direction = Direction::out, .level = 1}}});
    const int fd = open((gpio + "gpio7/value").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char c = 0;
    EXPECT_EQ(read(fd, &c, 1), 1);
    EXPECT_EQ(c, '1');
    EXPECT_EQ(read(fd, &c, 1), 1);
    EXPECT_EQ(c, '\n');
    EXPECT_EQ(read(fd, &c, 1), 0);
    char whole[3] = {};
    EXPECT_EQ(pread(fd, whole, 3, 0), 2);
    EXPECT_EQ(std::string(whole, 2), "1\n");
    close(fd);
}

TEST_F(SimTest, WritesAreCommandsWhateverTheOffset)
{
    start({.lines = {{.line = 8, .exported = true, .direction = Direction::out}}});
    const int fd = open((gpio + "gpio8/value").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "1", 1), 1);
    EXPECT_EQ(sim().level(8), 1);
    // A second write on the same descriptor is a new command, not "10".
    EXPECT_EQ(write(fd, "0", 1), 1);
    EXPECT_EQ(sim().level(8), 0);
    close(fd);
}

TEST_F(SimTest, ExportAndUnexportAreSynchronousAndListed)
{
    start();
    EXPECT_EQ(listing(gpio), (std::vector<std::string>{"export", "gpiochip0", "unexport"}));
    ASSERT_EQ(write_file(gpio + "export", "149"), 3);
    EXPECT_TRUE(is_dir(gpio + "gpio149"));
    EXPECT_EQ(listing(gpio + "gpio149"), (std::vector<std::string>{"active_low", "direction", "value"}));
    EXPECT_EQ(listing(gpio), (std::vector<std::string>{"export", "gpio149", "gpiochip0", "unexport"}));
    EXPECT_TRUE(sim().exported(149));
    ASSERT_EQ(write_file(gpio + "unexport", "149"), 3);
    EXPECT_FALSE(is_dir(gpio + "gpio149"));
    EXPECT_FALSE(sim().exported(149));
}

TEST_F(SimTest, DescriptorOfAnUnexportedLineGoesStale)
{
    start({.lines = {{.line = 9, .exported = true, .direction = Direction::out}}});
    const int fd = open((gpio + "gpio9/value").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write_file(gpio + "unexport", "9"), 1);
    ASSERT_EQ(write_file(gpio + "export", "9"), 1);
    EXPECT_EQ(write(fd, "1", 1), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(sim().level(9), 0);
    close(fd);
}

TEST_F(SimTest, ChipsWithHighBases)
{
    start({.chips = {{.base = 512, .ngpio = 32, .label = "pinctrl"}, {.base = 571, .ngpio = 54}}});
    EXPECT_EQ(listing(gpio), (std::vector<std::string>{"export", "gpiochip512", "gpiochip571", "unexport"}));
    EXPECT_EQ(read_file(gpio + "gpiochip571/base").text, "571\n");
    EXPECT_EQ(read_file(gpio + "gpiochip571/ngpio").text, "54\n");
    EXPECT_EQ(read_file(gpio + "gpiochip512/label").text, "pinctrl\n");
    EXPECT_EQ(write_file(gpio + "export", "571"), 3);
    EXPECT_EQ(write_file(gpio + "export", "624"), 3);
    EXPECT_EQ(write_file(gpio + "export", "625"), -EINVAL);
    EXPECT_EQ(write_file(gpio + "export", "550"), -EINVAL); // between the chips
    EXPECT_EQ(write_file(gpio + "export", "0"), -EINVAL);
    EXPECT_EQ(write_file(gpio + "export", "1023"), -EINVAL);
    EXPECT_THROW(sim().line(0), std::out_of_range);
}

TEST_F(SimTest, PresetLines)
{
    start({.lines = {{.line = 3, .exported = true, .direction = Direction::out, .level = 1},
                     {.line = 4, .held_by_driver = true},
                     {.line = 6, .direction = Direction::out, .level = 1}}});
    EXPECT_EQ(read_file(gpio + "gpio3/direction").text, "out\n");
    EXPECT_EQ(read_file(gpio + "gpio3/value").text, "1\n");
    EXPECT_EQ(write_file(gpio + "export", "3"), -EBUSY);
    EXPECT_EQ(write_file(gpio + "export", "4"), -EBUSY);
    EXPECT_EQ(write_file(gpio + "unexport", "4"), -EINVAL);
    // Not exported yet, but the chip already drives it.
    ASSERT_EQ(write_file(gpio + "export", "6"), 1);
    EXPECT_EQ(read_file(gpio + "gpio6/direction").text, "out\n");
    EXPECT_EQ(read_file(gpio + "gpio6/value").text, "1\n");
    // An external level on an input.
    sim().set_line({.line = 3, .exported = true, .direction = Direction::in, .level = 0});
    EXPECT_EQ(read_file(gpio + "gpio3/value").text, "0\n");
    EXPECT_EQ(sim().direction(3), Direction::in);
}

TEST_F(SimTest, VanishedClassComesBackIntact)
{
    start({.lines = {{.line = 2, .exported = true, .direction = Direction::out, .level = 1}}});
    sim().set_vanished(true);
    EXPECT_TRUE(listing(gpio).empty());
    EXPECT_EQ(open_error(gpio + "export", O_WRONLY), ENOENT);
    EXPECT_EQ(open_error(gpio + "gpio2/value", O_RDONLY), ENOENT);
    EXPECT_EQ(open_error(gpio + "gpiochip0/base", O_RDONLY), ENOENT);
    sim().set_vanished(false);
    EXPECT_EQ(read_file(gpio + "gpio2/value").text, "1\n");
}

// --- the trace ---

TEST_F(SimTest, TraceRecordsEveryTransactionInOrder)
{
    const auto dir = std::filesystem::path(::testing::TempDir()) /
                     ("sysfs-trace-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    start({.trace_file = dir / "trace"});
    const std::int64_t before = sim::monotonic_us();
    ASSERT_EQ(write_file(gpio + "export", "12"), 2);
    ASSERT_EQ(write_file(gpio + "gpio12/direction", "abc"), -EINVAL);
    ASSERT_EQ(read_file(gpio + "gpio12/value").text, "0\n");
    EXPECT_EQ(open_error(gpio + "export", O_RDONLY), EACCES);

    std::vector<sim::TraceEvent> got = sim().trace();
    const pid_t me = getpid();
    std::int64_t last = before;
    for (auto &e : got) {
        EXPECT_EQ(e.pid, me);
        EXPECT_GE(e.time_us, last);
        last = e.time_us;
        e.time_us = 0;
        e.pid = 0;
    }
    using E = sim::TraceEvent;
    const std::vector<E> expected = {
        {0, 0, "export", "O_WRONLY", "open", "", 0},
        {0, 0, "export", "O_WRONLY", "write", "12", 2},
        {0, 0, "export", "O_WRONLY", "close", "", 0},
        {0, 0, "gpio12/direction", "O_WRONLY", "open", "", 0},
        {0, 0, "gpio12/direction", "O_WRONLY", "write", "abc", -EINVAL},
        {0, 0, "gpio12/direction", "O_WRONLY", "close", "", 0},
        {0, 0, "gpio12/value", "O_RDONLY", "open", "", 0},
        {0, 0, "gpio12/value", "O_RDONLY", "read", "0\n", 2},
        {0, 0, "gpio12/value", "O_RDONLY", "read", "", 0},
        {0, 0, "gpio12/value", "O_RDONLY", "close", "", 0},
        {0, 0, "export", "O_RDONLY", "open", "", -EACCES},
    };
    EXPECT_EQ(got, expected);
    // The file holds the same events, as they happened.
    EXPECT_EQ(sim::read_trace(dir / "trace"), sim().trace());
    std::filesystem::remove_all(dir);
}

TEST_F(SimTest, WaitForFindsLaterEvents)
{
    start();
    std::thread writer([] {
        std::this_thread::sleep_for(50ms);
        write_file(gpio + "export", "33");
    });
    const auto at = sim().wait_for([](const sim::TraceEvent &e) { return e.op == "write" && e.file == "export"; },
                                   10s);
    writer.join();
    ASSERT_TRUE(at);
    EXPECT_EQ(sim().trace()[*at].data, "33");
    EXPECT_FALSE(sim().wait_for([](const sim::TraceEvent &e) { return e.op == "write"; }, 10ms, *at + 1));
}

// --- faults ---

TEST_F(SimTest, FaultFailsOpensAndWritesBeforeTheClassSeesThem)
{
    start();
    sim().add_rule({.match = {.file = "export", .op = Op::open}, .action = {.error = EACCES}});
    EXPECT_EQ(write_file(gpio + "export", "1"), -EACCES);
    EXPECT_FALSE(sim().exported(1));
    sim().clear_rules();
    // Only the second write to a line's files fails.
    sim().add_rule({.match = {.line = 1, .op = Op::write, .nth = 2}, .action = {.error = EIO}});
    EXPECT_EQ(write_file(gpio + "export", "1"), 1);
    EXPECT_EQ(write_file(gpio + "gpio1/direction", "high"), -EIO);
    EXPECT_EQ(sim().direction(1), Direction::in);
    EXPECT_EQ(write_file(gpio + "gpio1/direction", "high"), 4);
    EXPECT_EQ(sim().level(1), 1);
}

TEST_F(SimTest, FaultMatchesLineNumberInControlWrites)
{
    start();
    const auto rule = sim().add_rule({.match = {.line = 149}, .action = {.error = EBUSY}});
    EXPECT_EQ(write_file(gpio + "export", "0x95"), -EBUSY); // 149
    EXPECT_EQ(write_file(gpio + "export", "150"), 3);
    EXPECT_EQ(sim().hits(rule), 1);
}

TEST_F(SimTest, FaultMatchesWrittenBytesAndFilePrefix)
{
    start({.lines = {{.line = 20, .exported = true}}});
    sim().add_rule({.match = {.file = "gpio20/*", .data = "out"}, .action = {.error = EPERM}});
    EXPECT_EQ(write_file(gpio + "gpio20/direction", "out"), -EPERM);
    EXPECT_EQ(write_file(gpio + "gpio20/direction", "high"), 4);
}

TEST_F(SimTest, ShortCountStillCarriesTheCommand)
{
    start({.lines = {{.line = 21, .exported = true, .direction = Direction::out}}});
    sim().add_rule({.match = {.file = "gpio21/value"}, .action = {.count = 0}});
    EXPECT_EQ(write_file(gpio + "gpio21/value", "1"), 0);
    EXPECT_EQ(sim().level(21), 1);
    EXPECT_EQ(read_file(gpio + "gpio21/value").text, ""); // reads deliver nothing
}

TEST_F(SimTest, ContentOverridesWhatReadsDeliver)
{
    start({.lines = {{.line = 22, .exported = true}}});
    sim().add_rule({.match = {.file = "gpio22/value", .op = Op::read}, .action = {.content = "12345"}});
    EXPECT_EQ(read_file(gpio + "gpio22/value").text, "12345");
    const int fd = open((gpio + "gpio22/value").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char buf[8] = {};
    EXPECT_EQ(read(fd, buf, 2), 2);
    EXPECT_EQ(read(fd, buf + 2, 6), 3);
    EXPECT_EQ(std::string(buf, 5), "12345");
    close(fd);
}

TEST_F(SimTest, DelaySlowsTheTransaction)
{
    start();
    sim().add_rule({.match = {.file = "export", .op = Op::write}, .action = {.delay = 200ms}});
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(write_file(gpio + "export", "5"), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
}

TEST_F(SimTest, HoldBlocksUntilReleased)
{
    start();
    const auto rule = sim().add_rule({.match = {.file = "export", .op = Op::write}, .action = {.hold = true}});
    std::atomic<long> result = 1000;
    std::thread writer([&] { result = write_file(gpio + "export", "77"); });
    const auto held = sim().wait_held(rule, 10s);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->file, "export");
    EXPECT_EQ(held->data, "77");
    EXPECT_EQ(held->pid, getpid());
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(result.load(), 1000) << "the write went on while held";
    EXPECT_FALSE(sim().exported(77));
    sim().release(rule);
    writer.join();
    EXPECT_EQ(result.load(), 2);
    EXPECT_TRUE(sim().exported(77));
    EXPECT_FALSE(sim().wait_held(std::nullopt, 10ms));
}

TEST_F(SimTest, DestructionReleasesHeldTransactions)
{
    start();
    sim().add_rule({.match = {.file = "export", .op = Op::open}, .action = {.hold = true}});
    std::atomic<long> result = 1000;
    std::thread writer([&] { result = write_file(gpio + "export", "78"); });
    ASSERT_TRUE(sim().wait_held(std::nullopt, 10s));
    sim_.reset();
    writer.join();
    EXPECT_NE(result.load(), 1000);
}

std::atomic<int> signals_seen = 0;

void count_signal(int)
{
    signals_seen.fetch_add(1);
}

TEST_F(SimTest, SignalArrivesWhileTheCallerIsInsideTheCall)
{
    start({.lines = {{.line = 23, .exported = true, .direction = Direction::out}}});
    struct sigaction action {};
    action.sa_handler = count_signal;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    signals_seen = 0;
    sim().add_rule({.match = {.file = "gpio23/value", .op = Op::write, .nth = 2}, .action = {.signal = SIGUSR1}});
    const int fd = open((gpio + "gpio23/value").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "1", 1), 1);
    EXPECT_EQ(signals_seen.load(), 0);
    // The handler runs as the call returns; the call itself completes.
    EXPECT_EQ(write(fd, "0", 1), 1);
    EXPECT_EQ(signals_seen.load(), 1);
    EXPECT_EQ(sim().level(23), 0);
    close(fd);
    sigaction(SIGUSR1, &previous, nullptr);
}

// --- console ---

TEST_F(SimTest, ConsoleIsTracedAndHeldLikeTheClass)
{
    start();
    const std::string console = sim().console_path().string();
    const int fd = open(console.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto rule =
        sim().add_rule({.match = {.file = "console", .data = "second\r\n"}, .action = {.hold = true}});
    EXPECT_EQ(write(fd, "first\r\n", 7), 7);
    std::thread writer([fd] { EXPECT_EQ(write(fd, "second\r\n", 8), 8); });
    ASSERT_TRUE(sim().wait_held(rule, 10s));
    EXPECT_EQ(sim().console_text(), "first\r\n");
    sim().release(rule);
    writer.join();
    close(fd);
    EXPECT_EQ(sim().console_text(), "first\r\nsecond\r\n");
    const auto events = sim().trace();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const auto &e) { return e.file == "console" && e.op == "write"; }),
              2);
    EXPECT_EQ(read_file(console).text, "first\r\nsecond\r\n");
}

// --- mounting ---

bool mounted_anywhere(std::string_view what)
{
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.find(what) != std::string::npos)
            return true;
    return false;
}

TEST_F(SimTest, UnmountsCleanly)
{
    start();
    const std::filesystem::path root = sim().root();
    EXPECT_TRUE(mounted_anywhere("sysfs-sim"));
    // A descriptor left open must not keep the simulator alive.
    const int fd = open((gpio + "export").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    sim_.reset();
    EXPECT_FALSE(mounted_anywhere("sysfs-sim"));
    EXPECT_FALSE(std::filesystem::exists(root));
    EXPECT_EQ(write(fd, "1", 1), -1);
    close(fd);
}

// A process that did not enter a namespace of its own shares its parent's,
// maybe the machine's: the simulator must not mount there.
TEST_F(SimTest, RefusesTheNamespaceOfItsParent)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        try {
            const Simulator refused;
        } catch (const std::runtime_error &) {
            _exit(0);
        }
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

TEST_F(SimTest, TwoSimulatorsOneAfterTheOther)
{
    start({.lines = {{.line = 1, .exported = true}}});
    sim_.reset();
    start();
    EXPECT_EQ(open_error(gpio + "gpio1/value", O_RDONLY), ENOENT);
}

} // namespace
