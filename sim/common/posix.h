// SPDX-License-Identifier: GPL-3.0-or-later
// Process plumbing shared by the simulators, their runners, the viewer, the
// bench and the tests: one owning descriptor, one way to turn errno into an
// exception, whole-file reads and writes, and a temporary directory.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <signal.h>
#include <unistd.h>

namespace sim {

// Owns one descriptor; closes it once.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    UniqueFd(UniqueFd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        if (this != &other)
            reset(std::exchange(other.fd_, -1));
        return *this;
    }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Throws std::system_error for the current errno, with `what` as context.
[[noreturn]] void fail(const std::string &what);

// Writes `text` to `path` (created 0644 or truncated) in full; false, with
// errno set, when any step fails.
bool write_file(const std::filesystem::path &path, std::string_view text);

// The whole content of `path`, or nothing (errno set) when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path &path);

// Writes all of `text` to `fd`, retrying short writes and EINTR; false, with
// errno set, on the first other failure.
bool write_all(int fd, std::string_view text);

// Takes an exclusive advisory lock (flock) on the open file of `fd` without
// waiting; false, errno EWOULDBLOCK, when another open file of it has one. The
// lock goes with the last descriptor of this open file.
bool try_lock(int fd);

// "SIGINT", or "signal N" for one without a name.
std::string signal_name(int signo);

// A wait that one of the signals it watched for ended.
struct Interrupted : std::runtime_error {
    Interrupted(int number, const std::string &what);
    int signo;
};

// Opens `path` with `flags` (O_CREAT makes it 0644) and locks it (try_lock):
// one runner at a time may use a file. Throws std::system_error when it
// cannot be opened, std::runtime_error naming `what` when it is in use. A
// FIFO opened for writing waits for its reader; a signal of `interrupt`
// (blocked, as PassedSignals holds them) ends that wait: Interrupted.
UniqueFd claim_file(const std::filesystem::path &path, int flags, const std::string &what,
                    const sigset_t *interrupt = nullptr);

// A private directory under $TMPDIR (or /tmp), removed with all it holds.
// Throws std::system_error naming TMPDIR when it cannot be made there.
class TempDir {
public:
    explicit TempDir(const std::string &prefix = "relay");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
};

} // namespace sim
