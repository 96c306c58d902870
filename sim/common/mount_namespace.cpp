// SPDX-License-Identifier: GPL-3.0-or-later
#include "mount_namespace.h"

#include "posix.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

namespace fs = std::filesystem;

namespace {

// Set once this process (or the one it was forked from) made its private
// mount namespace: the calls that mount refuse to run before, so that a
// mistake can never lay a tmpfs over the machine's own /dev or /sys.
bool in_private_namespace = false;

void require_private_namespace(const fs::path &where)
{
    if (!in_private_namespace)
        throw std::logic_error("refusing to mount on " + where.string() +
                               " outside a private mount namespace (call enter_private_mount_namespace first)");
}

} // namespace

Isolation enter_private_mount_namespace()
{
    Isolation result;
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNS) != 0) {
            result.reason = std::string("cannot make a mount namespace: ") + std::strerror(errno);
            return result;
        }
    } else {
        const uid_t uid = geteuid();
        const gid_t gid = getegid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            result.reason = std::string("not root, and no user namespace allowed: ") + std::strerror(errno);
            return result;
        }
        result.user_namespace = true;
        // setgroups must be denied before an unprivileged gid_map is accepted.
        if (!write_file("/proc/self/setgroups", "deny") ||
            !write_file("/proc/self/uid_map", std::to_string(uid) + ' ' + std::to_string(uid) + " 1\n") ||
            !write_file("/proc/self/gid_map", std::to_string(gid) + ' ' + std::to_string(gid) + " 1\n")) {
            result.reason = "cannot map the user's own ids in a user namespace";
            return result;
        }
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        result.reason = std::string("cannot make mounts private: ") + std::strerror(errno);
        return result;
    }
    in_private_namespace = true;
    result.ok = true;
    return result;
}

Isolation check_fuse()
{
    Isolation result;
    const int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        result.reason = std::string("/dev/fuse cannot be opened (") + std::strerror(errno) +
                        "): FUSE needs root or a /dev/fuse open to this user";
        return result;
    }
    close(fd);
    result.ok = true;
    return result;
}

void mount_tmpfs(const fs::path &dir)
{
    require_private_namespace(dir);
    if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
        fail("mount tmpfs on " + dir.string());
}

void bind_mount(const fs::path &from, const fs::path &to)
{
    require_private_namespace(to);
    if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        fail("bind " + from.string() + " on " + to.string());
}

void unmount(const fs::path &dir)
{
    if (umount2(dir.c_str(), MNT_DETACH) != 0)
        fail("unmount " + dir.string());
}

void shadow_directory(const fs::path &dir)
{
    require_private_namespace(dir);
    // Keep a handle on the original so its entries can be bound back in
    // after the tmpfs hides them.
    const UniqueFd original(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (original.get() < 0)
        fail("open " + dir.string());
    const fs::path through = "/proc/self/fd/" + std::to_string(original.get());

    struct Entry {
        std::string name;
        fs::file_status status;
        fs::path target;
    };
    std::vector<Entry> entries;
    for (const auto &entry : fs::directory_iterator(through)) {
        Entry e{entry.path().filename().string(), entry.symlink_status(), {}};
        if (fs::is_symlink(e.status))
            e.target = fs::read_symlink(entry.path());
        entries.push_back(std::move(e));
    }
    struct stat info {};
    if (stat(dir.c_str(), &info) != 0)
        fail("stat " + dir.string());

    mount_tmpfs(dir);
    chmod(dir.c_str(), info.st_mode & 07777);
    for (const Entry &e : entries) {
        const fs::path place = dir / e.name;
        const fs::path source = through / e.name;
        if (fs::is_symlink(e.status)) {
            fs::create_symlink(e.target, place);
            continue;
        }
        if (fs::is_directory(e.status))
            fs::create_directory(place);
        else
            make_file_mount_point(place);
        // Entries that cannot be bound (gone meanwhile, or refused) are left
        // as empty placeholders rather than failing the whole namespace.
        mount(source.c_str(), place.c_str(), nullptr, MS_BIND | MS_REC, nullptr);
    }
}

void make_mount_point(const fs::path &dir)
{
    require_private_namespace(dir);
    std::error_code ec;
    if (fs::is_directory(dir, ec))
        return;
    fs::path existing = dir.parent_path();
    while (!fs::exists(existing, ec) && existing.has_parent_path() && existing != existing.root_path())
        existing = existing.parent_path();
    // Never a plain mkdir: under /dev that would change the host's devtmpfs,
    // which every namespace shares.
    shadow_directory(existing);
    fs::create_directories(dir);
}

void make_file_mount_point(const fs::path &file)
{
    require_private_namespace(file);
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        fail("create " + file.string());
    close(fd);
}

} // namespace sim
