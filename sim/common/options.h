// SPDX-License-Identifier: GPL-3.0-or-later
// Command lines as the tools take them: "--name VALUE" or "--name=VALUE",
// options up to "--" or the first word that is not one, each once unless it
// adds to a list, bounded numbers. Every mistake is a UsageError whose text
// names the option and what it allows.
#pragma once

#include <concepts>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "exit_status.h"
#include "number.h"

namespace sim {

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// --help or -h, at any level: the usage goes to standard output.
struct HelpRequest {};

// A tool's main around `body`: a HelpRequest prints `usage` on standard
// output (status 0, or `failed` when it cannot be written); a UsageError
// "NAME: WHAT" and the usage on standard error (exit_usage); any other
// exception "NAME: WHAT" (`failed`).
int tool_main(const char *name, const char *usage, const std::function<int()> &body, int failed = exit_runner_failed);

// The usage texts' paragraph on exit statuses, from status_meanings,
// wrapped at 78 columns: "The exit status is PROGRAM's, or 128+N ...".
std::string exit_status_text(std::string_view tool, std::string_view program);

// `text` as a whole number from `min` to `max`, or a UsageError naming `what`
// and the range.
template <std::integral T> T bounded_number(std::string_view what, std::string_view text, T min, T max)
{
    const auto value = whole_number<T>(text);
    if (!value || *value < min || *value > max)
        throw UsageError(std::string(what) + " must be a whole number from " + std::to_string(min) + " to " +
                         std::to_string(max) + ", not \"" + std::string(text) + '"');
    return *value;
}

class Arguments {
public:
    // `repeatable`: the options that may be given more than once.
    explicit Arguments(std::vector<std::string> words, std::vector<std::string> repeatable = {})
        : words_(std::move(words)), repeatable_(std::move(repeatable))
    {
    }

    // The next option's name ("--trace"), or nothing where the options end:
    // at "--" (taken), at a word that does not start with '-', at the end.
    // Throws HelpRequest for --help and -h, a UsageError "--trace given
    // twice" for an option given again that is not repeatable.
    std::optional<std::string> next_option();

    // The current option's value: what follows its '=', or the next word.
    std::string value();
    // Its value as a number from `min` to `max`.
    template <std::integral T> T number(T min, T max) { return bounded_number(name_, value(), min, max); }
    // Its value when it came with '=' ("--console=FILE"), nothing otherwise.
    const std::optional<std::string> &attached_value() const { return attached_; }
    // Refuses "--flag=VALUE" for an option that takes none.
    void no_value() const;

    // The words after the options.
    std::vector<std::string> rest() const;

private:
    std::vector<std::string> words_;
    std::vector<std::string> repeatable_;
    std::vector<std::string> seen_;
    std::size_t next_ = 0;
    std::string name_;
    std::optional<std::string> attached_;
};

// The options of a runner's "run" command: `words` from the one after the
// tool's name. Throws HelpRequest for a first word --help or -h, a
// UsageError for no words or another command.
Arguments run_command(const std::vector<std::string> &words, std::vector<std::string> repeatable = {});

} // namespace sim
