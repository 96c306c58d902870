// SPDX-License-Identifier: GPL-3.0-or-later
// A real Linux kernel for the tests: Debian's current amd64 kernel, booted
// under qemu (TCG) with an initramfs that holds busybox, the programs under
// test, their libraries and memgpio.ko (sim/kernel), which gives gpiolib and
// its sysfs class 256 lines at base 0. The guest runs a list of commands,
// each against a freshly loaded chip, and reports their output on a second
// serial port; then it powers off.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace kerneltest {

// Something the tier needs is not installed here (a reason to skip, not a
// fault of the code under test).
struct Unavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Kernel {
    std::string version; // e.g. 6.1.0-59-amd64
    std::filesystem::path vmlinuz;
    std::filesystem::path module; // memgpio.ko built against that version
};

// Finds the version that linux-image-amd64 names, downloads its image into
// `cache` once (apt-get download), and builds the module from `module_src`
// into `work`. Throws Unavailable when a tool or the headers are missing,
// std::runtime_error when a step fails.
Kernel prepare_kernel(const std::filesystem::path &cache, const std::filesystem::path &module_src,
                      const std::filesystem::path &work);

struct GuestRun {
    std::string name;
    std::vector<std::string> argv; // argv[0] as the guest sees it (/bin/NAME)
};

struct GuestProgram {
    std::filesystem::path host;
    std::string name; // put at /bin/<name>, with the libraries that ldd lists
};

struct BootPlan {
    std::vector<GuestProgram> programs;
    std::vector<GuestRun> runs;
    std::filesystem::path work; // initramfs, serial logs
    std::chrono::seconds timeout{180};
};

struct RunOutput {
    int status = -1; // the command's exit status as the guest's shell saw it
    std::string out;
    std::string err;
};

struct BootResult {
    std::map<std::string, RunOutput> runs;
    bool finished = false; // the guest got through every run
    std::string console;   // the kernel's console, for diagnosis
};

// Throws std::runtime_error when qemu cannot start or the guest hangs past
// the time-out (qemu is killed then).
BootResult boot(const Kernel &kernel, const BootPlan &plan);

} // namespace kerneltest
