// SPDX-License-Identifier: GPL-3.0-or-later
// The command line.
#pragma once

#include "message.h"

#include <cstdint>
#include <string_view>

// The eight relay lines of the Raspberry Pi board, by the names that the
// Pi device trees give them, so that one binary finds them on any model.
inline constexpr std::string_view DefaultLines = "GPIO5,GPIO6,GPIO13,GPIO16,GPIO19,GPIO20,GPIO21,GPIO26";

inline constexpr std::uint32_t DefaultStepMs = 1000;
// A day: longer steps are surely a typing error.
inline constexpr std::uint32_t MaxStepMs = 86'400'000;

struct Options {
    std::string_view lines = DefaultLines;
    std::uint32_t step_ms = DefaultStepMs;
    bool quiet = false;
};

enum class Parsed { Run, Help, Version, Error };

// argv[0] is the program's name and is not looked at. On Error, `error`
// says what is wrong.
Parsed parse_options(int argc, const char *const argv[], Options &options, Message &error);

void print_usage();
