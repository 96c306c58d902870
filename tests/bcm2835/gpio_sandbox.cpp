#include "gpio_sandbox.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <unistd.h>

namespace bcm2835test {

namespace fs = std::filesystem;
using namespace sim::bcm2835;

namespace {

constexpr uid_t nobody = 65534;

std::vector<std::string> split(const std::string &text)
{
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

std::string env(const char *name)
{
    const char *value = std::getenv(name);
    return value ? value : "";
}

} // namespace

const sim::Isolation &sandbox()
{
    static const sim::Isolation isolation = [] {
        sim::Isolation result = sim::enter_private_mount_namespace();
        if (result.ok)
            shadow_dev();
        return result;
    }();
    return isolation;
}

TempDir::TempDir()
{
    std::string name = (fs::temp_directory_path() / "bcm2835-test.XXXXXX").string();
    if (mkdtemp(name.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = name;
}

TempDir::~TempDir()
{
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::vector<std::string> relay_command(const std::vector<std::string> &args)
{
    std::vector<std::string> command = split(env("RELAY_EMULATOR"));
    const std::string bin = env("RELAY_BCM2835_BIN");
    command.push_back(bin.empty() ? RELAY_BCM2835_DEFAULT_BIN : bin);
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

double slowdown() { return env("RELAY_EMULATOR").empty() ? 1.0 : 3.0; }

std::chrono::milliseconds scaled(std::chrono::milliseconds time)
{
    return std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(time.count()) * slowdown()));
}

std::string read_file(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::string bytes(static_cast<std::size_t>(fs::file_size(path)), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

GpiomemBoard::GpiomemBoard(const Options &options)
    : block_(dir_.path() / "gpiomem"), decoy_(dir_.path() / "mem")
{
    create_block_file(block_, layout());
    GpioRegisters(block_, 0).apply(options.prefill);
    if (geteuid() == 0 && chown(block_.c_str(), nobody, nobody) != 0)
        throw std::system_error(errno, std::generic_category(), "chown");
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
