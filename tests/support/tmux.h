// SPDX-License-Identifier: GPL-3.0-or-later
// A tmux server of the test's own, for trying a program on a real terminal:
// start it in a session, type at it, read the screen. The server goes with
// the object.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

class Tmux {
public:
    // Its socket and configuration (no status line) in `dir`.
    explicit Tmux(const std::filesystem::path &dir);
    ~Tmux();
    Tmux(const Tmux &) = delete;
    Tmux &operator=(const Tmux &) = delete;

    // One tmux command, no shell in between; what it printed.
    std::string run(const std::vector<std::string> &args) const;

    // The screen, wrapped lines joined, so a row too wide shows as one.
    std::string screen() const;
    bool wait_for_screen(const std::string &needle, std::chrono::milliseconds timeout) const;

private:
    std::string socket_;
    std::filesystem::path conf_;
};

} // namespace testsupport
