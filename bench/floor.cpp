// SPDX-License-Identifier: GPL-3.0-or-later
// floor: the least a sysfs chaser can do. Each step makes only the system
// calls a relay_sysfs step needs (its console line, open, write and close of
// the line's value file, one interruptible one-second pause) and nothing
// else, so the bench can state the programs' figures as multiples of this
// one's, measured at the same time on the same machine.
//
// SIGINT stays blocked throughout: sigtimedwait takes it in the pause, and
// one that comes during a step's work ends the next pause at once, so no
// handler, flag or mask change is needed per step.
#include <array>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr std::array<const char *, 8> numbers = {"149", "200", "38", "51", "76", "77", "78", "12"};
constexpr std::array<const char *, 8> directions = {
    "/sys/class/gpio/gpio149/direction", "/sys/class/gpio/gpio200/direction", "/sys/class/gpio/gpio38/direction",
    "/sys/class/gpio/gpio51/direction",  "/sys/class/gpio/gpio76/direction",  "/sys/class/gpio/gpio77/direction",
    "/sys/class/gpio/gpio78/direction",  "/sys/class/gpio/gpio12/direction"};
constexpr std::array<const char *, 8> values = {"/sys/class/gpio/gpio149/value", "/sys/class/gpio/gpio200/value",
                                                "/sys/class/gpio/gpio38/value",  "/sys/class/gpio/gpio51/value",
                                                "/sys/class/gpio/gpio76/value",  "/sys/class/gpio/gpio77/value",
                                                "/sys/class/gpio/gpio78/value",  "/sys/class/gpio/gpio12/value"};
constexpr std::array<std::array<const char *, 8>, 2> lines = {{
    {"Write 149 = 0\r\n", "Write 200 = 0\r\n", "Write 38 = 0\r\n", "Write 51 = 0\r\n", "Write 76 = 0\r\n",
     "Write 77 = 0\r\n", "Write 78 = 0\r\n", "Write 12 = 0\r\n"},
    {"Write 149 = 1\r\n", "Write 200 = 1\r\n", "Write 38 = 1\r\n", "Write 51 = 1\r\n", "Write 76 = 1\r\n",
     "Write 77 = 1\r\n", "Write 78 = 1\r\n", "Write 12 = 1\r\n"},
}};
constexpr std::array<const char *, 2> levels = {"0", "1"};

// Results go unexamined, as relay_sysfs leaves them.
bool put(int fd, const char *text) { return write(fd, text, std::strlen(text)) >= 0; }

void put_file(const char *path, const char *text)
{
    const int fd = open(path, O_WRONLY);
    if (fd < 0)
        return;
    put(fd, text);
    close(fd);
}

[[noreturn]] void clean_up()
{
    put(1, "\r\nHandler:exit...\r\n");
    for (const char *number : numbers)
        put_file("/sys/class/gpio/unexport", number);
    _exit(0);
}

} // namespace

int main()
{
    sigset_t sigint;
    sigemptyset(&sigint);
    sigaddset(&sigint, SIGINT);
    sigprocmask(SIG_BLOCK, &sigint, nullptr);
    put(1, "GPIO config\r\n");
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        put_file("/sys/class/gpio/export", numbers[i]);
        put_file(directions[i], "out");
        put_file(values[i], "1");
    }
    const timespec one_second = {1, 0};
    for (;;)
        for (std::size_t level = 0; level < levels.size(); ++level)
            for (std::size_t i = 0; i < values.size(); ++i) {
                put(1, lines[level][i]);
                put_file(values[i], levels[level]);
                if (sigtimedwait(&sigint, nullptr, &one_second) == SIGINT)
                    clean_up();
            }
}
