// SPDX-License-Identifier: GPL-3.0-or-later
#include "text.h"

namespace testsupport {

// Eats the view from the front and copies the pieces out: "a\n\nb" gives "a", "" and "b", while
// "a\n" gives just "a".
std::vector<std::string> lines(std::string_view text)
{
    std::vector<std::string> result;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        result.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return result;
}

} // namespace testsupport
