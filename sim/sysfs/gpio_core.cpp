// SPDX-License-Identifier: GPL-3.0-or-later
#include "gpio_core.h"

#include <cerrno>
#include <stdexcept>
#include <utility>

#include "trace.h"

namespace sim::sysfs {

// Holds the state of the GPIO lines and logs each change as an event. Requests, frees and presets
// edit a line's entry directly, while direction and level changes go through drive; both end in
// changed, which stamps the event with the clock. Levels are stored raw, and active_low is applied
// only in value and set_value. The chip list must not be empty, and an empty clock falls back to
// monotonic_us.
GpioCore::GpioCore(std::vector<Chip> chips, Clock clock)
    : chips_(std::move(chips)), clock_(clock ? std::move(clock) : Clock(monotonic_us))
{
    if (chips_.empty())
        throw std::invalid_argument("sysfs-sim: no chips");
}

const Chip *GpioCore::chip_of(long long number) const
{
    // The end is exclusive: base 100 with 8 lines covers 100 to 107. The sum is made in long long
    // so that a high base cannot overflow.
    for (const Chip &chip : chips_)
        if (number >= chip.base && number < static_cast<long long>(chip.base) + chip.ngpio)
            return &chip;
    return nullptr;
}

const Chip *GpioCore::chip_at(long long base) const
{
    for (const Chip &chip : chips_)
        if (chip.base == base)
            return &chip;
    return nullptr;
}

LineState GpioCore::state_of(long long number) const
{
    // Uses find, not [], so that a query creates no entry; a line never touched reads as a default
    // LineState.
    const auto it = lines_.find(number);
    return it == lines_.end() ? LineState{} : it->second.state;
}

int GpioCore::request(long long number)
{
    if (!chip_of(number))
        return -EINVAL;
    Line &line = lines_[number];
    if (line.state.requested || line.state.held_by_driver)
        return -EBUSY;
    line.state.requested = true;
    // free leaves this count alone, so a line freed and requested again shows a different
    // generation.
    ++line.generation;
    changed(number);
    return 0;
}

int GpioCore::free(long long number)
{
    if (!chip_of(number) || !requested(number))
        return -EINVAL;
    // Direction and level survive the free; only the request and the inversion are dropped.
    LineState &line = lines_[number].state;
    line.requested = false;
    line.active_low = false;
    changed(number);
    return 0;
}

bool GpioCore::requested(long long number) const { return state_of(number).requested; }

std::vector<long long> GpioCore::requested_lines() const
{
    std::vector<long long> numbers;
    for (const auto &[number, line] : lines_)
        if (line.state.requested)
            numbers.push_back(number);
    return numbers;
}

std::uint64_t GpioCore::generation(long long number) const
{
    const auto it = lines_.find(number);
    return it == lines_.end() ? 0 : it->second.generation;
}

// Passes the current level back in, so turning a line to input keeps it.
void GpioCore::set_input(long long number) { drive(number, Direction::in, state_of(number).level); }

// Takes a raw level, with no regard to active_low; any nonzero value becomes 1.
void GpioCore::set_output(long long number, int level) { drive(number, Direction::out, level != 0 ? 1 : 0); }

int GpioCore::set_value(long long number, bool logical)
{
    const LineState line = state_of(number);
    if (line.direction != Direction::out)
        return -EPERM;
    // On an active-low line logical 1 drives level 0 and logical 0 drives level 1; otherwise the
    // level equals the logical value.
    drive(number, Direction::out, logical != line.active_low ? 1 : 0);
    return 0;
}

int GpioCore::value(long long number) const
{
    const LineState line = state_of(number);
    return (line.level != 0) != line.active_low ? 1 : 0;
}

void GpioCore::set_active_low(long long number, bool active_low) { lines_[number].state.active_low = active_low; }

LineState GpioCore::line(int number) const
{
    if (!chip_of(number))
        throw std::out_of_range("no chip has line " + std::to_string(number));
    return state_of(number);
}

void GpioCore::set_line(const LinePreset &preset)
{
    if (!chip_of(preset.line))
        throw std::out_of_range("no chip has line " + std::to_string(preset.line));
    Line &line = lines_[preset.line];
    // A copy, since line is a reference whose state is overwritten below.
    const LineState before = line.state;
    // Only a step from not requested to requested counts as a new request; repeating a preset
    // keeps the generation.
    if (preset.requested && !before.requested)
        ++line.generation;
    line.state = {preset.requested, preset.direction, preset.level != 0 ? 1 : 0, preset.active_low,
                  preset.held_by_driver};
    // A change to active_low or held_by_driver alone logs no event.
    if (line.state.requested != before.requested || line.state.direction != before.direction ||
        line.state.level != before.level)
        changed(preset.line);
}

void GpioCore::drive(long long number, Direction direction, int level)
{
    LineState &line = lines_[number].state;
    // Driving a line to the state it already has logs nothing, so repeated writes of one value
    // leave one event at most.
    if (line.direction == direction && line.level == level)
        return;
    line.direction = direction;
    line.level = level;
    changed(number);
}

void GpioCore::changed(long long number)
{
    const LineState &line = lines_[number].state;
    // The request is tested first: a line that is not requested is logged as released whatever its
    // direction.
    const char *function = !line.requested ? "released" : line.direction == Direction::out ? "out" : "in";
    events_.push_back({clock_(), static_cast<int>(number), line.level, function});
}

} // namespace sim::sysfs
