// SPDX-License-Identifier: GPL-3.0-or-later
// The scenario driver's report: ordered key/value pairs, one a line
// ("key<TAB>value"), values C-escaped so that raw bytes survive a console.
// The same text comes from the driver on the host and in the guest, so the
// two can be compared entry by entry.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kerneltest {

struct Entry {
    std::string key;
    std::string value; // raw bytes
    bool operator==(const Entry &) const = default;
};

using Report = std::vector<Entry>;

// \\, \t, \r, \n, \" and \xHH for every other byte outside printable ASCII.
std::string escape(std::string_view bytes);
std::string unescape(std::string_view text);

std::string format(const Entry &entry);
Report parse(std::string_view text);

std::optional<std::string> find(const Report &report, std::string_view key);

} // namespace kerneltest
