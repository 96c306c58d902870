// SPDX-License-Identifier: GPL-3.0-or-later
// Probes of the sysfs GPIO class: writes and the errno or state they give,
// on one chip of 256 lines at base 0 with nothing exported. The same table
// can be run against a kernel (a memory-backed chip) to compare it with the
// simulator; every probe unexports what it exported, and uses lines of its
// own, so probes do not depend on each other.
#pragma once

#include <cerrno>
#include <optional>
#include <ostream>
#include <string_view>
#include <vector>

namespace sysfs_probes {

// One write(2) of `data` to `file` (relative to /sys/class/gpio) on a
// descriptor of its own; `error` 0 means the whole count is accepted.
struct Step {
    std::string_view file;
    std::string_view data;
    int error = 0;
};

// Reading `file` gives `text`; nothing means it does not exist (ENOENT).
struct Check {
    std::string_view file;
    std::optional<std::string_view> text;
};

struct Probe {
    std::string_view name; // letters, digits and '_' only: a test name
    std::vector<Step> steps;
    std::vector<Check> checks;
    std::vector<int> cleanup; // lines to unexport afterwards
};

// For test names and messages.
inline void PrintTo(const Probe &probe, std::ostream *out) { *out << probe.name; }

// Made on first use: a table built before main could fail where nothing
// can report it.
inline const std::vector<Probe> &probes()
{
    static const std::vector<Probe> table = {
        // Numbers as kstrtol(buf, 0) reads them.
        {"export_hex", {{"export", "0x0b"}}, {{"gpio11/direction", "in\n"}}, {11}},
        {"export_octal", {{"export", "012"}}, {{"gpio10/direction", "in\n"}, {"gpio12/direction", std::nullopt}}, {10}},
        {"export_plus_sign", {{"export", "+13"}}, {{"gpio13/direction", "in\n"}}, {13}},
        {"export_trailing_newline", {{"export", "14\n"}}, {{"gpio14/direction", "in\n"}}, {14}},
        {"export_two_newlines", {{"export", "15\n\n", EINVAL}}, {{"gpio15/direction", std::nullopt}}, {}},
        {"export_leading_space", {{"export", " 11", EINVAL}}, {{"gpio11/direction", std::nullopt}}, {}},
        {"export_trailing_space", {{"export", "16 ", EINVAL}}, {{"gpio16/direction", std::nullopt}}, {}},
        {"export_not_a_number", {{"export", "abc", EINVAL}}, {}, {}},
        {"export_bare_hex_prefix", {{"export", "0x", EINVAL}}, {{"gpio0/direction", std::nullopt}}, {}},
        {"export_bad_octal_digit", {{"export", "09", EINVAL}}, {{"gpio9/direction", std::nullopt}}, {}},
        {"export_double_sign", {{"export", "-+1", EINVAL}}, {}, {}},
        {"export_past_the_chip", {{"export", "300", EINVAL}}, {}, {}},
        {"export_thousand", {{"export", "1000", EINVAL}}, {}, {}},
        {"export_negative", {{"export", "-1", EINVAL}}, {}, {}},
        {"export_empty_write", {{"export", ""}}, {}, {}},
        {"export_twice", {{"export", "20"}, {"export", "20", EBUSY}}, {{"gpio20/value", "0\n"}}, {20}},
        {"export_stops_at_nul", {{"export", std::string_view("17\0x", 4)}}, {{"gpio17/direction", "in\n"}}, {17}},

        {"unexport", {{"export", "21"}, {"unexport", "21"}}, {{"gpio21/direction", std::nullopt}}, {}},
        {"unexport_hex", {{"export", "22"}, {"unexport", "0x16"}}, {{"gpio22/direction", std::nullopt}}, {}},
        {"unexport_not_exported", {{"unexport", "23", EINVAL}}, {}, {}},
        {"unexport_past_the_chip", {{"unexport", "300", EINVAL}}, {}, {}},
        {"unexport_leading_space",
         {{"export", "24"}, {"unexport", " 24", EINVAL}},
         {{"gpio24/direction", "in\n"}},
         {24}},
        {"unexport_twice", {{"export", "25"}, {"unexport", "25"}, {"unexport", "25", EINVAL}}, {}, {}},

        // direction
        {"direction_high",
         {{"export", "30"}, {"gpio30/direction", "high"}},
         {{"gpio30/direction", "out\n"}, {"gpio30/value", "1\n"}},
         {30}},
        {"direction_low",
         {{"export", "31"}, {"gpio31/direction", "high"}, {"gpio31/direction", "low"}},
         {{"gpio31/direction", "out\n"}, {"gpio31/value", "0\n"}},
         {31}},
        {"direction_out_drives_low",
         {{"export", "32"}, {"gpio32/direction", "high"}, {"gpio32/direction", "out"}},
         {{"gpio32/direction", "out\n"}, {"gpio32/value", "0\n"}},
         {32}},
        {"direction_in_with_newline",
         {{"export", "33"}, {"gpio33/direction", "out\n"}, {"gpio33/direction", "in\n"}},
         {{"gpio33/direction", "in\n"}},
         {33}},
        {"direction_sideways",
         {{"export", "34"}, {"gpio34/direction", "sideways", EINVAL}},
         {{"gpio34/direction", "in\n"}},
         {34}},
        {"direction_leading_space",
         {{"export", "35"}, {"gpio35/direction", " out", EINVAL}},
         {{"gpio35/direction", "in\n"}},
         {35}},
        {"direction_cut_word",
         {{"export", "36"}, {"gpio36/direction", "ou", EINVAL}},
         {{"gpio36/direction", "in\n"}},
         {36}},
        {"direction_upper_case",
         {{"export", "37"}, {"gpio37/direction", "OUT", EINVAL}},
         {{"gpio37/direction", "in\n"}},
         {37}},
        {"direction_two_newlines",
         {{"export", "38"}, {"gpio38/direction", "out\n\n", EINVAL}},
         {{"gpio38/direction", "in\n"}},
         {38}},

        // value
        {"value_one",
         {{"export", "40"}, {"gpio40/direction", "out"}, {"gpio40/value", "1"}},
         {{"gpio40/value", "1\n"}},
         {40}},
        {"value_two_drives_high",
         {{"export", "41"}, {"gpio41/direction", "out"}, {"gpio41/value", "2"}},
         {{"gpio41/value", "1\n"}},
         {41}},
        {"value_minus_one_drives_high",
         {{"export", "42"}, {"gpio42/direction", "out"}, {"gpio42/value", "-1"}},
         {{"gpio42/value", "1\n"}},
         {42}},
        {"value_hex_zero_drives_low",
         {{"export", "43"}, {"gpio43/direction", "high"}, {"gpio43/value", "0x0"}},
         {{"gpio43/value", "0\n"}},
         {43}},
        {"value_letters",
         {{"export", "44"}, {"gpio44/direction", "high"}, {"gpio44/value", "abc", EINVAL}},
         {{"gpio44/value", "1\n"}},
         {44}},
        {"value_leading_space",
         {{"export", "45"}, {"gpio45/direction", "high"}, {"gpio45/value", " 0", EINVAL}},
         {{"gpio45/value", "1\n"}},
         {45}},
        {"value_to_input", {{"export", "46"}, {"gpio46/value", "1", EPERM}}, {{"gpio46/value", "0\n"}}, {46}},
        {"value_to_input_malformed", {{"export", "47"}, {"gpio47/value", "abc", EPERM}}, {}, {47}},
        {"value_empty_write",
         {{"export", "48"}, {"gpio48/direction", "high"}, {"gpio48/value", ""}},
         {{"gpio48/value", "1\n"}},
         {48}},

        // active_low inverts what value reads and writes, not direction's words.
        {"active_low",
         {{"export", "50"}, {"gpio50/direction", "out"}, {"gpio50/active_low", "1"}},
         {{"gpio50/value", "1\n"}, {"gpio50/active_low", "1\n"}},
         {50}},

        // The chip keeps direction and level across unexport and export.
        {"reexport_keeps_output",
         {{"export", "55"}, {"gpio55/direction", "high"}, {"unexport", "55"}, {"export", "55"}},
         {{"gpio55/direction", "out\n"}, {"gpio55/value", "1\n"}},
         {55}},

        // Files of lines that are not exported do not exist.
        {"files_of_unexported_line",
         {},
         {{"gpio60/value", std::nullopt}, {"gpio60/direction", std::nullopt}, {"gpio60/active_low", std::nullopt}},
         {}},
        {"chip_files", {}, {{"gpiochip0/base", "0\n"}, {"gpiochip0/ngpio", "256\n"}}, {}},
    };
    return table;
}

} // namespace sysfs_probes
