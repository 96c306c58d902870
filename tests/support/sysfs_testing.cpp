// SPDX-License-Identifier: GPL-3.0-or-later
#include "sysfs_testing.h"

#include "mount_namespace.h"

namespace sim::sysfs::testing {

std::optional<std::string> unavailable()
{
    // Once per process: the first call comes before any simulator thread
    // exists, as entering the namespace requires.
    static const std::optional<std::string> reason = []() -> std::optional<std::string> {
        const Isolation isolation = enter_private_mount_namespace();
        if (!isolation.ok)
            return "no private mount namespace for the simulated sysfs GPIO class: " + isolation.reason;
        const Isolation fuse = check_fuse();
        if (!fuse.ok)
            return "the simulated sysfs GPIO class needs FUSE: " + fuse.reason;
        return std::nullopt;
    }();
    return reason;
}

} // namespace sim::sysfs::testing
