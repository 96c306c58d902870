// SPDX-License-Identifier: GPL-3.0-or-later
#include "options.h"

#include <cstdio>
#include <exception>

#include "launch.h"

namespace sim {

int tool_main(const char *name, const char *usage, const std::function<int()> &body)
{
    try {
        return body();
    } catch (const HelpRequest &) {
        std::fputs(usage, stdout);
        return 0;
    } catch (const UsageError &e) {
        if (*e.what() != '\0')
            std::fprintf(stderr, "%s: %s\n", name, e.what());
        std::fputs(usage, stderr);
        return exit_usage;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s: %s\n", name, e.what());
        return exit_runner_failed;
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

} // namespace sim
