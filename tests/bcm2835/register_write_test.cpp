// SPDX-License-Identifier: GPL-3.0-or-later
// The one decoder of GPIO register writes, which the watcher and the
// emulated board's replay share: a table of writes on a known block.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpio_block.h"

namespace {

namespace bcm = sim::bcm2835;
using Kind = bcm::PinChange::Kind;
using F = bcm::Function;

// Before each write: pin 4 an output with its latch high, pin 40 an output,
// everything else an input with its latch low.
bcm::PinState start()
{
    bcm::PinState state;
    state.functions[4] = state.functions[40] = F::output;
    state.latch[4] = true;
    return state;
}

struct Case {
    const char *what;
    std::size_t word;
    std::uint32_t value;
    std::vector<bcm::PinChange> changes;
};

TEST(RegisterWrite, EachWriteChangesWhatItNamesAndNothingElse)
{
    const std::vector<Case> cases = {
        {"GPFSEL0: pin 4 kept, pin 5 an output, pin 9 alt5 (the word's last field)",
         bcm::reg::gpfsel0,
         1U << 12 | 1U << 15 | 2U << 27,
         {{Kind::function, 5, F::output, false}, {Kind::function, 9, F::alt5, false}}},
        {"GPFSEL0 of zeros: pin 4 back to an input, its latch kept",
         bcm::reg::gpfsel0,
         0,
         {{Kind::function, 4, F::input, true}}},
        {"GPFSEL4: pins 40..49",
         bcm::reg::gpfsel0 + 4,
         4U << 3,
         {{Kind::function, 40, F::input, false}, {Kind::function, 41, F::alt0, false}}},
        {"GPFSEL5: pins 54..59 do not exist",
         bcm::reg::gpfsel0 + 5,
         0x3fffffffU,
         {{Kind::function, 50, F::alt3, false},
          {Kind::function, 51, F::alt3, false},
          {Kind::function, 52, F::alt3, false},
          {Kind::function, 53, F::alt3, false}}},
        {"GPSET0: every bit written, output or not",
         bcm::reg::gpset0,
         1U << 0 | 1U << 4 | 1U << 31,
         {{Kind::latch, 0, F::input, true}, {Kind::latch, 4, F::output, true}, {Kind::latch, 31, F::input, true}}},
        {"GPSET1: the second bank, up to pin 53",
         bcm::reg::gpset0 + 1,
         1U << 8 | 1U << 21 | 1U << 22,
         {{Kind::latch, 40, F::output, true}, {Kind::latch, 53, F::input, true}}},
        {"GPCLR0", bcm::reg::gpclr0, 1U << 4, {{Kind::latch, 4, F::output, false}}},
        {"GPCLR1", bcm::reg::gpclr0 + 1, 1U << 8, {{Kind::latch, 40, F::output, false}}},
        {"GPLEV0 is read-only", bcm::reg::gplev0, 0xffffffffU, {}},
        {"the reserved word between GPFSEL5 and GPSET0", bcm::reg::gpfsel0 + 6, 0xffffffffU, {}},
        {"the reserved word between GPSET1 and GPCLR0", bcm::reg::gpset0 + 2, 0xffffffffU, {}},
    };
    for (const Case &c : cases) {
        bcm::PinState state = start();
        EXPECT_EQ(bcm::apply_write(state, c.word, c.value), c.changes) << c.what;
        // The state is what the changes say, and no more.
        bcm::PinState expected = start();
        for (const bcm::PinChange &change : c.changes) {
            expected.functions[change.pin] = change.function;
            expected.latch[change.pin] = change.latch;
        }
        EXPECT_EQ(state.functions, expected.functions) << c.what;
        EXPECT_EQ(state.latch, expected.latch) << c.what;
        // The same write again changes no function; SET and CLR are
        // triggers, told again each time.
        const auto again = bcm::apply_write(state, c.word, c.value);
        for (const bcm::PinChange &change : again)
            EXPECT_EQ(change.kind, Kind::latch) << c.what;
    }
}

} // namespace
