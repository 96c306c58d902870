// SPDX-License-Identifier: GPL-3.0-or-later
#include "model.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>

namespace sim::sysfs {

namespace {

// sysfs_streq: equal, allowing one trailing newline on either side.
bool sysfs_streq(std::string_view text, std::string_view word)
{
    // The word ends at the first NUL, as a C string does; whatever the program wrote after it is
    // ignored.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        text = text.substr(0, nul);
    if (text == word)
        return true;
    // Exactly one newline is forgiven: "out\n" is one byte longer than "out" and matches,
    // "out\n\n" is two longer and does not.
    return text.size() == word.size() + 1 && text.back() == '\n' && text.starts_with(word);
}

// The class takes the number as unsigned: -1 names no line.
std::optional<long long> line_number(std::string_view data, int &error)
{
    const Parsed p = parse_kstrtol(data);
    error = p.error;
    if (p.error != 0)
        return std::nullopt;
    // The cast keeps the low 32 bits: -1 becomes 4294967295, which the core then looks up like any
    // other number, and 4294967301 becomes 5.
    return static_cast<long long>(static_cast<unsigned>(p.value));
}

} // namespace

Model::Model(std::vector<Chip> chips, uid_t owner, Clock clock)
    : core_(std::move(chips), std::move(clock)), owner_(owner)
{
}

// parse_path() judges only the form of a name; this decides whether the node is there now. The
// root, the class directory and the console stay when the class vanishes.
bool Model::exists(const Node &node) const
{
    switch (node.kind) {
    case Kind::root:
    case Kind::class_dir:
    case Kind::console:
        return true;
    case Kind::export_file:
    case Kind::unexport_file:
        return !vanished_;
    case Kind::chip_dir:
    case Kind::chip_attr:
        return !vanished_ && core_.chip_at(node.number) != nullptr;
    case Kind::line_dir:
    case Kind::line_attr:
        return !vanished_ && core_.requested(node.number);
    }
    return false;
}

// Built from the current state at each call, so a descriptor that stays open sees later changes.
std::string Model::text_of(const Node &node) const
{
    if (node.kind == Kind::console)
        return console_;
    if (node.kind == Kind::chip_attr) {
        const Chip *chip = core_.chip_at(node.number);
        if (!chip)
            return {};
        if (node.attr == "base")
            return std::to_string(chip->base) + '\n';
        if (node.attr == "ngpio")
            return std::to_string(chip->ngpio) + '\n';
        return (chip->label.empty() ? "sim-chip" + std::to_string(chip->base) : chip->label) + '\n';
    }
    if (node.kind == Kind::line_attr) {
        // line() throws for a number on no chip; read() gets here only after still_there() has
        // found the line requested.
        const LineState line = core_.line(static_cast<int>(node.number));
        if (node.attr == "direction")
            return line.direction == Direction::out ? "out\n" : "in\n";
        // The logical value, with active-low applied, unlike the physical level in LineState.
        if (node.attr == "value")
            return core_.value(node.number) != 0 ? "1\n" : "0\n";
        return line.active_low ? "1\n" : "0\n";
    }
    return {};
}

int Model::stat(std::string_view path, FileStat &st) const
{
    const auto node = parse_path(path);
    if (!node || !exists(*node))
        return -ENOENT;
    st.mode = mode_of(*node);
    // Attribute files report a page, as sysfs does; the console its text.
    st.size = node->kind == Kind::console ? static_cast<off_t>(console_.size()) : S_ISDIR(st.mode) ? 0 : 4096;
    return 0;
}

int Model::list(std::string_view path, std::vector<std::string> &names) const
{
    const auto node = parse_path(path);
    if (!node || !exists(*node))
        return -ENOENT;
    names.clear();
    switch (node->kind) {
    case Kind::root:
        names = {"gpio", "console"};
        return 0;
    case Kind::class_dir:
        // The directory itself remains when the class vanishes, but lists as empty.
        if (vanished_)
            return 0;
        names = {"export", "unexport"};
        for (const Chip &chip : core_.chips())
            names.push_back("gpiochip" + std::to_string(chip.base));
        for (const long long number : core_.requested_lines())
            names.push_back("gpio" + std::to_string(number));
        return 0;
    case Kind::chip_dir:
        names.assign(chip_attrs.begin(), chip_attrs.end());
        return 0;
    case Kind::line_dir:
        names.assign(line_attrs.begin(), line_attrs.end());
        return 0;
    default:
        return -ENOTDIR;
    }
}

// Two checks in turn. The first asks whether the file has the permission bit for anyone, so even
// root cannot read export (0200). The second applies to other users only, with the owner's bits or
// those for others: a uid that is not the owner can read a 0644 line file but not write it.
std::int64_t Model::open(std::string_view path, int flags, uid_t uid)
{
    const auto node = parse_path(path);
    if (!node || !exists(*node))
        return -ENOENT;
    const mode_t mode = mode_of(*node);
    if (S_ISDIR(mode))
        return -EISDIR;
    const int acc = flags & O_ACCMODE;
    const bool reading = acc != O_WRONLY;
    const bool writing = acc != O_RDONLY;
    if ((reading && (mode & 0444) == 0) || (writing && (mode & 0222) == 0))
        return -EACCES;
    if (uid != 0) {
        const mode_t allowed = uid == owner_ ? (mode >> 6) & 7 : mode & 7;
        if ((reading && (allowed & 4) == 0) || (writing && (allowed & 2) == 0))
            return -EACCES;
    }
    // Remembered for still_there(); other kinds of file do not use it.
    const std::uint64_t generation = node->kind == Kind::line_attr ? core_.generation(node->number) : 0;
    const Handle handle = next_handle_++;
    open_.emplace(handle, OpenFile{*node, flags, generation});
    return static_cast<std::int64_t>(handle);
}

// Both tests are needed: the first catches a line that was unexported, the second one that was
// unexported and exported again since the open. vanished_ plays no part, so a handle opened before
// the class vanished keeps working.
bool Model::still_there(const OpenFile &file) const
{
    if (file.node.kind != Kind::line_attr)
        return true;
    return core_.requested(file.node.number) && core_.generation(file.node.number) == file.generation;
}

const OpenFile *Model::file(Handle handle) const
{
    const auto it = open_.find(handle);
    return it == open_.end() ? nullptr : &it->second;
}

std::int64_t Model::read(Handle handle, std::size_t offset, std::size_t size, std::string &out,
                         const std::optional<std::string> &content) const
{
    const OpenFile *f = file(handle);
    if (!f)
        return -EBADF;
    if (!still_there(*f))
        return -ENODEV;
    const std::string text = content ? *content : text_of(f->node);
    // An offset past the end is cut to the end and gives 0 bytes, the end of file. From "out\n",
    // offset 1 and size 2 give "ut".
    const std::size_t from = std::min(offset, text.size());
    out = text.substr(from, std::min(size, text.size() - from));
    return static_cast<std::int64_t>(out.size());
}

std::int64_t Model::write(Handle handle, std::string_view data)
{
    const OpenFile *f = file(handle);
    if (!f)
        return -EBADF;
    if (!still_there(*f))
        return -ENODEV;
    // An empty write is no command; passed on to store(), it would fail as an invalid number or
    // word.
    if (data.empty())
        return 0;
    return store(f->node, data);
}

void Model::close(Handle handle) { open_.erase(handle); }

int Model::truncate(std::string_view path) const
{
    const auto node = parse_path(path);
    if (!node || !exists(*node))
        return -ENOENT;
    const mode_t mode = mode_of(*node);
    // Directories need their own test, as their mode 0755 does have a write bit.
    return (mode & 0222) == 0 || S_ISDIR(mode) ? -EACCES : 0;
}

// One command, as the class's store functions carry it out.
std::int64_t Model::store(const Node &node, std::string_view data)
{
    const auto size = static_cast<std::int64_t>(data.size());
    int error = 0;
    switch (node.kind) {
    case Kind::export_file:
    case Kind::unexport_file: {
        const auto number = line_number(data, error);
        if (!number)
            return error;
        error = node.kind == Kind::export_file ? core_.request(*number) : core_.free(*number);
        // Success reports the whole size, so the caller has no rest to write again as a second
        // command.
        return error != 0 ? error : size;
    }
    case Kind::line_attr:
        error = store_line(node.number, node.attr, data);
        return error != 0 ? error : size;
    case Kind::console:
        console_.append(data);
        return size;
    default:
        return -EIO;
    }
}

int Model::store_line(long long number, const std::string &attr, std::string_view data)
{
    // The words set the physical level whatever the active-low flag: after "high" on an active-low
    // line, value reads 0.
    if (attr == "direction") {
        if (sysfs_streq(data, "high"))
            core_.set_output(number, 1);
        else if (sysfs_streq(data, "out") || sysfs_streq(data, "low"))
            core_.set_output(number, 0);
        else if (sysfs_streq(data, "in"))
            core_.set_input(number);
        else
            return -EINVAL;
        return 0;
    }
    // value refuses an input before it looks at the bytes.
    if (attr == "value" && core_.line(static_cast<int>(number)).direction != Direction::out)
        return -EPERM;
    const Parsed p = parse_kstrtol(data);
    if (p.error != 0)
        return p.error;
    // Any number but zero counts as 1, so "5" and "-1" both set the value.
    if (attr == "value")
        return core_.set_value(number, p.value != 0);
    core_.set_active_low(number, p.value != 0);
    return 0;
}

} // namespace sim::sysfs
