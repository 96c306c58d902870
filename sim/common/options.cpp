// SPDX-License-Identifier: GPL-3.0-or-later
#include "options.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "exit_status.h"

namespace sim {

int tool_main(const char *name, const char *usage, const std::function<int()> &body, int failed)
{
    try {
        return body();
    } catch (const HelpRequest &) {
        if (std::fputs(usage, stdout) < 0 || std::fflush(stdout) != 0) {
            std::fprintf(stderr, "%s: standard output: %s\n", name, std::strerror(errno));
            return failed;
        }
        return 0;
    } catch (const UsageError &e) {
        if (*e.what() != '\0')
            std::fprintf(stderr, "%s: %s\n", name, e.what());
        std::fputs(usage, stderr);
        return exit_usage;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s: %s\n", name, e.what());
        return failed;
    }
}

std::optional<std::string> Arguments::next_option()
{
    attached_.reset();
    if (next_ >= words_.size())
        return std::nullopt;
    const std::string &word = words_[next_];
    if (word == "--") {
        ++next_;
        return std::nullopt;
    }
    if (!word.starts_with('-') || word == "-")
        return std::nullopt;
    ++next_;
    if (word == "--help" || word == "-h")
        throw HelpRequest{};
    const std::size_t equals = word.find('=');
    name_ = word.substr(0, equals);
    if (equals != std::string::npos)
        attached_ = word.substr(equals + 1);
    if (std::find(repeatable_.begin(), repeatable_.end(), name_) == repeatable_.end()) {
        if (std::find(seen_.begin(), seen_.end(), name_) != seen_.end())
            throw UsageError(name_ + " given twice");
        seen_.push_back(name_);
    }
    return name_;
}

std::string Arguments::value()
{
    if (attached_)
        return *attached_;
    if (next_ >= words_.size())
        throw UsageError(name_ + " needs a value");
    return words_[next_++];
}

void Arguments::no_value() const
{
    if (attached_)
        throw UsageError(name_ + " takes no value");
}

std::vector<std::string> Arguments::rest() const
{
    return {words_.begin() + static_cast<std::ptrdiff_t>(next_), words_.end()};
}

Arguments run_command(const std::vector<std::string> &words, std::vector<std::string> repeatable)
{
    if (words.empty())
        throw UsageError("");
    if (words[0] == "--help" || words[0] == "-h")
        throw HelpRequest{};
    if (words[0] != "run")
        throw UsageError("unknown command " + words[0]);
    return Arguments({words.begin() + 1, words.end()}, std::move(repeatable));
}

} // namespace sim
