// SPDX-License-Identifier: GPL-3.0-or-later
// Whole-text decimal numbers, as the simulators' files and options hold them.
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

} // namespace sim
