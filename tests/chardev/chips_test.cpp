// SPDX-License-Identifier: GPL-3.0-or-later
// Finding the lines, requesting them and the chase, against a stand-in
// kernel: what each request, configuration and write hands it.
#include "chase.h"
#include "fake_kernel.h"
#include "line_list.h"
#include "lookup.h"
#include "request.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <signal.h>

namespace {

using fakekernel::numbered_lines;

// A Raspberry Pi's two chips, numbered as a Pi 4 does, and a chip of 70
// unnamed lines but one, whose name the expander has too. /dev lists them
// from the last: gpiochip10, gpiochip2, gpiochip0.
void pi_and_wide_chip()
{
    fakekernel::Kernel &k = fakekernel::reset();
    k.chips.push_back({0, "pinctrl-bcm2711", numbered_lines("GPIO", 58)});
    k.chips.push_back({2, "wide", std::vector<fakekernel::FakeLine>(70)});
    k.chips.push_back({10, "raspberrypi-exp-gpio", numbered_lines("EXP", 8)});
    k.chips[1].lines[7].name = "EXP3";
}

struct Found {
    bool ok = false;
    std::string error;
    Plan plan;
};

Found find(const std::string &lines)
{
    Found found;
    LineList given;
    Message error;
    found.ok = parse_line_list(lines, given, error) && look_up(given, found.plan, error);
    found.error = error.text.data();
    return found;
}

// Found and requested; what the kernel got is in fakekernel::kernel().
Found take(const std::string &lines)
{
    Found found = find(lines);
    if (found.ok) {
        Message error;
        found.ok = request_lines(found.plan, error);
        found.error = error.text.data();
    }
    return found;
}

std::vector<std::uint32_t> offsets(const gpio_v2_line_request &request)
{
    return {request.offsets, request.offsets + request.num_lines};
}

TEST(Lookup, EachLineOnItsChipAtItsOffsetUnderItsName)
{
    struct Line {
        unsigned chip; // N of /dev/gpiochipN
        std::uint32_t offset;
        std::string display;
    };
    struct Case {
        std::string lines;
        std::vector<Line> want;
    };
    const Case cases[] = {
        {"GPIO5,GPIO6,GPIO13,GPIO16,GPIO19,GPIO20,GPIO21,GPIO26",
         {{0, 5, "GPIO5"},
          {0, 6, "GPIO6"},
          {0, 13, "GPIO13"},
          {0, 16, "GPIO16"},
          {0, 19, "GPIO19"},
          {0, 20, "GPIO20"},
          {0, 21, "GPIO21"},
          {0, 26, "GPIO26"}}},
        {"EXP2,GPIO57,GPIO0", {{10, 2, "EXP2"}, {0, 57, "GPIO57"}, {0, 0, "GPIO0"}}},
        // By path, chip name and label; an unnamed line by its chip and offset.
        {"/dev/gpiochip10:4,gpiochip0:3,pinctrl-bcm2711:9,wide:69",
         {{10, 4, "EXP4"}, {0, 3, "GPIO3"}, {0, 9, "GPIO9"}, {2, 69, "gpiochip2:69"}}},
        // A name on two chips: the lower-numbered chip's, however /dev lists them.
        {"EXP3,EXP5", {{2, 7, "EXP3"}, {10, 5, "EXP5"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines);
        pi_and_wide_chip();
        Found found = find(c.lines);
        ASSERT_TRUE(found.ok) << found.error;
        ASSERT_EQ(found.plan.line_count, c.want.size());
        for (std::size_t i = 0; i < c.want.size(); ++i) {
            const ::Line &line = found.plan.lines[i];
            const Chip &chip = found.plan.chips[line.chip];
            EXPECT_EQ(std::string(chip.name.data()), "gpiochip" + std::to_string(c.want[i].chip)) << i;
            EXPECT_EQ(std::string(chip.path.data()), "/dev/gpiochip" + std::to_string(c.want[i].chip)) << i;
            EXPECT_EQ(line.offset, c.want[i].offset) << i;
            EXPECT_EQ(std::string(line.display.data()), c.want[i].display) << i;
        }
        // Every chip once, however it was reached, and only the chips used.
        for (std::size_t a = 0; a < found.plan.chip_count; ++a)
            for (std::size_t b = a + 1; b < found.plan.chip_count; ++b)
                EXPECT_STRNE(found.plan.chips[a].name.data(), found.plan.chips[b].name.data());
        EXPECT_EQ(fakekernel::kernel().open_fds, found.plan.chip_count);
        close_chips(found.plan);
        EXPECT_EQ(fakekernel::kernel().open_fds, 0U);
    }
}

TEST(Lookup, RefusalsSayWhatIsWrongAndLeaveNothingOpen)
{
    struct Case {
        std::string lines;
        std::string error;
    };
    const Case cases[] = {
        {"GPIO5,GPIO99", "no GPIO chip has a line named 'GPIO99' (3 chips in /dev)"},
        {"gpiochip10:8", "/dev/gpiochip10 (raspberrypi-exp-gpio) has 8 lines: no line 8"},
        {"GPIO5,gpiochip0:5", "line GPIO5 given twice (as 'GPIO5' and 'gpiochip0:5')"},
        {"wide:1,gpiochip2:1", "line gpiochip2:1 given twice (as 'wide:1' and 'gpiochip2:1')"},
        {"GPIO5,abacus:1", "no GPIO chip is named or labelled 'abacus' (3 chips in /dev) (for line abacus:1)"},
        {"/dev/gpiochip7:1", "/dev/gpiochip7: No such file or directory (for line /dev/gpiochip7:1)"},
        {"/dev/null:1", "/dev/null: not a GPIO chip: Inappropriate ioctl for device (for line /dev/null:1)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines);
        pi_and_wide_chip();
        const Found found = find(c.lines);
        EXPECT_FALSE(found.ok);
        EXPECT_EQ(found.error, c.error);
        EXPECT_EQ(fakekernel::kernel().open_fds, 0U);
    }
    fakekernel::reset();
    EXPECT_EQ(find("GPIO5").error,
              "no GPIO chip in /dev (no /dev/gpiochipN): the kernel has no GPIO character device here");
}

// One request a chip with only its own lines, in the order given; then
// all of them outputs at 1; the chips closed, the requests held.
TEST(Request, EachChipItsOwnLinesThenAllOutputsAtOne)
{
    pi_and_wide_chip();
    Found found = take("GPIO5,EXP2,GPIO6,/dev/gpiochip10:0,wide:3");
    ASSERT_TRUE(found.ok) << found.error;
    const fakekernel::Kernel &k = fakekernel::kernel();
    // By the stand-in's chip: gpiochip0, gpiochip2 (wide), gpiochip10.
    const std::map<std::size_t, std::vector<std::uint32_t>> want{{0, {5, 6}}, {1, {3}}, {2, {2, 0}}};
    std::map<std::size_t, std::vector<std::uint32_t>> requested;
    for (const fakekernel::Requested &r : k.requests) {
        EXPECT_TRUE(requested.emplace(r.chip, offsets(r.request)).second) << "chip " << r.chip << " requested twice";
        EXPECT_STREQ(r.request.consumer, "relay_chardev");
        EXPECT_EQ(r.request.config.flags, 0U) << "taken as they are";
        EXPECT_EQ(r.request.config.num_attrs, 0U);
    }
    EXPECT_EQ(requested, want);
    std::map<std::size_t, std::uint64_t> configured;
    for (const fakekernel::Configured &c : k.configs) {
        EXPECT_EQ(c.config.flags, GPIO_V2_LINE_FLAG_OUTPUT);
        ASSERT_EQ(c.config.num_attrs, 1U);
        EXPECT_EQ(c.config.attrs[0].attr.id, GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES);
        EXPECT_EQ(c.config.attrs[0].attr.values, c.config.attrs[0].mask) << "chip " << c.chip << ": all at 1";
        EXPECT_TRUE(configured.emplace(c.chip, c.config.attrs[0].mask).second);
    }
    EXPECT_EQ(configured, (std::map<std::size_t, std::uint64_t>{{0, 0b11}, {1, 0b1}, {2, 0b11}}));
    const std::size_t slots[] = {0, 0, 1, 1, 0};
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_EQ(found.plan.lines[i].slot, slots[i]) << i;
    EXPECT_EQ(k.open_fds, 3U) << "the three requests, no chip";
    release_lines(found.plan);
    EXPECT_EQ(k.open_fds, 0U);
}

// The most a request holds: every one of its 64 slots in the mask.
TEST(Request, SixtyFourLinesOnOneChip)
{
    pi_and_wide_chip();
    std::string lines;
    for (int offset = 69; offset > 5; --offset)
        lines += (lines.empty() ? "wide:" : ",wide:") + std::to_string(offset);
    Found found = take(lines);
    ASSERT_TRUE(found.ok) << found.error;
    const fakekernel::Kernel &k = fakekernel::kernel();
    ASSERT_EQ(k.requests.size(), 1U);
    EXPECT_EQ(k.requests[0].request.num_lines, 64U);
    EXPECT_EQ(k.requests[0].request.offsets[63], 6U);
    ASSERT_EQ(k.configs.size(), 1U);
    EXPECT_EQ(k.configs[0].config.attrs[0].attr.values, ~std::uint64_t{0});
    EXPECT_EQ(k.configs[0].config.attrs[0].mask, ~std::uint64_t{0});
    Message error;
    EXPECT_TRUE(write_level(found.plan, 63, 0, error));
    ASSERT_EQ(k.writes.size(), 1U);
    EXPECT_EQ(k.writes[0].values.mask, std::uint64_t{1} << 63);
    EXPECT_EQ(k.writes[0].values.bits, 0U);
    release_lines(found.plan);
}

// A refusal before any line changed: no line configured, nothing held.
TEST(Request, ARefusalChangesNoLineAndLeavesNothingHeld)
{
    struct Case {
        const char *what;
        std::string lines;
        std::string error;
        std::size_t configs;
    };
    const Case cases[] = {
        {"a line of the second chip busy", "GPIO6,EXP1,EXP6",
         "/dev/gpiochip10 (raspberrypi-exp-gpio) line 6 EXP6: request: Device or resource busy (held by \"led\")", 0},
        {"a line held by the kernel", "GPIO5,GPIO4",
         "/dev/gpiochip0 (pinctrl-bcm2711) line 4 GPIO4: request: Device or resource busy (held by \"the kernel\")", 0},
        {"outputs refused", "GPIO5,EXP1",
         "/dev/gpiochip0 (pinctrl-bcm2711): making the lines outputs at level 1: Operation not permitted", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        pi_and_wide_chip();
        fakekernel::Kernel &k = fakekernel::kernel();
        k.chips[2].lines[6].consumer = "led";
        k.chips[0].lines[4].used = true;
        if (c.configs > 0)
            k.config_error = EPERM;
        const Found found = take(c.lines);
        EXPECT_FALSE(found.ok);
        EXPECT_EQ(found.error, c.error);
        EXPECT_EQ(k.configs.size(), c.configs);
        EXPECT_EQ(k.open_fds, 0U);
    }
}

// The chase as the kernel sees it: every line low in the order given, then
// high, each by its own slot in its own chip's request, until a write fails.
TEST(Chase, EachLineLowThenHighByItsSlot)
{
    pi_and_wide_chip();
    Found found = take("GPIO5,EXP2,GPIO6,EXP0");
    ASSERT_TRUE(found.ok) << found.error;
    fakekernel::Kernel &k = fakekernel::kernel();
    k.writes_allowed = 13;
    Options options;
    options.step_ms = 1;
    options.quiet = true;
    Message error;
    EXPECT_EQ(chase(found.plan, options, error), ChaseEnd::WriteFailed);
    EXPECT_STREQ(error.text.data(),
                 "/dev/gpiochip10 (raspberrypi-exp-gpio) line 2 EXP2: writing 1: Input/output error");
    const std::pair<std::size_t, std::uint64_t> lines[] = {{0, 0b01}, {2, 0b01}, {0, 0b10}, {2, 0b10}};
    ASSERT_EQ(k.writes.size(), 13U);
    for (std::size_t w = 0; w < k.writes.size(); ++w) {
        const auto [chip, mask] = lines[w % 4];
        const std::uint64_t level = (w / 4) % 2 == 0 ? 0 : mask;
        EXPECT_EQ(k.writes[w].chip, chip) << w;
        EXPECT_EQ(k.writes[w].values.mask, mask) << w;
        EXPECT_EQ(k.writes[w].values.bits, level) << w;
    }
    release_lines(found.plan);
    EXPECT_EQ(k.open_fds, 0U);
    // The chase blocks the stop signals; main's farewell unblocks them.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigprocmask(SIG_UNBLOCK, &stops, nullptr);
}

} // namespace
