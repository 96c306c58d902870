// SPDX-License-Identifier: GPL-3.0-or-later
// One diagnostic line, formatted into a fixed buffer by the function that
// finds the fault and printed once by main.
#pragma once

#include <array>

struct Message {
    std::array<char, 320> text{};
};

__attribute__((format(printf, 2, 3))) void say(Message &message, const char *format, ...);
