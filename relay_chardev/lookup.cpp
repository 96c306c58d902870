// SPDX-License-Identifier: GPL-3.0-or-later
#include "lookup.h"

#include "gpio_uapi.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// Keeps N of a /dev entry named gpiochipN.
void note_chip_entry(std::string_view name, ChipNumbers &found)
{
    constexpr std::string_view prefix = "gpiochip";
    // A bare "gpiochip" has no number to keep. Once the table is full, further chips are dropped
    // without an error.
    if (!name.starts_with(prefix) || name.size() == prefix.size() || found.count == found.numbers.size())
        return;
    unsigned number = 0;
    const auto [end, ec] = std::from_chars(name.data() + prefix.size(), name.data() + name.size(), number);
    // The digits must run to the end of the name: gpiochip12 gives 12, while gpiochip1x stops at
    // the x and is dropped, as is a number too big for unsigned.
    if (ec == std::errc{} && end == name.data() + name.size())
        found.numbers[found.count++] = number;
}

// /dev/gpiochipN in the order of N, so that a name found on two chips is
// always taken from the same one.
ChipNumbers list_chips()
{
    ChipNumbers found;
    scan_dev(note_chip_entry, found);
    // Sorts just the filled part; the unused zeros behind it would otherwise come to the front and
    // pass for chip 0.
    std::sort(found.numbers.begin(), found.numbers.begin() + static_cast<std::ptrdiff_t>(found.count));
    return found;
}

// Appends to what `error` says, as far as it holds.
void add_to(Message &error, std::string_view text)
{
    const std::size_t used = std::strlen(error.text.data());
    // One byte is held back for the terminator, so a full message has room 0 and stays unchanged.
    const std::size_t room = error.text.size() - 1 - used;
    const std::size_t count = text.size() < room ? text.size() : room;
    std::memcpy(error.text.data() + used, text.data(), count);
    error.text[used + count] = '\0';
}

// On success the caller owns chip.fd and must close it or hand it to add_chip. On failure nothing
// is left open and fd is negative. The old contents of `chip` are overwritten without a close, so
// a descriptor held there must be closed first.
bool open_chip(const char *path, Chip &chip, Message &error)
{
    chip = Chip{};
    std::snprintf(chip.path.data(), chip.path.size(), "%s", path);
    chip.fd = open_device(path);
    if (chip.fd < 0) {
        say(error, "%s: %s", path, std::strerror(errno));
        return false;
    }
    gpiochip_info info{};
    if (get_chip_info(chip.fd, info) < 0) {
        say(error, "%s: not a GPIO chip: %s", path, std::strerror(errno));
        close_device(chip.fd);
        chip.fd = -1;
        return false;
    }
    std::memcpy(chip.name.data(), info.name, chip.name.size());
    std::memcpy(chip.label.data(), info.label, chip.label.size());
    // The last byte is forced to zero because the strcmp and %s uses further on rely on a
    // terminator.
    chip.name.back() = '\0';
    chip.label.back() = '\0';
    chip.lines = info.lines;
    return true;
}

bool open_numbered(unsigned number, Chip &chip, Message &error)
{
    std::array<char, 32> path{};
    std::snprintf(path.data(), path.size(), "/dev/gpiochip%u", number);
    return open_chip(path.data(), chip, error);
}

// The chip's index in the plan: a chip reached twice (by path and by
// label, say) is one chip with one request.
std::size_t add_chip(Plan &plan, Chip &chip)
{
    for (std::size_t i = 0; i < plan.chip_count; ++i)
        if (std::strcmp(plan.chips[i].name.data(), chip.name.data()) == 0) {
            // The plan already holds an open descriptor for this chip, so the new one is closed
            // and the caller goes on with the plan's copy.
            close_device(chip.fd);
            chip.fd = -1;
            return i;
        }
    // The descriptor now belongs to the plan and is closed by close_chips; the caller's `chip`
    // still shows the same number and must not close it.
    plan.chips[plan.chip_count] = chip;
    return plan.chip_count++;
}

bool line_info(const Chip &chip, std::uint32_t offset, gpio_v2_line_info &info, Message &error)
{
    // Zeroed first, since the kernel wants the padding of this struct to be zero.
    info = gpio_v2_line_info{};
    info.offset = offset;
    if (get_line_info(chip.fd, info) < 0) {
        say(error, "%s (%s) line %u: line info: %s", chip.path.data(), chip.label.data(), offset, std::strerror(errno));
        return false;
    }
    info.name[sizeof info.name - 1] = '\0';
    return true;
}

// A line without a name is shown as chip and offset, such as gpiochip0:17, so line.offset must be
// set before this is called.
void set_display(Line &line, const Chip &chip, const char *name)
{
    if (*name)
        std::snprintf(line.display.data(), line.display.size(), "%s", name);
    else
        std::snprintf(line.display.data(), line.display.size(), "%s:%u", chip.name.data(), line.offset);
}

// CHIP as a /dev path, a chip name (gpiochip0) or a label (pinctrl-bcm2835).
// Only gpiochip names are looked for in /dev, so that a label never opens
// some other device.
bool find_chip(std::string_view text, Chip &chip, Message &error)
{
    std::array<char, 64> wanted{};
    // `text` is a view without a terminator. At most 63 characters fit, which leaves the
    // zero-filled array at least one closing zero for the C string calls below.
    if (text.size() >= wanted.size()) {
        say(error, "chip '%.*s': name too long", static_cast<int>(text.size()), text.data());
        return false;
    }
    std::memcpy(wanted.data(), text.data(), text.size());
    if (text.starts_with("/"))
        return open_chip(wanted.data(), chip, error);
    std::array<char, 80> path{};
    std::snprintf(path.data(), path.size(), "/dev/%s", wanted.data());
    // Refusing a slash keeps something like gpiochip0/../x from leading elsewhere. A gpiochip name
    // with no device falls through and is tried as a label.
    if (text.starts_with("gpiochip") && text.find('/') == std::string_view::npos && device_exists(path.data()))
        return open_chip(path.data(), chip, error);
    const ChipNumbers chips = list_chips();
    for (std::size_t i = 0; i < chips.count; ++i) {
        // A chip that cannot be opened ends the search with its own error, rather than being
        // passed over and ending in a misleading "no GPIO chip".
        if (!open_numbered(chips.numbers[i], chip, error))
            return false;
        // The lowest-numbered chip with this label wins, and it is returned still open.
        if (std::strcmp(chip.label.data(), wanted.data()) == 0)
            return true;
        close_device(chip.fd);
        chip.fd = -1;
    }
    say(error, "no GPIO chip is named or labelled '%s' (%zu chip%s in /dev)", wanted.data(), chips.count,
        chips.count == 1 ? "" : "s");
    return false;
}

bool look_up_offset(const LineEntry &entry, Plan &plan, Line &line, Message &error)
{
    Chip chip;
    if (!find_chip(entry.chip, chip, error)) {
        add_to(error, " (for line ");
        add_to(error, entry.text);
        add_to(error, ")");
        return false;
    }
    line.chip = add_chip(plan, chip);
    line.offset = entry.offset;
    // From here on use the plan's copy: add_chip may have closed `chip`. The failures below close
    // nothing themselves, because look_up closes every chip of the plan.
    const Chip &held = plan.chips[line.chip];
    // Offsets count from 0, so a chip with 54 lines takes 0 to 53.
    if (entry.offset >= held.lines) {
        say(error, "%s (%s) has %u lines: no line %u", held.path.data(), held.label.data(), held.lines, entry.offset);
        return false;
    }
    gpio_v2_line_info info{};
    if (!line_info(held, entry.offset, info, error))
        return false;
    set_display(line, held, info.name);
    return true;
}

// One pass over every chip for all the names at once.
bool look_up_names(const LineList &given, Plan &plan, Message &error)
{
    std::array<bool, GPIO_V2_LINES_MAX> found{};
    std::size_t missing = 0;
    for (std::size_t i = 0; i < given.count; ++i)
        if (!given.entries[i].by_offset)
            ++missing;
    // With offsets alone, /dev is not scanned here.
    if (missing == 0)
        return true;
    const ChipNumbers chips = list_chips();
    if (chips.count == 0) {
        say(error, "no GPIO chip in /dev (no /dev/gpiochipN): the kernel has no GPIO character device here");
        return false;
    }
    // Stops as soon as every name is found, so later chips are not even opened.
    for (std::size_t c = 0; c < chips.count && missing > 0; ++c) {
        Chip chip;
        if (!open_numbered(chips.numbers[c], chip, error)) {
            // The chip may hold any of the names not yet found.
            const char *separator = " (looking for ";
            for (std::size_t i = 0; i < given.count; ++i)
                if (!given.entries[i].by_offset && !found[i]) {
                    add_to(error, separator);
                    add_to(error, given.entries[i].text);
                    separator = ",";
                }
            add_to(error, ")");
            return false;
        }
        std::array<std::size_t, GPIO_V2_LINES_MAX> here{}; // the entries found on this chip
        std::size_t here_count = 0;
        for (std::uint32_t offset = 0; offset < chip.lines && missing > 0; ++offset) {
            gpio_v2_line_info info{};
            if (!line_info(chip, offset, info, error)) {
                // This chip is not in the plan yet, so look_up's clean-up would miss it.
                close_device(chip.fd);
                return false;
            }
            // No break after a match: a name given twice fills both entries, and check_repeats
            // then reports the pair. An entry already found keeps its first line, even if a later
            // one has the same name.
            for (std::size_t i = 0; i < given.count; ++i) {
                const LineEntry &entry = given.entries[i];
                if (entry.by_offset || found[i] || entry.text != info.name)
                    continue;
                found[i] = true;
                --missing;
                // The chip's index is not known until the scan ends and add_chip has run, so the
                // entries that need it are remembered here.
                here[here_count++] = i;
                plan.lines[i].offset = offset;
                set_display(plan.lines[i], chip, info.name);
            }
        }
        if (here_count == 0) {
            close_device(chip.fd);
            continue;
        }
        // If an offset entry already brought this chip in, add_chip returns that index and the two
        // share one descriptor.
        const std::size_t index = add_chip(plan, chip);
        for (std::size_t k = 0; k < here_count; ++k)
            plan.lines[here[k]].chip = index;
    }
    for (std::size_t i = 0; i < given.count; ++i) {
        if (!given.entries[i].by_offset && !found[i]) {
            say(error, "no GPIO chip has a line named '%.*s' (%zu chip%s in /dev)",
                static_cast<int>(given.entries[i].text.size()), given.entries[i].text.data(), chips.count,
                chips.count == 1 ? "" : "s");
            return false;
        }
    }
    return true;
}

// Compares chip and offset after the lookup, not the text, so a line given once by name and once
// as CHIP:OFFSET is caught too. Entry i of `given` must belong to line i of the plan, since the
// message quotes both.
bool check_repeats(const LineList &given, const Plan &plan, Message &error)
{
    for (std::size_t i = 0; i < plan.line_count; ++i)
        for (std::size_t j = i + 1; j < plan.line_count; ++j)
            if (plan.lines[i].chip == plan.lines[j].chip && plan.lines[i].offset == plan.lines[j].offset) {
                say(error, "line %s given twice (as '%.*s' and '%.*s')", plan.lines[i].display.data(),
                    static_cast<int>(given.entries[i].text.size()), given.entries[i].text.data(),
                    static_cast<int>(given.entries[j].text.size()), given.entries[j].text.data());
                return false;
            }
    return true;
}

} // namespace

void close_chips(Plan &plan)
{
    for (std::size_t i = 0; i < plan.chip_count; ++i) {
        if (plan.chips[i].fd >= 0)
            close_device(plan.chips[i].fd);
        // Marks the descriptor as gone, so a second call does not close a number that may since
        // have been reused.
        plan.chips[i].fd = -1;
    }
}

// Offset entries are resolved first, then all names in one pass, then repeats are checked, which
// needs every line's chip and offset filled in. On success the plan's chips stay open until
// close_chips; on failure they are closed here and `error` says why.
bool look_up(const LineList &given, Plan &plan, Message &error)
{
    // Forgets any earlier descriptors without closing them, so a plan in use must go through
    // close_chips first.
    plan = Plan{};
    plan.line_count = given.count;
    bool ok = true;
    for (std::size_t i = 0; i < given.count && ok; ++i)
        if (given.entries[i].by_offset)
            ok = look_up_offset(given.entries[i], plan, plan.lines[i], error);
    ok = ok && look_up_names(given, plan, error) && check_repeats(given, plan, error);
    if (!ok)
        close_chips(plan);
    return ok;
}
