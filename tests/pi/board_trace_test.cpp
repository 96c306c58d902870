// SPDX-License-Identifier: GPL-3.0-or-later
#include "board_trace.h"

#include <gtest/gtest.h>

namespace {

TEST(BoardTrace, PlaceholderUntilFixture)
{
    EXPECT_TRUE(pitest::gpio_writes("").empty());
}

} // namespace
