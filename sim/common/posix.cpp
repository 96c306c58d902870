// SPDX-License-Identifier: GPL-3.0-or-later
#include "posix.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>

namespace sim {

// Wraps the system calls for files, locks and signals so that a failure arrives as an exception or
// as an empty or false result. fail reads errno, so nothing that could change errno may come
// between the failed call and it. claim_file opens a file, by way of open_for_a_reader when the
// wait for a FIFO's reader must stay interruptible, then locks it and hands the descriptor to the
// caller, whose ownership of it keeps the lock.
void fail(const std::string &what) { throw std::system_error(errno, std::generic_category(), what); }

bool write_all(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t done = ::write(fd, text.data(), text.size());
        if (done < 0 && errno == EINTR)
            continue;
        if (done < 0)
            return false;
        // A write of nothing sets no errno; EIO gives the caller a reason and keeps the loop from
        // spinning.
        if (done == 0) {
            errno = EIO;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(done));
    }
    return true;
}

bool write_file(const std::filesystem::path &path, std::string_view text)
{
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd || !write_all(fd.get(), text))
        return false;
    return true;
}

std::optional<std::string> read_file(const std::filesystem::path &path)
{
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::nullopt;
        // Read until the end rather than by the file's size, which files under /proc give as 0.
        if (got == 0)
            return text;
        text.append(chunk, static_cast<std::size_t>(got));
    }
}

bool try_lock(int fd) { return flock(fd, LOCK_EX | LOCK_NB) == 0; }

std::string signal_name(int signo)
{
    // The abbreviation lacks its prefix ("INT" for SIGINT) and is null for a number without a
    // name.
    const char *abbrev = sigabbrev_np(signo);
    return abbrev != nullptr ? std::string("SIG") + abbrev : "signal " + std::to_string(signo);
}

namespace {

// A FIFO's open for writing blocks until a reader comes, with the runner's
// signals held: the open is tried without blocking, and the signals looked
// at in between.
UniqueFd open_for_a_reader(const std::filesystem::path &path, int flags, const std::string &what,
                           const sigset_t &interrupt)
{
    for (;;) {
        UniqueFd fd(::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0644));
        if (fd) {
            // Blocking again once open, so that later writes wait for a slow reader instead of
            // failing with EAGAIN.
            if (fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0)
                fail("fcntl " + path.string());
            return fd;
        }
        // Kept because is_fifo may change errno, which claim_file's fail reports.
        const int error = errno;
        std::error_code ec;
        if (error != ENXIO || !std::filesystem::is_fifo(path, ec)) {
            errno = error;
            return fd;
        }
        const timespec tick{0, 20'000'000};
        // Waits at most 20 ms, then the open is tried again. SIGCHLD does not end the wait.
        const int signo = sigtimedwait(&interrupt, nullptr, &tick);
        if (signo > 0 && signo != SIGCHLD)
            throw Interrupted(signo, "waiting for a reader of the " + what + ' ' + path.string());
    }
}

} // namespace

Interrupted::Interrupted(int number, const std::string &what)
    : std::runtime_error(signal_name(number) + " while " + what), signo(number)
{
}

UniqueFd claim_file(const std::filesystem::path &path, int flags, const std::string &what, const sigset_t *interrupt)
{
    const bool may_wait = interrupt != nullptr && (flags & O_ACCMODE) == O_WRONLY;
    UniqueFd fd = may_wait ? open_for_a_reader(path, flags, what, *interrupt)
                           : UniqueFd(::open(path.c_str(), flags | O_CLOEXEC, 0644));
    if (!fd)
        fail("cannot open the " + what + ' ' + path.string());
    if (!try_lock(fd.get()))
        throw std::runtime_error(what + ' ' + path.string() + " is in use by another runner");
    return fd;
}

TempDir::TempDir(const std::string &prefix)
{
    // Not temp_directory_path, whose error names no variable.
    const char *tmpdir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    const bool from_tmpdir = tmpdir != nullptr && *tmpdir != '\0';
    const std::string dir = from_tmpdir ? tmpdir : "/tmp";
    std::string pattern = dir + '/' + prefix + ".XXXXXX";
    // mkdtemp writes the name it chose over the X's, so `pattern` is the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr)
        fail("cannot make a temporary directory in " + (from_tmpdir ? "TMPDIR=" + dir : dir));
    path_ = pattern;
}

TempDir::~TempDir()
{
    // With an error_code a failed removal is not thrown out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

} // namespace sim
