// SPDX-License-Identifier: GPL-3.0-or-later
#include "options.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "exit_status.h"

namespace sim {

namespace {

// Reads a runner's command line and turns what goes wrong into messages and exit statuses.
// run_command takes off the word "run" and gives the rest to an Arguments, whose next_option moves
// a cursor over the words and leaves the current name and any '=' value for value and no_value, so
// it has to be called before them. Mistakes travel as UsageError or HelpRequest up to tool_main,
// which wraps the tool's body. exit_status_text builds a wrapped paragraph for the usage texts.
std::string replaced(std::string text, std::string_view from, std::string_view to)
{
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

} // namespace

std::string exit_status_text(std::string_view tool, std::string_view program)
{
    std::string sentence = "The exit status is " + std::string(program) + "'s, or 128+N when signal N ended it";
    const char *separator = "; ";
    for (const StatusMeaning &s : status_meanings) {
        sentence += separator + std::to_string(s.status) + ' ' +
                    replaced(replaced(s.meaning, "{tool}", tool), "{program}", program);
        separator = ", ";
    }
    sentence += '.';
    std::string text;
    std::size_t column = 0;
    for (std::size_t at = 0; at < sentence.size();) {
        // Past the last space find gives npos, and min turns that into the end of the sentence.
        const std::size_t end = std::min(sentence.find(' ', at), sentence.size());
        const std::size_t length = end - at;
        // The 1 is the joining space: at column 70 a word of 7 still fits (78), one of 8 starts a
        // new line. A word too long for any line gets its own, with no empty line before it.
        if (column > 0 && column + 1 + length > 78) {
            text += '\n';
            column = 0;
        } else if (column > 0) {
            text += ' ';
            ++column;
        }
        text.append(sentence, at, length);
        column += length;
        at = end + 1;
    }
    return text + '\n';
}

int tool_main(const char *name, const char *usage, const std::function<int()> &body, int failed)
{
    try {
        return body();
    } catch (const HelpRequest &) {
        // Standard output is buffered, so a full disk may show only at the flush.
        if (std::fputs(usage, stdout) < 0 || std::fflush(stdout) != 0) {
            std::fprintf(stderr, "%s: standard output: %s\n", name, std::strerror(errno));
            return failed;
        }
        return 0;
    } catch (const UsageError &e) {
        // run_command throws an empty text when there are no words: the usage alone is the answer
        // then.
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
    // "--" is taken, so rest() begins after it; a plain word is left in place and becomes the
    // first of rest().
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
    // Cut at the first '=': "--trace=a=b" is "--trace" with the value "a=b".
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
    // The next word is taken whatever it starts with, even a '-'.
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
