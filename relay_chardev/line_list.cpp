// SPDX-License-Identifier: GPL-3.0-or-later
#include "line_list.h"

#include <charconv>

namespace {

// substr without its exception (and the C++ runtime that throws it): the
// callers keep `from` within `text`.
std::string_view slice(std::string_view text, std::size_t from, std::size_t count = std::string_view::npos)
{
    // `from` equal to the size gives an empty view; anything larger would wrap `rest` round to a
    // huge length. The default count, npos, exceeds any rest and so means "to the end".
    const std::size_t rest = text.size() - from;
    return {text.data() + from, count < rest ? count : rest};
}

// Splits at the last colon, so "a:b:3" is chip "a:b", offset 3. When what follows the colon is
// empty or not all digits, as in "a:" or "a:b", the whole text is taken as a line name.
bool parse_one(std::string_view text, LineEntry &entry, Message &error)
{
    entry = LineEntry{};
    entry.text = text;
    const std::size_t colon = text.rfind(':');
    if (colon != std::string_view::npos && colon + 1 < text.size()) {
        const std::string_view number = slice(text, colon + 1);
        std::uint32_t offset = 0;
        const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), offset);
        const bool digits = number.find_first_not_of("0123456789") == std::string_view::npos;
        if (digits) {
            // All digits, yet not converted in full: the number does not fit 32 bits, as with
            // 4294967296.
            if (ec != std::errc{} || end != number.data() + number.size()) {
                say(error, "line '%.*s': offset out of range", static_cast<int>(text.size()), text.data());
                return false;
            }
            if (colon == 0) {
                say(error, "line '%.*s': no chip before the offset", static_cast<int>(text.size()), text.data());
                return false;
            }
            entry.by_offset = true;
            entry.chip = slice(text, 0, colon);
            entry.offset = offset;
            return true;
        }
    }
    // The kernel's names hold at most this many characters.
    if (text.size() >= GPIO_MAX_NAME_SIZE) {
        say(error, "line '%.*s': a line name has at most %d characters", static_cast<int>(text.size()), text.data(),
            GPIO_MAX_NAME_SIZE - 1);
        return false;
    }
    return true;
}

} // namespace

// On success the entries stand in the order given, at least one of them. On failure `error` is set
// and the list must not be used.
bool parse_line_list(std::string_view list, LineList &lines, Message &error)
{
    lines.count = 0;
    for (std::size_t from = 0;;) {
        const std::size_t comma = list.find(',', from);
        const std::string_view text = slice(list, from, comma == std::string_view::npos ? list.npos : comma - from);
        // Catches an empty list, "a,,b" and a trailing comma: after "a," `from` equals the size,
        // which yields an empty slice.
        if (text.empty()) {
            say(error, "--lines: empty entry in '%.*s'", static_cast<int>(list.size()), list.data());
            return false;
        }
        // Tested before parse_one, which writes straight into the slot at `count`.
        if (lines.count == lines.entries.size()) {
            say(error, "--lines: more than %zu lines", lines.entries.size());
            return false;
        }
        if (!parse_one(text, lines.entries[lines.count], error))
            return false;
        ++lines.count;
        if (comma == std::string_view::npos)
            return true;
        from = comma + 1;
    }
}
