// SPDX-License-Identifier: GPL-3.0-or-later
#include "guest.h"

#include "child_process.h"
#include "launch.h"
#include "posix.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <system_error>

#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kerneltest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A non-empty RELAY_KERNEL_CACHE wins. An empty one counts as unset, since an empty path would put
// the cache in the current directory. Otherwise root gets the system-wide directory and other
// users get the default fixed at build time.
fs::path cache_dir()
{
    if (const char *dir = std::getenv("RELAY_KERNEL_CACHE"); dir && *dir)
        return dir;
    return geteuid() == 0 ? fs::path("/var/cache/relay-kernel") : fs::path(RELAY_KERNEL_DEFAULT_CACHE);
}

namespace {

// The end of a host command. status is a raw wait status, which exited_with decodes, so don't
// compare it with an exit code directly; -1 stands until a real one is filled in.
struct Ran {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs a host command and collects both of its output streams. A non-zero exit is returned for the
// caller to judge; only running past the timeout throws. Use run_checked where a failure must not
// pass unnoticed.
Ran run(const std::vector<std::string> &argv, std::chrono::milliseconds timeout = 120s)
{
    testsupport::ChildOptions options;
    options.argv = argv;
    testsupport::Child child(options);
    const auto status = child.wait(timeout);
    if (!status)
        throw std::runtime_error(argv.front() + ": no end after " + std::to_string(timeout.count()) + " ms");
    return {*status, child.stdout_text(), child.stderr_text()};
}

// For error messages only: the arguments are joined by spaces without quoting, so the result must
// not be fed to a shell. Commands meant for sh go through shell_quote.
std::string joined(const std::vector<std::string> &argv)
{
    std::string text;
    for (const auto &arg : argv)
        text += (text.empty() ? "" : " ") + arg;
    return text;
}

Ran run_checked(const std::vector<std::string> &argv, std::chrono::milliseconds timeout = 120s)
{
    Ran ran = run(argv, timeout);
    // Both streams go into the message, stderr first, because tools such as make may leave the
    // useful part on either.
    if (!testsupport::exited_with(ran.status, 0))
        throw std::runtime_error(joined(argv) + " failed:\n" + ran.err + ran.out);
    return ran;
}

// Makes one shell word of any text. Nothing is special within single quotes but the quote itself,
// so each one closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
// Empty text gives '', which still counts as an argument.
std::string shell_quote(std::string_view text)
{
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// Finds a program on the PATH or throws Unavailable, which run_tier turns into a skip instead of
// an error. Many callers drop the returned path and call this just to fail early, with the name of
// the package to install.
fs::path need_tool(const std::string &program, const std::string &package)
{
    if (auto found = sim::find_on_path(program))
        return *found;
    throw Unavailable(program + " not found: install " + package + " (scripts/deps)");
}

// Makes a fresh, uniquely named directory inside dir, so that concurrent runs don't share one. It
// sits in the cache itself because the callers move results out with rename, which cannot cross
// file systems. The caller has to remove it.
fs::path scratch_in(const fs::path &dir)
{
    fs::create_directories(dir);
    std::string pattern = (dir / "download-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so from here on pattern is the
    // directory's path.
    if (!mkdtemp(pattern.data()))
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    return pattern;
}

fs::path download(const fs::path &scratch, const std::string &package, const Archive &archive = {})
{
    // apt-get download writes to the current directory, hence the cd. Any path in the archive's
    // options therefore has to be absolute, as suite_archive makes them.
    std::string command = "cd " + shell_quote(scratch.string()) + " && apt-get download -q";
    for (const std::string &option : archive.options)
        command += " " + shell_quote(option);
    run_checked({"sh", "-c", command + " " + shell_quote(package)}, 600s);
    // The file is named after the package without its architecture: for linux-headers-6.1:armhf
    // the search is for linux-headers-6.1_. The underscore ends the name, so a longer package name
    // with the same start, downloaded earlier into the same scratch directory, doesn't match.
    const std::string name = package.substr(0, package.find(':'));
    for (const auto &entry : fs::directory_iterator(scratch))
        if (entry.path().extension() == ".deb" && entry.path().filename().string().starts_with(name + "_"))
            return entry.path();
    throw std::runtime_error("apt-get download " + package + " left no .deb");
}

// The shared objects that `program` loads, by host path, found through
// readelf (ldd cannot read a foreign architecture's binaries): its
// interpreter and the DT_NEEDED entries, recursively, looked up in the
// triplet's library directories.
std::vector<GuestFile> libraries(const fs::path &program, const std::string &triplet)
{
    const std::vector<fs::path> dirs = {fs::path("/lib") / triplet, fs::path("/usr/lib") / triplet,
                                        fs::path("/usr") / triplet / "lib"};
    std::vector<GuestFile> found;
    std::vector<fs::path> pending = {program};
    // Holds interpreters by full path and NEEDED entries by bare name. Each is handled once, which
    // also ends the loop when libraries need each other. A loader that is also listed as NEEDED is
    // recorded twice, at its interpreter path and in the library directory.
    std::set<std::string> seen;
    const std::regex needed(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
    const std::regex interpreter(R"(Requesting program interpreter: ([^\]]+)\])");
    while (!pending.empty()) {
        const fs::path file = pending.back();
        pending.pop_back();
        // The -l option prints the interpreter and -d the NEEDED entries, so one call serves both
        // searches. A static program has neither and adds nothing to the list.
        const std::string dynamic = run({"readelf", "-W", "-d", "-l", file.string()}).out;
        std::smatch match;
        if (std::regex_search(dynamic, match, interpreter) && seen.insert(match[1]).second) {
            const fs::path path = match[1].str();
            // armel's /lib/ld-linux.so.3 is the cross tree's alone here.
            fs::path host = path;
            for (auto dir = dirs.begin(); !fs::exists(host) && dir != dirs.end(); ++dir)
                host = *dir / path.filename();
            found.push_back({host, path.string()}); // where it is: the kernel execs that path
            pending.push_back(host);
        }
        for (auto it = std::sregex_iterator(dynamic.begin(), dynamic.end(), needed); it != std::sregex_iterator();
             ++it) {
            const std::string name = (*it)[1];
            if (!seen.insert(name).second)
                continue;
            const auto dir =
                std::find_if(dirs.begin(), dirs.end(), [&](const fs::path &d) { return fs::exists(d / name); });
            if (dir == dirs.end()) {
                std::ostringstream why;
                why << file.string() << " needs " << name << ", not found for " << triplet << " (scripts/deps)";
                throw Unavailable(why.str());
            }
            // Whichever host directory held the library, the guest gets it in /lib/<triplet>.
            // Libraries for several architectures can so share one root without clashing.
            found.push_back({*dir / name, (fs::path("/lib") / triplet / name).string()});
            pending.push_back(*dir / name);
        }
    }
    return found;
}

// Puts a host file at its guest path under root, readable and executable by everyone.
void copy_into(const fs::path &root, const fs::path &from, const fs::path &to)
{
    // An absolute right-hand side would replace root altogether: root / "/bin/x" is just /bin/x,
    // on the host. relative_path drops the leading slash and keeps the copy inside the root.
    const fs::path target = root / to.relative_path();
    fs::create_directories(target.parent_path());
    // canonical follows symbolic links, so a library's versioned file is copied under the name by
    // which programs ask for it, and no link is left pointing at something the guest lacks.
    fs::copy_file(fs::canonical(from), target, fs::copy_options::overwrite_existing);
    fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
}

// Every frame on the report port is a line of its own; output travels in
// base64 so that no byte of it can be mistaken for framing. "@@begin" marks
// the start of a run, so that a run that hangs the guest is named.
std::string init_script(const Machine &machine, const BootPlan &plan)
{
    std::string script = R"(#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t debugfs debugfs /sys/kernel/debug
mount -t tmpfs tmpfs /tmp
dmesg -n 1
)";
    // The port is set raw so that the terminal layer leaves the bytes alone, then held open as
    // descriptor 3 for the whole script. A run's own stdout and stderr go to files, which keeps
    // its output out of the frames.
    script += "stty -F " + machine.report_port + " raw -echo\nexec 3>" + machine.report_port + "\n";
    script += machine.before_runs + "\n";
    script += "run_timeout=" + std::to_string(plan.run_timeout.count()) + "\n";
    // The colon gives each function a body even when the plan supplies no commands; the shell
    // rejects an empty one. A function's status is that of its last command, and that is what run
    // tests after setup.
    script += "setup() {\n:\n" + plan.run_setup + "\n}\nteardown() {\n:\n" + plan.run_teardown + "\n}\n";
    // A run is reported as @@run, its stdout, @@err, its stderr and @@status, the order that
    // parse_report relies on. If setup fails, the program isn't started: the report then has no
    // stdout, setup's messages as stderr, and status 200. Teardown's messages are added to the
    // run's stderr, while the status is saved before teardown can change it.
    script += R"(run() {
    name=$1
    shift
    echo "@@begin $name" >&3
    setup 2>/tmp/setup || { echo "@@run $name"; echo "@@err"; base64 /tmp/setup; echo "@@status 200"; return; } >&3
    timeout -s KILL $run_timeout "$@" >/tmp/out 2>/tmp/err
    status=$?
    teardown 2>>/tmp/err
    {
        echo "@@run $name"
        base64 /tmp/out
        echo "@@err"
        base64 /tmp/err
        echo "@@status $status"
    } >&3
}
)";
    for (const GuestRun &guest_run : plan.runs) {
        // Names and arguments are quoted, so they reach the program exactly as the plan has them,
        // with no expansion by the guest's shell.
        script += "run " + shell_quote(guest_run.name);
        for (const std::string &arg : guest_run.argv)
            script += " " + shell_quote(arg);
        script += "\n";
    }
    // Written after the last run only, so its presence in the report shows that the script got
    // through the whole list. The forced poweroff then ends qemu.
    script += "echo @@finished >&3\n" + machine.before_poweroff + "\npoweroff -f\n";
    return script;
}

// Decodes base64, taking in six bits per character and giving out a byte as soon as eight are
// there. For "TWFu", T (19) and W (22) make 1238 with 12 bits held; shifted right by 4 that is 77,
// 'M', and the 4 bits left over begin the next byte. Bits left at the end are padding and are
// dropped.
std::string base64_decode(std::string_view text)
{
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (const char c : text) {
        const std::size_t at = alphabet.find(c);
        if (at == std::string_view::npos)
            continue; // line breaks, padding
        bits = (bits << 6) | static_cast<unsigned>(at);
        count += 6;
        if (count >= 8) {
            count -= 8;
            // Bits already given out stay in the upper part of the accumulator; the mask removes
            // them here, and later shifts push them out of the unsigned value harmlessly.
            out += static_cast<char>((bits >> count) & 0xffU);
        }
    }
    return out;
}

} // namespace

// Runs one boot in a temporary work directory and turns every outcome into data, so that no
// standard exception reaches the caller: skip for something missing on the host, error for a
// failure. A guest that stopped early sets error too, but the runs it did report stay in run.boot.
TierRun run_tier(const std::string &work_prefix, const std::function<BootResult(const fs::path &work)> &boot)
{
    TierRun run;
    try {
        const sim::TempDir work(work_prefix);
        run.boot = boot(work.path());
        if (!run.boot.finished)
            run.error = "the guest stopped before its last run; console:\n" + run.boot.console;
    } catch (const Unavailable &e) {
        // This handler has to stay ahead of the general one, which could otherwise take a missing
        // tool for a failure.
        run.skip = e.what();
    } catch (const std::exception &e) {
        run.error = e.what();
    }
    return run;
}

// Splits the report into runs by name. Encoded text is gathered line by line and decoded only at
// @@status, so a run cut off before that stays in the map with its default result. finished is
// only ever set to true here; the caller supplies the starting value. A name that occurs twice
// keeps the later result.
std::map<std::string, RunOutput> parse_report(std::string_view serial, bool &finished)
{
    // Some UARTs put junk on the line before the first frame.
    const std::size_t first = serial.find("@@");
    serial.remove_prefix(first == std::string_view::npos ? serial.size() : first);
    std::map<std::string, RunOutput> runs;
    RunOutput *current = nullptr;
    std::string out;
    std::string err;
    std::string *into = nullptr;
    std::istringstream lines{std::string(serial)};
    for (std::string line; std::getline(lines, line);) {
        // A serial terminal may end lines with CR LF; the CR would otherwise defeat the exact
        // comparisons with the markers below.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.starts_with("@@run ")) {
            // A pointer into the map is sound, as std::map never moves its elements on insertion.
            // The 6 is the length of "@@run ".
            current = &runs[line.substr(6)];
            out.clear();
            err.clear();
            into = &out;
        } else if (line == "@@err") {
            into = &err;
        } else if (line.starts_with("@@status ") && current) {
            current->status = std::stoi(line.substr(9));
            current->out = base64_decode(out);
            current->err = base64_decode(err);
            current = nullptr;
            // Between runs there is nowhere to collect text, so stray lines and the @@begin of the
            // next run are ignored.
            into = nullptr;
        } else if (line == "@@finished") {
            finished = true;
        } else if (into) {
            *into += line;
        }
    }
    return runs;
}

namespace {

// A file that cannot be opened reads as empty. This suits the callers, which read logs that may
// not exist if qemu failed at once.
std::string read_text(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

std::string host_command(const std::vector<std::string> &argv, std::chrono::milliseconds timeout)
{
    return run_checked(argv, timeout).out;
}

namespace {

// The mirror that serves the machine's own release, as apt knows it.
std::string machine_mirror()
{
    const std::string release = sim::read_file("/etc/os-release").value_or("");
    std::smatch match;
    if (!std::regex_search(release, match, std::regex(R"(VERSION_CODENAME=(\w+))")))
        throw Unavailable("/etc/os-release names no release");
    const std::string codename = match[1];
    const std::string targets = run_checked({"apt-get", "indextargets", "--format", "$(SITE) $(RELEASE)"}).out;
    std::istringstream lines(targets);
    // The output is pairs of site and suite, one for each index target, so the same pair may
    // repeat; the first match will do. The comparison is exact, so the suite of updates, whose
    // name has a suffix, isn't taken for the release.
    for (std::string site, suite; lines >> site >> suite;)
        if (suite == codename)
            return site;
    throw Unavailable("apt has no mirror for " + codename + " (apt-get update?)");
}

// Holds an exclusive lock on a file for as long as it lives.
class FileLock {
public:
    // flock belongs to the open file, so separate FileLock objects exclude each other even within
    // a process. Without O_CLOEXEC a child started under the lock would inherit the descriptor and
    // could hold the lock after this object is gone.
    explicit FileLock(const fs::path &path) : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644))
    {
        if (fd_ < 0 || flock(fd_, LOCK_EX) != 0)
            throw std::system_error(errno, std::generic_category(), "lock " + path.string());
    }
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;
    // Closing the descriptor releases the lock. The file itself stays, so that those waiting and
    // those yet to come all lock the same one.
    ~FileLock() { close(fd_); }

private:
    int fd_;
};

} // namespace

// Sets up an apt configuration of its own for one suite, below the cache, and returns the options
// that make apt use it. The package lists are refreshed at most once a day; a fresh stamp skips
// straight to the return.
Archive suite_archive(const fs::path &cache, const std::string &suite)
{
    need_tool("apt-get", "apt");
    const fs::path keyring = "/usr/share/keyrings/debian-archive-keyring.gpg";
    if (!fs::exists(keyring))
        throw Unavailable("no " + keyring.string() + ": install debian-archive-keyring (scripts/deps)");
    // Absolute, because download runs apt-get from another directory.
    const fs::path root = fs::absolute(cache) / "apt" / suite;
    Archive archive;
    archive.suite = suite;
    // Dir::Etc::SourceParts and PreferencesParts point at an empty
    // directory: none of the machine's sources or pins apply.
    archive.options = {"-o", "Dir::Etc::SourceList=" + (root / "sources.list").string(),
                       "-o", "Dir::Etc::SourceParts=" + (root / "empty").string(),
                       "-o", "Dir::Etc::Preferences=" + (root / "preferences").string(),
                       "-o", "Dir::Etc::PreferencesParts=" + (root / "empty").string(),
                       "-o", "Dir::State=" + (root / "state").string(),
                       "-o", "Dir::State::status=" + (root / "state" / "status").string(),
                       "-o", "Dir::Cache=" + (root / "cache").string()};

    fs::create_directories(root);
    // Taken before the stamp is looked at: whoever waited here then sees the stamp of the process
    // that did the update, and doesn't repeat it.
    const FileLock lock(root / "lock");
    const fs::path stamp = root / "updated";
    std::error_code unknown;
    const auto updated = fs::last_write_time(stamp, unknown);
    if (!unknown && fs::file_time_type::clock::now() - updated < std::chrono::hours(24))
        return archive;
    for (const fs::path &dir :
         {root / "empty", root / "state" / "lists" / "partial", root / "cache" / "archives" / "partial"})
        fs::create_directories(dir);
    if (!sim::write_file(root / "sources.list",
                         "deb [signed-by=" + keyring.string() + "] " + machine_mirror() + " " + suite + " main\n") ||
        !sim::write_file(root / "state" / "status", "") || !sim::write_file(root / "preferences", ""))
        throw std::runtime_error("cannot write the apt configuration in " + root.string());
    std::vector<std::string> update = {"apt-get", "update", "-q"};
    update.insert(update.end(), archive.options.begin(), archive.options.end());
    run_checked(update, 600s);
    // The stamp comes last. If anything before it throws, the stamp stays old or absent and the
    // next call tries the update again.
    if (!sim::write_file(stamp, suite + "\n"))
        throw std::runtime_error("cannot write " + stamp.string());
    return archive;
}

// Builds a root file system with mmdebstrap once and keeps it. It is made under a .part name and
// renamed when complete, so the existence of dir means a whole root. The first check comes before
// need_tool, so a cached root can be used on a host without mmdebstrap.
void cache_root(const fs::path &dir, const std::string &suite, const std::vector<std::string> &packages)
{
    if (fs::exists(dir))
        return;
    const fs::path mmdebstrap = need_tool("mmdebstrap", "mmdebstrap");
    fs::create_directories(dir.parent_path());
    const FileLock lock(dir.string() + ".lock");
    if (fs::exists(dir)) // made while this waited
        return;
    const fs::path part = dir.string() + ".part";
    // Left by a run that was killed. It can be removed because the lock is held, and every builder
    // of this root uses the same .part name.
    fs::remove_all(part);
    std::string include;
    for (const std::string &package : packages)
        include += (include.empty() ? "" : ",") + package;
    try {
        run_checked({mmdebstrap.string(), "--quiet", "--variant=essential", "--include=" + include, suite,
                     part.string(), machine_mirror()},
                    1200s);
        fs::rename(part, dir);
    } catch (const std::runtime_error &e) {
        std::error_code ignored;
        fs::remove_all(part, ignored);
        if (geteuid() != 0) // no chroot mode of mmdebstrap's may be open to this user
            throw Unavailable(std::string("mmdebstrap cannot make a root as this user (run as root): ") + e.what());
        throw;
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(part, ignored);
        throw;
    }
}

// Gives the start of a command that runs a program from the root on the host, without chroot: the
// root's own loader, told to look for libraries in the directory it was found in, then the
// program. The caller can append the program's arguments.
std::vector<std::string> root_command(const fs::path &root, const fs::path &program)
{
    const fs::path binary = root / program.relative_path();
    const std::string headers = run_checked({"readelf", "-W", "-l", binary.string()}).out;
    std::smatch match;
    if (!std::regex_search(headers, match, std::regex(R"(Requesting program interpreter: ([^\]]+)\])")))
        throw std::runtime_error(binary.string() + " names no program interpreter");
    // The root's own loader: its /lib64 link is relative within the root.
    const std::string loader = fs::path(match[1].str()).filename();
    for (const auto &entry : fs::directory_iterator(root / "usr/lib"))
        if (fs::exists(entry.path() / loader))
            return {(entry.path() / loader).string(), "--library-path", entry.path().string(), binary.string()};
    throw std::runtime_error("no " + loader + " in " + root.string() + "/usr/lib");
}

std::string apt_cache(const Archive &archive, const std::vector<std::string> &args)
{
    need_tool("apt-cache", "apt");
    std::vector<std::string> argv = {"apt-cache"};
    argv.insert(argv.end(), archive.options.begin(), archive.options.end());
    argv.insert(argv.end(), args.begin(), args.end());
    return run_checked(argv).out;
}

// Reads the kernel version from what a metapackage depends on: "Depends:
// linux-image-6.1.0-18-amd64" gives 6.1.0-18-amd64. The version must start with a digit, and an
// architecture after a colon is left off, so the result can go straight into package and file
// names.
std::string image_version(const std::string &metapackage, const Archive &archive)
{
    const std::string deps = apt_cache(archive, {"depends", metapackage});
    std::smatch match;
    const std::regex depends(R"(Depends: linux-image-([0-9][^\s:]*)(:[a-z0-9]+)?)");
    if (!std::regex_search(deps, match, depends))
        throw Unavailable("apt-cache names no version for " + metapackage +
                          (archive.suite.empty() ? " (apt-get update?)" : " in " + archive.suite));
    return match[1];
}

// Extracts single files from a package into dir, flat, by file name alone, so members must differ
// in their last component. If even one is absent, all are fetched again. Members have to be spelt
// as in the package's tar, with the leading "./".
void cache_members(const fs::path &dir, const std::string &package, const std::vector<std::string> &members,
                   const Archive &archive)
{
    if (std::all_of(members.begin(), members.end(),
                    [&](const std::string &m) { return fs::exists(dir / fs::path(m).filename()); }))
        return;
    need_tool("apt-get", "apt");
    need_tool("dpkg-deb", "dpkg");
    const fs::path scratch = scratch_in(dir);
    try {
        const fs::path deb = download(scratch, package, archive);
        std::string tar =
            "dpkg-deb --fsys-tarfile " + shell_quote(deb.string()) + " | tar -x -C " + shell_quote(scratch.string());
        for (const std::string &member : members)
            tar += " " + shell_quote(member);
        run_checked({"sh", "-c", tar});
        for (const std::string &member : members)
            fs::rename(scratch / member, dir / fs::path(member).filename());
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(scratch, ignored);
        throw;
    }
    fs::remove_all(scratch);
}

// Unpacks several packages over each other into one tree and publishes it as dir by a rename.
// fix_up works on the tree before that, so others never see it half done, but any path it writes
// into a file has to name dir, not the scratch tree it is given.
void cache_unpacked(const fs::path &dir, const std::vector<std::string> &packages,
                    const std::function<void(const fs::path &)> &fix_up, const Archive &archive)
{
    if (fs::exists(dir))
        return;
    need_tool("apt-get", "apt");
    need_tool("dpkg-deb", "dpkg");
    const fs::path scratch = scratch_in(dir.parent_path());
    try {
        const fs::path tree = scratch / "tree";
        fs::create_directories(tree);
        for (const std::string &package : packages)
            run_checked({"dpkg-deb", "-x", download(scratch, package, archive).string(), tree.string()});
        if (fix_up)
            fix_up(tree);
        std::error_code lost;
        fs::rename(tree, dir, lost); // a concurrent run may have won; its tree is as good
        if (lost && !fs::exists(dir))
            throw std::system_error(lost, "rename to " + dir.string());
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(scratch, ignored);
        throw;
    }
    fs::remove_all(scratch);
}

fs::path cache_headers(const fs::path &cache, const std::string &version, const std::string &arch,
                       const Archive &archive)
{
    const std::string headers = "linux-headers-" + version;
    const std::string deps = apt_cache(archive, {"depends", headers + (arch.empty() ? "" : ":" + arch)});
    std::vector<std::string> packages = {headers + (arch.empty() ? "" : ":" + arch)};
    // kbuild for the host, whatever the headers' architecture: it runs here.
    const std::regex wanted(R"(Depends: <?(linux-(headers-[^\s:]*-common|kbuild-[^\s:]*)))");
    for (auto it = std::sregex_iterator(deps.begin(), deps.end(), wanted); it != std::sregex_iterator(); ++it)
        packages.push_back((*it)[1]);
    // The headers package itself plus the two found. A changed dependency list stops here, with
    // apt's output in the message, instead of in an obscure build error.
    if (packages.size() != 3)
        throw std::runtime_error("apt-cache depends " + headers + ": expected a common and a kbuild package:\n" + deps);
    const fs::path tree = cache / version / "headers";
    cache_unpacked(
        tree, packages,
        [&](const fs::path &scratch) {
            // The flavour's one-line Makefile includes the common tree by its
            // installed path.
            const fs::path makefile = scratch / "usr/src" / headers / "Makefile";
            const auto read = sim::read_file(makefile);
            if (!read)
                throw std::runtime_error("no " + makefile.string() + " in the headers package");
            std::string text = *read;
            const std::string from = "include /usr/src/";
            // The final path goes into the text, not the scratch one, so a cache directory that is
            // moved later leaves these Makefiles pointing at the old place.
            for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1))
                text.replace(at, from.size(), "include " + (tree / "usr/src").string() + "/");
            if (!sim::write_file(makefile, text))
                throw std::runtime_error("cannot write " + makefile.string());
        },
        archive);
    return tree / "usr/src" / headers;
}

// Unset or empty picks the first entry of the table. An unknown name throws instead of falling
// back, so that a typing error cannot quietly test another kernel.
const KernelLine &kernel_line()
{
    const char *wanted = std::getenv("RELAY_KERNEL_LINE");
    if (!wanted || !*wanted)
        return kernel_lines.front();
    for (const KernelLine &line : kernel_lines)
        if (line.name == wanted)
            return line;
    throw std::invalid_argument(std::string("RELAY_KERNEL_LINE=") + wanted + ": no such kernel line");
}

Kernel prepare_kernel(const KernelLine &line, const fs::path &cache, const fs::path &module_src, const fs::path &work)
{
    need_tool("make", "build-essential");
    need_tool("pahole", "dwarves");
    const Archive archive = line.suite.empty() ? Archive{} : suite_archive(cache, std::string(line.suite));
    const std::string from = line.suite.empty() ? "the machine's apt" : std::string(line.suite);
    Kernel kernel;
    kernel.version = image_version("linux-image-amd64", archive);
    const std::string &v = kernel.version;
    if (!v.starts_with(std::string(line.name) + "."))
        throw Unavailable("linux-image-amd64 in " + from + " is " + v + ", not Linux " + std::string(line.name));
    cache_members(cache / v, "linux-image-" + v, {"./boot/vmlinuz-" + v}, archive);
    kernel.vmlinuz = cache / v / ("vmlinuz-" + v);

    // The module is built in the work directory on each call, so only the downloaded kernel and
    // headers come from the cache.
    const fs::path out = work / "module";
    run_checked({"make", "-s", "-C", module_src.string(), "KDIR=" + cache_headers(cache, v, "", archive).string(),
                 "OUT=" + out.string()},
                300s);
    kernel.module = out / "memgpio.ko";
    if (!fs::exists(kernel.module))
        throw std::runtime_error("the module build left no " + kernel.module.string());
    return kernel;
}

Machine pc(const Kernel &kernel)
{
    Machine machine;
    // KVM stalls early in boot on these machines; TCG is slower but sure.
    // With one vCPU, thread=single boots no faster (bench/boot-times).
    machine.qemu = {need_tool("qemu-system-x86_64", "qemu-system-x86").string(),
                    "-accel",
                    "tcg",
                    "-cpu",
                    "max",
                    "-m",
                    "512",
                    "-smp",
                    "1"};
    machine.kernel = kernel.vmlinuz;
    // panic=-1 makes the kernel reboot at once on a panic, and qemu's -no-reboot turns that into
    // an exit. A crashed guest therefore ends promptly instead of using up the timeout.
    machine.append = "console=ttyS0 quiet panic=-1";
    machine.triplet = "x86_64-linux-gnu";
    machine.busybox = need_tool("busybox", "busybox-static");
    // The second serial port, matching the order of the -serial options in prepare_launch: the
    // console first, the report second.
    machine.report_port = "/dev/ttyS1";
    machine.files = {{kernel.module, "/memgpio.ko"}};
    return machine;
}

BootResult boot(const Kernel &kernel, const BootPlan &plan)
{
    BootPlan fresh_chip = plan;
    // Each run gets a chip loaded afresh: the chip keeps direction and level
    // across an unexport, and no run should see what the one before it left.
    fresh_chip.run_setup = "insmod /memgpio.ko base=0 ngpio=256\n" + plan.run_setup;
    // The reverse of the set-up: the plan's own teardown runs while the module is still loaded.
    fresh_chip.run_teardown = plan.run_teardown + "\nrmmod memgpio";
    // The static base 0 puts the lines where the 6.1 tier had them; 6.12
    // still takes it, though the chips it numbers itself start at 512.
    // Which kernel ran is checked, not assumed: the cache holds several.
    const std::string release = "@release";
    fresh_chip.runs.push_back({release, {"/bin/uname", "-r"}});
    BootResult result = boot(pc(kernel), fresh_chip);
    // The entry is absent if the guest stopped early, and then there is nothing to compare. When
    // found, it is erased, so the caller sees only the runs it asked for. uname ends its line with
    // a newline, hence the one in the comparison.
    if (const auto found = result.runs.find(release); found != result.runs.end()) {
        if (found->second.out != kernel.version + "\n")
            throw std::runtime_error("the guest runs " + found->second.out + ", not " + kernel.version);
        result.runs.erase(found);
    }
    return result;
}

// Prepares all that qemu needs in plan.work and returns the command line with the paths of the
// logs, without starting anything. The root is built anew each time, packed as an initramfs, and
// its /init is the generated script.
Launch prepare_launch(const Machine &machine, const BootPlan &plan)
{
    need_tool("cpio", "cpio");
    need_tool("readelf", "binutils");

    const fs::path root = plan.work / "root";
    fs::remove_all(root);
    for (const char *dir : {"bin", "proc", "sys", "dev", "tmp"})
        fs::create_directories(root / dir);
    // Not mkdtemp's 0700: a non-root guest user could exec nothing.
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    std::vector<GuestProgram> programs = plan.programs;
    programs.push_back({machine.busybox, "busybox", ""});
    for (const GuestProgram &program : programs) {
        copy_into(root, program.host, fs::path("/bin") / program.name);
        for (const GuestFile &library :
             libraries(program.host, program.triplet.empty() ? machine.triplet : program.triplet))
            copy_into(root, library.host, library.guest);
    }
    for (const GuestFile &file : machine.files)
        copy_into(root, file.host, file.guest);
    {
        std::ofstream init(root / "init", std::ios::binary);
        init << init_script(machine, plan);
    }
    fs::permissions(root / "init", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);

    const fs::path initramfs = plan.work / "initramfs.cpio";
    // The cd makes the archive's names relative to the guest's root. The archive lies outside that
    // directory, so find doesn't pick it up. -R 0:0 gives every file to root, whoever builds it,
    // and newc is a format the kernel can unpack.
    run_checked({"sh", "-c",
                 "cd " + shell_quote(root.string()) + " && find . | cpio -o -H newc -R 0:0 --quiet > " +
                     shell_quote(initramfs.string())});

    Launch launch;
    launch.console = plan.work / "console.log";
    std::string report_port = "file:" + (plan.work / "report.log").string();
    launch.report = plan.work / "report.log";
    if (plan.report_input) {
        // qemu's pipe:BASE opens BASE.in and BASE.out.
        launch.report = plan.work / "report.out";
        launch.report_input = plan.work / "report.in";
        // qemu opens these FIFOs and doesn't create them, so they have to exist before it starts.
        // An old file of the same name would make mkfifo fail, hence the remove.
        for (const fs::path &fifo : {launch.report, launch.report_input}) {
            fs::remove(fifo);
            if (mkfifo(fifo.c_str(), 0600) != 0)
                throw std::system_error(errno, std::generic_category(), "mkfifo " + fifo.string());
        }
        report_port = "pipe:" + (plan.work / "report").string();
    }
    launch.argv = machine.qemu;
    launch.argv.insert(launch.argv.end(),
                       {"-kernel", machine.kernel.string(), "-initrd", initramfs.string(), "-append", machine.append,
                        "-nodefaults", "-display", "none", "-monitor", "none", "-serial",
                        "file:" + launch.console.string(), "-serial", report_port, "-no-reboot"});
    // Without trace events launch.trace stays empty, which boot takes as a sign that there is no
    // file to watch.
    if (!plan.trace_events.empty()) {
        launch.trace = plan.work / "qemu-trace.log";
        if (plan.trace_pipe) {
            fs::remove(launch.trace);
            if (mkfifo(launch.trace.c_str(), 0600) != 0)
                throw std::system_error(errno, std::generic_category(), "mkfifo " + launch.trace.string());
        }
        for (const std::string &event : plan.trace_events)
            launch.argv.insert(launch.argv.end(), {"-trace", event});
        launch.argv.insert(launch.argv.end(), {"-msg", "timestamp=on", "-D", launch.trace.string()});
    }
    return launch;
}

namespace {

// Waits for qemu as Child::wait does, watching its trace file grow; a
// guest whose trace stops growing for plan.stall_after has stalled.
std::optional<int> wait_unless_stalled(testsupport::Child &vm, const fs::path &trace, const BootPlan &plan)
{
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + plan.timeout;
    std::uintmax_t size = 0;
    auto grew = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
        // Sets the pace as well: each round waits up to 100 ms for qemu to end, so the loop
        // doesn't spin while the trace file is still missing.
        if (const auto status = vm.wait(100ms))
            return status;
        std::error_code missing;
        const std::uintmax_t now = fs::file_size(trace, missing);
        if (missing)
            continue;
        if (now != size) {
            size = now;
            // Growth is noticed only when polled. With a stall_after of 5 s and the last growth
            // seen 12 s after the start, the guest is killed at about 17 s and the message says
            // 12000 ms. Before the first byte nothing counts as a stall, so a slow early boot is
            // limited by plan.timeout alone.
            grew = std::chrono::steady_clock::now();
        } else if (size > 0 && std::chrono::steady_clock::now() - grew >= plan.stall_after) {
            vm.signal(SIGKILL);
            vm.wait(10s);
            const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(grew - started);
            throw Stalled("the guest stalled " + std::to_string(at.count()) + " ms after qemu's start: no register " +
                          "write for " + std::to_string(plan.stall_after.count()) + " ms (qemu killed)");
        }
    }
    // Out of time but not stalled: qemu is still running, and boot kills it as it does after a
    // plain wait.
    return std::nullopt;
}

} // namespace

BootResult boot(const Machine &machine, const BootPlan &plan)
{
    const Launch launch = prepare_launch(machine, plan);
    testsupport::ChildOptions options;
    options.argv = launch.argv;
    BootResult result;
    result.trace = launch.trace;
    result.started = std::chrono::system_clock::now();
    testsupport::Child vm(options);
    // The stall watch goes by file size, which says nothing about a FIFO, so a piped trace gets
    // the plain wait, as does a plan with no trace or no stall limit.
    const auto status = plan.stall_after.count() > 0 && !plan.trace_pipe && !launch.trace.empty()
                            ? wait_unless_stalled(vm, launch.trace, plan)
                            : vm.wait(plan.timeout);
    // Taken before the logs are read, so that it covers qemu's run and not the work after it.
    result.took = std::chrono::system_clock::now() - result.started;
    result.console = read_text(launch.console);
    if (!status) {
        vm.signal(SIGKILL);
        // Waits for the killed process to end before its report is read for the message.
        vm.wait(10s);
        throw std::runtime_error("the guest did not power off within " + std::to_string(plan.timeout.count()) +
                                 " s; its report:\n" + read_text(launch.report) + "\nits console:\n" + result.console);
    }
    if (!testsupport::exited_with(*status, 0))
        throw std::runtime_error("qemu failed: " + vm.stderr_text() + "\nconsole:\n" + result.console);
    result.runs = parse_report(read_text(launch.report), result.finished);
    return result;
}

} // namespace kerneltest
