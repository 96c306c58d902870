// SPDX-License-Identifier: GPL-3.0-or-later
#include "output_file.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim::viewer {

namespace fs = std::filesystem;

namespace {

// The temporary files a signal handler removes: the paths' own storage, which
// lives as long as its OutputFile.
std::array<std::atomic<const char *>, 8> partial_files{};

// Compare-and-exchange claims the first empty slot in one step, so the signal handler finds either
// null or a complete pointer. When all eight are taken the path is not listed; the file is written
// as usual, but a signal does not remove it.
void add_partial(const char *path)
{
    for (auto &slot : partial_files) {
        const char *empty = nullptr;
        if (slot.compare_exchange_strong(empty, path))
            return;
    }
}

void drop_partial(const char *path)
{
    // Matches the pointer, not the text, so it needs the same c_str() that was added; temporary_
    // must not change in between. Without a match nothing happens.
    for (auto &slot : partial_files) {
        const char *mine = path;
        if (slot.compare_exchange_strong(mine, nullptr))
            return;
    }
}

// Keeps to atomic loads and calls that are allowed in a signal handler. Raising the signal again
// with its default action lets the parent see which signal ended the process.
extern "C" void remove_partials_and_end(int signo)
{
    for (auto &slot : partial_files)
        if (const char *path = slot.load())
            unlink(path);
    std::signal(signo, SIG_DFL);
    raise(signo);
}

} // namespace

void remove_partial_files_on_signals()
{
    struct sigaction action {};
    action.sa_handler = remove_partials_and_end;
    // Blocks the other signals while the handler runs, so that a second one cannot cut the removal
    // short.
    sigfillset(&action.sa_mask);
    for (const int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaction(signo, &action, nullptr);
}

OutputFile::OutputFile(fs::path path) : path_(std::move(path))
{
    // The temporary file is in the target's own directory, because rename() cannot cross file
    // systems.
    temporary_ = path_;
    temporary_ += ".part-" + std::to_string(getpid());
    fd_.reset(open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd_)
        fail("cannot write " + path_.string());
    add_partial(temporary_.c_str());
}

OutputFile::~OutputFile()
{
    // Comes first, as the path's storage is about to go. A descriptor still open below means that
    // commit() did not get as far as closing, so the unfinished file is deleted.
    drop_partial(temporary_.c_str());
    if (fd_) {
        fd_.reset();
        unlink(temporary_.c_str());
    }
}

void OutputFile::drain()
{
    if (!write_all(fd_.get(), buffer_))
        fail("cannot write " + path_.string());
    buffer_.clear();
}

void OutputFile::put(std::string_view text)
{
    buffer_.append(text);
    if (buffer_.size() >= 1 << 16)
        drain();
}

void OutputFile::commit()
{
    drain();
    // close() is where a network or full file system may say no at last.
    if (close(fd_.release()) != 0) {
        // unlink() may overwrite errno, so the first error is kept and put back before fail().
        const int error = errno;
        unlink(temporary_.c_str());
        errno = error;
        fail("cannot write " + path_.string());
    }
    if (rename(temporary_.c_str(), path_.c_str()) != 0) {
        const int error = errno;
        unlink(temporary_.c_str());
        errno = error;
        fail("cannot write " + path_.string());
    }
}

void make_directory(const fs::path &dir)
{
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        throw std::system_error(ec, "cannot make directory " + dir.string());
}

fs::path new_directory(const fs::path &parent, const std::string &stem)
{
    make_directory(parent);
    // mkdir() is itself the test for a free name, so two runs at once cannot get the same
    // directory: "relay", then "relay-2", "relay-3".
    for (int n = 1;; ++n) {
        fs::path dir = parent / (n == 1 ? stem : stem + '-' + std::to_string(n));
        if (mkdir(dir.c_str(), 0755) == 0)
            return dir;
        if (errno != EEXIST)
            fail("cannot make directory " + dir.string());
    }
}

void print(std::string_view text)
{
    if (!write_all(STDOUT_FILENO, text))
        fail("standard output");
}

} // namespace sim::viewer
