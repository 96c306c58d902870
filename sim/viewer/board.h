// SPDX-License-Identifier: GPL-3.0-or-later
// The eight relay channels of each board: which line each one is in the
// numbering that its trace uses, and where it sits on the header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::viewer {

struct Channel {
    int number = 0;                // relay channel, 1 to 8
    int gpio = 0;                  // the line number that the trace names
    std::optional<int> header_pin; // unknown for the sysfs board
};

struct Board {
    std::string kind;        // "sysfs", "bcm2835", or an emulated Pi: "raspi2b", "raspi3b"
    std::string description; // for titles
    std::vector<Channel> channels;
    // The chase step of the programs the board runs: the panel paces its
    // history by it.
    std::int64_t step_us = 1'000'000;

    std::optional<std::size_t> channel_of(int gpio) const;
};

Board sysfs_board();
Board bcm2835_board();
// QEMU's Raspberry Pi models: the bcm2835 block's channels, the real thing.
Board raspi_board(std::string_view machine);
std::optional<Board> board_named(std::string_view kind);
// relay_bcm2835 (any path) runs on the bcm2835 board; anything else on sysfs.
Board board_for_program(std::string_view program);

// VCD wire name, e.g. "ch1_gpio149".
std::string wire_name(const Channel &channel);
// "29", or "-" when the header pin is not known.
std::string pin_text(const Channel &channel);

} // namespace sim::viewer
