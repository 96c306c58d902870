// SPDX-License-Identifier: GPL-3.0-or-later
// The emulated Raspberry Pi boards: QEMU's raspi0, raspi1ap, raspi2b,
// raspi3b and raspi4b machines with Debian's own rpi, armmp and arm64
// kernels (Linux 6.1, and 6.12 from backports), device trees and busybox, on
// the kernel tier's harness (guest.h). Everything downloaded is cached as
// that tier caches its kernel.
#pragma once

#include "guest.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pitest {

struct Board {
    std::string_view name;                // QEMU's machine, e.g. raspi3b
    std::string_view qemu;                // qemu-system-aarch64
    std::string_view flavour;             // Debian's kernel flavour: arm64, armmp
    std::string_view deb_arch;            // arm64, armhf
    std::string_view triplet;             // aarch64-linux-gnu
    std::string_view dtb;                 // inside the image package, after /usr/lib/linux-image-<version>/
    std::string_view uart_node;           // the mini UART (ttyS1, the report port), enabled if the dtb disables it
    std::string_view kbuild_arch;         // ARCH= for module builds
    std::string_view cross_compile;       // CROSS_COMPILE=
    std::uint64_t gpio_base = 0x3f200000; // the GPIO block's physical address
    std::string_view gpio_region = "bcm2835_gpio"; // its memory region in QEMU's trace
    std::uint64_t aux_base = 0x3f215000;           // the mini UART's block
    std::string_view pinctrl = "pinctrl-bcm2835";  // the GPIO chip's label
    std::string_view sim_board = "pi2";            // bcm2835-sim's --board for the same block
    // Single-threaded TCG: the multi-threaded one stalls the arm64 kernels'
    // boot-time code patching for up to a minute, and takes two host cores.
    std::string_view accel = "tcg,thread=single";
    std::string_view kernel_args = {};               // what the board's kernel needs besides the harness's
    std::vector<std::string_view> qemu_options = {}; // what the machine insists on (raspi4b: -m 2G)
    // Unit addresses of /soc nodes whose hardware QEMU does not model; the
    // harness disables them in the dtb.
    std::vector<std::string_view> unmodelled = {};
    // A node whose register ranges past the first QEMU does not model: the
    // harness keeps only the first (reg and reg-names).
    std::string_view first_range_only = {};
    bool watchdog_builtin = false; // the flavour has bcm2835_wdt built in, no module
    // The guest's only clock event can be missed (raspi0, raspi1ap): the
    // harness boots again when it stops writing registers.
    bool stalls = false;
};

const Board &raspi0();
const Board &raspi1ap();

const Board &raspi4b();
const Board &raspi3b();
const Board &raspi2b();
const Board &board_named(std::string_view name); // throws std::invalid_argument

// A line of Debian's kernels: the machine's own release's (Linux 6.1) or
// its backports' (Linux 6.12).
struct KernelLine {
    std::string_view name;   // 6.1, 6.12
    std::string_view suite;  // empty: the machine's own apt
    std::string_view module; // a module's file name suffix: .ko, .ko.xz
};
const KernelLine &linux_6_1();
const KernelLine &linux_6_12();
const KernelLine &kernel_line_named(std::string_view name); // 6.1 for an empty name; throws std::invalid_argument

// A board's kernel, ready to boot.
struct Prepared {
    const Board *board = nullptr;
    const KernelLine *line = nullptr;
    kerneltest::Archive archive;   // where the kernel came from
    std::string version;           // 6.1.0-59-arm64
    std::string unserved;          // the version the index named, when the archive did not serve it
    std::vector<std::string> qemu; // the emulator that has the machine
    std::filesystem::path vmlinuz;
    std::filesystem::path dtb;      // with the mini UART enabled
    std::filesystem::path watchdog; // empty when built in
    std::filesystem::path config;
    std::filesystem::path busybox;
};

// The emulator for the board: the machine's own when it has the board's
// machine; else QEMU 10 from a Debian root of its own, made once in
// `cache` (see kerneltest::cache_root). Throws kerneltest::Unavailable.
std::vector<std::string> emulator(const Board &board, const std::filesystem::path &cache);
// The root in `cache` that holds QEMU 10 where the machine's QEMU is too old.
std::filesystem::path emulator_root(const std::filesystem::path &cache);

// Downloads what the board needs into `cache` once; writes the patched dtb
// and the watchdog module into `work`. Throws kerneltest::Unavailable when
// a tool is missing.
Prepared prepare(const Board &board, const KernelLine &line, const std::filesystem::path &cache,
                 const std::filesystem::path &work);
Prepared prepare(const Board &board, const std::filesystem::path &cache, const std::filesystem::path &work);

// Builds sim/kernel's modules (memgpio.ko, gpiomem.ko) for the board's
// kernel from its headers, extracted (not installed) into the cache.
// Returns the directory that holds them.
std::filesystem::path build_modules(const Prepared &prepared, const std::filesystem::path &cache,
                                    const std::filesystem::path &module_src, const std::filesystem::path &work);

struct MachineOptions {
    bool iomem_relaxed = true; // /dev/mem may map the peripherals that drivers hold
    std::vector<kerneltest::GuestFile> files;
    std::string before_runs;
};

// The board as the harness boots it: the watchdog loaded first, so that both
// `poweroff -f` and a panic end qemu; /etc/passwd with root, pi (uid 1000,
// in group gpio, gid 997) and guest (uid 1001, in no group of interest).
kerneltest::Machine machine(const Prepared &prepared, const MachineOptions &options);

using kerneltest::cache_dir;

} // namespace pitest
