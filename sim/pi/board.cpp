// SPDX-License-Identifier: GPL-3.0-or-later
#include "board.h"

#include "posix.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <regex>
#include <sstream>

#include <unistd.h>

namespace pitest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const Board &raspi3b()
{
    static const Board board{.name = "raspi3b",
                             .qemu = "qemu-system-aarch64",
                             .flavour = "arm64",
                             .deb_arch = "arm64",
                             .triplet = "aarch64-linux-gnu",
                             .dtb = "broadcom/bcm2837-rpi-3-b.dtb",
                             .uart_node = "",
                             .kbuild_arch = "arm64",
                             .cross_compile = "aarch64-linux-gnu-"};
    return board;
}

const Board &raspi2b()
{
    // The 2B's dtb leaves the mini UART disabled.
    static const Board board{.name = "raspi2b",
                             .qemu = "qemu-system-arm",
                             .flavour = "armmp",
                             .deb_arch = "armhf",
                             .triplet = "arm-linux-gnueabihf",
                             .dtb = "bcm2836-rpi-2-b.dtb",
                             .uart_node = "/soc/serial@7e215040",
                             .kbuild_arch = "arm",
                             .cross_compile = "arm-linux-gnueabihf-",
                             // One of its four cores: the armmp kernels hang on four
                             // under single-threaded TCG, and under the multi-threaded
                             // one a cell took two host cores for 48 s; on one core a
                             // cell takes one for about 25 s (bench/README.md).
                             .kernel_args = "maxcpus=1"};
    return board;
}

const Board &raspi4b()
{
    static const Board board{.name = "raspi4b",
                             .qemu = "qemu-system-aarch64",
                             .flavour = "arm64",
                             .deb_arch = "arm64",
                             .triplet = "aarch64-linux-gnu",
                             .dtb = "broadcom/bcm2711-rpi-4-b.dtb",
                             .uart_node = "/soc/serial@7e215040",
                             .kbuild_arch = "arm64",
                             .cross_compile = "aarch64-linux-gnu-",
                             .gpio_base = 0xfe200000,
                             .gpio_region = "bcm2838_gpio",
                             .aux_base = 0xfe215000,
                             .pinctrl = "pinctrl-bcm2711",
                             .sim_board = "pi4",
                             // The machine takes no other size of RAM.
                             .qemu_options = {"-m", "2G"},
                             // QEMU has no model of the HDMI block at 0x7ef00000 (its
                             // interrupt controller, clock, I2C and HDMI nodes): the
                             // kernel's first read of it is an external abort.
                             .unmodelled = {"7ef"}};
    return board;
}

// The BCM2835 boards (Zero, 1 A+): ARMv6, so Debian's armel port and its
// rpi flavour. QEMU models the power manager's "pm" range of the watchdog
// node but not its "asb" one; with both named the power-domain driver
// probes the missing block and the kernel panics, with "pm" alone the
// watchdog stays and powers the board off.
Board bcm2835_board(std::string_view name, std::string_view dtb)
{
    return {.name = name,
            .qemu = "qemu-system-arm",
            .flavour = "rpi",
            .deb_arch = "armel",
            .triplet = "arm-linux-gnueabi",
            .dtb = dtb,
            .uart_node = "/soc/serial@7e215040",
            .kbuild_arch = "arm",
            .cross_compile = "arm-linux-gnueabi-",
            .gpio_base = 0x20200000,
            .aux_base = 0x20215000,
            .sim_board = "pi1",
            .first_range_only = "/soc/watchdog@7e100000",
            .watchdog_builtin = true,
            .stalls = true};
}

const Board &raspi0()
{
    static const Board board = bcm2835_board("raspi0", "bcm2835-rpi-zero.dtb");
    return board;
}

const Board &raspi1ap()
{
    static const Board board = bcm2835_board("raspi1ap", "bcm2835-rpi-a-plus.dtb");
    return board;
}

const Board &board_named(std::string_view name)
{
    for (const Board *board : {&raspi4b(), &raspi3b(), &raspi2b(), &raspi0(), &raspi1ap()})
        if (board->name == name)
            return *board;
    throw std::invalid_argument("no board " + std::string(name));
}

const KernelLine &linux_6_1()
{
    static const KernelLine line{"6.1", "", ".ko"};
    return line;
}

const KernelLine &linux_6_12()
{
    // Backports' kernels are built with Debian 12's compiler and libc, so
    // their headers build modules here; Debian 13's want its gcc-14.
    static const KernelLine line{"6.12", "bookworm-backports", ".ko.xz"};
    return line;
}

const KernelLine &kernel_line_named(std::string_view name)
{
    for (const KernelLine *line : {&linux_6_1(), &linux_6_12()})
        if (line->name == name || (name.empty() && line == &linux_6_1()))
            return *line;
    throw std::invalid_argument("no kernel line " + std::string(name));
}

namespace {

fs::path need(const std::string &program, const std::string &package)
{
    for (const char *dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"})
        if (access((fs::path(dir) / program).c_str(), X_OK) == 0)
            return fs::path(dir) / program;
    throw kerneltest::Unavailable(program + " not found: install " + package + " (scripts/deps)");
}

bool has_machine(const std::vector<std::string> &qemu, std::string_view machine)
{
    std::vector<std::string> help = qemu;
    help.insert(help.end(), {"-M", "help"});
    const std::string machines = kerneltest::host_command(help, 30s);
    std::istringstream lines(machines);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(std::string(machine) + " "))
            return true;
    return false;
}

// Disables the dtb's /soc nodes at the board's unmodelled unit addresses.
void disable_unmodelled(const Board &board, const fs::path &dtb)
{
    if (board.unmodelled.empty())
        return;
    const std::string fdtget = need("fdtget", "device-tree-compiler").string();
    const std::string fdtput = need("fdtput", "device-tree-compiler").string();
    std::istringstream nodes(kerneltest::host_command({fdtget, "-l", dtb.string(), "/soc"}));
    for (std::string node; nodes >> node;)
        for (const std::string_view address : board.unmodelled)
            if (node.find("@" + std::string(address)) != std::string::npos)
                kerneltest::host_command({fdtput, "-t", "s", dtb.string(), "/soc/" + node, "status", "disabled"});
}

// Keeps only the first register range (two cells: address, size) of the
// board's first_range_only node, and its first name.
void keep_first_range(const Board &board, const fs::path &dtb)
{
    if (board.first_range_only.empty())
        return;
    const std::string fdtget = need("fdtget", "device-tree-compiler").string();
    const std::string fdtput = need("fdtput", "device-tree-compiler").string();
    const std::string node(board.first_range_only);
    std::istringstream cells(kerneltest::host_command({fdtget, "-t", "x", dtb.string(), node, "reg"}));
    std::string address;
    std::string size;
    std::istringstream names(kerneltest::host_command({fdtget, "-t", "s", dtb.string(), node, "reg-names"}));
    std::string first_name;
    if (!(cells >> address >> size) || !(names >> first_name))
        throw std::runtime_error(dtb.string() + ": " + node + " has no reg or reg-names");
    kerneltest::host_command({fdtput, "-t", "x", dtb.string(), node, "reg", address, size});
    kerneltest::host_command({fdtput, "-t", "s", dtb.string(), node, "reg-names", first_name});
}

// Version order of Debian's kernel names: digits as numbers.
bool newer(const std::string &a, const std::string &b)
{
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
            std::size_t ei = a.find_first_not_of("0123456789", i);
            std::size_t ej = b.find_first_not_of("0123456789", j);
            ei = ei == std::string::npos ? a.size() : ei;
            ej = ej == std::string::npos ? b.size() : ej;
            const std::string_view na = std::string_view(a).substr(i, ei - i);
            const std::string_view nb = std::string_view(b).substr(j, ej - j);
            const auto trimmed = [](std::string_view n) {
                return n.substr(std::min(n.find_first_not_of('0'), n.size()));
            };
            const std::string_view ta = trimmed(na);
            const std::string_view tb = trimmed(nb);
            if (ta.size() != tb.size())
                return ta.size() > tb.size();
            if (ta != tb)
                return ta > tb;
            i = ei;
            j = ej;
        } else {
            if (a[i] != b[j])
                return a[i] > b[j];
            ++i;
            ++j;
        }
    }
    // All alike so far: the one with more left is the newer.
    return i < a.size();
}

// The flavour's kernels of the line that the archive's index names,
// newest first: where to fall back when the one the metapackage names is
// not served.
std::vector<std::string> named_versions(const Board &board, const KernelLine &line, const kerneltest::Archive &archive)
{
    const std::string prefix = "linux-image-" + std::string(line.name) + ".";
    std::istringstream names(kerneltest::apt_cache(archive, {"pkgnames", prefix}));
    const std::regex kernel("linux-image-(" + std::regex_replace(std::string(line.name), std::regex(R"(\.)"), R"(\.)") +
                            R"(\.[0-9][^\s]*-)" + std::string(board.flavour) + ")");
    std::vector<std::string> versions;
    std::smatch match;
    for (std::string name; names >> name;)
        if (std::regex_match(name, match, kernel))
            versions.push_back(match[1]);
    std::sort(versions.begin(), versions.end(), newer);
    return versions;
}

} // namespace

fs::path emulator_root(const fs::path &cache) { return cache / "qemu10-root"; }

std::vector<std::string> emulator(const Board &board, const fs::path &cache)
{
    if (access((fs::path("/usr/bin") / board.qemu).c_str(), X_OK) == 0) {
        std::vector<std::string> own = {(fs::path("/usr/bin") / board.qemu).string()};
        if (has_machine(own, board.name))
            return own;
    }
    // QEMU 10 and the device-tree tools from Debian 13, in a root of their
    // own: the machine's QEMU stays.
    const fs::path root = emulator_root(cache);
    kerneltest::cache_root(root, "trixie", {"qemu-system-arm", "device-tree-compiler"});
    std::vector<std::string> qemu = kerneltest::root_command(root, fs::path("/usr/bin") / board.qemu);
    if (!has_machine(qemu, board.name))
        throw kerneltest::Unavailable("neither this machine's QEMU nor " + root.string() + "'s has " +
                                      std::string(board.name));
    return qemu;
}

Prepared prepare(const Board &board, const fs::path &cache, const fs::path &work)
{
    return prepare(board, linux_6_1(), cache, work);
}

Prepared prepare(const Board &board, const KernelLine &line, const fs::path &cache, const fs::path &work)
{
    const std::string arch(board.deb_arch);
    Prepared prepared;
    prepared.board = &board;
    prepared.line = &line;
    prepared.qemu = emulator(board, cache);
    if (!line.suite.empty())
        prepared.archive = kerneltest::suite_archive(cache, std::string(line.suite));
    const std::string named =
        kerneltest::image_version("linux-image-" + std::string(board.flavour) + ":" + arch, prepared.archive);
    const std::string watchdog = "bcm2835_wdt" + std::string(line.module);
    const auto fetch = [&](const std::string &v) {
        std::vector<std::string> members = {"./boot/vmlinuz-" + v, "./boot/config-" + v,
                                            "./usr/lib/linux-image-" + v + "/" + std::string(board.dtb)};
        if (!board.watchdog_builtin)
            members.push_back("./lib/modules/" + v + "/kernel/drivers/watchdog/" + watchdog);
        kerneltest::cache_members(cache / v, "linux-image-" + v + ":" + arch, members, prepared.archive);
    };
    try {
        fetch(named);
        prepared.version = named;
    } catch (const kerneltest::Unavailable &) {
        throw;
    } catch (const std::runtime_error &e) {
        // An index can name a file the archive no longer serves (404).
        for (const std::string &older : named_versions(board, line, prepared.archive)) {
            if (!newer(named, older))
                continue;
            try {
                fetch(older);
                prepared.version = older;
                break;
            } catch (const kerneltest::Unavailable &) {
                throw;
            } catch (const std::runtime_error &) { // not served either
            }
        }
        if (prepared.version.empty())
            throw std::runtime_error("no " + std::string(board.flavour) + " kernel of Linux " + std::string(line.name) +
                                     " is served; " + named + ": " + e.what());
        prepared.unserved = named;
    }
    const std::string &v = prepared.version;
    const fs::path dir = cache / v;
    const std::string dtb_member = "./usr/lib/linux-image-" + v + "/" + std::string(board.dtb);
    prepared.vmlinuz = dir / ("vmlinuz-" + v);
    prepared.config = dir / ("config-" + v);
    if (!board.watchdog_builtin) {
        prepared.watchdog = work / "bcm2835_wdt.ko";
        if (line.module.ends_with(".xz")) // busybox insmod takes no compressed module
            kerneltest::host_command(
                {"sh", "-c", "xz -dc '" + (dir / watchdog).string() + "' > '" + prepared.watchdog.string() + "'"});
        else
            fs::copy_file(dir / watchdog, prepared.watchdog, fs::copy_options::overwrite_existing);
    }
    prepared.dtb = work / fs::path(dtb_member).filename();
    fs::copy_file(dir / fs::path(dtb_member).filename(), prepared.dtb, fs::copy_options::overwrite_existing);
    if (!board.uart_node.empty())
        kerneltest::host_command({need("fdtput", "device-tree-compiler").string(), "-t", "s", prepared.dtb.string(),
                                  std::string(board.uart_node), "status", "okay"});
    disable_unmodelled(board, prepared.dtb);
    keep_first_range(board, prepared.dtb);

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
    const fs::path headers =
        kerneltest::cache_headers(cache, v, std::string(prepared.board->deb_arch), prepared.archive);
    fs::path out = work / ("modules-" + v);
    kerneltest::host_command({"make", "-s", "-C", module_src.string(), "KDIR=" + headers.string(),
                              "OUT=" + out.string(), "ARCH=" + std::string(prepared.board->kbuild_arch),
                              "CROSS_COMPILE=" + std::string(prepared.board->cross_compile)});
    return out;
}

kerneltest::Machine machine(const Prepared &prepared, const MachineOptions &options)
{
    const Board &board = *prepared.board;
    kerneltest::Machine m;
    // RAM and CPUs (4; 1 on the BCM2835 boards) are fixed by the machine.
    m.qemu = prepared.qemu;
    m.qemu.insert(m.qemu.end(),
                  {"-M", std::string(board.name), "-accel", std::string(board.accel), "-dtb", prepared.dtb.string()});
    m.qemu.insert(m.qemu.end(), board.qemu_options.begin(), board.qemu_options.end());
    m.kernel = prepared.vmlinuz;
    m.append = "console=ttyAMA0 quiet panic=-1";
    if (options.iomem_relaxed)
        m.append += " iomem=relaxed";
    // Timers run from a steady tick: the system timer's compare is then
    // written a tick ahead, seldom at the few microseconds QEMU can miss.
    if (board.stalls)
        m.append += " highres=off nohz=off";
    if (!board.kernel_args.empty())
        m.append += " " + std::string(board.kernel_args);
    m.triplet = std::string(board.triplet);
    m.busybox = prepared.busybox;
    m.report_port = "/dev/ttyS1";
    m.files = options.files;
    // Without the watchdog driver these boards have no way to power off.
    if (!prepared.watchdog.empty()) {
        m.files.push_back({prepared.watchdog, "/wdt.ko"});
        m.before_runs = "insmod /wdt.ko\n";
    }
    m.before_runs += R"(mkdir -p /etc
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
