// SPDX-License-Identifier: GPL-3.0-or-later
// The terminal the panel is drawn on: its size, whether it can be redrawn in
// place, and a frame at a time, with the cursor and colours given back
// whatever ends the run.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <termios.h>

namespace sim::viewer {

struct TerminalSize {
    int columns = 80;
    int rows = 24;
};

TerminalSize terminal_size(int fd);

// Standard output is a terminal that understands cursor movement.
bool terminal_can_redraw();

class Terminal {
public:
    Terminal() = default;
    ~Terminal();
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;

    TerminalSize size() const;
    // The next frame clears the screen first (after a resize).
    void clear() { clear_ = true; }
    // Draws `rows` from the top left, over what was there.
    void draw(const std::vector<std::string> &rows);

    // Keys typed at the panel, each as it is typed and not echoed over it:
    // only while standard input is this terminal and the run has its
    // foreground (a background read would stop us). False when not.
    bool listen_for_keys();
    // The terminal's own modes back (before a stop, at the end).
    void stop_listening();
    bool listening() const { return saved_.has_value(); }

private:
    bool clear_ = true;
    bool drawn_ = false;
    std::optional<termios> saved_;
};

} // namespace sim::viewer
