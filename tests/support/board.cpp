// SPDX-License-Identifier: GPL-3.0-or-later
#include "board.h"

#include "posix.h"

#include <cstdlib>
#include <regex>

#include <unistd.h>

namespace pitest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Built on the first call and kept until the program ends, so the address that prepare() stores in
// Prepared::board stays good.
const Board &raspi3b()
{
    static const Board board{"raspi3b",           "qemu-system-aarch64",          "arm64", "arm64",
                             "aarch64-linux-gnu", "broadcom/bcm2837-rpi-3-b.dtb", "",      "arm64",
                             "aarch64-linux-gnu-"};
    return board;
}

const Board &raspi2b()
{
    // The 2B's dtb leaves the mini UART disabled.
    static const Board board{"raspi2b",
                             "qemu-system-arm",
                             "armmp",
                             "armhf",
                             "arm-linux-gnueabihf",
                             "bcm2836-rpi-2-b.dtb",
                             "/soc/serial@7e215040",
                             "arm",
                             "arm-linux-gnueabihf-"};
    return board;
}

// Matches the whole name exactly, so "raspi3" finds nothing and throws.
const Board &board_named(std::string_view name)
{
    for (const Board *board : {&raspi3b(), &raspi2b()})
        if (board->name == name)
            return *board;
    throw std::invalid_argument("no board " + std::string(name));
}

namespace {

// Looks in four fixed directories, not on PATH, and returns the first executable match. A missing
// program becomes Unavailable, whose message names the package to install.
fs::path need(const std::string &program, const std::string &package)
{
    for (const char *dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"})
        if (access((fs::path(dir) / program).c_str(), X_OK) == 0)
            return fs::path(dir) / program;
    throw kerneltest::Unavailable(program + " not found: install " + package + " (scripts/deps)");
}

} // namespace

Prepared prepare(const Board &board, const fs::path &cache, const fs::path &work)
{
    // The path is dropped here and machine() looks it up again. Asking first makes a missing
    // emulator stop the run before anything is fetched.
    need(std::string(board.qemu), "qemu-system-arm");
    const std::string arch(board.deb_arch);
    Prepared prepared;
    // Only the address is kept, so the Board must outlive the Prepared. Those from raspi3b() and
    // raspi2b() do.
    prepared.board = &board;
    prepared.version = kerneltest::image_version("linux-image-" + std::string(board.flavour) + ":" + arch);
    const std::string &v = prepared.version;
    // Each kernel version has its own directory, so files of different kernels never mix.
    const fs::path dir = cache / v;
    // With version 6.1.0-59-arm64, raspi3b gives
    // ./usr/lib/linux-image-6.1.0-59-arm64/broadcom/bcm2837-rpi-3-b.dtb. The code below looks for
    // it in the cache by its last component alone.
    const std::string dtb_member = "./usr/lib/linux-image-" + v + "/" + std::string(board.dtb);
    kerneltest::cache_members(dir, "linux-image-" + v + ":" + arch,
                              {"./boot/vmlinuz-" + v, "./boot/config-" + v, dtb_member,
                               "./lib/modules/" + v + "/kernel/drivers/watchdog/bcm2835_wdt.ko"});
    prepared.vmlinuz = dir / ("vmlinuz-" + v);
    prepared.config = dir / ("config-" + v);
    prepared.watchdog = dir / "bcm2835_wdt.ko";
    prepared.dtb = work / fs::path(dtb_member).filename();
    // fdtput edits a file in place, so it gets a copy in work and the cached dtb stays as
    // packaged. Overwriting lets a second prepare() with the same work directory start from the
    // unedited file.
    fs::copy_file(dir / fs::path(dtb_member).filename(), prepared.dtb, fs::copy_options::overwrite_existing);
    if (!board.uart_node.empty())
        kerneltest::host_command({need("fdtput", "device-tree-compiler").string(), "-t", "s", prepared.dtb.string(),
                                  std::string(board.uart_node), "status", "okay"});

    // Not installed: busybox-static conflicts with the host's busybox.
    const fs::path busybox_dir = cache / ("busybox-" + arch);
    kerneltest::cache_members(busybox_dir, "busybox-static:" + arch, {"./bin/busybox"});
    prepared.busybox = busybox_dir / "busybox";
    return prepared;
}

fs::path build_modules(const Prepared &prepared, const fs::path &cache, const fs::path &module_src,
                       const fs::path &work)
{
    const std::string &v = prepared.version;
    const std::string arch(prepared.board->deb_arch);
    // The headers and the kbuild tools they use, as the image's headers
    // package names them; kbuild for the host, since it runs here.
    const std::string deps = kerneltest::host_command({"apt-cache", "depends", "linux-headers-" + v + ":" + arch});
    std::vector<std::string> packages = {"linux-headers-" + v + ":" + arch};
    // Group 1 is the bare package name: it ends at a colon, so "Depends: <linux-kbuild-6.1:any>"
    // gives linux-kbuild-6.1. Other dependencies, such as the compiler, do not match.
    const std::regex wanted(R"(Depends: <?(linux-(headers-[^\s:]*-common|kbuild-[^\s:]*)))");
    for (auto it = std::sregex_iterator(deps.begin(), deps.end(), wanted); it != std::sregex_iterator(); ++it)
        packages.push_back((*it)[1]);
    // Three means the flavour's headers plus one common and one kbuild package. Any other count
    // stops here, before unpacking, and shows apt-cache's output.
    if (packages.size() != 3)
        throw std::runtime_error("apt-cache depends linux-headers-" + v +
                                 ": expected a common and a kbuild package:\n" + deps);
    const fs::path tree = cache / v / "headers";
    kerneltest::cache_unpacked(tree, packages, [&](const fs::path &scratch) {
        // The flavour's one-line Makefile includes the common tree by its
        // installed path.
        const fs::path makefile = scratch / "usr/src" / ("linux-headers-" + v) / "Makefile";
        const auto read = sim::read_file(makefile);
        if (!read)
            throw std::runtime_error("no " + makefile.string() + " in the headers package");
        std::string text = *read;
        const std::string from = "include /usr/src/";
        // Turns "include /usr/src/X" into "include TREE/usr/src/X", where TREE is the final
        // directory and not scratch, because make reads the headers from there. Searching on from
        // at + 1 keeps the loop from matching the same place twice.
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1))
            text.replace(at, from.size(), "include " + (tree / "usr/src").string() + "/");
        if (!sim::write_file(makefile, text))
            throw std::runtime_error("cannot write " + makefile.string());
    });
    // The version in the name keeps the modules of two kernels apart when they share a work
    // directory.
    fs::path out = work / ("modules-" + v);
    // With -C, make changes to module_src first, so a relative KDIR would be resolved from there.
    kerneltest::host_command({"make", "-s", "-C", module_src.string(),
                              "KDIR=" + (tree / "usr/src" / ("linux-headers-" + v)).string(), "OUT=" + out.string(),
                              "ARCH=" + std::string(prepared.board->kbuild_arch),
                              "CROSS_COMPILE=" + std::string(prepared.board->cross_compile)});
    return out;
}

// Only describes the machine and starts nothing. It needs a Prepared filled in by prepare(), since
// a default one has a null board.
kerneltest::Machine machine(const Prepared &prepared, const MachineOptions &options)
{
    const Board &board = *prepared.board;
    kerneltest::Machine m;
    // RAM (1 GiB) and CPUs (4) are fixed by the machine.
    m.qemu = {need(std::string(board.qemu), "qemu-system-arm").string(), "-M", std::string(board.name), "-dtb",
              prepared.dtb.string()};
    m.kernel = prepared.vmlinuz;
    // The console takes ttyAMA0, which leaves ttyS1 free for the reports. With panic=-1 the kernel
    // reboots at once after a panic instead of hanging.
    m.append = "console=ttyAMA0 quiet panic=-1";
    if (options.iomem_relaxed)
        m.append += " iomem=relaxed";
    m.triplet = std::string(board.triplet);
    m.busybox = prepared.busybox;
    m.report_port = "/dev/ttyS1";
    m.files = options.files;
    // The guest path must match the insmod in before_runs. The caller's own commands are appended
    // after that script, so they can count on the driver and the users being there.
    m.files.push_back({prepared.watchdog, "/wdt.ko"});
    // Without the watchdog driver these boards have no way to power off.
    m.before_runs = R"(insmod /wdt.ko
mkdir -p /etc
echo 'root:x:0:0::/:/bin/sh
pi:x:1000:1000::/tmp:/bin/sh
guest:x:1001:1001::/tmp:/bin/sh' > /etc/passwd
echo 'root:x:0:
pi:x:1000:
guest:x:1001:
gpio:x:997:pi' > /etc/group
)" + options.before_runs;
    return m;
}

} // namespace pitest
