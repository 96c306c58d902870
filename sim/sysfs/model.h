// SPDX-License-Identifier: GPL-3.0-or-later
// The sysfs GPIO class as a model: chips, lines and their state, and the
// files of the class as system calls see them (open, read, write, close,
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
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "path.h"

namespace sim::sysfs {

enum class Direction { in, out };

struct Chip {
    int base = 0;
    int ngpio = 256;
    std::string label{}; // empty: "sim-chipB" with B the base
};

// State of one line before the program starts (or set at run time).
struct LinePreset {
    int line = 0;
    bool exported = false;
    Direction direction = Direction::in;
    int level = 0;              // physical level, 0 or 1
    bool active_low = false;
    bool held_by_driver = false; // export refuses it with EBUSY
};

struct LineState {
    bool exported = false;
    Direction direction = Direction::in;
    int level = 0; // physical
    bool active_low = false;
    bool held_by_driver = false;

    bool operator==(const LineState &) const = default;
};

// A change of a line's direction, physical level or export, as the model
// applied it (an export, an unexport, a write to direction or value, a
// preset): the line's state after it.
struct LineEvent {
    std::int64_t time_us = 0;
    int line = 0;
    Direction direction = Direction::in;
    int level = 0;
    bool exported = true; // false: handed back by an unexport (or never taken)

    bool operator==(const LineEvent &) const = default;
};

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
    int flags = 0;               // as given to open(2)
    std::uint64_t generation = 0; // of the line's export, to spot stale descriptors
};

using Handle = std::uint64_t;

class Model {
public:
    using Clock = std::function<std::int64_t()>;

    // Throws std::invalid_argument without chips. `owner` owns every file;
    // `clock` stamps line events (default: CLOCK_MONOTONIC microseconds).
    explicit Model(std::vector<Chip> chips, uid_t owner = 0, Clock clock = {});

    // --- files; paths as parse_path() takes them; errors are -errno ---
    int stat(std::string_view path, FileStat &st) const;                       // -ENOENT
    int list(std::string_view path, std::vector<std::string> &names) const;    // -ENOENT, -ENOTDIR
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
    const OpenFile *file(Handle handle) const;  // nullptr when not open

    // --- state ---
    LineState line(int number) const; // throws std::out_of_range for a number in no chip
    void set_line(const LinePreset &preset);
    // The whole class vanishes (every file under gpio/ is gone, the listing
    // is empty) or comes back with its state intact.
    void set_vanished(bool vanished);
    const std::string &console() const { return console_; }
    const std::vector<Chip> &chips() const { return chips_; }
    const std::vector<LineEvent> &line_events() const { return events_; }
    void clear_line_events() { events_.clear(); }

private:
    struct Line {
        LineState state;
        std::uint64_t generation = 0; // counts exports
    };

    const Chip *chip_of(long long number) const;
    const Chip *chip_at(long long base) const;
    bool exists(const Node &node) const;
    std::string text_of(const Node &node) const;
    bool still_there(const OpenFile &file) const;
    std::int64_t store(const Node &node, std::string_view data);
    std::int64_t store_line(long long number, const std::string &attr, std::string_view data);
    void drive(long long number, Direction direction, int level);
    void changed(long long number);

    std::vector<Chip> chips_;
    uid_t owner_;
    Clock clock_;
    std::map<long long, Line> lines_{};
    bool vanished_ = false;
    std::string console_{};
    std::map<Handle, OpenFile> open_{};
    Handle next_handle_ = 1;
    std::vector<LineEvent> events_{};
};

} // namespace sim::sysfs
