// SPDX-License-Identifier: GPL-3.0-or-later
// The list of lines as given on the command line, before any chip is asked.
#pragma once

#include "message.h"

#include <linux/gpio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// One entry: a line name, or CHIP:OFFSET when the text ends in a colon and
// a decimal number. Views into the command line, which outlives them.
struct LineEntry {
    std::string_view text;
    bool by_offset = false;
    std::string_view chip; // by_offset only
    std::uint32_t offset = 0;
};

struct LineList {
    std::array<LineEntry, GPIO_V2_LINES_MAX> entries{};
    std::size_t count = 0;
};

bool parse_line_list(std::string_view list, LineList &lines, Message &error);
