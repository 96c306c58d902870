// SPDX-License-Identifier: GPL-3.0-or-later
#include "path.h"

#include <algorithm>

#include <sys/stat.h>

#include "number.h"

namespace sim::sysfs {

namespace {

// "gpio012" is not the name of line 12.
std::optional<long long> parse_decimal(std::string_view text)
{
    if (text.size() > 1 && text[0] == '0')
        return std::nullopt;
    const auto value = whole_number<long long>(text);
    if (!value || *value < 0)
        return std::nullopt;
    return value;
}

bool is_one_of(std::string_view name, const auto &names)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

} // namespace

// Looks at the form of the path only: "/gpio/gpio999" gives a line_dir node whether or not such a
// line exists, so callers must check that themselves, as Model does with exists().
std::optional<Node> parse_path(std::string_view path)
{
    if (path == "/")
        return Node{Kind::root, 0, {}, ""};
    if (path == "/console")
        return Node{Kind::console, 0, {}, "console"};
    constexpr std::string_view top = "/gpio";
    if (!path.starts_with(top))
        return std::nullopt;
    path.remove_prefix(top.size());
    if (path.empty())
        return Node{Kind::class_dir, 0, {}, ""};
    // Refuses names that merely begin like the class directory, such as "/gpiofoo".
    if (path[0] != '/')
        return std::nullopt;
    path.remove_prefix(1);
    const std::string rel(path);
    if (path == "export")
        return Node{Kind::export_file, 0, {}, rel};
    if (path == "unexport")
        return Node{Kind::unexport_file, 0, {}, rel};
    const auto slash = path.find('/');
    // Without a slash, find() gives npos and substr() takes the whole rest.
    const std::string_view dir = path.substr(0, slash);
    const bool has_attr = slash != std::string_view::npos;
    const std::string_view attr = has_attr ? path.substr(slash + 1) : std::string_view();
    // Must come before the "gpio" test, which "gpiochip0" also passes; there "chip0" would be
    // refused as a line number.
    if (dir.starts_with("gpiochip")) {
        const auto base = parse_decimal(dir.substr(8));
        if (!base)
            return std::nullopt;
        if (!has_attr)
            return Node{Kind::chip_dir, *base, {}, rel};
        if (!is_one_of(attr, chip_attrs))
            return std::nullopt;
        return Node{Kind::chip_attr, *base, std::string(attr), rel};
    }
    if (dir.starts_with("gpio")) {
        const auto line = parse_decimal(dir.substr(4));
        if (!line)
            return std::nullopt;
        if (!has_attr)
            return Node{Kind::line_dir, *line, {}, rel};
        // attr is everything after the first slash, so "gpio17/" and "gpio17/value/x" match no
        // name and are refused.
        if (!is_one_of(attr, line_attrs))
            return std::nullopt;
        return Node{Kind::line_attr, *line, std::string(attr), rel};
    }
    return std::nullopt;
}

// Model::open() and Model::truncate() decide by these bits, so a change here changes which opens
// are refused, even for root.
mode_t mode_of(const Node &node)
{
    switch (node.kind) {
    case Kind::root:
    case Kind::class_dir:
    case Kind::chip_dir:
    case Kind::line_dir:
        return S_IFDIR | 0755;
    case Kind::export_file:
    case Kind::unexport_file:
        return S_IFREG | 0200;
    case Kind::chip_attr:
        return S_IFREG | 0444;
    case Kind::line_attr:
        return S_IFREG | 0644;
    case Kind::console:
        // Programs under test may run as another user.
        return S_IFREG | 0666;
    }
    return 0;
}

} // namespace sim::sysfs
