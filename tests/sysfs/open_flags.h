// SPDX-License-Identifier: GPL-3.0-or-later
// open(2) flags by name, for transcripts: "O_WRONLY", "O_WRONLY|O_TRUNC".
#pragma once

#include <array>
#include <string>
#include <utility>

#include <fcntl.h>

namespace sysfs_transcript {

// Without O_LARGEFILE, which the kernel adds for every 64-bit caller (and
// so for a 32-bit program under qemu-user); a bit named twice (O_SYNC holds
// O_DSYNC) goes by the wider name.
inline std::string flag_names(int flags)
{
    constexpr std::array<std::pair<int, const char *>, 12> names = {{{O_CREAT, "O_CREAT"},
                                                                     {O_EXCL, "O_EXCL"},
                                                                     {O_NOCTTY, "O_NOCTTY"},
                                                                     {O_TRUNC, "O_TRUNC"},
                                                                     {O_APPEND, "O_APPEND"},
                                                                     {O_NONBLOCK, "O_NONBLOCK"},
                                                                     {O_SYNC, "O_SYNC"},
                                                                     {O_DSYNC, "O_DSYNC"},
                                                                     {O_DIRECT, "O_DIRECT"},
                                                                     {O_NOFOLLOW, "O_NOFOLLOW"},
                                                                     {O_NOATIME, "O_NOATIME"},
                                                                     {O_PATH, "O_PATH"}}};
    const int access = flags & O_ACCMODE;
    std::string out = access == O_RDONLY ? "O_RDONLY" : access == O_WRONLY ? "O_WRONLY" : "O_RDWR";
    // The kernel's value on this host: glibc defines O_LARGEFILE as 0 here.
#if defined(__aarch64__) || defined(__arm__)
    constexpr int kernel_largefile = 0400000;
#else
    constexpr int kernel_largefile = 0100000;
#endif
    int rest = flags & ~O_ACCMODE & ~kernel_largefile;
    for (const auto &[bit, name] : names)
        if ((rest & bit) == bit) {
            out += std::string("|") + name;
            rest &= ~bit;
        }
    if (rest != 0)
        out += "|0" + std::to_string(rest);
    return out;
}

} // namespace sysfs_transcript
