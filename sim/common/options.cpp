// SPDX-License-Identifier: GPL-3.0-or-later
#include "options.h"

namespace sim {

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
