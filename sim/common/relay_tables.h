// SPDX-License-Identifier: GPL-3.0-or-later
// The programs' line tables, in set-up and chase order, as the viewer's
// boards, the bench and the tests know them: written out once here, so a
// change to a program's table fails the suites instead of being copied into
// them.
#pragma once

#include <array>

namespace sim {

// relay_sysfs: sysfs GPIO numbers.
inline constexpr std::array<int, 8> sysfs_relay = {149, 200, 38, 51, 76, 77, 78, 12};

// relay_bcm2835: the chip's own GPIO numbers.
inline constexpr std::array<unsigned, 8> bcm2835_relay = {5, 6, 13, 16, 19, 20, 21, 26};

} // namespace sim
