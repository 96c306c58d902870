// SPDX-License-Identifier: GPL-3.0-or-later
// QEMU's write trace of the board (-trace memory_region_ops_write), turned
// into the project's trace (sim/common/trace.h) in the bcm2835 watcher's
// vocabulary: gpioN/function when a pin's function changes, gpioN/value for
// each level the pin drives. Unlike the watcher, nothing is sampled: every
// write is seen, with its time, so the set-up burst shows write by write.
#pragma once

#include "trace.h"
#include "watcher.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pitest {

struct RegisterWrite {
    std::int64_t time_us = 0; // host wall clock, as qemu stamps its log
    std::uint32_t offset = 0; // from the start of the GPIO block
    std::uint32_t value = 0;

    bool operator==(const RegisterWrite &) const = default;
};

constexpr std::uint64_t gpio_base = 0x3f200000; // on the 2B and the 3B

// One line of the log, if it is a write to the GPIO block (QEMU's memory
// region `region`, at `base`; the Pi 4's is bcm2838_gpio at 0xfe200000).
std::optional<RegisterWrite> gpio_write(std::string_view line, std::uint64_t base = gpio_base,
                                        std::string_view region = "bcm2835_gpio");

// The writes to the GPIO block, in order.
std::vector<RegisterWrite> gpio_writes(std::string_view log, std::uint64_t base = gpio_base,
                                       std::string_view region = "bcm2835_gpio");

// The bytes written to the mini UART's data register (region 'bcm2835-aux'
// at `aux_base`), which carries the guest's report port: each line, stamped
// with the time of its first byte.
struct PortLine {
    std::int64_t time_us = 0;
    std::string text;
};
std::vector<PortLine> port_lines(std::string_view log, std::uint64_t aux_base = 0x3f215000);

// Replays writes on the block from reset (every pin an input, every latch
// 0). QEMU's model reports a latch change on any pin and nothing on a
// function change, so the level of a pin is derived here: an output drives
// its latch, from the moment it becomes one.
std::vector<sim::TraceEvent> board_events(const std::vector<RegisterWrite> &writes);

// The same, one write at a time, for a trace that is still growing: each
// record with its line event.
class BoardReplay {
public:
    std::vector<sim::bcm2835::RegisterRecord> feed(const RegisterWrite &write);

private:
    sim::bcm2835::PinState state_;
};

} // namespace pitest
