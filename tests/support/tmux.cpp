// SPDX-License-Identifier: GPL-3.0-or-later
#include "tmux.h"

#include "child_process.h"
#include "eventually.h"
#include "posix.h"

#include <stdexcept>

namespace testsupport {

// Drives a private tmux server through short-lived client processes that share one socket and one
// configuration file in the given directory. Each command, a screen poll and the destructor's
// kill-server included, starts a tmux process and waits up to ten seconds for it.
Tmux::Tmux(const std::filesystem::path &dir) : socket_((dir / "tmux.sock").string()), conf_(dir / "tmux.conf")
{
    if (!sim::write_file(conf_, "set -g status off\n"))
        throw std::runtime_error("cannot write " + conf_.string());
}

Tmux::~Tmux() { run({"kill-server"}); }

std::string Tmux::run(const std::vector<std::string> &args) const
{
    ChildOptions options;
    options.argv = {"tmux", "-u", "-S", socket_, "-f", conf_.string()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    Child child(options);
    (void)child.wait(std::chrono::seconds(10));
    return child.stdout_text();
}

std::string Tmux::screen() const { return run({"capture-pane", "-p", "-J", "-t", "0"}); }

bool Tmux::wait_for_screen(const std::string &needle, std::chrono::milliseconds timeout) const
{
    // Every try captures anew through run(), so the needle is sought in the current screen.
    return eventually([&] { return screen().find(needle) != std::string::npos; }, timeout,
                      std::chrono::milliseconds(100));
}

} // namespace testsupport
