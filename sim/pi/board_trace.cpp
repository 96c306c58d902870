// SPDX-License-Identifier: GPL-3.0-or-later
#include "board_trace.h"

#include "gpio_block.h"

#include <charconv>
#include <optional>

namespace pitest {

namespace {

// One write as the trace gives it: addr is still the absolute physical address, which gpio_write
// and gpio_writes turn into a block offset and port_lines compares with aux_base plus a register
// offset.
struct Write {
    std::int64_t time_us = 0;
    std::uint64_t addr = 0;
    std::uint64_t value = 0;
};

// Parses the digits right after the first occurrence of key and stops at the first character that
// is no digit in that base. Gives nullopt when key is absent, no digit follows or the value
// overflows 64 bits.
std::optional<std::uint64_t> number_after(std::string_view line, std::string_view key, int base)
{
    const std::size_t at = line.find(key);
    if (at == std::string_view::npos)
        return std::nullopt;
    std::string_view digits = line.substr(at + key.size());
    // from_chars takes no 0x prefix: it would read the 0, stop at the x and report success with
    // value 0.
    if (base == 16 && digits.starts_with("0x"))
        digits.remove_prefix(2);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (error != std::errc() || end == digits.data())
        return std::nullopt;
    return value;
}

// "PID@SECONDS.MICROS:memory_region_ops_write cpu N mr 0x... addr 0x... value 0x... size 4 name 'NAME'"
std::optional<Write> parse_write(std::string_view line, std::string_view region)
{
    // The quotes are part of the match, so a region whose name merely contains this one is not
    // taken for it.
    if (line.find("memory_region_ops_write") == std::string_view::npos ||
        line.find("name '" + std::string(region) + "'") == std::string_view::npos)
        return std::nullopt;
    const std::size_t at = line.find('@');
    const std::size_t dot = line.find('.', at);
    // The dot and six digits must fit in the line, since the fraction is read as whole
    // microseconds: "@3.000250" becomes 3 * 1000000 + 250 = 3000250.
    if (at == std::string_view::npos || dot == std::string_view::npos || dot + 7 > line.size())
        return std::nullopt;
    const auto seconds = number_after(line.substr(0, dot), "@", 10);
    const auto micros = number_after(line.substr(dot, 7), ".", 10);
    const auto addr = number_after(line, " addr ", 16);
    const auto value = number_after(line, " value ", 16);
    if (!seconds || !micros || !addr || !value)
        return std::nullopt;
    return Write{static_cast<std::int64_t>(*seconds * 1'000'000 + *micros), *addr, *value};
}

template <typename Each> void each_write(std::string_view log, std::string_view region, const Each &each)
{
    while (!log.empty()) {
        const std::size_t end = log.find('\n');
        const std::string_view line = log.substr(0, end);
        if (const auto write = parse_write(line, region))
            each(*write);
        // A last line without a newline is still parsed; removing the whole rest then ends the
        // loop.
        log.remove_prefix(end == std::string_view::npos ? log.size() : end + 1);
    }
}

} // namespace

std::optional<RegisterWrite> gpio_write(std::string_view line, std::uint64_t base, std::string_view region)
{
    const auto w = parse_write(line, region);
    if (!w)
        return std::nullopt;
    return RegisterWrite{w->time_us, static_cast<std::uint32_t>(w->addr - base), static_cast<std::uint32_t>(w->value)};
}

std::vector<RegisterWrite> gpio_writes(std::string_view log, std::uint64_t base, std::string_view region)
{
    std::vector<RegisterWrite> writes;
    each_write(log, region, [&](const Write &w) {
        writes.push_back({w.time_us, static_cast<std::uint32_t>(w.addr - base), static_cast<std::uint32_t>(w.value)});
    });
    return writes;
}

// Rebuilds the text sent through the mini UART, one byte per write. A line carries the time of its
// first byte, and a last line without a newline is kept.
std::vector<PortLine> port_lines(std::string_view log, std::uint64_t aux_base)
{
    constexpr std::uint64_t mu_io = 0x40; // the mini UART's data register
    std::vector<PortLine> lines;
    bool open = false;
    each_write(log, "bcm2835-aux", [&](const Write &w) {
        if (w.addr != aux_base + mu_io)
            return;
        const char c = static_cast<char>(w.value & 0xffU);
        // This runs before the newline test, so a lone newline yields an empty line.
        if (!open)
            lines.push_back({w.time_us, ""});
        open = c != '\n';
        if (c != '\n' && c != '\r')
            lines.back().text += c;
    });
    return lines;
}

// Writes must come in trace order, as state_ carries over from call to call. An unaligned offset
// returns before state_ is touched; an aligned one becomes a register index, 0x1c giving 7.
std::vector<sim::bcm2835::RegisterRecord> BoardReplay::feed(const RegisterWrite &w)
{
    using namespace sim::bcm2835;
    std::vector<RegisterRecord> records;
    if (w.offset % 4 != 0)
        return records;
    for (const PinChange &change : apply_write(state_, w.offset / 4, w.value)) {
        const bool output = change.function == Function::output;
        // Function changes are recorded for every pin, other changes only while the pin is an
        // output.
        if (change.kind == PinChange::Kind::function) {
            records.push_back(register_record(w.time_us, change));
            if (output) // it drives its latch from now on, which every write so far tells
                records.push_back(
                    register_record(w.time_us, {PinChange::Kind::latch, change.pin, change.function, change.latch}));
        } else if (output) {
            records.push_back(register_record(w.time_us, change));
        }
    }
    return records;
}

// Each call starts from a fresh replay, so writes should reach back to the start of the trace.
std::vector<sim::TraceEvent> board_events(const std::vector<RegisterWrite> &writes)
{
    BoardReplay replay;
    std::vector<sim::TraceEvent> events;
    for (const RegisterWrite &w : writes)
        for (sim::bcm2835::RegisterRecord &r : replay.feed(w))
            events.push_back(std::move(r.event));
    return events;
}

} // namespace pitest
