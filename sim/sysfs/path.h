// SPDX-License-Identifier: GPL-3.0-or-later
// Names under the simulator's root: what a path points at, by its spelling
// alone. Whether the file exists depends on the state (model.h).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace sim::sysfs {

enum class Kind { root, class_dir, export_file, unexport_file, chip_dir, chip_attr, line_dir, line_attr, console };

struct Node {
    Kind kind = Kind::root;
    long long number = 0; // chip base or line
    std::string attr{};
    std::string rel{}; // relative to the class root, as traced

    bool operator==(const Node &) const = default;
};

inline constexpr std::array<std::string_view, 3> chip_attrs = {"base", "ngpio", "label"};
inline constexpr std::array<std::string_view, 3> line_attrs = {"direction", "value", "active_low"};

// A path as FUSE names it: "/", "/console", "/gpio", "/gpio/export",
// "/gpio/gpiochip512/ngpio", "/gpio/gpio149/value". Numbers are plain
// decimal, as the class spells them; anything else names nothing.
std::optional<Node> parse_path(std::string_view path);

// Type and permission bits, as sysfs gives them.
mode_t mode_of(const Node &node);

} // namespace sim::sysfs
