// SPDX-License-Identifier: GPL-3.0-or-later
// FUSE operations as model calls, each through the rules and into the
// trace; mounting and unmounting.
#define FUSE_USE_VERSION 312
#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <string>

#include <fuse.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mount_namespace.h"
#include "number.h"
#include "state.h"

namespace sim::sysfs {

namespace detail {

void FuseDeleter::operator()(fuse *f) const { fuse_destroy(f); }

} // namespace detail

namespace {

namespace fs = std::filesystem;
using detail::State;

State &self() { return *static_cast<State *>(fuse_get_context()->private_data); }

// FUSE names the calling thread; the trace wants its process.
pid_t process_of(pid_t tid)
{
    const auto status = read_file("/proc/" + std::to_string(tid) + "/status");
    if (!status)
        return tid;
    const auto at = status->find("\nTgid:");
    if (at == std::string::npos)
        return tid;
    const auto from = status->find_first_not_of(" \t", at + 6);
    const auto to = status->find('\n', from);
    const auto value = whole_number<pid_t>(std::string_view(*status).substr(from, to - from));
    return value ? *value : tid;
}

pid_t caller()
{
    const fuse_context *ctx = fuse_get_context();
    return ctx && ctx->pid > 0 ? process_of(ctx->pid) : 0;
}

template <typename F> int guarded(F f) noexcept
{
    try {
        return f();
    } catch (...) {
        return -EIO;
    }
}

// A copy, so that the transaction runs without the lock.
std::optional<OpenFile> open_file(State &s, std::uint64_t fh)
{
    const std::lock_guard lock(s.mutex);
    const OpenFile *file = s.model.file(fh);
    return file ? std::optional<OpenFile>(*file) : std::nullopt;
}

void *op_init(fuse_conn_info *conn, fuse_config *cfg)
{
    // Every lookup and every transfer must reach the class: the programs
    // check a line's directory right after a refused export.
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    cfg->hard_remove = 1;
    // O_TRUNC then reaches open, where the trace can see it.
    if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC)
        conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
    return fuse_get_context()->private_data;
}

int op_getattr(const char *path, struct stat *st, fuse_file_info *)
{
    return guarded([&] {
        auto &s = self();
        FileStat file;
        const std::lock_guard lock(s.mutex);
        if (const int error = s.model.stat(path, file); error != 0)
            return error;
        *st = {};
        st->st_mode = file.mode;
        st->st_nlink = S_ISDIR(file.mode) ? 2 : 1;
        st->st_uid = s.owner;
        st->st_gid = s.group;
        st->st_size = file.size;
        st->st_blksize = 4096;
        st->st_atim = st->st_mtim = st->st_ctim = s.started;
        return 0;
    });
}

int op_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, fuse_file_info *, fuse_readdir_flags)
{
    return guarded([&] {
        auto &s = self();
        std::vector<std::string> names;
        {
            const std::lock_guard lock(s.mutex);
            if (const int error = s.model.list(path, names); error != 0)
                return error;
        }
        fill(buf, ".", nullptr, 0, fuse_fill_dir_flags{});
        fill(buf, "..", nullptr, 0, fuse_fill_dir_flags{});
        for (const auto &name : names)
            fill(buf, name.c_str(), nullptr, 0, fuse_fill_dir_flags{});
        return 0;
    });
}

int op_open(const char *path, fuse_file_info *fi)
{
    return guarded([&] {
        auto &s = self();
        const auto node = parse_path(path);
        const std::string file = node ? node->rel : std::string(path);
        const std::int64_t result =
            s.transact(caller(), Op::open, file, fi->flags, {}, [&](const Plan &, std::string &) -> std::int64_t {
                if (fi->flags & O_TRUNC)
                    if (const int error = s.model.truncate(path); error != 0)
                        return error;
                const std::int64_t handle = s.model.open(path, fi->flags, fuse_get_context()->uid);
                if (handle < 0)
                    return handle;
                fi->fh = static_cast<std::uint64_t>(handle);
                return 0;
            });
        if (result == 0) {
            fi->direct_io = 1;
            fi->keep_cache = 0;
        }
        return static_cast<int>(result);
    });
}

int op_read(const char *, char *buf, size_t size, off_t offset, fuse_file_info *fi)
{
    return guarded([&] {
        auto &s = self();
        const auto file = open_file(s, fi->fh);
        if (!file)
            return -EBADF;
        return static_cast<int>(s.transact(caller(), Op::read, file->node.rel, file->flags, {},
                                           [&](const Plan &plan, std::string &data) -> std::int64_t {
                                               const std::size_t want = plan.count ? std::min(size, *plan.count) : size;
                                               const auto from = static_cast<std::size_t>(std::max<off_t>(offset, 0));
                                               const std::int64_t n =
                                                   s.model.read(fi->fh, from, want, data, plan.content);
                                               if (n > 0)
                                                   std::copy_n(data.data(), n, buf);
                                               return n;
                                           }));
    });
}

int op_write(const char *, const char *buf, size_t size, off_t, fuse_file_info *fi)
{
    return guarded([&] {
        auto &s = self();
        const auto file = open_file(s, fi->fh);
        if (!file)
            return -EBADF;
        const bool console = file->node.kind == Kind::console;
        // The offset does not matter: every write is a command of its own.
        return static_cast<int>(s.transact(caller(), Op::write, file->node.rel, file->flags, std::string(buf, size),
                                           [&](const Plan &, const std::string &data) -> std::int64_t {
                                               const std::int64_t n = s.model.write(fi->fh, data);
                                               if (console && n > 0 && s.config.console_forward_fd >= 0 &&
                                                   s.console_forward_errno == 0 &&
                                                   !write_all(s.config.console_forward_fd, data))
                                                   s.console_forward_errno = errno;
                                               return n;
                                           }));
    });
}

// close(2) waits for the flush, so the close is traced here and in order;
// the release comes later and asynchronously.
int op_flush(const char *, fuse_file_info *fi)
{
    return guarded([&] {
        auto &s = self();
        const auto file = open_file(s, fi->fh);
        if (!file)
            return -EBADF;
        return static_cast<int>(s.transact(caller(), Op::close, file->node.rel, file->flags, {},
                                           [](const Plan &, std::string &) { return 0; }));
    });
}

int op_release(const char *, fuse_file_info *fi)
{
    return guarded([&] {
        auto &s = self();
        const std::lock_guard lock(s.mutex);
        s.model.close(fi->fh);
        return 0;
    });
}

// truncate(2), and O_TRUNC where the kernel cannot pass it to open.
int op_truncate(const char *path, off_t, fuse_file_info *)
{
    return guarded([&] {
        auto &s = self();
        const std::lock_guard lock(s.mutex);
        return s.model.truncate(path);
    });
}

int op_create(const char *, mode_t, fuse_file_info *) { return -EACCES; }

int op_mkdir(const char *, mode_t) { return -EACCES; }

constexpr fuse_operations make_operations() noexcept
{
    fuse_operations ops{};
    ops.init = op_init;
    ops.getattr = op_getattr;
    ops.readdir = op_readdir;
    ops.open = op_open;
    ops.read = op_read;
    ops.write = op_write;
    ops.flush = op_flush;
    ops.release = op_release;
    ops.truncate = op_truncate;
    ops.create = op_create;
    ops.mkdir = op_mkdir;
    return ops;
}

constexpr fuse_operations operations = make_operations();

} // namespace

namespace detail {

void State::mount_all()
{
    // Mounting in the namespace the process was started in would lay a
    // tmpfs over the machine's /sys/class: refuse. A process that entered a
    // namespace of its own is in another one than its parent (and init).
    std::error_code ec;
    const auto own = fs::read_symlink("/proc/self/ns/mnt", ec);
    for (const std::string &other : {"/proc/" + std::to_string(getppid()) + "/ns/mnt", std::string("/proc/1/ns/mnt")}) {
        std::error_code other_ec;
        const auto theirs = fs::read_symlink(other, other_ec);
        if (!ec && !other_ec && own == theirs)
            throw std::runtime_error(
                "sysfs-sim: not in a private mount namespace of this process's own (call "
                "sim::enter_private_mount_namespace() first)");
    }
    base_dir.emplace("sysfs-sim");
    root_dir = base_dir->path() / "root";
    fs::create_directory(root_dir);

    std::string options = "fsname=sysfs-sim,subtype=sysfs-sim";
    // Programs under test may run as other users; only root may allow that.
    if (geteuid() == 0)
        options += ",allow_other";
    std::vector<std::string> arg_text = {"sysfs-sim", "-o", options};
    std::vector<char *> argv;
    for (auto &a : arg_text)
        argv.push_back(a.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    handle.reset(fuse_new(&args, &operations, sizeof operations, this));
    fuse_opt_free_args(&args);
    if (!handle)
        throw std::runtime_error("fuse_new failed");
    if (fuse_mount(handle.get(), root_dir.c_str()) != 0) {
        handle.reset();
        throw std::runtime_error("cannot mount FUSE on " + root_dir.string() + " (is /dev/fuse usable here?)");
    }
    loop = std::thread([this] {
        // Signals meant for the programs must not land on the FUSE threads.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        fuse_loop_config *cfg = fuse_loop_cfg_create();
        fuse_loop_cfg_set_clone_fd(cfg, 0);
        fuse_loop_cfg_set_max_threads(cfg, 64);
        fuse_loop_mt(handle.get(), cfg);
        fuse_loop_cfg_destroy(cfg);
    });
    if (!config.class_dir.empty()) {
        make_mount_point(config.class_dir);
        bind_mount(root_dir / "gpio", config.class_dir);
        class_bound = true;
    }
}

void State::unmount_all() noexcept
{
    {
        const std::lock_guard lock(mutex);
        stopping = true;
        for (const auto &entry : held)
            entry->released = true;
        changed.notify_all();
    }
    if (class_bound)
        umount2(config.class_dir.c_str(), MNT_DETACH);
    if (handle) {
        // The loop notices the exit only with the next request, so poke it
        // from a thread of its own: the poke may go unanswered until the
        // connection ends.
        fuse_exit(handle.get());
        std::thread poke([dir = root_dir] {
            struct stat st {};
            stat(dir.c_str(), &st);
        });
        if (loop.joinable())
            loop.join();
        // This closes the device, which ends the connection: whatever still
        // waits on it, the poke or a descriptor left open anywhere, fails
        // with ENOTCONN instead of hanging on a server that is gone.
        fuse_unmount(handle.get());
        umount2(root_dir.c_str(), MNT_DETACH);
        handle.reset();
        poke.join();
    }
    base_dir.reset();
}

} // namespace detail

} // namespace sim::sysfs
