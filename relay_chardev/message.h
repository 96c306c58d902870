// SPDX-License-Identifier: GPL-3.0-or-later
// One diagnostic line, formatted into a fixed buffer by the function that
// finds the fault and printed once by main.
#pragma once

#include <array>
#include <cstdarg>
#include <cstdio>

struct Message {
    std::array<char, 320> text{};
};

// The format attribute has the compiler check each format against its
// arguments, which is what makes a C variadic safe here.
[[gnu::format(printf, 2, 3)]] inline void say(Message &message, const char *format, ...) // NOLINT(cert-dcl50-cpp)
{
    va_list args;
    va_start(args, format);
    static_cast<void>(std::vsnprintf(message.text.data(), message.text.size(), format, args));
    va_end(args);
}
