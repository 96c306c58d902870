// SPDX-License-Identifier: GPL-3.0-or-later
// The Debian packages of the cross builds: control fields, contents, the
// maintainer scripts' handling of the service, the systemd units,
// lintian's verdict on them and on the source package, and the packaged
// program itself running under qemu-user on the simulated board.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <csignal>

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "artifacts.h"
#include "child_process.h"
#include "eventually.h"
#include "guest.h"
#include "posix.h"
#include "tools.h"
#include "trace.h"

namespace {

namespace fs = std::filesystem;
using artifacts::Package;
using packaging::lines;
using packaging::run;
using packaging::TempDir;

// Empty when it cannot be read: the checks on its text then fail.
std::string read_file(const fs::path &path) { return sim::read_file(path).value_or(""); }

bool contains(const std::string &text, std::string_view needle) { return text.find(needle) != std::string::npos; }

// The control file's fields; a continued field (Description) keeps its
// continuation lines after a newline.
std::map<std::string, std::string> control_fields(const Package &package)
{
    const auto result = run({"dpkg-deb", "-f", std::string(package.path)});
    EXPECT_TRUE(result.ok()) << result.err;
    std::map<std::string, std::string> fields;
    std::string last;
    for (const std::string &line : lines(result.out)) {
        if (line.empty())
            continue;
        if (line.front() == ' ' && !last.empty()) {
            fields[last] += '\n' + line.substr(1);
            continue;
        }
        const std::size_t colon = line.find(':');
        last = line.substr(0, colon);
        fields[last] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    return fields;
}

class Deb : public testing::TestWithParam<Package> {
protected:
    const Package &package = GetParam();
    std::string program = std::string(package.program);
    std::string name = std::string(package.package);
};

TEST_P(Deb, ControlFields)
{
    auto fields = control_fields(package);
    EXPECT_EQ(fields["Package"], name);
    EXPECT_EQ(fields["Source"], "relay-chaser");
    EXPECT_EQ(fields["Version"], artifacts::version);
    EXPECT_EQ(fields["Architecture"], package.arch);
    // Only glibc, with the version that the symbols in use need.
    EXPECT_TRUE(std::regex_match(fields["Depends"], std::regex(R"(libc6 \(>= 2\.[0-9]+\))")))
        << "Depends: " << fields["Depends"];
    EXPECT_EQ(fields["Section"], "electronics");
    EXPECT_EQ(fields["Priority"], "optional");
    EXPECT_TRUE(std::regex_match(fields["Maintainer"], std::regex(R"(.+ <[^@ >]+@[^@ >]+>)")))
        << "Maintainer: " << fields["Maintainer"];

    const auto description = lines(fields["Description"]);
    ASSERT_GE(description.size(), 2u) << "synopsis and a long description";
    EXPECT_FALSE(description.front().empty());
    EXPECT_TRUE(contains(fields["Description"], program)) << fields["Description"];

    for (const char *unwanted : {"Pre-Depends", "Recommends"})
        EXPECT_EQ(fields.count(unwanted), 0u) << unwanted;
    // The statically linked library's source, for its licence.
    if (program == "relay_bcm2835") {
        EXPECT_TRUE(std::regex_match(fields["Built-Using"], std::regex(R"(bcm2835 \(= [^ )]+\))")))
            << "Built-Using: " << fields["Built-Using"];
    } else {
        EXPECT_EQ(fields.count("Built-Using"), 0u) << fields["Built-Using"];
    }
}

// A step of dpkg's: a maintainer script with its arguments, and what it
// may do to the service. The fakes answer as deb-systemd-helper does for
// a unit it has no state of: not debian-installed, but was-enabled (its
// default, on which debhelper's enabling scripts enable a new unit).
struct ScriptCase {
    const char *script;
    std::vector<std::string> args;
    std::vector<std::string> acts; // "%u" is the unit
};

// What dh's scripts do to a unit: deb-systemd-invoke's and systemctl's
// verbs that start, stop or (en|dis)able it, and deb-systemd-helper's purge.
bool acts_on_service(const std::string &call)
{
    static const std::regex acting(R"(deb-systemd-invoke .*|systemctl .*\b(start|restart|stop|enable|disable)\b.*|)"
                                   R"(deb-systemd-helper (enable|disable|purge) .*)");
    return std::regex_match(call, acting);
}

TEST_P(Deb, MaintainerScriptsMoveNoRelayUnasked)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the scripts see a booted systemd (/run/systemd/system) in a mount namespace";
    TempDir dir;
    const auto control = dir.path() / "DEBIAN";
    const auto result = run({"dpkg-deb", "-e", std::string(package.path), control.string()});
    ASSERT_TRUE(result.ok()) << result.err;
    std::set<std::string> members;
    for (const auto &entry : fs::directory_iterator(control))
        members.insert(entry.path().filename().string());
    std::set<std::string> expected_members = {"control", "md5sums", "postinst", "prerm", "postrm"};
    if (program == "relay_chardev")
        expected_members.insert("conffiles");
    // No preinst: one that stops the service on upgrade leaves it stopped.
    EXPECT_EQ(members, expected_members);

    const fs::path fakes = dir.path() / "bin";
    const fs::path log = dir.path() / "calls";
    fs::create_directory(fakes);
    for (const char *tool : {"deb-systemd-helper", "deb-systemd-invoke", "systemctl"}) {
        std::ofstream(fakes / tool) << "#!/bin/sh\necho \"" << tool << " $*\" >>'" << log.string()
                                    << "'\ncase \"$*\" in *was-enabled*) exit 0 ;; esac\nexit 1\n";
        fs::permissions(fakes / tool, fs::perms::owner_all);
    }

    const std::string unit = program + ".service";
    const std::vector<ScriptCase> cases = {
        {"preinst", {"install"}, {}},
        {"preinst", {"upgrade", "0.9"}, {}},
        // A first install, and one after a removal that kept an enabled
        // unit's link: neither may start anything.
        {"postinst", {"configure", ""}, {}},
        {"postinst", {"configure", "1.0.0"}, {"deb-systemd-invoke try-restart %u"}},
        {"prerm", {"upgrade", "1.0.1"}, {}},
        {"prerm", {"remove"}, {"deb-systemd-invoke stop %u"}},
        {"postrm", {"upgrade", "1.0.1"}, {}},
        {"postrm", {"remove"}, {}},
        {"postrm", {"purge"}, {"deb-systemd-helper purge %u"}},
    };
    for (const ScriptCase &c : cases) {
        std::string step = c.script;
        for (const std::string &arg : c.args)
            step += " '" + arg + "'";
        SCOPED_TRACE(step);
        fs::remove(log);
        if (fs::exists(control / c.script)) {
            // A tmpfs on /run of its own shows the scripts a running systemd.
            std::vector<std::string> argv = {"unshare",
                                             "--mount",
                                             "--propagation",
                                             "private",
                                             "sh",
                                             "-c",
                                             "mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system && PATH='" +
                                                 fakes.string() + "':$PATH exec sh -e \"$0\" \"$@\"",
                                             (control / c.script).string()};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            const auto ran = run(argv);
            EXPECT_TRUE(ran.ok()) << ran.out << ran.err;
        }
        std::vector<std::string> acts;
        for (const std::string &call : lines(read_file(log)))
            if (acts_on_service(call))
                acts.push_back(call);
        std::vector<std::string> want;
        for (std::string act : c.acts)
            want.push_back(act.replace(act.find("%u"), 2, unit));
        EXPECT_EQ(acts, want) << "all calls:\n" << read_file(log);
    }
}

TEST_P(Deb, Contents)
{
    const auto listing = run({"dpkg-deb", "-c", std::string(package.path)});
    ASSERT_TRUE(listing.ok()) << listing.err;
    std::map<std::string, std::string> files; // path -> "mode owner"
    for (const std::string &line : lines(listing.out)) {
        const auto columns = packaging::words(line);
        ASSERT_GE(columns.size(), 6u) << line;
        if (columns[0].front() == 'd')
            continue;
        files[columns[5].substr(1)] = columns[0] + ' ' + columns[1];
    }
    const std::string doc = "/usr/share/doc/" + name + '/';
    const std::map<std::string, std::string> expected = {
        {"/usr/bin/" + program, "-rwxr-xr-x root/root"},
        {"/usr/lib/systemd/system/" + program + ".service", "-rw-r--r-- root/root"},
        {"/usr/share/man/man1/" + program + ".1.gz", "-rw-r--r-- root/root"},
        {doc + "copyright", "-rw-r--r-- root/root"},
        {doc + "changelog.gz", "-rw-r--r-- root/root"},
    };
    auto want = expected;
    if (program == "relay_chardev")
        want["/etc/default/relay-chardev"] = "-rw-r--r-- root/root";
    EXPECT_EQ(files, want);

    TempDir dir;
    ASSERT_TRUE(run({"dpkg-deb", "-x", std::string(package.path), dir.path().string()}).ok());

    const auto header = run({"readelf", "-h", (dir.path() / ("usr/bin/" + program)).string()});
    ASSERT_TRUE(header.ok()) << header.err;
    EXPECT_EQ(packaging::field(header.out, "Machine:"), packaging::elf_machine(package.arch));

    const std::string copyright = read_file(dir.path() / doc.substr(1) / "copyright");
    EXPECT_TRUE(copyright.starts_with("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"));
    EXPECT_TRUE(contains(copyright, "License: GPL-3+")) << copyright;
    if (program == "relay_bcm2835") {
        EXPECT_TRUE(contains(copyright, "bcm2835 library")) << "statically linked, so its notice goes along";
    }

    const auto changelog = run({"gzip", "-dc", (dir.path() / doc.substr(1) / "changelog.gz").string()});
    ASSERT_TRUE(changelog.ok()) << changelog.err;
    EXPECT_TRUE(changelog.out.starts_with("relay-chaser (" + std::string(artifacts::version) + ") ")) << changelog.out;
}

TEST_P(Deb, SystemdUnit)
{
    TempDir dir;
    ASSERT_TRUE(run({"dpkg-deb", "-x", std::string(package.path), dir.path().string()}).ok());
    const std::string unit = read_file(dir.path() / ("usr/lib/systemd/system/" + program + ".service"));
    const auto settings = lines(unit);
    const auto has = [&](const std::string &line) { return std::ranges::find(settings, line) != settings.end(); };
    // relay_chardev's unit passes --quiet: a journal line a second is noise.
    EXPECT_TRUE(
        has("ExecStart=/usr/bin/" + program + (program == "relay_chardev" ? " --quiet $RELAY_CHARDEV_OPTIONS" : "")))
        << unit;
    EXPECT_TRUE(has("WantedBy=multi-user.target")) << unit;
    // relay_sysfs releases its lines only on SIGINT, relay_chardev on SIGINT
    // or SIGTERM; relay_bcm2835 has no clean-up, so the default SIGTERM is
    // as good as any.
    EXPECT_EQ(has("KillSignal=SIGINT"), program != "relay_bcm2835") << unit;
    if (program == "relay_chardev") {
        // It needs the GPIO chips and nothing else.
        for (const char *setting : {"DevicePolicy=closed", "DeviceAllow=char-gpiochip rw", "CapabilityBoundingSet=",
                                    "ProtectSystem=strict", "PrivateNetwork=yes", "NoNewPrivileges=yes"})
            EXPECT_TRUE(has(setting)) << setting << " in\n" << unit;
        // The settings that an upgrade keeps: a conffile, by default empty.
        EXPECT_TRUE(has("EnvironmentFile=-/etc/default/relay-chardev")) << unit;
        TempDir control;
        ASSERT_TRUE(run({"dpkg-deb", "-e", std::string(package.path), control.path().string()}).ok());
        EXPECT_EQ(lines(read_file(control.path() / "conffiles")),
                  std::vector<std::string>{"/etc/default/relay-chardev"});
        const auto options = run({"sh", "-ec", ". \"$0\"; printf '[%s]' \"$RELAY_CHARDEV_OPTIONS\"",
                                  (dir.path() / "etc/default/relay-chardev").string()});
        EXPECT_TRUE(options.ok()) << options.err;
        EXPECT_EQ(options.out, "[]");
    }

    const auto verify = run({"systemd-analyze", "verify", "--man=no",
                             (dir.path() / ("usr/lib/systemd/system/" + program + ".service")).string()});
    // verify complains about ExecStart's binary, which is not installed
    // here; anything else is a fault in the unit.
    for (const std::string &line : lines(verify.err))
        EXPECT_TRUE(line.empty() || contains(line, "/usr/bin/" + program)) << line;
}

// No error, warning or pedantic tag is tolerated; the informational tags
// left are about what the packages deliberately lack (an init.d script).
void expect_lintian_clean(std::string_view path)
{
    const auto result = run(
        {"lintian", "--pedantic", "--fail-on", "error,warning,pedantic", "--tag-display-limit", "0", std::string(path)},
        std::chrono::minutes(5));
    EXPECT_TRUE(result.ok()) << result.out << result.err;
    for (const std::string &line : lines(result.out))
        EXPECT_FALSE(line.starts_with("E: ") || line.starts_with("W: ") || line.starts_with("P: ")) << line;
}

TEST_P(Deb, LintianFindsNoErrorOrWarning) { expect_lintian_clean(package.path); }

class SourcePackage : public testing::TestWithParam<artifacts::SourcePackage> {};

TEST_P(SourcePackage, LintianIsCleanAtPedantic)
{
    ASSERT_TRUE(fs::exists(GetParam().path)) << GetParam().path;
    expect_lintian_clean(GetParam().path);
}

// How the packaged program shows that it runs on the simulated board.
struct BoardRun {
    std::string_view runner;
    std::string_view started; // standard output up to the first chase step
    int first_line;           // first entry of the relay table
    int last_line;            // last entry, the last to go high in the set-up
    int stop_signal;
    std::string_view farewell; // printed on the stop signal, if anything
};

BoardRun board_run(const Package &package)
{
    if (package.program == "relay_sysfs")
        return {artifacts::sysfs_sim, "GPIO config\r\nWrite 149 = 0\r\n", 149, 12, SIGINT, "\r\nHandler:exit...\r\n"};
    return {artifacts::bcm2835_sim, "bcm2835 init success\r\n", 5, 26, SIGTERM, ""};
}

// The character device cannot be served over FUSE, and qemu-user reaches
// no chip here: the packaged relay_chardev shows that it runs by its
// answers to the command line and to a file that is no chip. It chases on
// the kernel tier and the emulated Pi.
void packaged_chardev_answers(const Package &package, const fs::path &binary)
{
    std::vector<std::string> argv = packaging::words(package.emulator);
    argv.push_back(binary.string());
    auto version = argv;
    version.push_back("--version");
    const auto answer = run(version);
    EXPECT_TRUE(answer.ok()) << answer.err;
    EXPECT_EQ(answer.out, "relay_chardev " + std::string(artifacts::version) + "\n");
    auto no_chip = argv;
    no_chip.insert(no_chip.end(), {"--lines", "/dev/null:0"});
    const auto refusal = run(no_chip);
    EXPECT_TRUE(testsupport::exited_with(refusal.status, 1)) << "wait status " << refusal.status;
    EXPECT_TRUE(refusal.out.empty()) << refusal.out;
    EXPECT_TRUE(refusal.err.starts_with("relay_chardev: /dev/null: not a GPIO chip")) << refusal.err;
}

TEST_P(Deb, PackagedProgramRunsOnTheSimulatedBoard)
{
    if (program == "relay_chardev") {
        TempDir dir;
        ASSERT_TRUE(run({"dpkg-deb", "-x", std::string(package.path), dir.path().string()}).ok());
        packaged_chardev_answers(package, dir.path() / "usr/bin" / program);
        return;
    }
    const BoardRun expected = board_run(package);
    if (expected.runner.empty())
        GTEST_SKIP() << "the simulated board's runner for " << program << " is not built";

    TempDir dir;
    // The runner may start the program as nobody.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    const fs::path root = dir.path() / "root";
    ASSERT_TRUE(run({"dpkg-deb", "-x", std::string(package.path), root.string()}).ok());
    const fs::path trace = dir.path() / "trace";

    // In a process group of its own, as under a shell: the stop signal goes
    // to the whole group, and must reach the program once.
    testsupport::ChildOptions options;
    options.argv = {"setsid", std::string(expected.runner), "run", "--trace", trace.string(), "--"};
    for (const std::string &word : packaging::words(package.emulator))
        options.argv.push_back(word);
    options.argv.push_back((root / "usr/bin" / program).string());
    testsupport::Child child(options);
    // setsid execs in place, so the child's pid is the group's id.
    const packaging::GroupKiller group{child.pid()};

    // qemu-user start-up under a loaded ctest -j: generous.
    ASSERT_TRUE(child.wait_for_stdout(expected.started, std::chrono::seconds(30)))
        << "stdout: " << child.stdout_text() << "\nstderr: " << child.stderr_text();
    EXPECT_TRUE(child.stdout_text().starts_with(expected.started)) << child.stdout_text();

    // The first low write after the set-up, as the board saw it.
    std::optional<int> first_low;
    (void)testsupport::eventually(
        [&] {
            bool set_up = false;
            std::vector<sim::LineEvent> changes;
            try {
                changes = sim::read_line_events(trace);
            } catch (const sim::TraceError &) {
                // Its last line is still being written.
            }
            for (const sim::LineEvent &change : changes) {
                if (change.line == expected.last_line && change.level == 1)
                    set_up = true;
                else if (set_up && change.level == 0) {
                    first_low = change.line;
                    break;
                }
            }
            return first_low.has_value();
        },
        std::chrono::seconds(10), std::chrono::milliseconds(100));
    EXPECT_EQ(first_low, expected.first_line);

    ASSERT_EQ(kill(-child.pid(), expected.stop_signal), 0);
    const std::optional<int> status = child.wait(std::chrono::seconds(30));
    ASSERT_TRUE(status) << "still running after signal " << expected.stop_signal;
    if (expected.farewell.empty()) {
        EXPECT_TRUE(testsupport::exited_with(*status, 128 + expected.stop_signal)) << "wait status " << *status;
    } else {
        EXPECT_TRUE(testsupport::exited_with(*status, 0)) << "wait status " << *status;
        EXPECT_TRUE(child.stdout_text().ends_with(expected.farewell)) << child.stdout_text();
    }
}

// Debian 13's lintian, in a root of its own, on every upload at once.
TEST(Debian13, LintianIsCleanAtPedantic)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: a Debian 13 root of its own";
    if (artifacts::changes.empty())
        GTEST_SKIP() << "no cross build tree (scripts/build-cross)";
    std::vector<std::string> argv = {"sh", RELAY_LINTIAN_RELEASE, "trixie", kerneltest::cache_dir().string()};
    for (const std::string_view upload : artifacts::changes)
        argv.emplace_back(upload);
    const auto result = run(argv, std::chrono::minutes(10));
    if (testsupport::exited_with(result.status, 2))
        GTEST_SKIP() << "no Debian 13 root here: " << result.err;
    EXPECT_TRUE(result.ok()) << result.out << result.err;
    // Its own lintian, not this machine's.
    const auto here = run({"lintian", "--version"});
    const std::string version = lines(result.out).empty() ? "" : lines(result.out).front();
    EXPECT_TRUE(version.starts_with("Lintian v")) << result.out;
    EXPECT_NE(version, lines(here.out).empty() ? "" : lines(here.out).front());
    for (const std::string &line : lines(result.out))
        EXPECT_FALSE(line.starts_with("E: ") || line.starts_with("W: ") || line.starts_with("P: ")) << line;
}

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Deb);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(SourcePackage);
INSTANTIATE_TEST_SUITE_P(Trees, SourcePackage, testing::ValuesIn(artifacts::source_packages),
                         [](const testing::TestParamInfo<artifacts::SourcePackage> &param) {
                             return std::string(param.param.arch);
                         });
INSTANTIATE_TEST_SUITE_P(Packages, Deb, testing::ValuesIn(artifacts::packages),
                         [](const testing::TestParamInfo<Package> &param) { return std::string(param.param.name); });

} // namespace
