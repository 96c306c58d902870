// SPDX-License-Identifier: GPL-3.0-or-later
#include "gpio_block.h"

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "number.h"
#include "posix.h"

namespace sim::bcm2835 {

namespace {

// Models a GPIO register block in an ordinary file that processes can share through memory
// mappings. layout gives the file's size and the place of the registers, create_block_file or
// claim_block_file prepares a file of that size, and GpioRegisters maps the one page that holds
// the registers. parse_prefill turns text into settings that GpioRegisters::apply writes to that
// page. apply_write stands apart from the mapping: it works out what a register write does to a
// PinState that the caller keeps.
constexpr std::size_t page_size = 4096;

// function_name and parse_function both search this table, so each name printed can also be read
// back.
constexpr std::array<std::pair<std::string_view, Function>, 8> function_names = {{
    {"in", Function::input},
    {"out", Function::output},
    {"alt0", Function::alt0},
    {"alt1", Function::alt1},
    {"alt2", Function::alt2},
    {"alt3", Function::alt3},
    {"alt4", Function::alt4},
    {"alt5", Function::alt5},
}};

// Runs before a pin is turned into a word index, since too large a pin would reach into some other
// register.
void check_pin(unsigned pin)
{
    if (pin >= pin_count)
        throw std::out_of_range("no GPIO pin " + std::to_string(pin));
}

} // namespace

BoardInfo board_info(Board board)
{
    switch (board) {
    case Board::pi1:
        return {"pi1", 0x20000000, 0x01000000};
    case Board::pi2:
        return {"pi2", 0x3F000000, 0x01000000};
    case Board::pi4:
        return {"pi4", 0xFE000000, 0x01800000};
    }
    throw std::invalid_argument("unknown board");
}

// The names come from board_info, but the list of boards is written out here, so a new board must
// be added in both places.
std::optional<Board> parse_board(std::string_view name)
{
    for (const Board board : {Board::pi1, Board::pi2, Board::pi4})
        if (board_info(board).name == name)
            return board;
    return std::nullopt;
}

// Through gpiomem the registers start at byte 0. Otherwise file offsets equal physical addresses,
// so the file must reach the end of the peripherals: for pi4, 0xFE000000 + 0x01800000 = 0xFF800000
// bytes. Sized by ftruncate alone, such a file is typically sparse.
Layout layout(Access access, Board board)
{
    const BoardInfo info = board_info(board);
    if (access == Access::gpiomem)
        return {info.block_size, 0};
    return {info.peripheral_base + info.block_size, info.peripheral_base + gpio_registers_offset};
}

std::string_view function_name(Function function)
{
    for (const auto &[name, f] : function_names)
        if (f == function)
            return name;
    return "?";
}

// Updates `state` and returns what happened, in pin order. A function is reported only when it
// differs from the old one, whereas each 1 bit written to a set or clear register is reported even
// if the latch already had that level. Other words change nothing and give an empty list.
std::vector<PinChange> apply_write(PinState &state, std::size_t word, std::uint32_t value)
{
    std::vector<PinChange> changes;
    // Ten pins share a function word, rounded up so that a partly filled last word counts: 54 pins
    // would need 6.
    constexpr std::size_t fsel_words = (pin_count + 9) / 10;
    // The range test below has no lower bound and relies on this.
    static_assert(reg::gpfsel0 == 0);
    if (word < reg::gpfsel0 + fsel_words) {
        for (unsigned i = 0; i < 10; ++i) {
            const auto pin = static_cast<unsigned>((word - reg::gpfsel0) * 10 + i);
            const auto f = static_cast<Function>((value >> (3 * i)) & 7U);
            // The last function word may have fields beyond the last pin; the range test must come
            // first, before the pin indexes the array.
            if (pin >= pin_count || f == state.functions[pin])
                continue;
            state.functions[pin] = f;
            changes.push_back({PinChange::Kind::function, pin, f, state.latch[pin]});
        }
        return changes;
    }
    const bool set = word == reg::gpset0 || word == reg::gpset0 + 1;
    if (!set && word != reg::gpclr0 && word != reg::gpclr0 + 1)
        return changes;
    // The second word of each pair starts at pin 32, so bit 5 there is pin 37.
    const unsigned first = word == reg::gpset0 + 1 || word == reg::gpclr0 + 1 ? 32 : 0;
    for (unsigned bit = 0; bit < 32 && first + bit < pin_count; ++bit) {
        if (((value >> bit) & 1U) == 0)
            continue;
        const unsigned pin = first + bit;
        // The latch changes whatever the pin's function is, so a level written to an input is
        // remembered and reported when the pin later changes function.
        state.latch[pin] = set;
        changes.push_back({PinChange::Kind::latch, pin, state.functions[pin], set});
    }
    return changes;
}

std::optional<Function> parse_function(std::string_view name)
{
    for (const auto &[n, f] : function_names)
        if (n == name)
            return f;
    return std::nullopt;
}

// Items are PIN=FUNC or PIN=FUNC:LEVEL, with level 0 when left out: "17=out:1,4=in" gives pin 17
// as a high output and pin 4 as a low input. Empty text gives no settings, but an empty item, as
// after a trailing comma, is an error. Repeated pins are kept in order.
std::vector<PinSetting> parse_prefill(std::string_view text)
{
    std::vector<PinSetting> settings;
    if (text.empty())
        return settings;
    for (bool more = true; more;) {
        const std::size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        more = comma != std::string_view::npos;
        text = more ? text.substr(comma + 1) : std::string_view{};

        const auto bad = [&] {
            return std::invalid_argument("bad pre-fill item \"" + std::string(item) + "\" (PIN from 0 to " +
                                         std::to_string(pin_count - 1) +
                                         ", FUNC in, out or alt0 to alt5, LEVEL 0 or 1)");
        };
        const std::size_t equals = item.find('=');
        if (equals == std::string_view::npos)
            throw bad();
        const auto pin = sim::whole_number<unsigned>(item.substr(0, equals));
        std::string_view rest = item.substr(equals + 1);
        bool level = false;
        // The level is cut off first, because parse_function accepts a bare name only. "out:"
        // fails here, as its level is empty.
        if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
            const std::string_view level_text = rest.substr(colon + 1);
            if (level_text != "0" && level_text != "1")
                throw bad();
            level = level_text == "1";
            rest = rest.substr(0, colon);
        }
        const auto function = parse_function(rest);
        if (!pin || *pin >= pin_count || !function)
            throw bad();
        settings.push_back({*pin, *function, level});
    }
    return settings;
}

// Discards what the file held; the bytes that ftruncate adds read as zero.
void create_block_file(const std::filesystem::path &path, const Layout &layout)
{
    const sim::UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd)
        sim::fail("create " + path.string());
    if (ftruncate(fd.get(), static_cast<off_t>(layout.file_size)) != 0)
        sim::fail("size " + path.string());
}

ClaimedBlock claim_block_file(const std::filesystem::path &path, const Layout &layout, bool recreate,
                              const std::string &what)
{
    const std::string name = path.string();
    struct stat info {};
    // lstat does not follow links, so a symbolic link is refused too. A path that does not exist
    // passes on to be created.
    if (lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
        throw std::runtime_error(name + " is not a regular file: refusing to use it as a block");
    ClaimedBlock block;
    // O_EXCL tells a file made here from one that was already there. Only the latter is opened by
    // the second call, where O_NOFOLLOW refuses a link put there since the check above.
    block.lock.reset(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    block.created = static_cast<bool>(block.lock);
    if (!block.lock && errno == EEXIST)
        block.lock.reset(open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!block.lock)
        sim::fail("cannot open the block " + name);
    // The lock comes before the size check and any truncation, so a block that another runner is
    // using is never emptied.
    if (!sim::try_lock(block.lock.get()))
        throw std::runtime_error("block " + name + " is in use by another runner");
    if (fstat(block.lock.get(), &info) != 0)
        sim::fail("stat " + name);
    const auto size = static_cast<std::uint64_t>(info.st_size);
    // An existing file of the wrong size is kept untouched unless the caller asked to recreate it.
    if (!block.created && !recreate && size != layout.file_size)
        throw std::runtime_error(name + " holds " + std::to_string(size) + " bytes, not the " +
                                 std::to_string(layout.file_size) + " of a block for " + what +
                                 ": refusing to change it (--new-block replaces it with a fresh one)");
    if (block.created || recreate) {
        // Cutting to zero first drops the old bytes. Setting the size alone would keep the
        // contents of a file that already had the right length.
        if (ftruncate(block.lock.get(), 0) != 0 ||
            ftruncate(block.lock.get(), static_cast<off_t>(layout.file_size)) != 0)
            sim::fail("size " + name);
        // From here `created` means a fresh, zeroed block, whether the file is new or was
        // recreated.
        block.created = true;
    }
    block.owner = info.st_uid;
    block.mode = info.st_mode;
    return block;
}

GpioRegisters::GpioRegisters(const std::filesystem::path &file, std::uint64_t gpio_offset)
{
    if (gpio_offset % page_size != 0)
        throw std::invalid_argument("GPIO registers must start on a page");
    const sim::UniqueFd fd(open(file.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd)
        sim::fail("open " + file.string());
    // MAP_SHARED makes stores visible to other processes that map the same file. The mapping
    // outlives `fd`, which closes when the constructor ends.
    void *map = mmap(nullptr, page_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), static_cast<off_t>(gpio_offset));
    if (map == MAP_FAILED)
        sim::fail("map " + file.string());
    words_ = static_cast<std::uint32_t *>(map);
}

GpioRegisters::~GpioRegisters()
{
    if (words_ != nullptr)
        munmap(words_, page_size);
}

GpioRegisters::GpioRegisters(GpioRegisters &&other) noexcept : words_(std::exchange(other.words_, nullptr)) {}

GpioRegisters &GpioRegisters::operator=(GpioRegisters &&other) noexcept
{
    // Without this test a self-move would unmap the page and then keep its stale address.
    if (this != &other) {
        if (words_ != nullptr)
            munmap(words_, page_size);
        words_ = std::exchange(other.words_, nullptr);
    }
    return *this;
}

std::uint32_t GpioRegisters::load(std::size_t word) const
{
    return std::atomic_ref<std::uint32_t>(words_[word]).load();
}

void GpioRegisters::store(std::size_t word, std::uint32_t value)
{
    std::atomic_ref<std::uint32_t>(words_[word]).store(value);
}

// Reads and clears in one atomic step, so bits stored by another process cannot be lost between
// the two.
std::uint32_t GpioRegisters::take(std::size_t word) { return std::atomic_ref<std::uint32_t>(words_[word]).exchange(0); }

Function GpioRegisters::function(unsigned pin) const
{
    check_pin(pin);
    // Pin 17 is in the second function word, at bits 21 to 23.
    return static_cast<Function>((load(reg::gpfsel0 + pin / 10) >> (3 * (pin % 10))) & 7U);
}

void GpioRegisters::set_function(unsigned pin, Function function)
{
    check_pin(pin);
    const unsigned shift = 3 * (pin % 10);
    std::atomic_ref<std::uint32_t> word(words_[reg::gpfsel0 + pin / 10]);
    std::uint32_t old = word.load();
    // Nine other pins share the word. If it changed since the load, the exchange fails and
    // refreshes `old`, and the field is merged again, so a concurrent change to a neighbour
    // survives.
    while (!word.compare_exchange_weak(old, (old & ~(7U << shift)) | (static_cast<std::uint32_t>(function) << shift))) {
    }
}

bool GpioRegisters::level(unsigned pin) const
{
    check_pin(pin);
    return ((load(reg::gplev0 + pin / 32) >> (pin % 32)) & 1U) != 0;
}

void GpioRegisters::set_level(unsigned pin, bool level)
{
    check_pin(pin);
    std::atomic_ref<std::uint32_t> word(words_[reg::gplev0 + pin / 32]);
    const std::uint32_t bit = 1U << (pin % 32);
    if (level)
        word.fetch_or(bit);
    else
        word.fetch_and(~bit);
}

// Loads once per pin, so the result is not a single snapshot if another process writes meanwhile.
std::array<Function, pin_count> GpioRegisters::functions() const
{
    std::array<Function, pin_count> all{};
    for (unsigned pin = 0; pin < pin_count; ++pin)
        all[pin] = function(pin);
    return all;
}

// Settings are applied in order, so the last one for a repeated pin wins.
void GpioRegisters::apply(const std::vector<PinSetting> &settings)
{
    for (const PinSetting &s : settings) {
        set_function(s.pin, s.function);
        set_level(s.pin, s.level);
    }
}

} // namespace sim::bcm2835
