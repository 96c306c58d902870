// SPDX-License-Identifier: GPL-3.0-or-later
// A stand-in for the calls of gpio_uapi.h: chips as a table, and every
// request, configuration and write the program hands the kernel kept as it
// came, for the unit tests to compare.
#pragma once

#include <linux/gpio.h>

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace fakekernel {

struct FakeLine {
    std::string name;
    std::string consumer; // someone else's: the line is busy
    bool used = false;    // busy with no consumer's name, as the kernel's own
};

struct FakeChip {
    unsigned number = 0; // /dev/gpiochipN
    std::string label;
    std::vector<FakeLine> lines;
};

// Lines named by `prefix` and their offset: GPIO0, GPIO1, ...
std::vector<FakeLine> numbered_lines(const std::string &prefix, std::size_t count);

struct Requested {
    std::size_t chip; // index into Kernel::chips
    gpio_v2_line_request request;
};
struct Configured {
    std::size_t chip;
    gpio_v2_line_config config;
};
struct Written {
    std::size_t chip;
    gpio_v2_line_values values;
};

struct Kernel {
    std::vector<FakeChip> chips;
    std::vector<Requested> requests;
    std::vector<Configured> configs;
    std::vector<Written> writes;
    std::optional<int> config_error;                                      // errno of every set-config
    std::size_t writes_allowed = std::numeric_limits<std::size_t>::max(); // then EIO
    std::size_t open_fds = 0;
};

// The kernel the calls see, made empty again.
Kernel &reset();
Kernel &kernel();

} // namespace fakekernel
