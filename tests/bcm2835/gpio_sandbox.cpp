// SPDX-License-Identifier: GPL-3.0-or-later
#include "gpio_sandbox.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <unistd.h>

namespace bcm2835test {

namespace fs = std::filesystem;
using namespace sim::bcm2835;

namespace {

constexpr uid_t nobody = 65534;

} // namespace

const sim::Isolation &sandbox()
{
    // A failed result is kept as well, so later tests skip without a second try.
    static const sim::Isolation isolation = [] {
        sim::Isolation result = sim::enter_private_mount_namespace();
        if (result.ok)
            shadow_dev();
        return result;
    }();
    return isolation;
}

std::vector<std::string> relay_command(const std::vector<std::string> &args)
{
    return testsupport::command_line(testsupport::program_under_test("RELAY_BCM2835_BIN", RELAY_BCM2835_DEFAULT_BIN),
                                     args);
}

GpiomemBoard::GpiomemBoard(const Options &options) : block_(dir_.path() / "gpiomem"), decoy_(dir_.path() / "mem")
{
    create_block_file(block_, layout());
    GpioRegisters(block_, 0).apply(options.prefill);
    // Gives the block to the uid that child_options() drops the child to, so the owner's mode bits
    // apply to it.
    if (geteuid() == 0 && chown(block_.c_str(), nobody, nobody) != 0)
        throw std::system_error(errno, std::generic_category(), "chown");
    // Comes after the prefill, which has to write to the file.
    if (!options.writable)
        fs::permissions(block_, fs::perms::owner_read);
    create_block_file(decoy_, {});
    mem_.emplace("/dev/mem", decoy_);
    if (options.device)
        gpiomem_.emplace("/dev/gpiomem", block_);
}

Layout GpiomemBoard::layout() const { return sim::bcm2835::layout(Access::gpiomem, Board::pi1); }

testsupport::ChildOptions GpiomemBoard::child_options(std::vector<std::string> argv) const
{
    require_stand_in("/dev/mem", decoy_);
    testsupport::ChildOptions options;
    options.argv = std::move(argv);
    if (geteuid() == 0) {
        options.uid = nobody;
        options.gid = nobody;
    }
    return options;
}

} // namespace bcm2835test
