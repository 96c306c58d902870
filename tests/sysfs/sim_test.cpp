// SPDX-License-Identifier: GPL-3.0-or-later
// What the FUSE adapter adds to the model of the class (whose rules
// model_test.cpp covers): open modes and callers, lookups that reach the
// class, offsets, the trace with its open flags, faults carried out inside
// the system call, the console, mounting and unmounting.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "posix.h"
#include "sysfs_testing.h"
#include "trace.h"

namespace {

using namespace std::chrono_literals;
using sim::sysfs::Config;
using sim::sysfs::Direction;
using sim::sysfs::Op;
using sim::sysfs::Simulator;

// A throw here ends the test program before any test runs, failing it.
// NOLINTNEXTLINE(cert-err58-cpp)
const std::string gpio = "/sys/class/gpio/";

// One write(2) on a descriptor of its own: the count, or -errno of the open
// or the write.
long write_file(const std::string &path, std::string_view data)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    const ssize_t n = write(fd, data.data(), data.size());
    // errno is taken before close, which may overwrite it.
    const long result = n < 0 ? -errno : static_cast<long>(n);
    close(fd);
    return result;
}

// The whole text, or -errno of the open as the error.
struct ReadResult {
    // A positive errno, of the open or of a failed read, and 0 on success; write_file returns its
    // errors negated instead. Text that arrived before a failed read is kept.
    int error = 0;
    std::string text;
};

// Reads until a read returns 0, so a short file costs two reads: "0\n" gives one of 2 bytes and
// one of 0. The tests that count transactions rely on this.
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

// Returns 0 when the open succeeds, otherwise the positive errno. A successful open is closed
// again at once and so leaves two events in the trace.
int open_error(const std::string &path, int flags)
{
    const int fd = open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0)
        return errno;
    close(fd);
    return 0;
}

// The names are sorted because readdir promises no order. A directory that cannot be opened gives
// an empty list, the same as an empty one.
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

// A path that does not exist counts as no directory, so this also serves to check that a line's
// directory is gone.
bool is_dir(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The simulator is not started by the fixture, so that each test can choose its configuration
// first. Holding it in an optional lets a test destroy it halfway, with sim_.reset(), and look at
// what is left.
class SimTest : public sim::sysfs::testing::SimTest {
protected:
    // emplace destroys a simulator that is still there before it builds the new one.
    void start(Config config = {}) { sim_.emplace(std::move(config)); }
    // Valid only between start() and sim_.reset(); the optional is dereferenced unchecked.
    Simulator &sim() { return *sim_; }

    std::optional<Simulator> sim_;
};

// --- opens, lookups and offsets ---

TEST_F(SimTest, ControlFilesAreWriteOnlyAndChipFilesReadOnlyEvenForRoot)
{
    start();
    // Root normally passes permission checks on the mode bits, so the refusals below have to come
    // from the simulator itself.
    for (const char *control : {"export", "unexport"}) {
        EXPECT_EQ(open_error(gpio + control, O_RDONLY), EACCES) << control;
        EXPECT_EQ(open_error(gpio + control, O_RDWR), EACCES) << control;
        EXPECT_EQ(open_error(gpio + control, O_WRONLY), 0) << control;
    }
    EXPECT_EQ(open_error(gpio + "gpiochip0/base", O_WRONLY), EACCES);
    EXPECT_EQ(open_error(gpio + "gpiochip0/base", O_RDONLY), 0);
    // O_TRUNC and truncate(2), as a shell's redirection uses them: nothing
    // to cut on a writable file, refused on a read-only one.
    sim().set_line({.line = 5, .requested = true, .direction = Direction::out});
    EXPECT_EQ(open_error(gpio + "gpio5/value", O_WRONLY | O_TRUNC), 0);
    EXPECT_EQ(truncate((gpio + "gpio5/value").c_str(), 0), 0);
    EXPECT_EQ(truncate((gpio + "gpiochip0/base").c_str(), 0), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(open_error(gpio + "gpio6", O_RDONLY | O_DIRECTORY), ENOENT);
    EXPECT_EQ(open_error(gpio, O_WRONLY), EISDIR);
    // Nothing can be made in the class.
    EXPECT_EQ(open_error(gpio + "new", O_WRONLY | O_CREAT), EACCES);
    // The name is one that an export would create; making it by hand is refused all the same.
    EXPECT_EQ(mkdir((gpio + "gpio7").c_str(), 0755), -1);
    EXPECT_EQ(errno, EACCES);
}

TEST_F(SimTest, OtherUsersMayReadButNotWrite)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    start();
    sim().set_line({.line = 5, .requested = true, .direction = Direction::out, .level = 1});
    // The identity is changed in a forked child, because the test process needs root again
    // afterwards.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first: once the user id is dropped, the process may no longer change its
        // group.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(10);
        if (open_error(gpio + "export", O_WRONLY) != EACCES)
            _exit(11);
        if (open_error(gpio + "gpio5/value", O_WRONLY) != EACCES)
            _exit(12);
        if (read_file(gpio + "gpio5/value").text != "1\n")
            _exit(13);
        // _exit skips the destructors and exit handlers of the child's copy of the test program;
        // the simulator belongs to the parent.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Exit codes carry the result, since a failed expectation in the child would not reach the
    // parent's report. Code 12 prints as step 2, the write to value; step 0 is the change of
    // identity.
    EXPECT_EQ(WEXITSTATUS(status), 0) << "step that failed: " << WEXITSTATUS(status) - 10;
}

TEST_F(SimTest, ReadsArePositional)
{
    start({.lines = {{.line = 7, .requested = true, .direction = Direction::out, .level = 1}}});
    sim::UniqueFd fd(open((gpio + "gpio7/value").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    char c = 0;
    // The file's text is "1\n", so two reads of one byte use it up and the third, at offset 2,
    // finds the end.
    EXPECT_EQ(read(fd.get(), &c, 1), 1);
    EXPECT_EQ(c, '1');
    EXPECT_EQ(read(fd.get(), &c, 1), 1);
    EXPECT_EQ(c, '\n');
    EXPECT_EQ(read(fd.get(), &c, 1), 0);
    char whole[3] = {};
    // pread takes its own offset, so the text can be read again although the descriptor stands at
    // the end. Asked for 3 bytes, it gets the 2 there are.
    EXPECT_EQ(pread(fd.get(), whole, 3, 0), 2);
    EXPECT_EQ(std::string(whole, 2), "1\n");
    fd.reset();
}

TEST_F(SimTest, WritesAreCommandsWhateverTheOffset)
{
    start({.lines = {{.line = 8, .requested = true, .direction = Direction::out}}});
    sim::UniqueFd fd(open((gpio + "gpio8/value").c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    // This write moves the descriptor's offset to 1, where an ordinary file would put the next
    // byte.
    EXPECT_EQ(write(fd.get(), "1", 1), 1);
    EXPECT_EQ(sim().level(8), 1);
    // A second write on the same descriptor is a new command, not "10".
    EXPECT_EQ(write(fd.get(), "0", 1), 1);
    EXPECT_EQ(sim().level(8), 0);
    fd.reset();
}

TEST_F(SimTest, ExportAndUnexportAreSynchronousAndListed)
{
    start();
    EXPECT_EQ(listing(gpio), (std::vector<std::string>{"export", "gpiochip0", "unexport"}));
    ASSERT_EQ(write_file(gpio + "export", "149"), 3);
    // Checked right after the write, with no waiting: the directory must be there by the time the
    // write to export returns.
    EXPECT_TRUE(is_dir(gpio + "gpio149"));
    EXPECT_EQ(listing(gpio + "gpio149"), (std::vector<std::string>{"active_low", "direction", "value"}));
    // gpio149 sorts before gpiochip0 because digits come before letters.
    EXPECT_EQ(listing(gpio), (std::vector<std::string>{"export", "gpio149", "gpiochip0", "unexport"}));
    EXPECT_TRUE(sim().exported(149));
    ASSERT_EQ(write_file(gpio + "unexport", "149"), 3);
    EXPECT_FALSE(is_dir(gpio + "gpio149"));
    EXPECT_FALSE(sim().exported(149));
    // The vanished class: nothing found, nothing listed, until it is back.
    ASSERT_EQ(write_file(gpio + "export", "2"), 1);
    sim().set_vanished(true);
    EXPECT_TRUE(listing(gpio).empty());
    // export was opened successfully just before, so a name that the kernel still remembered would
    // show here as an open that succeeds.
    EXPECT_EQ(open_error(gpio + "export", O_WRONLY), ENOENT);
    EXPECT_EQ(open_error(gpio + "gpio2/value", O_RDONLY), ENOENT);
    EXPECT_FALSE(is_dir(gpio + "gpiochip0"));
    sim().set_vanished(false);
    EXPECT_EQ(read_file(gpio + "gpio2/value").text, "0\n");
}

// --- the trace ---

TEST_F(SimTest, TraceRecordsEveryTransactionInOrder)
{
    const sim::TempDir dir("sysfs-trace");
    start({.trace_file = dir.path() / "trace"});
    // Taken before the first transaction, as the lower bound for the first event's time.
    const std::int64_t before = sim::monotonic_us();
    ASSERT_EQ(write_file(gpio + "export", "12"), 2);
    ASSERT_EQ(write_file(gpio + "gpio12/direction", "abc"), -EINVAL);
    ASSERT_EQ(read_file(gpio + "gpio12/value").text, "0\n");
    EXPECT_EQ(open_error(gpio + "export", O_RDONLY), EACCES);

    std::vector<sim::TraceEvent> got = sim().trace();
    const pid_t me = getpid();
    std::int64_t last = before;
    // Time and process id differ from run to run, so they are checked here and then zeroed for the
    // comparison with fixed events. This changes only the copy; the check against the file below
    // fetches the trace afresh.
    for (auto &e : got) {
        EXPECT_EQ(e.pid, me);
        EXPECT_GE(e.time_us, last);
        last = e.time_us;
        e.time_us = 0;
        e.pid = 0;
    }
    using E = sim::TraceEvent;
    // An open that succeeds is followed by a close, even where the write between them failed. The
    // refused open at the end has none. The empty read is read_file finding the end of the file.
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
    EXPECT_EQ(sim::read_trace(dir.path() / "trace"), sim().trace());
}

// The file names its board and carries the line events beside the write
// that caused each, stamped with its time, so a viewer needs no sysfs paths.
TEST_F(SimTest, TraceFileHoldsEachLineEventAfterItsWrite)
{
    const sim::TempDir dir("sysfs-trace");
    start({.lines = {{.line = 4, .requested = true, .direction = Direction::out, .level = 1}},
           .trace_file = dir.path() / "trace"});
    ASSERT_EQ(write_file(gpio + "export", "12"), 2);
    ASSERT_EQ(write_file(gpio + "gpio12/direction", "high"), 4);
    ASSERT_EQ(write_file(gpio + "gpio12/value", "0"), 1);
    // A refused write changes no line, so it is traced without a line event after it.
    ASSERT_EQ(write_file(gpio + "gpio12/value", "x"), -EINVAL);
    ASSERT_EQ(write_file(gpio + "unexport", "12"), 2);

    sim::TraceFile file(dir.path() / "trace");
    std::vector<std::string> got;
    std::optional<sim::TraceEvent> last_write;
    while (const auto record = file.next()) {
        if (const auto *event = std::get_if<sim::TraceEvent>(&*record)) {
            // Remembers a write only until the next transaction: an open, read or close clears it.
            // A line event is therefore credited to a write only if no other transaction lies
            // between them.
            last_write = event->op == "write" ? std::optional(*event) : std::nullopt;
            continue;
        }
        // std::get throws if the record is of a third kind, which fails the test rather than
        // passing over it.
        const auto &line = std::get<sim::LineEvent>(*record);
        // Gives texts such as "12 1 out": line, level, function. A dash stands for an event
        // without a level.
        std::string text =
            std::to_string(line.line) + ' ' + (line.level ? std::to_string(*line.level) : "-") + ' ' + line.function;
        if (last_write) {
            EXPECT_EQ(line.time_us, last_write->time_us) << text;
            text += " after " + last_write->file + '=' + last_write->data;
        }
        got.push_back(text);
    }
    // The header is checked after the loop, when the parser has gone through the whole file.
    EXPECT_EQ(file.parser().header(), (sim::TraceHeader{"sysfs", true}));
    const std::vector<std::string> expected = {
        "4 1 out",
        "12 0 in after export=12",
        "12 1 out after gpio12/direction=high",
        "12 0 out after gpio12/value=0",
        "12 0 released after unexport=12",
    };
    EXPECT_EQ(got, expected);
}

// The trace file keeps the access mode; the transactions in memory keep
// every flag the descriptor was opened with.
TEST_F(SimTest, TransactionsKeepTheFullOpenFlags)
{
    start({.lines = {{.line = 4, .requested = true, .direction = Direction::out}}});
    sim::UniqueFd fd(open((gpio + "gpio4/value").c_str(), O_WRONLY | O_TRUNC | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(fd);
    EXPECT_EQ(write(fd.get(), "1", 1), 1);
    fd.reset();
    EXPECT_EQ(read_file(gpio + "gpio4/direction").text, "out\n");
    const auto got = sim().transactions();
    // Three transactions on value (open, write, close) and four on direction (open, a read of
    // "out\n", the read that finds the end, close).
    ASSERT_EQ(got.size(), 7U);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].event.mode, "O_WRONLY") << i;
        // The mask picks out the bits this test is about and ignores others that may be set, such
        // as O_CLOEXEC.
        EXPECT_EQ(got[i].flags & (O_ACCMODE | O_TRUNC | O_APPEND), O_WRONLY | O_TRUNC | O_APPEND) << i;
    }
    for (std::size_t i = 3; i < got.size(); ++i)
        EXPECT_EQ(got[i].flags & (O_ACCMODE | O_TRUNC | O_APPEND), O_RDONLY) << i;
    EXPECT_EQ(got[1].event.op, "write");
    EXPECT_EQ(sim().trace().size(), got.size());
    // The preset made the line an output at 0, the write drove it to 1.
    const auto events = sim().line_events();
    ASSERT_EQ(events.size(), 2U);
    // The event's own time is put into the expected value, so this compares the other fields only.
    // The two checks below bound the time instead: after the open, and no later than the write.
    EXPECT_EQ(events[1], (sim::LineEvent{events[1].time_us, 4, 1, "out"}))
        << events[1].line << " " << events[1].level.value_or(-1) << " " << events[1].function;
    EXPECT_GT(events[1].time_us, got[0].event.time_us);
    EXPECT_LE(events[1].time_us, got[1].event.time_us);
}

TEST_F(SimTest, WaitForFindsLaterEvents)
{
    start();
    std::thread writer([] {
        // Deliberate: the write comes after wait_for has begun.
        std::this_thread::sleep_for(50ms);
        write_file(gpio + "export", "33");
    });
    // Returns the index of the matching event in the trace, or nothing when the time runs out.
    const auto at = sim().wait_for([](const sim::TraceEvent &e) { return e.op == "write" && e.file == "export"; }, 10s);
    // Joined before the assertion: a failed ASSERT returns from the test, and destroying a thread
    // that was not joined ends the program.
    writer.join();
    ASSERT_TRUE(at);
    EXPECT_EQ(sim().trace()[*at].data, "33");
    // The search starts one past the write that was found. Without that index the same write would
    // match again; with it, the 10 ms run out.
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
    // The line is still an input, so the failed write did not reach the class.
    EXPECT_EQ(sim().direction(1), Direction::in);
    EXPECT_EQ(write_file(gpio + "gpio1/direction", "high"), 4);
    EXPECT_EQ(sim().level(1), 1);
}

TEST_F(SimTest, ShortCountStillCarriesTheCommand)
{
    start({.lines = {{.line = 21, .requested = true, .direction = Direction::out}}});
    // No operation is named, so the rule covers writes and reads of this file alike.
    sim().add_rule({.match = {.file = "gpio21/value"}, .action = {.count = 0}});
    // The caller is told that 0 bytes were taken, yet the level below has changed: the count
    // alters only the reply, not the command.
    EXPECT_EQ(write_file(gpio + "gpio21/value", "1"), 0);
    EXPECT_EQ(sim().level(21), 1);
    EXPECT_EQ(read_file(gpio + "gpio21/value").text, ""); // reads deliver nothing
}

TEST_F(SimTest, ContentOverridesWhatReadsDeliver)
{
    start({.lines = {{.line = 22, .requested = true}}});
    sim().add_rule({.match = {.file = "gpio22/value", .op = Op::read}, .action = {.content = "12345"}});
    EXPECT_EQ(read_file(gpio + "gpio22/value").text, "12345");
    sim::UniqueFd fd(open((gpio + "gpio22/value").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    char buf[8] = {};
    EXPECT_EQ(read(fd.get(), buf, 2), 2);
    // The replaced content follows the offset like real content: of its 5 bytes 2 are gone, so a
    // request for 6 gets the remaining 3.
    EXPECT_EQ(read(fd.get(), buf + 2, 6), 3);
    EXPECT_EQ(std::string(buf, 5), "12345");
    fd.reset();
}

TEST_F(SimTest, DelaySlowsTheTransaction)
{
    start();
    sim().add_rule({.match = {.file = "export", .op = Op::write}, .action = {.delay = 200ms}});
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(write_file(gpio + "export", "5"), 1);
    // Only a lower bound is checked, because a busy machine may take longer.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
}

TEST_F(SimTest, HoldBlocksUntilReleased)
{
    start();
    const auto rule = sim().add_rule({.match = {.file = "export", .op = Op::write}, .action = {.hold = true}});
    // 1000 marks a write that has not returned yet. It is neither the count of 2 expected later
    // nor a negated errno.
    std::atomic<long> result = 1000;
    std::thread writer([&] { result = write_file(gpio + "export", "77"); });
    // Waits until the write is really held, so that the checks below do not run before the thread
    // has got there.
    const auto held = sim().wait_held(rule, 10s);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->file, "export");
    EXPECT_EQ(held->data, "77");
    // The write comes from another thread, but the trace names the process, so the id is that of
    // the test itself.
    EXPECT_EQ(held->pid, getpid());
    // Deliberate: time for a write that was not held to return.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(result.load(), 1000) << "the write went on while held";
    EXPECT_FALSE(sim().exported(77));
    sim().release(rule);
    writer.join();
    EXPECT_EQ(result.load(), 2);
    EXPECT_TRUE(sim().exported(77));
    // Without a rule given, a transaction held by any rule would do. After the release there is
    // none, so the wait runs out.
    EXPECT_FALSE(sim().wait_held(std::nullopt, 10ms));
}

TEST_F(SimTest, DestructionReleasesHeldTransactions)
{
    start();
    sim().add_rule({.match = {.file = "export", .op = Op::open}, .action = {.hold = true}});
    std::atomic<long> result = 1000;
    std::thread writer([&] { result = write_file(gpio + "export", "78"); });
    ASSERT_TRUE(sim().wait_held(std::nullopt, 10s));
    // The thread is still inside its open here. Destruction has to let it go, or the join below
    // would hang.
    sim_.reset();
    writer.join();
    // Whether the open succeeds or fails is left open; the test asks only that the call returned.
    EXPECT_NE(result.load(), 1000);
}

// A signal handler is a plain function and cannot capture a test's variables, so the count is
// global. It is atomic because the handler may interrupt other code.
std::atomic<int> signals_seen = 0;

void count_signal(int) { signals_seen.fetch_add(1); }

TEST_F(SimTest, SignalArrivesWhileTheCallerIsInsideTheCall)
{
    start({.lines = {{.line = 23, .requested = true, .direction = Direction::out}}});
    struct sigaction action {};
    // The flags stay zero, without SA_RESTART, so a call cut short by the signal would show as
    // EINTR instead of being quietly restarted.
    action.sa_handler = count_signal;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    signals_seen = 0;
    // The rule applies to the second write, so the first serves as the control: it must pass with
    // no signal seen.
    sim().add_rule({.match = {.file = "gpio23/value", .op = Op::write, .nth = 2}, .action = {.signal = SIGUSR1}});
    sim::UniqueFd fd(open((gpio + "gpio23/value").c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    EXPECT_EQ(write(fd.get(), "1", 1), 1);
    EXPECT_EQ(signals_seen.load(), 0);
    // The handler runs as the call returns; the call itself completes.
    EXPECT_EQ(write(fd.get(), "0", 1), 1);
    EXPECT_EQ(signals_seen.load(), 1);
    EXPECT_EQ(sim().level(23), 0);
    fd.reset();
    // The old handler goes back, so that later tests in the same process are not affected.
    sigaction(SIGUSR1, &previous, nullptr);
}

// --- console ---

TEST_F(SimTest, ConsoleIsTracedAndHeldLikeTheClass)
{
    start();
    const std::string console = sim().console_path().string();
    const int fd = open(console.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The rule matches on the data, so the first write passes and only the second is held.
    const auto rule = sim().add_rule({.match = {.file = "console", .data = "second\r\n"}, .action = {.hold = true}});
    EXPECT_EQ(write(fd, "first\r\n", 7), 7);
    // A held write blocks its caller, so it needs a thread of its own; the test thread has to stay
    // free to release it.
    std::thread writer([fd] { EXPECT_EQ(write(fd, "second\r\n", 8), 8); });
    ASSERT_TRUE(sim().wait_held(rule, 10s));
    // The held text is not there yet: the hold takes effect before the console accepts the data.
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
    // The console also works as a file: a new descriptor reads back everything written so far.
    EXPECT_EQ(read_file(console).text, "first\r\nsecond\r\n");
}

// --- mounting ---

bool mounted_anywhere(std::string_view what)
{
    // Searches the whole mount table of the calling process's namespace, so a mount left at a path
    // other than the expected one would be found too.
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
    // A copy of the path, because it is needed after the simulator is gone.
    const std::filesystem::path root = sim().root();
    EXPECT_TRUE(mounted_anywhere("sysfs-sim"));
    // A descriptor left open must not keep the simulator alive.
    sim::UniqueFd fd(open((gpio + "export").c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    sim_.reset();
    // The search found the mount before the reset, so finding nothing now means that it was
    // removed, not that the search text was wrong.
    EXPECT_FALSE(mounted_anywhere("sysfs-sim"));
    EXPECT_FALSE(std::filesystem::exists(root));
    // The descriptor outlives the mount, but there is no file system behind it any more. The
    // kernel answers ENOTCONN at once instead of leaving the caller blocked.
    EXPECT_EQ(write(fd.get(), "1", 1), -1);
    EXPECT_EQ(errno, ENOTCONN);
    fd.reset();
}

// Open descriptors, without the one the listing itself used.
std::set<int> descriptors()
{
    std::set<int> fds;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
        fds.insert(std::stoi(entry.path().filename().string()));
    // The directory iterator held a descriptor of its own and listed it. It is closed when the
    // loop ends, so fcntl fails on that number and it is dropped.
    std::erase_if(fds, [](int fd) { return fcntl(fd, F_GETFD) < 0; });
    return fds;
}

// A program the test process starts must not inherit the simulator's
// descriptors (the FUSE device above all: a child holding it would keep
// the connection alive).
TEST_F(SimTest, OpensNothingAProgramWouldInherit)
{
    const std::set<int> before = descriptors();
    start({.lines = {{.line = 3, .requested = true}}});
    // Uses the simulator once before looking, so that descriptors opened only on first use are
    // counted as well.
    ASSERT_EQ(read_file(gpio + "gpio3/value").text, "0\n");
    std::size_t new_ones = 0;
    for (const int fd : descriptors()) {
        // Descriptors that were open before the start are not the simulator's and may well be
        // inheritable.
        if (before.contains(fd))
            continue;
        const int flags = fcntl(fd, F_GETFD);
        ++new_ones;
        EXPECT_NE(flags & FD_CLOEXEC, 0) << "descriptor " << fd << " of the simulator";
    }
    // Without a new descriptor the loop above would have checked nothing and the test would pass
    // without meaning.
    EXPECT_GT(new_ones, 0U) << "the FUSE device should be among them";
}

// A process that did not enter a namespace of its own shares its parent's,
// maybe the machine's: the simulator must not mount there.
TEST_F(SimTest, RefusesTheNamespaceOfItsParent)
{
    // The forked child shares the namespace of the test process, which is just the case to be
    // refused. No simulator is started here first, so the refusal cannot be put down to one that
    // is already mounted.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        try {
            // If the constructor does succeed, the object is destroyed at the end of the try
            // block, before the child exits with 1.
            const Simulator refused;
        } catch (const std::runtime_error &) {
            _exit(0);
        }
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Exit status 0 is reached only through the catch, so a child killed by a signal fails the
    // test as well.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

TEST_F(SimTest, TwoSimulatorsOneAfterTheOther)
{
    start({.lines = {{.line = 1, .requested = true}}});
    sim_.reset();
    start();
    EXPECT_EQ(open_error(gpio + "gpio1/value", O_RDONLY), ENOENT);
}

} // namespace
