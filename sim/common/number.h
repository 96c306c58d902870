// SPDX-License-Identifier: GPL-3.0-or-later
// Whole-text decimal numbers, as the simulators' files and options hold them,
// and hexadecimal digits.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>

namespace sim {

// The number that `text` is, all of it; nothing for anything else.
template <typename T> std::optional<T> whole_number(std::string_view text)
{
    T value{};
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || ptr != text.data() + text.size())
        return std::nullopt;
    return value;
}

// The value of a hexadecimal digit of either case; nothing for any other
// character.
constexpr std::optional<int> hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return std::nullopt;
}

} // namespace sim
