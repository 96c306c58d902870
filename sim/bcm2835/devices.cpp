// SPDX-License-Identifier: GPL-3.0-or-later
#include "devices.h"

#include <array>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mount_namespace.h"

namespace sim::bcm2835 {

namespace fs = std::filesystem;

namespace {

// Unmounts whatever is stacked on `path` until the tmpfs placeholder shows.
void unmount_all(const fs::path &path)
{
    // Each call takes off the topmost mount, and the first failure ends the loop, normally because
    // nothing is mounted there any more. MNT_DETACH lets go of a file that is still in use.
    while (umount2(path.c_str(), MNT_DETACH) == 0) {
    }
}

// Most significant byte first, whatever the host's order: 0x3f000000 becomes 3f 00 00 00.
void append_cell(std::string &out, std::uint32_t cell)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((cell >> shift) & 0xffU);
}

} // namespace

void shadow_dev()
{
    sim::shadow_directory("/dev");
    for (const char *device : {"/dev/mem", "/dev/gpiomem"}) {
        // The mounts have to go first: a path that is a mount point in this namespace cannot be
        // removed.
        unmount_all(device);
        std::error_code ec;
        fs::remove(device, ec);
        // The error from remove is ignored because this test decides. symlink_status does not
        // follow links, so even a dangling one counts as still there.
        if (fs::exists(fs::symlink_status(device)))
            throw std::runtime_error(std::string("cannot take ") + device + " away in the namespace");
    }
}

StandIn::StandIn(fs::path device, const fs::path &file) : device_(std::move(device))
{
    // A bind mount needs an existing target. The check afterwards proves that the path now leads
    // to this very file.
    sim::make_file_mount_point(device_);
    sim::bind_mount(file, device_);
    require_stand_in(device_, file);
}

StandIn::~StandIn()
{
    unmount_all(device_);
    // Collects the error, as a destructor must not throw.
    std::error_code ec;
    fs::remove(device_, ec);
}

// Device and inode name the file itself, so a bind mount of it shows the same pair under another
// path.
FileId regular_file_id(const fs::path &path)
{
    struct stat info {};
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        throw std::runtime_error(path.string() + " is not a regular file");
    return {info.st_dev, info.st_ino};
}

void require_stand_in(const fs::path &device, const fs::path &file)
{
    const FileId want = regular_file_id(file);
    if (!is_stand_in(device.c_str(), want))
        throw std::runtime_error(device.string() + " is not the stand-in " + file.string() + ": refusing to go on");
}

bool is_stand_in(const char *device, const FileId &id) noexcept
{
    struct stat info {};
    return stat(device, &info) == 0 && S_ISREG(info.st_mode) && info.st_dev == id.device && info.st_ino == id.inode;
}

std::optional<std::string> soc_ranges(Board board)
{
    // Big-endian cells: child bus address, parent address, size. The Pi 4
    // tree has two parent address cells, the high one 0.
    std::string ranges;
    switch (board) {
    case Board::pi1:
        return std::nullopt;
    case Board::pi2:
        // Three cells, 12 bytes, with the parent base at byte 4.
        for (const std::uint32_t cell : {0x7e000000U, 0x3f000000U, 0x01000000U})
            append_cell(ranges, cell);
        break;
    case Board::pi4:
        // Four cells, 16 bytes: the extra high cell moves the base to byte 8.
        for (const std::uint32_t cell : {0x7e000000U, 0U, 0xfe000000U, 0x01800000U})
            append_cell(ranges, cell);
        break;
    }
    return ranges;
}

DeviceTree::DeviceTree(Board board, const fs::path &scratch) : ranges_(soc_ranges(board))
{
    // For a Pi 1 the lists stay empty, and provide() returns before it makes a namespace.
    if (!ranges_)
        return;
    const fs::path real = scratch / "proc";
    fs::create_directories(real);
    real_ = real.string();
    for (const auto &entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // provide() makes a directory of this name, which a link to the real one would block.
        if (name == "device-tree")
            continue;
        // Both paths are built now so that provide() need not allocate. Entries that appear in
        // /proc later get no link.
        targets_.push_back((real / name).string());
        links_.push_back("/proc/" + name);
    }
}

std::optional<sim::ChildFailure> DeviceTree::provide() const noexcept
{
    if (!ranges_)
        return std::nullopt;
    // Comes before the first mount, so that the changes to /proc stay in the child's own
    // namespace.
    if (unshare(CLONE_NEWNS) != 0)
        return sim::ChildFailure{"mount namespace for the device tree", errno};
    // With shared propagation the mounts below would also show up in the namespace that this one
    // was copied from.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return sim::ChildFailure{"make mounts private", errno};
    // procfs takes no new entries: a tmpfs over /proc holds links into the
    // real one, bound aside first.
    if (mount("/proc", real_.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return sim::ChildFailure{"bind /proc aside", errno};
    if (mount("tmpfs", "/proc", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
        return sim::ChildFailure{"mount a tmpfs on /proc", errno};
    // symlink does not look at its target, so a process that has ended since the listing leaves a
    // dangling link, not a failure.
    for (std::size_t i = 0; i < links_.size(); ++i)
        if (symlink(targets_[i].c_str(), links_[i].c_str()) != 0)
            return sim::ChildFailure{"link /proc entries", errno};
    if (mkdir("/proc/device-tree", 0755) != 0 || mkdir("/proc/device-tree/soc", 0755) != 0)
        return sim::ChildFailure{"make /proc/device-tree/soc", errno};
    const int fd = open("/proc/device-tree/soc/ranges", O_WRONLY | O_CREAT | O_CLOEXEC, 0444);
    if (fd < 0)
        return sim::ChildFailure{"write /proc/device-tree/soc/ranges", errno};
    // A short write counts as a failure too. errno is saved before close can change it.
    const bool written = write(fd, ranges_->data(), ranges_->size()) == static_cast<ssize_t>(ranges_->size());
    const int error = errno;
    close(fd);
    if (!written)
        return sim::ChildFailure{"write /proc/device-tree/soc/ranges", error};
    return std::nullopt;
}

} // namespace sim::bcm2835
