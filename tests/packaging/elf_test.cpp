// SPDX-License-Identifier: GPL-3.0-or-later
// The shipped programs, native and cross-built: glibc as their only shared
// library, and the hardening that the build asks for actually in the ELF.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "artifacts.h"
#include "tools.h"

namespace {

using artifacts::Binary;
using packaging::lines;
using packaging::run;

// A failing readelf is recorded without stopping the test, and whatever it printed is still
// returned. -W keeps each program header on one line, so callers can match a name and its flags
// together.
std::string readelf(const Binary &binary, const std::string &what)
{
    const auto result = run({"readelf", "-W", what, std::string(binary.path)});
    EXPECT_TRUE(result.ok()) << "readelf " << what << ' ' << binary.path << ": " << result.err;
    return result.out;
}

bool contains(const std::string &text, std::string_view needle) { return text.find(needle) != std::string::npos; }

class Elf : public testing::TestWithParam<Binary> {};

TEST_P(Elf, NeedsOnlyGlibcAndTheLoader)
{
    const Binary &binary = GetParam();
    std::set<std::string> needed;
    for (const std::string &line : lines(readelf(binary, "-d"))) {
        if (!contains(line, "(NEEDED)"))
            continue;
        // From "Shared library: [libc.so.6]" this keeps "libc.so.6". Without a '[', the second
        // search starts at npos and fails too, so one assertion covers both brackets.
        const auto open = line.find('[');
        const auto close = line.find(']', open);
        ASSERT_NE(close, std::string::npos) << line;
        needed.insert(line.substr(open + 1, close - open - 1));
    }
    // Also fails on an empty set, which the loop below would let through.
    EXPECT_TRUE(needed.contains("libc.so.6")) << binary.path;
    // The loader's file name varies by architecture, hence the prefix.
    for (const std::string &library : needed)
        EXPECT_TRUE(library == "libc.so.6" || library.starts_with("ld-linux")) << binary.path << " needs " << library;
}

TEST_P(Elf, IsHardened)
{
    const Binary &binary = GetParam();
    const std::string header = readelf(binary, "-h");
    EXPECT_EQ(packaging::field(header, "Type:"), "DYN (Position-Independent Executable file)");
    EXPECT_EQ(packaging::field(header, "Machine:"), packaging::elf_machine(binary.arch));
    // Both 32-bit ARM ports have the same ELF machine, so only the float ABI flag tells them
    // apart.
    if (binary.arch == "armhf") {
        EXPECT_TRUE(contains(header, "hard-float ABI")) << header;
    }
    if (binary.arch == "armel") {
        EXPECT_TRUE(contains(header, "soft-float ABI")) << header;
    }

    const std::string dynamic = readelf(binary, "-d");
    // With immediate binding, the loader can make the whole GOT read-only after relocation; lazy
    // binding would leave part of it writable despite GNU_RELRO.
    EXPECT_TRUE(contains(dynamic, "BIND_NOW")) << dynamic;
    EXPECT_TRUE(contains(dynamic, "PIE")) << dynamic;

    const std::string segments = readelf(binary, "-l");
    EXPECT_TRUE(contains(segments, "GNU_RELRO")) << segments;

    // These imports appear only if some code in the program uses them.
    const std::string symbols = readelf(binary, "--dyn-syms");
    EXPECT_TRUE(contains(symbols, "__stack_chk_fail")) << "no stack protector in " << binary.path;
    EXPECT_TRUE(contains(symbols, "__printf_chk")) << "printf not fortified in " << binary.path;
}

TEST_P(Elf, StackIsNotExecutable)
{
    const Binary &binary = GetParam();
    for (const std::string &line : lines(readelf(binary, "-l"))) {
        if (!contains(line, "GNU_STACK"))
            continue;
        // The flags column reads "RW" for a plain stack and "RWE" for an executable one.
        EXPECT_FALSE(contains(line, "RWE")) << line;
        return;
    }
    // Without this header the kernel falls back to the architecture's default, which may be an
    // executable stack.
    ADD_FAILURE() << "no GNU_STACK header in " << binary.path;
}

// Keeps GoogleTest from failing the suite when the list of binaries is empty.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Elf);
// Names become part of the test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Programs, Elf, testing::ValuesIn(artifacts::binaries),
                         [](const testing::TestParamInfo<Binary> &param) { return std::string(param.param.name); });

} // namespace
