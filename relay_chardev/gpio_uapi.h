// SPDX-License-Identifier: GPL-3.0-or-later
// The kernel's side: the system calls on /dev and the GPIO chips, as they
// are and nothing else, so that all the deciding is done by code that the
// unit tests run against a stand-in of these.
#pragma once

#include <linux/gpio.h>

#include <array>
#include <cstddef>
#include <string_view>

// More chips than any board has; the rest would go unsearched.
inline constexpr std::size_t MaxChips = 256;

struct ChipNumbers {
    std::array<unsigned, MaxChips> numbers{};
    std::size_t count = 0;
};

// What to do with a name found in /dev: the deciding stays with the caller.
using NoteEntry = void (*)(std::string_view name, ChipNumbers &found);

// Each name in /dev through `note`.
void scan_dev(NoteEntry note, ChipNumbers &found);
bool device_exists(const char *path);

// As open, ioctl and close: -1 (or <0) with errno set on failure.
int open_device(const char *path);
int get_chip_info(int chip, gpiochip_info &info);
int get_line_info(int chip, gpio_v2_line_info &info);
int get_line(int chip, gpio_v2_line_request &request);
int set_line_config(int request, gpio_v2_line_config &config);
int set_line_values(int request, gpio_v2_line_values &values);
void close_device(int fd);
