// SPDX-License-Identifier: GPL-3.0-or-later
// Test-only bcm2835.h: the four operations that relay_bcm2835 calls, as the
// library documents them, implemented by recorder.cpp instead of the library.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { BCM2835_GPIO_FSEL_OUTP = 1 };

int bcm2835_init(void);
void bcm2835_gpio_fsel(uint8_t pin, uint8_t mode);
void bcm2835_gpio_write(uint8_t pin, uint8_t on);
void bcm2835_delay(unsigned int millis);

#ifdef __cplusplus
}
#endif
