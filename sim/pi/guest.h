// SPDX-License-Identifier: GPL-3.0-or-later
// A real Linux kernel for the tests, booted under qemu (TCG) with an
// initramfs that holds busybox, the programs under test and their
// libraries, and whatever modules the machine needs. The guest runs a list
// of commands and reports their output on a second serial port; then it
// powers off.
//
// The x86 tier boots Debian's amd64 kernels (kernel_lines) with memgpio.ko
// (sim/kernel), loaded afresh around each command; the board tier
// (board.h) describes its own machines with the same parts.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kerneltest {

// Something the tier needs is not installed here (a reason to skip, not a
// fault of the code under test).
struct Unavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The guest stopped making any access it traces (see BootPlan::stall_after);
// qemu was killed. Another boot may well go through.
struct Stalled : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Where downloads are kept: $RELAY_KERNEL_CACHE, else /var/cache/relay-kernel
// as root, else the build tree's kernel-cache.
std::filesystem::path cache_dir();

struct Kernel {
    std::string version; // e.g. 6.1.0-59-amd64
    std::filesystem::path vmlinuz;
    std::filesystem::path module; // memgpio.ko built against that version
};

// The kernel lines that the x86 tier boots: Debian's amd64 kernel of each,
// from the machine's own apt (Debian 12's 6.1) or from one more suite of its
// mirror. Debian 13's 6.12 is newer, but its headers need gcc 14 and its
// kbuild tools a newer libc than Debian 12 has; the backport's are built
// with Debian 12's own.
struct KernelLine {
    std::string_view name;  // "6.1": the version must start "6.1."
    std::string_view suite; // empty: the machine's own apt
};
inline constexpr std::array kernel_lines = {KernelLine{"6.1", ""}, KernelLine{"6.12", "bookworm-backports"}};

// The line that $RELAY_KERNEL_LINE names, by default the first. Throws
// std::invalid_argument for a name not in the table.
const KernelLine &kernel_line();

// Where apt finds a package: the machine's own configuration, or one more
// suite of the machine's Debian mirror (bookworm-backports, trixie) through
// an apt configuration of the harness's own, so that the machine's sources
// stay as they are and nothing from that suite is ever installed.
struct Archive {
    std::string suite;                // empty: the machine's own apt
    std::vector<std::string> options; // for apt-get and apt-cache
};

// The suite's apt, kept in `cache`/apt/<suite>: its own sources list (the
// mirror that serves the machine's release, signed by debian-archive-keyring),
// state and cache. Its package lists are fetched on first use and again
// when a day old, under a lock, so concurrent tests fetch them once. Throws
// Unavailable when the keyring or the mirror is missing, std::runtime_error
// when apt-get update fails.
Archive suite_archive(const std::filesystem::path &cache, const std::string &suite);

// apt-cache with the archive's configuration; its output.
std::string apt_cache(const Archive &archive, const std::vector<std::string> &args);

// The version that `metapackage` (e.g. "linux-image-arm64:arm64") depends
// on, such as 6.1.0-59-arm64. Throws Unavailable when apt names none.
std::string image_version(const std::string &metapackage, const Archive &archive = {});

// Downloads `package` (apt-get download, any "name:arch") once into `dir`
// of the cache and extracts the given members (paths inside the package,
// "./boot/..."); each lands in `dir` under its file name. A member already
// there is not fetched again; all of them appear at once (one rename each,
// after the whole extraction), so that concurrent runs never see half a set.
void cache_members(const std::filesystem::path &dir, const std::string &package,
                   const std::vector<std::string> &members, const Archive &archive = {});

// Packages unpacked (dpkg-deb -x) together into `dir`, once, then passed to
// `fix_up`; `dir` appears complete or not at all.
void cache_unpacked(const std::filesystem::path &dir, const std::vector<std::string> &packages,
                    const std::function<void(const std::filesystem::path &)> &fix_up = {}, const Archive &archive = {});

// The headers of kernel `version` (for Debian architecture `arch`, empty
// for the machine's) with the common headers and the kbuild tools they
// name, unpacked once into `cache`/<version>/headers, never installed.
// Returns the tree to build modules against (make's KDIR).
std::filesystem::path cache_headers(const std::filesystem::path &cache, const std::string &version,
                                    const std::string &arch, const Archive &archive = {});

// Downloads the image that linux-image-amd64 names in the line's archive
// into `cache` once, and builds the module from `module_src` into `work`
// against that version's headers. Throws Unavailable when a tool is missing
// or the archive has no kernel of that line, std::runtime_error when a
// step fails.
Kernel prepare_kernel(const KernelLine &line, const std::filesystem::path &cache,
                      const std::filesystem::path &module_src, const std::filesystem::path &work);

// A Debian root holding `packages` from `suite` of the machine's mirror,
// made once with mmdebstrap into `dir`: built in a part directory beside
// it under a lock and renamed, so that it appears whole or not at all.
// Throws Unavailable without mmdebstrap or when it fails for a user other
// than root, std::runtime_error when it fails for root.
void cache_root(const std::filesystem::path &dir, const std::string &suite, const std::vector<std::string> &packages);

// The command that runs `program` (an absolute path inside `root`) of such a
// root here: through the root's own dynamic loader and libraries, so that
// neither a chroot nor the machine's libraries are needed.
std::vector<std::string> root_command(const std::filesystem::path &root, const std::filesystem::path &program);

// Runs a command on the host; throws with its output when it fails.
std::string host_command(const std::vector<std::string> &argv,
                         std::chrono::milliseconds timeout = std::chrono::seconds(300));

struct GuestRun {
    std::string name;
    std::vector<std::string> argv; // argv[0] as the guest sees it (/bin/NAME)
};

struct GuestProgram {
    std::filesystem::path host;
    std::string name;    // put at /bin/<name>, with the libraries it loads
    std::string triplet; // those libraries' triplet, when not the machine's
};

struct GuestFile {
    std::filesystem::path host;
    std::string guest; // absolute path in the initramfs
};

// What the guest boots on.
struct Machine {
    std::vector<std::string> qemu; // the emulator and its machine options
    std::filesystem::path kernel;
    std::string append;  // kernel command line
    std::string triplet; // whose libraries the programs load (x86_64-linux-gnu)
    std::filesystem::path busybox;
    std::string report_port = "/dev/ttyS1";
    std::vector<GuestFile> files;
    std::string before_runs;     // shell, once after the mounts
    std::string before_poweroff; // shell, e.g. loading the watchdog that powers the board off
};

// The x86 tier's machine: a PC with `kernel` and the host's busybox.
Machine pc(const Kernel &kernel);

struct BootPlan {
    std::vector<GuestProgram> programs;
    std::vector<GuestRun> runs;
    std::filesystem::path work; // initramfs, serial logs
    std::chrono::seconds timeout{180};
    // Shell around every run: a failing set-up reports status 200 and its
    // error output, and the run is skipped.
    std::string run_setup;
    std::string run_teardown;
    // qemu trace events (-trace NAME) to write, with host times, to
    // work/qemu-trace.log.
    std::vector<std::string> trace_events;
    // That trace a FIFO, for a caller that reads it as it comes: a file
    // grows with the run (some kB/s while a program chases).
    bool trace_pipe = false;
    // With a trace file: once the guest has traced a write, this long
    // without another is a stall (Stalled), not a slow guest.
    std::chrono::milliseconds stall_after{0};
    std::chrono::seconds run_timeout{90}; // each run is killed after this
    // The report port also carries bytes to the guest (see Launch); only
    // for a caller that runs qemu itself.
    bool report_input = false;
};

struct RunOutput {
    int status = -1; // the command's exit status as the guest's shell saw it
    std::string out;
    std::string err;
};

struct BootResult {
    std::map<std::string, RunOutput> runs;
    bool finished = false;                         // the guest got through every run
    std::string console;                           // the kernel's console, for diagnosis
    std::chrono::system_clock::time_point started; // just before qemu was started
    std::chrono::system_clock::duration took{};    // until qemu exited
    std::filesystem::path trace;                   // qemu's trace, when asked for
};

// What a test process makes of its one boot of the guest.
struct TierRun {
    std::optional<std::string> skip;  // the tier cannot run here
    std::optional<std::string> error; // it could, and failed
    BootResult boot;
};

// Calls `boot` with a fresh work directory (removed afterwards): Unavailable
// becomes a skip; any other exception, or a guest that stopped before its
// last run, an error.
TierRun run_tier(const std::string &work_prefix,
                 const std::function<BootResult(const std::filesystem::path &work)> &boot);

// The initramfs built under plan.work and the qemu command line that boots
// it, for a caller that runs qemu itself (a live view).
struct Launch {
    std::vector<std::string> argv;
    std::filesystem::path console; // the first serial port's file
    std::filesystem::path report;  // the report port's
    std::filesystem::path trace;   // qemu's trace, when plan.trace_events asks for one
                                   // (with plan.trace_pipe, open it before qemu starts)
    // With plan.report_input, `report` and `report_input` are FIFOs (qemu's
    // pipe backend): the caller drains `report` while qemu runs, and what
    // it writes to `report_input` the guest reads on its report port.
    std::filesystem::path report_input;
};
Launch prepare_launch(const Machine &machine, const BootPlan &plan);

// Throws std::runtime_error when qemu cannot start or the guest hangs past
// the time-out (qemu is killed then).
BootResult boot(const Machine &machine, const BootPlan &plan);
BootResult boot(const Kernel &kernel, const BootPlan &plan);

// The report port's frames (see the init script); bytes before the first
// frame are skipped. Exposed for its tests.
std::map<std::string, RunOutput> parse_report(std::string_view serial, bool &finished);

} // namespace kerneltest
