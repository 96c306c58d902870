// SPDX-License-Identifier: GPL-3.0-or-later
// A file that stands in for the GPIO block of a BCM2835-family chip: the
// bcm2835 library maps it as /dev/gpiomem or /dev/mem, and the simulator maps
// the same file to pre-fill and watch the registers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "posix.h"

namespace sim::bcm2835 {

inline constexpr unsigned pin_count = 54;

enum class Board { pi1, pi2, pi4 };

struct BoardInfo {
    std::string_view name;
    std::uint64_t peripheral_base = 0;
    std::uint64_t block_size = 0;
};

BoardInfo board_info(Board board);
std::optional<Board> parse_board(std::string_view name);

// How the library reaches the block: /dev/gpiomem maps the block from offset
// 0 with the GPIO registers first; /dev/mem maps it at the peripheral base.
enum class Access { gpiomem, mem };

inline constexpr std::uint64_t gpio_registers_offset = 0x200000; // from the peripheral base

struct Layout {
    std::uint64_t file_size = 0;
    std::uint64_t gpio_offset = 0; // of GPFSEL0 in the file
};

Layout layout(Access access, Board board);

// Word indices of the registers in the GPIO block.
namespace reg {
inline constexpr std::size_t gpfsel0 = 0x00 / 4;
inline constexpr std::size_t gpset0 = 0x1c / 4;
inline constexpr std::size_t gpclr0 = 0x28 / 4;
inline constexpr std::size_t gplev0 = 0x34 / 4;
} // namespace reg

// The chip's three-bit function codes.
enum class Function : std::uint8_t {
    input = 0,
    output = 1,
    alt5 = 2,
    alt4 = 3,
    alt0 = 4,
    alt1 = 5,
    alt2 = 6,
    alt3 = 7,
};

// "in", "out", "alt0" ... "alt5": what the trace records of a function change
// (gpioN/function and its line event).
std::string_view function_name(Function function);
std::optional<Function> parse_function(std::string_view name);

// The pins as the writes to the block have left them: each one's function,
// and the output latch that SET and CLR write (an output drives it).
struct PinState {
    std::array<Function, pin_count> functions{};
    std::array<bool, pin_count> latch{};
};

// What one register write did to one pin.
struct PinChange {
    enum class Kind : std::uint8_t { function, latch };
    Kind kind = Kind::function;
    unsigned pin = 0;
    Function function = Function::input; // the pin's, after the write
    bool latch = false;                  // the pin's, after the write

    bool operator==(const PinChange &) const = default;
};

// Applies a write of `value` to register word `word` (reg::gpfsel0 + 0..5,
// reg::gpset0 + 0..1, reg::gpclr0 + 0..1) to `state`: a function change for
// each pin whose field the write changed, in pin order; a latch change for
// each bit SET or CLR wrote, whether or not the pin is an output. Other words
// change nothing.
std::vector<PinChange> apply_write(PinState &state, std::size_t word, std::uint32_t value);

// One pin's pre-filled state; `level` sets its GPLEV bit.
struct PinSetting {
    unsigned pin = 0;
    Function function = Function::input;
    bool level = false;

    bool operator==(const PinSetting &) const = default;
};

// "5=in,6=alt0,4=out:1": pin=function[:level], comma-separated. Throws
// std::invalid_argument naming the bad item.
std::vector<PinSetting> parse_prefill(std::string_view text);

// Creates (or empties) a sparse file of the layout's size. Throws
// std::system_error.
void create_block_file(const std::filesystem::path &path, const Layout &layout);

// A block file for one run, locked (sim::claim_file) so that no other runner
// uses it at the same time. A missing file is made a fresh (sparse, zeroed)
// block; an existing one is used as it is when it is a regular file of the
// layout's size and refused (std::runtime_error naming `what`, the board and
// access it was meant for) otherwise, unless `recreate`, which makes it a
// fresh block.
struct ClaimedBlock {
    sim::UniqueFd lock;
    bool created = false; // fresh: made now, or recreated
    uid_t owner = 0;      // as it was found
    mode_t mode = 0;
};
ClaimedBlock claim_block_file(const std::filesystem::path &path, const Layout &layout, bool recreate,
                              const std::string &what);

// The GPIO register page of a block file, mapped shared. Every access is
// atomic, since the program under test writes the same words concurrently.
class GpioRegisters {
public:
    GpioRegisters(const std::filesystem::path &file, std::uint64_t gpio_offset);
    ~GpioRegisters();
    GpioRegisters(GpioRegisters &&other) noexcept;
    GpioRegisters &operator=(GpioRegisters &&other) noexcept;
    GpioRegisters(const GpioRegisters &) = delete;
    GpioRegisters &operator=(const GpioRegisters &) = delete;

    std::uint32_t load(std::size_t word) const;
    void store(std::size_t word, std::uint32_t value);
    // Reads the word and clears it in one step: a trigger register's writes
    // are never lost between the read and the clear.
    std::uint32_t take(std::size_t word);

    Function function(unsigned pin) const;
    void set_function(unsigned pin, Function function);
    bool level(unsigned pin) const;
    void set_level(unsigned pin, bool level);

    std::array<Function, pin_count> functions() const;

    void apply(const std::vector<PinSetting> &settings);

private:
    std::uint32_t *words_ = nullptr;
};

} // namespace sim::bcm2835
