// SPDX-License-Identifier: GPL-3.0-or-later
// Test support: the private mount namespace that every run of a program
// linked with the real bcm2835 library needs, and a file-backed GPIO block
// bound over /dev/gpiomem in it.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "devices.h"
#include "gpio_block.h"
#include "mount_namespace.h"
#include "under_test.h"

namespace bcm2835test {

// Enters the namespace and shadows /dev, once per process.
const sim::Isolation &sandbox();

// Skips the test, with the reason, where no namespace can be had.
#define SKIP_WITHOUT_SANDBOX()                                                                                         \
    do {                                                                                                               \
        const sim::Isolation &isolation_ = ::bcm2835test::sandbox();                                                   \
        if (!isolation_.ok)                                                                                            \
            GTEST_SKIP() << isolation_.reason;                                                                         \
    } while (false)

using testsupport::TempDir;

// The program under test: $RELAY_BCM2835_BIN (default: this build's), run
// through $RELAY_EMULATOR when that is set.
std::vector<std::string> relay_command(const std::vector<std::string> &args = {});
// Time bounds stretch by this under an emulator.
using testsupport::scaled;
using testsupport::slowdown;

// A GPIO block file pre-filled with `prefill`, bound over /dev/gpiomem
// (unless `device` is false; read-only unless `writable`), and /dev/mem on an
// empty file. Programs started through child_options() run unprivileged:
// as nobody when the tests run as root, else as the caller.
class GpiomemBoard {
public:
    struct Options {
        std::vector<sim::bcm2835::PinSetting> prefill;
        bool device = true;
        bool writable = true;
    };
    explicit GpiomemBoard(const Options &options);

    const std::filesystem::path &block() const { return block_; }
    sim::bcm2835::Layout layout() const;
    // Checks once more that /dev/mem is the empty stand-in.
    testsupport::ChildOptions child_options(std::vector<std::string> argv) const;

private:
    TempDir dir_;
    std::filesystem::path block_;
    std::filesystem::path decoy_;
    std::optional<sim::bcm2835::StandIn> mem_;
    std::optional<sim::bcm2835::StandIn> gpiomem_;
};

} // namespace bcm2835test
