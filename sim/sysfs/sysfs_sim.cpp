// SPDX-License-Identifier: GPL-3.0-or-later
#define FUSE_USE_VERSION 312
#include "sysfs_sim.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <fuse.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mount_namespace.h"
#include "number.h"

namespace sim::sysfs {

namespace fs = std::filesystem;

const char *to_string(Op op)
{
    switch (op) {
    case Op::open:
        return "open";
    case Op::read:
        return "read";
    case Op::write:
        return "write";
    case Op::close:
        return "close";
    }
    return "?";
}

namespace {

enum class Kind { root, class_dir, export_file, unexport_file, chip_dir, chip_attr, line_dir, line_attr, console };

// Where a path points, by its spelling alone; whether it exists depends on
// the state.
struct Node {
    Kind kind = Kind::root;
    long long number = 0; // chip base or line
    std::string attr;
    std::string rel; // relative to the class root, as traced
};

std::optional<long long> parse_decimal(std::string_view text)
{
    if (text.size() > 1 && text[0] == '0')
        return std::nullopt;
    const auto value = whole_number<long long>(text);
    if (!value || *value < 0)
        return std::nullopt;
    return value;
}

constexpr std::string_view chip_attrs[] = {"base", "ngpio", "label"};
constexpr std::string_view line_attrs[] = {"direction", "value", "active_low"};

bool is_one_of(std::string_view name, const auto &names)
{
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

std::optional<Node> parse_path(std::string_view path)
{
    if (path == "/")
        return Node{Kind::root, 0, {}, ""};
    if (path == "/console")
        return Node{Kind::console, 0, {}, "console"};
    constexpr std::string_view top = "/gpio";
    if (!path.starts_with(top))
        return std::nullopt;
    path.remove_prefix(top.size());
    if (path.empty())
        return Node{Kind::class_dir, 0, {}, ""};
    if (path[0] != '/')
        return std::nullopt;
    path.remove_prefix(1);
    const std::string rel(path);
    if (path == "export")
        return Node{Kind::export_file, 0, {}, rel};
    if (path == "unexport")
        return Node{Kind::unexport_file, 0, {}, rel};
    const auto slash = path.find('/');
    const std::string_view dir = path.substr(0, slash);
    const std::string_view attr = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    const bool has_attr = slash != std::string_view::npos;
    if (dir.starts_with("gpiochip")) {
        const auto base = parse_decimal(dir.substr(8));
        if (!base)
            return std::nullopt;
        if (!has_attr)
            return Node{Kind::chip_dir, *base, {}, rel};
        if (!is_one_of(attr, chip_attrs))
            return std::nullopt;
        return Node{Kind::chip_attr, *base, std::string(attr), rel};
    }
    if (dir.starts_with("gpio")) {
        const auto line = parse_decimal(dir.substr(4));
        if (!line)
            return std::nullopt;
        if (!has_attr)
            return Node{Kind::line_dir, *line, {}, rel};
        if (!is_one_of(attr, line_attrs))
            return std::nullopt;
        return Node{Kind::line_attr, *line, std::string(attr), rel};
    }
    return std::nullopt;
}

mode_t mode_of(const Node &node)
{
    switch (node.kind) {
    case Kind::root:
    case Kind::class_dir:
    case Kind::chip_dir:
    case Kind::line_dir:
        return S_IFDIR | 0755;
    case Kind::export_file:
    case Kind::unexport_file:
        return S_IFREG | 0200;
    case Kind::chip_attr:
        return S_IFREG | 0444;
    case Kind::line_attr:
        return S_IFREG | 0644;
    case Kind::console:
        // Programs under test may run as another user.
        return S_IFREG | 0666;
    }
    return 0;
}

// sysfs_streq: equal, allowing one trailing newline on either side.
bool sysfs_streq(std::string_view text, std::string_view word)
{
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        text = text.substr(0, nul);
    if (text == word)
        return true;
    return text.size() == word.size() + 1 && text.back() == '\n' && text.starts_with(word);
}

const char *mode_name(int flags)
{
    switch (flags & O_ACCMODE) {
    case O_RDONLY:
        return "O_RDONLY";
    case O_WRONLY:
        return "O_WRONLY";
    default:
        return "O_RDWR";
    }
}

struct LineData {
    bool exported = false;
    Direction direction = Direction::in;
    int level = 0;
    bool active_low = false;
    bool held_by_driver = false;
    std::uint64_t generation = 0; // counts exports, to spot stale descriptors
};

struct OpenFile {
    Node node;
    std::string mode;
    std::uint64_t generation = 0;
};

struct HeldEntry {
    RuleId rule = 0;
    TraceEvent event; // cppcheck-suppress unusedStructMember ; read through the shared_ptr
    bool released = false;
};

struct RuleData {
    RuleId id = 0;
    Rule rule;
    int seen = 0;
    int hits = 0;
};

// What the matching rules ask of one transaction.
struct Plan {
    std::vector<RuleId> holds;
    int signal_count = 0;
    std::vector<int> signals;
    std::chrono::microseconds delay{0};
    int error = 0;
    std::optional<std::size_t> count;
    std::optional<std::string> content;
};

// FUSE names the calling thread; the trace wants its process.
pid_t process_of(pid_t tid)
{
    std::ifstream status("/proc/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("Tgid:")) {
            const auto value = parse_decimal(std::string_view(line).substr(line.find_first_not_of(" \t", 5)));
            return value ? static_cast<pid_t>(*value) : tid;
        }
    return tid;
}

struct FuseDeleter {
    void operator()(fuse *f) const { fuse_destroy(f); }
};

} // namespace

namespace detail {

struct State {
    Config config;
    uid_t owner = 0;
    gid_t group = 0;
    timespec started{};
    fs::path base_dir; // private temporary directory
    fs::path root_dir; // FUSE mount point inside it
    bool class_bound = false;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<TraceEvent> events;
    std::unique_ptr<TraceWriter> writer;
    std::map<long long, LineData> lines;
    bool vanished = false;
    std::string console;
    std::vector<RuleData> rules;
    RuleId next_rule = 1;
    std::list<std::shared_ptr<HeldEntry>> held;
    bool stopping = false;
    std::map<std::uint64_t, OpenFile> open_files;

    // A copy, so that the transaction runs without the lock.
    std::optional<OpenFile> open_file(std::uint64_t fh)
    {
        const std::lock_guard lock(mutex);
        const auto it = open_files.find(fh);
        if (it == open_files.end())
            return std::nullopt;
        return it->second;
    }
    std::uint64_t next_fh = 1;

    std::unique_ptr<fuse, FuseDeleter> handle;
    std::thread loop;
    int loop_result = 0;

    // --- state, with the mutex held ---

    const Chip *chip_of(long long number) const
    {
        for (const Chip &chip : config.chips)
            if (number >= chip.base && number < static_cast<long long>(chip.base) + chip.ngpio)
                return &chip;
        return nullptr;
    }

    const Chip *chip_at(long long base) const
    {
        for (const Chip &chip : config.chips)
            if (chip.base == base)
                return &chip;
        return nullptr;
    }

    bool is_exported(long long line) const
    {
        const auto it = lines.find(line);
        return it != lines.end() && it->second.exported;
    }

    bool exists(const Node &node) const
    {
        switch (node.kind) {
        case Kind::root:
        case Kind::class_dir:
        case Kind::console:
            return true;
        case Kind::export_file:
        case Kind::unexport_file:
            return !vanished;
        case Kind::chip_dir:
        case Kind::chip_attr:
            return !vanished && chip_at(node.number) != nullptr;
        case Kind::line_dir:
        case Kind::line_attr:
            return !vanished && is_exported(node.number);
        }
        return false;
    }

    std::string text_of(const Node &node) const
    {
        if (node.kind == Kind::console)
            return console;
        if (node.kind == Kind::chip_attr) {
            const Chip *chip = chip_at(node.number);
            if (!chip)
                return {};
            if (node.attr == "base")
                return std::to_string(chip->base) + '\n';
            if (node.attr == "ngpio")
                return std::to_string(chip->ngpio) + '\n';
            return (chip->label.empty() ? "sim-chip" + std::to_string(chip->base) : chip->label) + '\n';
        }
        if (node.kind == Kind::line_attr) {
            const auto it = lines.find(node.number);
            const LineData line = it == lines.end() ? LineData{} : it->second;
            if (node.attr == "direction")
                return line.direction == Direction::out ? "out\n" : "in\n";
            if (node.attr == "value")
                return (line.level != 0) != line.active_low ? "1\n" : "0\n";
            return line.active_low ? "1\n" : "0\n";
        }
        return {};
    }

    // One command, as the class's store functions carry it out.
    std::int64_t store(const Node &node, std::string_view data)
    {
        const auto size = static_cast<std::int64_t>(data.size());
        switch (node.kind) {
        case Kind::export_file: {
            const Parsed p = parse_kstrtol(data);
            if (p.error != 0)
                return p.error;
            // The class takes the number as unsigned: -1 names no line.
            const auto number = static_cast<long long>(static_cast<unsigned>(p.value));
            if (!chip_of(number))
                return -EINVAL;
            LineData &line = lines[number];
            if (line.exported || line.held_by_driver)
                return -EBUSY;
            line.exported = true;
            ++line.generation;
            return size;
        }
        case Kind::unexport_file: {
            const Parsed p = parse_kstrtol(data);
            if (p.error != 0)
                return p.error;
            const auto number = static_cast<long long>(static_cast<unsigned>(p.value));
            if (!chip_of(number) || !is_exported(number))
                return -EINVAL;
            LineData &line = lines[number];
            line.exported = false;
            // Freeing the line clears its flags but the chip keeps the
            // direction and the level.
            line.active_low = false;
            return size;
        }
        case Kind::line_attr: {
            LineData &line = lines[node.number];
            if (node.attr == "direction") {
                if (sysfs_streq(data, "high")) {
                    line.direction = Direction::out;
                    line.level = 1;
                } else if (sysfs_streq(data, "out") || sysfs_streq(data, "low")) {
                    line.direction = Direction::out;
                    line.level = 0;
                } else if (sysfs_streq(data, "in")) {
                    line.direction = Direction::in;
                } else {
                    return -EINVAL;
                }
                return size;
            }
            if (node.attr == "value") {
                if (line.direction != Direction::out)
                    return -EPERM;
                const Parsed p = parse_kstrtol(data);
                if (p.error != 0)
                    return p.error;
                line.level = (p.value != 0) != line.active_low ? 1 : 0;
                return size;
            }
            const Parsed p = parse_kstrtol(data);
            if (p.error != 0)
                return p.error;
            line.active_low = p.value != 0;
            return size;
        }
        case Kind::console:
            console.append(data);
            if (config.console_forward_fd >= 0) {
                std::size_t done = 0;
                while (done < data.size()) {
                    const ssize_t n = ::write(config.console_forward_fd, data.data() + done, data.size() - done);
                    if (n <= 0)
                        break;
                    done += static_cast<std::size_t>(n);
                }
            }
            return size;
        default:
            return -EIO;
        }
    }

    static bool file_matches(const std::string &pattern, const std::string &file)
    {
        if (pattern.empty())
            return true;
        if (pattern.back() == '*')
            return file.starts_with(std::string_view(pattern).substr(0, pattern.size() - 1));
        return pattern == file;
    }

    static bool line_matches(int wanted, const std::string &file, Op op, const std::string &data)
    {
        if (const auto n = line_of(file))
            return *n == wanted;
        if ((file == "export" || file == "unexport") && op == Op::write) {
            const Parsed p = parse_kstrtol(data);
            return p.error == 0 && p.value == wanted;
        }
        return false;
    }

    Plan plan_for(Op op, const std::string &file, const std::string &data)
    {
        Plan plan;
        for (RuleData &r : rules) {
            const Match &m = r.rule.match;
            if (!file_matches(m.file, file) || (m.op && *m.op != op) ||
                (m.line && !line_matches(*m.line, file, op, data)) || (m.data && (op != Op::write || *m.data != data)))
                continue;
            ++r.seen;
            if (m.nth != 0 && r.seen != m.nth)
                continue;
            ++r.hits;
            const Action &a = r.rule.action;
            if (a.signal != 0)
                plan.signals.push_back(a.signal);
            plan.delay += a.delay;
            if (a.hold)
                plan.holds.push_back(r.id);
            if (a.error != 0 && plan.error == 0)
                plan.error = a.error;
            if (a.count)
                plan.count = plan.count ? std::min(*plan.count, *a.count) : *a.count;
            if (a.content)
                plan.content = a.content;
        }
        return plan;
    }

    void record(TraceEvent event)
    {
        std::lock_guard lock(mutex);
        if (writer)
            writer->write(event);
        events.push_back(std::move(event));
        changed.notify_all();
    }

    // Runs one transaction through the rules, then `body` unless a rule
    // fails it, and traces it. `body` runs with the mutex held.
    template <typename Body>
    std::int64_t transact(Op op, const std::string &file, const std::string &mode, std::string data, Body body)
    {
        const fuse_context *ctx = fuse_get_context();
        const pid_t pid = ctx && ctx->pid > 0 ? process_of(ctx->pid) : 0;
        Plan plan;
        {
            std::lock_guard lock(mutex);
            plan = plan_for(op, file, data);
        }
        for (const int signo : plan.signals)
            if (pid > 0)
                kill(pid, signo);
        if (plan.delay.count() > 0)
            std::this_thread::sleep_for(plan.delay);
        TraceEvent event{0, pid, file, mode, to_string(op), data, 0};
        if (!plan.holds.empty()) {
            std::unique_lock lock(mutex);
            std::vector<std::shared_ptr<HeldEntry>> mine;
            for (const RuleId id : plan.holds) {
                auto entry = std::make_shared<HeldEntry>(HeldEntry{id, event, stopping});
                held.push_back(entry);
                mine.push_back(entry);
            }
            changed.notify_all();
            changed.wait(lock, [&] {
                return std::all_of(mine.begin(), mine.end(), [](const auto &e) { return e->released; });
            });
            held.remove_if([&](const auto &e) { return std::find(mine.begin(), mine.end(), e) != mine.end(); });
        }
        std::int64_t result = 0;
        {
            std::lock_guard lock(mutex);
            if (plan.error != 0)
                result = -plan.error;
            else
                result = body(plan, data);
        }
        if (op == Op::write && result > 0 && plan.count)
            result = std::min<std::int64_t>(result, static_cast<std::int64_t>(*plan.count));
        event.time_us = monotonic_us();
        event.data = std::move(data);
        event.result = result;
        record(std::move(event));
        return result;
    }

    void fill_stat(const Node &node, struct stat &st) const
    {
        st = {};
        st.st_mode = mode_of(node);
        st.st_nlink = S_ISDIR(st.st_mode) ? 2 : 1;
        st.st_uid = owner;
        st.st_gid = group;
        // Attribute files report a page, as sysfs does; the console its text.
        st.st_size = node.kind == Kind::console ? static_cast<off_t>(console.size())
                     : S_ISDIR(st.st_mode)      ? 0
                                                : 4096;
        st.st_blksize = 4096;
        st.st_atim = st.st_mtim = st.st_ctim = started;
    }

    // Whether the caller may open the file so; kernfs refuses a direction
    // the file has no permission bit for, even to root.
    bool may_open(const Node &node, int flags, uid_t uid) const
    {
        const mode_t mode = mode_of(node);
        const int acc = flags & O_ACCMODE;
        const bool reading = acc != O_WRONLY;
        const bool writing = acc != O_RDONLY;
        if ((reading && (mode & 0444) == 0) || (writing && (mode & 0222) == 0))
            return false;
        if (uid == 0)
            return true;
        const mode_t allowed = uid == owner ? (mode >> 6) & 7 : mode & 7;
        return (!reading || (allowed & 4) != 0) && (!writing || (allowed & 2) != 0);
    }

    bool still_there(const OpenFile &file) const
    {
        if (file.node.kind != Kind::line_attr)
            return true;
        const auto it = lines.find(file.node.number);
        return it != lines.end() && it->second.exported && it->second.generation == file.generation;
    }

    void release_where(const std::function<bool(const HeldEntry &)> &which)
    {
        std::lock_guard lock(mutex);
        for (const auto &entry : held)
            if (which(*entry))
                entry->released = true;
        changed.notify_all();
    }

    void mount_all();
    void unmount_all() noexcept;
};

} // namespace detail

using detail::State;

namespace {

State &self()
{
    return *static_cast<State *>(fuse_get_context()->private_data);
}

template <typename F>
int guarded(F f) noexcept
{
    try {
        return f();
    } catch (...) {
        return -EIO;
    }
}

void *op_init(fuse_conn_info *, fuse_config *cfg)
{
    // Every lookup and every transfer must reach the class: the programs
    // check a line's directory right after a refused export.
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    cfg->hard_remove = 1;
    return fuse_get_context()->private_data;
}

int op_getattr(const char *path, struct stat *st, fuse_file_info *)
{
    return guarded([&] {
        auto &s = self();
        const auto node = parse_path(path);
        std::lock_guard lock(s.mutex);
        if (!node || !s.exists(*node))
            return -ENOENT;
        s.fill_stat(*node, *st);
        return 0;
    });
}

int op_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, fuse_file_info *, fuse_readdir_flags)
{
    return guarded([&] {
        auto &s = self();
        const auto node = parse_path(path);
        std::vector<std::string> names;
        {
            std::lock_guard lock(s.mutex);
            if (!node || !s.exists(*node))
                return -ENOENT;
            switch (node->kind) {
            case Kind::root:
                names = {"gpio", "console"};
                break;
            case Kind::class_dir:
                if (s.vanished)
                    break;
                names = {"export", "unexport"};
                for (const Chip &chip : s.config.chips)
                    names.push_back("gpiochip" + std::to_string(chip.base));
                for (const auto &[number, line] : s.lines)
                    if (line.exported)
                        names.push_back("gpio" + std::to_string(number));
                break;
            case Kind::chip_dir:
                names.assign(std::begin(chip_attrs), std::end(chip_attrs));
                break;
            case Kind::line_dir:
                names.assign(std::begin(line_attrs), std::end(line_attrs));
                break;
            default:
                return -ENOTDIR;
            }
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
        const std::string mode = mode_name(fi->flags);
        const uid_t uid = fuse_get_context()->uid;
        const std::int64_t result = s.transact(Op::open, file, mode, {}, [&](const Plan &, std::string &) -> std::int64_t {
            if (!node || !s.exists(*node))
                return -ENOENT;
            if (mode_of(*node) & S_IFDIR)
                return -EISDIR;
            if (!s.may_open(*node, fi->flags, uid))
                return -EACCES;
            const std::uint64_t fh = s.next_fh++;
            const auto it = s.lines.find(node->number);
            const std::uint64_t generation =
                node->kind == Kind::line_attr && it != s.lines.end() ? it->second.generation : 0;
            s.open_files.emplace(fh, OpenFile{*node, mode, generation});
            fi->fh = fh;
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
        const auto found = s.open_file(fi->fh);
        if (!found)
            return -EBADF;
        const OpenFile &file = *found;
        return static_cast<int>(
            s.transact(Op::read, file.node.rel, file.mode, {}, [&](const Plan &plan, std::string &data) -> std::int64_t {
                if (!s.still_there(file))
                    return -ENODEV;
                const std::string text = plan.content ? *plan.content : s.text_of(file.node);
                const auto from = std::min(static_cast<std::size_t>(std::max<off_t>(offset, 0)), text.size());
                std::size_t n = std::min(size, text.size() - from);
                if (plan.count)
                    n = std::min(n, *plan.count);
                std::copy_n(text.data() + from, n, buf);
                data = text.substr(from, n);
                return static_cast<std::int64_t>(n);
            }));
    });
}

int op_write(const char *, const char *buf, size_t size, off_t, fuse_file_info *fi)
{
    return guarded([&] {
        auto &s = self();
        const auto found = s.open_file(fi->fh);
        if (!found)
            return -EBADF;
        const OpenFile &file = *found;
        // The offset does not matter: every write is a command of its own.
        return static_cast<int>(s.transact(Op::write, file.node.rel, file.mode, std::string(buf, size),
                                           [&](const Plan &, const std::string &data) -> std::int64_t {
                                               if (!s.still_there(file))
                                                   return -ENODEV;
                                               if (data.empty())
                                                   return 0;
                                               return s.store(file.node, data);
                                           }));
    });
}

// close(2) waits for the flush, so the close is traced here and in order;
// the release comes later and asynchronously.
int op_flush(const char *, fuse_file_info *fi)
{
    return guarded([&] {
        auto &s = self();
        const auto found = s.open_file(fi->fh);
        if (!found)
            return -EBADF;
        const OpenFile &file = *found;
        return static_cast<int>(
            s.transact(Op::close, file.node.rel, file.mode, {}, [](const Plan &, std::string &) { return 0; }));
    });
}

int op_release(const char *, fuse_file_info *fi)
{
    return guarded([&] {
        auto &s = self();
        std::lock_guard lock(s.mutex);
        s.open_files.erase(fi->fh);
        return 0;
    });
}

// O_TRUNC on an attribute file, as a shell's redirection does: nothing to cut.
int op_truncate(const char *path, off_t, fuse_file_info *)
{
    return guarded([&] {
        auto &s = self();
        const auto node = parse_path(path);
        std::lock_guard lock(s.mutex);
        if (!node || !s.exists(*node))
            return -ENOENT;
        if ((mode_of(*node) & 0222) == 0 || S_ISDIR(mode_of(*node)))
            return -EACCES;
        return 0;
    });
}

int op_create(const char *, mode_t, fuse_file_info *)
{
    return -EACCES;
}

int op_mkdir(const char *, mode_t)
{
    return -EACCES;
}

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

[[noreturn]] void fail(const std::string &what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

} // namespace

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
            throw std::runtime_error("sysfs-sim: not in a private mount namespace of this process's own (call "
                                     "sim::enter_private_mount_namespace() first)");
    }
    std::string base = (fs::temp_directory_path() / "sysfs-sim.XXXXXX").string();
    if (!mkdtemp(base.data()))
        fail("mkdtemp");
    base_dir = base;
    root_dir = base_dir / "root";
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
        loop_result = fuse_loop_mt(handle.get(), cfg);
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
        std::lock_guard lock(mutex);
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
    std::error_code ec;
    if (!base_dir.empty())
        fs::remove_all(base_dir, ec);
}

Simulator::Simulator(Config config) : impl_(std::make_unique<State>())
{
    State &s = *impl_;
    s.config = std::move(config);
    if (s.config.chips.empty())
        throw std::invalid_argument("sysfs-sim: no chips");
    s.owner = s.config.owner.value_or(geteuid());
    s.group = getegid();
    clock_gettime(CLOCK_REALTIME, &s.started);
    if (s.config.trace_file)
        s.writer = std::make_unique<TraceWriter>(*s.config.trace_file);
    for (const LinePreset &preset : s.config.lines)
        set_line(preset);
    try {
        s.mount_all();
    } catch (...) {
        s.unmount_all();
        throw;
    }
}

Simulator::~Simulator()
{
    impl_->unmount_all();
}

const fs::path &Simulator::root() const
{
    return impl_->root_dir;
}

fs::path Simulator::class_root() const
{
    return impl_->root_dir / "gpio";
}

fs::path Simulator::console_path() const
{
    return impl_->root_dir / "console";
}

std::vector<TraceEvent> Simulator::trace() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->events;
}

void Simulator::clear_trace()
{
    std::lock_guard lock(impl_->mutex);
    impl_->events.clear();
}

std::optional<std::size_t> Simulator::wait_for(const std::function<bool(const TraceEvent &)> &pred,
                                               std::chrono::milliseconds timeout, std::size_t from) const
{
    std::unique_lock lock(impl_->mutex);
    std::optional<std::size_t> found;
    impl_->changed.wait_for(lock, timeout, [&] {
        for (std::size_t i = from; i < impl_->events.size(); ++i)
            if (pred(impl_->events[i])) {
                found = i;
                return true;
            }
        return false;
    });
    return found;
}

LineState Simulator::line(int number) const
{
    std::lock_guard lock(impl_->mutex);
    if (!impl_->chip_of(number))
        throw std::out_of_range("no chip has line " + std::to_string(number));
    const auto it = impl_->lines.find(number);
    const LineData data = it == impl_->lines.end() ? LineData{} : it->second;
    return {data.exported, data.direction, data.level, data.active_low, data.held_by_driver};
}

bool Simulator::exported(int number) const
{
    return line(number).exported;
}

Direction Simulator::direction(int number) const
{
    return line(number).direction;
}

int Simulator::level(int number) const
{
    return line(number).level;
}

void Simulator::set_line(const LinePreset &preset)
{
    std::lock_guard lock(impl_->mutex);
    if (!impl_->chip_of(preset.line))
        throw std::out_of_range("no chip has line " + std::to_string(preset.line));
    LineData &line = impl_->lines[preset.line];
    if (preset.exported && !line.exported)
        ++line.generation;
    line.exported = preset.exported;
    line.direction = preset.direction;
    line.level = preset.level != 0 ? 1 : 0;
    line.active_low = preset.active_low;
    line.held_by_driver = preset.held_by_driver;
}

void Simulator::set_vanished(bool vanished)
{
    std::lock_guard lock(impl_->mutex);
    impl_->vanished = vanished;
}

std::string Simulator::console_text() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->console;
}

RuleId Simulator::add_rule(const Rule &rule)
{
    std::lock_guard lock(impl_->mutex);
    const RuleId id = impl_->next_rule++;
    impl_->rules.push_back(RuleData{id, rule, 0, 0});
    return id;
}

void Simulator::remove_rule(RuleId id)
{
    {
        std::lock_guard lock(impl_->mutex);
        std::erase_if(impl_->rules, [id](const RuleData &r) { return r.id == id; });
    }
    release(id);
}

void Simulator::clear_rules()
{
    {
        std::lock_guard lock(impl_->mutex);
        impl_->rules.clear();
    }
    release();
}

int Simulator::hits(RuleId id) const
{
    std::lock_guard lock(impl_->mutex);
    for (const RuleData &r : impl_->rules)
        if (r.id == id)
            return r.hits;
    return 0;
}

std::optional<TraceEvent> Simulator::wait_held(std::optional<RuleId> id, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(impl_->mutex);
    std::optional<TraceEvent> found;
    impl_->changed.wait_for(lock, timeout, [&] {
        for (const auto &entry : impl_->held)
            if (!entry->released && (!id || entry->rule == *id)) {
                found = entry->event;
                return true;
            }
        return false;
    });
    return found;
}

void Simulator::release(std::optional<RuleId> id)
{
    impl_->release_where([&](const HeldEntry &e) { return !id || e.rule == *id; });
}

} // namespace sim::sysfs
