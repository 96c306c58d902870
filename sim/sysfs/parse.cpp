// SPDX-License-Identifier: GPL-3.0-or-later
#include "model.h"
#include "number.h"

#include <cerrno>
#include <cstdint>
#include <limits>

namespace sim::sysfs {

namespace {

// Above any base for a character that is no digit.
int digit_value(char c) { return sim::hex_digit(c).value_or(99); }

bool is_xdigit(char c) { return digit_value(c) < 16; }

// The kernel's _kstrtoull with base 0: no sign of its own.
Parsed parse_unsigned(std::string_view s, std::uint64_t &out)
{
    unsigned base = 10;
    std::size_t i = 0;
    // "0x1f" is hex and "010" is octal 8. "0x" without a hex digit after it is taken as octal,
    // stops at the x and ends in -EINVAL.
    if (!s.empty() && s[0] == '0') {
        if (s.size() > 2 && (s[1] == 'x' || s[1] == 'X') && is_xdigit(s[2])) {
            base = 16;
            i = 2;
        } else {
            base = 8;
        }
    }
    std::uint64_t value = 0;
    std::size_t digits = 0;
    bool overflow = false;
    for (; i < s.size(); ++i, ++digits) {
        const int d = digit_value(s[i]);
        if (d >= static_cast<int>(base))
            break;
        const auto ud = static_cast<std::uint64_t>(d);
        // Tested before the multiplication, which may then wrap. The loop still runs on, and the
        // flag makes the result -ERANGE even when other characters follow the digits.
        if (value > (std::numeric_limits<std::uint64_t>::max() - ud) / base)
            overflow = true;
        value = value * base + ud;
    }
    if (overflow)
        return {0, -ERANGE};
    if (digits == 0)
        return {0, -EINVAL};
    // "12\n" passes; "12\n\n" and "12 " leave characters over and are refused.
    if (i < s.size() && s[i] == '\n')
        ++i;
    if (i != s.size())
        return {0, -EINVAL};
    out = value;
    return {};
}

} // namespace

Parsed parse_kstrtol(std::string_view text)
{
    // The class sees a C string: a NUL ends it.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        text = text.substr(0, nul);
    std::uint64_t magnitude = 0;
    constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<long long>::max());
    if (!text.empty() && text[0] == '-') {
        // "-+1" is refused: the sign is taken once.
        if (const Parsed p = parse_unsigned(text.substr(1), magnitude); p.error != 0)
            return p;
        // The negative side reaches one further than the positive. That last magnitude, 2^63, is
        // returned separately below because it does not fit a long long before the sign is
        // applied.
        if (magnitude > limit + 1)
            return {0, -ERANGE};
        if (magnitude == limit + 1)
            return {std::numeric_limits<long long>::min(), 0};
        return {-static_cast<long long>(magnitude), 0};
    }
    // Only one plus is removed; parse_unsigned() takes no sign, so "++1" and "+-1" fail.
    if (!text.empty() && text[0] == '+')
        text.remove_prefix(1);
    if (const Parsed p = parse_unsigned(text, magnitude); p.error != 0)
        return p;
    if (magnitude > limit)
        return {0, -ERANGE};
    return {static_cast<long long>(magnitude), 0};
}

} // namespace sim::sysfs
