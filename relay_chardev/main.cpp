// SPDX-License-Identifier: GPL-3.0-or-later
// relay_chardev: chases relay lines through the GPIO character device
// (the kernel's uAPI v2), by default the eight of the Raspberry Pi relay
// board found by their line names, until SIGINT or SIGTERM releases them.
#include "chase.h"
#include "line_list.h"
#include "lookup.h"
#include "options.h"
#include "request.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

int fail(const Message &error)
{
    std::fprintf(stderr, "relay_chardev: %s\n", error.text.data());
    return 1;
}

// What --help and --version printed must have arrived: a full disk or a
// closed pipe is a failure, not silence.
int output_status()
{
    const int flushed = std::fflush(stdout);
    if (flushed == 0 && !std::ferror(stdout))
        return 0;
    Message error;
    say(error, "standard output: %s", std::strerror(errno != 0 ? errno : EIO));
    return fail(error);
}

} // namespace

int main(int argc, char *argv[])
{
    // Line buffering, so that every line reaches a pipe, a file or a journal
    // as soon as it is complete.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Options options;
    Message error;
    switch (parse_options(argc, argv, options, error)) {
    case Parsed::Help:
        errno = 0;
        print_usage();
        return output_status();
    case Parsed::Version:
        errno = 0;
        std::puts("relay_chardev " RELAY_VERSION);
        return output_status();
    case Parsed::Error:
        return fail(error);
    case Parsed::Run:
        break;
    }
    LineList given;
    if (!parse_line_list(options.lines, given, error))
        return fail(error);
    install_handlers();
    Plan plan;
    if (!look_up(given, plan, error) || !request_lines(plan, error))
        return fail(error);
    bool stopped = stop_requested();
    if (!stopped) {
        std::puts("GPIO config\r");
        stopped = chase(plan, options, error) == ChaseEnd::Stopped;
    }
    if (stopped)
        say_farewell();
    release_lines(plan);
    return stopped ? 0 : fail(error);
}
