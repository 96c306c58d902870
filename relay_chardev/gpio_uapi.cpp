// SPDX-License-Identifier: GPL-3.0-or-later
#include "gpio_uapi.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

// Walks the directory once and passes each name on in whatever order readdir yields it, so sorting
// is left to the caller. If /dev cannot be opened, `found` stays as it was, which a caller sees as
// no chips.
void scan_dev(NoteEntry note, ChipNumbers &found)
{
    DIR *dev = opendir("/dev");
    if (!dev)
        return;
    // The name lies in readdir's own buffer, so `note` must take what it needs before returning.
    while (const dirent *entry = readdir(dev))
        note(entry->d_name, found);
    closedir(dev);
}

bool device_exists(const char *path) { return access(path, F_OK) == 0; }

int open_device(const char *path) { return open(path, O_RDWR | O_CLOEXEC); }

int get_chip_info(int chip, gpiochip_info &info) { return ioctl(chip, GPIO_GET_CHIPINFO_IOCTL, &info); }

int get_line_info(int chip, gpio_v2_line_info &info) { return ioctl(chip, GPIO_V2_GET_LINEINFO_IOCTL, &info); }

int get_line(int chip, gpio_v2_line_request &request) { return ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &request); }

int set_line_config(int request, gpio_v2_line_config &config)
{
    return ioctl(request, GPIO_V2_LINE_SET_CONFIG_IOCTL, &config);
}

int set_line_values(int request, gpio_v2_line_values &values)
{
    return ioctl(request, GPIO_V2_LINE_SET_VALUES_IOCTL, &values);
}

void close_device(int fd) { close(fd); }
