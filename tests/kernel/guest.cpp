// SPDX-License-Identifier: GPL-3.0-or-later
#include "guest.h"

#include "child_process.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <system_error>

#include <csignal>

#include <sys/stat.h>
#include <unistd.h>

namespace kerneltest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The status is kept as Child::wait gave it; exited_with tells whether it means a given exit code.
struct Ran {
    int status = -1;
    std::string out;
    std::string err;
};

// Throws only when the program outlives the time-out. A failing status is handed back unjudged, so
// callers for whom failure matters use run_checked or look at it themselves.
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

// For messages only: the arguments are not quoted, so the text is not fit to be given to a shell.
std::string joined(const std::vector<std::string> &argv)
{
    std::string text;
    for (const auto &arg : argv)
        text += (text.empty() ? "" : " ") + arg;
    return text;
}

// The exception carries the command and both outputs, since some tools explain a failure on
// stdout.
Ran run_checked(const std::vector<std::string> &argv, std::chrono::milliseconds timeout = 120s)
{
    Ran ran = run(argv, timeout);
    if (!testsupport::exited_with(ran.status, 0))
        throw std::runtime_error(joined(argv) + " failed:\n" + ran.err + ran.out);
    return ran;
}

// Within single quotes a shell takes every character literally except the quote itself, so that is
// the one case to handle: a'b becomes 'a'\''b'. Empty text becomes '', which is still one
// argument. Serves both the host's sh and the guest's init script.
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

// The first match in PATH order wins, as in a shell. An empty element of PATH yields a relative
// path and so means the current directory.
std::optional<fs::path> on_path(const std::string &program)
{
    const char *path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const fs::path candidate = fs::path(dir) / program;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

// Throws Unavailable rather than a plain runtime_error, so that a missing tool leads to a skip and
// not to a failed test.
fs::path need_tool(const std::string &program, const std::string &package)
{
    if (auto found = on_path(program))
        return *found;
    throw Unavailable(program + " not found: install " + package + " (scripts/deps)");
}

// "build" is usually a symbolic link to the headers; exists() follows it, so a link whose target
// is gone counts as no headers.
bool has_headers(const std::string &version)
{
    return fs::exists(fs::path("/lib/modules") / version / "build" / "Makefile");
}

// The version that the linux-image-amd64 metapackage depends on. Should the
// package lists have moved past the installed headers, the newest installed
// headers' version is taken instead, so that the module always builds
// against the image it is loaded into.
std::string kernel_version()
{
    // The status is not checked: if apt-cache fails, nothing matches and the search goes on among
    // the installed headers.
    const Ran deps = run({"apt-cache", "depends", "linux-image-amd64"});
    std::smatch match;
    // The captured part is the bare version, as used under /lib/modules: "Depends:
    // linux-image-6.1.0-59-amd64" gives "6.1.0-59-amd64".
    const std::regex depends(R"(Depends: linux-image-([0-9][^\s]*-amd64))");
    std::optional<std::string> version;
    if (std::regex_search(deps.out, match, depends))
        version = match[1];
    if (version && has_headers(*version))
        return *version;

    std::set<std::string> installed;
    if (fs::is_directory("/lib/modules"))
        for (const auto &entry : fs::directory_iterator("/lib/modules")) {
            const std::string name = entry.path().filename();
            if (name.ends_with("-amd64") && has_headers(name))
                installed.insert(name);
        }
    // Compared by dpkg because plain text order is wrong for versions: it would put 6.1.0-9 after
    // 6.1.0-10. dpkg answers "lt" through its exit status, 0 for true.
    if (!installed.empty())
        return *std::max_element(installed.begin(), installed.end(), [](const auto &a, const auto &b) {
            return run({"dpkg", "--compare-versions", a, "lt", b}).status == 0;
        });
    // No installed headers fit by now. The two messages tell apart package lists that name no
    // kernel and a known kernel whose headers are absent.
    if (!version)
        throw Unavailable("apt-cache names no version for linux-image-amd64 (apt-get update?)");
    throw Unavailable("no headers for " + *version + ": install linux-headers-amd64 (scripts/deps)");
}

// Downloads the image package into a private directory of the cache and
// moves the kernel into place in one rename, so that concurrent runs never
// see half a file.
fs::path cached_vmlinuz(const fs::path &cache, const std::string &version)
{
    // The file gets this name only by the rename below, so its presence means that it is whole and
    // nothing needs downloading.
    const fs::path vmlinuz = cache / version / "vmlinuz";
    if (fs::exists(vmlinuz))
        return vmlinuz;
    fs::create_directories(cache / version);
    // mkdtemp replaces the X's in place, so afterwards pattern holds the real directory name. The
    // directory lies beside the final file to keep the rename within one file system, where it is
    // atomic.
    std::string pattern = (cache / version / "download-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    const fs::path scratch = pattern;
    try {
        const std::string package = "linux-image-" + version;
        // apt-get download writes to the current directory, hence the cd.
        run_checked({"sh", "-c", "cd " + shell_quote(scratch.string()) + " && apt-get download -q " + package}, 600s);
        fs::path deb;
        for (const auto &entry : fs::directory_iterator(scratch))
            if (entry.path().extension() == ".deb")
                deb = entry.path();
        if (deb.empty())
            throw std::runtime_error("apt-get download " + package + " left no .deb");
        // Only the kernel is unpacked from the package. The pipe's status is that of tar, which
        // fails if the named member is not in the stream.
        run_checked({"sh", "-c",
                     "dpkg-deb --fsys-tarfile " + shell_quote(deb.string()) + " | tar -x -C " +
                         shell_quote(scratch.string()) + " ./boot/vmlinuz-" + version});
        // Replaces a file that a concurrent run may have put there meanwhile; either one is
        // complete.
        fs::rename(scratch / "boot" / ("vmlinuz-" + version), vmlinuz);
    } catch (...) {
        // The overload with an error code does not throw, so a failed clean-up cannot take the
        // place of the exception being passed on.
        std::error_code ignored;
        fs::remove_all(scratch, ignored);
        throw;
    }
    fs::remove_all(scratch);
    return vmlinuz;
}

// The files that ldd says `program` loads, by absolute path.
std::vector<fs::path> libraries(const fs::path &program)
{
    // For a static program ldd fails and prints no paths, which rightly gives an empty list, so
    // its status is not checked.
    const Ran ldd = run({"ldd", program.string()});
    std::vector<fs::path> found;
    std::istringstream lines(ldd.out);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t arrow = line.find("=> ");
        // ldd prints "libc.so.6 => /lib/.../libc.so.6 (0x...)" for a library, but the loader as a
        // bare path after a tab. The path starts after the arrow in the first form and at the
        // first non-blank in the second. Lines with no absolute path there, such as the vdso or
        // "not found", are passed over.
        const std::size_t from = arrow != std::string::npos ? arrow + 3 : line.find_first_not_of(" \t");
        if (from == std::string::npos || from >= line.size() || line[from] != '/')
            continue;
        found.emplace_back(line.substr(from, line.find(" (", from) - from));
    }
    return found;
}

// Places a host file in the guest's tree under the name the guest will use. canonical() resolves
// symbolic links, so the tree gets the real contents under the link's name, which is the one the
// loader looks for. Overwriting is needed because several programs share libraries.
void copy_into(const fs::path &root, const fs::path &from, const fs::path &to)
{
    // The leading slash must go: joining root with an absolute path would drop root and write to
    // the host's own directories.
    const fs::path target = root / to.relative_path();
    fs::create_directories(target.parent_path());
    fs::copy_file(fs::canonical(from), target, fs::copy_options::overwrite_existing);
    fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
}

// Each run gets a chip loaded afresh: the chip keeps direction and level
// across an unexport, and no run should see what the one before it left.
// Every frame on the report port is a line of its own; output travels in
// base64 so that no byte of it can be mistaken for framing.
std::string init_script(const std::vector<GuestRun> &runs)
{
    // The fixed part sets up the guest and defines run(), which loads the chip, runs one command
    // and frames its output on descriptor 3, the second serial port. The command's status is saved
    // before rmmod would overwrite it. If insmod fails, the command is not run and status 200 is
    // reported with insmod's message as the error output. The 90 second limit keeps one hung
    // command from costing the runs after it.
    std::string script = R"(#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t debugfs debugfs /sys/kernel/debug
mount -t tmpfs tmpfs /tmp
dmesg -n 1
stty -F /dev/ttyS1 raw -echo
exec 3>/dev/ttyS1
run() {
    name=$1
    shift
    insmod /memgpio.ko base=0 ngpio=256 2>/tmp/insmod || { echo "@@run $name"; echo "@@err"; base64 /tmp/insmod; echo "@@status 200"; return; } >&3
    timeout -s KILL 90 "$@" >/tmp/out 2>/tmp/err
    status=$?
    rmmod memgpio 2>>/tmp/err
    {
        echo "@@run $name"
        base64 /tmp/out
        echo "@@err"
        base64 /tmp/err
        echo "@@status $status"
    } >&3
}
)";
    for (const GuestRun &guest_run : runs) {
        // Quoting keeps each argument a single word in the guest's shell, whatever it contains.
        script += "run " + shell_quote(guest_run.name);
        for (const std::string &arg : guest_run.argv)
            script += " " + shell_quote(arg);
        script += "\n";
    }
    // The finished line can come only after the last run. Powering off is what ends qemu, and
    // boot() waits for that.
    script += "echo @@finished >&3\npoweroff -f\n";
    return script;
}

// Each character adds six bits, and a byte is taken from the top once eight are waiting. For
// "aGk=" the values are 26, 6 and 36: after two characters 12 bits wait and 'h' comes out with 4
// left, after the third 10 wait and 'i' comes out with 2 left. Those last bits are filler and are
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
        // Bits already used move up and in time fall off the top, which is well defined for
        // unsigned; the mask below hides those still there.
        bits = (bits << 6) | static_cast<unsigned>(at);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xffU);
        }
    }
    return out;
}

// A small state machine: "into" is the buffer that payload lines go to, out after @@run and err
// after @@err, and null between runs, when other lines are ignored. Base64 has no '@', so payload
// cannot look like a frame. Decoding waits for @@status because the text is split over many lines.
std::map<std::string, RunOutput> parse_report(std::string_view serial, bool &finished)
{
    std::map<std::string, RunOutput> runs;
    RunOutput *current = nullptr;
    std::string out;
    std::string err;
    std::string *into = nullptr;
    std::istringstream lines{std::string(serial)};
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.starts_with("@@run ")) {
            // The entry exists from here on, so a run cut off before its @@status line still shows
            // up, with status -1 and no output. The pointer stays valid because inserting into a
            // map does not move its elements.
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
            into = nullptr;
        } else if (line == "@@finished") {
            // Only ever set to true, so the caller must pass in a flag that starts as false.
            finished = true;
        } else if (into) {
            *into += line;
        }
    }
    return runs;
}

// A file that cannot be opened reads as empty text, so a log that qemu never created does not hide
// the error being reported.
std::string read_text(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

// The tools are looked for first, so that a missing one ends in Unavailable before any command
// that needs it is run.
Kernel prepare_kernel(const fs::path &cache, const fs::path &module_src, const fs::path &work)
{
    need_tool("apt-cache", "apt");
    need_tool("make", "build-essential");
    const std::string version = kernel_version();
    Kernel kernel;
    kernel.version = version;
    kernel.vmlinuz = cached_vmlinuz(cache, version);

    // The module goes to the work directory and is built anew on each call; only the kernel image
    // is cached.
    const fs::path out = work / "module";
    run_checked({"make", "-s", "-C", module_src.string(), "KVER=" + version, "OUT=" + out.string()}, 300s);
    kernel.module = out / "memgpio.ko";
    if (!fs::exists(kernel.module))
        throw std::runtime_error("the module build left no " + kernel.module.string());
    return kernel;
}

BootResult boot(const Kernel &kernel, const BootPlan &plan)
{
    const fs::path qemu = need_tool("qemu-system-x86_64", "qemu-system-x86");
    const fs::path busybox = need_tool("busybox", "busybox-static");
    need_tool("cpio", "cpio");

    // A tree left by an earlier boot is removed, or its programs and libraries would end up in
    // this guest too.
    const fs::path root = plan.work / "root";
    fs::remove_all(root);
    for (const char *dir : {"bin", "proc", "sys", "dev", "tmp"})
        fs::create_directories(root / dir);
    std::vector<GuestProgram> programs = plan.programs;
    programs.push_back({busybox, "busybox"}); // static in busybox-static; ldd copes either way
    for (const GuestProgram &program : programs) {
        copy_into(root, program.host, fs::path("/bin") / program.name);
        // Libraries keep the absolute path they have on the host, where the guest's loader will
        // look for them.
        for (const fs::path &library : libraries(program.host))
            copy_into(root, library, library);
    }
    fs::copy_file(kernel.module, root / "memgpio.ko", fs::copy_options::overwrite_existing);
    {
        // The stream lives in a block of its own so that it is flushed and closed before cpio
        // reads the file.
        std::ofstream init(root / "init", std::ios::binary);
        init << init_script(plan.runs);
    }
    // The kernel starts /init from the initramfs as the first process, so it must be executable.
    fs::permissions(root / "init", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);

    const fs::path initramfs = plan.work / "initramfs.cpio";
    // Running find inside root makes the archive's names relative to the guest's root. The archive
    // itself lies outside root, so it does not pack itself. newc is a cpio format that the kernel
    // can unpack.
    run_checked({"sh", "-c",
                 "cd " + shell_quote(root.string()) + " && find . | cpio -o -H newc --quiet > " +
                     shell_quote(initramfs.string())});

    const fs::path console = plan.work / "console.log";
    const fs::path report = plan.work / "report.log";
    // KVM stalls early in boot on these machines; TCG is slower but sure.
    testsupport::ChildOptions options;
    // The order of the two -serial options matters: the first is the guest's ttyS0, the kernel
    // console, and the second is ttyS1, which the init script reports on. With panic=-1 the guest
    // reboots at once on a panic, and -no-reboot turns that into an exit of qemu, so a panic does
    // not use up the whole time-out.
    options.argv = {qemu.string(), "-accel", "tcg", "-cpu", "max", "-m", "512", "-smp", "1",
                    "-kernel", kernel.vmlinuz.string(), "-initrd", initramfs.string(),
                    "-append", "console=ttyS0 quiet panic=-1", "-nodefaults", "-display", "none",
                    "-serial", "file:" + console.string(), "-serial", "file:" + report.string(), "-no-reboot"};
    testsupport::Child vm(options);
    const auto status = vm.wait(plan.timeout);
    BootResult result;
    // Read before the status is looked at, since both failures below quote it.
    result.console = read_text(console);
    if (!status) {
        vm.signal(SIGKILL);
        // Collects the killed process before the exception leaves.
        vm.wait(10s);
        throw std::runtime_error("the guest did not power off within " + std::to_string(plan.timeout.count()) +
                                 " s; its console:\n" + result.console);
    }
    if (!testsupport::exited_with(*status, 0))
        throw std::runtime_error("qemu failed: " + vm.stderr_text() + "\nconsole:\n" + result.console);
    // qemu also exits normally after a guest panic, so a short report is no exception here: it
    // shows as finished left false and runs that are absent or still at status -1.
    result.runs = parse_report(read_text(report), result.finished);
    return result;
}

} // namespace kerneltest
