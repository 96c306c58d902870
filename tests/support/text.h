// SPDX-License-Identifier: GPL-3.0-or-later
// Text that tests take apart: a program's output, a file, a screen.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// The lines of `text`, without their '\n'; a last line without one counts,
// an empty text has none.
std::vector<std::string> lines(std::string_view text);

} // namespace testsupport
