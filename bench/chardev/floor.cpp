// SPDX-License-Identifier: GPL-3.0-or-later
// The least a chaser on the character device can do, as a floor for
// relay_chardev's figures: one request, then a set-values ioctl and an
// absolute clock_nanosleep a step; no console, no signal handling (SIGINT
// takes its default action). With --announce it prints a line before each
// write, as relay_chardev does, so that both are paced from the same kind
// of line.
//   chardev_floor [--announce] CHIP STEP_MS OFFSET...
#include <linux/gpio.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
    const bool announce = argc > 1 && std::strcmp(argv[1], "--announce") == 0;
    const int at = announce ? 2 : 1; // CHIP
    const int count = argc - at - 2;
    if (count < 1 || count > GPIO_V2_LINES_MAX) {
        std::fprintf(stderr, "usage: %s [--announce] CHIP STEP_MS OFFSET...\n", argv[0]);
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int chip = open(argv[at], O_RDWR | O_CLOEXEC);
    const long step_ms = std::strtol(argv[at + 1], nullptr, 10);
    gpio_v2_line_request request{};
    request.num_lines = static_cast<std::uint32_t>(count);
    for (std::uint32_t i = 0; i < request.num_lines; ++i)
        request.offsets[i] = static_cast<std::uint32_t>(std::strtoul(argv[at + 2 + static_cast<int>(i)], nullptr, 10));
    std::snprintf(request.consumer, sizeof request.consumer, "floor");
    request.config.flags = GPIO_V2_LINE_FLAG_OUTPUT;
    request.config.num_attrs = 1;
    request.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
    request.config.attrs[0].attr.values = ~std::uint64_t{0};
    request.config.attrs[0].mask = ~std::uint64_t{0};
    if (chip < 0 || ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &request) < 0) {
        std::perror(argv[at]);
        return 1;
    }
    std::puts("ready");
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    for (std::uint64_t k = 0;; ++k) {
        const std::uint32_t line = static_cast<std::uint32_t>(k % request.num_lines);
        const bool high = (k / request.num_lines) % 2 == 1;
        if (announce)
            std::printf("Write %u = %d\r\n", line, high ? 1 : 0);
        gpio_v2_line_values values{high ? std::uint64_t{1} << line : 0, std::uint64_t{1} << line};
        ioctl(request.fd, GPIO_V2_LINE_SET_VALUES_IOCTL, &values);
        deadline.tv_nsec += step_ms * 1'000'000;
        while (deadline.tv_nsec >= 1'000'000'000) {
            deadline.tv_nsec -= 1'000'000'000;
            ++deadline.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
    }
}
