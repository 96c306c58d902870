// SPDX-License-Identifier: GPL-3.0-or-later
// The emulated Raspberry Pi boards: QEMU's raspi2b and raspi3b machines with
// Debian's own armmp and arm64 kernels, device trees and busybox, on the
// kernel tier's harness (guest.h). Everything downloaded is
// cached as that tier caches its kernel.
#pragma once

#include "guest.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace pitest {

struct Board {
    std::string_view name;          // QEMU's machine, e.g. raspi3b
    std::string_view qemu;          // qemu-system-aarch64
    std::string_view flavour;       // Debian's kernel flavour: arm64, armmp
    std::string_view deb_arch;      // arm64, armhf
    std::string_view triplet;       // aarch64-linux-gnu
    std::string_view dtb;           // inside the image package, after /usr/lib/linux-image-<version>/
    std::string_view uart_node;     // the mini UART (ttyS1, the report port), enabled if the dtb disables it
    std::string_view kbuild_arch;   // ARCH= for module builds
    std::string_view cross_compile; // CROSS_COMPILE=
};

const Board &raspi3b();
const Board &raspi2b();
const Board &board_named(std::string_view name); // throws std::invalid_argument

// A board's kernel, ready to boot.
struct Prepared {
    const Board *board = nullptr;
    std::string version; // 6.1.0-59-arm64
    std::filesystem::path vmlinuz;
    std::filesystem::path dtb; // with the mini UART enabled
    std::filesystem::path watchdog;
    std::filesystem::path config;
    std::filesystem::path busybox;
};

// Downloads what the board needs into `cache` once; writes the patched dtb
// into `work`. Throws kerneltest::Unavailable when a tool is missing.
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
