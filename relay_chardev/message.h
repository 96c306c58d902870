// SPDX-License-Identifier: GPL-3.0-or-later
// One diagnostic line, formatted into a fixed buffer by the function that
// finds the fault and printed once by main.
#pragma once

#include <array>
#include <cstdio>

struct Message {
    std::array<char, 320> text{};
};

// A macro, so that the compiler checks each format against its arguments
// (a C-style variadic function would hide them, a template too).
#define SAY(message, ...) static_cast<void>(std::snprintf((message).text.data(), (message).text.size(), __VA_ARGS__))
