// SPDX-License-Identifier: GPL-3.0-or-later
// A private mount namespace for a simulated board: what is mounted here is
// seen by this process and the programs it starts, and nowhere else.
#pragma once

#include <filesystem>
#include <string>

namespace sim {

struct Isolation {
    bool ok = false;
    bool user_namespace = false; // entered through a user namespace
    std::string reason;          // why not, when !ok
};

// Enters a private mount namespace and marks every mount private, so that
// nothing mounted afterwards propagates out. As root this is a plain mount
// namespace; otherwise a user namespace that maps the caller's own uid and
// gid comes with it, so that started programs keep the caller's identity.
// Must be called while the process has one thread only.
Isolation enter_private_mount_namespace();

// Whether FUSE can be mounted here (/dev/fuse opens for reading and writing).
Isolation check_fuse();

// The calls below throw std::system_error on failure, and std::logic_error
// when this process (or the one it was forked from) has not entered a
// private mount namespace with enter_private_mount_namespace().

void mount_tmpfs(const std::filesystem::path &dir);

// Binds a file or directory (recursively) onto an existing one.
void bind_mount(const std::filesystem::path &from, const std::filesystem::path &to);

void unmount(const std::filesystem::path &dir);

// Lays a tmpfs over `dir` that holds bind mounts of everything `dir` had, so
// that new entries can be made in it (in /dev or /sys/class) without
// touching the file system underneath.
void shadow_directory(const std::filesystem::path &dir);

// Makes `dir` exist, shadowing its nearest existing ancestor when it is missing.
void make_mount_point(const std::filesystem::path &dir);

// Makes a regular file exist at `file` (in a shadowed /dev, say), to bind
// another file onto.
void make_file_mount_point(const std::filesystem::path &file);

} // namespace sim
