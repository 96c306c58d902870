// SPDX-License-Identifier: GPL-3.0-or-later
// Stand-in device files for the bcm2835 library, inside a private mount
// namespace (sim::enter_private_mount_namespace): the library must only ever
// open files that the simulator provides, never the machine's /dev/mem.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <sys/types.h>

#include "gpio_block.h"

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

// Gives the calling process a mount namespace of its own whose /proc leads
// to the real one, plus device-tree/soc/ranges for `board`. `scratch` is an
// empty directory outside /proc. Throws std::system_error.
void provide_device_tree(Board board, const std::filesystem::path &scratch);

} // namespace sim::bcm2835
