// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include <signal.h>
#include <sys/wait.h>

#include "child_process.h"

namespace packaging {

// Runs command-line tools and picks values out of their text. run() gathers a child's wait status
// and both output streams, and ok() judges that status, so a tool that fails is reported there and
// not by an exception.
bool Output::ok() const { return testsupport::exited_with(status, 0); }

Output run(const std::vector<std::string> &argv, std::chrono::milliseconds timeout)
{
    testsupport::ChildOptions options;
    options.argv = argv;
    testsupport::Child child(options);
    const std::optional<int> status = child.wait(timeout);
    // No status means the time ran out. argv must not be empty, since front() is read here.
    if (!status)
        throw std::runtime_error("timed out: " + argv.front());
    return {*status, child.stdout_text(), child.stderr_text()};
}

// A negative pid signals the whole group. The id must be above 1, as 0 would hit the caller's own
// group and 1 every process it may signal.
GroupKiller::~GroupKiller() { kill(-group, SIGKILL); }

std::string_view elf_machine(std::string_view deb_arch)
{
    if (deb_arch == "armhf" || deb_arch == "armel")
        return "ARM";
    if (deb_arch == "arm64")
        return "AArch64";
    if (deb_arch == "amd64")
        return "Advanced Micro Devices X86-64";
    throw std::invalid_argument("no ELF machine known for " + std::string(deb_arch));
}

std::string field(std::string_view text, std::string_view key)
{
    for (const std::string &line : lines(text)) {
        const std::size_t at = line.find_first_not_of(" \t");
        // Blank lines are ruled out first because compare() throws when it starts at npos.
        if (at == std::string::npos || line.compare(at, key.size(), key) != 0)
            continue;
        const std::size_t start = line.find_first_not_of(" \t", at + key.size());
        const std::size_t end = line.find_last_not_of(" \t\r");
        return start == std::string::npos ? std::string() : line.substr(start, end - start + 1);
    }
    return {};
}

std::vector<std::string> words(std::string_view text)
{
    std::vector<std::string> result;
    std::size_t start = 0;
    while ((start = text.find_first_not_of(" \t\n", start)) != std::string_view::npos) {
        const std::size_t end = text.find_first_of(" \t\n", start);
        // For a last word end is npos: substr stops at the text's end and the next search ends the
        // loop.
        result.emplace_back(text.substr(start, end - start));
        start = end;
    }
    return result;
}

} // namespace packaging
