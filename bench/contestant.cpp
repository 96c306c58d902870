// SPDX-License-Identifier: GPL-3.0-or-later
#include "contestant.h"

#include <array>
#include <csignal>
#include <map>
#include <sstream>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sched.h>
#include <unistd.h>

#include "mount_namespace.h"

extern char **environ;

namespace bench {

namespace fs = std::filesystem;

namespace {

constexpr std::array<int, 8> relay_lines = {149, 200, 38, 51, 76, 77, 78, 12};

void make_file(const fs::path &path)
{
    if (!sim::write_file(path, ""))
        sim::fail("create " + path.string());
}

} // namespace

GpioClass::GpioClass(ClassKind kind)
{
    if (kind == ClassKind::simulated) {
        sim::sysfs::Config config;
        config.class_dir.clear();
        simulator_.emplace(config);
        dir_ = simulator_->class_root();
        return;
    }
    tmpfs_.emplace("relay_bench-class");
    dir_ = tmpfs_->path();
    sim::mount_tmpfs(dir_);
    make_file(dir_ / "export");
    make_file(dir_ / "unexport");
    for (const int line : relay_lines) {
        const fs::path d = dir_ / ("gpio" + std::to_string(line));
        fs::create_directory(d);
        make_file(d / "direction");
        make_file(d / "value");
    }
}

GpioClass::~GpioClass()
{
    if (tmpfs_)
        sim::unmount(dir_);
}

std::optional<std::vector<sim::TraceEvent>> GpioClass::trace() const
{
    if (!simulator_)
        return std::nullopt;
    return simulator_->trace();
}

Contestant::Contestant(const std::vector<std::string> &argv, const std::optional<fs::path> &gpio_class)
{
    // Everything the child needs is made before fork: between fork and exec
    // it makes system calls only.
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    const std::string bind_from = gpio_class ? gpio_class->string() : std::string();
    const sim::UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null)
        sim::fail("open /dev/null");
    std::array<int, 2> out{};
    std::array<int, 2> go{};
    if (pipe2(out.data(), O_CLOEXEC) != 0)
        sim::fail("pipe");
    sim::UniqueFd out_read(out[0]);
    sim::UniqueFd out_write(out[1]);
    if (pipe2(go.data(), O_CLOEXEC) != 0)
        sim::fail("pipe");
    sim::UniqueFd go_read(go[0]);
    sim::UniqueFd go_write(go[1]);

    pid_ = fork();
    if (pid_ < 0)
        sim::fail("fork");
    if (pid_ == 0) {
        setpgid(0, 0);
        if (!bind_from.empty() &&
            (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             mount(bind_from.c_str(), "/sys/class/gpio", nullptr, MS_BIND, nullptr) != 0))
            _exit(126);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        sigaction(SIGINT, &dfl, nullptr);
        dup2(null.get(), 0);
        dup2(out_write.get(), 1);
        // Held here until the parent's CPU counter is on.
        char byte = 0;
        if (read(go_read.get(), &byte, 1) != 1)
            _exit(126);
        execve(args[0], args.data(), environ);
        _exit(127);
    }
    setpgid(pid_, pid_);
    out_write.reset();
    go_read.reset();
    try {
        cpu_.emplace(pid_);
    } catch (...) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        throw;
    }
    if (!sim::write_all(go_write.get(), "g"))
        sim::fail("start " + argv[0]);
    reader_ = std::thread([this, fd = std::move(out_read)]() mutable { read_lines(std::move(fd)); });
}

Contestant::~Contestant()
{
    if (!reaped_) {
        kill(-pid_, SIGKILL);
        wait();
    }
    if (reader_.joinable())
        reader_.join();
}

void Contestant::interrupt_group() const { kill(-pid_, SIGINT); }

int Contestant::wait()
{
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return status;
}

std::optional<std::vector<std::int64_t>> Contestant::wait_chase_lines(std::size_t count,
                                                                      std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return chase_lines_.size() >= count || closed_; }) ||
        chase_lines_.size() < count)
        return std::nullopt;
    return chase_lines_;
}

std::vector<std::int64_t> Contestant::chase_lines()
{
    const std::lock_guard lock(mutex_);
    return chase_lines_;
}

void Contestant::read_lines(sim::UniqueFd out)
{
    std::string partial;
    std::array<char, 4096> buf{};
    for (;;) {
        const ssize_t got = ::read(out.get(), buf.data(), buf.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        const std::int64_t now = sim::monotonic_us();
        const std::lock_guard lock(mutex_);
        for (const char c : std::string_view(buf.data(), static_cast<std::size_t>(got))) {
            partial += c;
            if (c != '\n')
                continue;
            if (partial.starts_with("Write "))
                chase_lines_.push_back(now);
            partial.clear();
        }
        changed_.notify_all();
    }
    const std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

std::optional<pid_t> find_descendant(pid_t ancestor, const std::string &comm)
{
    std::map<pid_t, pid_t> parent;
    std::map<pid_t, std::string> name;
    for (const auto &entry : fs::directory_iterator("/proc")) {
        const std::string pid_text = entry.path().filename();
        if (pid_text.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const auto stat = sim::read_file(entry.path() / "stat");
        if (!stat)
            continue;
        const auto open = stat->find('(');
        const auto close = stat->rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 > stat->size())
            continue;
        const auto pid = static_cast<pid_t>(std::stol(pid_text));
        name[pid] = stat->substr(open + 1, close - open - 1);
        std::istringstream rest(stat->substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        parent[pid] = ppid;
    }
    for (const auto &[pid, n] : name) {
        if (n != comm)
            continue;
        for (pid_t p = parent[pid]; p > 1; p = parent[p])
            if (p == ancestor)
                return pid;
    }
    return std::nullopt;
}

} // namespace bench
