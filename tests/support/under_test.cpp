// SPDX-License-Identifier: GPL-3.0-or-later
#include "under_test.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <system_error>

#include <unistd.h>

namespace testsupport {

// Picks the program and builds its argument vector from the environment, so one suite can run
// directly or emulated. The emulator prefix is read once per process; both the command line and
// the stretching of time bounds follow from it.
std::string program_under_test(const char *variable, const std::string &fallback)
{
    const char *value = std::getenv(variable);
    return value && *value ? value : fallback;
}

const std::vector<std::string> &emulator()
{
    static const std::vector<std::string> prefix = [] {
        std::vector<std::string> words;
        const char *text = std::getenv("RELAY_EMULATOR");
        // getenv gives null for an unset variable, and no string can be built from null.
        std::istringstream in(text ? text : "");
        for (std::string word; in >> word;)
            words.push_back(word);
        return words;
    }();
    return prefix;
}

std::vector<std::string> command_line(const std::string &program, const std::vector<std::string> &args)
{
    std::vector<std::string> argv = emulator();
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// With a prefix, scaled() turns 100 ms into 300 ms; without one it stays 100 ms.
double slowdown() { return emulator().empty() ? 1.0 : 3.0; }

std::chrono::milliseconds scaled(std::chrono::milliseconds time)
{
    return std::chrono::milliseconds(
        static_cast<std::chrono::milliseconds::rep>(static_cast<double>(time.count()) * slowdown()));
}

} // namespace testsupport
