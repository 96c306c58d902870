// SPDX-License-Identifier: GPL-3.0-or-later
#include "fake_kernel.h"

#include "gpio_uapi.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string_view>

namespace fakekernel {

namespace {

// Answers the device calls from tables in memory. Opening a chip hands out a number kept in fds,
// and the calls on an open chip or request resolve that number through descriptor() first.
// get_line turns a chip's number into a second one for the request and marks its offsets in held;
// close_device undoes both. What the program asked for is appended to the Kernel that tests read,
// and config_error and writes_allowed there make calls fail on demand. It is all one shared State,
// so reset() comes before a test fills in its chips.
struct Descriptor {
    // Index into Kernel::chips, or chips.size() for /dev/null.
    std::size_t chip;
    bool request; // else the chip itself
    std::vector<std::uint32_t> offsets;
};

struct State {
    Kernel kernel;
    std::map<int, Descriptor> fds;
    std::set<std::pair<std::size_t, std::uint32_t>> held; // by our requests
    // Counts up without reuse until reset(), so a closed number gives EBADF instead of reaching a
    // later descriptor.
    int next_fd = 100;
};

State &state()
{
    static State s;
    return s;
}

// Tells a number that is not open (EBADF) from one of the other kind (ENOTTY), such as a chip
// passed where a request belongs. The pointer holds until that descriptor is closed.
const Descriptor *descriptor(int fd, bool request)
{
    const auto found = state().fds.find(fd);
    if (found == state().fds.end() || found->second.request != request) {
        errno = found == state().fds.end() ? EBADF : ENOTTY;
        return nullptr;
    }
    return &found->second;
}

int new_fd(Descriptor descriptor)
{
    state().fds.emplace(state().next_fd, std::move(descriptor));
    ++state().kernel.open_fds;
    return state().next_fd++;
}

template <std::size_t N> void copy(char (&to)[N], const std::string &from)
{
    // Zeroing first and copying at most N - 1 bytes keeps the text terminated: a 32-byte field
    // takes 31 characters.
    std::memset(to, 0, N);
    std::memcpy(to, from.data(), std::min(from.size(), N - 1));
}

} // namespace

std::vector<FakeLine> numbered_lines(const std::string &prefix, std::size_t count)
{
    std::vector<FakeLine> lines;
    for (std::size_t i = 0; i < count; ++i)
        lines.push_back({prefix + std::to_string(i), "", false});
    return lines;
}

Kernel &reset()
{
    // Assigned in place, so a Kernel reference taken earlier stays valid but sees the emptied
    // tables.
    state() = State{};
    return state().kernel;
}

Kernel &kernel() { return state().kernel; }

} // namespace fakekernel

using namespace fakekernel;

// In an order /dev does not keep, among other devices.
void scan_dev(NoteEntry note, ChipNumbers &found)
{
    // None of these is "gpiochip" followed by digits alone, so none may count as a chip;
    // "gpiochip2~" catches a parser that stops at the first non-digit.
    for (const char *other : {".", "..", "null", "gpiomem", "gpiochip", "gpiochipX", "gpiochip2~"})
        note(other, found);
    for (auto chip = state().kernel.chips.rbegin(); chip != state().kernel.chips.rend(); ++chip)
        note("gpiochip" + std::to_string(chip->number), found);
}

bool device_exists(const char *path)
{
    const std::string_view wanted = path;
    return wanted == "/dev/null" ||
           std::any_of(state().kernel.chips.begin(), state().kernel.chips.end(),
                       [&](const FakeChip &chip) { return wanted == "/dev/gpiochip" + std::to_string(chip.number); });
}

int open_device(const char *path)
{
    const std::string_view wanted = path;
    const auto &chips = state().kernel.chips;
    for (std::size_t i = 0; i < chips.size(); ++i)
        if (wanted == "/dev/gpiochip" + std::to_string(chips[i].number))
            return new_fd({i, false, {}});
    // Opens like a chip but with the index one past the last, which get_chip_info refuses with
    // ENOTTY.
    if (wanted == "/dev/null")
        return new_fd({chips.size(), false, {}});
    errno = ENOENT;
    return -1;
}

int get_chip_info(int chip, gpiochip_info &info)
{
    const Descriptor *d = descriptor(chip, false);
    if (!d || d->chip == state().kernel.chips.size()) {
        errno = ENOTTY;
        return -1;
    }
    const FakeChip &c = state().kernel.chips[d->chip];
    info = gpiochip_info{};
    copy(info.name, "gpiochip" + std::to_string(c.number));
    copy(info.label, c.label);
    info.lines = static_cast<std::uint32_t>(c.lines.size());
    return 0;
}

int get_line_info(int chip, gpio_v2_line_info &info)
{
    const Descriptor *d = descriptor(chip, false);
    if (!d)
        return -1;
    const FakeChip &c = state().kernel.chips[d->chip];
    if (info.offset >= c.lines.size()) {
        errno = EINVAL;
        return -1;
    }
    // info is both question and answer, so the offset is saved before the struct is cleared.
    const std::uint32_t offset = info.offset;
    info = gpio_v2_line_info{};
    info.offset = offset;
    const FakeLine &line = c.lines[offset];
    copy(info.name, line.name);
    if (state().held.contains({d->chip, offset})) {
        info.flags |= GPIO_V2_LINE_FLAG_USED;
        copy(info.consumer, "relay_chardev");
    } else if (line.used || !line.consumer.empty()) {
        // A line with only `used` set is reported busy with an empty consumer.
        info.flags |= GPIO_V2_LINE_FLAG_USED;
        copy(info.consumer, line.consumer);
    }
    return 0;
}

// As the kernel checks a request: each offset once, on the chip, free.
int get_line(int chip, gpio_v2_line_request &request)
{
    const Descriptor *d = descriptor(chip, false);
    if (!d)
        return -1;
    const std::size_t index = d->chip;
    // Kept before the checks, so a refused request is recorded too.
    state().kernel.requests.push_back({index, request});
    const FakeChip &c = state().kernel.chips[index];
    if (request.num_lines == 0 || request.num_lines > GPIO_V2_LINES_MAX) {
        errno = EINVAL;
        return -1;
    }
    const std::vector<std::uint32_t> offsets(request.offsets, request.offsets + request.num_lines);
    // Every offset is checked before one is held, so a refusal leaves held untouched. Offsets {5,
    // 5} count 2 and give EINVAL.
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        if (offsets[i] >= c.lines.size() || std::count(offsets.begin(), offsets.end(), offsets[i]) > 1) {
            errno = EINVAL;
            return -1;
        }
        if (c.lines[offsets[i]].used || !c.lines[offsets[i]].consumer.empty() ||
            state().held.contains({index, offsets[i]})) {
            errno = EBUSY;
            return -1;
        }
    }
    for (const std::uint32_t offset : offsets)
        state().held.insert({index, offset});
    request.fd = new_fd({index, true, offsets});
    return 0;
}

int set_line_config(int request, gpio_v2_line_config &config)
{
    const Descriptor *d = descriptor(request, true);
    if (!d)
        return -1;
    // Kept before the error, so a refused configuration still counts as one.
    state().kernel.configs.push_back({d->chip, config});
    if (state().kernel.config_error) {
        errno = *state().kernel.config_error;
        return -1;
    }
    return 0;
}

int set_line_values(int request, gpio_v2_line_values &values)
{
    const Descriptor *d = descriptor(request, true);
    if (!d)
        return -1;
    // With writes_allowed at 13, the fourteenth write fails and is not recorded.
    if (state().kernel.writes.size() == state().kernel.writes_allowed) {
        errno = EIO;
        return -1;
    }
    state().kernel.writes.push_back({d->chip, values});
    return 0;
}

void close_device(int fd)
{
    const auto found = state().fds.find(fd);
    // An unknown number is ignored, so a second close does not lower open_fds again.
    if (found == state().fds.end())
        return;
    // Only a request's close frees lines; closing the chip leaves them held.
    if (found->second.request)
        for (const std::uint32_t offset : found->second.offsets)
            state().held.erase({found->second.chip, offset});
    state().fds.erase(found);
    --state().kernel.open_fds;
}
