// SPDX-License-Identifier: GPL-3.0-or-later
// A program under test, started through sim::Launched with its standard
// output and error on pipes that are read as the bytes arrive, each chunk
// stamped with its arrival time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace testsupport {

struct Chunk {
    std::int64_t time_us = 0; // CLOCK_MONOTONIC, when the bytes were read
    std::string bytes;
};

struct ChildOptions {
    std::vector<std::string> argv;
    std::optional<uid_t> uid; // drop to this user (and gid) before exec
    std::optional<gid_t> gid;
    // Standard output to this file (opened write-only, e.g. a simulator's
    // console file) instead of a pipe.
    std::optional<std::string> stdout_file;
    // A process group of its own, so that a signal to the caller's group
    // (a terminal's Ctrl-C) does not reach it.
    bool own_process_group = false;
    // Sent to it when the thread that started it ends (launch.h); 0, for a
    // test that may start it from a thread that ends first, sends nothing.
    int parent_death_signal = 0;
};

class Child {
public:
    // Returns once the program runs; throws std::runtime_error with the
    // launcher's reason ("cannot run X: not found") when it cannot start.
    explicit Child(const ChildOptions &options);
    ~Child(); // kills (SIGKILL) and reaps a child that is still running
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    Child(Child &&) noexcept;
    Child &operator=(Child &&) noexcept;

    pid_t pid() const;
    void signal(int signo) const;

    // Waits until standard output holds `needle` (counting from byte
    // `from`); returns the offset just past it.
    std::optional<std::size_t> wait_for_stdout(std::string_view needle, std::chrono::milliseconds timeout,
                                               std::size_t from = 0);
    std::string stdout_text() const;
    std::string stderr_text() const;
    std::vector<Chunk> stdout_chunks() const;

    // The wait status once the child has ended, or nothing on time-out.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    bool running();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Exit status 0 through exit(), as WIFEXITED/WEXITSTATUS tell.
bool exited_with(int wait_status, int code);
bool killed_by(int wait_status, int signo);

} // namespace testsupport
