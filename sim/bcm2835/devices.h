// SPDX-License-Identifier: GPL-3.0-or-later
// Stand-in device files for the bcm2835 library, inside a private mount
// namespace (sim::enter_private_mount_namespace): the library must only ever
// open files that the simulator provides, never the machine's /dev/mem.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "gpio_block.h"
#include "launch.h"

namespace sim::bcm2835 {

// Shadows /dev (see sim::shadow_directory) and takes away the machine's
// /dev/mem and /dev/gpiomem, should the shadow have bound them in. After
// this neither path leads to a device. Call once per namespace.
void shadow_dev();

// A regular file bound over a path in the shadowed /dev; unbound and
// removed on destruction.
class StandIn {
public:
    StandIn(std::filesystem::path device, const std::filesystem::path &file);
    ~StandIn();
    StandIn(const StandIn &) = delete;
    StandIn &operator=(const StandIn &) = delete;

    const std::filesystem::path &device() const { return device_; }

private:
    std::filesystem::path device_;
};

struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
};

// The identity of a regular file; throws std::runtime_error when `path` is
// not one.
FileId regular_file_id(const std::filesystem::path &path);

// Throws std::runtime_error unless `device` is the regular file `file`.
void require_stand_in(const std::filesystem::path &device, const std::filesystem::path &file);

// Whether `device` is the regular file `id`; safe between fork and exec.
bool is_stand_in(const char *device, const FileId &id) noexcept;

// The bytes of /proc/device-tree/soc/ranges on a board, nothing for a Pi 1,
// whose base the library assumes when the file is missing.
std::optional<std::string> soc_ranges(Board board);

// The stand-in /proc/device-tree/soc/ranges for a board, for the program
// alone: made before the fork, so that the child needs system calls only.
class DeviceTree {
public:
    // Lists /proc now; `scratch` is an empty directory outside /proc.
    // Throws std::system_error.
    DeviceTree(Board board, const std::filesystem::path &scratch);

    // In the child: gives it a mount namespace of its own whose /proc is a
    // tmpfs of links into the real one ("self" among them, so it still means
    // the reader), plus the one file the library reads. Async-signal-safe.
    std::optional<sim::ChildFailure> provide() const noexcept;

private:
    std::optional<std::string> ranges_;
    std::string real_;
    std::vector<std::string> targets_;
    std::vector<std::string> links_;
};

} // namespace sim::bcm2835
