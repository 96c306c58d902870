// SPDX-License-Identifier: GPL-3.0-or-later
// From the lines as given to the lines on the chips: which chip, which
// offset, what to call each in the console.
#pragma once

#include "line_list.h"
#include "message.h"

#include <array>
#include <cstddef>
#include <cstdint>

struct Chip {
    std::array<char, 32> path{};                  // /dev/gpiochipN
    std::array<char, GPIO_MAX_NAME_SIZE> name{};  // gpiochipN
    std::array<char, GPIO_MAX_NAME_SIZE> label{}; // the driver's label
    std::uint32_t lines = 0;
    int fd = -1;      // the chip, open until the lines are requested
    int request = -1; // the chip's lines, held until the end
};

struct Line {
    std::size_t chip = 0;           // index into Plan::chips
    std::uint32_t offset = 0;       // on that chip
    std::size_t slot = 0;           // position in the chip's request
    std::array<char, 48> display{}; // the line's name, or CHIP:OFFSET
};

// At most one chip per line.
struct Plan {
    std::array<Line, GPIO_V2_LINES_MAX> lines{};
    std::size_t line_count = 0;
    std::array<Chip, GPIO_V2_LINES_MAX> chips{};
    std::size_t chip_count = 0;
};

// Opens each chip that holds a line of `given` and fills `plan`. On failure
// every chip it opened is closed again.
bool look_up(const LineList &given, Plan &plan, Message &error);

// Closes the chips' descriptors (not their requests).
void close_chips(Plan &plan);
