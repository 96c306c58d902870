// SPDX-License-Identifier: GPL-3.0-or-later
#include "report.h"

#include "number.h"

#include <cstdio>

namespace kerneltest {

// Works byte by byte and emits only printable ASCII, so an escaped value holds no raw tab or
// newline that could break the line format parse() splits on.
std::string escape(std::string_view bytes)
{
    std::string out;
    for (const char c : bytes) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case '"':
            out += "\\\"";
            break;
        default:
            // Bytes from 0x80 up end in the hex branch whether char is signed (negative, below
            // 0x20) or unsigned (above 0x7e).
            if (c >= 0x20 && c < 0x7f) {
                out += c;
            } else {
                char hex[5];
                // Without the cast, a negative char would be sign-extended and print as ffffffXX,
                // cut off by the buffer.
                std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
                out += hex;
            }
        }
    }
    return out;
}

std::string unescape(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A lone backslash at the end has nothing to escape and is kept as it is.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        switch (c) {
        case 't':
            out += '\t';
            break;
        case 'r':
            out += '\r';
            break;
        case 'n':
            out += '\n';
            break;
        case 'x': {
            // Here i is at the 'x', so both digits must lie inside the text: "\x1b" gives 1 * 16 +
            // 11 = 27.
            const auto high = i + 2 < text.size() ? sim::hex_digit(text[i + 1]) : std::nullopt;
            const auto low = i + 2 < text.size() ? sim::hex_digit(text[i + 2]) : std::nullopt;
            if (high && low) {
                out += static_cast<char>(*high * 16 + *low);
                i += 2;
            } else {
                out += "\\x";
            }
            break;
        }
        default:
            out += c; // \\ and \"
        }
    }
    return out;
}

// The key goes out unescaped, so it must contain no tab or newline; callers escape any raw bytes
// they put in it.
std::string format(const Entry &entry) { return entry.key + '\t' + escape(entry.value) + '\n'; }

Report parse(std::string_view text)
{
    Report report;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // A carriage return belonging to the value arrives escaped, so a raw one here is only part
        // of the line ending.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        const std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos)
            continue;
        report.push_back({std::string(line.substr(0, tab)), unescape(line.substr(tab + 1))});
    }
    return report;
}

std::optional<std::string> find(const Report &report, std::string_view key)
{
    // With duplicate keys the earliest entry wins.
    for (const Entry &entry : report)
        if (entry.key == key)
            return entry.value;
    return std::nullopt;
}

} // namespace kerneltest
