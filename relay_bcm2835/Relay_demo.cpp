// SPDX-License-Identifier: GPL-3.0-or-later
// relay_bcm2835: chases eight relay lines on a Raspberry Pi's GPIO block
// through the bcm2835 library, 500 ms a step, until a signal ends it.
#include <bcm2835.h>

#include <array>
#include <cstdint>
#include <cstdio>

namespace {

// Chip GPIO numbers on the J8 header: pins 29, 31, 33, 36, 35, 38, 40, 37.
constexpr std::array<std::uint8_t, 8> relay_pins = {5, 6, 13, 16, 19, 20, 21, 26};

} // namespace

int main(int argc, char *argv[])
{
    (void)argc;
    (void)argv;
    // Only a signal ends a successful run, so a block-buffered start line
    // would never reach a pipe, a file or a service journal.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (bcm2835_init() == 0) {
        std::puts("bcm2835 init failed !\r");
        return 1;
    }
    std::puts("bcm2835 init success\r");
    for (std::uint8_t i = 0; i <= 7; ++i) {
        bcm2835_gpio_fsel(relay_pins[i], BCM2835_GPIO_FSEL_OUTP);
        bcm2835_gpio_write(relay_pins[i], 1);
    }
    for (;;) {
        for (std::uint8_t i = 0; i <= 7; ++i) {
            bcm2835_gpio_write(relay_pins[i], 0);
            bcm2835_delay(500);
        }
        for (std::uint8_t i = 0; i <= 7; ++i) {
            bcm2835_gpio_write(relay_pins[i], 1);
            bcm2835_delay(500);
        }
    }
}
