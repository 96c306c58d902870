// SPDX-License-Identifier: GPL-3.0-or-later
#include "board.h"

#include <filesystem>

#include "relay_tables.h"

namespace sim::viewer {

// Builds the channel table of each board and picks a board by its kind or by the program to be
// run. raspi_board starts from bcm2835_board and changes only kind, description and step, and
// board_named passes it only the three kinds it knows.
std::optional<std::size_t> Board::channel_of(int gpio) const
{
    for (std::size_t i = 0; i < channels.size(); ++i)
        if (channels[i].gpio == gpio)
            return i;
    return std::nullopt;
}

Board sysfs_board()
{
    Board board{"sysfs", "the simulated sysfs GPIO board", {}};
    int number = 1;
    for (const int gpio : sysfs_relay)
        board.channels.push_back({number++, gpio, std::nullopt});
    return board;
}

Board bcm2835_board()
{
    Board board{"bcm2835", "the simulated bcm2835 GPIO block", {}, 500'000};
    constexpr int pins[] = {29, 31, 33, 36, 35, 38, 40, 37}; // on the header
    // Relay and header pin are paired by position, so `pins` must keep the order and length of
    // bcm2835_relay; the first relay becomes channel 1 on pin 29.
    for (std::size_t i = 0; i < bcm2835_relay.size(); ++i)
        board.channels.push_back({static_cast<int>(i) + 1, static_cast<int>(bcm2835_relay[i]), pins[i]});
    return board;
}

Board raspi_board(std::string_view machine)
{
    Board board = bcm2835_board();
    board.kind = machine;
    const std::string model(machine.substr(std::string_view("raspi").size()));
    board.description =
        "the emulated Raspberry Pi " + (model == "0" ? std::string("Zero") : std::string(1, model.front()) + "B");
    board.step_us = 1'000'000; // relay_chardev's step: it runs there too
    return board;
}

std::optional<Board> board_named(std::string_view kind)
{
    if (kind == "sysfs")
        return sysfs_board();
    if (kind == "bcm2835")
        return bcm2835_board();
    if (kind == "raspi0" || kind == "raspi2b" || kind == "raspi3b" || kind == "raspi4b")
        return raspi_board(kind);
    return std::nullopt;
}

Board board_for_program(std::string_view program)
{
    // Only the file name decides, not its directories: "/opt/bcm2835/relay" gets the sysfs board.
    const std::string name = std::filesystem::path(program).filename().string();
    return name.find("bcm2835") != std::string::npos ? bcm2835_board() : sysfs_board();
}

std::string wire_name(const Channel &channel)
{
    return "ch" + std::to_string(channel.number) + "_gpio" + std::to_string(channel.gpio);
}

std::string pin_text(const Channel &channel) { return channel.header_pin ? std::to_string(*channel.header_pin) : "-"; }

} // namespace sim::viewer
