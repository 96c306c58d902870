// SPDX-License-Identifier: GPL-3.0-or-later
#include "terminal.h"

#include <cstdlib>
#include <string_view>

#include <sys/ioctl.h>
#include <unistd.h>

#include "output_file.h"
#include "posix.h"

namespace sim::viewer {

// Draws whole frames on standard output with escape sequences and switches standard input to
// key-by-key reading. listen_for_keys() keeps the old modes in saved_, and stop_listening() writes
// them back and empties it, so the pair can be repeated around a stop. The destructor undoes both
// the key modes and the hidden cursor.
TerminalSize terminal_size(int fd)
{
    winsize ws{};
    TerminalSize size;
    // A terminal may report 0 columns or rows; the 80 by 24 default then stands.
    if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
        size.columns = ws.ws_col;
        size.rows = ws.ws_row;
    }
    return size;
}

bool terminal_can_redraw()
{
    if (!isatty(STDOUT_FILENO))
        return false;
    const char *term = std::getenv("TERM");
    return term && *term && std::string_view(term) != "dumb";
}

Terminal::~Terminal()
{
    stop_listening();
    // Best effort: the terminal may be gone, and this runs while unwinding.
    if (drawn_)
        (void)write_all(STDOUT_FILENO, "\x1b[0m\x1b[?25h");
}

TerminalSize Terminal::size() const { return terminal_size(STDOUT_FILENO); }

void Terminal::draw(const std::vector<std::string> &rows)
{
    std::string frame = clear_ ? "\x1b[?25l\x1b[H\x1b[2J" : "\x1b[H";
    clear_ = false;
    drawn_ = true;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        frame += rows[i] + "\x1b[K";
        // No line break after the last row: 24 rows on a 24-row screen would scroll the top one
        // away.
        if (i + 1 < rows.size())
            frame += "\r\n";
    }
    // Erases what a taller frame left below.
    frame += "\x1b[J";
    print(frame);
}

bool Terminal::listen_for_keys()
{
    if (saved_)
        return true;
    termios modes{};
    if (!isatty(STDIN_FILENO) || tcgetpgrp(STDIN_FILENO) != getpgrp() || tcgetattr(STDIN_FILENO, &modes) != 0)
        return false;
    const termios own = modes;
    // Signals stay on: Ctrl-C and Ctrl-Z still come as signals.
    modes.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    modes.c_cc[VMIN] = 1;
    modes.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &modes) != 0)
        return false;
    // Set only once the change succeeded, so a failed call leaves nothing to restore.
    saved_ = own;
    return true;
}

void Terminal::stop_listening()
{
    if (saved_)
        (void)tcsetattr(STDIN_FILENO, TCSANOW, &*saved_);
    saved_.reset();
}

} // namespace sim::viewer
