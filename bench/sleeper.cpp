// SPDX-License-Identifier: GPL-3.0-or-later
// sleeper: sleeps one second at a time and does nothing else, so that the
// bench can tell what a bare one-second wake-up costs on this machine.
#include <time.h>

int main()
{
    const timespec one_second = {1, 0};
    for (;;)
        clock_nanosleep(CLOCK_MONOTONIC, 0, &one_second, nullptr);
}
