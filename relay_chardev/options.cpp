// SPDX-License-Identifier: GPL-3.0-or-later
#include "options.h"

#include <linux/gpio.h>

#include <charconv>
#include <cstdio>

namespace {

// The value of `--name VALUE` or `--name=VALUE`, moving `at` past it.
// Returns false when `arg` is not this option.
bool option_value(std::string_view name, int argc, const char *const argv[], int &at, std::string_view &value,
                  bool &missing)
{
    const std::string_view arg = argv[at];
    // A shared prefix is not yet a match: --linesX passes this test and is turned down at the '='
    // test below.
    if (!arg.starts_with(name))
        return false;
    // The value is the next argument, whatever it looks like. Advancing `at` keeps the caller's
    // loop from reading that value as an option. With no argument left the result is still true,
    // because the option itself was recognised.
    if (arg.size() == name.size()) {
        missing = at + 1 >= argc;
        if (!missing)
            value = argv[++at];
        return true;
    }
    if (arg[name.size()] != '=')
        return false;
    value = arg;
    // For --step-ms=250 this drops ten characters and leaves 250. With nothing after the '=' the
    // value is empty but not missing.
    value.remove_prefix(name.size() + 1);
    missing = false;
    return true;
}

// std::from_chars accepts no leading space or sign for an unsigned type, and `end` must reach the
// end of the text, so "+5", "250ms" and an empty text all fail. A number too large for 32 bits is
// reported through `ec`. `step_ms` changes on success alone.
bool parse_step(std::string_view text, std::uint32_t &step_ms)
{
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value < 1 || value > MaxStepMs)
        return false;
    step_ms = value;
    return true;
}

} // namespace

// Reads from left to right and returns at the first help, version or error: `--help --bad` gives
// Help, `--bad --help` gives Error. Values stored before that point stay in `options`.
Parsed parse_options(int argc, const char *const argv[], Options &options, Message &error)
{
    // Separate flags, because a comparison with the defaults would miss a repeat whose first value
    // equals the default.
    bool lines_seen = false;
    bool step_seen = false;
    for (int at = 1; at < argc; ++at) {
        const std::string_view arg = argv[at];
        std::string_view value;
        bool missing = false;
        if (arg == "--help" || arg == "-h")
            return Parsed::Help;
        if (arg == "--version")
            return Parsed::Version;
        if (arg == "--quiet") {
            options.quiet = true;
        } else if (option_value("--lines", argc, argv, at, value, missing)) {
            if (missing) {
                say(error, "--lines needs a list of lines, e.g. --lines GPIO5,gpiochip0:6");
                return Parsed::Error;
            }
            if (lines_seen) {
                say(error, "--lines given twice");
                return Parsed::Error;
            }
            lines_seen = true;
            // A view into argv, not a copy; the syntax of the list is not checked here.
            options.lines = value;
        } else if (option_value("--step-ms", argc, argv, at, value, missing)) {
            if (missing) {
                say(error, "--step-ms needs a number of milliseconds");
                return Parsed::Error;
            }
            if (step_seen) {
                say(error, "--step-ms given twice");
                return Parsed::Error;
            }
            step_seen = true;
            if (!parse_step(value, options.step_ms)) {
                say(error, "--step-ms: '%.*s' is not a whole number of milliseconds from 1 to %u",
                    static_cast<int>(value.size()), value.data(), MaxStepMs);
                return Parsed::Error;
            }
        } else if (arg.starts_with("-")) {
            say(error, "unknown option '%s' (see --help)", argv[at]);
            return Parsed::Error;
        } else {
            say(error, "unexpected argument '%s' (see --help)", argv[at]);
            return Parsed::Error;
        }
    }
    return Parsed::Run;
}

void print_usage()
{
    // The figures come from the constants the parser and the line list use,
    // so that the help cannot fall out of step with them.
    std::printf(
        "Usage: relay_chardev [--lines L,L,...] [--step-ms N] [--quiet]\n"
        "Chases relay lines through the GPIO character device (/dev/gpiochipN):\n"
        "all high, then low one after another, then high one after another, for ever.\n"
        "\n"
        "  --lines L,L,...  the lines in chase order, 1 to %d, each a line name (GPIO5)\n"
        "                   or CHIP:OFFSET, CHIP a /dev path, chip name or label\n"
        "                   (default: %.*s)\n"
        "  --step-ms N      pause after each write, in milliseconds (default %u)\n"
        "  --quiet          do not announce each write\n"
        "  -h, --help, --version\n"
        "SIGINT or SIGTERM releases the lines and ends the program with status 0.\n",
        GPIO_V2_LINES_MAX, static_cast<int>(DefaultLines.size()), DefaultLines.data(),
        static_cast<unsigned>(DefaultStepMs));
}
