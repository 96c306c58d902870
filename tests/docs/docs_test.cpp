// SPDX-License-Identifier: GPL-3.0-or-later
// What the manual page and the documents say of the programs' defaults,
// wiring and version, against the constants and tables the code uses.
#include "board.h"
#include "options.h"
#include "relay_tables.h"

#include <linux/gpio.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string read_source(const std::string &relative)
{
    std::ifstream in(std::string(RELAY_SOURCE_DIR) + "/" + relative);
    EXPECT_TRUE(in) << relative;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The page's running text: escapes of the minus undone, lines joined, so
// that a figure reads the same wherever groff's source breaks it.
std::string man_text(const std::string &page)
{
    std::string text = std::regex_replace(read_source(page), std::regex(R"(\\-)"), "-");
    text = std::regex_replace(text, std::regex("\n"), " ");
    return text;
}

std::vector<std::string> split(std::string_view list, char separator)
{
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        const std::size_t end = list.find(separator, start);
        parts.emplace_back(list.substr(start, end - start));
        if (end == std::string_view::npos)
            return parts;
        start = end + 1;
    }
}

TEST(ManPage, RelayChardevStatesTheParsersDefaultsAndBounds)
{
    const std::string page = man_text("packaging/relay_chardev.1");
    const std::string step =
        "from 1 to " + std::to_string(MaxStepMs) + "; default " + std::to_string(DefaultStepMs) + ".";
    EXPECT_NE(page.find(step), std::string::npos) << "no \"" << step << "\"";
    const std::string count = "in chase order, 1 to " + std::to_string(GPIO_V2_LINES_MAX) + ",";
    EXPECT_NE(page.find(count), std::string::npos) << "no \"" << count << "\"";

    // "GPIO 5, 6, ... and 26" for the names GPIO5 ... GPIO26.
    const std::vector<std::string> names = split(DefaultLines, ',');
    ASSERT_GE(names.size(), 2u);
    std::string numbers = "GPIO ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        ASSERT_TRUE(names[i].starts_with("GPIO")) << names[i];
        numbers += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i].substr(4);
    }
    EXPECT_NE(page.find("relay board, " + numbers + ","), std::string::npos) << "no \"" << numbers << "\"";
}

// The README's wiring table: one row a channel, in chase order.
TEST(Readme, WiringTableIsTheProgramsTables)
{
    const std::string readme = read_source("README.md");
    const std::size_t at = readme.find("\n## Wiring\n");
    ASSERT_NE(at, std::string::npos) << "README.md has no Wiring section";
    const std::regex row(R"(\| (\d) \| (\d+) \| (\d+) \| (\d+) \| `([^`]+)` \|)");
    std::istringstream lines(readme.substr(at + 1));
    std::string line;
    std::getline(lines, line); // the heading
    std::vector<std::string> kept;
    while (std::getline(lines, line) && !line.starts_with("## "))
        kept.push_back(line);
    const sim::viewer::Board pi = sim::viewer::bcm2835_board();
    const std::vector<std::string> names = split(DefaultLines, ',');
    std::size_t channel = 0;
    for (const std::string &text : kept) {
        std::smatch m;
        if (!std::regex_match(text, m, row))
            continue;
        ASSERT_LT(channel, 8u) << text;
        EXPECT_EQ(std::stoi(m[1]), channel + 1) << text;
        EXPECT_EQ(std::stoi(m[2]), pi.channels[channel].gpio) << text;
        EXPECT_EQ(std::stoi(m[3]), pi.channels[channel].header_pin.value_or(-1)) << text;
        EXPECT_EQ(std::stoi(m[4]), sim::sysfs_relay[channel]) << text;
        EXPECT_EQ(m[5], names.at(channel)) << text;
        ++channel;
    }
    EXPECT_EQ(channel, 8u) << "the Wiring table should have a row for each of the eight channels";
}

// A release bumps the project's version; the package names the documents
// show must follow it.
TEST(Packages, NamesCarryTheProjectVersion)
{
    const std::regex package(R"(relay-[a-z0-9]+_([0-9][^_\s`]*?)(?:_[a-z0-9]+\.deb|\.dsc))");
    for (const char *doc : {"README.md", "docs/packages.md"}) {
        const std::string text = read_source(doc);
        int seen = 0;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), package); it != std::sregex_iterator();
             ++it, ++seen)
            EXPECT_EQ((*it)[1].str(), std::string(RELAY_VERSION)) << doc << ": " << (*it)[0];
        EXPECT_GT(seen, 0) << doc << " names no package";
    }
}

} // namespace
