// SPDX-License-Identifier: GPL-3.0-or-later
// Where the viewer's files go: each appears whole or not at all, and every
// failure to write one is an error, never a file that only looks written.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "posix.h"

namespace sim::viewer {

// Something text is written to, piece by piece.
class Sink {
public:
    Sink() = default;
    virtual ~Sink() = default;
    Sink(const Sink &) = delete;
    Sink &operator=(const Sink &) = delete;
    virtual void put(std::string_view text) = 0;
};

class StringSink : public Sink {
public:
    void put(std::string_view text) override { text_.append(text); }
    const std::string &text() const { return text_; }

private:
    std::string text_;
};

// Written to a temporary file beside `path` and renamed into place by
// commit(); dropped without a commit, it leaves nothing behind, nor when a
// signal ends the process (see remove_partial_files_on_signals). Throws
// std::system_error naming the file on any failure.
class OutputFile : public Sink {
public:
    explicit OutputFile(std::filesystem::path path);
    ~OutputFile() override;
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;
    OutputFile(OutputFile &&) = delete;
    OutputFile &operator=(OutputFile &&) = delete;

    void put(std::string_view text) override;
    void commit();
    const std::filesystem::path &path() const { return path_; }

private:
    void drain();

    std::filesystem::path path_;
    std::filesystem::path temporary_;
    UniqueFd fd_;
    std::string buffer_;
};

// From now on SIGINT, SIGTERM, SIGHUP and SIGQUIT first remove the
// temporary files of the OutputFiles alive, then end the process as the
// signal says.
void remove_partial_files_on_signals();

// Makes `dir` and its parents; throws naming it when it cannot.
void make_directory(const std::filesystem::path &dir);

// A directory of its own under `parent`: "<stem>", else "<stem>-2", "-3" ...,
// taken with mkdir, so two viewers never share one.
std::filesystem::path new_directory(const std::filesystem::path &parent, const std::string &stem);

// Writes to standard output; throws when it cannot (a closed pipe raises
// SIGPIPE first, which ends the viewer quietly).
void print(std::string_view text);

} // namespace sim::viewer
