// SPDX-License-Identifier: GPL-3.0-or-later
#include "sysfs_gpio.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

// A refused export or unexport still counts as done when the line ends up in
// the wanted state (already exported, already released). The line's directory
// tells, without opening anything.
bool line_exported(int Pin)
{
    char path[60];
    std::snprintf(path, sizeof path, "/sys/class/gpio/gpio%d", Pin);
    return access(path, F_OK) == 0;
}

// Room for the decimal text of any 32-bit number: current kernels number
// lines from 512 upward, so a cut number would name another line.
constexpr int number_chars = 12;

enum class Sent { not_opened, refused, done };

Sent write_pin_number(const char *control, int Pin)
{
    const int fd = open(control, O_WRONLY);
    if (fd < 0)
        return Sent::not_opened;
    char buffer[number_chars];
    const int len = std::snprintf(buffer, sizeof buffer, "%d", Pin);
    const ssize_t written = write(fd, buffer, static_cast<size_t>(len));
    close(fd);
    return written < 0 ? Sent::refused : Sent::done;
}

} // namespace

int SYSFS_GPIO_Export(int Pin)
{
    const Sent sent = write_pin_number("/sys/class/gpio/export", Pin);
    if (sent == Sent::not_opened)
        return -1;
    return sent == Sent::done || line_exported(Pin) ? 0 : -1;
}

int SYSFS_GPIO_Unexport(int Pin)
{
    const Sent sent = write_pin_number("/sys/class/gpio/unexport", Pin);
    if (sent == Sent::not_opened)
        return -1;
    return sent == Sent::done || !line_exported(Pin) ? 0 : -1;
}

int SYSFS_GPIO_Direction(int Pin, int Dir)
{
    static constexpr char dir_str[] = "in\0out";
    char path[60];
    std::snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/direction", Pin);
    const int fd = open(path, O_WRONLY);
    if (fd < 0)
        return -1;
    const ssize_t written = Dir == 0 ? write(fd, &dir_str[0], 2) : write(fd, &dir_str[3], 3);
    close(fd);
    return written < 0 ? -1 : 0;
}

int SYSFS_GPIO_Read(int Pin)
{
    char path[60];
    std::snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/value", Pin);
    const int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    char value_str[3];
    const ssize_t got = read(fd, value_str, sizeof value_str);
    close(fd);
    if (got < 0)
        return -1;
    // The bytes read carry no terminator: parse a bounded copy.
    char text[sizeof value_str + 1] = {};
    std::memcpy(text, value_str, static_cast<size_t>(got));
    return static_cast<int>(std::strtol(text, nullptr, 10));
}

int SYSFS_GPIO_Write(int Pin, int value)
{
    static constexpr char s_values_str[] = "01";
    char path[60];
    std::snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/value", Pin);
    const int fd = open(path, O_WRONLY);
    if (fd < 0)
        return -1;
    const ssize_t written = write(fd, &s_values_str[value == 0 ? 0 : 1], 1);
    close(fd);
    return written < 0 ? -1 : 0;
}
