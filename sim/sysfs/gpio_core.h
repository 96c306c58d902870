// SPDX-License-Identifier: GPL-3.0-or-later
// The line core, as gpiolib is the kernel's: chips, the state of each line
// and the rules every interface shares (a line is taken once, a driver's
// line not at all; only an output takes a value; active-low inverts the
// logical value). The sysfs class (model.h) is a file interface over it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "trace.h"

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
    bool requested = false; // taken for user space already
    Direction direction = Direction::in;
    int level = 0; // physical level, 0 or 1
    bool active_low = false;
    bool held_by_driver = false; // a request is refused with EBUSY
};

struct LineState {
    bool requested = false;
    Direction direction = Direction::in;
    int level = 0; // physical
    bool active_low = false;
    bool held_by_driver = false;

    bool operator==(const LineState &) const = default;
};

class GpioCore {
public:
    using Clock = std::function<std::int64_t()>;

    // Throws std::invalid_argument without chips; `clock` stamps line
    // events (default: CLOCK_MONOTONIC microseconds).
    explicit GpioCore(std::vector<Chip> chips, Clock clock = {});

    const std::vector<Chip> &chips() const { return chips_; }
    const Chip *chip_of(long long number) const; // the chip a line is on
    const Chip *chip_at(long long base) const;   // the chip with this base

    // Errors are -errno. Taking a line for user space: -EINVAL for a number
    // in no chip, -EBUSY when taken already or held by a driver.
    int request(long long number);
    // Handing it back: -EINVAL when it is not taken. The chip keeps the
    // direction and the level; the active-low flag goes.
    int free(long long number);
    bool requested(long long number) const;
    std::vector<long long> requested_lines() const; // in ascending order
    // Counts requests, so that a descriptor of an earlier one can tell.
    std::uint64_t generation(long long number) const;

    void set_input(long long number);
    void set_output(long long number, int level);  // physical level
    int set_value(long long number, bool logical); // -EPERM for an input
    int value(long long number) const;             // logical
    void set_active_low(long long number, bool active_low);

    LineState line(int number) const; // throws std::out_of_range for a number in no chip
    void set_line(const LinePreset &preset);

    // Each change of a line's direction, physical level or request, as the
    // core applied it (a request, a free, a drive, a preset): the line's
    // state after it, as a trace's line event says it ("in", "out", or
    // "released" when handed back).
    const std::vector<LineEvent> &events() const { return events_; }
    void clear_events() { events_.clear(); }

private:
    struct Line {
        LineState state;
        std::uint64_t generation = 0;
    };

    LineState state_of(long long number) const;
    void drive(long long number, Direction direction, int level);
    void changed(long long number);

    std::vector<Chip> chips_;
    Clock clock_;
    std::map<long long, Line> lines_{};
    std::vector<LineEvent> events_{};
};

} // namespace sim::sysfs
