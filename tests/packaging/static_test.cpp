// SPDX-License-Identifier: GPL-3.0-or-later
// The static builds' tarball (scripts/build-cross): what it holds and how
// it is packed, its binaries static ARM EABI5 code for an ARMv6 CPU, and
// those binaries running under qemu-user as the ARM1176 of a Pi Zero or 1,
// with nothing of the target's userland.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <csignal>

#include <gtest/gtest.h>

#include "artifacts.h"
#include "child_process.h"
#include "eventually.h"
#include "posix.h"
#include "static_artifacts.h"
#include "tools.h"
#include "trace.h"

namespace {

namespace fs = std::filesystem;
using artifacts::StaticTarball;
using packaging::lines;
using packaging::run;
using packaging::TempDir;

bool contains(const std::string &text, std::string_view needle) { return text.find(needle) != std::string::npos; }

// What build-cross dates the entries with.
std::string expected_epoch()
{
    // A SOURCE_DATE_EPOCH that is set but empty counts as unset, and the changelog decides.
    if (const char *epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch && *epoch)
        return epoch;
    const auto timestamp = run({"dpkg-parsechangelog", "-l", RELAY_SOURCE_DIR "/debian/changelog", "-STimestamp"});
    // EXPECT, since an ASSERT returns without a value and so compiles only in a void function.
    // After a failure the caller gets whatever first line there is, or an empty string.
    EXPECT_TRUE(timestamp.ok()) << timestamp.err;
    return lines(timestamp.out).empty() ? "" : lines(timestamp.out).front();
}

// Each test gets a fixture of its own, and so a freshly unpacked tree: what one test writes there,
// such as a trace, is not seen by the next.
class Static : public testing::TestWithParam<StaticTarball> {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test's body from running, so the tests can take the
        // unpacked tree for granted.
        ASSERT_TRUE(fs::exists(tarball.path)) << tarball.path << " (scripts/build-cross)";
        // The simulated board may start the program as nobody.
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
        const auto unpacked = run({"tar", "-C", dir.path().string(), "-xzf", std::string(tarball.path)});
        ASSERT_TRUE(unpacked.ok()) << unpacked.err;
    }

    fs::path binary(const std::string &program) const { return top() / "bin" / program; }
    // The tarball must unpack into a single folder of exactly this name; with another, the paths
    // built here lead nowhere.
    fs::path top() const { return dir.path() / name; }
    // qemu-user as the Pi Zero's and 1's CPU: an ARMv7 instruction is fatal.
    std::vector<std::string> under_qemu(const std::string &program, std::vector<std::string> args = {}) const
    {
        // The options for qemu come before the binary; what follows it goes to the program. No -L
        // root is given, so a binary that wanted a loader or a library of the target would not
        // find one through qemu.
        std::vector<std::string> argv = {std::string(tarball.qemu), "-cpu", "arm1176", binary(program).string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    // Declared before name, whose initialiser reads it: members are initialised in the order of
    // their declaration.
    const StaticTarball &tarball = GetParam();
    const std::string name =
        "relay-chaser-" + std::string(artifacts::version) + '-' + std::string(tarball.arch) + "-static";
    TempDir dir;
};

TEST_P(Static, TarballIsPackedReproducibly)
{
    // UTC and full times make the listing comparable with the output of date -u below, and numeric
    // owners show as 0/0 whatever this machine calls them.
    const auto listing =
        run({"env", "TZ=UTC", "tar", "--numeric-owner", "--full-time", "-tvzf", std::string(tarball.path)});
    ASSERT_TRUE(listing.ok()) << listing.err;
    // The @ marks seconds since the epoch: @0 would give "1970-01-01 00:00:00", the form in which
    // tar prints the two columns joined below.
    const auto date = run({"date", "-u", "-d", "@" + expected_epoch(), "+%F %T"});
    ASSERT_TRUE(date.ok()) << date.err;
    const std::string mtime = lines(date.out).front();

    std::vector<std::string> entries; // "mode path", in the archive's order
    for (const std::string &line : lines(listing.out)) {
        const auto columns = packaging::words(line);
        // Mode, owner/group, size, date, time and path. A symbolic link would add an arrow and its
        // target, and so fail here.
        ASSERT_EQ(columns.size(), 6u) << line;
        EXPECT_EQ(columns[1], "0/0") << line;
        EXPECT_EQ(columns[3] + ' ' + columns[4], mtime) << line;
        entries.push_back(columns[0] + ' ' + columns[5]);
    }
    // Ends in the slash that tar prints after a folder, so that subfolders can be appended to it
    // directly.
    const std::string d = "drwxr-xr-x " + name + '/';
    const std::vector<std::string> expected = {
        d,
        d + "bin/",
        "-rwxr-xr-x " + name + "/bin/relay_bcm2835",
        "-rwxr-xr-x " + name + "/bin/relay_chardev",
        d + "share/",
        d + "share/doc/",
        d + "share/doc/relay-chaser/",
        "-rw-r--r-- " + name + "/share/doc/relay-chaser/copyright",
        d + "share/man/",
        d + "share/man/man1/",
        "-rw-r--r-- " + name + "/share/man/man1/relay_bcm2835.1",
        "-rw-r--r-- " + name + "/share/man/man1/relay_chardev.1",
    };
    // Compared as a sequence: an entry that is missing, added or merely packed in another order
    // fails.
    EXPECT_EQ(entries, expected);

    // The documents as in the source tree; the copyright carries the
    // linked-in library's notice.
    const auto same = [](const fs::path &a, const fs::path &b) { return sim::read_file(a) == sim::read_file(b); };
    for (const char *program : {"relay_bcm2835", "relay_chardev"})
        EXPECT_TRUE(same(top() / "share/man/man1" / (std::string(program) + ".1"),
                         fs::path(RELAY_SOURCE_DIR) / "packaging" / (std::string(program) + ".1")))
            << program;
    EXPECT_TRUE(same(top() / "share/doc/relay-chaser/copyright", fs::path(RELAY_SOURCE_DIR) / "debian/copyright"));

    // Beside it, as sha256sum -c reads it.
    const fs::path tar(tarball.path);
    const auto sum = run({"sha256sum", tar.string()});
    ASSERT_TRUE(sum.ok()) << sum.err;
    // The bare file name, not the path, lets the check run in whatever folder holds the two files.
    // A checksum file that cannot be read compares as empty and fails.
    EXPECT_EQ(sim::read_file(tar.string() + ".sha256").value_or(""),
              packaging::words(sum.out).front() + "  " + tar.filename().string() + '\n');
}

TEST_P(Static, BinariesAreStaticArmv6Code)
{
    // Debian's armel is ARMv5TE; anything up to ARMv6 runs on the ARM1176.
    const std::regex armv6_or_lower(R"(v4T?|v5TE?J?|v6K?Z?)");
    for (const char *program : {"relay_bcm2835", "relay_chardev"}) {
        SCOPED_TRACE(program);
        const std::string path = binary(program).string();
        const auto header = run({"readelf", "-W", "-h", path});
        ASSERT_TRUE(header.ok()) << header.err;
        // A position-independent executable, even a static one, would be of type DYN.
        EXPECT_EQ(packaging::field(header.out, "Type:"), "EXEC (Executable file)");
        EXPECT_EQ(packaging::field(header.out, "Machine:"), "ARM");
        EXPECT_TRUE(packaging::field(header.out, "Flags:").ends_with("Version5 EABI, soft-float ABI")) << header.out;

        const auto segments = run({"readelf", "-W", "-l", path});
        ASSERT_TRUE(segments.ok()) << segments.err;
        // An INTERP segment names the dynamic loader that the kernel would have to start first.
        EXPECT_FALSE(contains(segments.out, "INTERP")) << segments.out;
        const auto dynamic = run({"readelf", "-W", "-d", path});
        ASSERT_TRUE(dynamic.ok()) << dynamic.err;
        // A NEEDED entry asks for a shared library; a binary with no dynamic section has none and
        // passes.
        EXPECT_FALSE(contains(dynamic.out, "(NEEDED)")) << dynamic.out;

        const auto attributes = run({"readelf", "-A", path});
        ASSERT_TRUE(attributes.ok()) << attributes.err;
        const std::string arch = packaging::field(attributes.out, "Tag_CPU_arch:");
        EXPECT_TRUE(std::regex_match(arch, armv6_or_lower)) << "Tag_CPU_arch: " << arch;
    }
}

TEST_P(Static, ChardevAnswersUnderQemu)
{
    const auto help = run(under_qemu("relay_chardev", {"--help"}));
    EXPECT_TRUE(help.ok()) << "wait status " << help.status << ": " << help.err;
    EXPECT_TRUE(help.out.starts_with("Usage: relay_chardev ")) << help.out;

    // /dev/null is a character device that can be opened on the host but is no GPIO chip, so this
    // gets past the parsing of the command line to the check of the device.
    const auto refusal = run(under_qemu("relay_chardev", {"--lines", "/dev/null:0"}));
    EXPECT_TRUE(testsupport::exited_with(refusal.status, 1)) << "wait status " << refusal.status;
    EXPECT_EQ(refusal.out, "");
    EXPECT_TRUE(refusal.err.starts_with("relay_chardev: /dev/null: not a GPIO chip")) << refusal.err;
}

TEST_P(Static, Bcm2835ChasesOnTheSimulatedBlock)
{
    if (artifacts::bcm2835_sim.empty())
        GTEST_SKIP() << "the simulated bcm2835 block's runner is not built";
    const fs::path trace = dir.path() / "trace";
    testsupport::ChildOptions options;
    options.argv = {std::string(artifacts::bcm2835_sim), "run", "--trace", trace.string(), "--"};
    for (std::string &word : under_qemu("relay_bcm2835"))
        options.argv.push_back(std::move(word));
    // Makes the child's pid its group's id as well, which GroupKiller is given below.
    options.own_process_group = true;
    testsupport::Child child(options);
    // Declared after child and so destroyed before it, also when a failed ASSERT leaves the test
    // early.
    const packaging::GroupKiller group{child.pid()};

    ASSERT_TRUE(child.wait_for_stdout("bcm2835 init success\r\n", std::chrono::seconds(30)))
        << "stdout: " << child.stdout_text() << "\nstderr: " << child.stderr_text();
    // Set up when the table's last line (GPIO26) is high; the chase then
    // takes the first (GPIO5) low.
    std::vector<sim::LineEvent> events;
    // Reads events by reference, so each call judges the latest trace. Lows before GPIO26 goes
    // high are passed over: 5 low, 5 high, 26 high, 5 low gives the last of these. Without a
    // set-up the second search starts at the end and finds nothing.
    const auto first_low_after_set_up = [&]() -> std::optional<int> {
        const auto set_up = std::ranges::find_if(events, [](const auto &e) { return e.line == 26 && e.level == 1; });
        const auto low = std::find_if(set_up, events.end(), [](const auto &e) { return e.level == 0; });
        return low == events.end() ? std::nullopt : std::optional<int>(low->line);
    };
    (void)testsupport::eventually(
        [&] {
            // The program is still running while its trace is read. False means another try, every
            // 100 ms for up to 10 seconds.
            try {
                events = sim::read_line_events(trace);
            } catch (const sim::TraceError &) {
                return false; // its last line is still being written
            }
            return first_low_after_set_up().has_value();
        },
        std::chrono::seconds(10), std::chrono::milliseconds(100));
    // The wait's own result is dropped because this decides: after a timeout the value is empty,
    // which is not 5, and the failure shows it.
    EXPECT_EQ(first_low_after_set_up(), 5);

    child.signal(SIGTERM);
    // Only that it ends is checked, not with which status.
    EXPECT_TRUE(child.wait(std::chrono::seconds(30))) << "still running after SIGTERM";
}

// Without a static build the list of tarballs is empty, which GoogleTest would otherwise report as
// a failure.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Static);
INSTANTIATE_TEST_SUITE_P(Builds, Static, testing::ValuesIn(artifacts::static_tarballs),
                         [](const testing::TestParamInfo<StaticTarball> &param) {
                             // Becomes the end of the test's name, as in
                             // Builds/Static.ChardevAnswersUnderQemu/armel, so it must be unique
                             // among the tarballs and hold only letters, digits and underscores.
                             return std::string(param.param.arch);
                         });

} // namespace
