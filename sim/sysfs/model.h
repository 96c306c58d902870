// SPDX-License-Identifier: GPL-3.0-or-later
// The sysfs GPIO class as a model: the files of the class over the line
// core (gpio_core.h), as system calls see them (open, read, write, close,
// stat, listing), each refusal with the errno the kernel gives. No FUSE,
// no threads, no clock of its own beyond the one it is given: the FUSE
// adapter (sysfs_sim.h) serves it under a lock, and tests call it directly.
//
// Behaviour follows the kernel's: export/unexport parse like
// kstrtol(buf, 0) and act synchronously; direction takes in/out/low/high;
// value refuses writes to inputs with EPERM; files of lines that are not
// exported do not exist; every write is one command whatever the offset;
// reads are positional over the file's text; a descriptor of a line that
// was unexported since it was opened fails with ENODEV.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "gpio_core.h"
#include "path.h"

namespace sim::sysfs {

// kstrtol(buf, 0) as the class parses numbers: sign, 0x hex, leading-0
// octal, one trailing newline; stops at a NUL as the kernel's C string does.
// Returns -errno (EINVAL, ERANGE) on failure.
struct Parsed {
    long long value = 0;
    int error = 0;
};
Parsed parse_kstrtol(std::string_view text);

struct FileStat {
    mode_t mode = 0;
    off_t size = 0;
};

// An open file description.
struct OpenFile {
    Node node;
    int flags = 0;                // as given to open(2)
    std::uint64_t generation = 0; // of the line's export, to spot stale descriptors
};

using Handle = std::uint64_t;

class Model {
public:
    using Clock = GpioCore::Clock;

    // Throws std::invalid_argument without chips. `owner` owns every file;
    // `clock` stamps line events (default: CLOCK_MONOTONIC microseconds).
    explicit Model(std::vector<Chip> chips, uid_t owner = 0, Clock clock = {});

    // --- files; paths as parse_path() takes them; errors are -errno ---
    int stat(std::string_view path, FileStat &st) const;                    // -ENOENT
    int list(std::string_view path, std::vector<std::string> &names) const; // -ENOENT, -ENOTDIR
    // A handle (> 0) or -ENOENT, -EISDIR, -EACCES (kernfs refuses a
    // direction the file has no permission bit for, even to root).
    std::int64_t open(std::string_view path, int flags, uid_t uid);
    // Up to `size` bytes of the text from `offset` (of `content` instead of
    // the file's own text, when given); -EBADF, -ENODEV.
    std::int64_t read(Handle handle, std::size_t offset, std::size_t size, std::string &out,
                      const std::optional<std::string> &content = std::nullopt) const;
    // One command: the count taken, or -EBADF, -ENODEV, -EINVAL, -ERANGE,
    // -EBUSY, -EPERM.
    std::int64_t write(Handle handle, std::string_view data);
    void close(Handle handle);
    // truncate(2) and O_TRUNC: nothing to cut, but only on writable files.
    int truncate(std::string_view path) const; // -ENOENT, -EACCES
    const OpenFile *file(Handle handle) const; // nullptr when not open

    // --- state ---
    LineState line(int number) const { return core_.line(number); }
    void set_line(const LinePreset &preset) { core_.set_line(preset); }
    // The whole class vanishes (every file under gpio/ is gone, the listing
    // is empty) or comes back with its state intact.
    void set_vanished(bool vanished) { vanished_ = vanished; }
    const std::string &console() const { return console_; }
    const std::vector<Chip> &chips() const { return core_.chips(); }
    const std::vector<LineEvent> &line_events() const { return core_.events(); }
    void clear_line_events() { core_.clear_events(); }

private:
    bool exists(const Node &node) const;
    std::string text_of(const Node &node) const;
    bool still_there(const OpenFile &file) const;
    std::int64_t store(const Node &node, std::string_view data);
    int store_line(long long number, const std::string &attr, std::string_view data);

    GpioCore core_;
    uid_t owner_;
    bool vanished_ = false;
    std::string console_{};
    std::map<Handle, OpenFile> open_{};
    Handle next_handle_ = 1;
};

} // namespace sim::sysfs
