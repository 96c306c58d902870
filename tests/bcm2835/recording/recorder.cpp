// SPDX-License-Identifier: GPL-3.0-or-later
// Records every call of the program into the file $BCM2835_RECORD, one line
// each ("init", "fsel 5 1", "write 5 0", "delay 500"). bcm2835_init returns
// $BCM2835_RECORD_INIT (default 1); after $BCM2835_RECORD_DELAYS delays the
// process ends with status 42, since the real program never ends by itself.
#include "bcm2835.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int stopped_status = 42;

void record(const std::string &line)
{
    static const int fd = [] {
        const char *path = std::getenv("BCM2835_RECORD");
        return path ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
    }();
    const std::string text = line + '\n';
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        _exit(99);
}

long number(const char *name, long fallback)
{
    const char *text = std::getenv(name);
    return text ? std::strtol(text, nullptr, 10) : fallback;
}

} // namespace

extern "C" int bcm2835_init(void)
{
    record("init");
    return static_cast<int>(number("BCM2835_RECORD_INIT", 1));
}

extern "C" void bcm2835_gpio_fsel(uint8_t pin, uint8_t mode)
{
    record("fsel " + std::to_string(pin) + ' ' + std::to_string(mode));
}

extern "C" void bcm2835_gpio_write(uint8_t pin, uint8_t on)
{
    record("write " + std::to_string(pin) + ' ' + std::to_string(on));
}

extern "C" void bcm2835_delay(unsigned int millis)
{
    static long delays = 0;
    record("delay " + std::to_string(millis));
    if (++delays >= number("BCM2835_RECORD_DELAYS", 1)) {
        std::fflush(stdout);
        _exit(stopped_status);
    }
}
