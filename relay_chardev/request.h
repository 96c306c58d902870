// SPDX-License-Identifier: GPL-3.0-or-later
// Holding the lines: one request a chip, consumer "relay_chardev".
#pragma once

#include "lookup.h"
#include "message.h"

inline constexpr const char *Consumer = "relay_chardev";

// What each call hands the kernel. line_request also gives each of the
// chip's lines its slot, its bit in the request's masks.
gpio_v2_line_request line_request(Plan &plan, std::size_t chip);
gpio_v2_line_config output_config(const Plan &plan, std::size_t chip);
gpio_v2_line_values level_values(const Plan &plan, std::size_t line, int level);

// Requests every chip's lines and makes them outputs at level 1. All the
// requests are taken before any line changes, so that a line held by
// someone else (EBUSY) stops the program with every line as it was. On
// failure nothing is left requested. Closes the chips either way.
bool request_lines(Plan &plan, Message &error);

// One line to `level` (0 or 1), the others on its chip untouched.
bool write_level(const Plan &plan, std::size_t line, int level, Message &error);

void release_lines(Plan &plan);
