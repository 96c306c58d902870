// SPDX-License-Identifier: GPL-3.0-or-later
#include "request.h"

#include "gpio_uapi.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Turns a filled Plan into held output lines, with one kernel request per chip, and later writes
// or releases them. request_lines first takes each chip's request as line_request builds it, then
// applies output_config to them, and finally closes the chip descriptors. The slot that
// line_request stores in each line is the bit that level_values shifts to, so write_level depends
// on a request having been built first. The request descriptors live in the plan until
// release_lines closes them.
std::uint64_t all_slots(std::uint32_t count)
{
    // Shifting a 64-bit value by 64 is undefined, so a full request gets its mask separately.
    // Otherwise 3 lines give (1 << 3) - 1 = 7, bits 0 to 2.
    return count == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
}

std::uint32_t lines_on(const Plan &plan, std::size_t chip)
{
    std::uint32_t count = 0;
    for (std::size_t i = 0; i < plan.line_count; ++i)
        if (plan.lines[i].chip == chip)
            ++count;
    return count;
}

// Which line of the failed request someone else holds, and who: the kernel
// refuses the whole request and does not say.
void explain_failure(const Plan &plan, std::size_t chip_index, int error_number, Message &error)
{
    const Chip &chip = plan.chips[chip_index];
    const Line *culprit = nullptr;
    gpio_v2_line_info holder{};
    for (std::size_t i = 0; i < plan.line_count && !culprit; ++i) {
        const Line &line = plan.lines[i];
        if (line.chip != chip_index)
            continue;
        gpio_v2_line_info info{};
        info.offset = line.offset;
        // This needs the chip's descriptor still open, so it has to run before close_chips. The
        // calls may change errno, which is why the request's error arrives as a parameter.
        if (get_line_info(chip.fd, info) == 0 && (info.flags & GPIO_V2_LINE_FLAG_USED)) {
            culprit = &line;
            holder = info;
        }
    }
    // A line in use explains EBUSY only; after another error, naming its holder would mislead.
    if (error_number == EBUSY && culprit) {
        holder.consumer[sizeof holder.consumer - 1] = '\0';
        say(error, "%s (%s) line %u %s: request: %s (held by \"%s\")", chip.path.data(), chip.label.data(),
            culprit->offset, culprit->display.data(), std::strerror(error_number),
            *holder.consumer ? holder.consumer : "the kernel");
        return;
    }
    // The first line of the request stands for all of them.
    for (std::size_t i = 0; i < plan.line_count; ++i)
        if (plan.lines[i].chip == chip_index) {
            say(error, "%s (%s) line %u %s: request: %s", chip.path.data(), chip.label.data(), plan.lines[i].offset,
                plan.lines[i].display.data(), std::strerror(error_number));
            return;
        }
}

} // namespace

// Slots count up in plan order within one chip. If the plan's lines lie on chips 0, 1, 0, the
// request for chip 0 gives the first line slot 0 and the third slot 1. The offsets cannot
// overflow, as both arrays hold GPIO_V2_LINES_MAX entries.
gpio_v2_line_request line_request(Plan &plan, std::size_t chip)
{
    gpio_v2_line_request request{};
    std::snprintf(request.consumer, sizeof request.consumer, "%s", Consumer);
    for (std::size_t i = 0; i < plan.line_count; ++i) {
        Line &line = plan.lines[i];
        if (line.chip != chip)
            continue;
        line.slot = request.num_lines;
        request.offsets[request.num_lines++] = line.offset;
    }
    return request;
}

// Direction and level travel in one call, so the lines become outputs already at 1. Without the
// output-values attribute the kernel would start them at 0.
gpio_v2_line_config output_config(const Plan &plan, std::size_t chip)
{
    gpio_v2_line_config config{};
    config.flags = GPIO_V2_LINE_FLAG_OUTPUT;
    config.num_attrs = 1;
    config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
    const std::uint64_t all = all_slots(lines_on(plan, chip));
    config.attrs[0].attr.values = all;
    config.attrs[0].mask = all;
    return config;
}

gpio_v2_line_values level_values(const Plan &plan, std::size_t line, int level)
{
    gpio_v2_line_values values{};
    // A line in slot 2 gives mask 4, with bits 4 for level 1 and 0 for level 0.
    values.mask = std::uint64_t{1} << plan.lines[line].slot;
    values.bits = level ? values.mask : 0;
    return values;
}

bool request_lines(Plan &plan, Message &error)
{
    bool ok = true;
    // Taken as they are: no direction or level changes yet.
    for (std::size_t c = 0; c < plan.chip_count && ok; ++c) {
        Chip &chip = plan.chips[c];
        gpio_v2_line_request request = line_request(plan, c);
        if (get_line(chip.fd, request) < 0) {
            explain_failure(plan, c, errno, error);
            ok = false;
        } else {
            chip.request = request.fd;
        }
    }
    for (std::size_t c = 0; c < plan.chip_count && ok; ++c) {
        Chip &chip = plan.chips[c];
        gpio_v2_line_config config = output_config(plan, c);
        if (set_line_config(chip.request, config) < 0) {
            const int error_number = errno;
            say(error, "%s (%s): making the lines outputs at level 1: %s", chip.path.data(), chip.label.data(),
                std::strerror(error_number));
            ok = false;
        }
    }
    // A request has a descriptor of its own, so the lines stay held after the chip is closed. On
    // failure the chips beyond the failed one still have request -1, which release_lines skips.
    close_chips(plan);
    if (!ok)
        release_lines(plan);
    return ok;
}

bool write_level(const Plan &plan, std::size_t line, int level, Message &error)
{
    const Line &target = plan.lines[line];
    const Chip &chip = plan.chips[target.chip];
    gpio_v2_line_values values = level_values(plan, line, level);
    if (set_line_values(chip.request, values) < 0) {
        say(error, "%s (%s) line %u %s: writing %d: %s", chip.path.data(), chip.label.data(), target.offset,
            target.display.data(), level, std::strerror(errno));
        return false;
    }
    return true;
}

// Closing a request's descriptor makes the kernel release its lines. Resetting it to -1 makes a
// second call harmless and keeps a reused descriptor number from being closed by mistake.
void release_lines(Plan &plan)
{
    for (std::size_t c = 0; c < plan.chip_count; ++c) {
        if (plan.chips[c].request >= 0)
            close_device(plan.chips[c].request);
        plan.chips[c].request = -1;
    }
}
