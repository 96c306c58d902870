// SPDX-License-Identifier: GPL-3.0-or-later
// The block's function codes are the library's: the prefill, the decoder and
// the trace share one enum, so a swapped pair would pass every other test.
#include <cstdint>
#include <string_view>

#include <bcm2835.h>
#include <gtest/gtest.h>

#include "gpio_block.h"

namespace {

namespace bcm = sim::bcm2835;

struct Code {
    std::string_view name;
    std::uint8_t library;
};

constexpr Code codes[] = {
    {"in", BCM2835_GPIO_FSEL_INPT},   {"out", BCM2835_GPIO_FSEL_OUTP},  {"alt0", BCM2835_GPIO_FSEL_ALT0},
    {"alt1", BCM2835_GPIO_FSEL_ALT1}, {"alt2", BCM2835_GPIO_FSEL_ALT2}, {"alt3", BCM2835_GPIO_FSEL_ALT3},
    {"alt4", BCM2835_GPIO_FSEL_ALT4}, {"alt5", BCM2835_GPIO_FSEL_ALT5},
};

TEST(FunctionCodes, AreTheLibrarysInBothDirections)
{
    for (const Code &code : codes) {
        SCOPED_TRACE(std::string(code.name));
        const auto parsed = bcm::parse_function(code.name);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(static_cast<std::uint8_t>(*parsed), code.library);
        EXPECT_EQ(bcm::function_name(static_cast<bcm::Function>(code.library)), code.name);
    }
}

} // namespace
