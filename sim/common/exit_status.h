// SPDX-License-Identifier: GPL-3.0-or-later
// The exit statuses every tool of the project shares, as a shell gives
// them: a wrong command line, a tool that cannot do its part, a program that
// cannot be started. A program's own end passes through as it is (its exit
// code, or 128 + N for signal N).
#pragma once

namespace sim {

inline constexpr int exit_usage = 2;
inline constexpr int exit_runner_failed = 125;
inline constexpr int exit_not_executable = 126;
inline constexpr int exit_not_found = 127;

// What each says, for the usage texts: "{tool}" and "{program}" stand for
// the names the text gives them.
struct StatusMeaning {
    int status;
    const char *meaning;
};
inline constexpr StatusMeaning status_meanings[] = {
    {exit_runner_failed, "when {tool} itself fails"},
    {exit_not_executable, "when {program} cannot run"},
    {exit_not_found, "when it is not found"},
    {exit_usage, "for a wrong command line"},
};

} // namespace sim
