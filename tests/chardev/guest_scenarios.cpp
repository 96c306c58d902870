// SPDX-License-Identifier: GPL-3.0-or-later
// relay_chardev against a real kernel's GPIO character device: run inside
// a guest (tests/kernel's qemu tier, memgpio.ko at /memgpio.ko) as
//   chardev_scenarios [--memgpio] SCENARIO
// It starts /bin/relay_chardev, watches the lines through the kernel's own
// accounts of them (line info of the uAPI, the levels in debugfs, a request
// of its own once relay_chardev is gone) and prints "ok ..." or
// "FAIL ..." a check; the exit status is 1 if anything failed. With
// --memgpio it first loads the chip module the way the scenario wants it;
// without, the scenario takes the board's own chips: defaults, busy and
// sigkill find the Pi's lines by name on any board (an emulated Pi);
// lines and errors name memgpio's chips.
#include "child_process.h"
#include "eventually.h"
#include "posix.h"

#include <linux/gpio.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::ChildOptions;

constexpr const char *Relay = "/bin/relay_chardev";
constexpr auto Patience = 20s; // a TCG guest on a busy host
// How far the chase may drift from its schedule (see check_pacing).
constexpr double DriftLimitMs = 3.0;

int failures = 0;

bool check(bool ok, const std::string &what)
{
    std::printf("%s %s\n", ok ? "ok" : "FAIL", what.c_str());
    if (!ok)
        ++failures;
    return ok;
}

struct Target {
    std::string chip; // gpiochipN
    unsigned offset = 0;
    std::string display; // as relay_chardev announces it
};

std::string where(const Target &t) { return t.chip + ":" + std::to_string(t.offset); }

// --- the kernel's accounts ------------------------------------------------

using Fd = sim::UniqueFd;

std::vector<std::string> chips()
{
    std::vector<std::string> found;
    if (DIR *dev = opendir("/dev")) {
        while (const dirent *entry = readdir(dev))
            if (std::string_view(entry->d_name).starts_with("gpiochip"))
                found.emplace_back(entry->d_name);
        closedir(dev);
    }
    return found;
}

std::optional<gpiochip_info> chip_info(const std::string &chip)
{
    const Fd fd(open(("/dev/" + chip).c_str(), O_RDWR | O_CLOEXEC));
    gpiochip_info info{};
    if (fd.get() < 0 || ioctl(fd.get(), GPIO_GET_CHIPINFO_IOCTL, &info) < 0)
        return std::nullopt;
    return info;
}

std::string chip_labelled(const std::string &label)
{
    for (const std::string &chip : chips())
        if (const auto info = chip_info(chip); info && label == info->label)
            return chip;
    return "(no chip labelled " + label + ")";
}

struct LineState {
    bool used = false;
    bool output = false;
    std::string consumer;
};

std::optional<LineState> line_state(const std::string &chip, unsigned offset)
{
    const Fd fd(open(("/dev/" + chip).c_str(), O_RDWR | O_CLOEXEC));
    gpio_v2_line_info info{};
    info.offset = offset;
    if (fd.get() < 0 || ioctl(fd.get(), GPIO_V2_GET_LINEINFO_IOCTL, &info) < 0)
        return std::nullopt;
    return LineState{(info.flags & GPIO_V2_LINE_FLAG_USED) != 0, (info.flags & GPIO_V2_LINE_FLAG_OUTPUT) != 0,
                     info.consumer};
}

// Every line that anyone holds, on every chip.
std::vector<std::string> held_lines()
{
    std::vector<std::string> held;
    for (const std::string &chip : chips()) {
        const auto info = chip_info(chip);
        for (unsigned offset = 0; info && offset < info->lines; ++offset)
            if (const auto state = line_state(chip, offset); state && state->used)
                held.push_back(chip + ":" + std::to_string(offset) + " by " + state->consumer);
    }
    return held;
}

std::string joined(const std::vector<std::string> &items)
{
    std::string text;
    for (const std::string &item : items)
        text += (text.empty() ? "" : ", ") + item;
    return text.empty() ? "none" : text;
}

// The decimal number at `at` in `text`, if one starts there.
std::optional<unsigned> number_at(std::string_view text, std::size_t at)
{
    unsigned value = 0;
    const char *begin = text.data() + std::min(at, text.size());
    const auto [end, error] = std::from_chars(begin, text.data() + text.size(), value);
    if (error != std::errc{} || end == begin)
        return std::nullopt;
    return value;
}

// debugfs shows the level of every requested line, whoever holds it.
struct Shown {
    bool output = false;
    int level = -1;
    std::string consumer;
};

std::map<std::string, Shown> debugfs_lines()
{
    std::map<std::string, Shown> shown;
    std::ifstream in("/sys/kernel/debug/gpio");
    std::string chip;
    unsigned first = 0;
    for (std::string line; std::getline(in, line);) {
        // "gpiochip1: GPIOs 16-31, ...", then " gpio-16 (...|consumer) out hi"
        const std::string_view text(line);
        if (const std::size_t colon = text.find(": GPIOs "); colon != std::string_view::npos) {
            if (const auto range = number_at(text, colon + 8)) {
                chip = line.substr(0, colon);
                first = *range;
            }
            continue;
        }
        const std::size_t start = text.find_first_not_of(' ');
        if (start == std::string_view::npos || !text.substr(start).starts_with("gpio-"))
            continue;
        const auto number = number_at(text, start + 5);
        if (!number)
            continue;
        const unsigned gpio = *number;
        const std::size_t bar = line.find('|');
        const std::size_t close = line.find(')', bar);
        if (bar == std::string::npos || close == std::string::npos)
            continue;
        Shown s;
        s.consumer = line.substr(bar + 1, close - bar - 1);
        s.consumer.erase(s.consumer.find_last_not_of(' ') + 1);
        const std::string rest = line.substr(close + 1);
        s.output = rest.find("out") != std::string::npos;
        s.level = rest.find(" hi") != std::string::npos ? 1 : rest.find(" lo") != std::string::npos ? 0 : -1;
        shown[chip + ":" + std::to_string(gpio - first)] = s;
    }
    return shown;
}

// The levels as the chip holds them, through a request of our own that
// leaves direction and level as they are.
std::optional<std::vector<int>> levels_now(const std::vector<Target> &targets)
{
    std::vector<int> levels;
    for (const Target &t : targets) {
        const Fd chip(open(("/dev/" + t.chip).c_str(), O_RDWR | O_CLOEXEC));
        gpio_v2_line_request request{};
        request.offsets[0] = t.offset;
        request.num_lines = 1;
        std::snprintf(request.consumer, sizeof request.consumer, "probe");
        if (chip.get() < 0 || ioctl(chip.get(), GPIO_V2_GET_LINE_IOCTL, &request) < 0)
            return std::nullopt;
        const Fd line(request.fd);
        gpio_v2_line_values values{0, 1};
        if (ioctl(line.get(), GPIO_V2_LINE_GET_VALUES_IOCTL, &values) < 0)
            return std::nullopt;
        levels.push_back(static_cast<int>(values.bits & 1));
    }
    return levels;
}

// --- running things ---------------------------------------------------------

int run_to_end(const std::vector<std::string> &argv, std::string *err = nullptr)
{
    ChildOptions options;
    options.argv = argv;
    Child child(options);
    const auto status = child.wait(Patience);
    if (err)
        *err = child.stderr_text();
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// memgpio afresh with these parameters (the guest loaded the defaults).
bool load_memgpio(const std::vector<std::string> &parameters)
{
    run_to_end({"/bin/rmmod", "memgpio"});
    std::vector<std::string> argv = {"/bin/insmod", "/memgpio.ko"};
    argv.insert(argv.end(), parameters.begin(), parameters.end());
    std::string err;
    return check(run_to_end(argv, &err) == 0, "insmod memgpio " + joined(parameters) + " " + err);
}

std::string pi_names(unsigned count)
{
    std::string names = "names=";
    for (unsigned i = 0; i < count; ++i)
        names += (i ? "," : "") + std::string("GPIO") + std::to_string(i);
    return names;
}

// Pi names on two 16-line chips: the relay board's lines span both.
std::vector<std::string> two_banks() { return {"ngpio=16", "chips=2", pi_names(32)}; }

// Where the kernel has a line of this name: the same look-up on memgpio
// and on a board's own chips.
Target named(const std::string &name)
{
    for (const std::string &chip : chips()) {
        const Fd fd(open(("/dev/" + chip).c_str(), O_RDWR | O_CLOEXEC));
        gpiochip_info info{};
        if (fd.get() < 0 || ioctl(fd.get(), GPIO_GET_CHIPINFO_IOCTL, &info) < 0)
            continue;
        for (unsigned offset = 0; offset < info.lines; ++offset) {
            gpio_v2_line_info line{};
            line.offset = offset;
            if (ioctl(fd.get(), GPIO_V2_GET_LINEINFO_IOCTL, &line) == 0 && name == line.name)
                return {chip, offset, name};
        }
    }
    return {"(no line " + name + ")", 0, name};
}

std::vector<Target> default_targets()
{
    std::vector<Target> targets;
    for (const unsigned gpio : {5u, 6u, 13u, 16u, 19u, 20u, 21u, 26u})
        targets.push_back(named("GPIO" + std::to_string(gpio)));
    return targets;
}

Child start(const std::vector<std::string> &args)
{
    ChildOptions options;
    options.argv = {Relay};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    return Child(options);
}

// After `writes` writes of the chase, from all high.
int expected_level(std::size_t line, std::size_t writes, std::size_t count)
{
    if (writes == 0)
        return 1;
    const std::size_t last = writes - 1; // the last write done
    const std::size_t cycle_pos = last % (2 * count);
    // Writes of this half-cycle so far reached lines 0..cycle_pos % count.
    const int half_level = cycle_pos < count ? 0 : 1;
    if (line <= cycle_pos % count)
        return half_level;
    return 1 - half_level;
}

std::size_t announcements(const std::string &out)
{
    std::size_t n = 0;
    for (std::size_t at = out.find("\r\nWrite "); at != std::string::npos; at = out.find("\r\nWrite ", at + 1))
        ++n;
    return n;
}

// When each announcement ended, by the reader's time stamps (microseconds):
// the chunk that brought the byte before each offset in `ends`.
std::vector<std::int64_t> arrivals(const std::vector<testsupport::Chunk> &chunks, const std::vector<std::size_t> &ends)
{
    std::vector<std::int64_t> times;
    std::size_t read = 0;
    auto chunk = chunks.begin();
    for (const std::size_t end : ends) {
        while (chunk != chunks.end() && read + chunk->bytes.size() < end)
            read += (chunk++)->bytes.size();
        times.push_back(chunk != chunks.end() ? chunk->time_us : -1);
    }
    return times;
}

// The announcements keep an anchored schedule of whole steps: how late each
// one is against the first plus k steps must not grow. The stamps are the
// reader thread's, in the guest, on the guest's clock, which runs on while
// the host leaves the guest waiting: a wake-up is late, never early, and
// the first announcement is the origin, so lateness may read negative. The
// least lateness of the first and of the last quarter are compared; in a
// quarter of PacingWindow announcements or more one wake-up comes on time
// however busy the host, while a schedule that adds each wake-up's latency,
// or a step a few per cent long, drifts by the steps between the quarters.
// Shorter runs are too few to tell drift from a busy host.
constexpr std::size_t PacingWindow = 24;

void check_pacing(const std::vector<std::int64_t> &times, unsigned step_ms)
{
    const std::size_t n = times.size();
    const std::size_t quarter = n / 4;
    if (quarter < PacingWindow) {
        std::printf("note pacing not judged over %zu steps\n", n ? n - 1 : 0);
        return;
    }
    if (!check(std::find(times.begin(), times.end(), -1) == times.end(),
               "pacing: " + std::to_string(n) + " announcements timed"))
        return;
    std::vector<double> late_ms;
    for (std::size_t k = 0; k < n; ++k)
        late_ms.push_back(static_cast<double>(times[k] - times[0] - static_cast<std::int64_t>(k) * step_ms * 1000) /
                          1000.0);
    const double first = *std::min_element(late_ms.begin() + 1, late_ms.begin() + 1 + static_cast<long>(quarter));
    const double last = *std::min_element(late_ms.end() - static_cast<long>(quarter), late_ms.end());
    const double drift = last - first;
    const auto [low, high] = std::minmax_element(late_ms.begin(), late_ms.end());
    char figures[200];
    std::snprintf(figures, sizeof figures,
                  "%zu steps of %u ms: drift %.2f ms from steps 1 to %zu to the last %zu (at most %.1f); "
                  "lateness %.2f to %.2f ms",
                  n - 1, step_ms, drift, quarter, quarter, DriftLimitMs, *low, *high);
    check(drift >= -DriftLimitMs && drift <= DriftLimitMs, std::string("pacing: ") + figures);
}

// Announcements only, no look at the lines between them, so that steps
// shorter than the kernel's accounts take to read can be timed: many steps
// in little time for check_pacing.
void watch_pacing(const std::vector<Target> &targets, unsigned step_ms, std::size_t steps)
{
    Child child = start({"--step-ms", std::to_string(step_ms)});
    auto at = child.wait_for_stdout("GPIO config\r\n", Patience);
    std::vector<std::size_t> ends;
    for (std::size_t k = 0; at && k < steps; ++k) {
        const Target &t = targets[k % targets.size()];
        const int level = (k / targets.size()) % 2 == 0 ? 0 : 1;
        at = child.wait_for_stdout("Write " + t.display + " = " + std::to_string(level) + "\r\n", Patience, *at);
        if (at)
            ends.push_back(*at);
    }
    child.signal(SIGINT);
    const auto status = child.wait(Patience);
    if (check(ends.size() == steps && status && testsupport::exited_with(*status, 0),
              "pacing: " + std::to_string(ends.size()) + " of " + std::to_string(steps) + " announcements at " +
                  std::to_string(step_ms) + " ms, then SIGINT, status 0"))
        check_pacing(arrivals(child.stdout_chunks(), ends), step_ms);
}

// Watches `steps` announcements; at each, every line must show the levels
// of the writes before it, or of a few more where the watcher fell behind,
// held by relay_chardev as outputs. Returns the offset after the last
// announcement, or nothing.
std::optional<std::size_t> watch_chase(Child &child, const std::vector<Target> &targets, unsigned step_ms,
                                       std::size_t steps)
{
    const auto config = child.wait_for_stdout("GPIO config\r\n", Patience);
    if (!check(config.has_value(),
               "GPIO config printed; stdout: " + child.stdout_text() + " stderr: " + child.stderr_text()))
        return std::nullopt;
    check(child.stdout_text().starts_with("GPIO config\r\n"), "nothing before GPIO config");
    std::size_t at = *config;
    std::vector<std::size_t> ends;
    bool levels_ok = true;
    bool holder_ok = true;
    std::string trouble;
    for (std::size_t k = 0; k < steps; ++k) {
        const std::size_t line = k % targets.size();
        const int level = (k / targets.size()) % 2 == 0 ? 0 : 1;
        const std::string announcement = "Write " + targets[line].display + " = " + std::to_string(level) + "\r\n";
        const auto next = child.wait_for_stdout(announcement, Patience, at);
        if (!check(next.has_value() && *next == at + announcement.size(),
                   "announcement " + std::to_string(k) + " is " + announcement.substr(0, announcement.size() - 2)))
            return std::nullopt;
        at = *next;
        ends.push_back(at);
        const auto shown = debugfs_lines();
        const auto level_after = [&](std::size_t i, std::size_t writes) {
            const auto found = shown.find(where(targets[i]));
            return found != shown.end() && found->second.level == expected_level(i, writes, targets.size());
        };
        // A watcher held back past the next announcements reads a later
        // state: the writes done lie between k and the number announced.
        const std::size_t announced = announcements(child.stdout_text());
        bool state_ok = false;
        for (std::size_t writes = k; !state_ok && writes <= std::max(announced, k + 1); ++writes) {
            state_ok = true;
            for (std::size_t i = 0; i < targets.size(); ++i)
                state_ok = state_ok && level_after(i, writes);
        }
        for (std::size_t i = 0; i < targets.size(); ++i) {
            const auto found = shown.find(where(targets[i]));
            if (found == shown.end() || found->second.consumer != "relay_chardev" || !found->second.output) {
                holder_ok = false;
                trouble += " step " + std::to_string(k) + ": " + where(targets[i]) + " not an output of relay_chardev;";
            } else if (!state_ok && !level_after(i, k)) {
                trouble += " step " + std::to_string(k) + " (" + std::to_string(announced) +
                           " announced): " + where(targets[i]) + " at " + std::to_string(found->second.level) +
                           ", not " + std::to_string(expected_level(i, k, targets.size())) + ";";
            }
        }
        levels_ok = levels_ok && state_ok;
    }
    check(holder_ok, "every line held by relay_chardev as an output throughout" + trouble);
    check(levels_ok, "levels follow the chase" + trouble);
    check_pacing(arrivals(child.stdout_chunks(), ends), step_ms);
    return at;
}

// A stop signal in the middle of a pause: the farewell, status 0, nothing
// held afterwards, and every line left at the level it had.
void stop_and_check(Child &child, const std::vector<Target> &targets, int signo, unsigned step_ms)
{
    // Deliberate: half a step on, the program is in its pause. Stopped
    // for the look, so that a slow look is not taken over by a write; the
    // signal waits for the continue.
    std::this_thread::sleep_for(std::chrono::milliseconds(step_ms / 2));
    child.signal(SIGSTOP);
    const auto shown = debugfs_lines();
    std::vector<int> before;
    for (const Target &t : targets)
        before.push_back(shown.count(where(t)) ? shown.at(where(t)).level : -1);
    child.signal(signo);
    child.signal(SIGCONT);
    const auto status = child.wait(Patience);
    const std::string name = signo == SIGINT ? "SIGINT" : "SIGTERM";
    check(status && testsupport::exited_with(*status, 0), name + ": exit status 0");
    const std::string out = child.stdout_text();
    constexpr std::string_view farewell = "\r\n\r\nHandler:exit...\r\n";
    check(out.ends_with(farewell) && out.rfind("\r\nWrite ", out.size() - farewell.size()) ==
                                         out.rfind("\r\n", out.size() - farewell.size() - 1),
          name + ": the farewell line right after the last announcement");
    check(child.stderr_text().empty(), name + ": nothing on stderr: " + child.stderr_text());
    check(held_lines().empty(), name + ": nothing left requested: " + joined(held_lines()));
    const auto after = levels_now(targets);
    check(after && *after == before, name + ": every line left at its level");
}

// --- scenarios --------------------------------------------------------------

// The defaults: the Pi's names, found on two banks; a cycle and a bit;
// SIGINT in a pause.
void defaults(bool memgpio)
{
    if (memgpio && !load_memgpio(two_banks()))
        return;
    const std::vector<Target> targets = default_targets();
    Child child = start({"--step-ms", "200"});
    if (watch_chase(child, targets, 200, 2 * targets.size() + 3))
        stop_and_check(child, targets, SIGINT, 200);
    watch_pacing(targets, 20, 12 * targets.size() + 1);
}

// --lines in every form, spanning chips, with SIGTERM; then --quiet.
void lines(bool memgpio)
{
    if (memgpio && !load_memgpio({"ngpio=16", "chips=2", "names=,,,,,,,,,RELAY4"}))
        return;
    const std::string bank0 = chip_labelled("memgpio");
    const std::string bank1 = chip_labelled("memgpio1");
    const std::vector<Target> targets = {
        {bank1, 3, bank1 + ":3"}, {bank0, 7, bank0 + ":7"}, {bank0, 2, bank0 + ":2"}, {bank0, 9, "RELAY4"}};
    {
        Child child = start({"--step-ms=150", "--lines", "memgpio1:3,/dev/" + bank0 + ":7," + bank0 + ":2,RELAY4"});
        if (watch_chase(child, targets, 150, 2 * targets.size() + 1))
            stop_and_check(child, targets, SIGTERM, 150);
    }
    {
        Child child = start({"--quiet", "--step-ms", "100", "--lines", "RELAY4"});
        check(child.wait_for_stdout("GPIO config\r\n", Patience).has_value(), "--quiet: GPIO config");
        // Two writes seen on the chip (low, then high again), so that
        // announcements, had there been any, were printed before the stop.
        const auto level_is = [&](int level) {
            return testsupport::eventually(
                [&] {
                    const auto shown = debugfs_lines();
                    const auto found = shown.find(bank0 + ":9");
                    return found != shown.end() && found->second.consumer == "relay_chardev" &&
                           found->second.level == level;
                },
                Patience, 10ms);
        };
        check(level_is(0) && level_is(1), "--quiet: the line held and chased, low then high");
        child.signal(SIGINT);
        const auto status = child.wait(Patience);
        check(status && testsupport::exited_with(*status, 0), "--quiet: SIGINT, status 0");
        check(child.stdout_text() == "GPIO config\r\n\r\nHandler:exit...\r\n",
              "--quiet: only the start and farewell lines: " + child.stdout_text());
    }
    // The most one request holds: 64 lines, the last at the top bit of the
    // request's masks, through a whole cycle.
    if (memgpio && load_memgpio({"ngpio=64"})) {
        const std::string chip = chip_labelled("memgpio");
        std::vector<Target> all;
        std::string list;
        for (unsigned offset = 0; offset < 64; ++offset) {
            all.push_back({chip, offset, chip + ":" + std::to_string(offset)});
            list += (offset ? ",memgpio:" : "memgpio:") + std::to_string(offset);
        }
        Child child = start({"--step-ms", "150", "--lines", list});
        if (watch_chase(child, all, 150, 2 * all.size() + 1))
            stop_and_check(child, all, SIGINT, 150);
    }
}

// A failure that must come before anything moves: status 1, one line on
// stderr with all of `says`, nothing on stdout, nothing held afterwards.
void expect_failure(const std::string &what, Child &child, const std::vector<std::string> &says)
{
    const auto status = child.wait(Patience);
    check(status && testsupport::exited_with(*status, 1), what + ": exit status 1");
    const std::string err = child.stderr_text();
    bool all = err.starts_with("relay_chardev: ") && err.ends_with("\n") && err.find('\n') == err.size() - 1;
    for (const std::string &word : says)
        all = all && err.find(word) != std::string::npos;
    check(all, what + ": one line on stderr that names " + joined(says) + ": " + err);
    check(child.stdout_text().empty(), what + ": nothing on stdout: " + child.stdout_text());
}

// A second instance, and a stranger holding one line of the second bank:
// EBUSY, named, and the first bank (requested first) left untouched.
void busy(bool memgpio)
{
    if (memgpio && !load_memgpio(two_banks()))
        return;
    const std::vector<Target> targets = default_targets();
    {
        Child first = start({"--quiet"});
        check(first.wait_for_stdout("GPIO config\r\n", Patience).has_value(), "first instance started");
        Child second = start({});
        expect_failure("second instance", second,
                       {"/dev/" + targets[0].chip, "line " + std::to_string(targets[0].offset) + " GPIO5",
                        "Device or resource busy", "\"relay_chardev\""});
        check(first.running(), "the first instance still runs");
        first.signal(SIGINT);
        first.wait(Patience);
    }
    if (memgpio && !load_memgpio(two_banks()))
        return;
    const Target &stranger = targets[5]; // GPIO20, on memgpio's second bank
    const Fd chip(open(("/dev/" + stranger.chip).c_str(), O_RDWR | O_CLOEXEC));
    gpio_v2_line_request request{};
    request.offsets[0] = stranger.offset;
    request.num_lines = 1;
    request.config.flags = GPIO_V2_LINE_FLAG_INPUT;
    std::snprintf(request.consumer, sizeof request.consumer, "stranger");
    if (!check(chip.get() >= 0 && ioctl(chip.get(), GPIO_V2_GET_LINE_IOCTL, &request) == 0, "stranger holds GPIO20"))
        return;
    const Fd held(request.fd);
    // Directions and levels of the other lines, which must not move.
    const auto directions = [&] {
        std::vector<int> out;
        for (const Target &t : targets)
            if (where(t) != where(stranger))
                out.push_back(line_state(t.chip, t.offset) ? line_state(t.chip, t.offset)->output : -1);
        return out;
    };
    const std::vector<Target> bank0 = {targets[0], targets[1], targets[2]};
    const auto directions_before = directions();
    const auto levels_before = levels_now(bank0);
    Child child = start({});
    expect_failure("line held by a stranger", child,
                   {"/dev/" + stranger.chip, "line " + std::to_string(stranger.offset) + " GPIO20",
                    "Device or resource busy", "\"stranger\""});
    check(held_lines() == std::vector<std::string>{where(stranger) + " by stranger"},
          "only the stranger's line is held: " + joined(held_lines()));
    check(directions() == directions_before, "no line changed direction");
    check(levels_before && levels_now(bank0) == levels_before, "the first bank's levels unchanged");
}

// SIGKILL: no clean-up runs, and the kernel releases the lines anyway.
void sigkill(bool memgpio)
{
    if (memgpio && !load_memgpio(two_banks()))
        return;
    Child child = start({"--step-ms", "100"});
    check(child.wait_for_stdout("Write GPIO6 = 0\r\n", Patience).has_value(), "chasing");
    check(held_lines().size() == 8, "eight lines held: " + joined(held_lines()));
    child.signal(SIGKILL);
    const auto status = child.wait(Patience);
    check(status && testsupport::killed_by(*status, SIGKILL), "killed by SIGKILL");
    check(held_lines().empty(), "SIGKILL: nothing left requested: " + joined(held_lines()));
    Child again = start({"--quiet"});
    check(again.wait_for_stdout("GPIO config\r\n", Patience).has_value(), "a new instance gets the lines");
    again.signal(SIGTERM);
    again.wait(Patience);
}

// Every failure before the chase, each its own line; nothing held after.
void errors(bool memgpio)
{
    if (memgpio && !load_memgpio({"ngpio=16", pi_names(16)}))
        return;
    const std::string chip = chip_labelled("memgpio");
    struct Case {
        std::string what;
        std::vector<std::string> args;
        std::vector<std::string> says;
    };
    const std::vector<Case> cases = {
        {"bad step", {"--step-ms", "0"}, {"--step-ms", "'0'"}},
        {"unknown option", {"--fast"}, {"unknown option '--fast'"}},
        {"stray argument", {"GPIO5"}, {"unexpected argument 'GPIO5'"}},
        {"empty list", {"--lines", ""}, {"empty entry"}},
        {"too many lines",
         {"--lines",
          [] {
              std::string list = "GPIO0";
              for (int i = 1; i <= 64; ++i)
                  list += ",memgpio:" + std::to_string(i);
              return list;
          }()},
         {"more than 64 lines"}},
        {"the Pi's name missing", {}, {"no GPIO chip has a line named 'GPIO16'", "1 chip"}},
        {"no such name", {"--lines", "GPIO5,RELAY9"}, {"no GPIO chip has a line named 'RELAY9'"}},
        {"no such chip", {"--lines", "nochip:1"}, {"no GPIO chip is named or labelled 'nochip'"}},
        {"no such device", {"--lines", "/dev/gpiochip77:1"}, {"/dev/gpiochip77", "No such file or directory"}},
        {"not a chip", {"--lines", "/dev/null:1"}, {"/dev/null", "not a GPIO chip"}},
        {"offset past the chip", {"--lines", "memgpio:16"}, {"/dev/" + chip, "(memgpio) has 16 lines: no line 16"}},
        {"a line twice", {"--lines", "GPIO3,memgpio:3"}, {"line GPIO3 given twice", "'GPIO3'", "'memgpio:3'"}},
    };
    for (const Case &c : cases) {
        Child child = start(c.args);
        expect_failure(c.what, child, c.says);
    }

    // No permission for the chip: an unassigned uid.
    {
        ChildOptions options;
        options.argv = {Relay, "--lines", "GPIO5"};
        options.uid = 61234;
        options.gid = 61234;
        Child child(options);
        expect_failure("no permission", child, {"/dev/" + chip, "Permission denied"});
    }
    check(held_lines().empty(), "nothing held after the failures: " + joined(held_lines()));

    // No chip at all.
    if (memgpio) {
        run_to_end({"/bin/rmmod", "memgpio"});
        if (chips().empty()) {
            Child child = start({});
            expect_failure("no chip", child, {"no GPIO chip in /dev"});
        } else {
            check(false, "no chip: the guest has other chips: " + joined(chips()));
        }
        load_memgpio({}); // as the guest left it, for its rmmod
    }
}

} // namespace

int main(int argc, char *argv[])
{
    const std::map<std::string, std::function<void(bool)>> Scenarios = {
        {"defaults", defaults}, {"lines", lines}, {"busy", busy}, {"sigkill", sigkill}, {"errors", errors},
    };
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const bool memgpio = argc == 3 && std::string_view(argv[1]) == "--memgpio";
    const auto found = argc >= 2 ? Scenarios.find(argv[argc - 1]) : Scenarios.end();
    if (found == Scenarios.end() || argc > 3 || (argc == 3 && !memgpio)) {
        std::fprintf(stderr, "usage: %s [--memgpio] {defaults|lines|busy|sigkill|errors}\n", argv[0]);
        return 2;
    }
    found->second(memgpio);
    return failures ? 1 : 0;
}
