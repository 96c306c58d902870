// SPDX-License-Identifier: GPL-3.0-or-later
// The terminal the panel is drawn on: its size, whether it can be redrawn in
// place, and a frame at a time, with the cursor and colours given back
// whatever ends the run.
#pragma once

#include <string>
#include <vector>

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

private:
    bool clear_ = true;
    bool drawn_ = false;
};

} // namespace sim::viewer
